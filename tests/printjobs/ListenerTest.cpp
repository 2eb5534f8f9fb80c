// The listeners the run-time core makes from BoundIPs and the present address families, and how they
// start: on one port for both families, against a port that is taken, and again right after traffic.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/printjobs/NetTestSupport.h"
#include "tests/support/CaseName.h"

namespace {

using nettest::Bytes;
using nettest::CommandHeader;
using nettest::NetTest;
using nettest::Peer;

// An address family hidden from the protocol list for one test.
class HiddenFamily {
public:
    // The constructor sets the family's state either way, so passing false shows it explicitly.
    // The destructor shows the family again whatever came before, which keeps a hidden family from
    // leaking into the next test.
    HiddenFamily(int family, bool hidden) : m_family(family) { platform::winsock::HideAddressFamily(family, hidden); }
    HiddenFamily(const HiddenFamily&) = delete;
    HiddenFamily& operator=(const HiddenFamily&) = delete;
    ~HiddenFamily() { platform::winsock::HideAddressFamily(m_family, false); }

private:
    int m_family;
};

// A listener as the test names it: its address, or "*4" / "*6" for all addresses of a family.
std::string Describe(const CRecSocket& listener)
{
    // An empty address means the listener takes all addresses, so the family alone tells two such
    // listeners apart.
    if (listener.GetAddress().IsEmpty()) return listener.GetAddressFamily() == AF_INET6 ? "*6" : "*4";
    return listener.GetAddress().Utf8();
}

// One configuration and the listeners it should give. `expected` is compared as a sequence, so its
// order is part of the rule.
struct BoundCase {
    const char* what;
    std::vector<std::u16string> bound;
    bool ipv4;
    bool ipv6;
    std::vector<std::string> expected;
    friend void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.what; }
};

class BoundIPs : public NetTest, public ::testing::WithParamInterface<BoundCase> {};

TEST_P(BoundIPs, GiveTheListenedAddressesPlusMissingLoopbacks)
{
    const BoundCase& c = GetParam();
    // The families must be hidden before CreateSockDaemons runs, because the listeners are made
    // from the families present at that moment.
    HiddenFamily v4(AF_INET, !c.ipv4);
    HiddenFamily v6(AF_INET6, !c.ipv6);
    // Entries go in untrimmed, so blanks, empty texts and repeats reach the core just as the case
    // lists them.
    for (const std::u16string& entry : c.bound) Config().m_BoundIPs.AddTail(CString(entry));
    ASSERT_TRUE(Loop().Run([this] { return Core().CreateSockDaemons(); }));
    std::vector<std::string> made;
    // Reading from the test thread works here because Run has returned, so the loop thread has
    // finished making the listeners.
    for (int i = 0; i < Core().GetListenerCount(); ++i) made.push_back(Describe(*Core().GetListener(i)));
    EXPECT_EQ(made, c.expected);
    // Created, not started.
    for (int i = 0; i < Core().GetListenerCount(); ++i) EXPECT_FALSE(Core().GetListener(i)->IsListening());
}

INSTANTIATE_TEST_SUITE_P(
    Core, BoundIPs,
    ::testing::Values(
        BoundCase{"one address, both families", {u"10.0.0.5"}, true, true, {"10.0.0.5", "127.0.0.1", "::1"}},
        BoundCase{"blanks and an empty entry", {u"  127.0.0.1 ", u"", u"   "}, true, true, {"127.0.0.1", "::1"}},
        BoundCase{"IPv6 loopback listed", {u"::1"}, true, true, {"::1", "127.0.0.1"}},
        BoundCase{"both loopbacks listed", {u"127.0.0.1", u"::1"}, true, true, {"127.0.0.1", "::1"}},
        BoundCase{"an address twice", {u"10.0.0.5", u" 10.0.0.5"}, true, true, {"10.0.0.5", "127.0.0.1", "::1"}},
        BoundCase{"IPv6 address without IPv4", {u"fd00::2"}, false, true, {"fd00::2", "::1"}},
        BoundCase{"address without IPv6", {u"10.0.0.5"}, true, false, {"10.0.0.5", "127.0.0.1"}},
        BoundCase{"none, both families", {}, true, true, {"*4", "*6"}},
        BoundCase{"none, IPv4 only", {}, true, false, {"*4"}},
        BoundCase{"none, IPv6 only", {}, false, true, {"*6"}},
        BoundCase{"only empty entries", {u"", u" "}, true, true, {"*4", "*6"}}),
    testsupport::CaseName());

