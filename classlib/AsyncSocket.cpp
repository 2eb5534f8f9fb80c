/*
 * Turns WinSock's asynchronous events into calls of the On... methods of CAsyncSocket objects.
 * WSAAsyncSelect posts to a hidden window, SocketSinkProc appends the message to a queue, and
 * ProcessAuxQueue passes it to DoCallBack, which looks up the object by its handle. Window, queue
 * and handle maps belong to one thread, so a socket has to be opened, served and closed on the
 * thread that dispatches its messages. Closing leaves a marker for the handle that mutes leftover
 * notifications until a dead message has come through the same queue. WinSock must be started
 * first, which AfxSocketInit does.
 */
#include "classlib/AsyncSocket.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr const char16_t* kSinkClass = u"OrvSocketNotificationSink";

// A plain bool has no destructor, so it can still be read while other thread-local objects are
// being destroyed after the holder.
thread_local bool t_socketStateGone = false;

// Ties a thread's socket state to the thread's life. The destructor body runs before the state
// member is destroyed, so Current already answers null while the sink window is being taken down.
struct SocketStateHolder {
    CSocketThreadState state;
    SocketStateHolder() = default;
    SocketStateHolder(const SocketStateHolder&) = delete;
    SocketStateHolder& operator=(const SocketStateHolder&) = delete;
    ~SocketStateHolder() { t_socketStateGone = true; }
};

// Both notifications go through the queue of put-aside ones, so they keep their order with those.
LRESULT SocketSinkProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Other messages, those sent during window creation among them, need the default handling;
    // without it CreateWindowExW would fail.
    if (message != WM_SOCKET_NOTIFY && message != WM_SOCKET_DEAD) return DefWindowProcW(hwnd, message, wParam, lParam);
    CSocketThreadState* const state = CSocketThreadState::Current();
    // The thread is ending and its maps are gone, so the notification is dropped.
    if (state == nullptr) return 0;
    // WM_SOCKET_NOTIFY without socket and event only asks for the put-aside ones.
    if (message == WM_SOCKET_DEAD || wParam != 0 || lParam != 0) {
        state->m_notifications.push_back(MSG{hwnd, message, wParam, lParam, 0, {0, 0}});
    }
    // Runs the whole queue, not just the message added above, so entries put aside earlier are
    // delivered first.
    CAsyncSocket::ProcessAuxQueue();
    return 0;
}

// Gives WSACleanup, which returns an int, the signature that atexit expects.
void CleanupSockets() { WSACleanup(); }

}  // namespace

// Creates the state on a thread's first call and returns null once it has been destroyed. Callers
// must test for null, because a socket object with static or thread-local lifetime may be closed
// that late.
CSocketThreadState* CSocketThreadState::Current()
{
    if (t_socketStateGone) return nullptr;
    thread_local SocketStateHolder holder;
    return &holder.state;
}

CSocketThreadState::~CSocketThreadState()
{
    // A window can be destroyed only by the thread that created it, which holds here because the
    // state is thread-local.
    if (m_hSocketWindow != nullptr) DestroyWindow(m_hSocketWindow);
}

// Creates the window on first need. If creation fails the member stays null, so the next call
// tries again.
HWND CSocketThreadState::SocketWindow()
{
    if (m_hSocketWindow != nullptr) return m_hSocketWindow;
    static std::once_flag registered;
    // The window class is shared by the whole process while each thread makes its own window, so
    // registration runs once and creation does not.
    std::call_once(registered, [] {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = &SocketSinkProc;
        windowClass.lpszClassName = kSinkClass;
        RegisterClassW(&windowClass);
    });
    // Message-only: the sink is the thread's own business, no other process sees it.
    m_hSocketWindow = CreateWindowExW(0, kSinkClass, u"Socket Notification Sink", WS_OVERLAPPED, 0, 0, 0, 0,
                                      HWND_MESSAGE, nullptr, nullptr, nullptr);
    return m_hSocketWindow;
}

IMPLEMENT_DYNAMIC(CAsyncSocket, CObject)

CAsyncSocket::CAsyncSocket() : m_hSocket(INVALID_SOCKET) {}

CAsyncSocket::~CAsyncSocket()
{
    // Qualified because the derived part of the object is already destroyed at this point.
    if (m_hSocket != INVALID_SOCKET) CAsyncSocket::Close();
}

