// The framework's asynchronous socket. Each thread that makes sockets has a hidden socket window; the
// socket's events arrive there as WM_SOCKET_NOTIFY (wParam the socket, lParam WSAMAKESELECTREPLY) and
// are handed to the virtual On... functions of the object that holds the socket, on that thread.
//
// Closing a socket posts WM_SOCKET_DEAD for its handle. Until that message is handled, notifications for
// the handle are dropped: they were queued before the close, and the system may already have given the
// handle to a new socket.
#pragma once

#include <deque>
#include <map>

#include "classlib/Object.h"
#include "classlib/String.h"
#include "platform/Window.h"
#include "platform/Winsock.h"

constexpr UINT WM_SOCKET_NOTIFY = 0x0373;
constexpr UINT WM_SOCKET_DEAD = 0x0374;

class CAsyncSocket;

// The socket state of one thread.
class CSocketThreadState {
public:
    // The calling thread's state, made on first use; null while the thread is ending.
    static CSocketThreadState* Current();

    CSocketThreadState() = default;
    CSocketThreadState(const CSocketThreadState&) = delete;
    CSocketThreadState& operator=(const CSocketThreadState&) = delete;
    ~CSocketThreadState();

    // The hidden window that receives this thread's socket notifications (made on first use).
    HWND SocketWindow();

    HWND m_hSocketWindow = nullptr;
    std::map<SOCKET, CAsyncSocket*> m_socketHandles;
    // Closed handles whose WM_SOCKET_DEAD is still queued, with how many such closes there were.
    std::map<SOCKET, std::pair<CAsyncSocket*, int>> m_deadSockets;
    // Notifications put aside while a blocking call waited, in arrival order.
    std::deque<MSG> m_notifications;
};

class CAsyncSocket : public CObject {
    DECLARE_DYNAMIC(CAsyncSocket)
public:
    enum { receives = SD_RECEIVE, sends = SD_SEND, both = SD_BOTH };

    CAsyncSocket();
    CAsyncSocket(const CAsyncSocket&) = delete;
    CAsyncSocket& operator=(const CAsyncSocket&) = delete;
    // Closes the socket if it is still open.
    ~CAsyncSocket() override;

    operator SOCKET() const { return m_hSocket; }

    // An IPv4 socket bound to `port` (0: any) and the numeric address (null: all addresses), selecting
    // `events`. IPv6 sockets are made with Socket(..., AF_INET6) and Bind, or attached.
    BOOL Create(UINT port = 0, int type = SOCK_STREAM, long events = FD_ALL_EVENTS, LPCWSTR address = nullptr);
    BOOL Socket(int type = SOCK_STREAM, long events = FD_ALL_EVENTS, int protocol = 0, int family = AF_INET);
    // Takes over a socket handle (for example one accepted by another object) with these events.
    BOOL Attach(SOCKET socket, long events = FD_ALL_EVENTS);
    // Gives up the handle without closing it; INVALID_SOCKET when its notifications could not be ended.
    SOCKET Detach();

    // The numeric address is read in the socket's own family; a name is refused with WSAEINVAL.
    BOOL Bind(UINT port, LPCWSTR address = nullptr);
    BOOL Bind(const SOCKADDR* address, int length);
    BOOL Listen(int backlog = 5);
    virtual BOOL Accept(CAsyncSocket& connected, SOCKADDR* address = nullptr, int* length = nullptr);
    // Host as a numeric address of the socket's family or as a name, which is looked up. FALSE with
    // WSAEWOULDBLOCK while connecting; OnConnect tells the outcome.
    BOOL Connect(LPCWSTR host, UINT port);
    BOOL Connect(const SOCKADDR* address, int length);
    // Result as recv/send: the count, 0 at the peer's end of stream, SOCKET_ERROR with the last error.
    virtual int Receive(void* buffer, int length, int flags = 0);
    virtual int Send(const void* buffer, int length, int flags = 0);
    virtual void Close();
    BOOL ShutDown(int how = sends);

    // Numeric address text and port, never a looked-up name.
    BOOL GetPeerName(CString& address, UINT& port);
    BOOL GetPeerName(SOCKADDR* address, int* length);
    BOOL GetSockName(CString& address, UINT& port);
    BOOL GetSockName(SOCKADDR* address, int* length);

    BOOL SetSockOpt(int option, const void* value, int length, int level = SOL_SOCKET);
    BOOL GetSockOpt(int option, void* value, int* length, int level = SOL_SOCKET);
    BOOL AsyncSelect(long events = FD_ALL_EVENTS);
    BOOL IOCtl(long command, DWORD* argument);

    static int GetLastError();

    static CAsyncSocket* FromHandle(SOCKET socket) { return LookupHandle(socket, FALSE); }
    static CAsyncSocket* LookupHandle(SOCKET socket, BOOL dead = FALSE);
    static void AttachHandle(SOCKET socket, CAsyncSocket* object, BOOL dead = FALSE);
    static void DetachHandle(SOCKET socket, BOOL dead = FALSE);
    // Ends the socket's notifications and queues its WM_SOCKET_DEAD.
    static void KillSocket(SOCKET socket, CAsyncSocket* object);
    // Hands one notification to the object of its socket.
    static void DoCallBack(WPARAM wParam, LPARAM lParam);
    // Handles the notifications put aside during blocking calls; the number handled.
    static int ProcessAuxQueue();

    SOCKET m_hSocket;

protected:
    virtual void OnReceive(int error);
    virtual void OnSend(int error);
    virtual void OnOutOfBandData(int error);
    virtual void OnAccept(int error);
    virtual void OnConnect(int error);
    virtual void OnClose(int error);

    virtual BOOL ConnectHelper(const SOCKADDR* address, int length);

    friend class CSocket;

private:
    int Family() const;
    static BOOL AddressText(const sockaddr_storage& address, CString& text, UINT& port);
};

// Starts the socket library for the process once.
BOOL AfxSocketInit(WSADATA* data = nullptr);
