// Winsock basics: start-up and clean-up, the error number, address types and the text-to-address
// conversion. The socket calls join this header with the socket layer. Address structures are the
// system's own under their Windows names (AF_INET6 then has the system's value).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/Error.h"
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