BOOL CAsyncSocket::Create(UINT port, int type, long events, LPCWSTR address)
{
    if (!Socket(type, events)) return FALSE;
    if (Bind(port, address)) return TRUE;
    // Saved because Close makes further WinSock calls that may overwrite the reason Bind failed.
    const int error = GetLastError();
    Close();
    WSASetLastError(error);
    return FALSE;
}

BOOL CAsyncSocket::Socket(int type, long events, int protocol, int family)
{
    // An object holds one handle at a time; opening over a live one would lose the old handle
    // without closing it.
    if (m_hSocket != INVALID_SOCKET) {
        WSASetLastError(WSAEINVAL);
        return FALSE;
    }
    m_hSocket = WSASocketW(family, type, protocol, nullptr, 0, 0);
    if (m_hSocket == INVALID_SOCKET) return FALSE;
    // Entered in the map before events are requested, so the first notification finds its object.
    AttachHandle(m_hSocket, this, FALSE);
    return AsyncSelect(events);
}

// Takes over an open handle: from here on this object's Close or destructor closes it.
BOOL CAsyncSocket::Attach(SOCKET socket, long events)
{
    if (socket == INVALID_SOCKET || m_hSocket != INVALID_SOCKET) {
        WSASetLastError(WSAEINVAL);
        return FALSE;
    }
    m_hSocket = socket;
    AttachHandle(socket, this, FALSE);
    return AsyncSelect(events);
}

// Gives the open handle back to the caller. If notifications cannot be switched off, the object
// keeps the socket and the result is INVALID_SOCKET. KillSocket still leaves its marker, so events
// already queued for the handle do not reach this object.
SOCKET CAsyncSocket::Detach()
{
    const SOCKET socket = m_hSocket;
    if (socket == INVALID_SOCKET || !AsyncSelect(0)) return INVALID_SOCKET;
    KillSocket(socket, this);
    m_hSocket = INVALID_SOCKET;
    return socket;
}

// Asks the system rather than a member, so attached and accepted sockets need no extra
// bookkeeping. When getsockname fails the answer is AF_INET.
int CAsyncSocket::Family() const
{
    sockaddr_storage local{};
    int length = sizeof(local);
    if (getsockname(m_hSocket, reinterpret_cast<sockaddr*>(&local), &length) != 0) return AF_INET;
    return local.ss_family;
}

BOOL CAsyncSocket::Bind(UINT port, LPCWSTR address)
{
    // Checked because the cast to 16 bits below would wrap: port 65616 would silently become 80.
    if (port > 0xFFFF) {
        WSASetLastError(WSAEINVAL);
        return FALSE;
    }
    sockaddr_storage local{};
    int length = 0;
    if (Family() == AF_INET6) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(local);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<uint16_t>(port));
        v6.sin6_addr = in6addr_any;
        // Only numeric addresses are taken, no host names; null keeps the any-address set just
        // before.
        if (address != nullptr && InetPtonW(AF_INET6, address, &v6.sin6_addr) != 1) {
            WSASetLastError(WSAEINVAL);
            return FALSE;
        }
        length = sizeof(v6);
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(local);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<uint16_t>(port));
        v4.sin_addr.s_addr = htonl(INADDR_ANY);
        if (address != nullptr && InetPtonW(AF_INET, address, &v4.sin_addr) != 1) {
            WSASetLastError(WSAEINVAL);
            return FALSE;
        }
        length = sizeof(v4);
    }
    return Bind(reinterpret_cast<const SOCKADDR*>(&local), length);
}

BOOL CAsyncSocket::Bind(const SOCKADDR* address, int length)
{
    return bind(m_hSocket, address, length) != SOCKET_ERROR ? TRUE : FALSE;
}

BOOL CAsyncSocket::Listen(int backlog) { return listen(m_hSocket, backlog) != SOCKET_ERROR ? TRUE : FALSE; }

BOOL CAsyncSocket::Accept(CAsyncSocket& connected, SOCKADDR* address, int* length)
{
    // Tested before accept, so a connection is not taken from the backlog when there is no free
    // object to hold it.
    if (connected.m_hSocket != INVALID_SOCKET) {
        WSASetLastError(WSAEINVAL);
        return FALSE;
    }
    const SOCKET socket = accept(m_hSocket, address, length);
    if (socket == INVALID_SOCKET) return FALSE;
    // The accepted socket already reports to this thread's sink, with the listener's events.
    connected.m_hSocket = socket;
    AttachHandle(socket, &connected, FALSE);
    return TRUE;
}

