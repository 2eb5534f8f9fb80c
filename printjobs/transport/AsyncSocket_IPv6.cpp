/*
 * Resolves host names to IPv4 and IPv6 addresses, and creates, binds and connects sockets of
 * either family on top of the framework's classes. Both connect paths share one resolver: the
 * asynchronous one keeps the address list and a cursor in the object and moves on as attempts
 * fail, while the blocking one walks the list within a single call and hands the connected socket
 * to the object. Clean-up calls can overwrite the thread's socket error, so failure paths save it
 * before closing a socket and set it again afterwards.
 */
#include "printjobs/transport/AsyncSocket_IPv6.h"

#include <cstring>
#include <string>

#include "foundation/log/DebugLog.h"

namespace {

// Keeps the socket error of the call that failed across the clean-up that follows it.
void CloseKeepingError(SOCKET socket)
{
    const int error = WSAGetLastError();
    closesocket(socket);
    WSASetLastError(error);
}

const char16_t* Shown(LPCWSTR address) { return address != nullptr && *address != 0 ? address : u"n/a"; }

}  // namespace

// A result of 0 can still come with an empty list, when the resolver names no IPv4 or IPv6 address
// that fits, so callers must handle that case apart from a failure. An error is both returned and
// left as the thread's socket error.
int ResolveStreamAddresses(LPCWSTR host, UINT port, std::vector<CResolvedAddress>& addresses)
{
    addresses.clear();
    // A null host would otherwise resolve to the loopback address, so a missing name is an error
    // here and not a connect to this machine. Port 65535 passes, 65536 does not.
    if (host == nullptr || *host == 0 || port > 0xFFFF) {
        WSASetLastError(WSAEINVAL);
        return WSAEINVAL;
    }
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    const std::u16string service = platform::Utf8ToUtf16(std::to_string(port));
    PADDRINFOW found = nullptr;
    const int result = GetAddrInfoW(host, service.c_str(), &hints, &found);
    if (result != 0) {
        if (found != nullptr) FreeAddrInfoW(found);
        WSASetLastError(result);
        return result;
    }
    for (const ADDRINFOW* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
        // The size check keeps the copy below inside the fixed storage. The entry's own length is
        // kept as well, because connect wants the size of the actual address type (16 bytes for
        // IPv4, 28 for IPv6), not that of the storage.
        if (entry->ai_addr == nullptr || entry->ai_addrlen > sizeof(SOCKADDR_STORAGE)) continue;
        CResolvedAddress address;
        std::memcpy(&address.address, entry->ai_addr, entry->ai_addrlen);
        address.length = static_cast<int>(entry->ai_addrlen);
        addresses.push_back(address);
    }
    FreeAddrInfoW(found);
    return 0;
}

// Both options act on the bind that follows, so this must run between making the socket and
// binding it. On failure the socket stays open and remains the caller's to close.
BOOL PrepareListeningSocket(SOCKET socket, int family)
{
    const DWORD on = 1;
    if (setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof(on)) == SOCKET_ERROR) {
        return FALSE;
    }
    if (family == AF_INET6 &&
        setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&on), sizeof(on)) == SOCKET_ERROR) {
        return FALSE;
    }
    return TRUE;
}

