/*
 * Drives Winsock event selection over a real loopback connection. The fixture builds a listener,
 * an unconnected client and one event; ConnectAndAccept() joins the client to a peer, and Next()
 * waits for the event and takes what was recorded for the client. Tests then act on the peer or
 * the client and check which network events follow, in which order and with which error codes. The
 * event and the client's record carry over between steps, so each wait depends on what was
 * consumed before it.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/Sync.h"
#include "platform/Winsock.h"
#include "tests/support/TestStateDir.h"

namespace {

class EventSelect : public testsupport::StateDirTest {
protected:
    EventSelect()
    {
        WSADATA data{};
        WSAStartup(MAKEWORD(2, 0), &data);
        m_listener = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        listen(m_listener, 5);
        int length = sizeof(address);
        // The port was left at zero, so bind picks a free one. Reading the address back gives
        // m_address the real port for connect.
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_address = address;
        m_event = WSACreateEvent();
        m_client = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
    }
    ~EventSelect() override
    {
        // The peer exists only in tests that ran ConnectAndAccept().
        if (m_peer != INVALID_SOCKET) closesocket(m_peer);
        closesocket(m_client);
        closesocket(m_listener);
        WSACloseEvent(m_event);
        WSACleanup();
    }

    // Waits for the event and takes the record.
    WSANETWORKEVENTS Next(DWORD milliseconds = 5000)
    {
        // Stays zeroed if the wait times out, so a missing event shows up as a failed comparison
        // in the caller instead of a hang.
        WSANETWORKEVENTS events{};
        const DWORD waited = WSAWaitForMultipleEvents(1, &m_event, FALSE, milliseconds, FALSE);
        if (waited == WSA_WAIT_EVENT_0) {
            // Passing the event makes this call reset it along with clearing the record. Without
            // the reset, the manual-reset event would satisfy the next wait at once.
            EXPECT_EQ(WSAEnumNetworkEvents(m_client, m_event, &events), 0);
        }
        return events;
    }

    void ConnectAndAccept()
    {
        ASSERT_EQ(WSAEventSelect(m_client, m_event, FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE), 0);
        // WSAEventSelect has made the client non-blocking, so connect returns at once with
        // WSAEWOULDBLOCK and its outcome arrives through the event.
        ASSERT_EQ(connect(m_client, reinterpret_cast<sockaddr*>(&m_address), sizeof(m_address)), SOCKET_ERROR);
        ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
        const WSANETWORKEVENTS events = Next();
        ASSERT_NE(events.lNetworkEvents & FD_CONNECT, 0);
        EXPECT_EQ(events.iErrorCode[FD_CONNECT_BIT], 0);
        EXPECT_NE(events.lNetworkEvents & FD_WRITE, 0) << "a connected socket can write";
        m_peer = accept(m_listener, nullptr, nullptr);
        ASSERT_NE(m_peer, INVALID_SOCKET);
    }

    SOCKET m_listener = INVALID_SOCKET;
    SOCKET m_client = INVALID_SOCKET;
    SOCKET m_peer = INVALID_SOCKET;
    sockaddr_in m_address{};
    WSAEVENT m_event = WSA_INVALID_EVENT;
};

TEST_F(EventSelect, ReadIsRecordedOnceUntilRecvAndTheCloseAfterTheData)
{
    ConnectAndAccept();
    ASSERT_EQ(send(m_peer, "abc", 3, 0), 3);
    WSANETWORKEVENTS events = Next();
    EXPECT_EQ(events.lNetworkEvents, FD_READ);
    EXPECT_EQ(WSAWaitForMultipleEvents(1, &m_event, FALSE, 100, FALSE), WSA_WAIT_TIMEOUT)
        << "not again before recv, though the data is still there";
    // Ends the peer's sending side while all three bytes are still unread, so the close has to
    // wait behind the data.
    shutdown(m_peer, SD_SEND);
    char buffer[2] = {};
    // Takes two of the three bytes. The recv re-arms FD_READ, and the remaining byte is enough to
    // record it again though nothing new arrives.
    ASSERT_EQ(recv(m_client, buffer, 2, 0), 2);
    events = Next();
    EXPECT_EQ(events.lNetworkEvents, FD_READ) << "one byte is left before the close";
    ASSERT_EQ(recv(m_client, buffer, 2, 0), 1);
    events = Next();
    EXPECT_EQ(events.lNetworkEvents, FD_CLOSE);
    EXPECT_EQ(events.iErrorCode[FD_CLOSE_BIT], 0);
    EXPECT_EQ(WSAWaitForMultipleEvents(1, &m_event, FALSE, 100, FALSE), WSA_WAIT_TIMEOUT) << "the close comes once";
}

TEST_F(EventSelect, ARefusedConnectIsReportedWithItsError)
{
    // The port in m_address now has no listener, which gets the connect refused. The member is
    // invalidated so the destructor does not close the same socket value twice.
    closesocket(m_listener);
    m_listener = INVALID_SOCKET;
    ASSERT_EQ(WSAEventSelect(m_client, m_event, FD_CONNECT | FD_CLOSE), 0);
    ASSERT_EQ(connect(m_client, reinterpret_cast<sockaddr*>(&m_address), sizeof(m_address)), SOCKET_ERROR);
    const WSANETWORKEVENTS events = Next();
    EXPECT_EQ(events.lNetworkEvents, FD_CONNECT);
    EXPECT_EQ(events.iErrorCode[FD_CONNECT_BIT], WSAECONNREFUSED);
}

TEST_F(EventSelect, EndingTheSelectionStopsTheRecordAndAllowsBlockingAgain)
{
    ConnectAndAccept();
    unsigned long off = 0;
    EXPECT_EQ(ioctlsocket(m_client, static_cast<long>(FIONBIO), &off), SOCKET_ERROR) << "not while selected";
    // An empty event mask cancels the selection but leaves the socket non-blocking; only the
    // ioctlsocket call after it restores blocking mode.
    ASSERT_EQ(WSAEventSelect(m_client, m_event, 0), 0);
    EXPECT_EQ(ioctlsocket(m_client, static_cast<long>(FIONBIO), &off), 0);
    ASSERT_EQ(send(m_peer, "x", 1, 0), 1);
    // Next() already reset the event during the connect, so a signal here could only come from the
    // byte just sent.
    EXPECT_EQ(WSAWaitForMultipleEvents(1, &m_event, FALSE, 100, FALSE), WSA_WAIT_TIMEOUT);
}

TEST_F(EventSelect, SetAndResetWorkAndWaitsEndAtTheLowestSignalledEvent)
{
    WSAEVENT other = WSACreateEvent();
    WSAEVENT both[2] = {m_event, other};
    EXPECT_EQ(WSAWaitForMultipleEvents(2, both, FALSE, 0, FALSE), WSA_WAIT_TIMEOUT);
    ASSERT_TRUE(WSASetEvent(other));
    // The result is the base value plus the array index: other sits at index 1, hence + 1.
    EXPECT_EQ(WSAWaitForMultipleEvents(2, both, FALSE, 0, FALSE), WSA_WAIT_EVENT_0 + 1);
    EXPECT_EQ(WSAWaitForMultipleEvents(2, both, FALSE, 0, FALSE), WSA_WAIT_EVENT_0 + 1) << "manual reset";
    ASSERT_TRUE(WSAResetEvent(other));
    EXPECT_EQ(WSAWaitForMultipleEvents(2, both, FALSE, 0, FALSE), WSA_WAIT_TIMEOUT);
    WSACloseEvent(other);
    // The array still holds the closed handle, and one bad handle fails the whole wait even though
    // m_event is valid.
    EXPECT_EQ(WSAWaitForMultipleEvents(2, both, FALSE, 0, FALSE), WSA_WAIT_FAILED);
    EXPECT_EQ(WSAGetLastError(), WSA_INVALID_HANDLE);
    EXPECT_EQ(WSAEventSelect(m_client, nullptr, FD_READ), SOCKET_ERROR);
}

}  // namespace