BOOL CAsyncSocket::Connect(LPCWSTR host, UINT port)
{
    if (host == nullptr || port > 0xFFFF) {
        WSASetLastError(WSAEINVAL);
        return FALSE;
    }
    const int family = Family();
    sockaddr_storage remote{};
    int length = 0;
    // Points into remote itself, so a successful InetPtonW puts the address where connect will
    // read it.
    void* const field = family == AF_INET6 ? static_cast<void*>(&reinterpret_cast<sockaddr_in6&>(remote).sin6_addr)
                                           : static_cast<void*>(&reinterpret_cast<sockaddr_in&>(remote).sin_addr);
    // A numeric address needs no lookup. Anything else goes to GetAddrInfoW, which blocks the
    // calling thread until the name is resolved; only the first result is used.
    if (InetPtonW(family, host, field) == 1) {
        remote.ss_family = static_cast<sa_family_t>(family);
        length = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    } else {
        ADDRINFOW hints{};
        hints.ai_family = family;
        hints.ai_socktype = SOCK_STREAM;
        PADDRINFOW found = nullptr;
        if (GetAddrInfoW(host, nullptr, &hints, &found) != 0 || found == nullptr) {
            if (found != nullptr) FreeAddrInfoW(found);
            WSASetLastError(WSAEINVAL);
            return FALSE;
        }
        length = static_cast<int>(found->ai_addrlen);
        std::memcpy(&remote, found->ai_addr, found->ai_addrlen);
        FreeAddrInfoW(found);
    }
    // Set after the address, since the memcpy of a looked-up result overwrites the port field as
    // well.
    if (family == AF_INET6) {
        reinterpret_cast<sockaddr_in6&>(remote).sin6_port = htons(static_cast<uint16_t>(port));
    } else {
        reinterpret_cast<sockaddr_in&>(remote).sin_port = htons(static_cast<uint16_t>(port));
    }
    return ConnectHelper(reinterpret_cast<const SOCKADDR*>(&remote), length);
}

BOOL CAsyncSocket::Connect(const SOCKADDR* address, int length) { return ConnectHelper(address, length); }

// Both Connect forms end here. AsyncSelect makes the socket non-blocking, so FALSE with
// WSAEWOULDBLOCK means the attempt is under way, and its outcome arrives through OnConnect if
// FD_CONNECT was selected.
BOOL CAsyncSocket::ConnectHelper(const SOCKADDR* address, int length)
{
    return connect(m_hSocket, address, length) != SOCKET_ERROR ? TRUE : FALSE;
}

int CAsyncSocket::Receive(void* buffer, int length, int flags) { return recv(m_hSocket, buffer, length, flags); }

// May accept fewer bytes than given; the caller has to send the rest, for example from OnSend.
int CAsyncSocket::Send(const void* buffer, int length, int flags) { return send(m_hSocket, buffer, length, flags); }

void CAsyncSocket::Close()
{
    if (m_hSocket == INVALID_SOCKET) return;
    const SOCKET socket = m_hSocket;
    // Cleared first, so the object already counts as closed and a repeated Close does nothing.
    m_hSocket = INVALID_SOCKET;
    // The dead message goes into the queue before the handle is free for a new socket.
    KillSocket(socket, this);
    closesocket(socket);
}

BOOL CAsyncSocket::ShutDown(int how) { return shutdown(m_hSocket, how) != SOCKET_ERROR ? TRUE : FALSE; }

// Fills port before the text is converted: if InetNtopW fails, port has changed but text has not.
// An unsupported family leaves both alone.
BOOL CAsyncSocket::AddressText(const sockaddr_storage& address, CString& text, UINT& port)
{
    // The longest IPv6 text has 45 characters, so it fits with its terminator.
    char16_t buffer[64] = {};
    const void* field = nullptr;
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        field = &v6.sin6_addr;
        port = ntohs(v6.sin6_port);
    } else if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        field = &v4.sin_addr;
        port = ntohs(v4.sin_port);
    } else {
        WSASetLastError(WSAEAFNOSUPPORT);
        return FALSE;
    }
    if (InetNtopW(address.ss_family, field, buffer, sizeof(buffer) / sizeof(buffer[0])) == nullptr) return FALSE;
    text = buffer;
    return TRUE;
}

