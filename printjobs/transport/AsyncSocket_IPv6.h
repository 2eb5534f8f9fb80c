// Sockets with IPv6 and host-name connects. The framework's sockets make and connect IPv4 sockets
// only; these subclasses add IPv6 addresses and names resolved through GetAddrInfoW and keep the
// framework's behaviour for everything else, so notifications keep arriving on the socket window of
// the thread that made the socket. Every operation leaves the thread's socket error as the failing
// call set it.
#pragma once

#include <cstddef>
#include <vector>

#include "classlib/AsyncSocket.h"
#include "classlib/Socket.h"

class CSocketAnyConnector {
public:
    // Resolves `host` and connects a new blocking socket to the first of its addresses that accepts.
    // TRUE with the connected socket (the caller owns it); FALSE when the name does not resolve or no
    // address accepts.
    static BOOL ConnectAnyWithGetAddrInfoW(LPCWSTR host, UINT port, SOCKET& connected);
};

// One resolved stream address of a host.
struct CResolvedAddress {
    SOCKADDR_STORAGE address{};
    int length = 0;
    int Family() const { return address.ss_family; }
};

// Resolves `host` (a name or a numeric address of either family) for a TCP connect to `port`, in the
// resolver's order, keeping IPv4 and IPv6 addresses only. 0, or the resolver's error.
int ResolveStreamAddresses(LPCWSTR host, UINT port, std::vector<CResolvedAddress>& addresses);

// Sets what a listening socket needs before its bind: the port may be bound again while old
// connections on it linger, and an IPv6 socket serves IPv6 only, so that the IPv4 and IPv6 listeners of
// one port coexist. FALSE with the socket error.
BOOL PrepareListeningSocket(SOCKET socket, int family);

class CAsyncSocket_IPv6 : public CAsyncSocket {
public:
    // The framework's IPv4 create first; when that fails, an IPv6 socket for the same port and address.
    BOOL Create(UINT port = 0, int type = SOCK_STREAM, long events = FD_ALL_EVENTS, LPCWSTR address = nullptr);
    // An IPv6 socket bound to the port and the numeric address (empty or null: any address).
    BOOL CreateIpv6(UINT port, int type, LPCWSTR address);
    // Starts connecting to the host's addresses one after the other without blocking the thread: TRUE
    // with WSAEWOULDBLOCK while an attempt is in progress. The outcome arrives as OnConnect; a derived
    // class's OnConnect passes a failed outcome to ConnectNextAddress first.
    BOOL Connect(LPCWSTR host, UINT port);

protected:
    // A failed attempt with addresses of the host left starts the next one: TRUE, and this outcome is
    // not the connect's. FALSE when the outcome is final (success, or no address left).
    BOOL ConnectNextAddress(int error);

private:
    // Connects the socket (of the address's family, made anew when needed) to the address; TRUE while
    // the attempt is in progress.
    BOOL StartAttempt(const CResolvedAddress& target);
    // Starts the attempts from m_nNextAddress on; TRUE once one is in progress.
    BOOL StartNextAttempt();

    long m_lEvents = FD_ALL_EVENTS;
    int m_nType = SOCK_STREAM;
    std::vector<CResolvedAddress> m_connectAddresses;
    std::size_t m_nNextAddress = 0;
    CString m_strConnectHost;
    UINT m_nConnectPort = 0;
};

class CSocket_IPv6 : public CSocket {
public:
    // A stream socket bound to the port and the address (null or empty: all addresses). An IPv6
    // address literal switches the object to IPv6 for good.
    BOOL Create(UINT port = 0, int type = SOCK_STREAM, LPCWSTR address = nullptr);
    // Blocking: the host's addresses one after the other, else the framework's own connect.
    BOOL Connect(LPCWSTR host, UINT port);

    int GetAddressFamily() const { return m_nAddressFamily; }

protected:
    int m_nAddressFamily = AF_INET;
};
