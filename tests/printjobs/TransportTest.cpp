// The TCP transport over real loopback sockets: a print server's conversation through a listener,
// the end of the stream, and answers larger than the socket takes at once.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "printjobs/transport/CommunicationSocketAsyncMFC.h"
#include "printjobs/protocol/Proto.h"
#include "tests/printjobs/NetTestSupport.h"
#include "tests/support/CaseName.h"

namespace {

using nettest::Bytes;
using nettest::CommandHeader;
using nettest::NetTest;
using nettest::Peer;

constexpr DWORD kGetPrinterIdList = 2;

using ConversationTest = nettest::PrintServiceTest;

TEST_F(ConversationTest, PeerGetsStartByteAndThePrinterIdListAndIsFreedWhenItCloses)
{
    Peer peer;
    ASSERT_TRUE(peer.Connect(u"127.0.0.1", m_port));
    const Bytes start = peer.Receive(1);
    ASSERT_EQ(start, Bytes{0});
    AskForTheList(peer);
    EXPECT_EQ(Connections(), 1);
    peer.Close();
    // A closed connection stays in the list until a pass removes it, so the test runs passes until
    // the count is 0 instead of reading it once.
    EXPECT_TRUE(PassUntilConnections(0));
}

struct EndCase {
    const char* what;
    Bytes before;  // what the peer sends before its end of stream
    friend void PrintTo(const EndCase& c, std::ostream* os) { *os << c.what; }
};

class EndOfStream : public ConversationTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(EndOfStream, AlwaysFinishesTheConnection)
{
    Peer peer;
    ASSERT_TRUE(peer.Connect(u"127.0.0.1", m_port));
    // Reading the start byte proves that the connection was accepted; without it the peer might
    // close before the service knew of it.
    ASSERT_EQ(peer.Receive(1), Bytes{0});
    if (!GetParam().before.empty()) {
        ASSERT_TRUE(peer.SendAll(GetParam().before));
    }
    peer.Close();
    EXPECT_TRUE(PassUntilConnections(0));
}

Bytes HalfHeader()
{
    Bytes header = CommandHeader(kGetPrinterIdList);
    // Cut to 17 bytes, so the service has begun a command that it cannot finish reading.
    header.resize(17);
    return header;
}

Bytes JobHeaderOnly()
{
    // Command 13 waits for its job header, which never comes.
    return CommandHeader(13, 1);
}

INSTANTIATE_TEST_SUITE_P(Transport, EndOfStream,
                         ::testing::Values(EndCase{"right after the start byte", {}},
                                           EndCase{"inside a command header", HalfHeader()},
                                           EndCase{"while a job waits for its header", JobHeaderOnly()}),
                         testsupport::CaseName());

TEST_F(ConversationTest, CleanupPassKeepsAnAcceptedConnectionWithARunningJob)
{
    Peer peer;
    ASSERT_TRUE(peer.Connect(u"127.0.0.1", m_port));
    ASSERT_EQ(peer.Receive(1), Bytes{0});
    ASSERT_TRUE(peer.SendAll(JobHeaderOnly()));
    // The answer shows that the command was taken and the job is waiting. Without it the passes
    // below could run before there was a job to keep.
    ASSERT_EQ(peer.Receive(1), Bytes{1});
    // Repeated because a connection might survive one pass and be dropped by a later one.
    for (int i = 0; i < 3; ++i) {
        Loop().Run([this] {
            Core().CleanupClosedConnections();
            Core().TrashAndReconnect();
        });
    }
    EXPECT_EQ(Connections(), 1);
    peer.Close();
    EXPECT_TRUE(PassUntilConnections(0));
}

TEST_F(ConversationTest, APassClosesAConnectionSilentInTheMiddleOfAHeaderForConnKeepAlive)
{
    // Set before the peer connects, so the short limit already holds when the connection is made.
    Config().m_ConnInfo.m_Info.m_nConnKeepAlive = 1;
    Peer peer;
    ASSERT_TRUE(peer.Connect(u"127.0.0.1", m_port));
    ASSERT_EQ(peer.Receive(1), Bytes{0});
    ASSERT_TRUE(peer.SendAll(HalfHeader()));
    // The peer neither sends more nor closes, so only the service can end this connection. The end
    // of stream seen below confirms that its socket was really closed.
    EXPECT_TRUE(PassUntilConnections(0));
    EXPECT_TRUE(peer.SeesEndOfStream());
}

TEST_F(ConversationTest, ThePeersCloseFreesTheSocketBeforeAnyPass)
{
    Peer peer;
    ASSERT_TRUE(peer.Connect(u"127.0.0.1", m_port));
    ASSERT_EQ(peer.Receive(1), Bytes{0});
    ASSERT_EQ(Connections(), 1);
    peer.Close();
    // No pass runs: the connection object stays listed, but its socket is closed once the close is seen.
    const ULONGLONG start = GetTickCount64();
    // The list hands out a more general connection type, hence the cast to reach the socket. The
    // check runs on the loop, where the socket is used, and a null pointer also ends the wait.
    while (Loop().Run([this] {
        auto* connection = dynamic_cast<CommunicationSocketAsyncMFC*>(Core().GetListener(0)->GetConnection(0));
        return connection != nullptr && connection->m_hSocket != INVALID_SOCKET;
    })) {
        ASSERT_LT(GetTickCount64() - start, nettest::kGiveUpMs) << "the closed connection keeps its socket";
        Sleep(1);
    }
    // Still 1: the close released the socket, but removing the object is left to a pass.
    EXPECT_EQ(Connections(), 1);
}

// A transport accepted from a listening socket on the loop thread, with its peer.
class QueuedSendTest : public NetTest {
protected:
    void SetUp() override
    {
        NetTest::SetUp();
        Loop().Run([this] {
            m_listener = std::make_unique<CAsyncSocket_IPv6>();
            // Port 0 lets the system choose a free port, which GetSockName reads back for the peer
            // to connect to.
            ASSERT_TRUE(m_listener->Create(0, SOCK_STREAM, FD_ALL_EVENTS, u"127.0.0.1"));
            ASSERT_TRUE(m_listener->Listen(5));
            CString address;
            ASSERT_TRUE(m_listener->GetSockName(address, m_listenPort));
        });
        ASSERT_TRUE(m_peer.Connect(u"127.0.0.1", m_listenPort));
        const ULONGLONG start = GetTickCount64();
        while (!Loop().Run([this] {
            // Accept can fail until the connection has arrived, so it is tried again. The
            // transport is made on the first try and reused, not rebuilt each round.
            if (!m_transport) m_transport = std::make_unique<CommunicationSocketAsyncMFC>(Core().GetConnectionContext());
            return m_listener->Accept(*m_transport) != FALSE;
        })) {
            ASSERT_LT(GetTickCount64() - start, nettest::kGiveUpMs);
            Sleep(1);
        }
    }