BOOL CAsyncSocket::GetPeerName(CString& address, UINT& port)
{
    sockaddr_storage peer{};
    int length = sizeof(peer);
    if (!GetPeerName(reinterpret_cast<SOCKADDR*>(&peer), &length)) return FALSE;
    return AddressText(peer, address, port);
}

BOOL CAsyncSocket::GetPeerName(SOCKADDR* address, int* length)
{
    return getpeername(m_hSocket, address, length) != SOCKET_ERROR ? TRUE : FALSE;
}

BOOL CAsyncSocket::GetSockName(CString& address, UINT& port)
{
    sockaddr_storage local{};
    int length = sizeof(local);
    if (!GetSockName(reinterpret_cast<SOCKADDR*>(&local), &length)) return FALSE;
    return AddressText(local, address, port);
}

BOOL CAsyncSocket::GetSockName(SOCKADDR* address, int* length)
{
    return getsockname(m_hSocket, address, length) != SOCKET_ERROR ? TRUE : FALSE;
}

BOOL CAsyncSocket::SetSockOpt(int option, const void* value, int length, int level)
{
    return setsockopt(m_hSocket, level, option, static_cast<const char*>(value), length) != SOCKET_ERROR ? TRUE : FALSE;
}

BOOL CAsyncSocket::GetSockOpt(int option, void* value, int* length, int level)
{
    return getsockopt(m_hSocket, level, option, static_cast<char*>(value), length) != SOCKET_ERROR ? TRUE : FALSE;
}

// Each call replaces the socket's earlier set of events; 0 ends the notifications, which Detach
// relies on.
BOOL CAsyncSocket::AsyncSelect(long events)
{
    CSocketThreadState* const state = CSocketThreadState::Current();
    const HWND window = state != nullptr ? state->SocketWindow() : nullptr;
    if (window == nullptr) {
        WSASetLastError(WSAENETDOWN);
        return FALSE;
    }
    return WSAAsyncSelect(m_hSocket, window, WM_SOCKET_NOTIFY, events) != SOCKET_ERROR ? TRUE : FALSE;
}

BOOL CAsyncSocket::IOCtl(long command, DWORD* argument)
{
    if (argument == nullptr) {
        WSASetLastError(WSAEFAULT);
        return FALSE;
    }
    // The system call works on an unsigned long, which may differ in type from DWORD. The caller's
    // value is replaced only on success.
    unsigned long value = *argument;
    if (ioctlsocket(m_hSocket, command, &value) == SOCKET_ERROR) return FALSE;
    *argument = static_cast<DWORD>(value);
    return TRUE;
}

int CAsyncSocket::GetLastError() { return WSAGetLastError(); }

// With dead set, answers whether dead messages for the handle are still outstanding; otherwise
// finds the live object. DoCallBack needs both answers, since one handle value can be in both maps
// at once.
CAsyncSocket* CAsyncSocket::LookupHandle(SOCKET socket, BOOL dead)
{
    CSocketThreadState* const state = CSocketThreadState::Current();
    if (state == nullptr) return nullptr;
    if (dead) {
        const auto found = state->m_deadSockets.find(socket);
        return found != state->m_deadSockets.end() && found->second.second > 0 ? found->second.first : nullptr;
    }
    const auto found = state->m_socketHandles.find(socket);
    return found != state->m_socketHandles.end() ? found->second : nullptr;
}

// Dead entries are counted because a handle value may be reused and closed again before the first
// dead message is processed. Two such closes give a count of 2, and the handle stays muted until
// both messages have been handled.
void CAsyncSocket::AttachHandle(SOCKET socket, CAsyncSocket* object, BOOL dead)
{
    CSocketThreadState* const state = CSocketThreadState::Current();
    if (state == nullptr) return;
    // Makes sure the window exists, as KillSocket later needs it to post the dead message.
    state->SocketWindow();
    if (dead) {
        auto& entry = state->m_deadSockets[socket];
        entry.first = object;
        ++entry.second;
    } else {
        state->m_socketHandles[socket] = object;
    }
}

void CAsyncSocket::DetachHandle(SOCKET socket, BOOL dead)
{
    CSocketThreadState* const state = CSocketThreadState::Current();
    if (state == nullptr) return;
    if (dead) {
        const auto found = state->m_deadSockets.find(socket);
        // A count of 2 drops to 1 and the entry stays; at 0 it is erased and the handle is heard
        // again.
        if (found != state->m_deadSockets.end() && --found->second.second <= 0) state->m_deadSockets.erase(found);
    } else {
        state->m_socketHandles.erase(socket);
    }
}