TEST_F(NetTest, NoTcpProtocolGivesNoListeners)
{
    HiddenFamily v4(AF_INET, true);
    HiddenFamily v6(AF_INET6, true);
    // With neither family present there is nothing to listen on, and the creation itself reports
    // failure rather than an empty success.
    EXPECT_FALSE(Loop().Run([this] { return Core().CreateSockDaemons(); }));
    EXPECT_EQ(Core().GetListenerCount(), 0);
}

struct PortCase {
    const char* what;
    // Wider than 16 bits on purpose: 70000 must arrive whole, since cut to 16 bits it would become
    // 4464, a usable port.
    DWORD port;
    friend void PrintTo(const PortCase& c, std::ostream* os) { *os << c.what; }
};

class PortOutOfRange : public NetTest, public ::testing::WithParamInterface<PortCase> {};

TEST_P(PortOutOfRange, CreatesNoSocket)
{
    Config().m_nPort = GetParam().port;
    Config().m_BoundIPs.AddTail(CString(u"127.0.0.1"));
    // A bad port does not stop the creation; it is refused when a listener starts.
    ASSERT_TRUE(Loop().Run([this] { return Core().CreateSockDaemons(); }));
    // StartListener is called directly because it returns the error code, while
    // RestartAllListeners gives only success or failure.
    EXPECT_EQ(Loop().Run([this] { return Core().GetListener(0)->StartListener(); }), static_cast<int>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(Core().GetListener(0)->IsListening());
    // The added IPv6 loopback listener shares the bad port, so no listener can start and the whole
    // restart fails.
    EXPECT_FALSE(Loop().Run([this] { return Core().RestartAllListeners(FALSE); }));
}

// 65535 fits in 16 bits and is still refused, so the highest port a listener can take is 65534.
// FreePort keeps to the same limit.
INSTANTIATE_TEST_SUITE_P(Listener, PortOutOfRange,
                         ::testing::Values(PortCase{"zero", 0}, PortCase{"65535", 65535}, PortCase{"beyond 16 bits", 70000}),
                         testsupport::CaseName());

// The peer's view of a new connection: the start byte 0 (no mobile optimisation).
void ExpectStartByte(Peer& peer)
{
    // Receive returns fewer bytes when the service closes or the time runs out, so the size is
    // checked before the byte is read. A failed ASSERT here leaves only this helper; the calling
    // test goes on.
    const Bytes start = peer.Receive(1);
    ASSERT_EQ(start.size(), 1u) << "no start byte";
    EXPECT_EQ(start[0], 0);
}

TEST_F(NetTest, NetworkingStartsTheListenersAndExitDestroysThem)
{
    ASSERT_TRUE(Loop().Run([this] { return Core().StartNetworking(); }));
    // BoundIPs is empty, so these are the two all-address listeners, IPv4 first.
    ASSERT_EQ(Core().GetListenerCount(), 2);
    EXPECT_TRUE(Core().GetListener(0)->IsListening());
    EXPECT_TRUE(Core().GetListener(1)->IsListening());
    // Listeners belong to the loop thread, so the exit that destroys them runs there too. TearDown
    // later calls DestroySockDaemons on a core that has none left.
    EXPECT_EQ(Loop().Run([this] { return Core().ExitInstance(); }), 0);
    EXPECT_EQ(Core().GetListenerCount(), 0);
    Peer late;
    // A refused connection shows that the port itself was released, not just that the list was
    // emptied.
    EXPECT_FALSE(late.Connect(u"127.0.0.1", m_port));
}

TEST_F(NetTest, ConfigurationModesStartNoNetworking)
{
    Core().m_bConfigMode = 1;
    // Success without listeners: a configuration instance must not fail its start because it
    // serves no connections.
    EXPECT_TRUE(Loop().Run([this] { return Core().StartNetworking(); }));
    EXPECT_EQ(Core().GetListenerCount(), 0);
}

TEST_F(NetTest, IPv4AndIPv6ListenOnOnePort)
{
    ASSERT_TRUE(StartListeners());
    ASSERT_EQ(Core().GetListenerCount(), 2);
    EXPECT_TRUE(Core().GetListener(0)->IsListening());
    EXPECT_TRUE(Core().GetListener(1)->IsListening());
    EXPECT_EQ(Core().GetListener(1)->GetAddressFamily(), AF_INET6);
    Peer v4;
    Peer v6;
    ASSERT_TRUE(v4.Connect(u"127.0.0.1", m_port));
    ASSERT_TRUE(v6.Connect(u"::1", m_port));
    // Waiting for the start byte proves that the service has accepted the connection, so the
    // counts below do not race with the accept.
    ExpectStartByte(v4);
    ExpectStartByte(v6);
    // Each listener holds the connection it accepted.
    EXPECT_EQ(Loop().Run([this] { return Core().GetListener(0)->GetConnectionCount(); }), 1);
    EXPECT_EQ(Loop().Run([this] { return Core().GetListener(1)->GetConnectionCount(); }), 1);
}

// A window that records what the message box was asked to show.
class RecordingWindow : public CMainWindowServices {
public:
    // Registers itself as the process's one main window and unregisters when it goes, so a test
    // keeps one alive for as long as boxes may be shown.
    RecordingWindow() { SetMainWindowServices(this); }
    RecordingWindow(const RecordingWindow&) = delete;
    RecordingWindow& operator=(const RecordingWindow&) = delete;
    ~RecordingWindow() override { SetMainWindowServices(nullptr); }
    // Returns the default answer at once, so the loop thread never waits for a user. Boxes are
    // recorded on the thread that shows them; the tests read the texts after Run has returned.
    int QVMessageBox(LPCWSTR text, LPCWSTR, UINT, int defaultResult, BOOL) override
    {
        m_texts.push_back(platform::Utf16ToUtf8(text));
        return defaultResult;
    }
    int GetConnectionState() const override { return 0; }
    std::vector<std::string> m_texts;
};

// A listening socket of another program on the port.
class PortTaker {
public:
    PortTaker(const char16_t* address, UINT port)
    {
        sockaddr_storage local{};
        int length = 0;
        nettest::MakeAddress(address, port, local, length);
        m_socket = WSASocketW(local.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
        // The outcome is kept in a flag because gtest's ASSERT macros cannot be used in a
        // constructor. Tests check Ok() first, since without the port taken they would prove
        // nothing.
        m_ok = bind(m_socket, reinterpret_cast<const sockaddr*>(&local), length) != SOCKET_ERROR &&
               listen(m_socket, 5) != SOCKET_ERROR;
    }
    PortTaker(const PortTaker&) = delete;
    PortTaker& operator=(const PortTaker&) = delete;
    ~PortTaker() { closesocket(m_socket); }
    bool Ok() const { return m_ok; }

private:
    SOCKET m_socket = INVALID_SOCKET;
    bool m_ok = false;
};

TEST_F(NetTest, BusyPortFailsThatListenerClearlyAndLeavesTheOthers)
{
    RecordingWindow window;
    PortTaker taker(u"127.0.0.1", m_port);
    ASSERT_TRUE(taker.Ok());
    Config().m_BoundIPs.AddTail(CString(u"127.0.0.1"));
    ASSERT_TRUE(Loop().Run([this] { return Core().CreateSockDaemons(); }));
    ASSERT_EQ(Core().GetListenerCount(), 2);
    EXPECT_EQ(Loop().Run([this] { return Core().GetListener(0)->StartListener(); }), WSAEADDRINUSE);
    // The IPv6 loopback listener still starts, so the service runs.
    EXPECT_TRUE(Loop().Run([this] { return Core().RestartAllListeners(TRUE); }));
    EXPECT_FALSE(Core().GetListener(0)->IsListening());
    EXPECT_TRUE(Core().GetListener(1)->IsListening());
    // One box in all: the direct StartListener above returned its error silently, and only the
    // restart with TRUE showed it.
    ASSERT_EQ(window.m_texts.size(), 1u);
    EXPECT_EQ(window.m_texts[0], "The specified TCP port is already occupied by an application. Port number: " +
                                     std::to_string(m_port));
    Peer v6;
    ASSERT_TRUE(v6.Connect(u"::1", m_port));
    ExpectStartByte(v6);
}

TEST_F(NetTest, EveryListenerOnABusyPortFailsTheStartWithABoxEach)
{
    RecordingWindow window;
    PortTaker v4(u"127.0.0.1", m_port);
    PortTaker v6(u"::1", m_port);
    ASSERT_TRUE(v4.Ok());
    ASSERT_TRUE(v6.Ok());
    Config().m_BoundIPs.AddTail(CString(u"127.0.0.1"));
    EXPECT_FALSE(StartListeners(TRUE));
    ASSERT_EQ(window.m_texts.size(), 2u);
    const std::string text =
        "The specified TCP port is already occupied by an application. Port number: " + std::to_string(m_port);
    EXPECT_EQ(window.m_texts[0], text);
    // The boxes follow the order of the listeners, and the suffix tells the IPv6 one from the
    // otherwise equal IPv4 text.
    EXPECT_EQ(window.m_texts[1], text + " [IPv6]");
}

TEST_F(NetTest, AFailureOtherThanABusyPortIsShownOnlyForAnAddressOfItsOwn)
{
    RecordingWindow window;
    // 192.0.2.1 belongs to no interface of this machine; the loopback listeners start.
    Config().m_BoundIPs.AddTail(CString(u"192.0.2.1"));
    EXPECT_TRUE(StartListeners(TRUE));
    ASSERT_EQ(window.m_texts.size(), 1u);
    EXPECT_EQ(window.m_texts[0], "Socket initialization failed (192.0.2.1:" + std::to_string(m_port) + ")");
}

TEST_F(NetTest, ListenerRestartsRightAfterTraffic)
{
    Config().m_BoundIPs.AddTail(CString(u"127.0.0.1"));
    ASSERT_TRUE(StartListeners());
    // The second round repeats the restart on a listener that has itself been restarted and has
    // carried traffic.
    for (int round = 0; round < 2; ++round) {
        Peer peer;
        ASSERT_TRUE(peer.Connect(u"127.0.0.1", m_port));
        ExpectStartByte(peer);
        // An HTTP probe: the service answers and closes first, so its side of the connection lingers.
        const std::string probe = "GET / HTTP/1.0\r\n\r\n";
        ASSERT_TRUE(peer.SendAll(Bytes(probe.begin(), probe.end())));
        // Twelve bytes are just the length of "HTTP/1.0 200"; the rest of the answer is read by
        // SeesEndOfStream.
        const Bytes answer = peer.Receive(12);
        ASSERT_EQ(std::string(answer.begin(), answer.end()), "HTTP/1.0 200");
        // The peer must see the end before it closes. If it closed first, the lingering side would
        // be the peer's and the service's port would not be put to the test.
        EXPECT_TRUE(peer.SeesEndOfStream());
        peer.Close();
        // Waits until the core has freed the connection, so the restart meets only what the system
        // still keeps of it.
        ASSERT_TRUE(PassUntilConnections(0));
        ASSERT_TRUE(Loop().Run([this] { return Core().RestartAllListeners(FALSE); })) << "round " << round;
        EXPECT_TRUE(Core().GetListener(0)->IsListening());
    }
    Peer after;
    ASSERT_TRUE(after.Connect(u"127.0.0.1", m_port));
    ExpectStartByte(after);
}

// Every accept fails as when no descriptor is free, until this goes or lifts it.
class NoDescriptorFree {
public:
    NoDescriptorFree() { platform::winsock::FailAccepts(WSAEMFILE); }
    NoDescriptorFree(const NoDescriptorFree&) = delete;
    NoDescriptorFree& operator=(const NoDescriptorFree&) = delete;
    // The failure switch is global to the process, so it is cleared here even when a test stops
    // early. Lifting twice does no harm, as it just sets 0 again.
    ~NoDescriptorFree() { Lift(); }
    void Lift() { platform::winsock::FailAccepts(0); }
};

// A listener that counts the accepts it is asked for.
class CountingListener : public CRecSocket {
public:
    using CRecSocket::CRecSocket;
    int m_accepts = 0;

protected:
    void OnAccept(int error) override
    {
        // Counted before the base class tries the accept, so failed attempts count as well.
        ++m_accepts;
        CRecSocket::OnAccept(error);
    }
};

TEST_F(NetTest, AListenerWithoutAFreeDescriptorPausesAndTakesTheWaitingConnectionOnceOneIsFree)
{
    std::unique_ptr<CountingListener> listener;
    ASSERT_EQ(Loop().Run([&] {
        // Made outside the core's own list so that the counting subclass can be used. It takes no
        // port: it listens on the configured one, m_port. It uses the core's context, so it must
        // go before the core does.
        listener = std::make_unique<CountingListener>(Core().GetConnectionContext(), u"127.0.0.1", AF_INET);
        return listener->StartListener();
    }), 0);
    // Set after the listener has started and before the peer connects, so the first accept is
    // already one that fails.
    NoDescriptorFree exhausted;
    Peer server;
    // The connect succeeds although no accept does: the system completes it and keeps it in the
    // listen queue.
    ASSERT_TRUE(server.Connect(u"127.0.0.1", m_port));

    const ULONGLONG start = GetTickCount64();
    while (!Loop().Run([&] { return listener->IsAcceptPaused(); })) {
        ASSERT_LT(GetTickCount64() - start, nettest::kGiveUpMs) << "the listener did not pause";
        Sleep(1);
    }
    // A listener that stayed watched would be announced again at once, loop turn after loop turn.
    for (int turn = 0; turn < 100; ++turn) {
        // An empty function still has to pass through the message queue, so each call makes the
        // loop turn once and gives a pending announcement its chance.
        Loop().Run([] {});
        Sleep(1);
    }
    // Allows one repeated announcement around the pause. A listener that kept being announced
    // would count far more over the hundred turns.
    EXPECT_LE(Loop().Run([&] { return listener->m_accepts; }), 2);
    EXPECT_EQ(Loop().Run([&] { return listener->GetConnectionCount(); }), 0);

    exhausted.Lift();
    // Hands in a time one full pause ahead of now, so the pause counts as over without the test
    // waiting for it.
    Loop().Run([&] { listener->ResumeAccepting(GetTickCount() + QV_ACCEPT_PAUSE_MS); });
    // The same connection is served, without connecting again: it stayed in the queue throughout
    // the pause.
    EXPECT_EQ(server.Receive(1), Bytes{0}) << "the waiting connection gets its start byte";
    EXPECT_FALSE(Loop().Run([&] { return listener->IsAcceptPaused(); }));
    EXPECT_EQ(Loop().Run([&] { return listener->GetConnectionCount(); }), 1);
    // Destroyed on the loop thread, where it was made and where its notifications arrive.
    Loop().Run([&] { listener.reset(); });
}

}  // namespace
