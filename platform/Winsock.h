// Winsock basics: start-up and clean-up, the error number, address types and the text-to-address
// conversion. The socket calls join this header with the socket layer. Address structures are the
// system's own under their Windows names (AF_INET6 then has the system's value).
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "platform/Error.h"
#include "platform/Window.h"
#include "platform/WinTypes.h"

using SOCKADDR = sockaddr;
using PSOCKADDR = sockaddr*;
using LPSOCKADDR = sockaddr*;
using SOCKADDR_IN = sockaddr_in;
using SOCKADDR_IN6 = sockaddr_in6;
using SOCKADDR_STORAGE = sockaddr_storage;
using ADDRESS_FAMILY = sa_family_t;
using LPINT = INT*;

constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSASYSNOTREADY = 10091;
constexpr int WSAVERNOTSUPPORTED = 10092;
constexpr int WSANOTINITIALISED = 10093;
constexpr int SOCKET_ERROR = -1;

constexpr int WSADESCRIPTION_LEN = 256;
constexpr int WSASYS_STATUS_LEN = 128;

struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char* lpVendorInfo;
    char szDescription[WSADESCRIPTION_LEN + 1];
    char szSystemStatus[WSASYS_STATUS_LEN + 1];
};
using LPWSADATA = WSADATA*;

struct WSAPROTOCOL_INFOW;
using LPWSAPROTOCOL_INFOW = WSAPROTOCOL_INFOW*;

// Counted: every successful start-up needs its clean-up. Versions below 1.0 are refused
// (WSAVERNOTSUPPORTED); the version granted is the one asked for, at most 2.2. The result is the
// error number (0 on success); the last error is not set.
int WSAStartup(WORD versionRequested, LPWSADATA data);
// SOCKET_ERROR with WSANOTINITIALISED when there was no start-up left to end.
int WSACleanup();
// The thread's last error, as on Windows.
int WSAGetLastError();
void WSASetLastError(int error);

// Numeric addresses only; no name is ever looked up. AF_INET takes "a.b.c.d" (also the shorter and hex
// or octal forms of the classic parser) with an optional ":port"; AF_INET6 takes "addr",
// "addr%scope", "[addr]" or "[addr]:port". The protocol info must be null. Anything else gives
// SOCKET_ERROR with WSAEINVAL; too small an address buffer WSAEFAULT and the size needed; no
// start-up WSANOTINITIALISED.
INT WSAStringToAddressW(LPCWSTR addressString, INT addressFamily, LPWSAPROTOCOL_INFOW protocolInfo, LPSOCKADDR address,
                        LPINT addressLength);

namespace platform::winsock {

// Test hook: while not 0, WSAStartup fails with this error.
void FailStartup(int error);

}  // namespace platform::winsock

// The transport protocols the system offers, as EnumProtocolsW lists them.
constexpr DWORD XP_CONNECTION_ORIENTED = 0x00000001;
constexpr DWORD XP_GUARANTEED_DELIVERY = 0x00000002;
constexpr DWORD XP_GUARANTEED_ORDER = 0x00000004;

struct PROTOCOL_INFOW {
    DWORD dwServiceFlags;
    INT iAddressFamily;
    INT iMaxSockAddr;
    INT iMinSockAddr;
    INT iSocketType;
    INT iProtocol;
    DWORD dwMessageSize;
    LPWSTR lpProtocol;
};

// The protocols of the zero-terminated list (null: all) into the buffer: the records, then their
// names. The count of records, or SOCKET_ERROR: ERROR_INSUFFICIENT_BUFFER with the size needed in
// bufferLength. Here TCP over IPv4 and TCP over IPv6, each while the system can make sockets of that
// family.
INT EnumProtocolsW(LPINT protocols, LPVOID buffer, LPDWORD bufferLength);

namespace platform::winsock {

// Test hook: EnumProtocolsW leaves the family out while hidden (AF_INET or AF_INET6).
void HideAddressFamily(int family, bool hidden);
// Test hook: while `error` (a Winsock number) is set, accept fails with it and leaves the connection
// waiting, as when the process has no descriptor free (WSAEMFILE); 0 ends it. The process's real
// limit would do the same, but the sanitizers' own checks need descriptors too.
void FailAccepts(int error);

}  // namespace platform::winsock