// The order matters: stop new events, forget the live object, mark the handle dead, then post.
// Events already queued lie ahead of the dead message and meet the marker; those of a later socket
// with the same handle value come after it and are delivered.
void CAsyncSocket::KillSocket(SOCKET socket, CAsyncSocket* object)
{
    CSocketThreadState* const state = CSocketThreadState::Current();
    if (state == nullptr) return;
    WSAAsyncSelect(socket, state->m_hSocketWindow, 0, 0);
    DetachHandle(socket, FALSE);
    // With no sink window no dead message could arrive to lift the marker, so none is set.
    if (state->m_hSocketWindow == nullptr) return;
    AttachHandle(socket, object, TRUE);
    // Without its dead message the handle would stay muted for good; better a stale notification.
    if (!PostMessageW(state->m_hSocketWindow, WM_SOCKET_DEAD, static_cast<WPARAM>(socket), 0)) {
        DetachHandle(socket, TRUE);
    }
}

// Delivers one notification: wParam is the handle, lParam packs the event and its error code. No
// case touches the object after its On... call, so a handler that deletes its own socket leaves
// nothing here using it.
void CAsyncSocket::DoCallBack(WPARAM wParam, LPARAM lParam)
{
    if (wParam == 0 && lParam == 0) return;
    const auto socket = static_cast<SOCKET>(wParam);
    // Queued before its socket was closed: it is not news for a socket that reuses the handle.
    if (LookupHandle(socket, TRUE) != nullptr) return;
    CAsyncSocket* const object = LookupHandle(socket, FALSE);
    // The handle was detached or never belonged to an object of this thread.
    if (object == nullptr) return;
    int error = WSAGETSELECTERROR(lParam);
    switch (WSAGETSELECTEVENT(lParam)) {
    case FD_READ: {
        // Bytes announced earlier may have been read meanwhile; then there is nothing to announce.
        DWORD waiting = 0;
        if (!object->IOCtl(static_cast<long>(FIONREAD), &waiting)) error = GetLastError();
        // An error is reported even when no bytes are waiting, otherwise the object would not hear
        // of it.
        if (waiting != 0 || error != 0) object->OnReceive(error);
        break;
    }
    case FD_WRITE: object->OnSend(error); break;
    case FD_OOB: object->OnOutOfBandData(error); break;
    case FD_ACCEPT: object->OnAccept(error); break;
    case FD_CONNECT: object->OnConnect(error); break;
    case FD_CLOSE: object->OnClose(error); break;
    default: break;
    }
}

// Empties the queue in order and returns how many entries it took, dropped notifications included.
int CAsyncSocket::ProcessAuxQueue()
{
    CSocketThreadState* const state = CSocketThreadState::Current();
    if (state == nullptr) return 0;
    int handled = 0;
    while (!state->m_notifications.empty()) {
        // Copied and removed before it is handled, because a handler may call this function again
        // or cause new entries; the message is then not delivered twice.
        const MSG message = state->m_notifications.front();
        state->m_notifications.pop_front();
        if (message.message == WM_SOCKET_NOTIFY) {
            DoCallBack(message.wParam, message.lParam);
        } else {
            // The dead message has caught up with everything queued before the close, so one
            // marker for its handle is lifted.
            DetachHandle(static_cast<SOCKET>(message.wParam), TRUE);
        }
        ++handled;
    }
    return handled;
}

// The empty defaults ignore the event together with its error code.
void CAsyncSocket::OnReceive(int) {}
void CAsyncSocket::OnSend(int) {}
void CAsyncSocket::OnOutOfBandData(int) {}
void CAsyncSocket::OnAccept(int) {}
void CAsyncSocket::OnConnect(int) {}
void CAsyncSocket::OnClose(int) {}

// Starts WinSock once per process, whichever thread comes first. Later calls return the stored
// outcome, so a failed start is not tried again.
BOOL AfxSocketInit(WSADATA* data)
{
    static std::once_flag started;
    static int result = 0;
    static WSADATA startup{};
    std::call_once(started, [] {
        result = WSAStartup(MAKEWORD(2, 2), &startup);
        // Cleanup is registered only after a successful start, so the two calls stay paired.
        if (result == 0) std::atexit(CleanupSockets);
    });
    if (data != nullptr) *data = startup;
    return result == 0 ? TRUE : FALSE;
}
