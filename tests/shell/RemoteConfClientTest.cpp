// The remote configuration client against a small fake service on loopback: what each exchange sends,
// how it takes the service's archive (whole only), its answers, its time limits, and the main
// window's boxes when the service cannot be reached or does not take the configuration.
#include "shell/RemoteConfClient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "classlib/Archive.h"
#include "foundation/config/Config.h"
#include "foundation/log/DebugLog.h"
#include "foundation/ui/MainWindowMessages.h"
#include "platform/MessageBox.h"
#include "platform/Window.h"
#include "printjobs/core/OrvclntAppImp.h"
#include "shell/OrviWnd.h"
#include "tests/foundation/TraceFile.h"
#include "tests/printers/PrinterTestSupport.h"
#include "tests/support/CaseName.h"

namespace {

using printertest::Bytes;

// Short limits, so the cases of a peer that stops answering end soon.
const CRemoteConfTimeouts kShort{2000, 2000, 700};
// The read test searches the trace for these digits. The number is above 65535, so no port in the
// trace can be taken for it.
constexpr DWORD kAuthKey = 98765;

// The archive of a configuration as a service sends it.
Bytes ArchiveOf(CConfiguration& config)
{
    return printertest::StoreBytes([&](CArchive& ar) { ar.WriteObject(&config); });
}

// A configuration read whole from the bytes, or none while they do not read to their end.
std::unique_ptr<CConfiguration> ReadArchive(const Bytes& bytes)
{
    std::unique_ptr<CConfiguration> config;
    try {
        printertest::LoadBytes(bytes, [&](CArchive& ar) { config = ar.ReadOwnedObject<CConfiguration>(); });
    } catch (const CException&) {
        // Bytes that end too early or make no sense raise an exception in the archive. Null then
        // means "not whole", which the fake service uses to decide whether to go on receiving.
        return nullptr;
    }
    return config;
}

// Lowest byte first: F0 00 00 00 gives 240. The top byte is widened before its shift, because a
// value from 0x80 up would otherwise reach the sign bit of an int.
DWORD Le32(const BYTE* at) { return at[0] | (at[1] << 8) | (at[2] << 16) | (static_cast<DWORD>(at[3]) << 24); }

// What the fake service does after it accepted one connection.
struct PeerScript {
    // The client goes on after a 5; the failing cases send 9 here.
    std::optional<BYTE> first = BYTE{5};  // none: sends nothing at all
    // Sent once the header is in: 1 accepts the command, and the refused cases use 3.
    BYTE answer = 1;
    // For 240: the archive's bytes to send (maybe fewer than the whole), then close or stay silent.
    Bytes archive;
    // Run clears this itself when the script leaves out the first byte or the answer to 241, so
    // that the client meets silence and not the end of the stream.
    bool closeAfter = true;
    // For 241: the 32-bit answer after the whole archive, or none.
    std::optional<DWORD> putAnswer = 1;
    // Run after the header arrived, before the archive moves.
    std::function<void()> onHeader;
};

// One listening socket on 127.0.0.1 and a thread that serves one connection by its script.
class FakeService {
public:
    // The socket is listening before the constructor returns, so a client may connect at once,
    // even if the thread has not reached accept yet; the connection waits in the backlog.
    explicit FakeService(PeerScript script) : m_script(std::move(script))
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays 0, which lets the system choose a free one; getsockname below reads back
        // which it was.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listener, 1);
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~FakeService()
    {
        // The flag must be set before the join, or a thread waiting for a client or for bytes
        // would never end. The listener is closed only after the join because the thread still
        // polls it.
        m_stop = true;
        m_thread.join();
        ::close(m_listener);
    }
    DWORD Port() const { return m_port; }
    // Filled by the thread; read after the exchange.
    Bytes header;
    Bytes received;
    // Set by the thread once the client ended its sending side; what it wrote before is seen after.
    std::atomic<bool> sawEnd{false};

