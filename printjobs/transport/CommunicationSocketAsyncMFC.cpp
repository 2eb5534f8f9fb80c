#include "printjobs/transport/CommunicationSocketAsyncMFC.h"

#include <string>

#include "foundation/log/DebugLog.h"
#include "platform/SocketOwner.h"
#include "printjobs/protocol/Proto.h"

namespace {

// Once this much of the queue is written, the written part is dropped.
constexpr std::size_t kCompactAt = 64 * 1024;

}  // namespace

CommunicationSocketAsyncMFC::CommunicationSocketAsyncMFC(CConnectionContext& context)
    : CommunicationSocketAsync(context), m_pSocketState(CSocketThreadState::Current()) {}

CommunicationSocketAsyncMFC::~CommunicationSocketAsyncMFC()
{
    if (m_hSocket != INVALID_SOCKET) Close();
}

int CommunicationSocketAsyncMFC::Send(const void* bytes, int length)
{
    if (length < 0 || (bytes == nullptr && length > 0)) {
        WSASetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    if (m_hSocket == INVALID_SOCKET) {
        WSASetLastError(WSAENOTSOCK);
        return SOCKET_ERROR;
    }
    if (length == 0) return 0;
    NoteActivity();
    const BYTE* next = static_cast<const BYTE*>(bytes);
    int left = length;
    // Behind bytes already queued, so the peer gets them in order.
    if (HasPendingOutput()) {
        m_sendQueue.insert(m_sendQueue.end(), next, next + left);
        return length;
    }
    while (left > 0) {
        const int sent = CAsyncSocket::Send(next, left, 0);
        if (sent == SOCKET_ERROR) {
            if (WSAGetLastError() != WSAEWOULDBLOCK) {
                QV_TRACE(1, "CommunicationSocketAsyncMFC::Send", "send failed with error %d (DataS 0x%x)",
                         WSAGetLastError(), m_nDataS);
                return SOCKET_ERROR;
            }
            // The rest goes out as the socket drains (OnSend).
            m_sendQueue.assign(next, next + left);
            m_nSendOffset = 0;
            QV_TRACE(8, "CommunicationSocketAsyncMFC::Send", "%d bytes queued for sending (DataS 0x%x)", left, m_nDataS);
            return length;
        }
        left -= sent;
        next += sent;
    }
    return length;
}

BOOL CommunicationSocketAsyncMFC::FlushQueue()
{
    while (m_nSendOffset < m_sendQueue.size()) {
        const std::size_t waiting = m_sendQueue.size() - m_nSendOffset;
        const int chunk = waiting > 0x40000000u ? 0x40000000 : static_cast<int>(waiting);
        const int sent = CAsyncSocket::Send(m_sendQueue.data() + m_nSendOffset, chunk, 0);
        if (sent == SOCKET_ERROR) return WSAGetLastError() == WSAEWOULDBLOCK ? TRUE : FALSE;
        // A peer that reads the answer, however slowly, is not silent.
        NoteActivity();
        m_nSendOffset += static_cast<std::size_t>(sent);
        if (m_nSendOffset >= kCompactAt && m_nSendOffset < m_sendQueue.size()) {
            m_sendQueue.erase(m_sendQueue.begin(), m_sendQueue.begin() + static_cast<std::ptrdiff_t>(m_nSendOffset));
            m_nSendOffset = 0;
        }
    }
    m_sendQueue.clear();
    m_nSendOffset = 0;
    return TRUE;
}

void CommunicationSocketAsyncMFC::OnSend(int error)
{
    if (!HasPendingOutput()) return;
    if (error != 0 || !FlushQueue()) {
        // The answer cannot reach the peer whole: the connection ends instead of going on without it.
        const int failure = error != 0 ? error : WSAGetLastError();
        QV_TRACE(1, "CommunicationSocketAsyncMFC::OnSend", "sending queued bytes failed with error %d (DataS 0x%x)",
                 failure, m_nDataS);
        m_sendQueue.clear();
        m_nSendOffset = 0;
        m_nShutdownWhenSent = -1;
        m_bCloseWhenSent = FALSE;
        AsyncClose();
        return;
    }
    if (!HasPendingOutput()) OnQueueDrained();
}

void CommunicationSocketAsyncMFC::OnQueueDrained()
{
    if (m_nShutdownWhenSent >= 0) {
        const int how = m_nShutdownWhenSent;
        m_nShutdownWhenSent = -1;
        shutdown(m_hSocket, how);
    }
    if (m_bCloseWhenSent) {
        m_bCloseWhenSent = FALSE;
        AsyncClose();
    }
}

int CommunicationSocketAsyncMFC::Receive(void* buffer, int length, int flags)
{
    return CAsyncSocket::Receive(buffer, length, flags);
}

BOOL CommunicationSocketAsyncMFC::GetPeerName(CString& address, UINT& port)
{
    // Numeric only: a reverse lookup would stall the loop thread and give the peer a say in the text
    // that the configuration check compares.
    CString text;
    UINT peerPort = 0;
    if (!CAsyncSocket::GetPeerName(text, peerPort) || text.IsEmpty()) return FALSE;
    address = text;
    port = peerPort;
    return TRUE;
}

BOOL CommunicationSocketAsyncMFC::IsPeerAdministrator()
{
    sockaddr_storage local{};
    sockaddr_storage peer{};
    int localLength = sizeof local;
    int peerLength = sizeof peer;
    if (!CAsyncSocket::GetSockName(reinterpret_cast<SOCKADDR*>(&local), &localLength) ||
        !CAsyncSocket::GetPeerName(reinterpret_cast<SOCKADDR*>(&peer), &peerLength)) {
        QV_TRACE(1, "CommunicationSocketAsyncMFC::IsPeerAdministrator",
                 "the connection's addresses cannot be read. Error %d (DataS 0x%x)", WSAGetLastError(), m_nDataS);
        return FALSE;
    }
    std::string why;
    if (platform::sockets::IsPeerAdministrator(reinterpret_cast<SOCKADDR*>(&local), localLength,
                                               reinterpret_cast<SOCKADDR*>(&peer), peerLength, why))
        return TRUE;
    QV_TRACE(2, "CommunicationSocketAsyncMFC::IsPeerAdministrator",
             "the peer's process is not taken for an administrator: %s (DataS 0x%x)", why.c_str(), m_nDataS);
    return FALSE;
}

void CommunicationSocketAsyncMFC::Close()
{
    QV_TRACE(8, "CommunicationSocketAsyncMFC::Close", "closing Socket (DataS 0x%x)", m_nDataS);
    m_sendQueue.clear();
    m_nSendOffset = 0;
    m_nShutdownWhenSent = -1;
    m_bCloseWhenSent = FALSE;
    if (m_hSocket == INVALID_SOCKET) return;
    if (CAsyncSocket::LookupHandle(m_hSocket, FALSE) != this) {
        // Not this thread's socket any more (detached): it is not ours to close.
        m_hSocket = INVALID_SOCKET;
        return;
    }
    // The framework drops every notification of the handle that is still queued until its dead
    // message has been handled, so nothing stale reaches a socket that reuses the handle, and no
    // other connection's handler has to run inside this call.
    CAsyncSocket::Close();
}

BOOL CommunicationSocketAsyncMFC::Create(UINT port, int type, long events, LPCWSTR address)
{
    return CAsyncSocket_IPv6::Create(port, type, events, address);
}

BOOL CommunicationSocketAsyncMFC::ShutDown(int how)
{
    if (m_hSocket == INVALID_SOCKET) {
        WSASetLastError(WSAENOTSOCK);
        return FALSE;
    }
    if (how != SD_RECEIVE && HasPendingOutput()) {
        // Sending ends once the queued answer is out.
        m_nShutdownWhenSent = SD_SEND;
        if (how == SD_BOTH) return shutdown(m_hSocket, SD_RECEIVE) != SOCKET_ERROR ? TRUE : FALSE;
        return TRUE;
    }
    return shutdown(m_hSocket, how) != SOCKET_ERROR ? TRUE : FALSE;
}

BOOL CommunicationSocketAsyncMFC::Connect(LPCWSTR server, UINT port, LPCWSTR proxy)
{
    WSASetLastError(0);
    const BOOL started = CAsyncSocket_IPv6::Connect(server, port);
    int error = WSAGetLastError();
    if (started && error == WSAEWOULDBLOCK) return started;
    // The attempt ended at once; its outcome still reaches HandleOnConnect from the message loop.
    if (started) error = 0;
    if (error != 0) QV_TRACE(1, "CommunicationSocketAsyncMFC::Connect", "Unexpected error: %u (DataS 0x%x)", error, m_nDataS);
    PostNotification(FD_CONNECT, error);
    return FALSE;
}

void CommunicationSocketAsyncMFC::AsyncClose() { PostNotification(FD_CLOSE, 0); }

void CommunicationSocketAsyncMFC::Disconnect()
{
    if (HasPendingOutput()) {
        m_bCloseWhenSent = TRUE;
        return;
    }
    AsyncClose();
}

void CommunicationSocketAsyncMFC::PostNotification(long event, int error)
{
    // A failed connect attempt may have left no socket; a fresh one carries the outcome.
    if (m_hSocket == INVALID_SOCKET && event == FD_CONNECT) CAsyncSocket::Socket(SOCK_STREAM, FD_ALL_EVENTS);
    const HWND window = m_pSocketState != nullptr ? m_pSocketState->m_hSocketWindow : nullptr;
    const LPARAM reply = WSAMAKESELECTREPLY(static_cast<WORD>(event), static_cast<WORD>(error));
    if (m_hSocket != INVALID_SOCKET && window != nullptr &&
        PostMessageW(window, WM_SOCKET_NOTIFY, static_cast<WPARAM>(m_hSocket), reply)) {
        return;
    }
    QV_TRACE(1, "CommunicationSocketAsyncMFC::PostNotification", "could not post event %ld (DataS 0x%x)", event,
             m_nDataS);
}

void CommunicationSocketAsyncMFC::OnReceive(int error)
{
    HandleOnReceive(error);
    CAsyncSocket_IPv6::OnReceive(error);
}

void CommunicationSocketAsyncMFC::SendWithoutDelay()
{
    const int on = 1;
    if (!SetSockOpt(TCP_NODELAY, &on, sizeof on, IPPROTO_TCP)) {
        QV_TRACE(2, "CommunicationSocketAsyncMFC::SendWithoutDelay", "TCP_NODELAY refused: %d (DataS 0x%x)",
                 WSAGetLastError(), m_nDataS);
    }
}

void CommunicationSocketAsyncMFC::OnConnect(int error)
{
    if (ConnectNextAddress(error)) return;
    if (error == 0) SendWithoutDelay();
    QV_TRACE(8, "CommunicationSocketAsyncMFC::OnConnect", "handling: %u... (DataS 0x%x)", error, m_nDataS);
    if (!HandleOnConnect(error)) {
        QV_TRACE(4, "CommunicationSocketAsyncMFC::OnConnect", "Closing Socket in OnConnect (DataS 0x%x)", m_nDataS);
        AsyncClose();
    }
}

void CommunicationSocketAsyncMFC::OnClose(int error)
{
    HandleOnClose(error);
    // The descriptor goes now, not with the object at the next pass: a loop too busy for its timers
    // would otherwise keep every closed connection's socket.
    CProto* proto = GetProto();
    if ((proto == nullptr || proto->IsFinished()) && !HasPendingOutput()) Close();
}
