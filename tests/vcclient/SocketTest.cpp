/*
 * Runs CSocket against a loopback peer in the same process and checks its results, the state it
 * leaves and what it logs. Tests that need traffic call the fixture's Connect first, then drive
 * either end; helper threads supply a late send or a cancel while the test thread is blocked in
 * the socket. After a failure, IsTimedOut, IsCanceled and GetError tell the causes apart. Pauses
 * put events in order, so shortening one can change which case a test covers.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/System.h"
#include "platform/Winsock.h"
#include "tests/support/TestStateDir.h"
#include "tests/vcclient/LoopbackPeer.h"
#include "tests/vcclient/VcTestSupport.h"
#include "vcclient/Socket.h"

namespace {

using Orvalis::Network::CSocket;
using vctest::Listen;
using vctest::Peer;

class VcSocket : public testsupport::StateDirTest {
protected:
    // The client connected to the peer.
    void Connect()
    {
        // The connection completes in the listener's queue, so one thread can connect first and
        // accept afterwards.
        ASSERT_TRUE(m_socket.Connect("127.0.0.1", m_peer.Port(), 5000)) << m_log.All();
        ASSERT_TRUE(m_peer.Accept());
    }

    // Members are destroyed in reverse order, so the socket and the peer go while the captured
    // logger is still installed.
    vctest::Capture m_log{0xF, false};
    Peer m_peer;
    CSocket m_socket{AF_INET, SOCK_STREAM, IPPROTO_TCP};
};

TEST_F(VcSocket, ConnectsAndCarriesBytesBothWays)
{
    Connect();
    EXPECT_TRUE(m_log.Has("Successfully connected to 127.0.0.1 at " + std::to_string(m_peer.Port()))) << m_log.All();
    // The literal is split because a, b and c are hex digits and would be read as part of the \x
    // escape. Four bytes go out.
    ASSERT_TRUE(m_socket.Send("\x0D" "abc", 4, WSA_INFINITE));
    EXPECT_EQ(m_peer.Receive(4), "\x0D" "abc");
    m_peer.Send("ok");
    char buffer[16] = {};
    int received = 0;
    ASSERT_TRUE(m_socket.Receive(buffer, sizeof(buffer), &received, false, 5000));
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(received)), "ok");
}

TEST_F(VcSocket, ReceiveAllWaitsForTheWholeSize)
{
    Connect();
    m_peer.Send("1234");
    // The first 4 bytes are sent at once and the other 6 after 200 ms, so a Receive that wants all
    // 10 has to keep waiting after a partial read.
    std::thread later([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        m_peer.Send("567890");
    });
    char buffer[10] = {};
    int received = 0;
    const bool ok = m_socket.Receive(buffer, sizeof(buffer), &received, true, 5000);
    // Joined before the assertion, since a failed ASSERT_TRUE leaves the test and destroying a
    // joinable thread ends the process.
    later.join();
    ASSERT_TRUE(ok) << m_log.All();
    EXPECT_EQ(received, 10);
    EXPECT_EQ(std::string(buffer, 10), "1234567890");
}

TEST_F(VcSocket, ReceiveOfAnyPieceReturnsAfterTheFirst)
{
    Connect();
    m_peer.Send("x");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(m_socket.HasData());
    char buffer[10] = {};
    int received = 0;
    ASSERT_TRUE(m_socket.Receive(buffer, sizeof(buffer), &received, false, 5000));
    EXPECT_EQ(received, 1);
    EXPECT_FALSE(m_socket.HasData());
}

TEST_F(VcSocket, AWaitThatTimesOutIsSilent)
{
    Connect();
    // Connecting has already logged records, so silence is measured as no growth from here.
    const std::size_t before = m_log.Records().size();
    char buffer[4];
    int received = 0;
    EXPECT_FALSE(m_socket.Receive(buffer, sizeof(buffer), &received, false, 100));
    EXPECT_TRUE(m_socket.IsTimedOut());
    EXPECT_FALSE(m_socket.IsCanceled());
    EXPECT_EQ(m_log.Records().size(), before) << m_log.All();
}

TEST_F(VcSocket, APeerThatClosesEndsTheReceive)
{
    Connect();
    m_peer.Close();
    char buffer[4];
    int received = 0;
    EXPECT_FALSE(m_socket.Receive(buffer, sizeof(buffer), &received, false, 5000));
    EXPECT_TRUE(m_log.Has("Connection was closed")) << m_log.All();
}

TEST_F(VcSocket, APeerThatClosesBeforeTheReadGivesErrorZero)
{
    Connect();
    m_peer.Close();
    // Lets the close arrive before the read starts, which is then expected to report an orderly
    // end: error 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    char buffer[4];
    int received = 0;
    EXPECT_FALSE(m_socket.Receive(buffer, sizeof(buffer), &received, false, 5000));
    EXPECT_TRUE(m_log.Has("Connection was closed (error = 0)")) << m_log.All();
    EXPECT_EQ(m_socket.GetError(), 0u);
}

TEST_F(VcSocket, CancelFromAnotherThreadEndsAWaitWithoutLimit)
{
    Connect();
    std::thread canceller([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        m_socket.Cancel();
    });
    char buffer[4];
    int received = 0;
    // There is no time limit and the peer stays silent, so the cancel has to end this wait.
    EXPECT_FALSE(m_socket.Receive(buffer, sizeof(buffer), &received, false, WSA_INFINITE));
    canceller.join();
    EXPECT_TRUE(m_socket.IsCanceled());
    EXPECT_TRUE(m_log.Has("Network operation was canceled")) << m_log.All();

    m_peer.Send("y");
    EXPECT_TRUE(m_socket.Receive(buffer, sizeof(buffer), &received, false, 5000)) << "the next operation starts afresh";
    EXPECT_FALSE(m_socket.IsCanceled());
}

TEST_F(VcSocket, AnEarlierCancelEndsTheFirstWaitOfASend)
{
    Connect();
    // No operation is running yet, so the cancel has to stay pending until the send first waits.
    m_socket.Cancel();
    // More than the socket buffers hold while the peer reads nothing: the send has to wait.
    const std::vector<char> lots(64 * 1024 * 1024, 'z');
    EXPECT_FALSE(m_socket.Send(lots.data(), static_cast<int>(lots.size()), 5000));
    EXPECT_TRUE(m_socket.IsCanceled());
    EXPECT_FALSE(m_socket.IsTimedOut());
}

TEST_F(VcSocket, NobodyListeningMeansHostUnreachable)
{
    const WORD port = m_peer.Port();
    m_peer.StopListening();
    // The log keeps the 10061 of the failed connection event, while GetError gives 1232 for the
    // connect as a whole.
    EXPECT_FALSE(m_socket.Connect("127.0.0.1", port, 5000));
    EXPECT_EQ(m_socket.GetError(), 1232u);
    EXPECT_TRUE(m_log.Has("Event 16 failed with error 10061")) << m_log.All();
    EXPECT_TRUE(m_log.Has("Could not connect to 127.0.0.1 at " + std::to_string(port))) << m_log.All();
}

TEST_F(VcSocket, CancelDuringTheConnectWaitOnTheLastAddress)
{
    // A listener whose backlog is full drops further connection requests, so a connect to it waits.
    sockaddr_in address{};
    SOCKET const full = Listen(0, address);
    std::vector<SOCKET> fillers;
    for (int i = 0; i < 4; ++i) {
        fillers.push_back(WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0));
        // Non-blocking, so that a connect that finds the queue full returns at once instead of
        // stopping the test here. Results are ignored because some attempts are expected to stay
        // pending.
        unsigned long on = 1;
        ioctlsocket(fillers.back(), static_cast<long>(FIONBIO), &on);
        connect(fillers.back(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::thread canceller([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        m_socket.Cancel();
    });
    const bool connected = m_socket.Connect("127.0.0.1", ntohs(address.sin_port), WSA_INFINITE);
    canceller.join();
    for (SOCKET s : fillers) closesocket(s);
    closesocket(full);
    EXPECT_FALSE(connected);
    EXPECT_TRUE(m_socket.IsCanceled());
    EXPECT_EQ(m_socket.GetError(), 1232u) << m_log.All();
    EXPECT_TRUE(m_log.Has("Could not connect to 127.0.0.1 at ")) << m_log.All();
}

TEST_F(VcSocket, BadArgumentsAndAClosedSocketGiveInvalidParameter)
{
    char buffer[4];
    int received = 0;
    EXPECT_FALSE(m_socket.Connect("127.0.0.1", 0, 100));
    EXPECT_EQ(m_socket.GetError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(m_socket.Connect(nullptr, 1, 100));
    EXPECT_FALSE(m_socket.Receive(buffer, 0, &received, false, 100));
    EXPECT_FALSE(m_socket.Receive(buffer, 4, nullptr, false, 100));
    EXPECT_FALSE(m_socket.Send(buffer, 0, 100));
    m_socket.Close();
    EXPECT_FALSE(m_socket.IsValid());
    // Clears the error left by the calls above, so the value checked next must come from the Send
    // on the closed socket.
    m_socket.SetError(0);
    EXPECT_FALSE(m_socket.Send("a", 1, 100));
    EXPECT_EQ(m_socket.GetError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(m_socket.HasData());
    m_socket.Cancel();
    int cancels = 0;
    // A matching record adds 1. Close accounts for the one match, and the Cancel after it must add
    // none.
    for (const auto& record : m_log.Records()) cancels += record.find(u"Canceling socket operation") != std::u16string::npos;
    EXPECT_EQ(cancels, 1) << "Close cancels; a closed socket has nothing to cancel";
}

}  // namespace