    // A port on which nothing listens.
    static DWORD ClosedPort()
    {
        // Bound to a port the system picks but never listening, then closed: the number is a real
        // one, and a connection to it is refused.
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
        ::close(s);
        return ntohs(address.sin_port);
    }

private:
    // Waits for the socket to be readable until the peer is told to stop; false then.
    bool Readable(int s)
    {
        // Waiting in steps of 20 ms lets the thread notice m_stop soon. A hangup or an error also
        // counts as readable; the recv that follows then returns 0 or less.
        while (!m_stop) {
            pollfd one{s, POLLIN, 0};
            if (::poll(&one, 1, 20) > 0) return true;
        }
        return false;
    }
    bool ReadExact(int s, BYTE* buffer, std::size_t size)
    {
        // A stream may deliver the bytes in pieces, so the loop moves on by what came until the
        // size is reached. False means the peer ended, failed or was told to stop before that.
        while (size > 0) {
            if (!Readable(s)) return false;
            const ssize_t got = ::recv(s, buffer, size, 0);
            if (got <= 0) return false;
            buffer += got;
            size -= static_cast<std::size_t>(got);
        }
        return true;
    }
    // The client may have closed already, as it can after a refusal. Without MSG_NOSIGNAL, writing
    // to such a connection could end the whole test process with SIGPIPE.
    void Send(int s, const Bytes& bytes) { ::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    void Serve()
    {
        if (!Readable(m_listener)) return;
        const int s = ::accept(m_listener, nullptr, nullptr);
        if (s < 0) return;
        Run(s);
        // A silent peer keeps the connection until the test ends.
        while (!m_script.closeAfter && !m_stop) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ::close(s);
    }
    // The exchange has a fixed order: the service's first byte, the client's 36-byte header, the
    // answer byte, then what the command calls for.
    void Run(int s)
    {
        if (!m_script.first) {
            m_script.closeAfter = false;
            return;
        }
        Send(s, {*m_script.first});
        header.resize(36);
        if (!ReadExact(s, header.data(), header.size())) {
            // An empty header tells the test that none arrived whole; a partly filled one would
            // look like a real header with zeros.
            header.clear();
            return;
        }
        // A refusal does not end the script: for 240 the archive still follows. The client
        // therefore has to stop because of the answer byte, not for want of data.
        Send(s, {m_script.answer});
        if (m_script.onHeader) m_script.onHeader();
        const DWORD command = Le32(header.data() + 24);
        if (command == 240) {
            Send(s, m_script.archive);
        } else if (command == 241) {
            BYTE chunk[4096];
            // This side looks for no length: after each piece it tries to read everything received
            // so far and stops once that succeeds. The try comes before the wait, since a client
            // that has sent its last byte is now waiting for the answer and would send nothing
            // more.
            while (ReadArchive(received) == nullptr && Readable(s)) {
                const ssize_t got = ::recv(s, chunk, sizeof chunk, 0);
                if (got <= 0) return;
                received.insert(received.end(), chunk, chunk + got);
            }
            if (m_script.putAnswer) {
                const DWORD a = *m_script.putAnswer;
                // Lowest byte first, as Le32 reads it: 1 goes out as 01 00 00 00.
                Send(s, {BYTE(a), BYTE(a >> 8), BYTE(a >> 16), BYTE(a >> 24)});
            } else {
                m_script.closeAfter = false;
            }
        } else if (command == 242) {
            BYTE rest = 0;
            // Bytes after the header are read and dropped. A recv of 0 is the mark looked for: the
            // client has shut down its sending side.
            while (Readable(s)) {
                if (::recv(s, &rest, 1, 0) <= 0) {
                    sawEnd = true;
                    break;
                }
            }
        }
    }

    PeerScript m_script;
    int m_listener = -1;
    DWORD m_port = 0;
    // Set by the test's thread and read by the service's thread, hence atomic.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A peer that accepts and then says nothing.
PeerScript Silent()
{
    PeerScript script;
    // An explicit reset is needed because a default script sends 5.
    script.first.reset();
    return script;
}

// The service's configuration as its archive tells it, with values this instance does not have.
Bytes ServiceArchive()
{
    CConfiguration service;
    service.m_nBandwidth = 777;
    service.m_nPort = 4100;
    service.m_nBillingID = 12;
    service.m_ConnInfo.m_Info.m_nConnAuthKey = kAuthKey;
    return ArchiveOf(service);
}

class RemoteConfClientTest : public testsupport::TraceFileTest {
protected:
    void SetUp() override
    {
        TraceFileTest::SetUp();
        EnableTrace(0xFFFF);
        m_core.m_bGUIMode = 1;
        m_config = m_core.CreateConfiguration();
        // Differs from the 777 in the service's archive, so a test can tell whether a read changed
        // the configuration.
        m_config->m_nBandwidth = 5;
        m_client.SetTimeouts(kShort);
    }
    // Declared before m_client, which takes the connection context from it, and therefore also
    // destroyed after it.
    COrvclntAppImp m_core;
    CFullConfiguration* m_config = nullptr;
    CRemoteConfClient m_client{m_core.GetConnectionContext()};
};

// ---- 240: reading the service's configuration.

TEST_F(RemoteConfClientTest, ReadTakesTheWholeArchiveAndSendsTheClientsHeader)
{
    PeerScript script;
    script.archive = ServiceArchive();
    FakeService peer(script);
    ASSERT_TRUE(m_client.ReadRmtConf(u"127.0.0.1", peer.Port()));
    // m_config was obtained before the read, so the new values have to appear in that same object
    // and not in a replacement.
    EXPECT_EQ(m_config->m_nBandwidth, 777u);
    EXPECT_EQ(m_config->m_nPort, 4100u);
    EXPECT_EQ(m_config->m_nBillingID, 12u);
    ASSERT_EQ(peer.header.size(), 36u);
    EXPECT_EQ(Bytes(peer.header.begin(), peer.header.begin() + 20), Bytes(20, 0)) << "no printer";
    EXPECT_EQ(Le32(peer.header.data() + 20), 2u) << "protocol version";
    EXPECT_EQ(Le32(peer.header.data() + 24), 240u);
    EXPECT_EQ(Le32(peer.header.data() + 28), 0u);
    EXPECT_EQ(Le32(peer.header.data() + 32), 0u);
    EXPECT_EQ(FileText().find(std::to_string(kAuthKey)), std::string::npos) << "the key stays out of the trace";
}

struct FailedReadCase {
    const char* what;
    // A function and not a finished script, so that the archive is built when the test runs and
    // not while the program's static data is being set up.
    std::function<PeerScript()> script;
    friend void PrintTo(const FailedReadCase& c, std::ostream* os) { *os << c.what; }
};

PeerScript Cut(bool closeAfter)
{
    PeerScript script;
    script.archive = ServiceArchive();
    // Only the last three bytes are missing, so a client that applied fields as they arrived could
    // have changed some before it noticed the cut.
    script.archive.resize(script.archive.size() - 3);
    script.closeAfter = closeAfter;
    return script;
}

// The "older kind" and "refused" cases send a complete, good archive. Their failure can thus come
// only from the byte 9 or the answer 3.
const FailedReadCase kFailedReads[] = {
    {"cut archive, then the end of the stream", [] { return Cut(true); }},
    {"cut archive, then silence", [] { return Cut(false); }},
    {"no archive, then silence",
     [] {
         PeerScript script;
         script.closeAfter = false;
         return script;
     }},
    {"a peer that says nothing", [] { return Silent(); }},
    {"an older kind of client",
     [] {
         PeerScript script;
         script.first = BYTE{9};
         script.archive = ServiceArchive();
         return script;
     }},
    {"the command refused",
     [] {
         PeerScript script;
         script.answer = 3;
         script.archive = ServiceArchive();
         return script;
     }},
    {"garbage instead of an archive",
     [] {
         PeerScript script;
         script.archive = Bytes(64, 0xEE);
         return script;
     }},
};

class FailedRead : public RemoteConfClientTest, public ::testing::WithParamInterface<FailedReadCase> {};

TEST_P(FailedRead, ChangesNothing)
{
    FakeService peer(GetParam().script());
    EXPECT_FALSE(m_client.ReadRmtConf(u"127.0.0.1", peer.Port()));
    // 5 is the value from SetUp and 4000 the port the configuration had before; the service's
    // archive would have brought 777 and 4100.
    EXPECT_EQ(m_config->m_nBandwidth, 5u);
    EXPECT_EQ(m_config->m_nPort, 4000u);
}

INSTANTIATE_TEST_SUITE_P(RemoteConf, FailedRead, ::testing::ValuesIn(kFailedReads), testsupport::CaseName());

TEST_F(RemoteConfClientTest, ReadFromATargetThatIsNotRunningFails)
{
    EXPECT_FALSE(m_client.ReadRmtConf(u"127.0.0.1", FakeService::ClosedPort()));
    EXPECT_EQ(m_config->m_nBandwidth, 5u);
}

// Other threads of the instance reach the configuration while the service is slow to answer.
TEST_F(RemoteConfClientTest, TheConfigurationLockIsFreeWhileBytesAreAwaited)
{
    std::atomic<bool> free{false};
    PeerScript script;
    script.archive = ServiceArchive();
    // Runs on the service's thread after the answer byte and before the archive, while the client
    // is inside ReadRmtConf waiting for bytes.
    script.onHeader = [&] {
        std::thread other([&] {
            CCriticalSection& lock = m_core.GetConnectionContext().ConfigLock();
            // If the client kept the lock during its wait, this attempt from another thread would
            // not get it and free would stay false.
            if (lock.Lock(0)) {
                free = true;
                lock.Unlock();
            }
        });
        // Holds the archive back until the attempt is over, so the lock is tried while the client
        // still waits.
        other.join();
    };
    FakeService peer(script);
    ASSERT_TRUE(m_client.ReadRmtConf(u"127.0.0.1", peer.Port()));
    EXPECT_TRUE(free);
}

// ---- 241: writing the configuration back.

TEST_F(RemoteConfClientTest, WriteSendsTheRunningConfigurationAndTakesTheServicesAnswer)
{
    m_config->m_nBandwidth = 321;
    // The default script is the good case: first byte 5, answer 1, and 1 again once the archive is
    // whole.
    FakeService peer(PeerScript{});
    ASSERT_TRUE(m_client.WriteRmtConf(u"127.0.0.1", peer.Port()));
    EXPECT_EQ(Le32(peer.header.data() + 24), 241u);
    std::unique_ptr<CConfiguration> sent = ReadArchive(peer.received);
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->m_nBandwidth, 321u);
}

struct FailedWriteCase {
    const char* what;
    std::optional<BYTE> first;
    BYTE answer;
    std::optional<DWORD> putAnswer;
    friend void PrintTo(const FailedWriteCase& c, std::ostream* os) { *os << c.what; }
};

class FailedWrite : public RemoteConfClientTest, public ::testing::WithParamInterface<FailedWriteCase> {};

TEST_P(FailedWrite, IsReported)
{
    PeerScript script;
    script.first = GetParam().first;
    script.answer = GetParam().answer;
    script.putAnswer = GetParam().putAnswer;
    FakeService peer(script);
    EXPECT_FALSE(m_client.WriteRmtConf(u"127.0.0.1", peer.Port()));
}

// Each row breaks one step and keeps good values for the rest: the refused row still has a 1 ready
// as its last answer. The rows with std::nullopt leave the connection open and silent, so there
// the client's own time limit has to end the call.
INSTANTIATE_TEST_SUITE_P(RemoteConf, FailedWrite,
                         ::testing::Values(FailedWriteCase{"the service could not apply it", BYTE{5}, 1, DWORD{0}},
                                           FailedWriteCase{"no answer to the archive", BYTE{5}, 1, std::nullopt},
                                           FailedWriteCase{"the command refused", BYTE{5}, 3, DWORD{1}},
                                           FailedWriteCase{"an older kind of client", BYTE{9}, 1, DWORD{1}},
                                           FailedWriteCase{"a peer that says nothing", std::nullopt, 1, DWORD{1}}),
                         testsupport::CaseName());

// ---- 242: the re-read.

TEST_F(RemoteConfClientTest, ReReadSendsItsHeaderAndEndsTheSendingSide)
{
    FakeService peer(PeerScript{});
    EXPECT_TRUE(m_client.SendReReadPrinterConf(u"127.0.0.1", peer.Port()));
    // The call may return before the service's thread has seen the end, so this waits up to 200
    // times 10 ms. It must come before the header is read, because the thread fills the header
    // before it sets sawEnd.
    for (int i = 0; i < 200 && !peer.sawEnd; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(Le32(peer.header.data() + 24), 242u);
    EXPECT_TRUE(peer.sawEnd);
}

TEST_F(RemoteConfClientTest, ReReadOfATargetThatIsNotRunningOrSilentIsTracedOnly)
{
    // The result is true even though nothing could be delivered; the trace line checked below is
    // the only sign of the failure.
    EXPECT_TRUE(m_client.SendReReadPrinterConf(u"127.0.0.1", FakeService::ClosedPort()));
    FakeService silent(Silent());
    EXPECT_TRUE(m_client.SendReReadPrinterConf(u"127.0.0.1", silent.Port()));
    EXPECT_NE(FileText().find("error while sending reread"), std::string::npos);
}

// ---- The main window's boxes.

struct Box {
    std::u16string text;
    UINT type;
};

class RemoteConfWindowTest : public RemoteConfClientTest {
protected:
    void SetUp() override
    {
        RemoteConfClientTest::SetUp();
        // Stands in for the real boxes: it records text and type and answers OK at once, so no
        // test waits for a user. The function holds a pointer to the fixture, which is why
        // TearDown removes it.
        platform::ui::SetMessageBoxAnswerer([this](std::u16string_view text, std::u16string_view, UINT type) {
            m_boxes.push_back({std::u16string(text), type});
            return IDOK;
        });
        m_core.m_strGUITargetAddress = u"127.0.0.1";
        m_core.SetGUITarget(u"127.0.0.1");
        ASSERT_TRUE(m_window.Create());
        // The window has a client of its own, apart from m_client, so the short limits must be set
        // there too.
        m_window.RemoteConf()->SetTimeouts(kShort);
    }
    void TearDown() override
    {
        platform::ui::SetMessageBoxAnswerer(nullptr);
        m_window.DestroyWindow();
        // Empties the thread's queue after the window is gone, so that a leftover message, a quit
        // among them, does not reach the next test.
        MSG message{};
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        }
        RemoteConfClientTest::TearDown();
    }
    // The code of the quit waiting in this thread's queue, or none.
    static std::optional<WPARAM> QuitCode()
    {
        // Messages ahead of the quit are removed and dropped, and so is the quit itself: a second
        // call would find none.
        MSG message{};
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (message.message == WM_QUIT) return message.wParam;
        }
        return std::nullopt;
    }
    COrviWnd m_window;
    std::vector<Box> m_boxes;
};

TEST_F(RemoteConfWindowTest, AServiceThatIsNotRunningShowsItsBoxAndEndsTheInstance)
{
    m_core.m_nGUITargetPort = FakeService::ClosedPort();
    // SendMessageW returns only after the window has handled the message, so the box is already
    // recorded on the next line.
    SendMessageW(m_window, WM_TRAY_CALLBACK, 0, 515);
    ASSERT_EQ(m_boxes.size(), 1u);
    EXPECT_EQ(m_boxes[0].text,
              u"Orvalis Client is not running on the specified computer, therefore configuration is not possible.");
    // Masking leaves just these two flags to compare, so other bits such as the buttons do not
    // matter.
    EXPECT_EQ(m_boxes[0].type & (MB_SYSTEMMODAL | MB_ICONERROR), UINT{MB_SYSTEMMODAL | MB_ICONERROR});
    EXPECT_EQ(QuitCode(), std::optional<WPARAM>(30));
}

TEST_F(RemoteConfWindowTest, ASaveTheServiceDoesNotTakeShowsItsBox)
{
    PeerScript script;
    script.putAnswer = 0;
    FakeService peer(script);
    // The port has to be set before the sheet opens, because the save goes to the port the pages
    // opened with.
    m_config->m_nPort = peer.Port();
    m_window.OpenConfigSheet(0);
    // Closing with OK starts the write. The service takes the whole archive but answers 0, which
    // is what leads to the box.
    SendMessageW(m_window, WM_CONFIG_SHEET_CLOSED, QV_SHEET_OK, 0);
    ASSERT_EQ(m_boxes.size(), 1u);
    EXPECT_EQ(m_boxes[0].text, u"Could not save configuration.");
    EXPECT_EQ(Le32(peer.header.data() + 24), 241u) << "sent to the port the pages opened with";
}

}  // namespace
