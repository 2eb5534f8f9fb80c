/*
 * Exercises CAsyncSocket over real loopback connections: listening, accepting, connecting,
 * sending, receiving, closing, and reading and setting options. The sockets, the message loop and
 * the test body share one thread, so a test makes a call and then pumps the loop until a handler
 * has set a local variable the test waits for. The socket under test reports to a subclass that
 * logs the notification and passes it on to a function the test has installed. A shared fixture
 * builds listeners and connected pairs, and many tests run once for IPv4 and once for IPv6. Two
 * further parameterized groups check boolean socket options and the translation of errno values to
 * Winsock numbers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "classlib/AsyncSocket.h"
#include "platform/System.h"
#include "platform/Winsock.h"
#include "tests/classlib/LoopSupport.h"
#include "tests/support/TestStateDir.h"

namespace {

// A socket whose notifications go to functions of the test; every notification notes its thread.
class TestSocket : public CAsyncSocket {
public:
    // An empty function means the notification is just logged. The handlers mostly capture locals
    // of the test by reference, so they must not be called once those locals are gone.
    std::function<void(int)> onReceive, onSend, onAccept, onConnect, onClose;
    std::vector<std::string> log;
    std::vector<DWORD> threads;

protected:
    void OnReceive(int error) override { Note("receive", error, onReceive); }
    void OnSend(int error) override { Note("send", error, onSend); }
    void OnAccept(int error) override { Note("accept", error, onAccept); }
    void OnConnect(int error) override { Note("connect", error, onConnect); }
    void OnClose(int error) override { Note("close", error, onClose); }

private:
    // The entry is made before the handler runs, so a handler already finds its own notification
    // in the log. Success is logged as the bare word and a failure with its number: error 0 gives
    // "connect", error 10061 gives "connect 10061". Tests compare these strings exactly.
    void Note(const char* what, int error, const std::function<void(int)>& then)
    {
        log.push_back(std::string(what) + (error != 0 ? " " + std::to_string(error) : ""));
        threads.push_back(GetCurrentThreadId());
        if (then) then(error);
    }
};

struct Family {
    const char* name;
    int family;
    const char16_t* loopback;
    // GoogleTest finds this by argument lookup and prints the name in failure messages, in place
    // of the raw bytes of the struct.
    friend void PrintTo(const Family& c, std::ostream* os) { *os << c.name; }
};

class AsyncSockets : public testsupport::StateDirTest {
protected:
    void SetUp() override
    {
        looptest::ClearQueue();
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without
        // socket support.
        ASSERT_TRUE(AfxSocketInit());
    }

    // A listener on the loopback address of `family`; its port in `port`. Accepted sockets take over
    // its events, so it selects them all, as the service's listeners do.
    static bool Listen(TestSocket& listener, const Family& family, UINT& port)
    {
        // Binding to port 0 lets the system choose a free port, so tests do not collide over a
        // fixed one. The number is known after Bind, which is why the port is read back with
        // GetSockName at the end.
        if (!listener.Socket(SOCK_STREAM, FD_ALL_EVENTS, 0, family.family)) return false;
        if (!listener.Bind(0, family.loopback) || !listener.Listen()) return false;
        CString address;
        return listener.GetSockName(address, port) != FALSE;
    }

    // A connected pair: `client` connected to a socket accepted into `served`.
    static bool Connect(const Family& family, TestSocket& listener, TestSocket& client,
                        std::unique_ptr<TestSocket>& served)
    {
        // Installs its handlers before connecting, then pumps until both ends are known: the
        // client's OnConnect without an error and the listener's OnAccept. The two may come in
        // either order, so both are waited for. On false, `served` may still be null.
        UINT port = 0;
        if (!Listen(listener, family, port)) return false;
        bool connected = false;
        // This handler stays installed after the return and refers to the caller's objects. A
        // further connection to the same listener would replace the socket in `served`.
        listener.onAccept = [&](int) {
            served = std::make_unique<TestSocket>();
            listener.Accept(*served);
        };
        client.onConnect = [&](int error) { connected = error == 0; };
        if (!client.Socket(SOCK_STREAM, FD_ALL_EVENTS, 0, family.family)) return false;
        // A connect on a non-blocking socket is expected to return FALSE with WSAEWOULDBLOCK, the
        // result following in OnConnect. An immediate success counts as a failure of the helper
        // too, since the tests rely on the notification.
        if (client.Connect(family.loopback, port) || CAsyncSocket::GetLastError() != WSAEWOULDBLOCK) return false;
        const bool done = looptest::PumpUntil([&] { return connected && served != nullptr; });
        // The handler refers to the local `connected`, which ends with this function, so it must
        // be removed before returning.
        client.onConnect = nullptr;
        return done;
    }
};

class EachFamily : public AsyncSockets, public ::testing::WithParamInterface<Family> {};

TEST_P(EachFamily, ListenAcceptAndConnectAreReportedOnTheLoopThread)
{
    TestSocket listener, client;
    std::unique_ptr<TestSocket> served;
    ASSERT_TRUE(Connect(GetParam(), listener, client, served));
    const DWORD self = GetCurrentThreadId();
    ASSERT_FALSE(listener.threads.empty());
    ASSERT_FALSE(client.threads.empty());
    for (DWORD thread : listener.threads) EXPECT_EQ(thread, self);
    for (DWORD thread : client.threads) EXPECT_EQ(thread, self);
    // The bare word also shows that the error was 0 and that no other notification came before the
    // connect.
    EXPECT_EQ(client.log.front(), "connect");

    CString peer, local;
    UINT peerPort = 0, localPort = 0;
    ASSERT_TRUE(served->GetPeerName(peer, peerPort));
    ASSERT_TRUE(client.GetSockName(local, localPort));
    // The address the accepted socket sees as its peer must be the client's own address, and the
    // ports must agree in the same way.
    EXPECT_EQ(peer.Str(), local.Str());
    EXPECT_EQ(peer.Str(), std::u16string(GetParam().loopback));
    EXPECT_EQ(peerPort, localPort);
}

TEST_P(EachFamily, ALargeTransferArrivesInPiecesAndTheCloseAfterAllOfIt)
{
    TestSocket listener, client;
    std::unique_ptr<TestSocket> served;
    ASSERT_TRUE(Connect(GetParam(), listener, client, served));

    std::string sent(4 << 20, '\0');
    // The pattern makes lost or swapped pieces visible. As 4096 * 7 is a multiple of 256, the
    // first term restarts with every 4096-byte block and the second shifts it by one: byte 0 is 0,
    // byte 1 is 7, byte 4096 is 1.
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>((i * 7 + i / 4096) & 0xFF);
    std::size_t offset = 0;
    bool shutDown = false;
    // Sends until the socket would block and then returns; the next OnSend calls it again and it
    // goes on at `offset`. Send may take less than the piece offered, so `offset` moves by what
    // was written. The sending side is shut down after the last byte, and `shutDown` keeps a later
    // OnSend from doing it twice.
    auto sendMore = [&](int) {
        while (offset < sent.size()) {
            const int piece = static_cast<int>(std::min<std::size_t>(65536, sent.size() - offset));
            const int written = client.Send(sent.data() + offset, piece);
            if (written == SOCKET_ERROR) {
                ASSERT_EQ(CAsyncSocket::GetLastError(), WSAEWOULDBLOCK);
                return;
            }
            offset += static_cast<std::size_t>(written);
        }
        if (!shutDown) shutDown = client.ShutDown(CAsyncSocket::sends) != FALSE;
    };
    client.onSend = sendMore;

    std::string received;
    int pieces = 0;
    bool closed = false;
    std::size_t receivedAtClose = 0;
    // Makes one Receive of at most 4096 bytes for each notification. The rest arrives only if
    // Receive causes remaining data to be announced again, so 4 MiB takes at least 1024 rounds.
    served->onReceive = [&](int) {
        char buffer[4096];
        const int count = served->Receive(buffer, sizeof(buffer));
        if (count > 0) {
            received.append(buffer, static_cast<std::size_t>(count));
            ++pieces;
        }
    };
    served->onClose = [&](int error) {
        EXPECT_EQ(error, 0);
        closed = true;
        // The size is noted inside the handler, so a close reported ahead of the last bytes shows
        // up as a smaller number even if those bytes came later.
        receivedAtClose = received.size();
    };
    // The first call is made by hand, because the OnSend for the new connection may already have
    // been handed out while connecting.
    sendMore(0);
    ASSERT_TRUE(looptest::PumpUntil([&] { return closed; }));
    EXPECT_TRUE(shutDown);
    EXPECT_EQ(receivedAtClose, sent.size());
    // A plain comparison keeps a mismatch from printing two strings of 4 MiB each.
    EXPECT_TRUE(received == sent);
    EXPECT_GT(pieces, 1);
    EXPECT_EQ(served->log.back(), "close");
}

TEST_P(EachFamily, ASendThatWouldBlockIsFollowedByOnSendOnceThePeerReads)
{
    TestSocket listener, client;
    std::unique_ptr<TestSocket> served;
    ASSERT_TRUE(Connect(GetParam(), listener, client, served));
    looptest::PumpPending();  // the first OnSend, for the fresh connection
    const std::string block(65536, 'x');
    std::size_t total = 0;
    // Nothing is read on the other side, so the buffers fill up. The total adds a whole block even
    // if Send took less, so it is an upper bound that ends the loop after 16384 blocks at the
    // latest.
    while (client.Send(block.data(), static_cast<int>(block.size())) != SOCKET_ERROR) {
        total += block.size();
        ASSERT_LT(total, std::size_t{1} << 30) << "the send never blocked";
    }
    ASSERT_EQ(CAsyncSocket::GetLastError(), WSAEWOULDBLOCK);
    bool sendable = false;
    // Installed only after the send has blocked, with the earlier OnSend already pumped away, so
    // the flag can be set only by a notification that follows the blocking.
    client.onSend = [&](int error) { sendable = error == 0; };
    auto drain = [&](int) {
        char buffer[65536];
        while (served->Receive(buffer, sizeof(buffer)) > 0) {
        }
    };
    served->onReceive = drain;
    // Takes what has arrived so far; the handler takes what comes in while the loop is pumped.
    // Both read until Receive returns 0 or an error.
    drain(0);
    ASSERT_TRUE(looptest::PumpUntil([&] { return sendable; }));
}

TEST_P(EachFamily, DataAndCloseArrivingTogetherComeAsDataFirst)
{
    TestSocket listener, client;
    std::unique_ptr<TestSocket> served;
    ASSERT_TRUE(Connect(GetParam(), listener, client, served));
    looptest::PumpPending();
    const std::string message = "eleven byte";
    ASSERT_EQ(served->Send(message.data(), static_cast<int>(message.size())), static_cast<int>(message.size()));
    served->Close();  // data and end of stream leave together

    std::string received;
    std::string atClose;
    bool closed = false;
    // The eleven bytes need at least three receives, 4 + 4 + 3, so the close has to be held back
    // over several notifications. Installing the handlers after the peer's close misses nothing,
    // because notifications are handed out when the loop is pumped.
    client.onReceive = [&](int) {
        char buffer[4];  // small pieces: several receives before the close
        const int count = client.Receive(buffer, sizeof(buffer));
        if (count > 0) received.append(buffer, static_cast<std::size_t>(count));
    };
    client.onClose = [&](int error) {
        EXPECT_EQ(error, 0);
        atClose = received;
        closed = true;
    };
    ASSERT_TRUE(looptest::PumpUntil([&] { return closed; }));
    EXPECT_EQ(atClose, message);
    // A close held back while data remains must still be reported just once.
    EXPECT_EQ(std::count(client.log.begin(), client.log.end(), "close"), 1);
}

TEST_P(EachFamily, AResetReachesOnCloseWithItsError)
{
    TestSocket listener, client;
    std::unique_ptr<TestSocket> served;
    ASSERT_TRUE(Connect(GetParam(), listener, client, served));
    looptest::PumpPending();
    // Linger switched on with a timeout of zero makes the close abort the connection with a reset
    // in place of an orderly end of stream.
    const linger abort{1, 0};
    ASSERT_TRUE(served->SetSockOpt(SO_LINGER, &abort, sizeof(abort)));
    served->Close();
    // -1 stands for "not reported yet". An orderly close would report 0, which also ends the wait
    // and then fails the comparison.
    int closeError = -1;
    client.onClose = [&](int error) { closeError = error; };
    ASSERT_TRUE(looptest::PumpUntil([&] { return closeError != -1; }));
    EXPECT_EQ(closeError, WSAECONNRESET);
}

TEST_P(EachFamily, AConnectThatIsRefusedReportsItInOnConnect)
{
    UINT port = 0;
    {
        // The probe obtains a port number that was free a moment ago; its scope ends before the
        // client connects.
        TestSocket probe;
        ASSERT_TRUE(Listen(probe, GetParam(), port));
    }  // nobody listens there any more
    TestSocket client;
    int result = -1;
    client.onConnect = [&](int error) { result = error; };
    ASSERT_TRUE(client.Socket(SOCK_STREAM, FD_ALL_EVENTS, 0, GetParam().family));
    EXPECT_FALSE(client.Connect(GetParam().loopback, port));
    EXPECT_EQ(CAsyncSocket::GetLastError(), WSAEWOULDBLOCK);
    ASSERT_TRUE(looptest::PumpUntil([&] { return result != -1; }));
    EXPECT_EQ(result, WSAECONNREFUSED);
    looptest::PumpPending();
    // The whole log is compared, so a send or close notification after the failed connect would
    // fail the test as well.
    EXPECT_EQ(client.log, (std::vector<std::string>{"connect " + std::to_string(WSAECONNREFUSED)}));
}

TEST_P(EachFamily, AnAcceptedSocketMovesToAnotherObjectWithItsNotifications)
{
    TestSocket listener, client;
    std::unique_ptr<TestSocket> served;
    ASSERT_TRUE(Connect(GetParam(), listener, client, served));
    looptest::PumpPending();
    TestSocket adopter;
    // Detach gives up the handle without closing it, and Attach makes the new object its owner.
    // The lookup by handle must then find the new object, since notifications carry the handle and
    // not the object.
    const SOCKET handle = served->Detach();
    ASSERT_NE(handle, INVALID_SOCKET);
    ASSERT_TRUE(adopter.Attach(handle));
    EXPECT_EQ(CAsyncSocket::FromHandle(handle), &adopter);
    // Cleared after the move, so any later entry would be a notification delivered to the former
    // owner.
    served->log.clear();
    bool got = false;
    adopter.onReceive = [&](int) {
        char buffer[16];
        got = adopter.Receive(buffer, sizeof(buffer)) == 5;
    };
    ASSERT_EQ(client.Send("hello", 5), 5);
    ASSERT_TRUE(looptest::PumpUntil([&] { return got; }));
    EXPECT_TRUE(served->log.empty());
    // If the old object still held the number, two objects would own one handle and both could
    // close it.
    EXPECT_EQ(served->m_hSocket, INVALID_SOCKET);
}

TEST_P(EachFamily, AnEventIsAnnouncedOnceUntilTheCallThatTakesItIsMade)
{
    TestSocket listener;
    UINT port = 0;
    ASSERT_TRUE(Listen(listener, GetParam(), port));
    int acceptNotes = 0;
    // Without a call to Accept the event is not armed again, so the second waiting connection must
    // stay silent.
    listener.onAccept = [&](int) { ++acceptNotes; };  // takes nothing
    TestSocket first, second;
    for (TestSocket* client : {&first, &second}) {
        ASSERT_TRUE(client->Socket(SOCK_STREAM, FD_ALL_EVENTS, 0, GetParam().family));
        client->Connect(GetParam().loopback, port);
    }
    // Both connections are complete (each client heard of it) and wait to be taken: one announcement.
    ASSERT_TRUE(looptest::PumpUntil([&] { return acceptNotes == 1 && !first.log.empty() && !second.log.empty(); }));
    // Gives a wrong second announcement the chance to arrive before the count is checked.
    looptest::PumpPending();
    EXPECT_EQ(acceptNotes, 1);

    // Each accept lets the next waiting connection be announced.
    std::vector<std::unique_ptr<TestSocket>> served;
    listener.onAccept = [&](int) {
        ++acceptNotes;
        // The sockets are held by pointer, so they keep their addresses when the vector grows; the
        // class finds its objects by address.
        served.push_back(std::make_unique<TestSocket>());
        listener.Accept(*served.back());
    };
    served.push_back(std::make_unique<TestSocket>());
    // This accept takes the first connection and lets the second be announced. The handler then
    // raises the count from 1 to 2 and takes the second, after which nothing is waiting.
    ASSERT_TRUE(listener.Accept(*served.back()));
    ASSERT_TRUE(looptest::PumpUntil([&] { return served.size() == 2; }));
    EXPECT_EQ(acceptNotes, 2);

    // The same for data: bytes that keep coming while nobody reads are announced once.
    int readNotes = 0;
    served[0]->onReceive = [&](int) { ++readNotes; };
    // Either client may have been accepted first. Comparing the peer port of the accepted socket
    // with the own port of `first` tells which client is at the other end.
    TestSocket& peer = [&]() -> TestSocket& {
        CString address, own;
        UINT port0 = 0, port1 = 0;
        served[0]->GetPeerName(address, port0);
        first.GetSockName(own, port1);
        return port0 == port1 ? first : second;
    }();
    ASSERT_EQ(peer.Send("a", 1), 1);
    ASSERT_TRUE(looptest::PumpUntil([&] { return readNotes == 1; }));
    ASSERT_EQ(peer.Send("b", 1), 1);
    // Asks how many bytes are waiting without reading them, so that the event is not armed again.
    // At 2, both "a" and "b" have arrived, and the unchanged count proves that "b" was not
    // announced.
    ASSERT_TRUE(looptest::PumpUntil([&] {
        DWORD waiting = 0;
        return served[0]->IOCtl(static_cast<long>(FIONREAD), &waiting) && waiting == 2;
    }));
    looptest::PumpPending();
    EXPECT_EQ(readNotes, 1);
    char buffer[8];
    // Taking both bytes arms the event again, so "c" brings the second notification.
    EXPECT_EQ(served[0]->Receive(buffer, sizeof(buffer)), 2);
    ASSERT_EQ(peer.Send("c", 1), 1);
    ASSERT_TRUE(looptest::PumpUntil([&] { return readNotes == 2; }));
}

// The name of the family ends the test name, as in
// Loopback/EachFamily.AResetReachesOnCloseWithItsError/IPv6. GoogleTest requires these endings to
// be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Loopback, EachFamily,
                         ::testing::Values(Family{"IPv4", AF_INET, u"127.0.0.1"}, Family{"IPv6", AF_INET6, u"::1"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AsyncSockets, NotificationsQueuedForAClosedHandleDoNotReachTheSocketThatReusesIt)
{
    const Family v4{"IPv4", AF_INET, u"127.0.0.1"};
    TestSocket listener, client;
    std::unique_ptr<TestSocket> served;
    ASSERT_TRUE(Connect(v4, listener, client, served));
    looptest::PumpPending();
    served->log.clear();
    client.Close();
    // Let the peer's close be noticed and queued for the served socket, but not handed out.
    const ULONGLONG start = GetTickCount64();
    MSG message{};
    // PM_NOREMOVE leaves the message in the queue, so it is still pending when its socket is
    // closed below. The null window accepts the message for any window of this thread.
    while (!PeekMessageW(&message, nullptr, WM_SOCKET_NOTIFY, WM_SOCKET_NOTIFY, PM_NOREMOVE)) {
        ASSERT_LT(GetTickCount64() - start, looptest::kGiveUpMs);
        Sleep(1);
    }
    const SOCKET old = served->m_hSocket;
    served->Close();
    // The system hands out the lowest free numbers again; one of the next sockets gets the old one.
    std::vector<std::unique_ptr<TestSocket>> successors;
    // The sockets tried so far stay open, so the system has to move on to another number each
    // time. The client's number is free as well and may be handed out before the one looked for.
    while (successors.empty() || successors.back()->m_hSocket != old) {
        ASSERT_LT(successors.size(), 16u) << "the system did not give the handle out again";
        successors.push_back(std::make_unique<TestSocket>());
        ASSERT_TRUE(successors.back()->Socket(SOCK_STREAM, FD_ALL_EVENTS, 0, AF_INET));
    }
    looptest::PumpPending();
    // The new socket was never connected and has nothing of its own to report, so an entry here
    // would be the close meant for its predecessor.
    EXPECT_TRUE(successors.back()->log.empty());
    EXPECT_TRUE(served->log.empty());
}

// The descriptors the process holds now.
std::size_t OpenDescriptors()
{
    // The directory iterator holds a descriptor itself, which is counted too. It is the same in
    // every call, so differences between two counts are right.
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

TEST_F(AsyncSockets, EachSelectedSocketHoldsOneDescriptor)
{
    const Family v4{"IPv4", AF_INET, u"127.0.0.1"};
    {
        // The loop's own descriptors exist before counting.
        TestSocket warmUp;
        ASSERT_TRUE(warmUp.Socket(SOCK_STREAM, FD_ALL_EVENTS, 0, AF_INET));
        looptest::PumpPending();
    }
    // Lets the loop finish with the socket just closed, so that its descriptor is not part of the
    // starting count.
    looptest::PumpPending();
    const std::size_t before = OpenDescriptors();
    TestSocket listener, client;
    std::unique_ptr<TestSocket> served;
    ASSERT_TRUE(Connect(v4, listener, client, served));
    looptest::PumpPending();
    // A helper descriptor or duplicate kept for each socket would raise the difference above 3.
    EXPECT_EQ(OpenDescriptors(), before + 3) << "the listener, the client and the accepted socket";
}

TEST_F(AsyncSockets, ASocketClosedOnAnotherThreadLeavesTheNextSocketsNotificationsAlone)
{
    const Family v4{"IPv4", AF_INET, u"127.0.0.1"};
    TestSocket listener;
    UINT port = 0;
    ASSERT_TRUE(Listen(listener, v4, port));
    looptest::PumpPending();
    const std::size_t before = OpenDescriptors();
    // Watched by this thread's loop, closed by another thread before this loop has run again.
    const SOCKET closed = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
    ASSERT_NE(closed, INVALID_SOCKET);
    // A bare handle is tied to this thread's notification window directly, so no CAsyncSocket
    // object is involved in closing it.
    const HWND sink = CSocketThreadState::Current()->SocketWindow();
    ASSERT_EQ(WSAAsyncSelect(closed, sink, WM_SOCKET_NOTIFY, FD_ALL_EVENTS), 0);
    int result = SOCKET_ERROR;
    // Joined at once and without pumping, so this thread's loop has had no chance to notice the
    // close when the next socket is created, possibly with the same number.
    std::thread([&] { result = closesocket(closed); }).join();
    EXPECT_EQ(result, 0);
    // The next socket of this thread, on whatever number the system gives it.
    TestSocket next;
    bool connected = false;
    next.onConnect = [&](int error) { connected = error == 0; };
    ASSERT_TRUE(next.Socket(SOCK_STREAM, FD_ALL_EVENTS, 0, AF_INET));
    ASSERT_FALSE(next.Connect(v4.loopback, port));
    ASSERT_EQ(CAsyncSocket::GetLastError(), WSAEWOULDBLOCK);
    // Not fatal, so the descriptor count below is checked even if the notification is missing.
    EXPECT_TRUE(looptest::PumpUntil([&] { return connected; })) << "the connect of the next socket was not announced";
    next.Close();
    looptest::PumpPending();
    // The listener was open at the first count and still is. It has no accept handler, so the
    // connection waits in its queue and adds no descriptor.
    EXPECT_EQ(OpenDescriptors(), before) << "the closed socket's descriptor is closed once the loop let go of it";
}

TEST_F(AsyncSockets, AnIPv4AndAnIPv6ListenerShareAPortWhenTheIPv6OneIsIPv6Only)
{
    const BOOL on = TRUE, off = FALSE;
    TestSocket v4, v6, dual;
    ASSERT_TRUE(v4.Socket(SOCK_STREAM, FD_ACCEPT, 0, AF_INET));
    ASSERT_TRUE(v4.SetSockOpt(SO_REUSEADDR, &on, sizeof(on)));
    ASSERT_TRUE(v4.Bind(0));
    ASSERT_TRUE(v4.Listen());
    CString address;
    UINT port = 0;
    ASSERT_TRUE(v4.GetSockName(address, port));
    EXPECT_EQ(address.Str(), u"0.0.0.0");

    ASSERT_TRUE(v6.Socket(SOCK_STREAM, FD_ACCEPT, 0, AF_INET6));
    // Starts as FALSE, so the TRUE expected below must have come from GetSockOpt.
    BOOL v6only = FALSE;
    int length = sizeof(v6only);
    ASSERT_TRUE(v6.GetSockOpt(IPV6_V6ONLY, &v6only, &length, IPPROTO_IPV6));
    EXPECT_TRUE(v6only);  // as with Winsock, an IPv6 socket starts IPv6-only
    ASSERT_TRUE(v6.SetSockOpt(SO_REUSEADDR, &on, sizeof(on)));
    ASSERT_TRUE(v6.SetSockOpt(IPV6_V6ONLY, &on, sizeof(on), IPPROTO_IPV6));
    ASSERT_TRUE(v6.Bind(port));
    ASSERT_TRUE(v6.Listen());

    // A dual-stack socket would want the IPv4 side of the port as well, which is taken.
    ASSERT_TRUE(dual.Socket(SOCK_STREAM, FD_ACCEPT, 0, AF_INET6));
    ASSERT_TRUE(dual.SetSockOpt(IPV6_V6ONLY, &off, sizeof(off), IPPROTO_IPV6));
    // Either step may be the one that refuses. The && stops at the first failure, so the last
    // error belongs to it.
    EXPECT_FALSE(dual.Bind(port) && dual.Listen());
    EXPECT_EQ(CAsyncSocket::GetLastError(), WSAEADDRINUSE);

    // Each family's connection reaches its own listener.
    std::vector<std::unique_ptr<TestSocket>> accepted;
    auto accept = [&](TestSocket& listener) {
        return [&](int) {
            accepted.push_back(std::make_unique<TestSocket>());
            listener.Accept(*accepted.back());
            // The mark is set before the loop runs again, so it stands at the front of the log
            // ahead of later notifications of the accepted socket.
            accepted.back()->log.push_back(&listener == &v4 ? "v4" : "v6");
        };
    };
    v4.onAccept = accept(v4);
    v6.onAccept = accept(v6);
    TestSocket to4, to6;
    ASSERT_TRUE(to4.Socket(SOCK_STREAM, FD_ALL_EVENTS, 0, AF_INET));
    ASSERT_TRUE(to6.Socket(SOCK_STREAM, FD_ALL_EVENTS, 0, AF_INET6));
    to4.Connect(u"127.0.0.1", port);
    to6.Connect(u"::1", port);
    ASSERT_TRUE(looptest::PumpUntil([&] { return accepted.size() == 2; }));
    std::vector<std::string> which = {accepted[0]->log.front(), accepted[1]->log.front()};
    // The two connections may be accepted in either order, so the marks are sorted before
    // comparing.
    std::sort(which.begin(), which.end());
    EXPECT_EQ(which, (std::vector<std::string>{"v4", "v6"}));
}

TEST_F(AsyncSockets, CreateIsIPv4AndTakesNumericAddressesOnly)
{
    TestSocket named, six, plain;
    EXPECT_FALSE(named.Create(0, SOCK_STREAM, FD_ALL_EVENTS, u"localhost"));
    EXPECT_EQ(CAsyncSocket::GetLastError(), WSAEINVAL);
    // A failed Create must leave the object without a handle.
    EXPECT_EQ(named.m_hSocket, INVALID_SOCKET);
    EXPECT_FALSE(six.Create(0, SOCK_STREAM, FD_ALL_EVENTS, u"::1"));
    ASSERT_TRUE(plain.Create(0, SOCK_STREAM, FD_ALL_EVENTS, u"127.0.0.1"));
    CString address;
    UINT port = 0;
    ASSERT_TRUE(plain.GetSockName(address, port));
    EXPECT_EQ(address.Str(), u"127.0.0.1");
    // Port 0 asks the system for a port, so the bound socket must show the one it was given.
    EXPECT_NE(port, 0u);
}

TEST_F(AsyncSockets, ConnectLooksANameUpButThePeerIsShownAsItsAddress)
{
    const Family v4{"IPv4", AF_INET, u"127.0.0.1"};
    TestSocket listener, client;
    UINT port = 0;
    ASSERT_TRUE(Listen(listener, v4, port));
    std::unique_ptr<TestSocket> served;
    listener.onAccept = [&](int) {
        served = std::make_unique<TestSocket>();
        listener.Accept(*served);
    };
    bool connected = false;
    client.onConnect = [&](int error) { connected = error == 0; };
    ASSERT_TRUE(client.Socket());
    // The name has to resolve to an IPv4 address, since the listener is bound to 127.0.0.1.
    // GetPeerName must then give the numeric address and not the name that was passed in.
    EXPECT_FALSE(client.Connect(u"localhost", port));
    ASSERT_TRUE(looptest::PumpUntil([&] { return connected && served != nullptr; }));
    CString peer;
    UINT peerPort = 0;
    ASSERT_TRUE(client.GetPeerName(peer, peerPort));
    EXPECT_EQ(peer.Str(), u"127.0.0.1");
    EXPECT_EQ(peerPort, port);
}

struct BooleanOption {
    const char* name;
    int level;
    int option;
    friend void PrintTo(const BooleanOption& c, std::ostream* os) { *os << c.name; }
};

class BooleanOptions : public AsyncSockets, public ::testing::WithParamInterface<BooleanOption> {};

TEST_P(BooleanOptions, ReadBackWhatWasSetInAnyBoolSize)
{
    TestSocket socket;
    // An IPv6 socket is used for all the options because the V6Only option exists only at that
    // level.
    ASSERT_TRUE(socket.Socket(SOCK_STREAM, FD_ALL_EVENTS, 0, AF_INET6));
    for (const BOOL wanted : {TRUE, FALSE}) {
        const char small = static_cast<char>(wanted);  // Winsock also takes a one-byte BOOL
        ASSERT_TRUE(socket.SetSockOpt(GetParam().option, &small, 1, GetParam().level));
        // 2 is neither TRUE nor FALSE, so a call that succeeds without writing the value is
        // caught. The option is set with one byte but must be read back as a full BOOL, with the
        // length saying so.
        BOOL value = 2;
        int length = sizeof(value);
        ASSERT_TRUE(socket.GetSockOpt(GetParam().option, &value, &length, GetParam().level));
        EXPECT_EQ(value, wanted);
        EXPECT_EQ(length, static_cast<int>(sizeof(value)));
    }
}

INSTANTIATE_TEST_SUITE_P(Options, BooleanOptions,
                         ::testing::Values(BooleanOption{"ReuseAddress", SOL_SOCKET, SO_REUSEADDR},
                                           BooleanOption{"KeepAlive", SOL_SOCKET, SO_KEEPALIVE},
                                           BooleanOption{"NoDelay", IPPROTO_TCP, TCP_NODELAY},
                                           BooleanOption{"V6Only", IPPROTO_IPV6, IPV6_V6ONLY}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AsyncSockets, BufferSizesAndLingerAreKept)
{
    TestSocket socket;
    ASSERT_TRUE(socket.Socket());
    const int size = 65536;
    ASSERT_TRUE(socket.SetSockOpt(SO_RCVBUF, &size, sizeof(size)));
    ASSERT_TRUE(socket.SetSockOpt(SO_SNDBUF, &size, sizeof(size)));
    int value = 0;
    int length = sizeof(value);
    ASSERT_TRUE(socket.GetSockOpt(SO_RCVBUF, &value, &length));
    // The system may keep more than was asked for; Linux doubles the size for its own bookkeeping.
    // So only the lower bound is checked.
    EXPECT_GE(value, size);
    const linger wanted{1, 7};
    ASSERT_TRUE(socket.SetSockOpt(SO_LINGER, &wanted, sizeof(wanted)));
    linger got{};
    // The length is both input and output, so it is set again for the larger structure.
    length = sizeof(got);
    ASSERT_TRUE(socket.GetSockOpt(SO_LINGER, &got, &length));
    EXPECT_EQ(got.l_onoff, 1);
    EXPECT_EQ(got.l_linger, 7);
}

struct ErrnoCase {
    int err;
    int winsock;
    friend void PrintTo(const ErrnoCase& c, std::ostream* os) { *os << "errno " << c.err; }
};

// Needs neither sockets nor the loop, so it does not use the socket fixture.
class ErrnoMapping : public ::testing::TestWithParam<ErrnoCase> {};

TEST_P(ErrnoMapping, GivesTheWinsockNumber) { EXPECT_EQ(WSAErrorFromErrno(GetParam().err), GetParam().winsock); }

// The expected values are written as numbers, so the mapping is held to the Winsock values
// themselves and not to constants of a header. It is not one to one: ECONNRESET and EPIPE both
// give 10054, as a send on a broken connection counts as a reset.
INSTANTIATE_TEST_SUITE_P(
    Winsock, ErrnoMapping,
    ::testing::Values(ErrnoCase{EWOULDBLOCK, 10035}, ErrnoCase{EINPROGRESS, 10036}, ErrnoCase{ENOTSOCK, 10038},
                      ErrnoCase{EMSGSIZE, 10040}, ErrnoCase{EAFNOSUPPORT, 10047}, ErrnoCase{EADDRINUSE, 10048},
                      ErrnoCase{EADDRNOTAVAIL, 10049}, ErrnoCase{ENETDOWN, 10050}, ErrnoCase{ENETUNREACH, 10051},
                      ErrnoCase{ECONNABORTED, 10053}, ErrnoCase{ECONNRESET, 10054}, ErrnoCase{ENOBUFS, 10055},
                      ErrnoCase{ENOTCONN, 10057}, ErrnoCase{ESHUTDOWN, 10058}, ErrnoCase{ETIMEDOUT, 10060},
                      ErrnoCase{ECONNREFUSED, 10061}, ErrnoCase{EHOSTUNREACH, 10065}, ErrnoCase{EINVAL, 10022},
                      ErrnoCase{EACCES, 10013}, ErrnoCase{EPIPE, 10054}));

}  // namespace