// The socket layer.
//
// A SOCKET is a type of its own, so the Winsock calls below and the system's calls of the same names
// never stand in for each other; sockets are made with WSASocketW (the system's socket() would miss the
// Winsock defaults). Every call sets the thread's last error to a Winsock number on failure. Winsock
// behaviour kept: sockets are not inherited by child processes; an AF_INET6 socket starts IPv6-only
// (IPV6_V6ONLY 1), so IPv4 and IPv6 listeners share a port; a port whose old connections still linger
// can be bound again (the system's SO_REUSEADDR is always on; it never lets two listeners share an
// address); send never raises a signal on a closed connection; a connect on a non-blocking socket never
// completes at once (WSAEWOULDBLOCK, the outcome arrives as FD_CONNECT or through SO_ERROR); options
// that take a BOOL accept 1 to 4 bytes.
enum class SOCKET : UINT_PTR {};
inline constexpr SOCKET INVALID_SOCKET = static_cast<SOCKET>(~UINT_PTR{0});

constexpr int WSAEINTR = 10004;
constexpr int WSAEBADF = 10009;
constexpr int WSAEACCES = 10013;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAEALREADY = 10037;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEDESTADDRREQ = 10039;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEPROTOTYPE = 10041;
constexpr int WSAENOPROTOOPT = 10042;
constexpr int WSAEPROTONOSUPPORT = 10043;
constexpr int WSAESOCKTNOSUPPORT = 10044;
constexpr int WSAEOPNOTSUPP = 10045;
constexpr int WSAEPFNOSUPPORT = 10046;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAENETRESET = 10052;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAEHOSTDOWN = 10064;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSATYPE_NOT_FOUND = 10109;
constexpr int WSAHOST_NOT_FOUND = 11001;
constexpr int WSATRY_AGAIN = 11002;
constexpr int WSANO_RECOVERY = 11003;
constexpr int WSANO_DATA = 11004;

constexpr int SD_RECEIVE = 0;
constexpr int SD_SEND = 1;
constexpr int SD_BOTH = 2;

constexpr long FD_READ = 0x01;
constexpr long FD_WRITE = 0x02;
constexpr long FD_OOB = 0x04;
constexpr long FD_ACCEPT = 0x08;
constexpr long FD_CONNECT = 0x10;
constexpr long FD_CLOSE = 0x20;
constexpr long FD_ALL_EVENTS = 0x3F;

constexpr LPARAM WSAMAKESELECTREPLY(WORD event, WORD error) { return static_cast<LPARAM>(MAKELONG(event, error)); }
constexpr WORD WSAGETSELECTEVENT(LPARAM lParam) { return LOWORD(static_cast<DWORD>(lParam)); }
constexpr WORD WSAGETSELECTERROR(LPARAM lParam) { return HIWORD(static_cast<DWORD>(lParam)); }

// Maps a POSIX errno value to its Winsock number.
int WSAErrorFromErrno(int err);

SOCKET WSASocketW(int addressFamily, int type, int protocol, LPWSAPROTOCOL_INFOW protocolInfo, unsigned group,
                  DWORD flags);
int closesocket(SOCKET s);
int bind(SOCKET s, const sockaddr* name, int nameLength);
int listen(SOCKET s, int backlog);
// An accepted socket takes over the listening socket's WSAAsyncSelect and its non-blocking mode.
SOCKET accept(SOCKET s, sockaddr* address, int* addressLength);
int connect(SOCKET s, const sockaddr* name, int nameLength);
int send(SOCKET s, const char* buffer, int length, int flags);
int send(SOCKET s, const void* buffer, int length, int flags);
int recv(SOCKET s, char* buffer, int length, int flags);
int recv(SOCKET s, void* buffer, int length, int flags);
int shutdown(SOCKET s, int how);
int getsockopt(SOCKET s, int level, int name, char* value, int* valueLength);
int setsockopt(SOCKET s, int level, int name, const char* value, int valueLength);
int getpeername(SOCKET s, sockaddr* name, int* nameLength);
int getsockname(SOCKET s, sockaddr* name, int* nameLength);
// FIONBIO (non-blocking on or off) and FIONREAD (bytes waiting).
int ioctlsocket(SOCKET s, long command, unsigned long* argument);

