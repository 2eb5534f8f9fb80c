// The owner of a loopback connection's other end, through the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG, inet_diag), and whether that account administers this computer.
#include "platform/SocketOwner.h"

#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "platform/linux/Accounts.h"

namespace platform::sockets {
namespace {

// Used while GroupOverride is empty.
constexpr const char* kAdministratorGroup = "lpadmin";

// Guards the string behind GroupOverride for its reader and its writer. As a function-local static
// it is built on first use, so a call made during another file's static initialization finds it
// ready.
std::mutex& GroupLock()
{
    static std::mutex lock;
    return lock;
}

// Empty means no override, so setting an empty name brings kAdministratorGroup back. The caller
// must hold GroupLock, because this hands out the shared string itself.
std::string& GroupOverride()
{
    static std::string group;
    return group;
}

// Returns a copy, so the lock is free again before the group database is read and a concurrent
// SetAdministratorGroup cannot change the name halfway through a check.
std::string AdministratorGroup()
{
    std::lock_guard<std::mutex> hold(GroupLock());
    return GroupOverride().empty() ? std::string(kAdministratorGroup) : GroupOverride();
}

// One end of a connection as the diagnostics name it: IPv4-mapped IPv6 addresses become IPv4, as the
// kernel keeps such connections.
struct Endpoint {
    int family = AF_UNSPEC;
    // Network byte order. IPv4 fills element 0 alone; the other three must stay zero, since
    // operator== compares all four.
    std::array<__be32, 4> address{};
    __be16 port = 0;
};

// Accepts IPv4 and IPv6 addresses of sufficient length. For null, a short length or another family
// it returns false and leaves `out` untouched.
bool ToEndpoint(const SOCKADDR* address, int length, Endpoint& out)
{
    // The family field must lie within the given length before it can decide which structure size
    // to demand.
    if (address == nullptr || length < static_cast<int>(sizeof(sa_family_t))) return false;
    if (address->sa_family == AF_INET && length >= static_cast<int>(sizeof(sockaddr_in))) {
        sockaddr_in in{};
        std::memcpy(&in, address, sizeof in);
        out.family = AF_INET;
        out.address[0] = in.sin_addr.s_addr;
        out.port = in.sin_port;
        return true;
    }
    if (address->sa_family == AF_INET6 && length >= static_cast<int>(sizeof(sockaddr_in6))) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, address, sizeof in6);
        out.port = in6.sin6_port;
        if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
            out.family = AF_INET;
            std::memcpy(out.address.data(), in6.sin6_addr.s6_addr + 12, 4);
        } else {
            out.family = AF_INET6;
            std::memcpy(out.address.data(), in6.sin6_addr.s6_addr, 16);
        }
        return true;
    }
    return false;
}

// A netlink socket to the kernel's socket diagnostics, closed with the object.
class DiagnosticsSocket {
public:
    DiagnosticsSocket() : m_fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
    // A copy would close the same descriptor a second time.
    DiagnosticsSocket(const DiagnosticsSocket&) = delete;
    DiagnosticsSocket& operator=(const DiagnosticsSocket&) = delete;
    ~DiagnosticsSocket()
    {
        if (m_fd >= 0) ::close(m_fd);
    }

