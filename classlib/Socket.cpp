/*
 * Turns the asynchronous socket calls into waiting ones. Each operation tries the base class's
 * call first, and on WSAEWOULDBLOCK runs PumpMessages until the matching notification arrives,
 * then tries again; connecting instead takes its outcome from the notification. PumpMessages sorts
 * this thread's socket messages: the awaited one ends the wait, others go to the thread state's
 * m_notifications and are announced by a posted message afterwards. The thread-local
 * t_blockingSocket marks a wait in progress, so a handler running inside it can't start a second
 * one, even on another socket.
 */
#include "classlib/Socket.h"

#include "platform/System.h"

namespace {

// The socket of this thread that is inside a blocking call, if any.
thread_local CSocket* t_blockingSocket = nullptr;

}  // namespace

IMPLEMENT_DYNAMIC(CSocket, CAsyncSocket)

CSocket::CSocket() = default;

CSocket::~CSocket()
{
    if (m_hSocket != INVALID_SOCKET) CSocket::Close();
}

BOOL CSocket::Create(UINT port, int type, LPCWSTR address)
{
    // All events are requested because the waits end through notifications; an event left out
    // would never wake its call.
    return CAsyncSocket::Create(port, type, FD_ALL_EVENTS, address);
}

// Null also when the handle belongs to an asynchronous socket that is not a CSocket.
CSocket* CSocket::FromHandle(SOCKET socket) { return dynamic_cast<CSocket*>(CAsyncSocket::FromHandle(socket)); }

void CSocket::CancelBlockingCall()
{
    // With no wait running the flag must stay clear, or the next wait would end at once with
    // WSAEINTR.
    if (!m_blocking) return;
    m_cancelled.store(true);
    // From another thread the waiting one is woken by a message of no meaning.
    if (m_waitingThread != GetCurrentThreadId()) PostThreadMessageW(m_waitingThread, WM_NULL, 0, 0);
}

BOOL CSocket::OnMessagePending() { return FALSE; }

BOOL CSocket::PumpMessages(long event)
{
    CSocketThreadState* const state = CSocketThreadState::Current();
    if (state == nullptr || state->SocketWindow() == nullptr) {
        WSASetLastError(WSAENETDOWN);
        return FALSE;
    }
    const HWND sink = state->m_hSocketWindow;
    // Stored before m_blocking is set, so a thread that sees the wait running also finds the right
    // thread to post to.
    m_waitingThread = GetCurrentThreadId();
    m_blocking = true;
    t_blockingSocket = this;
    BOOL result = TRUE;
    for (;;) {
        // The exchange consumes the request, so one cancel ends one wait.
        if (m_cancelled.exchange(false)) {
            WSASetLastError(WSAEINTR);
            result = FALSE;
            break;
        }
        MSG message{};
        if (PeekMessageW(&message, sink, WM_SOCKET_NOTIFY, WM_SOCKET_DEAD, PM_REMOVE)) {
            if (message.message == WM_SOCKET_DEAD) {
                // Taken at once: this socket may have the closed one's handle and wait for its own news.
                // What was put aside for the closed handle came before its close and goes with it.
                const auto dead = static_cast<SOCKET>(message.wParam);
                std::erase_if(state->m_notifications, [dead](const MSG& aside) {
                    return aside.message == WM_SOCKET_NOTIFY && static_cast<SOCKET>(aside.wParam) == dead;
                });
                CAsyncSocket::DetachHandle(dead, TRUE);
                continue;
            }
            // A handle number still listed as dead may have notifications of its former owner in
            // the queue. Until its WM_SOCKET_DEAD has been taken, a match on the number alone
            // proves nothing, and the message is put aside below.
            if (message.message == WM_SOCKET_NOTIFY && static_cast<SOCKET>(message.wParam) == m_hSocket &&
                CAsyncSocket::LookupHandle(m_hSocket, TRUE) == nullptr) {
                const long got = WSAGETSELECTEVENT(message.lParam);
                if (got == FD_CLOSE) {
                    // The call sees the end itself; OnClose still comes after it.
                    state->m_notifications.push_back(message);
                    break;
                }
                // A wait for FD_READ ends on FD_READ, which is consumed here; an FD_WRITE arriving
                // meanwhile falls through and is kept for later.
                if (got == event) {
                    if (event == FD_CONNECT) m_connectError = WSAGETSELECTERROR(message.lParam);
                    break;
                }
            }
            // A message with both parameters zero is the announcement posted at the end of an
            // earlier wait. It carries no event and can be dropped, since this wait posts a new
            // one if anything is left aside.
            if (message.wParam != 0 || message.lParam != 0) state->m_notifications.push_back(message);
            continue;
        }
        MSG other{};
        // Only looks, without removing. When OnMessagePending reports work done, the loop starts
        // over, as that work may have cancelled the wait or queued notifications.
        if (PeekMessageW(&other, nullptr, 0, 0, PM_NOREMOVE) && OnMessagePending()) continue;
        WaitMessage();
    }
    t_blockingSocket = nullptr;
    m_blocking = false;
    // What was put aside is handed out once the caller is back in its loop.
    if (!state->m_notifications.empty()) PostMessageW(sink, WM_SOCKET_NOTIFY, 0, 0);
    return result;
}

