// The cloud transport's URL record: what a configured server or proxy text splits into, and the
// target path the upgrade asks for.
#include <gtest/gtest.h>

#include <string>

#include "printjobs/transport/InternetURL.h"
#include "tests/support/CaseName.h"

namespace {

struct CrackCase {
    const char* what;
    const char16_t* url;
    bool ok;
    const char* scheme;
    const char* host;
    const char* port;
    const char* path;
    const char* user;
    const char* password;
};

class CrackURL : public ::testing::TestWithParam<CrackCase> {};

TEST_P(CrackURL, SplitsOrRefuses)
{
    const CrackCase& c = GetParam();
    InternetURL url;
    url.headers["stale"] = "value";
    ASSERT_EQ(url.CrackURL(c.url), c.ok);
    EXPECT_EQ(url.scheme, c.scheme);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.path, c.path);
    EXPECT_EQ(url.user, c.user);
    EXPECT_EQ(url.password, c.password);
    EXPECT_TRUE(url.headers.empty()) << "a split starts from an empty record";
}

INSTANTIATE_TEST_SUITE_P(
    Urls, CrackURL,
    ::testing::Values(
        CrackCase{"server with path", u"wss://print.example.net/print", true, "wss", "print.example.net", "443", "/print", "", ""},
        CrackCase{"server with port and query", u"wss://print.example.net:8443/a/b?x=1", true, "wss", "print.example.net", "8443",
                  "/a/b?x=1", "", ""},
        CrackCase{"no path", u"wss://127.0.0.1", true, "wss", "127.0.0.1", "443", "", "", ""},
        CrackCase{"IPv6 literal", u"wss://[::1]:4001/p", true, "wss", "::1", "4001", "/p", "", ""},
        CrackCase{"proxy with credentials", u"http://proxyuser:pa:ss@10.0.0.1:3128", true, "http", "10.0.0.1", "3128", "",
                  "proxyuser", "pa:ss"},
        CrackCase{"user without password", u"http://someone@proxy:80", true, "http", "proxy", "80", "", "someone", ""},
        CrackCase{"no scheme", u"print.example.net:443", false, "", "", "", "", "", ""},
        CrackCase{"empty host", u"wss:///print", false, "", "", "", "", "", ""},
        CrackCase{"port out of range", u"wss://host:70000/", false, "", "", "", "", "", ""},
        CrackCase{"port not a number", u"wss://host:44x/", false, "", "", "", "", "", ""},
        CrackCase{"blank in the host", u"wss://ho st/", false, "", "", "", "", "", ""},
        CrackCase{"empty text", u"", false, "", "", "", "", "", ""}),
    testsupport::CaseName());

struct PathCase {
    const char* what;
    const char* path;
    const char* suffix;
    const char* target;
};

class AppendPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(AppendPath, MergesOneSlash)
{
    const PathCase& c = GetParam();
    InternetURL url;
    url.path = c.path;
    std::string suffix = c.suffix;
    url.AppendPath(suffix);
    EXPECT_EQ(url.path, c.target);
    EXPECT_TRUE(suffix.empty());
}

INSTANTIATE_TEST_SUITE_P(Paths, AppendPath,
                         ::testing::Values(PathCase{"a path", "/print", "/client", "/print/client"},
                                           PathCase{"root path", "/", "/client", "/client"},
                                           PathCase{"no path", "", "/client", "/client"},
                                           PathCase{"trailing slash", "/print/", "/client", "/print/client"},
                                           PathCase{"no suffix", "/print", "", "/print"}),
                         testsupport::CaseName());

TEST(InternetURL, BearerHeaderReplacesTheEarlierOneAndEmptiesTheToken)
{
    InternetURL url;
    std::string first = "first-token";
    SetBearerAuthorization(url, first);
    std::string second = "second-token";
    SetBearerAuthorization(url, second);
    EXPECT_EQ(url.headers.size(), 1u);
    EXPECT_EQ(url.headers["Authorization"], "Bearer second-token");
    EXPECT_TRUE(second.empty());
}

TEST(InternetURL, LogFormNeverShowsCredentials)
{
    InternetURL url;
    ASSERT_TRUE(url.CrackURL(u"http://proxyuser:secret-password@proxy.example:3128/x"));
    EXPECT_EQ(url.ForLog(), "http://proxy.example:3128/x");
}

}  // namespace
