#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/Error.h"
#include "platform/WinHttp.h"
#include "tests/support/CaseName.h"

namespace {

struct CrackCase {
    const char* what;
    std::u16string url;
    DWORD error;  // 0: cracked
    INTERNET_SCHEME scheme;
    std::u16string host;
    INTERNET_PORT port;
    std::u16string user;
    std::u16string password;
    std::u16string path;
    friend void PrintTo(const CrackCase& c, std::ostream* os) { *os << c.what; }
};
class CrackUrl : public ::testing::TestWithParam<CrackCase> {};

TEST_P(CrackUrl, SplitsIntoTheCallersBuffers)
{
    const auto& c = GetParam();
    char16_t host[64] = {}, user[64] = {}, password[64] = {}, path[128] = {};
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.lpszHostName = host;
    parts.dwHostNameLength = 64;
    parts.lpszUserName = user;
    parts.dwUserNameLength = 64;
    parts.lpszPassword = password;
    parts.dwPasswordLength = 64;
    parts.lpszUrlPath = path;
    parts.dwUrlPathLength = 128;
    const BOOL ok = WinHttpCrackUrl(c.url.c_str(), 0, ICU_DECODE, &parts);
    if (c.error != 0) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(c.error, GetLastError());
        return;
    }
    ASSERT_TRUE(ok) << GetLastError();
    EXPECT_EQ(c.scheme, parts.nScheme);
    EXPECT_EQ(c.host, std::u16string(host));
    EXPECT_EQ(c.port, parts.nPort);
    EXPECT_EQ(c.user, std::u16string(user));
    EXPECT_EQ(c.password, std::u16string(password));
    EXPECT_EQ(c.path, std::u16string(path));
    EXPECT_EQ(c.path.size(), parts.dwUrlPathLength);
}

INSTANTIATE_TEST_SUITE_P(
    Cloud, CrackUrl,
    ::testing::Values(
        CrackCase{"https default port", u"https://accounts.example/oauth/access_token/", 0, INTERNET_SCHEME_HTTPS,
                  u"accounts.example", 443, u"", u"", u"/oauth/access_token/"},
        CrackCase{"http with port and query", u"HTTP://h:8080/a?b=c", 0, INTERNET_SCHEME_HTTP, u"h", 8080, u"", u"",
                  u"/a?b=c"},
        CrackCase{"credentials decoded", u"http://bob:p%40ss%20w@proxy:3128", 0, INTERNET_SCHEME_HTTP, u"proxy", 3128,
                  u"bob", u"p@ss w", u""},
        CrackCase{"ipv6 literal", u"https://[::1]:4443/x", 0, INTERNET_SCHEME_HTTPS, u"::1", 4443, u"", u"", u"/x"},
        CrackCase{"unknown scheme", u"ftp://h/x", ERROR_WINHTTP_UNRECOGNIZED_SCHEME, 0, u"", 0, u"", u"", u""},
        CrackCase{"no scheme", u"h/x", ERROR_WINHTTP_UNRECOGNIZED_SCHEME, 0, u"", 0, u"", u"", u""},
        CrackCase{"empty host", u"https:///x", ERROR_WINHTTP_INVALID_URL, 0, u"", 0, u"", u"", u""},
        CrackCase{"port out of range", u"https://h:70000/", ERROR_WINHTTP_INVALID_URL, 0, u"", 0, u"", u"", u""},
        CrackCase{"port not a number", u"https://h:8a/", ERROR_WINHTTP_INVALID_URL, 0, u"", 0, u"", u"", u""}),
    testsupport::CaseName());

TEST(CrackUrlBuffers, TooSmallABufferSaysHowLarge)
{
    char16_t host[4] = {};
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.lpszHostName = host;
    parts.dwHostNameLength = 4;
    EXPECT_FALSE(WinHttpCrackUrl(u"https://longhost/", 0, 0, &parts));
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
    EXPECT_EQ(9u, parts.dwHostNameLength);
}

TEST(WinHttpHandles, HeadersWithLineBreaksAreRefused)
{
    HINTERNET session = WinHttpOpen(u"test", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, nullptr, nullptr, 0);
    ASSERT_NE(nullptr, session);
    HINTERNET connection = WinHttpConnect(session, u"localhost", 1, 0);
    ASSERT_NE(nullptr, connection);
    HINTERNET request = WinHttpOpenRequest(connection, u"POST", u"/", nullptr, nullptr, nullptr, WINHTTP_FLAG_SECURE);
    ASSERT_NE(nullptr, request);
    EXPECT_FALSE(WinHttpAddRequestHeaders(request, u"X-A: 1\nX-Injected: 2", static_cast<DWORD>(-1),
                                          WINHTTP_ADDREQ_FLAG_ADD));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    EXPECT_FALSE(WinHttpReceiveResponse(request, nullptr));  // nothing sent yet
    EXPECT_EQ(ERROR_WINHTTP_INCORRECT_HANDLE_STATE, GetLastError());
    EXPECT_FALSE(WinHttpConnect(request, u"h", 1, 0));
    EXPECT_EQ(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE, GetLastError());
    EXPECT_TRUE(WinHttpCloseHandle(request));
    EXPECT_FALSE(WinHttpCloseHandle(request));
    WinHttpCloseHandle(connection);
    WinHttpCloseHandle(session);
}

// The server's side of a request to a literal address: a listener on the loopback whose queue takes
// the connection, so the request sends without anyone answering.
class LoopbackListener {
public:
    LoopbackListener()
    {
        m_socket = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_socket >= 0 && bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            listen(m_socket, 4) == 0 && getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            m_port = ntohs(address.sin_port);
        }
    }
    ~LoopbackListener()
    {
        if (m_socket >= 0) close(m_socket);
    }
    INTERNET_PORT Port() const { return m_port; }

private:
    int m_socket = -1;
    INTERNET_PORT m_port = 0;
};

std::size_t ThreadsOfThisProcess()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

TEST(WinHttpRequests, ALiteralAddressIsConnectedWithoutAResolverThread)
{
    LoopbackListener listener;
    ASSERT_NE(0, listener.Port());
    HINTERNET session = WinHttpOpen(u"test", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    ASSERT_NE(nullptr, session);
    HINTERNET connection = WinHttpConnect(session, u"127.0.0.1", listener.Port(), 0);
    ASSERT_NE(nullptr, connection);
    HINTERNET request = WinHttpOpenRequest(connection, u"GET", u"/", nullptr, WINHTTP_NO_REFERER,
                                           WINHTTP_DEFAULT_ACCEPT_TYPES, 0);
    ASSERT_NE(nullptr, request);
    const std::size_t before = ThreadsOfThisProcess();
    EXPECT_TRUE(WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0));
    // A resolver's thread would live as long as the request does.
    EXPECT_EQ(before, ThreadsOfThisProcess());
    WinHttpCloseHandle(request);
    WinHttpCloseHandle(connection);
    WinHttpCloseHandle(session);
}

}  // namespace
