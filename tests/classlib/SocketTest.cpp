/*
 * Exercises blocking sockets, the file wrapper around them and cancellation over real loopback
 * connections. PeerThread is the other end: it runs its own message loop, accepts connections
 * through asynchronous sockets and treats their data as its Peer value says. StartPeer hands back
 * the port the system chose, or 0 on failure, and TearDown ends the thread. Socket support is
 * started in SetUp, before a test makes its first socket. Two tests need no peer thread: one
 * connects to a port nobody listens on, the other does its own accepting.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "classlib/Exceptions.h"
#include "classlib/Socket.h"
#include "classlib/SocketFile.h"
#include "classlib/WinThread.h"
#include "platform/System.h"
#include "platform/Winsock.h"
#include "tests/classlib/LoopSupport.h"
#include "tests/support/TestStateDir.h"

namespace {

// A silent peer still reads what arrives and drops it; a reset peer breaks the connection at the
// first data.
enum class Peer { echo, silent, reset };

// A peer on a loop thread of its own: it accepts connections on 127.0.0.1 and echoes, ignores or
// resets each.
class PeerThread : public CWinThread {
public:
    // The fixture owns the object through a unique_ptr, so the thread must not delete it at its
    // end; Stop also still needs the thread handle.
    explicit PeerThread(Peer behaviour) : m_behaviour(behaviour) { m_bAutoDelete = FALSE; }

    UINT Start()
    {
        // The future is taken before the thread starts, and get() then waits until InitInstance
        // has set the port. If the thread cannot be created nobody would set it, so that path
        // returns without waiting.
        auto port = m_port.get_future();
        if (!CreateThread()) return 0;
        return port.get();
    }
    void Stop()
    {
        PostThreadMessage(WM_QUIT, 0, 0);
        // The wait lets ExitInstance finish on the peer thread before the fixture may destroy the
        // object.
        WaitForSingleObject(m_hThread, INFINITE);
    }

    BOOL InitInstance() override
    {
        // OnAccept reads the behaviour through this pointer, so it is set before listening starts.
        m_listener.owner = this;
        UINT port = 0;
        CString address;
        // Port 0 lets the system pick a free one, which GetSockName then reads back; each call
        // runs only if the one before it succeeded.
        const bool listening = m_listener.Create(0, SOCK_STREAM, FD_ALL_EVENTS, u"127.0.0.1") &&
                               m_listener.Listen() && m_listener.GetSockName(address, port);
        // Set on failure too, since Start would otherwise wait forever.
        m_port.set_value(listening ? port : 0);
        return listening ? TRUE : FALSE;
    }
    int ExitInstance() override
    {
        // The sockets are closed here, on the thread that created them and takes their notices.
        m_served.clear();
        m_listener.Close();
        return CWinThread::ExitInstance();
    }

private:
    class Served : public CAsyncSocket {
    public:
        Peer behaviour = Peer::echo;

    protected:
        void OnReceive(int) override
        {
            char buffer[4096];
            // Data beyond 4096 bytes stays queued in the socket and brings another notice after
            // this read.
            const int count = Receive(buffer, sizeof(buffer));
            if (count > 0 && behaviour == Peer::reset) {
                // Reset only once data arrived, so the client's connect has surely completed.
                const linger abort{1, 0};
                // Linger switched on with a time of zero makes the close send a reset instead of
                // an orderly end.
                SetSockOpt(SO_LINGER, &abort, sizeof(abort));
                Close();
                return;
            }
            if (count > 0 && behaviour == Peer::echo) Send(buffer, count);
        }
        // Closing in answer to the client's shutdown is what lets the client's next read return 0.
        void OnClose(int) override { Close(); }
    };

    class Listener : public CAsyncSocket {
    public:
        PeerThread* owner = nullptr;

    protected:
        void OnAccept(int) override
        {
            auto served = std::make_unique<Served>();
            if (!Accept(*served)) return;
            // Setting this after Accept is early enough, because the new socket's notices come
            // through this thread's loop, which runs again only when the handler has returned.
            served->behaviour = owner->m_behaviour;
            owner->m_served.push_back(std::move(served));
        }
    };

    const Peer m_behaviour;
    std::promise<UINT> m_port;
    Listener m_listener;
    // Held by pointer, so the socket objects keep their addresses when the vector grows.
    std::vector<std::unique_ptr<Served>> m_served;
};

class BlockingSockets : public testsupport::StateDirTest {
protected:
    void SetUp() override
    {
        looptest::ClearQueue();
        ASSERT_TRUE(AfxSocketInit());
    }
    void TearDown() override
    {
        // The pointer is empty in tests that never called StartPeer.
        if (m_peer) m_peer->Stop();
    }
    UINT StartPeer(Peer behaviour)
    {
        m_peer = std::make_unique<PeerThread>(behaviour);
        return m_peer->Start();
    }
    bool ConnectTo(CSocket& socket, UINT port) { return socket.Create() && socket.Connect(u"127.0.0.1", port); }

private:
    std::unique_ptr<PeerThread> m_peer;
};

TEST_F(BlockingSockets, AnExchangeThroughASocketFileWaitsForTheWholeAnswerAndSeesTheEnd)
{
    const UINT port = StartPeer(Peer::echo);
    ASSERT_NE(port, 0u);
    CSocket socket;
    ASSERT_TRUE(ConnectTo(socket, port));
    // FALSE turns off the archive mode, so Read goes on until the whole count has arrived or the
    // peer has closed.
    CSocketFile file(&socket, FALSE);
    const std::string question = "ping-1234";
    file.Write(question.data(), static_cast<UINT>(question.size()));
    std::string answer(question.size(), '\0');
    EXPECT_EQ(file.Read(answer.data(), static_cast<UINT>(answer.size())), question.size());
    EXPECT_EQ(answer, question);
    // Only the sending side is shut, so the socket can still receive and notice the peer's close.
    ASSERT_TRUE(socket.ShutDown(CAsyncSocket::sends));
    EXPECT_EQ(file.Read(answer.data(), static_cast<UINT>(answer.size())), 0u);  // the peer closed in turn
    file.Close();
    EXPECT_NE(socket.m_hSocket, INVALID_SOCKET);  // the socket stays the caller's
}

TEST_F(BlockingSockets, AnArchiveCompatibleReadGivesWhatOneReceiveBrings)
{
    const UINT port = StartPeer(Peer::echo);
    CSocket socket;
    ASSERT_TRUE(ConnectTo(socket, port));
    CSocketFile file(&socket);
    file.Write("abc", 3);
    char buffer[64] = {};
    const UINT got = file.Read(buffer, sizeof(buffer));
    // TCP keeps no message borders, so the three bytes may come in pieces; any first piece of 1 to
    // 3 bytes is accepted and compared with the same length of "abc".
    EXPECT_GE(got, 1u);
    EXPECT_LE(got, 3u);
    EXPECT_EQ(std::string(buffer, got), std::string("abc", got));
}

TEST_F(BlockingSockets, ARefusedConnectFailsWithItsError)
{
    UINT port = 0;
    {
        // The probe is bound but never listens, and the end of the block closes it. Its port
        // number is then one that was free a moment ago and has no listener.
        CSocket probe;
        CString address;
        ASSERT_TRUE(probe.Create(0, SOCK_STREAM, u"127.0.0.1"));
        ASSERT_TRUE(probe.GetSockName(address, port));
    }
    CSocket socket;
    ASSERT_TRUE(socket.Create());
    EXPECT_FALSE(socket.Connect(u"127.0.0.1", port));
    EXPECT_EQ(CAsyncSocket::GetLastError(), WSAECONNREFUSED);
}

class NotedSocket : public CAsyncSocket {
public:
    int received = 0;

protected:
    void OnReceive(int) override
    {
        char buffer[64];
        if (Receive(buffer, sizeof(buffer)) > 0) ++received;
    }
};

TEST_F(BlockingSockets, WhileACallWaitsOtherMessagesWaitAndOtherSocketsAreToldAfterwards)
{
    const UINT port = StartPeer(Peer::echo);
    NotedSocket other;
    ASSERT_TRUE(other.Create());
    // An asynchronous connect normally returns before it is done, so its result is not tested; the
    // loop below waits until the socket has a peer name.
    other.Connect(u"127.0.0.1", port);
    ASSERT_TRUE(looptest::PumpUntil([&] {
        CString address;
        UINT peerPort = 0;
        return other.GetPeerName(address, peerPort) != FALSE;
    }));
    // Lets notices left over from connecting run before anything is counted.
    looptest::PumpPending();

    CSocket socket;
    ASSERT_TRUE(ConnectTo(socket, port));
    int notes = 0;
    looptest::Window window([&](HWND, UINT message, WPARAM, LPARAM) -> LRESULT {
        if (message != WM_USER) return looptest::Window::kDefault;
        ++notes;
        return 0;
    });
    ASSERT_TRUE(PostMessageW(window.Get(), WM_USER, 0, 0));
    ASSERT_EQ(other.Send("o", 1), 1);  // its echo comes while the blocking call below waits
    // Gives the echo of "o" time to arrive, so that its notice is already pending when the
    // blocking calls run.
    Sleep(50);
    ASSERT_EQ(socket.Send("s", 1), 1);
    char answer = 0;
    ASSERT_EQ(socket.Receive(&answer, 1), 1);
    EXPECT_EQ(answer, 's');
    // Both counts are still 0 although the message and the echo were there first; they rise only
    // when the loop is pumped below.
    EXPECT_EQ(notes, 0);
    EXPECT_EQ(other.received, 0);
    ASSERT_TRUE(looptest::PumpUntil([&] { return notes == 1 && other.received == 1; }));
}

TEST_F(BlockingSockets, CancelBlockingCallFromAnotherThreadEndsTheWait)
{
    const UINT port = StartPeer(Peer::silent);
    CSocket socket;
    ASSERT_TRUE(ConnectTo(socket, port));
    std::thread canceller([&] {
        // Cancelling before the other thread waits would find no call to end, so this polls
        // IsBlocking, with a time limit to keep a failed test from hanging.
        const ULONGLONG start = GetTickCount64();
        while (!socket.IsBlocking() && GetTickCount64() - start < looptest::kGiveUpMs) Sleep(1);
        socket.CancelBlockingCall();
    });
    char buffer[8];
    EXPECT_EQ(socket.Receive(buffer, sizeof(buffer)), SOCKET_ERROR);
    EXPECT_EQ(CAsyncSocket::GetLastError(), WSAEINTR);
    canceller.join();
    EXPECT_FALSE(socket.IsBlocking());
}

TEST_F(BlockingSockets, WritingToAPeerThatResetThrowsWithTheSocketError)
{
    const UINT port = StartPeer(Peer::reset);
    CSocket socket;
    ASSERT_TRUE(ConnectTo(socket, port));
    CSocketFile file(&socket, FALSE);
    const std::string block(65536, 'x');
    LONG error = 0;
    try {
        // The peer resets only after data has reached it, so the first writes may well succeed.
        // Repeating them with a short sleep gives the reset time to come back.
        for (int i = 0; i < 1000; ++i) {
            file.Write(block.data(), static_cast<UINT>(block.size()));
            Sleep(1);
        }
    } catch (const CFileException& e) {
        error = e.m_lOsError;
    }
    EXPECT_EQ(error, WSAECONNRESET);
}

TEST_F(BlockingSockets, ABlockingAcceptWaitsForAConnectionFromAnyThread)
{
    CSocket listener;
    ASSERT_TRUE(listener.Create(0, SOCK_STREAM, u"127.0.0.1"));
    ASSERT_TRUE(listener.Listen());
    CString address;
    UINT port = 0;
    ASSERT_TRUE(listener.GetSockName(address, port));
    std::atomic<bool> sent{false};
    std::thread client([&] {
        // A thread without a loop of its own: the blocking calls wait on its queue all the same.
        CSocket socket;
        if (socket.Create() && socket.Connect(u"127.0.0.1", port) && socket.Send("hi", 2) == 2) sent = true;
        char end = 0;
        socket.Receive(&end, 1);  // until the other side closes
    });
    CSocket connection;
    ASSERT_TRUE(listener.Accept(connection));
    char buffer[2] = {};
    int got = 0;
    // Even two bytes may arrive separately, so each read continues behind the part already
    // received.
    while (got < 2) {
        const int count = connection.Receive(buffer + got, 2 - got);
        ASSERT_GT(count, 0);
        got += count;
    }
    EXPECT_EQ(std::string(buffer, 2), "hi");
    // Has to come before the join: the client sits in Receive until this side closes, and joining
    // first would leave both threads waiting.
    connection.Close();
    client.join();
    EXPECT_TRUE(sent.load());
}

}  // namespace