    void TearDown() override
    {
        // Both sockets are destroyed on the loop, where they were made, and before
        // NetTest::TearDown, while Loop().Run can still be used.
        Loop().Run([this] {
            m_transport.reset();
            m_listener.reset();
        });
        NetTest::TearDown();
    }

    static Bytes Pattern(std::size_t size, BYTE seed)
    {
        Bytes bytes(size);
        // Seven times the index repeats every 256 bytes, so the shift adds 1 after each 2048 to
        // tell neighbouring blocks apart. With seed 3, bytes 0 and 1 are 3 and 10, and byte 2048
        // is 4.
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<BYTE>(seed + i * 7 + (i >> 11));
        return bytes;
    }

    std::unique_ptr<CAsyncSocket_IPv6> m_listener;
    std::unique_ptr<CommunicationSocketAsyncMFC> m_transport;
    UINT m_listenPort = 0;
    Peer m_peer;
};

TEST_F(QueuedSendTest, LargeAnswersArriveWholeAndInOrder)
{
    // Far more than the socket takes while the peer does not read.
    const Bytes first = Pattern(16 * 1024 * 1024, 3);
    const Bytes second = Pattern(4096, 200);
    // Send reports the full size although the socket took only part of it; the rest waits in the
    // transport's queue, as the next check shows.
    EXPECT_EQ(Loop().Run([&] { return m_transport->Send(first.data(), static_cast<int>(first.size())); }),
              static_cast<int>(first.size()));
    EXPECT_TRUE(Loop().Run([&] { return m_transport->HasPendingOutput(); }));
    // This small answer might fit into the socket sooner than the rest of the first, but it must
    // line up behind it. The different seeds would reveal a mix-up.
    EXPECT_EQ(Loop().Run([&] { return m_transport->Send(second.data(), static_cast<int>(second.size())); }),
              static_cast<int>(second.size()));
    EXPECT_EQ(m_peer.Receive(first.size()), first);
    EXPECT_EQ(m_peer.Receive(second.size()), second);
    EXPECT_FALSE(Loop().Run([&] { return m_transport->HasPendingOutput(); }));
}

TEST_F(QueuedSendTest, DisconnectSendsWhatIsQueuedBeforeTheClose)
{
    const Bytes answer = Pattern(8 * 1024 * 1024, 9);
    ASSERT_EQ(Loop().Run([&] { return m_transport->Send(answer.data(), static_cast<int>(answer.size())); }),
              static_cast<int>(answer.size()));
    // The peer has read nothing yet, so much of the 8 MiB is still queued here. Closing the socket
    // at once would lose it.
    Loop().Run([&] { m_transport->Disconnect(); });
    EXPECT_EQ(m_peer.Receive(answer.size()), answer);
    // The orderly close reaches the protocol object, which finishes; sending then ends.
    EXPECT_TRUE(m_peer.SeesEndOfStream());
    EXPECT_TRUE(Loop().Run([&] { return m_transport->GetProto()->IsFinished(); }));
}

TEST_F(QueuedSendTest, PeerThatEndsItsSendingStillGetsTheWholeAnswer)
{
    const Bytes answer = Pattern(8 * 1024 * 1024, 33);
    ASSERT_EQ(Loop().Run([&] { return m_transport->Send(answer.data(), static_cast<int>(answer.size())); }),
              static_cast<int>(answer.size()));
    // Ends only the peer's sending direction. The transport meets the end of the stream with
    // output still queued and must not take it as a reason to drop the answer.
    m_peer.EndSending();
    EXPECT_EQ(m_peer.Receive(answer.size()), answer);
    EXPECT_TRUE(m_peer.SeesEndOfStream());
    EXPECT_TRUE(Loop().Run([&] { return m_transport->GetProto()->IsFinished(); }));
}

TEST_F(QueuedSendTest, ShutdownOfSendingWaitsForTheQueue)
{
    const Bytes answer = Pattern(8 * 1024 * 1024, 21);
    ASSERT_EQ(Loop().Run([&] { return m_transport->Send(answer.data(), static_cast<int>(answer.size())); }),
              static_cast<int>(answer.size()));
    // Returns true at once, but the end of sending may only follow the last queued byte; shutting
    // the socket down right away would cut the answer short.
    EXPECT_TRUE(Loop().Run([&] { return m_transport->ShutDown(SD_SEND); }));
    EXPECT_EQ(m_peer.Receive(answer.size()), answer);
    EXPECT_TRUE(m_peer.SeesEndOfStream());
}

TEST_F(QueuedSendTest, SendOnAClosedTransportFails)
{
    const Bytes bytes = Pattern(10, 1);
    Loop().Run([&] { m_transport->Close(); });
    // A closed transport must report an error rather than queue bytes that nothing would ever
    // send.
    EXPECT_EQ(Loop().Run([&] { return m_transport->Send(bytes.data(), 10); }), SOCKET_ERROR);
    EXPECT_EQ(Loop().Run([&] { return m_transport->Send(nullptr, 10); }), SOCKET_ERROR);
}

TEST_F(QueuedSendTest, PeerNameIsTheNumericAddress)
{
    CString address;
    UINT port = 0;
    ASSERT_TRUE(Loop().Run([&] { return m_transport->GetPeerName(address, port); }));
    EXPECT_EQ(address.Utf8(), "127.0.0.1");
    // The system picks the peer's port, so its value cannot be foreseen, only that it is set.
    EXPECT_NE(port, 0u);
}

}  // namespace
