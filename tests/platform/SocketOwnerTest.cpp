// Who is at the other end of a loopback connection, as the kernel's socket diagnostics tell, and
// whether that account administers this computer.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "platform/SocketOwner.h"
#include "tests/support/CaseName.h"

namespace {

using platform::sockets::FindPeerOwner;
using platform::sockets::IsAdministrator;
using platform::sockets::SetAdministratorGroup;

// Serves as both the user and the group of the client process, and as the account without rights
// in the administrator tests.
constexpr uid_t kNobody = 65534;

// Owns one descriptor and closes it at the end of its scope; a negative value means none. Copying
// is ruled out because two owners would close the same number twice.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { Reset(); }
    // Closes the old descriptor before taking the new one, so it must not be given the descriptor
    // it already holds.
    void Reset(int fd = -1)
    {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = fd;
    }
    int Get() const { return m_fd; }

private:
    int m_fd;
};

// Both ends' addresses of one end of a connection.
struct Ends {
    sockaddr_storage local{};
    // Goes in as the room available and is overwritten with the address's real length, which is
    // what the lookup is given later.
    socklen_t localLength = sizeof local;
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
};

// The descriptor must be connected, or getpeername fails. The checks are EXPECT because gtest's
// ASSERT macros can't be used in a function that returns a value.
Ends EndsOf(int fd)
{
    Ends ends;
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&ends.local), &ends.localLength), 0);
    EXPECT_EQ(::getpeername(fd, reinterpret_cast<sockaddr*>(&ends.peer), &ends.peerLength), 0);
    return ends;
}

// Returns nothing when the owner can't be told, with the reason in `why`. Uid 0 is a real answer,
// root, so it could not also stand for "unknown".
std::optional<DWORD> OwnerOf(const Ends& ends, std::string& why)
{
    DWORD uid = 0;
    if (!FindPeerOwner(reinterpret_cast<const SOCKADDR*>(&ends.local), static_cast<int>(ends.localLength),
                       reinterpret_cast<const SOCKADDR*>(&ends.peer), static_cast<int>(ends.peerLength), uid, why))
        return std::nullopt;
    return uid;
}

// A listener on a loopback address of the family; `dualStack` makes an IPv6 one take IPv4 too.
struct Listener {
    Fd fd;
    sockaddr_storage address{};
    socklen_t length = 0;
};

// Returns false if a step such as creating or binding the socket fails, which the fixture takes as
// a reason to skip. No port is set, so the kernel picks a free one and parallel runs don't
// collide.
bool Listen(Listener& listener, int family, bool dualStack)
{
    listener.fd.Reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.fd.Get() < 0) return false;
    if (family == AF_INET6) {
        const int only = dualStack ? 0 : 1;
        ::setsockopt(listener.fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        // A socket bound to the IPv6 loopback address gets no IPv4 connections, so the dual-stack
        // listener has to bind to the wildcard address.
        any.sin6_addr = dualStack ? in6addr_any : in6addr_loopback;
        if (::bind(listener.fd.Get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return false;
    } else {
        sockaddr_in loop{};
        loop.sin_family = AF_INET;
        loop.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener.fd.Get(), reinterpret_cast<sockaddr*>(&loop), sizeof loop) != 0) return false;
    }
    // getsockname needs the room available on entry; the call then puts in the real length, and
    // the address includes the port the kernel chose.
    listener.length = sizeof listener.address;
    return ::listen(listener.fd.Get(), 4) == 0 &&
           ::getsockname(listener.fd.Get(), reinterpret_cast<sockaddr*>(&listener.address), &listener.length) == 0;
}