    // The TCP socket whose own end is `self` and whose remote end is `remote`; an error text, empty
    // on success.
    std::string Query(const Endpoint& self, const Endpoint& remote, inet_diag_msg& found)
    {
        if (m_fd < 0) return fmt::format("no socket diagnostics (error {})", errno);
        // The kernel answers at once; the time-out only keeps a broken one from holding the caller.
        const timeval wait{2, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

        // Netlink expects the header directly followed by its payload, so both travel as one
        // zeroed block in one datagram.
        struct {
            nlmsghdr header;
            inet_diag_req_v2 request;
        } message{};
        message.header.nlmsg_len = sizeof message;
        message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        // Without a dump flag this asks for the one socket with the given ends, not for a list.
        message.header.nlmsg_flags = NLM_F_REQUEST;
        // Replies repeat this number; the loop below skips those that carry a different one, such
        // as a late answer to an earlier query.
        message.header.nlmsg_seq = ++m_sequence;
        message.request.sdiag_family = static_cast<__u8>(self.family);
        message.request.sdiag_protocol = IPPROTO_TCP;
        // No state is masked out here; FindPeerOwner judges the state from the answer.
        message.request.idiag_states = ~0u;
        // Ports and addresses come from sockaddr structures and are already in network byte order,
        // as the request wants them.
        message.request.id.idiag_sport = self.port;
        message.request.id.idiag_dport = remote.port;
        std::copy(self.address.begin(), self.address.end(), message.request.id.idiag_src);
        std::copy(remote.address.begin(), remote.address.end(), message.request.id.idiag_dst);
        // The socket's cookie is unknown, so the kernel is told to match by the two ends alone.
        message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
        message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(m_fd, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
            static_cast<ssize_t>(sizeof message))
            return fmt::format("the socket diagnostics request failed (error {})", errno);

        std::vector<char> buffer(16384);
        for (;;) {
            const ssize_t got = ::recv(m_fd, buffer.data(), buffer.size(), 0);
            if (got < 0) return fmt::format("no answer from the socket diagnostics (error {})", errno);
            const auto size = static_cast<std::size_t>(got);
            // One datagram can hold several messages. Each header is copied out and its length
            // checked before its payload is touched.
            for (std::size_t at = 0; at + NLMSG_HDRLEN <= size;) {
                nlmsghdr part{};
                std::memcpy(&part, buffer.data() + at, sizeof part);
                // A length below the header size or beyond the bytes received would send the walk
                // astray, so the rest of the datagram is dropped and the next one awaited.
                if (part.nlmsg_len < NLMSG_HDRLEN || part.nlmsg_len > size - at) break;
                const char* data = buffer.data() + at + NLMSG_HDRLEN;
                const std::size_t length = part.nlmsg_len - NLMSG_HDRLEN;
                // Messages start on 4-byte boundaries, so a length of 90 advances by 92. This
                // precedes the `continue` statements; otherwise a skipped message would be read
                // again forever.
                at += NLMSG_ALIGN(part.nlmsg_len);
                if (part.nlmsg_seq != message.header.nlmsg_seq) continue;
                // The payload starts with a negative errno. ENOENT is the plain answer for no such
                // socket and gets its own text.
                if (part.nlmsg_type == NLMSG_ERROR && length >= sizeof(int)) {
                    int error = 0;
                    std::memcpy(&error, data, sizeof error);
                    if (error == -ENOENT) return "the kernel knows no socket at the peer's address";
                    return fmt::format("the socket diagnostics refused the request (error {})", -error);
                }
                if (part.nlmsg_type == NLMSG_DONE) return "the kernel knows no socket at the peer's address";
                if (part.nlmsg_type != SOCK_DIAG_BY_FAMILY || length < sizeof found) continue;
                // The empty string is returned only after a complete record has been copied, so
                // `found` is valid whenever Query succeeds.
                std::memcpy(&found, data, sizeof found);
                return {};
            }
        }
    }

private:
    int m_fd;
    __u32 m_sequence = 0;
};

// The ends the diagnostics report, in the form of ToEndpoint: a socket of the IPv6 family that
// reaches an IPv4 address reports it mapped.
void ReportedEnds(const inet_diag_msg& found, Endpoint& self, Endpoint& remote)
{
    // Applies the folding rule of ToEndpoint to either end, so that the results can be compared
    // with operator==. It expects a fresh `out`, whose unused address words are zero.
    auto fill = [&found](const __be32* address, __be16 port, Endpoint& out) {
        out.port = port;
        in6_addr v6{};
        std::memcpy(v6.s6_addr, address, 16);
        if (found.idiag_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&v6)) {
            out.family = AF_INET;
            out.address[0] = address[3];
        } else {
            out.family = found.idiag_family;
            // For IPv4 one word is taken, and whatever the other three hold is left out of the
            // comparison.
            std::copy(address, address + (found.idiag_family == AF_INET ? 1 : 4), out.address.begin());
        }
    };
    fill(found.id.idiag_src, found.id.idiag_sport, self);
    fill(found.id.idiag_dst, found.id.idiag_dport, remote);
}

bool operator==(const Endpoint& a, const Endpoint& b)
{
    return a.family == b.family && a.port == b.port && a.address == b.address;
}

}  // namespace

