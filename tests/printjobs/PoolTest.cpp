// The out-connection pool of the first listener against a connection service played by the test, and
// the run-time core's own bookkeeping: the trashing counter, the trash list and the forwarders.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "printjobs/transport/CommunicationSocketAsync.h"
#include "printjobs/transport/CommunicationSocketAsyncWebsocket.h"
#include "printjobs/transport/RecSocket.h"
#include "printjobs/protocol/Proto.h"
#include "tests/printjobs/NetTestSupport.h"
#include "tests/support/CaseName.h"

namespace {

using nettest::Bytes;
using nettest::NetTest;
using nettest::Peer;

// The connection service: a listening socket whose connections the test takes one by one.
class ConnectionService {
public:
    ConnectionService()
    {
        m_socket = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof(local);
        // No port was set, so bind gets port 0 and the system picks a free one; getsockname then
        // reads it back into local. The chain stops at the first failing step, and SetUp refuses
        // to go on when Ok is false.
        m_ok = bind(m_socket, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != SOCKET_ERROR &&
               listen(m_socket, 50) != SOCKET_ERROR &&
               getsockname(m_socket, reinterpret_cast<sockaddr*>(&local), &length) != SOCKET_ERROR;
        m_port = ntohs(local.sin_port);
        // Non-blocking, so that accept in Take returns at once when nobody is waiting and the time
        // bound there can work.
        unsigned long on = 1;
        ioctlsocket(m_socket, static_cast<long>(FIONBIO), &on);
    }
    ConnectionService(const ConnectionService&) = delete;
    ConnectionService& operator=(const ConnectionService&) = delete;
    ~ConnectionService() { closesocket(m_socket); }

    bool Ok() const { return m_ok; }
    UINT Port() const { return m_port; }

    // The next connection of the client, as a peer; false when none came within the bound.
    bool Take(Peer& peer)
    {
        // Tries accept first and checks the time afterwards, so a connection that is already
        // queued is taken in the first round; otherwise it polls about every millisecond until
        // kGiveUpMs is over.
        const ULONGLONG start = GetTickCount64();
        for (;;) {
            const SOCKET accepted = accept(m_socket, nullptr, nullptr);
            if (accepted != INVALID_SOCKET) {
                // Set on each accepted socket explicitly, since whether it inherits the listener's
                // mode depends on the platform.
                unsigned long on = 1;
                ioctlsocket(accepted, static_cast<long>(FIONBIO), &on);
                peer.Adopt(accepted);
                return true;
            }
            if (GetTickCount64() - start > nettest::kGiveUpMs) return false;
            Sleep(1);
        }
    }

private:
    SOCKET m_socket = INVALID_SOCKET;
    UINT m_port = 0;
    bool m_ok = false;
};

class PoolTest : public NetTest {
protected:
    void SetUp() override
    {
        NetTest::SetUp();
        ASSERT_TRUE(m_service.Ok());
        CQVConnInfo& conn = Config().m_ConnInfo;
        // Everything is configured before the listeners are created and before a test connects.
        // The tests that overwrite single fields later do so before they open connections, too.
        conn.m_nConnMode = CONNMODE_USE_CONNSERVICE;
        conn.m_Info.m_strConnServer = u"127.0.0.1";
        conn.m_Info.m_nConnPort = m_service.Port();
        // The two numbers consist of eight different bytes, so a wrong byte order or swapped
        // fields would show in the registration.
        conn.m_Info.m_nConnUID = 0x01020304;
        conn.m_Info.m_nConnAuthKey = 0xA1B2C3D4;
        conn.m_Info.m_nInitialConnectionCount = 2;
        Config().m_BoundIPs.AddTail(CString(u"127.0.0.1"));
        ASSERT_TRUE(Loop().Run([this] { return Core().CreateSockDaemons(); }));
    }

    std::pair<int, int> OutConnections()
    {
        return Loop().Run([this] {
            int out = 0;
            int idle = 0;
            Core().GetListener(0)->CountOutConnections(out, idle);
            return std::make_pair(out, idle);
        });
    }

