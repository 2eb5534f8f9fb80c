#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/Winsock.h"
#include "tests/support/CaseName.h"

namespace {

// Each test starts Winsock once and ends it once.
class WinsockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        WSADATA data{};
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    }
    void TearDown() override { EXPECT_EQ(WSACleanup(), 0); }
};

TEST(WinsockStartup, IsCountedAndCanBeMadeToFail)
{
    WSADATA data{};
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    EXPECT_EQ(data.wVersion, MAKEWORD(2, 2));
    ASSERT_EQ(WSAStartup(MAKEWORD(3, 0), &data), 0);
    EXPECT_EQ(data.wVersion, MAKEWORD(2, 2));
    ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
    EXPECT_EQ(data.wVersion, MAKEWORD(1, 1));
    EXPECT_EQ(WSAStartup(MAKEWORD(0, 9), &data), WSAVERNOTSUPPORTED);
    EXPECT_EQ(WSACleanup(), 0);
    EXPECT_EQ(WSACleanup(), 0);
    EXPECT_EQ(WSACleanup(), 0);
    EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);

    platform::winsock::FailStartup(WSASYSNOTREADY);
    EXPECT_EQ(WSAStartup(MAKEWORD(2, 2), &data), WSASYSNOTREADY);
    platform::winsock::FailStartup(0);
    EXPECT_EQ(WSACleanup(), SOCKET_ERROR);  // the failed start-up counted nothing

    WSASetLastError(WSAEINVAL);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSAEINVAL));
}

TEST(WinsockStartup, AddressConversionNeedsAStartup)
{
    SOCKADDR_STORAGE storage{};
    INT length = sizeof(storage);
    EXPECT_EQ(WSAStringToAddressW(u"1.2.3.4", AF_INET, nullptr, reinterpret_cast<LPSOCKADDR>(&storage), &length),
              SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
}

struct AddressCase {
    const char* what;
    const char16_t* text;
    int family;
    bool ok;
    std::vector<BYTE> address;  // in network order
    unsigned port;
    friend void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.what; }
};