BOOL CSocketAnyConnector::ConnectAnyWithGetAddrInfoW(LPCWSTR host, UINT port, SOCKET& connected)
{
    connected = INVALID_SOCKET;
    QV_TRACE(8, "CSocketAnyConnector::ConnectAnyWithGetAddrInfoW", "Connecting via GetAddrInfoW to [%s]:%lu...",
             Shown(host), port);
    std::vector<CResolvedAddress> addresses;
    const int resolved = ResolveStreamAddresses(host, port, addresses);
    if (resolved != 0) {
        QV_TRACE(1, "CSocketAnyConnector::ConnectAnyWithGetAddrInfoW", "   GetAddrInfoW failed with error: %d", resolved);
        WSASetLastError(resolved);
        return FALSE;
    }
    // Reported as it stands only when the list is empty and no attempt ran. Otherwise the last
    // failure wins: if the first address times out and the second refuses, the caller sees the
    // refusal.
    int lastError = WSAECONNREFUSED;
    for (const CResolvedAddress& target : addresses) {
        // Each address gets a socket of its own, since the family is fixed when a socket is made
        // and a failed one is not used again.
        const SOCKET socket = WSASocketW(target.Family(), SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
        // A family this machine cannot make sockets for costs only that address; the rest of the
        // list is still tried.
        if (socket == INVALID_SOCKET) {
            lastError = WSAGetLastError();
            QV_TRACE(1, "CSocketAnyConnector::ConnectAnyWithGetAddrInfoW",
                     "   Could not create a socket for address family: %d  error: %d", target.Family(), lastError);
            continue;
        }
        if (connect(socket, reinterpret_cast<const sockaddr*>(&target.address), target.length) != SOCKET_ERROR) {
            QV_TRACE(4, "CSocketAnyConnector::ConnectAnyWithGetAddrInfoW",
                     "   Connection via family %d successfully established to: [%s]:%lu", target.Family(), host, port);
            connected = socket;
            return TRUE;
        }
        // Read before the trace and closesocket, either of which may change the thread's error.
        lastError = WSAGetLastError();
        QV_TRACE(2, "CSocketAnyConnector::ConnectAnyWithGetAddrInfoW",
                 "   Failed to connect socket to [%s]:%lu (address family: %d) error: %d", host, port, target.Family(),
                 lastError);
        closesocket(socket);
    }
    QV_TRACE(1, "CSocketAnyConnector::ConnectAnyWithGetAddrInfoW",
             "   No Connection for any of the addresses of GetAddrInfoW established!");
    WSASetLastError(lastError);
    return FALSE;
}

BOOL CAsyncSocket_IPv6::Create(UINT port, int type, long events, LPCWSTR address)
{
    QV_TRACE(8, "CAsyncSocket_IPv6::Create",
             "CAsyncSocket_IPv6::Create for port %d; type %d; address <%s>) (first via IPv4 then IPv6)", port, type,
             Shown(address));
    // Kept because StartAttempt may have to replace this socket during a connect and makes the new
    // one with the same type and events.
    m_lEvents = events;
    m_nType = type;
    const LPCWSTR bound = address != nullptr && *address != 0 ? address : nullptr;
    const BOOL created = CAsyncSocket::Create(port, type, events, bound);
    QV_TRACE(8, "CAsyncSocket_IPv6::Create",
             "   CAsyncSocket::Create via IPv4 %s successfully done: '%s':%lu (last error: 0x%x)", created ? "" : "not",
             Shown(address), port, created ? 0 : WSAGetLastError());
    if (created) return TRUE;
    // Reached after a failure of any kind, not only for an IPv6 literal such as ::1. An IPv4
    // literal that failed above ends here with WSAEINVAL, because CreateIpv6 cannot parse it.
    return CreateIpv6(port, type, address);
}

BOOL CAsyncSocket_IPv6::CreateIpv6(UINT port, int type, LPCWSTR address)
{
    SOCKADDR_IN6 local{};
    local.sin6_family = AF_INET6;
    local.sin6_port = htons(static_cast<uint16_t>(port));
    local.sin6_addr = in6addr_any;
    // The port field holds 16 bits, so without the range check 65537 would be bound as port 1.
    // With no address given, the wildcard set above stays in place.
    if (port > 0xFFFF ||
        (address != nullptr && *address != 0 && InetPtonW(AF_INET6, address, &local.sin6_addr) != 1)) {
        QV_TRACE(1, "CAsyncSocket_IPv6::CreateIpv6",
                 "   CreateIpv6:Failed to convert an IPv6 network address into its binary form. Address [%s]:%lu error: %d",
                 Shown(address), port, WSAEINVAL);
        WSASetLastError(WSAEINVAL);
        return FALSE;
    }
    const SOCKET socket = WSASocketW(AF_INET6, type, IPPROTO_TCP, nullptr, 0, 0);
    if (socket == INVALID_SOCKET) return FALSE;
    if (bind(socket, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) == SOCKET_ERROR) {
        CloseKeepingError(socket);
        return FALSE;
    }
    // The object's earlier socket goes only once the new one is bound; a failure before this point
    // leaves it as it was.
    if (m_hSocket != INVALID_SOCKET) CAsyncSocket::Close();
    if (!Attach(socket, FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE)) {
        const int error = WSAGetLastError();
        CAsyncSocket::Close();
        WSASetLastError(error);
        return FALSE;
    }
    QV_TRACE(8, "CAsyncSocket_IPv6::CreateIpv6", "   CreateIpv6:IPv6 socket bound for [%s]:%d ", Shown(address), port);
    return TRUE;
}

BOOL CAsyncSocket_IPv6::Connect(LPCWSTR host, UINT port)
{
    QV_TRACE(8, "CAsyncSocket_IPv6::Connect", "CAsyncSocket_IPv6 about to connect to [%s]:%d)", Shown(host), port);
    // The caller's string may be gone when a later attempt starts from a connect notification, so
    // the object holds its own copy for the traces.
    m_strConnectHost = host != nullptr ? host : u"";
    m_nConnectPort = port;
    m_nNextAddress = 0;
    const int resolved = ResolveStreamAddresses(host, port, m_connectAddresses);
    if (resolved != 0) {
        QV_TRACE(1, "CAsyncSocket_IPv6::Connect", "   GetAddrInfoW failed with error: %d", resolved);
        WSASetLastError(resolved);
        return FALSE;
    }
    // The name resolved but gave no usable address. Caught here so that the caller gets a host
    // error and not the refusal StartNextAttempt reports for an exhausted list.
    if (m_connectAddresses.empty()) {
        WSASetLastError(WSAHOST_NOT_FOUND);
        return FALSE;
    }
    return StartNextAttempt();
}

BOOL CAsyncSocket_IPv6::StartNextAttempt()
{
    int lastError = WSAECONNREFUSED;
    while (m_nNextAddress < m_connectAddresses.size()) {
        // The cursor moves on before the attempt, so no address is tried twice. With three
        // addresses, if the first fails at once and the second is in progress, the cursor stands
        // at 2 and a failed outcome later continues with the third.
        const CResolvedAddress target = m_connectAddresses[m_nNextAddress++];
        if (StartAttempt(target)) return TRUE;
        lastError = WSAGetLastError();
        QV_TRACE(2, "CAsyncSocket_IPv6::Connect", "   Failed to connect socket to [%s]:%lu (address family: %d) error: %d",
                 m_strConnectHost, m_nConnectPort, target.Family(), lastError);
    }
    // An empty list also makes a later ConnectNextAddress treat the outcome as final.
    m_connectAddresses.clear();
    WSASetLastError(lastError);
    return FALSE;
}

BOOL CAsyncSocket_IPv6::StartAttempt(const CResolvedAddress& target)
{
    sockaddr_storage local{};
    int localLength = sizeof(local);
    // An existing socket is used only if its local address can be read and has the target's
    // family. Winsock's getsockname fails on a socket that is not bound yet, so such a socket is
    // replaced too.
    const bool sameFamily = m_hSocket != INVALID_SOCKET &&
                            getsockname(m_hSocket, reinterpret_cast<sockaddr*>(&local), &localLength) != SOCKET_ERROR &&
                            local.ss_family == target.Family();
    if (!sameFamily) {
        // A socket of the other family, or one whose earlier attempt failed, cannot try this address.
        if (m_hSocket != INVALID_SOCKET) CAsyncSocket::Close();
        if (!Socket(m_nType, m_lEvents, IPPROTO_TCP, target.Family())) return FALSE;
    }
    if (CAsyncSocket::Connect(reinterpret_cast<const SOCKADDR*>(&target.address), target.length)) return TRUE;
    // WSAEWOULDBLOCK is the normal answer of a non-blocking connect: the attempt is running and
    // its outcome comes as a notification. Other errors end this attempt at once.
    if (WSAGetLastError() != WSAEWOULDBLOCK) {
        // This socket has seen a failed connect; the next attempt starts on a fresh one.
        const int error = WSAGetLastError();
        CAsyncSocket::Close();
        WSASetLastError(error);
        return FALSE;
    }
    QV_TRACE(8, "CAsyncSocket_IPv6::Connect", "   Connecting via family %d to [%s]:%lu", target.Family(),
             m_strConnectHost, m_nConnectPort);
    return TRUE;
}

BOOL CAsyncSocket_IPv6::ConnectNextAddress(int error)
{
    // Success discards the remaining addresses, so a later error on the established connection
    // cannot start a connect to another one.
    if (error == 0 || m_nNextAddress >= m_connectAddresses.size()) {
        m_connectAddresses.clear();
        return FALSE;
    }
    QV_TRACE(2, "CAsyncSocket_IPv6::Connect", "   Failed to connect socket to [%s]:%lu error: %d, trying the next address",
             m_strConnectHost, m_nConnectPort, error);
    // The failed socket is closed before the next one is made.
    CAsyncSocket::Close();
    // When this fails too, the thread's socket error is that of the last address tried, which can
    // differ from the error passed in.
    if (StartNextAttempt()) return TRUE;
    return FALSE;
}

BOOL CSocket_IPv6::Create(UINT port, int type, LPCWSTR address)
{
    QV_TRACE(8, "CSocket_IPv6::Create", "CSocket_IPv6 about to create socket for <%s:%d> (family %d)", Shown(address),
             port, m_nAddressFamily);
    const bool hasAddress = address != nullptr && *address != 0;
    if (hasAddress && m_nAddressFamily != AF_INET6) {
        in6_addr probe{};
        // The parsed value is thrown away; only whether the text is an IPv6 literal matters here.
        // The address is parsed again below for the bind.
        if (InetPtonW(AF_INET6, address, &probe) == 1) {
            m_nAddressFamily = AF_INET6;
            QV_TRACE(8, "CSocket_IPv6::Create", "   IPv6 address was detected: '%s'  changing address family to <%d> ...",
                     address, m_nAddressFamily);
        }
    }
    if (m_nAddressFamily != AF_INET6) {
        // Done step by step because the options have to be set between making the socket and
        // binding it. The chain stops at the first step that fails, and the clean-up below closes
        // whatever was made.
        if (Socket(SOCK_STREAM, FD_ALL_EVENTS, 0, AF_INET) && PrepareListeningSocket(m_hSocket, AF_INET) &&
            Bind(port, hasAddress ? address : nullptr)) {
            QV_TRACE(8, "CSocket_IPv6::Create", "   IPv4 socket bound for <%s:%d> (family %d)", Shown(address), port,
                     m_nAddressFamily);
            return TRUE;
        }
        const int error = WSAGetLastError();
        if (m_hSocket != INVALID_SOCKET) CAsyncSocket::Close();
        WSASetLastError(error);
        QV_TRACE(1, "CSocket_IPv6::Create", "   Failed to create socket for IPv4 '%s':%lu (address family: %d)",
                 Shown(address), port, m_nAddressFamily);
        return FALSE;
    }
    SOCKADDR_IN6 local{};
    local.sin6_family = AF_INET6;
    local.sin6_port = htons(static_cast<uint16_t>(port));
    local.sin6_addr = in6addr_any;
    if (port > 0xFFFF || (hasAddress && InetPtonW(AF_INET6, address, &local.sin6_addr) != 1)) {
        QV_TRACE(1, "CSocket_IPv6::Create",
                 "   Failed to convert an IPv6 network address into its binary form. Address '%s':%lu error: %d",
                 Shown(address), port, WSAEINVAL);
        WSASetLastError(WSAEINVAL);
        return FALSE;
    }
    const SOCKET socket = WSASocketW(AF_INET6, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
    if (socket == INVALID_SOCKET) {
        QV_TRACE(1, "CSocket_IPv6::Create", "   Failed to create socket for IPv6 '%s':%lu (address family: %d) error: %d",
                 Shown(address), port, m_nAddressFamily, WSAGetLastError());
        return FALSE;
    }
    if (!PrepareListeningSocket(socket, AF_INET6) ||
        bind(socket, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) == SOCKET_ERROR) {
        const int error = WSAGetLastError();
        QV_TRACE(1, "CSocket_IPv6::Create", "   Failed to bind socket for IPv6 '%s':%lu (address family: %d) error: %d",
                 Shown(address), port, m_nAddressFamily, error);
        closesocket(socket);
        WSASetLastError(error);
        return FALSE;
    }
    if (m_hSocket != INVALID_SOCKET) CAsyncSocket::Close();
    if (!Attach(socket, FD_ALL_EVENTS)) {
        const int error = WSAGetLastError();
        CAsyncSocket::Close();
        WSASetLastError(error);
        return FALSE;
    }
    QV_TRACE(8, "CSocket_IPv6::Create", "   IPv6 socket bound for <%s:%d> (family %d)", Shown(address), port,
             m_nAddressFamily);
    return TRUE;
}

BOOL CSocket_IPv6::Connect(LPCWSTR host, UINT port)
{
    QV_TRACE(8, "CSocket_IPv6::Connect", "CSocket_IPv6 about to connect to <%s:%d>)", Shown(host), port);
    SOCKET connected = INVALID_SOCKET;
    if (CSocketAnyConnector::ConnectAnyWithGetAddrInfoW(host, port, connected)) {
        // The connected socket takes the place of any socket the object held, including one bound
        // by Create.
        if (m_hSocket != INVALID_SOCKET) CAsyncSocket::Close();
        sockaddr_storage local{};
        int length = sizeof(local);
        if (getsockname(connected, reinterpret_cast<sockaddr*>(&local), &length) != SOCKET_ERROR) {
            // The family follows the address that accepted, so a later Create on this object
            // starts from that family.
            m_nAddressFamily = local.ss_family;
        }
        if (Attach(connected, FD_ALL_EVENTS)) return TRUE;
        const int error = WSAGetLastError();
        // Attach can fail before or after the object has taken the handle. If the object holds it,
        // its own Close must release it; otherwise it is still local and is closed directly.
        // Either way it is closed once.
        if (m_hSocket != INVALID_SOCKET) {
            CAsyncSocket::Close();
        } else {
            closesocket(connected);
        }
        WSASetLastError(error);
        return FALSE;
    }
    // The framework's connect needs an existing socket. Without one, the error of the failed
    // resolve or of the last address stands as the result.
    if (m_hSocket == INVALID_SOCKET) return FALSE;
    // Clears the error of the attempts above, so that what is read after the fallback does not
    // come from them.
    WSASetLastError(0);
    const BOOL result = CSocket::Connect(host, port);
    QV_TRACE(8, "CSocket_IPv6::Connect", "   Connection via IPv4 %s successfully established: '%s':%lu (last error: 0x%x)",
             result ? "" : "not", Shown(host), port, result ? 0 : WSAGetLastError());
    return result;
}
