// The sockets with IPv6: which family a create gives for an address, and what a bad address does.
#include <gtest/gtest.h>

#include "printjobs/transport/AsyncSocket_IPv6.h"
#include "tests/printjobs/NetTestSupport.h"
#include "tests/support/CaseName.h"

namespace {

using nettest::NetTest;

int FamilyOf(const CAsyncSocket& socket)
{
    sockaddr_storage local{};
    int length = sizeof(local);
    if (getsockname(socket.m_hSocket, reinterpret_cast<sockaddr*>(&local), &length) == SOCKET_ERROR) return -1;
    return local.ss_family;
}

struct CreateCase {
    const char* what;
    const char16_t* address;
    bool created;
    int family;  // of the bound socket when created
    friend void PrintTo(const CreateCase& c, std::ostream* os) { *os << c.what; }
};

class AsyncCreate : public NetTest, public ::testing::WithParamInterface<CreateCase> {};

TEST_P(AsyncCreate, FallsBackToIPv6OnlyForWhatIPv4Refuses)
{
    const CreateCase& c = GetParam();
    Loop().Run([&c] {
        CAsyncSocket_IPv6 socket;
        EXPECT_EQ(socket.Create(0, SOCK_STREAM, FD_ALL_EVENTS, c.address) != FALSE, c.created);
        if (c.created) {
            EXPECT_EQ(FamilyOf(socket), c.family);
        } else {
            EXPECT_EQ(socket.m_hSocket, INVALID_SOCKET);
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Ipv6Socket, AsyncCreate,
                         ::testing::Values(CreateCase{"no address", nullptr, true, AF_INET},
                                           CreateCase{"IPv4 loopback", u"127.0.0.1", true, AF_INET},
                                           CreateCase{"IPv6 loopback", u"::1", true, AF_INET6},
                                           CreateCase{"a name", u"localhost", false, 0},
                                           CreateCase{"garbage", u"1.2.3.4.5", false, 0}),
                         testsupport::CaseName());

TEST_F(NetTest, CreateIpv6RefusesAnAddressItCannotRead)
{
    Loop().Run([] {
        CAsyncSocket_IPv6 socket;
        EXPECT_FALSE(socket.CreateIpv6(0, SOCK_STREAM, u"127.0.0.1"));
        EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
        EXPECT_EQ(socket.m_hSocket, INVALID_SOCKET);
        EXPECT_TRUE(socket.CreateIpv6(0, SOCK_STREAM, u""));
        EXPECT_EQ(FamilyOf(socket), AF_INET6);
    });
}

class ListeningSocket : public NetTest, public ::testing::WithParamInterface<CreateCase> {};

TEST_P(ListeningSocket, TakesTheFamilyOfItsAddress)
{
    const CreateCase& c = GetParam();
    Loop().Run([&c] {
        CSocket_IPv6 socket;
        EXPECT_EQ(socket.Create(0, SOCK_STREAM, c.address) != FALSE, c.created);
        if (!c.created) return;
        EXPECT_EQ(socket.GetAddressFamily(), c.family);
        EXPECT_EQ(FamilyOf(socket), c.family);
        DWORD v6only = 0;
        int length = sizeof(v6only);
        if (c.family == AF_INET6) {
            ASSERT_TRUE(socket.GetSockOpt(IPV6_V6ONLY, &v6only, &length, IPPROTO_IPV6));
            EXPECT_NE(v6only, 0u);
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Ipv6Socket, ListeningSocket,
                         ::testing::Values(CreateCase{"all IPv4 addresses", nullptr, true, AF_INET},
                                           CreateCase{"IPv6 literal on an IPv4 object", u"::1", true, AF_INET6},
                                           CreateCase{"IPv6 any address", u"::", true, AF_INET6},
                                           CreateCase{"not an address", u"print-server", false, 0}),
                         testsupport::CaseName());

}  // namespace