// Asks the kernel for the peer's socket and accepts the answer only if its ends, state and inode
// fit. `uid` is written on success alone; on failure `why` holds the reason.
bool FindPeerOwner(const SOCKADDR* local, int localLength, const SOCKADDR* peer, int peerLength, DWORD& uid,
                   std::string& why)
{
    Endpoint ours;
    Endpoint theirs;
    if (!ToEndpoint(local, localLength, ours) || !ToEndpoint(peer, peerLength, theirs) || ours.family != theirs.family) {
        why = "the connection's addresses are not both IPv4 or both IPv6";
        return false;
    }
    DiagnosticsSocket diagnostics;
    inet_diag_msg found{};
    why = diagnostics.Query(theirs, ours, found);
    if (!why.empty()) return false;
    Endpoint reportedSelf;
    Endpoint reportedRemote;
    ReportedEnds(found, reportedSelf, reportedRemote);
    // The kernel's lookup can fall back to a listener on the port when no connection matches, so
    // both ends must agree exactly.
    if (!(reportedSelf == theirs) || !(reportedRemote == ours)) {
        why = "the socket diagnostics answered for another socket";
        return false;
    }
    // A listener, or a socket that no open file holds any more (closed, or lingering in TIME-WAIT,
    // for which the kernel reports uid 0), says nothing about who is connected.
    if (found.idiag_state == TCP_LISTEN || found.idiag_inode == 0) {
        why = "the peer's socket is closed";
        return false;
    }
    uid = found.idiag_uid;
    return true;
}

// Tests the cheap grounds first: root, then the primary group, then the full group list. False
// also covers a failed lookup, with the reason in `why`; on true `why` is left as it was.
bool IsAdministrator(DWORD uid, std::string& why)
{
    // Root needs no lookup, so it passes even when the account database cannot be read.
    if (uid == 0) return true;
    std::vector<char> buffer;
    passwd account{};
    if (!accounts::ReadEntry(account, buffer, [uid](passwd* e, char* b, std::size_t n, passwd** f) {
            return ::getpwuid_r(static_cast<uid_t>(uid), e, b, n, f);
        })) {
        why = fmt::format("uid {} has no account", uid);
        return false;
    }
    const std::string name = account.pw_name;
    const gid_t primary = account.pw_gid;

    const std::string groupName = AdministratorGroup();
    std::vector<char> groupBuffer;
    group administrators{};
    if (!accounts::ReadEntry(administrators, groupBuffer, [&groupName](group* e, char* b, std::size_t n, group** f) {
            return ::getgrnam_r(groupName.c_str(), e, b, n, f);
        })) {
        // A missing group denies everyone except root.
        why = fmt::format("{} (uid {}) is not root, and there is no group {}", name, uid, groupName);
        return false;
    }
    const gid_t wanted = administrators.gr_gid;
    if (primary == wanted) return true;

    // getgrouplist fails when the array is too small and stores the number needed. With 40 groups
    // the first call fails with count 40, the array grows from 32 to 40, and the second call
    // succeeds.
    std::vector<gid_t> groups(32);
    for (;;) {
        int count = static_cast<int>(groups.size());
        if (::getgrouplist(name.c_str(), primary, groups.data(), &count) >= 0) {
            groups.resize(static_cast<std::size_t>(count));
            break;
        }
        // A failure that asks for no more room would repeat endlessly, and the upper bound limits
        // what a huge count can allocate.
        if (count <= static_cast<int>(groups.size()) || count > 65536) {
            why = fmt::format("the groups of {} (uid {}) cannot be read", name, uid);
            return false;
        }
        groups.resize(static_cast<std::size_t>(count));
    }
    if (std::find(groups.begin(), groups.end(), wanted) != groups.end()) return true;
    why = fmt::format("{} (uid {}) is not root and not a member of {}", name, uid, groupName);
    return false;
}

bool IsPeerAdministrator(const SOCKADDR* local, int localLength, const SOCKADDR* peer, int peerLength,
                         std::string& why)
{
    DWORD uid = 0;
    // The uid is judged only once the owner is established, so `why` comes from the step that said
    // no.
    return FindPeerOwner(local, localLength, peer, peerLength, uid, why) && IsAdministrator(uid, why);
}

// Affects later checks; one that has already copied the name finishes with the old group.
void SetAdministratorGroup(const std::string& group)
{
    std::lock_guard<std::mutex> hold(GroupLock());
    GroupOverride() = group;
}

}  // namespace platform::sockets