// Where a client of the family reaches the listener.
std::pair<sockaddr_storage, socklen_t> Target(const Listener& listener, int clientFamily)
{
    std::pair<sockaddr_storage, socklen_t> target{};
    // The port is copied from one address to another in network byte order, so it needs no
    // conversion.
    const auto port = listener.address.ss_family == AF_INET6
                          ? reinterpret_cast<const sockaddr_in6*>(&listener.address)->sin6_port
                          : reinterpret_cast<const sockaddr_in*>(&listener.address)->sin_port;
    if (clientFamily == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&target.first);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        in->sin_port = port;
        target.second = sizeof(sockaddr_in);
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&target.first);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_loopback;
        if (listener.address.ss_family == AF_INET) {
            // An IPv6 socket reaches the IPv4 listener at the mapped address.
            static constexpr unsigned char kMapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
            std::memcpy(in6->sin6_addr.s6_addr, kMapped, sizeof kMapped);
        }
        in6->sin6_port = port;
        target.second = sizeof(sockaddr_in6);
    }
    return target;
}

// A process of the unprivileged account that connects to the target and waits for the connection's
// end (`closeFirst`: closes its socket at once, after one byte), as a local user's program would.
class OtherUsersClient {
public:
    // If the pipe or the fork fails, m_child is left at -1, Ready() returns false and Wait()
    // returns -1. Inside the child, each failing step exits with its own code from 2 to 5, which
    // Wait() hands to the test.
    OtherUsersClient(const std::pair<sockaddr_storage, socklen_t>& target, bool closeFirst)
    {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        m_ready.Reset(ready[0]);
        m_child = ::fork();
        if (m_child == 0) {
            // Only system calls from here: the parent's other threads left their locks behind.
            ::close(ready[0]);
            // The groups have to go first: after setuid the process no longer has the right to
            // change them.
            if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
            const int fd = ::socket(target.first.ss_family, SOCK_STREAM, 0);
            if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&target.first), target.second) != 0) ::_exit(3);
            // The byte goes out before any close, so the server can still read it from a
            // connection whose client is gone.
            if (::write(fd, "x", 1) != 1) ::_exit(4);
            if (closeFirst) ::close(fd);
            char byte = 0;
            // Tells the parent that the connection is made. That doesn't depend on accept, because
            // the kernel completes connections to a listening socket by itself.
            if (::write(ready[1], "r", 1) != 1) ::_exit(5);
            // Blocks until the server's end is closed, which keeps the process and its socket
            // alive while the test looks up their owner.
            if (!closeFirst) (void)::read(fd, &byte, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
    }
    OtherUsersClient(const OtherUsersClient&) = delete;
    OtherUsersClient& operator=(const OtherUsersClient&) = delete;
    // Leaves no zombie behind, but blocks while the child still waits on its connection. In the
    // tests the accepted socket is declared after the client and so is closed before this runs.
    ~OtherUsersClient() { Wait(); }

    // The child has connected (and, with closeFirst, closed again).
    bool Ready()
    {
        char byte = 0;
        // The parent has closed its own copy of the pipe's writing end, so a child that dies early
        // makes this read return 0 instead of hanging.
        return m_child > 0 && ::read(m_ready.Get(), &byte, 1) == 1;
    }
    // Returns the child's exit code, or -1 if there is no child or a signal ended it. The child is
    // forgotten afterwards, so a second call, such as the destructor's, returns at once.
    int Wait()
    {
        if (m_child <= 0) return -1;
        int status = 0;
        ::waitpid(m_child, &status, 0);
        m_child = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    Fd m_ready;
    pid_t m_child = -1;
};

struct FamilyCase {
    const char* what;
    int listenerFamily;
    // Matters only for an IPv6 listener; Listen() ignores it for IPv4.
    bool dualStack;
    int clientFamily;
    friend void PrintTo(const FamilyCase& c, std::ostream* os) { *os << c.what; }
};

class PeerOwner : public ::testing::TestWithParam<FamilyCase> {
protected:
    void SetUp() override
    {
        // Skipping in SetUp also skips the test's body, so a computer without IPv6, for example,
        // reports a skip and not a failure.
        if (!Listen(m_listener, GetParam().listenerFamily, GetParam().dualStack))
            GTEST_SKIP() << "no loopback listener of this family here";
    }
    Listener m_listener;
};

