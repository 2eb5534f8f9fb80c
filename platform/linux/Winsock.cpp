/*
 * Provides a small part of the Winsock API on top of Linux sockets: a startup count, conversion of
 * numeric text to socket addresses, and a listing of TCP protocols. WSAStartup and WSACleanup
 * raise and lower the count under a mutex, and WSAStringToAddressW refuses to work while it is
 * zero. From there the text goes to the IPv4 or IPv6 parser, and CopyAddress hands the parsed
 * result to the caller. EnumProtocolsW instead probes the system for each address family. Atomic
 * switches can force a startup error or hide a family.
 */
#include "platform/Winsock.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Text.h"

namespace platform::winsock {
namespace {

// Guards g_startups only; the forced error and the hide switches are atomics, read without this
// lock.
std::mutex g_lock;
unsigned g_startups = 0;
std::atomic<int> g_failStartup{0};

bool Started()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_startups > 0;
}

// A decimal port of 0 to 65535.
bool ParsePort(const std::string& text, in_port_t& port)
{
    if (text.empty() || text.size() > 5) return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return false;
    port = htons(static_cast<uint16_t>(value));
    return true;
}

bool ParseIpv4(const std::string& text, sockaddr_in& out)
{
    std::string host = text;
    in_port_t port = 0;
    const std::size_t colon = text.find(':');
    if (colon != std::string::npos) {
        host = text.substr(0, colon);
        if (!ParsePort(text.substr(colon + 1), port)) return false;
    }
    // inet_aton stops quietly at a blank; only the characters of its number forms may pass.
    if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEFxX.") != std::string::npos) return false;
    in_addr addr{};
    if (::inet_aton(host.c_str(), &addr) == 0) return false;
    out = sockaddr_in{};
    out.sin_family = AF_INET;
    out.sin_port = port;
    out.sin_addr = addr;
    return true;
}

// A port is accepted only after brackets, since a bare IPv6 address has colons of its own:
// "[fe80::1%3]:80" gives address fe80::1, scope 3 and port 80.
bool ParseIpv6(const std::string& text, sockaddr_in6& out)
{
    std::string host = text;
    in_port_t port = 0;
    if (!text.empty() && text[0] == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos) return false;
        host = text.substr(1, close - 1);
        const std::string rest = text.substr(close + 1);
        if (!rest.empty() && (rest[0] != ':' || !ParsePort(rest.substr(1), port))) return false;
    }
    uint32_t scope = 0;
    const std::size_t percent = host.find('%');
    if (percent != std::string::npos) {
        const std::string digits = host.substr(percent + 1);
        // Nine digits at most fit in 32 bits and keep std::stoul from throwing. The scope must be
        // a number; an interface name is refused.
        if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        scope = static_cast<uint32_t>(std::stoul(digits));
        // inet_pton does not accept a scope suffix, so it is cut off first.
        host.resize(percent);
    }
    in6_addr addr{};
    if (host.empty() || ::inet_pton(AF_INET6, host.c_str(), &addr) != 1) return false;
    out = sockaddr_in6{};
    out.sin6_family = AF_INET6;
    out.sin6_port = port;
    out.sin6_addr = addr;
    out.sin6_scope_id = scope;
    return true;
}

template <typename Address>
INT CopyAddress(const Address& parsed, LPSOCKADDR address, LPINT addressLength)
{
    const INT needed = static_cast<INT>(sizeof(Address));
    // When the caller's buffer is too small, nothing is copied and the length is set to the size
    // needed for a second try.
    if (*addressLength < needed) {
        *addressLength = needed;
        SetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    std::memcpy(address, &parsed, sizeof(Address));
    *addressLength = needed;
    return 0;
}

}  // namespace

// A nonzero code makes later WSAStartup calls return it without counting a startup, until 0 is
// stored again.
void FailStartup(int error) { g_failStartup.store(error); }

}  // namespace platform::winsock

using namespace platform::winsock;

int WSAStartup(WORD versionRequested, LPWSADATA data)
{
    if (data == nullptr) return WSAEFAULT;
    if (const int error = g_failStartup.load(); error != 0) return error;
    // The major version is in the low byte and the minor in the high byte.
    const BYTE major = static_cast<BYTE>(versionRequested & 0xFF);
    const BYTE minor = static_cast<BYTE>(versionRequested >> 8);
    if (major < 1) return WSAVERNOTSUPPORTED;
    const WORD highest = MAKEWORD(2, 2);
    *data = WSADATA{};
    // A request above 2.2 is answered with 2.2, any other with itself: 3.0 becomes 2.2, while 1.1
    // stays 1.1.
    data->wVersion = (major > 2 || (major == 2 && minor > 2)) ? highest : versionRequested;
    data->wHighVersion = highest;
    std::strcpy(data->szDescription, "WinSock 2.0");
    std::strcpy(data->szSystemStatus, "Running");
    std::lock_guard<std::mutex> guard(g_lock);
    ++g_startups;
    return 0;
}

// Undoes one successful WSAStartup. At zero it fails instead of letting the unsigned count wrap,
// which would make Started() true.
int WSACleanup()
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_startups == 0) {
        SetLastError(WSANOTINITIALISED);
        return SOCKET_ERROR;
    }
    --g_startups;
    return 0;
}

