#include <gtest/gtest.h>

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

}  // namespace