// Notifications of a socket as messages to a window: `message` with wParam the socket and lParam
// WSAMAKESELECTREPLY(event, error), posted from the window's own message loop. As with Winsock: the call
// makes the socket non-blocking and replaces an earlier selection (events 0 ends it; messages already
// queued stay); FD_READ, FD_ACCEPT and FD_OOB come once until recv, accept or recv with MSG_OOB is called
// again; FD_WRITE comes when the socket is connected and after a send failed with WSAEWOULDBLOCK;
// FD_CONNECT once per connect; FD_CLOSE once, when the peer's end of stream or reset is reached, so
// the data before it has been announced (and read) first.
int WSAAsyncSelect(SOCKET s, HWND window, UINT message, long events);

// Notifications of a socket through an event object, as with Winsock: WSAEventSelect records the
// network events and signals the (manual-reset) event; WSAEnumNetworkEvents takes the record with its
// error numbers and resets the event. An event is recorded once until re-enabled: FD_READ by recv,
// FD_WRITE by a send that failed with WSAEWOULDBLOCK; FD_CONNECT once per connect (then FD_WRITE when
// it succeeded), FD_CLOSE once, when the peer's end of stream or reset is reached with no data left
// before it. The selection makes the socket non-blocking and replaces a WSAAsyncSelect; events 0 ends
// it, and so does closesocket. Waiting on a selected event notices the socket within about 10 ms.
using WSAEVENT = HANDLE;
inline WSAEVENT const WSA_INVALID_EVENT = nullptr;
constexpr DWORD WSA_INFINITE = INFINITE;
constexpr DWORD WSA_WAIT_EVENT_0 = WAIT_OBJECT_0;
constexpr DWORD WSA_WAIT_TIMEOUT = WAIT_TIMEOUT;
constexpr DWORD WSA_WAIT_FAILED = WAIT_FAILED;
constexpr DWORD WSA_MAXIMUM_WAIT_EVENTS = MAXIMUM_WAIT_OBJECTS;
constexpr int WSA_INVALID_HANDLE = 6;
constexpr int FD_READ_BIT = 0;
constexpr int FD_WRITE_BIT = 1;
constexpr int FD_OOB_BIT = 2;
constexpr int FD_ACCEPT_BIT = 3;
constexpr int FD_CONNECT_BIT = 4;
constexpr int FD_CLOSE_BIT = 5;
constexpr int FD_MAX_EVENTS = 10;

struct WSANETWORKEVENTS {
    long lNetworkEvents;
    int iErrorCode[FD_MAX_EVENTS];
};
using LPWSANETWORKEVENTS = WSANETWORKEVENTS*;

WSAEVENT WSACreateEvent();
BOOL WSACloseEvent(WSAEVENT event);
BOOL WSASetEvent(WSAEVENT event);
BOOL WSAResetEvent(WSAEVENT event);
// Wait-any over event handles (waitAll must be FALSE; alertable waits are not offered): the index of
// the lowest signalled one, WSA_WAIT_TIMEOUT, or WSA_WAIT_FAILED with the error.
DWORD WSAWaitForMultipleEvents(DWORD count, const WSAEVENT* events, BOOL waitAll, DWORD timeout, BOOL alertable);
// The event must come from WSACreateEvent.
int WSAEventSelect(SOCKET s, WSAEVENT event, long networkEvents);
int WSAEnumNetworkEvents(SOCKET s, WSAEVENT event, LPWSANETWORKEVENTS networkEvents);

// Numeric addresses only, no name is looked up. 1 on success, 0 for text that is not an address of
// the family, -1 with WSAEAFNOSUPPORT for another family.
INT InetPtonW(INT family, LPCWSTR text, void* address);
// Null with WSAEINVAL for too small a buffer or another family.
LPCWSTR InetNtopW(INT family, const void* address, LPWSTR buffer, std::size_t bufferCount);

struct ADDRINFOW {
    int ai_flags;
    int ai_family;
    int ai_socktype;
    int ai_protocol;
    std::size_t ai_addrlen;
    LPWSTR ai_canonname;
    sockaddr* ai_addr;
    ADDRINFOW* ai_next;
};
using PADDRINFOW = ADDRINFOW*;

// Names to addresses through the system's resolver (the AI_ flags are the system's); the list is freed
// with FreeAddrInfoW. 0, or a Winsock number that is also the last error (WSAHOST_NOT_FOUND for an
// unknown name).
INT GetAddrInfoW(LPCWSTR node, LPCWSTR service, const ADDRINFOW* hints, PADDRINFOW* result);
void FreeAddrInfoW(PADDRINFOW info);
