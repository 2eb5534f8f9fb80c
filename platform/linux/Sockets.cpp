/*
 * Implements Winsock-style socket calls on top of the system's. A call turns its SOCKET into a
 * descriptor, runs the system call and, on failure, translates errno and stores it with
 * WSASetLastError. What the system does not keep lives in a table of SocketEntry guarded by
 * TableLock: connect records an outcome there for getsockopt to hand out once, and shutdown leaves
 * marks that send and recv consult. Calls that change a socket's readiness also tell the selection
 * code through SelectionChanged or Reenable. Address lookups copy the resolver's list into nodes
 * that FreeAddrInfoW releases.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <type_traits>

#include "platform/Text.h"
#include "platform/Winsock.h"
#include "platform/linux/SocketTable.h"

namespace platform::winsock {
namespace {

// FailAccepts: the Winsock number every accept fails with, 0 for none.
std::atomic<int> g_acceptFailure{0};

// The caller must hold TableLock. A std::map keeps references to its entries valid while others
// are inserted or erased.
std::map<int, SocketEntry>& Entries()
{
    static auto* const entries = new std::map<int, SocketEntry>;  // never destroyed, as sockets may outlive statics
    return *entries;
}

// Stores the Winsock number and yields SOCKET_ERROR, so a call can fail in one return statement.
// Functions that return a SOCKET or a pointer set the error themselves.
int Fail(int error)
{
    WSASetLastError(error);
    return SOCKET_ERROR;
}

// Must directly follow the failing call, before anything else can change errno.
int FailErrno() { return Fail(WSAErrorFromErrno(errno)); }

// A failed fcntl counts as blocking; the system call that follows then reports the bad descriptor
// itself.
bool IsNonBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

// Errors that are the network's answer to a connect rather than a fault of the call.
bool IsConnectOutcome(int err)
{
    // connect stores these for later on a non-blocking socket; other errors it returns at once.
    switch (err) {
    case ECONNREFUSED:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ETIMEDOUT:
    case ECONNRESET: return true;
    default: return false;
    }
}

// A BOOL option may come as 1 to 4 bytes; the system wants an int.
bool IsBooleanOption(int level, int name)
{
    if (level == SOL_SOCKET) {
        return name == SO_REUSEADDR || name == SO_KEEPALIVE || name == SO_BROADCAST || name == SO_DONTROUTE ||
               name == SO_OOBINLINE || name == SO_ACCEPTCONN;
    }
    if (level == IPPROTO_TCP) return name == TCP_NODELAY;
    if (level == IPPROTO_IPV6) return name == IPV6_V6ONLY;
    return false;
}

// Polls without waiting. Any reported event counts, so a failed connect, which shows up as an
// error or hang-up, is finished too.
bool ConnectFinished(int fd)
{
    pollfd probe{fd, POLLOUT, 0};
    return ::poll(&probe, 1, 0) > 0 && probe.revents != 0;
}

}  // namespace

std::mutex& TableLock()
{
    // Never destroyed, for the same reason as the table it guards.
    static auto* const lock = new std::mutex;
    return *lock;
}

// Looking up an unknown descriptor creates a default entry. The mutex is not recursive, so code
// running inside WithEntry must not call WithEntry, EraseEntry or TakeConnectOutcome.
SocketEntry& EntryLocked(int fd) { return Entries()[fd]; }

// Takes the lock itself; a descriptor without an entry is no error.
void EraseEntry(int fd)
{
    std::lock_guard<std::mutex> guard(TableLock());
    Entries().erase(fd);
}

int TakeConnectOutcome(int fd)
{
    std::lock_guard<std::mutex> guard(TableLock());
    SocketEntry& entry = EntryLocked(fd);
    const bool wasPending = entry.connectPending;
    entry.connectPending = false;
    // After a non-blocking connect refused on the spot, the first call returns the stored
    // WSAECONNREFUSED and clears both flags; a second call goes on to ask the system.
    if (wasPending && entry.outcomeKnown) {
        entry.outcomeKnown = false;
        return entry.outcome;
    }
    int error = 0;
    socklen_t length = sizeof(error);
    // Reading SO_ERROR also clears it in the kernel, so this path too gives an error once.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return WSAErrorFromErrno(errno);
    return WSAErrorFromErrno(error);
}

// Applies to the whole process until 0 is stored again; accept reads it before touching the
// system's queue.
void FailAccepts(int error) { g_acceptFailure.store(error); }

}  // namespace platform::winsock

using namespace platform::winsock;

// Several system errors share one Winsock number, so the translation cannot be reversed. Anything
// unlisted becomes WSAEINVAL.
int WSAErrorFromErrno(int err)
{
    switch (err) {
    case 0: return 0;
    case EINTR: return WSAEINTR;
    case EBADF:
    case ENOTSOCK: return WSAENOTSOCK;
    case EACCES:
    case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE:
    case ENFILE: return WSAEMFILE;
    // EWOULDBLOCK has the same value on Linux; a second label for it would not compile.
    case EAGAIN: return WSAEWOULDBLOCK;
    case EINPROGRESS: return WSAEINPROGRESS;
    case EALREADY: return WSAEALREADY;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EPFNOSUPPORT: return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET:
    // send handles the case of the program's own shutdown before it gets here, leaving EPIPE to
    // mean that the peer is gone.
    case EPIPE: return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case EHOSTDOWN: return WSAEHOSTDOWN;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    default: return WSAEINVAL;
    }
}

// Creates a close-on-exec socket with a fresh table entry. A protocolInfo is refused, and the two
// unnamed arguments have no effect.
SOCKET WSASocketW(int addressFamily, int type, int protocol, LPWSAPROTOCOL_INFOW protocolInfo, unsigned, DWORD)
{
    if (protocolInfo != nullptr) {
        WSASetLastError(WSAEINVAL);
        return INVALID_SOCKET;
    }
    const int fd = ::socket(addressFamily, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        WSASetLastError(WSAErrorFromErrno(errno));
        return INVALID_SOCKET;
    }
    const int on = 1;
    // Winsock's IPv6 sockets take IPv6 alone by default, while Linux follows a system setting, so
    // the option is set explicitly.
    if (addressFamily == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
    // `type` may carry flags above its low four bits: SOCK_STREAM | SOCK_NONBLOCK still masks to
    // SOCK_STREAM.
    if ((type & 0xF) == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    // The system reuses descriptor numbers, so anything left under this number from an earlier
    // socket is wiped.
    WithEntry(fd, [](SocketEntry& entry) { entry = SocketEntry{}; });
    return static_cast<SOCKET>(static_cast<UINT_PTR>(fd));
}

// The order matters: the selection ends and the table entry goes while the descriptor is still
// open. After the close another thread may receive the same number, and late cleanup would hit its
// new socket.
int closesocket(SOCKET s)
{
    const int fd = Descriptor(s);
    EndSelection(fd);
    // A selection still holds the descriptor and will close it; closing here as well could hit a
    // reused number.
    if (CloseWithSelections(fd)) return 0;
    // Linux releases the descriptor even when close is interrupted, so EINTR counts as success and
    // must not lead to a retry.
    if (::close(fd) != 0 && errno != EINTR) return FailErrno();
    return 0;
}

int bind(SOCKET s, const sockaddr* name, int nameLength)
{
    if (name == nullptr || nameLength <= 0) return Fail(WSAEFAULT);
    // The int descriptor and the socklen_t length select the system's bind rather than this
    // overload of the same name. The other wrappers rely on the same distinction.
    if (::bind(Descriptor(s), name, static_cast<socklen_t>(nameLength)) != 0) return FailErrno();
    return 0;
}

int listen(SOCKET s, int backlog)
{
    const int fd = Descriptor(s);
    // Winsock wants an address first; the system would bind an ephemeral port on its own.
    sockaddr_storage local{};
    socklen_t length = sizeof(local);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return FailErrno();
    const in_port_t port = local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(local).sin6_port
                                                        : reinterpret_cast<sockaddr_in&>(local).sin_port;
    // An unbound IPv4 or IPv6 socket reports port 0 and is refused. One bound to port 0 passes,
    // because the system has given it a real port by then. Other families have no port to test.
    if ((local.ss_family == AF_INET || local.ss_family == AF_INET6) && port == 0) return Fail(WSAEINVAL);
    if (::listen(fd, backlog) != 0) return FailErrno();
    SelectionChanged(fd);
    return 0;
}

namespace {

// Descriptors a connection taken must leave free: the process's own files (a job's output, the trace,
// the registry database) still open when connections have taken the rest, and so do the sanitizers'
// memory checks, which need a pipe.
constexpr int kSpareDescriptors = 8;

// Whether that many descriptors are free beside one for a new connection, found by taking them.
bool DescriptorsToSpare(int fd)
{
    // Eight spare descriptors plus one for the connection make nine. With exactly eight free the
    // ninth duplicate fails, count stops at 8 and the answer is false.
    int taken[kSpareDescriptors + 1];
    int count = 0;
    while (count < kSpareDescriptors + 1) {
        const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) break;
        taken[count++] = copy;
    }
    // The copies are given back in both cases; they serve to count and nothing else.
    for (int i = 0; i < count; ++i) ::close(taken[i]);
    return count == kSpareDescriptors + 1;
}

}  // namespace

// Failures re-enable FD_ACCEPT as success does, so a program driven by events hears again of a
// connection still waiting.
SOCKET accept(SOCKET s, sockaddr* address, int* addressLength)
{
    const int fd = Descriptor(s);
    if (const int failure = g_acceptFailure.load()) {
        Reenable(fd, FD_ACCEPT);
        WSASetLastError(failure);
        return INVALID_SOCKET;
    }
    // Without them the connection waits in the backlog, as when no descriptor at all is free.
    if (!DescriptorsToSpare(fd)) {
        Reenable(fd, FD_ACCEPT);
        WSASetLastError(WSAEMFILE);
        return INVALID_SOCKET;
    }
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    // Winsock passes the listener's non-blocking mode on to the accepted socket; accept4 does not
    // inherit it and has to be told.
    const int flags = SOCK_CLOEXEC | (IsNonBlocking(fd) ? SOCK_NONBLOCK : 0);
    const int accepted = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &length, flags);
    // Saved first, because Reenable may change errno.
    const int savedErrno = errno;
    Reenable(fd, FD_ACCEPT);
    if (accepted < 0) {
        // A connection that went away before it was taken is the peer's reset to Winsock.
        WSASetLastError(savedErrno == ECONNABORTED ? WSAECONNRESET : WSAErrorFromErrno(savedErrno));
        return INVALID_SOCKET;
    }
    // Clears leftovers of a reused number. It has to come before InheritSelection, whose selection
    // it would otherwise wipe out.
    WithEntry(accepted, [](SocketEntry& entry) { entry = SocketEntry{}; });
    if (address != nullptr && addressLength != nullptr) {
        // A short buffer gets a truncated address but the full length: 8 bytes offered for a
        // 16-byte IPv4 address receive 8 bytes and the length 16.
        const int copied = std::min(*addressLength, static_cast<int>(length));
        if (copied > 0) std::memcpy(address, &peer, static_cast<std::size_t>(copied));
        *addressLength = static_cast<int>(length);
    }
    InheritSelection(fd, accepted);
    return static_cast<SOCKET>(static_cast<UINT_PTR>(accepted));
}

// A blocking socket returns the final result. A non-blocking one reports WSAEWOULDBLOCK even when
// the system decided at once, and the outcome is read later through SO_ERROR, so callers follow a
// single path.
int connect(SOCKET s, const sockaddr* name, int nameLength)
{
    if (name == nullptr || nameLength <= 0) return Fail(WSAEFAULT);
    const int fd = Descriptor(s);
    const bool nonBlocking = IsNonBlocking(fd);
    const int result = ::connect(fd, name, static_cast<socklen_t>(nameLength));
    // errno is meaningful only after a failure; 0 stands for success in the code below.
    const int err = result == 0 ? 0 : errno;
    if (!nonBlocking) return result == 0 ? 0 : Fail(WSAErrorFromErrno(err));
    if (result == 0 || err == EINPROGRESS || IsConnectOutcome(err)) {
        WithEntry(fd, [err](SocketEntry& entry) {
            entry.connectPending = true;
            // For ECONNREFUSED the outcome is known and stored. For EINPROGRESS it is not, and
            // TakeConnectOutcome asks the kernel later.
            entry.outcomeKnown = err != EINPROGRESS;
            entry.outcome = WSAErrorFromErrno(err);
        });
        // Called once the entry is filled and the lock released, so whoever reacts finds the
        // outcome in place.
        SelectionChanged(fd);
        return Fail(WSAEWOULDBLOCK);
    }
    // Any other error is a fault of the call itself and leaves the table untouched.
    return Fail(WSAErrorFromErrno(err));
}

int send(SOCKET s, const void* buffer, int length, int flags)
{
    if (length < 0 || (buffer == nullptr && length > 0)) return Fail(WSAEFAULT);
    const int fd = Descriptor(s);
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // ends the process by default.
    const ssize_t sent = ::send(fd, buffer, static_cast<std::size_t>(length), flags | MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<int>(sent);
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
        // A send that finds no room re-enables FD_WRITE; successful sends leave the event alone.
        Reenable(fd, FD_WRITE);
        return Fail(WSAEWOULDBLOCK);
    }
    // The system reports EPIPE both for the program's own shutdown and for a vanished peer. The
    // entry's flag tells them apart: WSAESHUTDOWN for the first, WSAECONNRESET for the second.
    if (err == EPIPE && WithEntry(fd, [](SocketEntry& entry) { return entry.sendShutdown; })) return Fail(WSAESHUTDOWN);
    return Fail(WSAErrorFromErrno(err));
}

int send(SOCKET s, const char* buffer, int length, int flags)
{
    // The cast selects the void overload; without it this function would call itself.
    return send(s, static_cast<const void*>(buffer), length, flags);
}

int recv(SOCKET s, void* buffer, int length, int flags)
{
    if (length < 0 || (buffer == nullptr && length > 0)) return Fail(WSAEFAULT);
    const int fd = Descriptor(s);
    // Linux would report an ordinary end of stream after a receive shutdown, where Winsock reports
    // an error, so the flag is checked first.
    if (WithEntry(fd, [](SocketEntry& entry) { return entry.receiveShutdown; })) return Fail(WSAESHUTDOWN);
    const ssize_t received = ::recv(fd, buffer, static_cast<std::size_t>(length), flags);
    // Kept before Reenable can overwrite errno; it is used only if the receive failed.
    const int err = errno;
    // Re-enabled whatever the result, so data still waiting after a partial read can be announced
    // again.
    Reenable(fd, (flags & MSG_OOB) != 0 ? FD_OOB : FD_READ);
    if (received >= 0) return static_cast<int>(received);
    return Fail(WSAErrorFromErrno(err));
}

int recv(SOCKET s, char* buffer, int length, int flags) { return recv(s, static_cast<void*>(buffer), length, flags); }

int shutdown(SOCKET s, int how)
{
    if (how < SD_RECEIVE || how > SD_BOTH) return Fail(WSAEINVAL);
    const int fd = Descriptor(s);
    // SD_RECEIVE, SD_SEND and SD_BOTH have the values of SHUT_RD, SHUT_WR and SHUT_RDWR, so `how`
    // passes through unchanged.
    if (::shutdown(fd, how) != 0) return FailErrno();
    // Recorded after the system has agreed. SD_BOTH differs from both values tested and therefore
    // sets both flags.
    WithEntry(fd, [how](SocketEntry& entry) {
        if (how != SD_SEND) entry.receiveShutdown = true;
        if (how != SD_RECEIVE) entry.sendShutdown = true;
    });
    return 0;
}

// SO_ERROR and SO_REUSEADDR draw on the table, boolean options are resized to the caller's buffer,
// and the rest goes to the system as it is.
int getsockopt(SOCKET s, int level, int name, char* value, int* valueLength)
{
    if (value == nullptr || valueLength == nullptr || *valueLength <= 0) return Fail(WSAEFAULT);
    const int fd = Descriptor(s);
    if (level == SOL_SOCKET && (name == SO_ERROR || name == SO_REUSEADDR)) {
        if (*valueLength < static_cast<int>(sizeof(int))) return Fail(WSAEFAULT);
        int result = 0;
        if (name == SO_REUSEADDR) {
            // Reports what the program set, not the system's option, which WSASocketW switches on
            // for stream sockets.
            result = WithEntry(fd, [](SocketEntry& entry) { return entry.reuseAddress ? 1 : 0; });
        } else if (WithEntry(fd, [](SocketEntry& entry) { return entry.connectPending; }) && !ConnectFinished(fd)) {
            result = 0;  // still connecting
        } else {
            // This consumes the outcome, so it must not run while a connect is still under way;
            // the branch above keeps it pending.
            result = TakeConnectOutcome(fd);
        }
        std::memcpy(value, &result, sizeof(result));
        *valueLength = sizeof(result);
        return 0;
    }
    if (IsBooleanOption(level, name)) {
        int flag = 0;
        socklen_t length = sizeof(flag);
        if (::getsockopt(fd, level, name, &flag, &length) != 0) return FailErrno();
        // The answer takes 1 to 4 bytes, whatever fits. A one-byte buffer gets the byte 1 for
        // true, and an 8-byte buffer has 4 bytes written and the length set to 4.
        const int size = std::min(*valueLength, static_cast<int>(sizeof(flag)));
        std::memset(value, 0, static_cast<std::size_t>(size));
        if (flag != 0) value[0] = 1;
        *valueLength = size;
        return 0;
    }
    socklen_t length = static_cast<socklen_t>(*valueLength);
    if (::getsockopt(fd, level, name, value, &length) != 0) return FailErrno();
    *valueLength = static_cast<int>(length);
    return 0;
}

int setsockopt(SOCKET s, int level, int name, const char* value, int valueLength)
{
    if (value == nullptr || valueLength <= 0) return Fail(WSAEFAULT);
    const int fd = Descriptor(s);
    if (IsBooleanOption(level, name)) {
        int flag = 0;
        // Any bit set in the first four bytes means true: 00 01 00 00 gives 1. Bytes beyond
        // valueLength are not read.
        for (int i = 0; i < std::min(valueLength, static_cast<int>(sizeof(int))); ++i) flag |= value[i];
        flag = flag != 0 ? 1 : 0;
        if (level == SOL_SOCKET && name == SO_REUSEADDR) {
            // The system's option stays on: it only lets a port with lingering old connections be bound
            // again, which Winsock allows anyway. What the program set is what it reads back.
            WithEntry(fd, [flag](SocketEntry& entry) { entry.reuseAddress = flag != 0; });
            return 0;
        }
        if (::setsockopt(fd, level, name, &flag, sizeof(flag)) != 0) return FailErrno();
        return 0;
    }
    if (::setsockopt(fd, level, name, value, static_cast<socklen_t>(valueLength)) != 0) return FailErrno();
    return 0;
}

int getpeername(SOCKET s, sockaddr* name, int* nameLength)
{
    if (name == nullptr || nameLength == nullptr || *nameLength <= 0) return Fail(WSAEFAULT);
    socklen_t length = static_cast<socklen_t>(*nameLength);
    if (::getpeername(Descriptor(s), name, &length) != 0) return FailErrno();
    // The system cuts the address to fit and reports its full length. That becomes WSAEFAULT, with
    // *nameLength unchanged although part of the address may already be in `name`.
    if (static_cast<int>(length) > *nameLength) return Fail(WSAEFAULT);
    *nameLength = static_cast<int>(length);
    return 0;
}

int getsockname(SOCKET s, sockaddr* name, int* nameLength)
{
    if (name == nullptr || nameLength == nullptr || *nameLength <= 0) return Fail(WSAEFAULT);
    socklen_t length = static_cast<socklen_t>(*nameLength);
    if (::getsockname(Descriptor(s), name, &length) != 0) return FailErrno();
    // Truncation is an error here too, as in getpeername.
    if (static_cast<int>(length) > *nameLength) return Fail(WSAEFAULT);
    *nameLength = static_cast<int>(length);
    return 0;
}

int ioctlsocket(SOCKET s, long command, unsigned long* argument)
{
    if (argument == nullptr) return Fail(WSAEFAULT);
    const int fd = Descriptor(s);
    if (command == static_cast<long>(FIONBIO)) {
        // A socket under WSAAsyncSelect stays non-blocking until the selection is ended.
        if (*argument == 0 && HasSelection(fd)) return Fail(WSAEINVAL);
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0) return FailErrno();
        // Changes the one bit and keeps the descriptor's other status flags.
        const int wanted = *argument != 0 ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
        if (::fcntl(fd, F_SETFL, wanted) != 0) return FailErrno();
        return 0;
    }
    if (command == static_cast<long>(FIONREAD)) {
        // The system writes an int, while the caller's unsigned long may be wider; the local
        // variable ensures that the whole of it gets set.
        int waiting = 0;
        if (::ioctl(fd, FIONREAD, &waiting) != 0) return FailErrno();
        *argument = static_cast<unsigned long>(waiting);
        return 0;
    }
    return Fail(WSAEINVAL);
}

// Returns 1 on success, 0 for text that is no address of the family, and -1 for an unsupported
// family or a null pointer; the last error is set in the latter two cases.
INT InetPtonW(INT family, LPCWSTR text, void* address)
{
    if (family != AF_INET && family != AF_INET6) {
        WSASetLastError(WSAEAFNOSUPPORT);
        return -1;
    }
    if (text == nullptr || address == nullptr) {
        WSASetLastError(WSAEFAULT);
        return -1;
    }
    const std::string narrow = platform::Utf16ToUtf8(text);
    if (::inet_pton(family, narrow.c_str(), address) == 1) return 1;
    WSASetLastError(WSAEINVAL);
    return 0;
}

LPCWSTR InetNtopW(INT family, const void* address, LPWSTR buffer, std::size_t bufferCount)
{
    if (family != AF_INET && family != AF_INET6) {
        WSASetLastError(WSAEAFNOSUPPORT);
        return nullptr;
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (address == nullptr || buffer == nullptr || ::inet_ntop(family, address, text, sizeof(text)) == nullptr) {
        WSASetLastError(WSAEINVAL);
        return nullptr;
    }
    const std::u16string wide = platform::Utf8ToUtf16(text);
    if (bufferCount < wide.size() + 1) {
        WSASetLastError(WSAEINVAL);
        return nullptr;
    }
    std::memcpy(buffer, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
    return buffer;
}

namespace {

// One result entry with its address; the canonical name is allocated on its own.
struct AddressNode {
    ADDRINFOW info;
    sockaddr_storage address;
};
// FreeAddrInfoW gets a pointer to `info` and casts it back to the node. That holds only while
// `info` is the first member and the layout stays standard.
static_assert(std::is_standard_layout_v<AddressNode>);

int ResolverError(int code)
{
    switch (code) {
    case EAI_NONAME: return WSAHOST_NOT_FOUND;
#ifdef EAI_NODATA
    case EAI_NODATA: return WSANO_DATA;
#endif
    case EAI_AGAIN: return WSATRY_AGAIN;
    case EAI_FAIL: return WSANO_RECOVERY;
    case EAI_FAMILY: return WSAEAFNOSUPPORT;
    case EAI_MEMORY: return static_cast<int>(ERROR_NOT_ENOUGH_MEMORY);
    case EAI_SERVICE: return WSATYPE_NOT_FOUND;
    case EAI_SOCKTYPE: return WSAESOCKTNOSUPPORT;
    // Here the cause is in errno, so this function must run right after getaddrinfo fails.
    case EAI_SYSTEM: return WSAErrorFromErrno(errno);
    default: return WSAEINVAL;
    }
}

}  // namespace

// Returns the error directly as well as storing it. Once the arguments pass, *result is null on
// failure; on success it owns a list to be released with FreeAddrInfoW.
INT GetAddrInfoW(LPCWSTR node, LPCWSTR service, const ADDRINFOW* hints, PADDRINFOW* result)
{
    if (result == nullptr || (node == nullptr && service == nullptr)) {
        WSASetLastError(WSAEINVAL);
        return WSAEINVAL;
    }
    *result = nullptr;
    // Zeroed, so without hints the lookup has no flags and accepts any family, type and protocol.
    addrinfo query{};
    if (hints != nullptr) {
        query.ai_flags = hints->ai_flags;
        query.ai_family = hints->ai_family;
        query.ai_socktype = hints->ai_socktype;
        query.ai_protocol = hints->ai_protocol;
    }
    // Held in locals because getaddrinfo reads their c_str pointers. A null argument is still
    // passed as null, which means something other than an empty name.
    const std::string nodeText = node != nullptr ? platform::Utf16ToUtf8(node) : std::string();
    const std::string serviceText = service != nullptr ? platform::Utf16ToUtf8(service) : std::string();
    addrinfo* found = nullptr;
    const int code = ::getaddrinfo(node != nullptr ? nodeText.c_str() : nullptr,
                                   service != nullptr ? serviceText.c_str() : nullptr, &query, &found);
    if (code != 0) {
        const int error = ResolverError(code);
        WSASetLastError(error);
        return error;
    }
    ADDRINFOW* first = nullptr;
    // `link` points at the slot to fill next: first `first`, then the ai_next of the newest node.
    // The resolver's order is kept, and the first node needs no special case.
    ADDRINFOW** link = &first;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        // An address too large for the node's storage is skipped instead of overrunning it.
        if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
        // Value-initialized, so ai_next is null and the newest node ends the list until another is
        // linked.
        auto* created = new AddressNode{};
        created->info.ai_flags = entry->ai_flags;
        created->info.ai_family = entry->ai_family;
        created->info.ai_socktype = entry->ai_socktype;
        created->info.ai_protocol = entry->ai_protocol;
        created->info.ai_addrlen = entry->ai_addrlen;
        std::memcpy(&created->address, entry->ai_addr, entry->ai_addrlen);
        // Points into the same allocation, so deleting the node releases the address with it.
        created->info.ai_addr = reinterpret_cast<sockaddr*>(&created->address);
        if (entry->ai_canonname != nullptr) {
            const std::u16string canonical = platform::Utf8ToUtf16(entry->ai_canonname);
            // Allocated as a char16_t array to match the delete[] in FreeAddrInfoW.
            created->info.ai_canonname = new char16_t[canonical.size() + 1];
            std::memcpy(created->info.ai_canonname, canonical.c_str(), (canonical.size() + 1) * sizeof(char16_t));
        }
        *link = &created->info;
        link = &created->info.ai_next;
    }
    ::freeaddrinfo(found);
    *result = first;
    return 0;
}

// Takes lists made by GetAddrInfoW; null is accepted and does nothing.
void FreeAddrInfoW(PADDRINFOW info)
{
    while (info != nullptr) {
        // Read before the node that holds it is deleted.
        ADDRINFOW* const next = info->ai_next;
        delete[] info->ai_canonname;
        delete reinterpret_cast<AddressNode*>(info);
        info = next;
    }
}
