/*
 * Runs the driver's entry points under a test host and checks what reaches the host, the streams
 * and the log. The makers installed by the fixture give the driver fake streams, so an arrival on
 * a channel turns into recorded stream calls, and a queued read answer turns into a host write at
 * the next poll. Index 0 obeys a command byte at the front of each arrival, while index 1 passes
 * arrivals through unchanged. Driver state is global to the process, so each fixture restores it
 * on the way out. The last test loads the built library instead and talks to a real socket.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Module.h"
#include "platform/Text.h"
#include "tests/support/CaseName.h"
#include "tests/support/TestStateDir.h"
#include "tests/vcclient/DriverTestSupport.h"
#include "tests/vcclient/LoopbackPeer.h"
#include "tests/vcclient/VcTestSupport.h"
#include "tools/vchost/VcHost.h"
#include "vcclient/ClientStreamSelect.h"
#include "vcclient/ClientStreamVd.h"
#include "vcclient/OrvClntVD.h"

namespace {

using namespace Orvalis::VirtualChannel;
using platform::modules::Proc;
using vchost::CVcHost;
using vctest::FakeStream;
using vctest::StreamRecord;

// Gives the same static text to every query, whatever session or class is asked for. The size
// counts the terminator: 7 characters of 2 bytes make 14. The buffer is static because the caller
// keeps the pointer after the return.
BOOL WtsQueryRemote(HANDLE, DWORD, DWORD, LPWSTR* buffer, DWORD* bytes)
{
    static char16_t name[] = u"THIN02";
    *buffer = name;
    *bytes = sizeof(name);
    return TRUE;
}
// Pairs with WtsQueryRemote: its buffer is static, so releasing it must do nothing.
void FreeNothing(void*) {}

// The driver in this process under the test host, with fake streams for the routes.
class VcDriver : public testsupport::StateDirTest {
protected:
    // The current makers are copied in the initialiser list, before the body replaces them, so the
    // destructor can put them back.
    VcDriver() : m_saved(ClientStreamMakers())
    {
        CClientStreamMakers& makers = ClientStreamMakers();
        // Starts from an empty set, so a route that gets no maker below cannot reach a stream left
        // by the earlier set.
        makers = CClientStreamMakers{};
        // This maker and sessionChannel fill the same pointer and record, so a test reads index 0
        // the same way whichever route the driver picks. The driver takes ownership of what a
        // maker returns.
        makers.loopback = [this] {
            m_stream0 = new FakeStream(m_record0);
            return m_stream0;
        };
        makers.sessionChannel = [this](HMODULE) {
            m_stream0 = new FakeStream(m_record0);
            return m_stream0;
        };
        makers.sessionRequests = [this](HMODULE) {
            m_stream1 = new FakeStream(m_record1);
            return m_stream1;
        };
    }
    ~VcDriver() override
    {
        // Has to run in the destructor body: the streams it destroys still write to m_record0 and
        // m_record1, and members are gone only after the body ends.
        Cleanup();
        Driver().statistics.on = false;
        ClientStreamMakers() = m_saved;
        // Runs after every test, also after those that never called NestedSession.
        platform::modules::UnregisterFakeModule(u"WTSAPI32.dll");
    }

    // Both channels: the switch on inside a remote session.
    void NestedSession()
    {
        // Call this before OpenDriver, because the driver chooses its streams while it opens.
        // Without it index 1 has no stream and just one hook is set.
        vctest::SetDword(HKEY_LOCAL_MACHINE, u"Software\\Orvalis\\QVClnICA", u"SISActive", 1);
        platform::modules::RegisterFakeModule(u"WTSAPI32.dll", {{"WTSQuerySessionInformationW", Proc(&WtsQueryRemote)},
                                                                {"WTSFreeMemory", Proc(&FreeNothing)}});
    }

    // A failed assertion leaves only this helper, not the test that called it. The second check
    // matters because tests queue answers through m_stream0.
    void OpenDriver()
    {
        ASSERT_EQ(m_host.Open(), 0) << m_log.All();
        ASSERT_NE(m_stream0, nullptr);
    }

    vctest::Capture m_log{0xF, false};
    CClientStreamMakers m_saved;
    // The fakes hold references to these, so calls and destructions can still be read once the
    // driver has deleted the stream.
    StreamRecord m_record0, m_record1;
    // Borrowed pointers, set when the driver calls a maker. They are not cleared when the driver
    // deletes the streams, so use them only while it is open.
    FakeStream* m_stream0 = nullptr;
    FakeStream* m_stream1 = nullptr;
    CVcHost m_host{&Orvalis::VirtualChannel::Load};
};

// Works on bare link records without the host. Entry 0 of the table is called like any other
// procedure and must hand out the very same table, and unloading must clear the three fields that
// loading set.
TEST_F(VcDriver, LoadGivesEightProceduresAndUnloadTakesThemBack)
{
    DLLLINK link{};
    ASSERT_EQ(Load(&link), 0);
    EXPECT_EQ(link.ProcCount, 8);
    ASSERT_NE(link.pProcedures, nullptr);
    EXPECT_NE(link.pData, nullptr);
    DLLLINK other{};
    link.pProcedures[0](&other, nullptr, nullptr);
    EXPECT_EQ(other.pProcedures, link.pProcedures) << "entry 0 is Load itself";
    EXPECT_EQ(VdUnload(nullptr, &link, nullptr), 0);
    EXPECT_EQ(link.ProcCount, 0);
    EXPECT_EQ(link.pProcedures, nullptr);
    EXPECT_EQ(link.pData, nullptr);
}

// Without a nested session just one channel is opened. It has number 5, so its mask is 1 << 5 =
// 32, which is the 0x20 found again in the capability record. A write limit of 1005 leaves 1000
// bytes for data, and that figure is both the outbound buffer size and the last field of the
// record.
TEST_F(VcDriver, OpensOnlyThePrintChannelAndReportsItsCapabilities)
{
    m_host.maximumWriteSize = 1005;
    OpenDriver();
    EXPECT_EQ(m_host.hooks.size(), 1u) << "only 'VEVEZER' has a stream";
    EXPECT_EQ(m_host.open.ChannelMask, 1u << 5);
    EXPECT_EQ(m_host.vd.ChannelMask, 1u << 5);
    EXPECT_EQ(Driver().outbound[0].GetSize(), 1000u);
    // Pins the number of requests and three positions, the first, the twelfth and the last, so a
    // changed order is likely to show without listing all the names.
    ASSERT_EQ(m_host.libraryRequests.size(), 15u);
    EXPECT_EQ(m_host.libraryRequests.front(), "CTXMEM");
    EXPECT_EQ(m_host.libraryRequests[11], "VP.LIB.SUBLST");
    EXPECT_EQ(m_host.libraryRequests.back(), "CTXGRAPH");
    EXPECT_TRUE(m_log.Has("Orvalis TCP Client stream initialized")) << m_log.All();
    EXPECT_TRUE(m_log.Has("Virtual channel successfully initialized"));

    std::vector<unsigned char> record;
    // One byte short: the call must fail and leave the 0xEE filling untouched, so a partly written
    // record would show.
    EXPECT_EQ(m_host.Info(record, 49), CLIENT_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(record.size(), 49u) << "nothing written, but 50 reported";
    EXPECT_EQ(std::vector<unsigned char>(record.begin(), record.end()), std::vector<unsigned char>(49, 0xEE));
    ASSERT_EQ(m_host.Info(record, 50), 0);
    // Starts from zeros, so the final comparison also demands that every offset not set below is
    // zero.
    std::vector<unsigned char> expected(50, 0);
    expected[0] = 50;
    expected[3] = 3;
    expected[4] = 1;
    expected[5] = 1;
    expected[19] = 'I';
    expected[20] = 'C';
    expected[21] = 'A';
    expected[36] = 0x20;             // bit 5
    // 1000 is 0x03E8, so offset 48 holds 0xE8 and offset 49 holds 0x03.
    expected[48] = 1000 & 0xFF;      // the maximum data size, little-endian
    expected[49] = 1000 >> 8;
    EXPECT_EQ(record, expected);
}

// The library requests are optional: with no manager to ask, the open must still succeed and
// simply make none.
TEST_F(VcDriver, AHostWithoutLibraryManagerStillOpens)
{
    m_host.withLibraryManager = false;
    OpenDriver();
    EXPECT_TRUE(m_host.libraryRequests.empty());
}

// The host's own code 1 must come back from the open unchanged and also appear in the log next to
// the channel name.
TEST_F(VcDriver, AChannelTheHostRefusesFailsTheOpenWithTheHostsCode)
{
    m_host.channelNumbers.erase("VEVEZER");
    EXPECT_EQ(m_host.Open(), 1);
    EXPECT_TRUE(m_log.Has("Opening channel 'VEVEZER' failed with error 1")) << m_log.All();
}

// A limit of 1005 leaves 1000 bytes for data in the capabilities test, so a limit of 4 leaves
// none. The open reports this as a memory error.
TEST_F(VcDriver, AHostThatAllowsNoDataPerWriteIsRefused)
{
    m_host.maximumWriteSize = 4;
    EXPECT_EQ(m_host.Open(), CLIENT_ERROR_NO_MEMORY);
    EXPECT_TRUE(m_log.Has("Allocation of 10000 bytes failed")) << m_log.All();
}

// 77 and 'x' are markers. They must survive the call that is one byte short, at 259, and be
// overwritten with zeros by the call with the full 260, which also reports the length it returned.
TEST_F(VcDriver, TheLastErrorRecordNeedsItsFullSize)
{
    OpenDriver();
    VDLASTERROR error{};
    error.Error = 77;
    error.Message[0] = 'x';
    VDQUERYINFORMATION query{VdLastError, &error, 259, 0};
    USHORT size = 0;
    EXPECT_EQ(m_host.Procedure(6, &query, &size), CLIENT_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(error.Error, 77);
    query.VdInformationLength = 260;
    EXPECT_EQ(m_host.Procedure(6, &query, &size), 0);
    EXPECT_EQ(error.Error, 0);
    EXPECT_EQ(error.Message[0], 0);
    EXPECT_EQ(query.VdReturnLength, 260);
}

// One arrival sent after an open, with the effects expected from it.
struct CommandCase {
    const char* what;
    // The first byte is the command: 1 opens, 2 closes, 3 carries data. What follows a 3 is the
    // payload.
    std::string arrival;
    // Spelled as FakeStream records it, so "write 1 3" means handle 1 and 3 bytes.
    const char* call;     // the stream's last call
    const char* logged;   // a record that must be there
    // 0 means no connection is open.
    StreamHandle handle;  // the handle afterwards
    friend void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.what; }
};

class PrintChannelCommand : public VcDriver, public ::testing::WithParamInterface<CommandCase> {};

// Since the case follows an open, handle 1 is in use when its arrival comes. The result is judged
// by the last stream call, one log record and the handle the driver then holds.
TEST_P(PrintChannelCommand, DrivesTheStream)
{
    const CommandCase& c = GetParam();
    OpenDriver();
    ASSERT_TRUE(m_host.Arrive("VEVEZER", "\x01"));  // every case starts with an open connection
    ASSERT_EQ(Driver().handles[0], 1u);
    ASSERT_TRUE(m_host.Arrive("VEVEZER", c.arrival));
    // Must be fatal, because calling back() on an empty vector is undefined.
    ASSERT_FALSE(m_record0.calls.empty());
    EXPECT_EQ(m_record0.calls.back(), c.call);
    EXPECT_TRUE(m_log.Has(c.logged)) << m_log.All();
    EXPECT_EQ(Driver().handles[0], c.handle);
}

// The data literal is split after \x03, since a, b and c are hex digits and would be read into the
// escape. The command byte is not passed on, so "abc" is a write of 3. A second open ends with
// handle 2 because the fake counts up. An unknown byte makes no stream call, so the last one is
// still the first open.
INSTANTIATE_TEST_SUITE_P(
    Driver, PrintChannelCommand,
    ::testing::Values(CommandCase{"data", std::string("\x03" "abc"), "write 1 3", "Sent 3 bytes to client", 1},
                      CommandCase{"close", std::string("\x02"), "close 1", "Client connection closed", 0},
                      CommandCase{"second open closes the earlier first", std::string("\x01"), "open",
                                  "Closing the earlier client connection before the new one", 2},
                      CommandCase{"unknown byte", std::string("\x07"), "open", "Unknown communication byte: 7", 1}),
    testsupport::CaseName());

// The table above sees only the last call. Here the whole sequence is compared, so "close 1" has
// to stand between the two opens, and the later close has to use handle 2.
TEST_F(VcDriver, ASecondOpenClosesTheEarlierConnectionBeforeItOpens)
{
    OpenDriver();
    ASSERT_TRUE(m_host.Arrive("VEVEZER", "\x01"));
    ASSERT_TRUE(m_host.Arrive("VEVEZER", "\x01"));
    EXPECT_EQ(m_record0.calls, (std::vector<std::string>{"init", "open", "close 1", "open"}));
    ASSERT_TRUE(m_host.Arrive("VEVEZER", "\x02"));
    EXPECT_EQ(m_record0.calls.back(), "close 2") << "and the later one closes at the close";
}

// With no handle, both data and close are stopped in the driver. The log counts the payload
// without its command byte, so "xy" gives 2 bytes. The second half opens and closes first, to show
// that a used and closed connection refuses data just like one never opened.
TEST_F(VcDriver, DataBeforeAnyOpenIsRefusedWithALogLine)
{
    OpenDriver();
    ASSERT_TRUE(m_host.Arrive("VEVEZER", "\x03xy"));
    ASSERT_TRUE(m_host.Arrive("VEVEZER", "\x02"));
    EXPECT_EQ(m_record0.calls, (std::vector<std::string>{"init"})) << "the stream is not asked, not even to close";
    EXPECT_TRUE(m_log.Has("Data without an open client connection refused: 2 bytes")) << m_log.All();
    ASSERT_TRUE(m_host.Arrive("VEVEZER", "\x01"));
    ASSERT_TRUE(m_host.Arrive("VEVEZER", "\x02"));
    ASSERT_TRUE(m_host.Arrive("VEVEZER", "\x03z"));
    EXPECT_TRUE(m_record0.written.empty()) << "nor after a close";
}

// Calls the arrival procedure directly, to pass values that an arrival by channel name would not.
// The byte is a valid open command, so each call would add a stream call if its bad part were
// overlooked: channel 9 is not the driver's, then a length of 0, then a null pointer with length
// 1.
TEST_F(VcDriver, ArrivalsOnForeignChannelsAndEmptyOnesAreIgnored)
{
    OpenDriver();
    const std::size_t before = m_record0.calls.size();
    std::string data("\x01");
    Orvalis::VirtualChannel::ICADataArrival(&m_host.vd, 9, reinterpret_cast<LPBYTE>(data.data()), 1);
    Orvalis::VirtualChannel::ICADataArrival(&m_host.vd, 5, reinterpret_cast<LPBYTE>(data.data()), 0);
    Orvalis::VirtualChannel::ICADataArrival(&m_host.vd, 5, nullptr, 1);
    EXPECT_EQ(m_record0.calls.size(), before);
}

// This channel has no command byte and needs no open from the host: the first arrival opens the
// stream, and no init call comes before that.
TEST_F(VcDriver, TheRequestChannelPassesWholeArrivalsThrough)
{
    NestedSession();
    OpenDriver();
    ASSERT_NE(m_stream1, nullptr);
    EXPECT_EQ(m_host.hooks.size(), 2u);
    EXPECT_EQ(m_host.open.ChannelMask, (1u << 5) | (1u << 6));
    std::string big(20000, '\0');
    // Multiplying by 7 runs through all 256 byte values before it repeats, so zeros and the values
    // 1, 2 and 3 occur as plain data and must pass unchanged.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    ASSERT_TRUE(m_host.Arrive("ZURERAV", big));
    // The inbound buffer has to match the size of the arrival, here 20000 bytes.
    EXPECT_EQ(Driver().inbound[1].GetSize(), 20000u);
    EXPECT_EQ(m_record1.written, big) << "opened on demand and written whole";
    EXPECT_EQ(m_record1.calls.front(), "open");
}

// ---- the poll ---------------------------------------------------------------------------------------

TEST_F(VcDriver, APollWithoutStreamsSendsNothing)
{
    // The host was never opened, so there are no streams to read: that is "no data", while a null
    // driver record is an error.
    unsigned char poll[4] = {};
    EXPECT_EQ(DriverPoll(&m_host.vd, poll, nullptr), CLIENT_STATUS_NO_DATA);
    EXPECT_EQ(DriverPoll(nullptr, poll, nullptr), -1);
}

// Goes through three states of index 0: not open, so not read; open with nothing queued, so the
// fake's 232 counts as quiet and is not logged; and open with an answer, which is sent on channel
// 5.
TEST_F(VcDriver, APollSendsWhatTheStreamReturnedOnItsChannel)
{
    OpenDriver();
    EXPECT_EQ(m_host.Poll(), CLIENT_STATUS_NO_DATA) << "index 0 is not read before its open";
    EXPECT_EQ(m_record0.calls.back(), "init");
    ASSERT_TRUE(m_host.Arrive("VEVEZER", "\x01"));
    EXPECT_EQ(m_host.Poll(), CLIENT_STATUS_NO_DATA) << "232 is quiet";
    EXPECT_FALSE(m_log.Has("CClientStream::Read failed"));
    // Handle 1, room for 2043 bytes and a wait of 100 milliseconds.
    EXPECT_EQ(m_record0.calls.back(), "read 1 2043 100");
    // The length is given explicitly because the zero in the middle would otherwise end the
    // string.
    m_stream0->reads.push_back({0, std::string("\x06\x00\x01", 3)});
    EXPECT_EQ(m_host.Poll(), CLIENT_STATUS_SUCCESS) << m_log.All();
    ASSERT_EQ(m_host.writes.size(), 1u);
    EXPECT_EQ(m_host.writes[0].channel, 5);
    EXPECT_EQ(m_host.writes[0].bytes, std::string("\x06\x00\x01", 3));
    // The 3 payload bytes plus 4 for the header.
    EXPECT_EQ(m_host.reserved.back(), 7) << "room for the header too";
    EXPECT_TRUE(m_log.Has("Sent 3 bytes to server"));
}

// A read result and whether it deserves a log record.
struct QuietCase {
    const char* what;
    DWORD code;
    bool logged;
    friend void PrintTo(const QuietCase& c, std::ostream* os) { *os << c.what; }
};

class PollReadResult : public VcDriver, public ::testing::WithParamInterface<QuietCase> {};

// A failing read is not a failing poll: each code here gives "no data" to the host. The codes
// differ only in whether the failure is logged.
TEST_P(PollReadResult, NeverEndsThePoll)
{
    OpenDriver();
    ASSERT_TRUE(m_host.Arrive("VEVEZER", "\x01"));
    m_stream0->reads.push_back({GetParam().code, ""});
    EXPECT_EQ(m_host.Poll(), CLIENT_STATUS_NO_DATA);
    EXPECT_EQ(m_log.Has("CClientStream::Read failed with"), GetParam().logged) << m_log.All();
}

// The first three codes are normal for a read that found nothing in time or was cancelled, so
// logging them would fill the log on idle polls. A reset is a real loss and is logged.
INSTANTIATE_TEST_SUITE_P(Poll, PollReadResult,
                         ::testing::Values(QuietCase{"aborted", 995, false}, QuietCase{"incomplete", 996, false},
                                           QuietCase{"nothing waiting", 232, false},
                                           QuietCase{"reset", 10054, true}),
                         testsupport::CaseName());

struct RefusalCase {
    const char* what;
    // A pointer to a member, so that one test body can make any of the three output steps fail and
    // recover.
    int CVcHost::*refusal;  // the output procedure that fails
    int code;               // its code
    int polled;             // what the poll returns
    const char* logged;
    friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.what; }
};

class HostRefusal : public VcDriver, public ::testing::WithParamInterface<RefusalCase> {};

// The first poll takes the 100 bytes from the stream and is refused. The second must retry those
// bytes without reading, so "q" stays queued and the queue size is 1. Once the host accepts, the
// next poll sends the kept bytes and the one after reads and sends "q".
TEST_P(HostRefusal, KeepsTheBytesUntilTheHostTakesThem)
{
    const RefusalCase& c = GetParam();
    OpenDriver();
    ASSERT_TRUE(m_host.Arrive("VEVEZER", "\x01"));
    m_stream0->reads.push_back({0, std::string(100, 'p')});
    m_stream0->reads.push_back({0, "q"});
    // The dot binds tighter than .*, so this is the m_host member that c.refusal points to.
    m_host.*c.refusal = c.code;
    EXPECT_EQ(m_host.Poll(), c.polled);
    EXPECT_TRUE(m_log.Has(c.logged)) << m_log.All();
    EXPECT_TRUE(m_host.writes.empty());
    EXPECT_EQ(m_host.Poll(), c.polled) << "refused again: nothing more is read meanwhile";
    EXPECT_EQ(m_stream0->reads.size(), 1u);
    m_host.*c.refusal = 0;
    EXPECT_EQ(m_host.Poll(), CLIENT_STATUS_SUCCESS);
    EXPECT_EQ(m_host.Poll(), CLIENT_STATUS_SUCCESS);
    std::vector<std::string> got;
    for (const auto& w : m_host.writes) got.push_back(w.bytes);
    EXPECT_EQ(got, (std::vector<std::string>{std::string(100, 'p'), "q"})) << "in order, each once";
}

// A failed reservation is reported as CLIENT_ERROR_NO_OUTBUF, not as the host's 1, whereas a
// refused header or append returns the host's code as it is.
INSTANTIATE_TEST_SUITE_P(
    Poll, HostRefusal,
    ::testing::Values(RefusalCase{"no room", &CVcHost::reserveResult, 1, CLIENT_ERROR_NO_OUTBUF,
                                  "OutBufReserve for 100 bytes failed"},
                      RefusalCase{"header refused", &CVcHost::headerResult, 5, 5, "AppendVdHeader failed with error 5"},
                      RefusalCase{"append refused", &CVcHost::appendResult, 7, 7, "OutBufAppend failed with error 7"}),
    testsupport::CaseName());

// The counterpart of the refusals above. Once the append has succeeded the host owns the bytes, so
// a failure of the write step is reported but "p" must be dropped: keeping it would send it twice.
// The next poll therefore goes straight to "q".
TEST_F(VcDriver, BytesTheHostTookAreNotSentTwiceWhenItsWriteFails)
{
    OpenDriver();
    ASSERT_TRUE(m_host.Arrive("VEVEZER", "\x01"));
    m_stream0->reads.push_back({0, "p"});
    m_stream0->reads.push_back({0, "q"});
    m_host.writeResult = 9;
    EXPECT_EQ(m_host.Poll(), 9);
    EXPECT_TRUE(m_log.Has("OutBufWrite failed with error 9")) << m_log.All();
    m_host.writeResult = 0;
    EXPECT_EQ(m_host.Poll(), CLIENT_STATUS_SUCCESS);
    ASSERT_EQ(m_host.writes.size(), 1u);
    EXPECT_EQ(m_host.writes[0].bytes, "q");
}

// The end of a connection is normal on this channel. The poll closes handle 1 and sets it to 0
// without an error or a log record, and the next arrival opens handle 2 on demand, just as the
// first one did.
TEST_F(VcDriver, AnEndedRequestConnectionIsReplacedByAFreshOne)
{
    NestedSession();
    OpenDriver();
    ASSERT_TRUE(m_host.Arrive("ZURERAV", "req"));
    m_stream1->reads.push_back({kConnectionEnded, ""});
    EXPECT_EQ(m_host.Poll(), CLIENT_STATUS_NO_DATA);
    EXPECT_FALSE(m_log.Has("CClientStream::Read failed")) << m_log.All();
    EXPECT_EQ(Driver().handles[1], 0u);
    ASSERT_TRUE(m_host.Arrive("ZURERAV", "again"));
    EXPECT_EQ(m_record1.calls, (std::vector<std::string>{"open", "write 1 3", "read 1 2043 100", "close 1", "open",
                                                         "write 2 5"}));
}

// Index 0 is served before index 1, and an error on the way returns at once. After the host
// recovers, a single poll does both: it sends the kept answer, then opens index 1 and reads it.
TEST_F(VcDriver, AHostErrorEndsThePollBeforeTheNextChannel)
{
    NestedSession();
    OpenDriver();
    ASSERT_TRUE(m_host.Arrive("VEVEZER", "\x01"));
    m_stream0->reads.push_back({0, "answer"});
    m_host.headerResult = 5;
    EXPECT_EQ(m_host.Poll(), 5);
    EXPECT_TRUE(m_log.Has("AppendVdHeader failed with error 5")) << m_log.All();
    EXPECT_TRUE(m_record1.calls.empty()) << "index 1 is neither opened nor read";
    m_host.headerResult = 0;
    EXPECT_EQ(m_host.Poll(), CLIENT_STATUS_SUCCESS) << "the next poll sends what was kept, then opens index 1";
    ASSERT_EQ(m_host.writes.size(), 1u);
    EXPECT_EQ(m_host.writes[0].bytes, "answer");
    EXPECT_EQ(m_record1.calls, (std::vector<std::string>{"open", "read 1 2043 100"}));
}

// Waiting time is what remains of the job: 1000 - 300 - 200 = 500, which is 50 percent of 1000.
TEST_F(VcDriver, StatisticsSplitAJobIntoClientChannelAndWaitingTime)
{
    ReportJobStatistics(1000, 300, 200);
    EXPECT_TRUE(m_log.Has("#######  Statistic ########"));
    EXPECT_TRUE(m_log.Has("Duration of job: 1000.000000 milliseconds")) << m_log.All();
    EXPECT_TRUE(m_log.Has("Client time:     300.000000 milliseconds"));
    EXPECT_TRUE(m_log.Has("VC time:         200.000000 milliseconds"));
    EXPECT_TRUE(m_log.Has("Wait time:       500.000000 milliseconds"));
    EXPECT_TRUE(m_log.Has("Percentage Wait: 50.000000 %"));
}

// Times come from a real run, so no exact figures are checked, only that the two parts do not
// exceed the whole.
TEST_F(VcDriver, AJobWithStatisticsOnIsReportedAtItsClose)
{
    OpenDriver();
    Driver().statistics.on = true;
    ASSERT_TRUE(m_host.Arrive("VEVEZER", "\x01"));
    // Split because d is a hex digit: written together it would be the single character 0x3D.
    ASSERT_TRUE(m_host.Arrive("VEVEZER", "\x03" "d"));
    m_stream0->reads.push_back({0, "a"});
    EXPECT_EQ(m_host.Poll(), 0);
    ASSERT_TRUE(m_host.Arrive("VEVEZER", "\x02"));
    EXPECT_TRUE(m_log.Has("Duration of job: ")) << m_log.All();
    const CJobStatistics& s = Driver().statistics;
    EXPECT_GE(s.jobDuration, s.clientTime + s.channelTime);
}

// The open connection is closed before the stream's cleanup, and the stream is deleted after both.
// Reason 0 is the process detach, which must find nothing left, so the count of destroyed streams
// stays at 1.
TEST_F(VcDriver, CloseCleansUpOnceAndADetachAfterItFindsNothing)
{
    OpenDriver();
    ASSERT_TRUE(m_host.Arrive("VEVEZER", "\x01"));
    EXPECT_EQ(m_host.Close(), 0);
    EXPECT_EQ(m_record0.calls, (std::vector<std::string>{"init", "open", "close 1", "cleanup"}));
    EXPECT_EQ(m_record0.destroyed, 1);
    EXPECT_TRUE(Driver().streams[0].IsEmpty());
    EXPECT_FALSE(Driver().outbound[0].HasStorage());
    EXPECT_TRUE(Orvalis::VirtualChannel::DllMain(nullptr, 0, nullptr));
    EXPECT_EQ(m_record0.destroyed, 1);
}

// ---- the built library under the test host -----------------------------------------------------------

class VcDriverLibrary : public testsupport::StateDirTest {
protected:
    vctest::Capture m_log{0xF, false};
    // A real listener on this machine; its port is written to the registry for the library to
    // find.
    vctest::Peer m_peer;
};

// Covers the path that the fakes replace: registry, socket and the library's exported entry. Only
// the host and the peer can be observed here.
TEST_F(VcDriverLibrary, RelaysAPrintConnectionToTheLoopbackListenerAndBack)
{
    // Has to be set before the open, which already connects to the listener.
    vctest::SetDword(HKEY_LOCAL_MACHINE, u"Software\\Orvalis\\Client", u"Port", m_peer.Port());
    std::unique_ptr<CVcHost> host(CVcHost::FromLibrary(platform::W(QVCLNICA_LIBRARY)));
    ASSERT_NE(host, nullptr);
    ASSERT_EQ(host->Open(), 0);
    // The open makes one connection just to see whether somebody listens. It must be taken and
    // dropped first, or the next Accept would return it in place of the print connection.
    ASSERT_TRUE(m_peer.Accept());  // the probe
    m_peer.Close();
    ASSERT_TRUE(host->Arrive("VEVEZER", "\x01"));
    ASSERT_TRUE(m_peer.Accept());
    // 5 bytes and the 7 of "payload" make 12; the length is explicit because of the zeros. The
    // peer receives 11, as the command byte stays behind.
    const std::string job("\x03\x0D\x00\x00\x00payload", 12);
    ASSERT_TRUE(host->Arrive("VEVEZER", job));
    EXPECT_EQ(m_peer.Receive(job.size() - 1), job.substr(1));
    m_peer.Send("\x06");
    // The answer comes over a socket, so it may need several polls. The loop gives up after 200
    // tries with 10 milliseconds of sleep between them.
    for (int i = 0; i < 200 && host->writes.empty(); ++i) {
        host->Poll();
        if (host->writes.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(host->writes.size(), 1u);
    EXPECT_EQ(host->writes[0].bytes, "\x06");
    EXPECT_EQ(host->writes[0].channel, 5);
    ASSERT_TRUE(host->Arrive("VEVEZER", "\x02"));
    EXPECT_EQ(m_peer.Receive(1), "") << "the connection was closed";
    EXPECT_EQ(host->Close(), 0);
}

}  // namespace