int WSAGetLastError() { return static_cast<int>(GetLastError()); }

void WSASetLastError(int error) { SetLastError(static_cast<DWORD>(error)); }

INT WSAStringToAddressW(LPCWSTR addressString, INT addressFamily, LPWSAPROTOCOL_INFOW protocolInfo, LPSOCKADDR address,
                        LPINT addressLength)
{
    if (!Started()) {
        SetLastError(WSANOTINITIALISED);
        return SOCKET_ERROR;
    }
    if (addressString == nullptr || address == nullptr || addressLength == nullptr || protocolInfo != nullptr) {
        // A missing output pointer takes precedence: with both the string and the address null,
        // the error is WSAEFAULT.
        SetLastError(addressLength == nullptr || address == nullptr ? WSAEFAULT : WSAEINVAL);
        return SOCKET_ERROR;
    }
    const std::u16string wide(addressString);
    // Only ASCII can be a numeric address.
    for (char16_t c : wide) {
        if (c == 0 || c > 0x7E || c <= 0x20) {
            SetLastError(WSAEINVAL);
            return SOCKET_ERROR;
        }
    }
    const std::string text = platform::Utf16ToUtf8(wide);
    if (addressFamily == AF_INET) {
        sockaddr_in parsed{};
        // Returning directly keeps the WSAEFAULT that CopyAddress may have set; only a failed
        // parse or another family reaches the WSAEINVAL below.
        if (ParseIpv4(text, parsed)) return CopyAddress(parsed, address, addressLength);
    } else if (addressFamily == AF_INET6) {
        sockaddr_in6 parsed{};
        if (ParseIpv6(text, parsed)) return CopyAddress(parsed, address, addressLength);
    }
    SetLastError(WSAEINVAL);
    return SOCKET_ERROR;
}

namespace platform::winsock {
namespace {

std::atomic<bool> g_hideIpv4{false};
std::atomic<bool> g_hideIpv6{false};

// A family is offered while the system can make a stream socket of it.
bool FamilyPresent(int family)
{
    if ((family == AF_INET ? g_hideIpv4 : g_hideIpv6).load()) return false;
    // Creating the socket is the whole probe; nothing is bound or connected. Any failure, even a
    // lack of descriptors, counts as absent. SOCK_CLOEXEC keeps a concurrent exec from inheriting
    // the descriptor.
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace

void HideAddressFamily(int family, bool hidden)
{
    if (family == AF_INET) g_hideIpv4.store(hidden);
    if (family == AF_INET6) g_hideIpv6.store(hidden);
}

}  // namespace platform::winsock

// Fills the buffer with the records first and their names packed behind them, and returns the
// number of records. The name pointers lead into that same buffer, so the records are usable only
// while it lives.
INT EnumProtocolsW(LPINT protocols, LPVOID buffer, LPDWORD bufferLength)
{
    if (bufferLength == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return SOCKET_ERROR;
    }
    bool wantTcp = protocols == nullptr;
    // A null list asks for everything; otherwise the list ends at a 0 entry and must contain
    // IPPROTO_TCP to yield any record.
    for (LPINT p = protocols; p != nullptr && *p != 0; ++p) wantTcp = wantTcp || *p == IPPROTO_TCP;
    struct Offered {
        int family;
        int addressSize;
        const char16_t* name;
    };
    std::vector<Offered> offered;
    if (wantTcp && platform::winsock::FamilyPresent(AF_INET)) offered.push_back({AF_INET, sizeof(sockaddr_in), u"TCP/IP"});
    if (wantTcp && platform::winsock::FamilyPresent(AF_INET6)) {
        offered.push_back({AF_INET6, sizeof(sockaddr_in6), u"TCP/IPv6"});
    }
    // With both families the names add (7 + 9) * 2 = 32 bytes to two records, terminators
    // included.
    std::size_t needed = offered.size() * sizeof(PROTOCOL_INFOW);
    for (const Offered& o : offered) needed += (std::char_traits<char16_t>::length(o.name) + 1) * sizeof(char16_t);
    if (buffer == nullptr || *bufferLength < needed) {
        *bufferLength = static_cast<DWORD>(needed);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return SOCKET_ERROR;
    }
    auto* records = static_cast<PROTOCOL_INFOW*>(buffer);
    auto* names = reinterpret_cast<char16_t*>(static_cast<BYTE*>(buffer) + offered.size() * sizeof(PROTOCOL_INFOW));
    for (std::size_t i = 0; i < offered.size(); ++i) {
        const std::size_t length = std::char_traits<char16_t>::length(offered[i].name) + 1;
        std::memcpy(names, offered[i].name, length * sizeof(char16_t));
        records[i] = PROTOCOL_INFOW{XP_CONNECTION_ORIENTED | XP_GUARANTEED_DELIVERY | XP_GUARANTEED_ORDER,
                                    offered[i].family,
                                    offered[i].addressSize,
                                    offered[i].addressSize,
                                    SOCK_STREAM,
                                    IPPROTO_TCP,
                                    0,
                                    names};
        names += length;
    }
    return static_cast<INT>(offered.size());
}