TEST_P(PeerOwner, IsThisProcessForItsOwnConnection)
{
    const auto target = Target(m_listener, GetParam().clientFamily);
    Fd client(::socket(GetParam().clientFamily, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Connecting before accepting works in a single thread because the connection waits in the
    // listener's queue.
    ASSERT_EQ(::connect(client.Get(), reinterpret_cast<const sockaddr*>(&target.first), target.second), 0);
    Fd accepted(::accept(m_listener.fd.Get(), nullptr, nullptr));
    ASSERT_GE(accepted.Get(), 0);
    std::string why;
    EXPECT_EQ(OwnerOf(EndsOf(accepted.Get()), why), std::optional<DWORD>(::geteuid())) << why;
}

TEST_P(PeerOwner, IsTheOtherUserForTheirProcess)
{
    // Only root may switch the child to another account.
    if (::geteuid() != 0) GTEST_SKIP() << "making a process of another user needs root";
    OtherUsersClient other(Target(m_listener, GetParam().clientFamily), false);
    ASSERT_TRUE(other.Ready());
    Fd accepted(::accept(m_listener.fd.Get(), nullptr, nullptr));
    ASSERT_GE(accepted.Get(), 0);
    std::string why;
    const Ends ends = EndsOf(accepted.Get());
    EXPECT_EQ(OwnerOf(ends, why), std::optional<DWORD>(kNobody)) << why;
    EXPECT_FALSE(platform::sockets::IsPeerAdministrator(reinterpret_cast<const SOCKADDR*>(&ends.local),
                                                        static_cast<int>(ends.localLength),
                                                        reinterpret_cast<const SOCKADDR*>(&ends.peer),
                                                        static_cast<int>(ends.peerLength), why));
    EXPECT_FALSE(why.empty());
    // Ends the child's read. Waiting for the child with this socket still open would block
    // forever.
    accepted.Reset();
    // Zero means that the child got through all its steps, including the change of account.
    EXPECT_EQ(other.Wait(), 0);
}

// A closed socket lingers in the kernel with no process behind it (in TIME-WAIT even as uid 0): once
// the other user's request is sent and their socket closed, nobody stands for it.
TEST_P(PeerOwner, IsUnknownOnceThePeerClosed)
{
    if (::geteuid() != 0) GTEST_SKIP() << "making a process of another user needs root";
    OtherUsersClient other(Target(m_listener, GetParam().clientFamily), true);
    ASSERT_TRUE(other.Ready());
    // Once this returns, the client process is gone and its socket closed, but the connection is
    // still in the listener's queue and can be accepted.
    EXPECT_EQ(other.Wait(), 0);
    Fd accepted(::accept(m_listener.fd.Get(), nullptr, nullptr));
    ASSERT_GE(accepted.Get(), 0);
    char byte = 0;
    // The request arrives although its sender has gone, so a server can be holding a valid request
    // with no owner to be found for it.
    ASSERT_EQ(::read(accepted.Get(), &byte, 1), 1);
    std::string why;
    EXPECT_EQ(OwnerOf(EndsOf(accepted.Get()), why), std::nullopt);
    EXPECT_FALSE(why.empty());
}

// In the two mixed cases the ends see the connection differently: one socket has plain IPv4
// addresses and the other has the same ones mapped into IPv6. The lookup starts from the accepted
// socket's view and must still find the client's socket.
INSTANTIATE_TEST_SUITE_P(Loopback, PeerOwner,
                         ::testing::Values(FamilyCase{"IPv4", AF_INET, false, AF_INET},
                                           FamilyCase{"IPv6", AF_INET6, false, AF_INET6},
                                           FamilyCase{"IPv4 mapped into IPv6", AF_INET6, true, AF_INET},
                                           FamilyCase{"IPv6 client mapped to IPv4", AF_INET, false, AF_INET6}),
                         testsupport::CaseName());

TEST(PeerOwnerAddresses, OfDifferentFamiliesAreRefused)
{
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    DWORD uid = 0;
    std::string why;
    EXPECT_FALSE(FindPeerOwner(reinterpret_cast<const SOCKADDR*>(&v4), sizeof v4, reinterpret_cast<const SOCKADDR*>(&v6),
                               sizeof v6, uid, why));
    // Both addresses are IPv4 here, but a length of 2 covers no more than the family field, so the
    // local address is too short to use.
    EXPECT_FALSE(FindPeerOwner(reinterpret_cast<const SOCKADDR*>(&v4), 2, reinterpret_cast<const SOCKADDR*>(&v4),
                               sizeof v4, uid, why));
    EXPECT_FALSE(why.empty());
}

// ---- Administrators.

std::string GroupName(gid_t gid)
{
    // A gid without an entry gives an empty name, which the caller treats as a failure.
    const group* entry = ::getgrgid(gid);
    return entry != nullptr ? entry->gr_name : std::string();
}

// A group that lists a member whose account exists and whose primary group is another one.
std::optional<std::pair<std::string, uid_t>> SupplementaryMembership()
{
    ::setgrent();
    std::optional<std::pair<std::string, uid_t>> found;
    while (const group* entry = ::getgrent()) {
        for (char** member = entry->gr_mem; member != nullptr && *member != nullptr && !found; ++member) {
            const passwd* account = ::getpwnam(*member);
            // Root is passed over because it counts as an administrator without any group. An
            // account whose primary group is this one is passed over too, since it would be a
            // member even without being listed.
            if (account != nullptr && account->pw_uid != 0 && account->pw_gid != entry->gr_gid)
                found = std::make_pair(std::string(entry->gr_name), account->pw_uid);
        }
        // Leaves by break and not by return, so that endgrent below still closes the group
        // database.
        if (found) break;
    }
    ::endgrent();
    return found;
}

class Administrators : public ::testing::Test {
protected:
    // The group is a setting of the whole process. TearDown also runs after a skip or a failed
    // assertion, so no test leaves its group to the next.
    void TearDown() override { SetAdministratorGroup({}); }
};

TEST_F(Administrators, AreRootAndTheGroupsMembers)
{
    const passwd* nobody = ::getpwuid(kNobody);
    if (nobody == nullptr) GTEST_SKIP() << "no account with uid 65534 here";
    const std::string nobodysGroup = GroupName(nobody->pw_gid);
    ASSERT_FALSE(nobodysGroup.empty());

    std::string why;
    EXPECT_TRUE(IsAdministrator(0, why)) << why;

    // A group that doesn't exist makes nobody else an administrator, and the reason must name it
    // so that a wrong setting can be recognized.
    SetAdministratorGroup("no-such-group-for-administrators");
    EXPECT_TRUE(IsAdministrator(0, why)) << "without the group root still is one";
    EXPECT_FALSE(IsAdministrator(kNobody, why));
    EXPECT_NE(why.find("no-such-group-for-administrators"), std::string::npos) << why;

    SetAdministratorGroup(nobodysGroup);
    // Drops the reason left by the refusal above, so a failure message shows only what this call
    // said.
    why.clear();
    // The account's own entry names its primary group, so membership must hold even if the group's
    // entry doesn't list the account.
    EXPECT_TRUE(IsAdministrator(kNobody, why)) << "a member through the primary group: " << why;

    const auto supplementary = SupplementaryMembership();
    // Not every computer has such a membership, so this part runs only where one was found.
    if (supplementary) {
        SetAdministratorGroup(supplementary->first);
        EXPECT_TRUE(IsAdministrator(supplementary->second, why)) << "a listed member of " << supplementary->first;
        if (nobody->pw_gid != ::getgrnam(supplementary->first.c_str())->gr_gid) {
            EXPECT_FALSE(IsAdministrator(kNobody, why));
            EXPECT_NE(why.find("not a member"), std::string::npos) << why;
        }
    }
}

TEST_F(Administrators, NeverIncludeAnUidWithoutAccount)
{
    SetAdministratorGroup("root");
    std::string why;
    // The test needs a uid that no account has, and skips itself if this computer has given this
    // one out.
    constexpr DWORD kNoAccount = 3999999;
    if (::getpwuid(kNoAccount) != nullptr) GTEST_SKIP() << "uid 3999999 has an account here";
    EXPECT_FALSE(IsAdministrator(kNoAccount, why));
    // The reason must say that the account is missing, which is a different answer from "not a
    // member" for an account outside the group.
    EXPECT_NE(why.find("no account"), std::string::npos) << why;
}

}  // namespace
