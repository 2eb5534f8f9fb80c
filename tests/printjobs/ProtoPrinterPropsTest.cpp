// Commands 17 and 20: the property blob fetched by a worker and answered on the connection's thread
// (or ack 5 when none comes in time), and the status record answered at once.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "platform/Spooler.h"
#include "platform/SpoolerFaults.h"
#include "printjobs/protocol/AsyncPropertyRequest.h"
#include "tests/printers/PropertyTestSupport.h"
#include "tests/printjobs/ProtoTestSupport.h"
#include "tests/support/CaseName.h"

using namespace prototest;
using platform::spooler::faults::Call;

namespace {

const std::u16string kDriver = u"Example Laser";

class PrinterPropsCommands : public ProtoTest {
protected:
    void SetUp() override
    {
        ProtoTest::SetUp();
        ASSERT_EQ(platform::spooler::AddDriver(platform::spooler::ExampleProfile(kDriver)), ERROR_SUCCESS);
        platform::spooler::PrinterSettings s;
        s.name = u"Alpha";
        s.driver = kDriver;
        ASSERT_EQ(platform::spooler::AddPrinter(s), ERROR_SUCCESS);
        Config().m_bWatchPrinters = 0;
        Config().m_bCachePrinterProperties = 0;
        CPrinterList& list = m_core->StartPrinterList();
        CPrinterInfo info;
        ASSERT_TRUE(list.GetPrinterInfo(u"Alpha", &info));
        m_id = std::to_string(info.m_nPrinterID);
        Accept();
    }
    void TearDown() override
    {
        platform::spooler::faults::Clear();
        CAsyncPropertyRequest::WaitForPendingRequests();
        ProtoTest::TearDown();
    }
    // Everything the connection sent until `bytes` have come (or the bound is reached).
    Bytes Collect(std::size_t bytes)
    {
        Bytes all;
        PumpUntil([&] {
            const Bytes more = Sent();
            all.insert(all.end(), more.begin(), more.end());
            return all.size() >= bytes;
        });
        return all;
    }
    static DWORD Le32At(const Bytes& b, std::size_t at)
    {
        DWORD v = 0;
        std::memcpy(&v, b.data() + at, 4);
        return v;
    }
    std::string m_id;
};

TEST_F(PrinterPropsCommands, PropertiesAreAnsweredWithTheWholeBlobAsBuilt)
{
    Deliver(CommandHeader(m_id, 2, CMD_GET_PRINTER_PROPS, 0, 0x3FA));
    const Bytes answer = Collect(5);
    ASSERT_GE(answer.size(), 5u);
    EXPECT_EQ(answer[0], QV_ACK_OK);
    const Bytes rest = Collect(0);
    Bytes blob(answer.begin() + 1, answer.end());
    blob.insert(blob.end(), rest.begin(), rest.end());
    ASSERT_GE(blob.size(), 12u);
    EXPECT_EQ(Le32At(blob, 0), blob.size() - 4) << "the length field says what follows, and all of it came";
    EXPECT_EQ(Le32At(blob, 4), 6u);
    EXPECT_EQ(Proto().GetState(), CProto::WAITFORHEADER);
}

TEST_F(PrinterPropsCommands, UnknownPrinterGetsAck5)
{
    Deliver(CommandHeader("999", 2, CMD_GET_PRINTER_PROPS, 0, 0x3FA));
    EXPECT_EQ(Collect(1), Bytes{QV_ACK_NO_PROPS});
}

TEST_F(PrinterPropsCommands, SlowDriverGetsAck5AtTheTimeOutAndNothingAfterwards)
{
    Config().m_nPropertyRequestTimeout = 1;
    auto gate = platform::spooler::faults::HangDriver(Call::DeviceCapabilities);
    Deliver(CommandHeader(m_id, 2, CMD_GET_PRINTER_PROPS, 0, 0x3FA));
    EXPECT_EQ(Collect(1), Bytes{QV_ACK_NO_PROPS});
    gate->Release();
    CAsyncPropertyRequest::WaitForPendingRequests();
    // The worker's message arrives after the time-out was answered.
    PumpUntil([] { return true; });
    EXPECT_TRUE(Sent().empty());
}

TEST_F(PrinterPropsCommands, ConnectionDestroyedBeforeTheResultSendsNothingAndLosesNothing)
{
    auto gate = platform::spooler::faults::HangDriver(Call::DeviceCapabilities);
    Deliver(CommandHeader(m_id, 2, CMD_GET_PRINTER_PROPS, 0, 0x3FA));
    ASSERT_TRUE(gate->WaitUntilEntered(1, 20000));
    m_transport.reset();
    gate->Release();
    CAsyncPropertyRequest::WaitForPendingRequests();
    PumpUntil([] { return true; });
}

// The threads of this process, as the kernel counts them.
int ThreadCount()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

// Peers that ask for properties and close before the answer, more of them than workers may run: the
// requests over the bound are answered "no properties" at once instead of starting threads, and once
// the gatherers of the closed connections have ended a request is answered in full again.
TEST_F(PrinterPropsCommands, RequestsOfClosedConnectionsPileUpNoThreads)
{
    const int before = ThreadCount();
    auto gate = platform::spooler::faults::HangDriver(Call::DeviceCapabilities);
    const int peers = 3 * static_cast<int>(CAsyncPropertyRequest::kMaxRunning);
    int answeredAtOnce = 0;
    for (int i = 0; i < peers; ++i) {
        auto peer = std::make_unique<prototest::FakeTransport>(m_core->Context());
        ASSERT_EQ(peer->GetProto()->InitPeerConn(), 0);
        peer->TakeSent();
        peer->Deliver(CommandHeader(m_id, 2, CMD_GET_PRINTER_PROPS, 0, 0x3FA));
        const Bytes answer = peer->TakeSent();
        if (!answer.empty()) {
            EXPECT_EQ(answer, Bytes{QV_ACK_NO_PROPS});
            ++answeredAtOnce;
        }
        peer->PeerCloses();
    }
    EXPECT_EQ(answeredAtOnce, peers - static_cast<int>(CAsyncPropertyRequest::kMaxRunning));
    EXPECT_EQ(CAsyncPropertyRequest::GetRunningCount(), CAsyncPropertyRequest::kMaxRunning);
    EXPECT_LE(ThreadCount(), before + CAsyncPropertyRequest::kMaxRunning + 4);

    gate->Release();
    CAsyncPropertyRequest::WaitForPendingRequests();
    PumpUntil([] { return true; });
    Deliver(CommandHeader(m_id, 2, CMD_GET_PRINTER_PROPS, 0, 0x3FA));
    const Bytes answer = Collect(5);
    ASSERT_GE(answer.size(), 5u);
    EXPECT_EQ(answer[0], QV_ACK_OK) << "the closed connections' gatherers count no more";
}

TEST_F(PrinterPropsCommands, StatusRecordCarriesTheSpoolersStatus)
{
    ASSERT_EQ(platform::spooler::SetPrinterStatus(u"Alpha", PRINTER_STATUS_PAPER_OUT), ERROR_SUCCESS);
    Deliver(CommandHeader(m_id, 2, CMD_GET_PRINTER_STATUS));
    const Bytes answer = Sent();
    ASSERT_EQ(answer.size(), 15u);
    EXPECT_EQ(answer[0], QV_ACK_OK);
    EXPECT_EQ(Bytes(answer.begin() + 1, answer.end()),
              Concat({Le16(14), Le16(0), Le32(PRINTER_STATUS_PAPER_OUT), Le32(0), Le16(0xFFFF)}));
}

TEST_F(PrinterPropsCommands, StatusOfAnUnknownPrinterGetsAck3)
{
    Deliver(CommandHeader("999", 2, CMD_GET_PRINTER_STATUS));
    EXPECT_EQ(Sent(), Bytes{QV_ACK_REJECT});
}

TEST(PropertyRequestNumbers, FollowOneAnotherAndWrapTo11)
{
    int previous = CAsyncPropertyRequest::NextRequestNumber();
    for (int i = 0; i < 0x8000; ++i) {
        const int next = CAsyncPropertyRequest::NextRequestNumber();
        EXPECT_EQ(next, previous == 0x7FFF ? 11 : previous + 1);
        previous = next;
    }
}

// ---- The option word on the wire, bit by bit, against the parts of the blob each one keeps. The
// bits are written as numbers, as a print server sends them.

struct WireBitCase {
    const char* what;
    DWORD word;
    bool sheets;   // sections 1 to 3: trays, papers, resolutions
    bool comment;  // section 4
    bool color;    // section 5
    friend void PrintTo(const WireBitCase& c, std::ostream* os) { *os << c.what; }
};

class PropertyOptionBits : public PrinterPropsCommands, public ::testing::WithParamInterface<WireBitCase> {};

TEST_P(PropertyOptionBits, KeepTheSectionsTheyName)
{
    const WireBitCase& c = GetParam();
    Deliver(CommandHeader(m_id, 2, CMD_GET_PRINTER_PROPS, 0, c.word));
    Bytes answer = Collect(5);
    ASSERT_GE(answer.size(), 5u);
    ASSERT_EQ(answer[0], QV_ACK_OK);
    const std::size_t whole = 1 + 4 + Le32At(answer, 1);
    const Bytes rest = Collect(whole - answer.size());
    answer.insert(answer.end(), rest.begin(), rest.end());
    ASSERT_EQ(answer.size(), whole);

    const proptest::Decoded blob = proptest::Decode(std::string(answer.begin() + 1, answer.end()));
    ASSERT_EQ(blob.sections.size(), 6u);
    for (int section = 0; section < 3; ++section) EXPECT_EQ(!blob.sections[section].empty(), c.sheets) << section;
    EXPECT_EQ(!blob.sections[3].empty(), c.comment);
    EXPECT_EQ(!blob.sections[4].empty(), c.color);
    EXPECT_TRUE(blob.sections[5].empty()) << "no advanced capability was asked for";
}

INSTANTIATE_TEST_SUITE_P(Proto, PropertyOptionBits,
                         ::testing::Values(WireBitCase{"no bit", 0x000, true, false, false},
                                           WireBitCase{"comments", 0x002, true, true, false},
                                           WireBitCase{"empty properties", 0x004, false, false, false},
                                           WireBitCase{"color", 0x008, true, false, true},
                                           WireBitCase{"all three", 0x00E, false, true, true}),
                         testsupport::CaseName());

TEST_F(PrinterPropsCommands, LowestBitAsksForTheZippedPPDForm)
{
    // No PPD file is configured, so the zipped form cannot be made: the section form is not sent in its place.
    Deliver(CommandHeader(m_id, 2, CMD_GET_PRINTER_PROPS, 0, 0x001));
    EXPECT_EQ(Collect(1), Bytes{QV_ACK_NO_PROPS});
}

}  // namespace