    ConnectionService m_service;
};

TEST_F(PoolTest, PoolConnectionsRegisterAndStartTheProtocolAfterTheAnswer)
{
    ASSERT_TRUE(Loop().Run([this] { return Core().BuildConnections(FALSE); }));
    Peer first;
    Peer second;
    ASSERT_TRUE(m_service.Take(first));
    ASSERT_TRUE(m_service.Take(second));
    // m_nConnUID and then m_nConnAuthKey, each with its lowest byte first: 0x01020304 goes out as
    // 04 03 02 01 and 0xA1B2C3D4 as D4 C3 B2 A1.
    const Bytes registration{0x04, 0x03, 0x02, 0x01, 0xD4, 0xC3, 0xB2, 0xA1};
    EXPECT_EQ(first.Receive(8), registration);
    EXPECT_EQ(second.Receive(8), registration);
    // The byte 1 accepts the registration; until it arrives the connection holds back the
    // protocol's start byte 0.
    ASSERT_TRUE(first.SendAll(Bytes{1}));
    ASSERT_TRUE(second.SendAll(Bytes{1}));
    EXPECT_EQ(first.Receive(1), Bytes{0}) << "start byte after the answer";
    EXPECT_EQ(second.Receive(1), Bytes{0});
    // Both are registered and have no job, so they count as idle too, and 2 idle connections
    // already meet the minimum of 2.
    EXPECT_EQ(OutConnections(), std::make_pair(2, 2));
    // Enough idle connections: the refill makes none.
    Loop().Run([this] { Core().CreateNewConnectionIfPossible(); });
    EXPECT_EQ(OutConnections(), std::make_pair(2, 2));
    // The listeners started as well.
    EXPECT_TRUE(Core().GetListener(0)->IsListening());
}

TEST_F(PoolTest, KeepAliveAnswersBeforeTheFirstHeaderNeverReachTheProtocol)
{
    Config().m_ConnInfo.m_Info.m_nInitialConnectionCount = 1;
    ASSERT_TRUE(Loop().Run([this] { return Core().OutConnect(nullptr, TRUE); }));
    Peer service;
    ASSERT_TRUE(m_service.Take(service));
    ASSERT_EQ(service.Receive(8).size(), 8u);
    ASSERT_TRUE(service.SendAll(Bytes{1}));
    ASSERT_EQ(service.Receive(1), Bytes{0});
    // A chunk of answers only, then answers in front of the header.
    ASSERT_TRUE(service.SendAll(Bytes{250, 250}));
    // Gives the two answers time to arrive as a chunk of their own; sent back to back, TCP could
    // join them with the next bytes and the chunk of answers alone would not be tried.
    Sleep(20);
    // Had this 250 reached the protocol, it would be taken for the header's first byte and the
    // whole header would be shifted by one.
    Bytes chunk{250};
    const Bytes header = nettest::CommandHeader(2);
    chunk.insert(chunk.end(), header.begin(), header.end());
    ASSERT_TRUE(service.SendAll(chunk));
    ASSERT_EQ(service.Receive(1), Bytes{1}) << "the header was read whole";
    EXPECT_TRUE(nettest::ReadIdList(service).wellFormed);
}

TEST_F(PoolTest, GivenUpPoolConnectionsAreCleanedUp)
{
    ASSERT_TRUE(Loop().Run([this] { return Core().BuildConnections(FALSE); }));
    Peer first;
    Peer second;
    ASSERT_TRUE(m_service.Take(first));
    ASSERT_TRUE(m_service.Take(second));
    ASSERT_EQ(first.Receive(8).size(), 8u);
    ASSERT_EQ(second.Receive(8).size(), 8u);
    ASSERT_EQ(Connections(), 2);
    Loop().Run([this] {
        // Closing comes first because the cleanup frees connections that are closed. Both run in
        // one call, so the loop handles nothing in between.
        Core().CloseOutConnections();
        Core().CleanupClosedConnections();
    });
    EXPECT_EQ(Connections(), 0);
    EXPECT_TRUE(first.SeesEndOfStream());
    EXPECT_TRUE(second.SeesEndOfStream());
}

TEST_F(PoolTest, RefusedConnectIsFreedAndReplacedByTheRefill)
{
    Config().m_ConnInfo.m_Info.m_nConnPort = nettest::FreePort();
    Config().m_ConnInfo.m_Info.m_nInitialConnectionCount = 1;
    ASSERT_TRUE(Loop().Run([this] { return Core().OutConnect(nullptr, TRUE); }));
    // It still counts as a connection here: a refused connect is not freed before a pass.
    EXPECT_EQ(Connections(), 1);
    // The refused connect finishes the connection's protocol object; the pass frees it.
    EXPECT_TRUE(PassUntilConnections(0));
    Loop().Run([this] { Core().CreateNewConnectionIfPossible(); });
    EXPECT_EQ(Connections(), 1);
}

TEST_F(PoolTest, HostNameIsTriedAddressByAddress)
{
    // Whichever address of the name comes first, the one with the service behind it is reached.
    Config().m_ConnInfo.m_Info.m_strConnServer = u"localhost";
    Config().m_ConnInfo.m_Info.m_nInitialConnectionCount = 1;
    ASSERT_TRUE(Loop().Run([this] { return Core().OutConnect(nullptr, TRUE); }));
    Peer peer;
    // The service listens on the IPv4 loopback alone. Where localhost gives ::1 first, that
    // attempt finds no service and the client has to go on to 127.0.0.1.
    ASSERT_TRUE(m_service.Take(peer));
    EXPECT_EQ(peer.Receive(8).size(), 8u);
}

TEST_F(PoolTest, ServerTextWithoutServerIsRefused)
{
    Config().m_ConnInfo.m_Info.m_strConnServer = u"";
    EXPECT_FALSE(Loop().Run([this] { return Core().BuildConnections(FALSE); }));
    EXPECT_EQ(Connections(), 0);
}

struct TransportCase {
    const char* what;
    const char16_t* server;
    bool cloud;
};

class PoolTransport : public PoolTest, public ::testing::WithParamInterface<TransportCase> {};

TEST_P(PoolTransport, WssInAnyLetterCaseSelectsTheCloudTransport)
{
    Config().m_ConnInfo.m_Info.m_strConnServer = GetParam().server;
    EXPECT_TRUE(Loop().Run([this] { return Core().BuildConnections(FALSE); }));
    ASSERT_GE(Connections(), 1);
    for (int i = 0; i < Connections(); ++i) {
        CommunicationSocketAsync* connection = Loop().Run([this, i] { return Core().GetListener(0)->GetConnection(i); });
        // The cast yields a null pointer when the connection is of another type, so the comparison
        // with nullptr tells which transport class was built for the server text.
        EXPECT_EQ(dynamic_cast<CommunicationSocketAsyncWebsocket*>(connection) != nullptr, GetParam().cloud);
    }
    // The attempt (to a port nobody listens on) ends before the pool goes.
    Loop().Run([this] { Core().CloseOutConnections(); return 0; });
}

INSTANTIATE_TEST_SUITE_P(Servers, PoolTransport,
                         ::testing::Values(TransportCase{"wss in capitals", u"WSS://127.0.0.1/ws", true},
                                           TransportCase{"wss", u"wss://127.0.0.1/print", true},
                                           TransportCase{"ws is plain TCP", u"ws://127.0.0.1/ws", false}),
                         testsupport::CaseName());

TEST_F(PoolTest, NoListenersModeStartsNoListener)
{
    // The mode is a valid choice and not an error: BuildConnections reports success although it
    // starts nothing.
    Config().m_ConnInfo.m_nConnMode = CONNMODE_NO_LISTENERS;
    EXPECT_TRUE(Loop().Run([this] { return Core().BuildConnections(FALSE); }));
    EXPECT_FALSE(Core().GetListener(0)->IsListening());
    EXPECT_EQ(Connections(), 0);
}

struct CountCase {
    const char* what;
    DWORD minimum;
    DWORD maximum;
    int expected;  // out-connections after the start and one refill
    friend void PrintTo(const CountCase& c, std::ostream* os) { *os << c.what; }
};

class PoolCounts : public PoolTest, public ::testing::WithParamInterface<CountCase> {};

TEST_P(PoolCounts, MinimumAndMaximumBoundTheRefill)
{
    Config().m_ConnInfo.m_Info.m_nInitialConnectionCount = GetParam().minimum;
    Config().m_ConnInfo.m_Info.m_nMaxConnectionCount = GetParam().maximum;
    ASSERT_TRUE(Loop().Run([this] { return Core().OutConnect(nullptr, TRUE); }));
    // Connections that have not registered yet count as idle.
    Loop().Run([this] { Core().CreateNewConnectionIfPossible(); });
    EXPECT_EQ(OutConnections().first, GetParam().expected);
}

// A minimum of 0 is raised to 1, so the pool is not left empty. With minimum 3 and maximum 1 the
// minimum wins: the maximum does not cut the count below it, and 3 are expected.
INSTANTIATE_TEST_SUITE_P(Pool, PoolCounts,
                         ::testing::Values(CountCase{"minimum 0 counts as 1", 0, 100, 1},
                                           CountCase{"minimum 3", 3, 100, 3},
                                           CountCase{"maximum below the minimum", 3, 1, 3}),
                         testsupport::CaseName());

struct CloudCase {
    const char* what;
    const char16_t* server;
    BOOL cloud;
    friend void PrintTo(const CloudCase& c, std::ostream* os) { *os << c.what; }
};

class CloudServer : public ::testing::TestWithParam<CloudCase> {};

TEST_P(CloudServer, IsRecognisedByItsScheme)
{
    CONNSVCINFO settings;
    settings.m_strConnServer = GetParam().server;
    EXPECT_EQ(CRecSocket::IsCloudConnection(settings), GetParam().cloud);
}

// The scheme needs its colon but no slashes: WSS:cloud matches, while wss alone ends before the
// colon and wssprint.example has a p in its place.
INSTANTIATE_TEST_SUITE_P(Pool, CloudServer,
                         ::testing::Values(CloudCase{"lower case", u"wss://cloud.example", TRUE},
                                           CloudCase{"capitals", u"WSS:cloud", TRUE},
                                           CloudCase{"ws scheme", u"ws:cloud.example", FALSE},
                                           CloudCase{"scheme alone without colon", u"wss", FALSE},
                                           CloudCase{"host name", u"wssprint.example", FALSE},
                                           CloudCase{"empty", u"", FALSE}),
                         testsupport::CaseName());

TEST_F(NetTest, NestedReceivesKeepTrashingSuppressedUntilBothEnd)
{
    Config().m_BoundIPs.AddTail(CString(u"127.0.0.1"));
    ASSERT_TRUE(Loop().Run([this] { return Core().CreateSockDaemons(); }));
    Loop().Run([this] {
        CRecSocket& first = *Core().GetListener(0);
        // Two receives overlap here: the counter goes to 2, the first end leaves 1 and trashing
        // stays suppressed, the second leaves 0 and lifts it. A plain flag would already be lifted
        // by the first end.
        Core().EnableTrashing(FALSE);
        Core().EnableTrashing(FALSE);
        EXPECT_EQ(Core().GetTrashingCounter(), 2);
        Core().EnableTrashing(TRUE);
        EXPECT_TRUE(first.IsTrashingSuppressed());
        Core().EnableTrashing(TRUE);
        EXPECT_FALSE(first.IsTrashingSuppressed());
        // One enable too many is mended, not carried into the next receive.
        Core().EnableTrashing(TRUE);
        EXPECT_EQ(Core().GetTrashingCounter(), 0);
        // Shows why the counter must not go below 0: from -1 this call would only reach 0, and
        // trashing would run during a receive.
        Core().EnableTrashing(FALSE);
        EXPECT_TRUE(first.IsTrashingSuppressed());
        Core().EnableTrashing(TRUE);
        EXPECT_FALSE(first.IsTrashingSuppressed());
    });
}

TEST_F(NetTest, IdlePassDeletesTrashAndForgetsALongListOfUndeletableFiles)
{
    const std::string dir = m_state.Path();
    const std::string deletable = dir + "/job.tmp";
    { std::ofstream(deletable) << "left from a job"; }
    Core().AddToTrash(CString(platform::Utf8ToUtf16(deletable)));
    // An empty name must not stay in the list either: the count has to be 0 after a single pass.
    Core().AddToTrash(CString());
    EXPECT_FALSE(Core().OnIdle(0));
    EXPECT_EQ(Core().GetTrashCount(), 0);
    EXPECT_FALSE(std::ifstream(deletable).good());

    // A file under a directory that is no directory can never be deleted.
    const std::string blocker = dir + "/blocker";
    { std::ofstream(blocker) << "x"; }
    // f0 to f49 make exactly 50 entries, the largest number the pass keeps for another try.
    for (int i = 0; i < 50; ++i) Core().AddToTrash(CString(platform::Utf8ToUtf16(blocker + "/f" + std::to_string(i))));
    Core().OnIdle(0);
    EXPECT_EQ(Core().GetTrashCount(), 50) << "up to 50 stay for the next pass";
    // This is the 51st entry. The pass fails on all 51, finds more than 50 left and drops the
    // whole list, so names that cannot be deleted do not pile up.
    Core().AddToTrash(CString(platform::Utf8ToUtf16(blocker + "/f50")));
    Core().OnIdle(0);
    EXPECT_EQ(Core().GetTrashCount(), 0) << "more than 50 are forgotten";
}

TEST_F(NetTest, ForwardersFindNoOwnerForUnknownRequests)
{
    ASSERT_TRUE(StartListeners());
    Peer peer;
    ASSERT_TRUE(peer.Connect(u"127.0.0.1", m_port));
    // The start byte shows that the connection exists in the core and its protocol runs, so the
    // forwarders below have a connection to ask.
    ASSERT_EQ(peer.Receive(1), Bytes{0});
    Loop().Run([this] {
        // The connection owns neither the job nor the request named here. The calls with a result
        // answer FALSE; those without one have to return without effect.
        EXPECT_FALSE(Core().StopPrintPressed(0x1234, 1));
        EXPECT_FALSE(Core().NotifyPropertyRequestTimeout(11));
        Core().NotifyPropertyRequestFinished(11);
        Core().ProcessAsynchronousWriteResult(0x1234, 2);
        Core().ClosePreviewJobs();
    });
    // The connection that was asked in vain must survive all five calls, ClosePreviewJobs
    // included, since it has no preview job.
    EXPECT_EQ(Connections(), 1);
}

}  // namespace