class StringToAddress : public WinsockTest, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(StringToAddress, ParsesNumericAddressesOnly)
{
    const auto& c = GetParam();
    SOCKADDR_STORAGE storage{};
    INT length = sizeof(storage);
    const INT result = WSAStringToAddressW(c.text, c.family, nullptr, reinterpret_cast<LPSOCKADDR>(&storage), &length);
    if (!c.ok) {
        EXPECT_EQ(result, SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
        return;
    }
    ASSERT_EQ(result, 0);
    std::vector<BYTE> address;
    const BYTE* port = nullptr;
    if (c.family == AF_INET) {
        const auto& in = reinterpret_cast<const SOCKADDR_IN&>(storage);
        EXPECT_EQ(length, static_cast<INT>(sizeof(SOCKADDR_IN)));
        EXPECT_EQ(in.sin_family, AF_INET);
        address.assign(reinterpret_cast<const BYTE*>(&in.sin_addr), reinterpret_cast<const BYTE*>(&in.sin_addr) + 4);
        port = reinterpret_cast<const BYTE*>(&in.sin_port);
    } else {
        const auto& in6 = reinterpret_cast<const SOCKADDR_IN6&>(storage);
        EXPECT_EQ(length, static_cast<INT>(sizeof(SOCKADDR_IN6)));
        EXPECT_EQ(in6.sin6_family, AF_INET6);
        address.assign(reinterpret_cast<const BYTE*>(&in6.sin6_addr), reinterpret_cast<const BYTE*>(&in6.sin6_addr) + 16);
        port = reinterpret_cast<const BYTE*>(&in6.sin6_port);
    }
    EXPECT_EQ(address, c.address);
    EXPECT_EQ(port[0] * 256u + port[1], c.port);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, StringToAddress,
    ::testing::Values(AddressCase{"dotted quad", u"192.168.1.20", AF_INET, true, {192, 168, 1, 20}, 0},
                      AddressCase{"with port", u"1.2.3.4:80", AF_INET, true, {1, 2, 3, 4}, 80},
                      AddressCase{"short form", u"127.1", AF_INET, true, {127, 0, 0, 1}, 0},
                      AddressCase{"port too large", u"1.2.3.4:65536", AF_INET, false, {}, 0}, AddressCase{"empty port", u"1.2.3.4:", AF_INET, false, {}, 0},
                      AddressCase{"part too large", u"256.1.1.1", AF_INET, false, {}, 0}, AddressCase{"leading blank", u" 1.2.3.4", AF_INET, false, {}, 0},
                      AddressCase{"trailing text", u"1.2.3.4 x", AF_INET, false, {}, 0}, AddressCase{"host name", u"localhost", AF_INET, false, {}, 0},
                      AddressCase{"empty", u"", AF_INET, false, {}, 0}, AddressCase{"IPv6 as IPv4", u"::1", AF_INET, false, {}, 0},
                      AddressCase{"IPv6 loopback", u"::1", AF_INET6, true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0},
                      AddressCase{"bracketed with port", u"[fe80::2]:443", AF_INET6, true, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 443},
                      AddressCase{"with scope", u"fe80::1%3", AF_INET6, true, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0},
                      AddressCase{"unclosed bracket", u"[::1", AF_INET6, false, {}, 0}, AddressCase{"IPv4 as IPv6", u"1.2.3.4", AF_INET6, false, {}, 0},
                      AddressCase{"host name as IPv6", u"printserver", AF_INET6, false, {}, 0},
                      AddressCase{"unknown family", u"1.2.3.4", 12345, false, {}, 0}),
    testsupport::CaseName());

TEST_F(WinsockTest, TooSmallABufferTellsTheSizeNeeded)
{
    SOCKADDR_IN in{};
    INT length = 4;
    EXPECT_EQ(WSAStringToAddressW(u"::1", AF_INET6, nullptr, reinterpret_cast<LPSOCKADDR>(&in), &length), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
    EXPECT_EQ(length, static_cast<INT>(sizeof(SOCKADDR_IN6)));
}

// How many of `wanted` descriptors can be opened at once; they are closed again.
std::size_t DescriptorsFree(std::size_t wanted, int* highest = nullptr)
{
    std::vector<int> opened;
    while (opened.size() < wanted) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        opened.push_back(fd);
    }
    if (highest != nullptr) *highest = opened.empty() ? -1 : *std::max_element(opened.begin(), opened.end());
    for (int fd : opened) ::close(fd);
    return opened.size();
}

// Near the descriptor limit a connection waits in the backlog unless a few descriptors stay free beside
// it, so that the process can still open its files.
TEST_F(WinsockTest, AConnectionIsTakenOnlyWhileDescriptorsStayFree)
{
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    SOCKET listener = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
    ASSERT_NE(listener, INVALID_SOCKET);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 64), 0);
    int length = sizeof address;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

    // A limit just above the 24 lowest free numbers leaves exactly 24 free, whatever the process
    // inherited and wherever it lies.
    constexpr std::size_t kFree = 24;
    int highest = -1;
    ASSERT_EQ(DescriptorsFree(kFree, &highest), kFree);
    rlimit lowered = before;
    lowered.rlim_cur = static_cast<rlim_t>(highest) + 1;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<SOCKET> clients;
    std::vector<SOCKET> accepted;
    int refusal = 0;
    std::size_t leastLeftFree = kFree;
    for (std::size_t round = 0; round < kFree && refusal == 0; ++round) {
        const SOCKET client = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
        if (client == INVALID_SOCKET) break;
        clients.push_back(client);
        if (connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) break;
        const SOCKET taken = accept(listener, nullptr, nullptr);
        if (taken == INVALID_SOCKET) {
            refusal = WSAGetLastError();
            break;
        }
        accepted.push_back(taken);
        // The clients share this process, so what matters is what each connection taken left free.
        leastLeftFree = std::min(leastLeftFree, DescriptorsFree(8));
    }
    for (SOCKET client : clients) closesocket(client);
    for (SOCKET taken : accepted) closesocket(taken);
    closesocket(listener);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);

    EXPECT_EQ(refusal, WSAEMFILE) << "every connection was taken";
    EXPECT_GE(accepted.size(), 5u) << "connections were refused with descriptors free";
    EXPECT_EQ(leastLeftFree, 8u) << "a connection taken left too few descriptors free";
}

}  // namespace