BOOL CSocket::ConnectHelper(const SOCKADDR* address, int length)
{
    if (t_blockingSocket != nullptr) {
        WSASetLastError(WSAEINPROGRESS);
        return FALSE;
    }
    // -1 means no result yet. PumpMessages also returns TRUE on FD_CLOSE, which leaves it at -1,
    // so the loop below waits on; a connect notification stores 0 for success or the error number.
    m_connectError = -1;
    if (CAsyncSocket::ConnectHelper(address, length)) return TRUE;
    if (GetLastError() != WSAEWOULDBLOCK) return FALSE;
    while (PumpMessages(FD_CONNECT)) {
        if (m_connectError != -1) {
            WSASetLastError(m_connectError);
            return m_connectError == 0 ? TRUE : FALSE;
        }
    }
    return FALSE;
}

BOOL CSocket::Accept(CAsyncSocket& connected, SOCKADDR* address, int* length)
{
    if (t_blockingSocket != nullptr) {
        WSASetLastError(WSAEINPROGRESS);
        return FALSE;
    }
    while (!CAsyncSocket::Accept(connected, address, length)) {
        if (GetLastError() != WSAEWOULDBLOCK || !PumpMessages(FD_ACCEPT)) return FALSE;
    }
    return TRUE;
}

int CSocket::Receive(void* buffer, int length, int flags)
{
    if (t_blockingSocket != nullptr) {
        WSASetLastError(WSAEINPROGRESS);
        return SOCKET_ERROR;
    }
    int received;
    // A finished wait only means it is worth trying again: after FD_CLOSE the retry delivers
    // remaining data, 0 for the end of the stream, or the error.
    while ((received = CAsyncSocket::Receive(buffer, length, flags)) == SOCKET_ERROR) {
        if (GetLastError() != WSAEWOULDBLOCK || !PumpMessages(FD_READ)) return SOCKET_ERROR;
    }
    return received;
}

int CSocket::SendChunk(const char* buffer, int length, int flags)
{
    int sent;
    while ((sent = CAsyncSocket::Send(buffer, length, flags)) == SOCKET_ERROR) {
        if (GetLastError() != WSAEWOULDBLOCK || !PumpMessages(FD_WRITE)) return SOCKET_ERROR;
    }
    return sent;
}

int CSocket::Send(const void* buffer, int length, int flags)
{
    if (t_blockingSocket != nullptr) {
        WSASetLastError(WSAEINPROGRESS);
        return SOCKET_ERROR;
    }
    const char* next = static_cast<const char*>(buffer);
    int left = length;
    // One chunk may be taken in part: of 10000 bytes the first send may take 6000, and the next
    // pass offers the other 4000. A failure after that still returns SOCKET_ERROR, without telling
    // how much went out. A length of 0 sends nothing and returns 0.
    while (left > 0) {
        const int sent = SendChunk(next, left, flags);
        if (sent == SOCKET_ERROR) return SOCKET_ERROR;
        left -= sent;
        next += sent;
    }
    return length;
}

void CSocket::Close()
{
    if (m_hSocket == INVALID_SOCKET) return;
    // Comes before the base Close so that a call waiting on this socket is told to end.
    CancelBlockingCall();
    CAsyncSocket::Close();
}
