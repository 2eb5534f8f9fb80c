#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "foundation/text/Utf8.h"
#include "platform/Text.h"
#include "printjobs/cloud/HttpPostForm.h"
#include "printjobs/cloud/OAuthGuard.h"
#include "printjobs/cloud/OAuthHandler.h"
#include "printjobs/cloud/RegistryTokenCache.h"
#include "tests/foundation/TraceFile.h"
#include "tests/printjobs/cloud/TokenEndpoint.h"
#include "tests/support/CaseName.h"

namespace {

using cloudtest::Answer;
using cloudtest::SeenRequest;
using cloudtest::TokenEndpoint;

constexpr std::int64_t kMinute = 600000000LL;
const char kOldAccess[] = "old-access-token-0123456789-OLDACC";
const char kOldRefresh[] = "old-refresh-token-0123456789-OLDREF";
const char kNewAccess[] = "new-access-token-abcdefghij-NEWACC";
const char kNewRefresh[] = "new-refresh-token-abcdefghij-NEWREF";
const char kSecret[] = "client-secret-XYZZY-PLUGH";

std::string GoodBody(long long expiresIn = 3600)
{
    return std::string("{\"access_token\":\"") + kNewAccess + "\",\"refresh_token\":\"" + kNewRefresh +
           "\",\"expires_in\":" + std::to_string(expiresIn) + ",\"token_type\":\"bearer\"}";
}

class TokenRefresh : public testsupport::TraceFileTest {
protected:
    void SetUp() override
    {
        EnableTrace(0xF);
        m_ca = cloudtest::TrustedTestCa();
        m_endpoint = std::make_unique<TokenEndpoint>(m_ca, [this](const SeenRequest&) { return m_answer; });
        m_answer = Answer{200, GoodBody()};
    }
    void StoreOld(std::int64_t acquiredAgo = 60 * kMinute, std::int64_t expiresIn = -kMinute)
    {
        RegistryTokenCache cache;
        cache.StoreAccessToken(platform::W(kOldAccess));
        cache.StoreRefreshToken(platform::W(kOldRefresh));
        const std::int64_t now = NowUnixTicks();
        cache.StoreAcquiredOn(UnixTicksToFileTime(now - acquiredAgo));
        cache.StoreExpiresOn(UnixTicksToFileTime(now + expiresIn));
    }
    int Refresh(const std::u16string& baseUrl = u"")
    {
        KelvoaOAuthHandler handler(baseUrl.empty() ? m_endpoint->BaseUrl() : baseUrl, u"", u"client-id-1",
                                   platform::W(kSecret), u"printing accounts");
        RegistryTokenCache cache;
        return handler.RefreshExpiredToken(cache);
    }
    static std::string Stored(const char16_t* name)
    {
        RegistryTokenCache cache;
        return platform::N(cache.ReadString(HKEY_LOCAL_MACHINE, kTokenKeyPath, name).value_or(u"<none>"));
    }
    // No secret ever reaches the trace file.
    void ExpectNoSecretsInTrace()
    {
        const std::string text = FileText();
        for (const char* secret : {kOldAccess, kOldRefresh, kNewAccess, kNewRefresh, kSecret}) {
            EXPECT_EQ(std::string::npos, text.find(secret)) << secret;
        }
    }

    testsupport::tls::Identity m_ca;
    Answer m_answer;
    std::unique_ptr<TokenEndpoint> m_endpoint;
};

TEST_F(TokenRefresh, AGoodAnswerStoresTheNewTokensAndTheirTimes)
{
    StoreOld();
    const std::int64_t before = NowUnixTicks();
    EXPECT_EQ(kTokenRefreshed, Refresh());
    const std::int64_t after = NowUnixTicks();
    EXPECT_EQ(kNewAccess, Stored(u"AccessToken"));
    EXPECT_EQ(kNewRefresh, Stored(u"RefreshToken"));
    RegistryTokenCache cache;
    const std::int64_t acquired = FileTimeToUnixTicks(cache.LoadAcquiredOn().value_or(0));
    const std::int64_t expires = FileTimeToUnixTicks(cache.LoadExpiresOn().value_or(0));
    EXPECT_GE(acquired, before);
    EXPECT_LE(acquired, after);
    EXPECT_EQ(acquired + 3600LL * 10000000LL, expires);

    const auto requests = m_endpoint->Requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("POST", requests[0].method);
    EXPECT_EQ("/oauth/access_token/", requests[0].target);
    EXPECT_EQ("application/x-www-form-urlencoded; charset=utf-8", requests[0].contentType);
    const std::string credentials = std::string("client-id-1:") + kSecret;
    EXPECT_EQ("Basic " + Base64Encode(reinterpret_cast<const BYTE*>(credentials.data()),
                                      static_cast<DWORD>(credentials.size())),
              requests[0].authorization);
    EXPECT_EQ(std::string("grant_type=refresh_token&refresh_token=") + kOldRefresh + "&scope=printing%20accounts",
              requests[0].body);
    ExpectNoSecretsInTrace();
}

TEST_F(TokenRefresh, TrailingSlashesOfTheBaseUrlAreDropped)
{
    StoreOld();
    EXPECT_EQ(kTokenRefreshed, Refresh(m_endpoint->BaseUrl() + u"//"));
    ASSERT_EQ(1u, m_endpoint->Requests().size());
    EXPECT_EQ("/oauth/access_token/", m_endpoint->Requests()[0].target);
}

// Answers that must leave the stored tokens as they were.
struct BadAnswerCase {
    const char* what;
    int status;
    std::string body;
    friend void PrintTo(const BadAnswerCase& c, std::ostream* os) { *os << c.what; }
};
class TokenRefreshBadAnswer : public TokenRefresh, public ::testing::WithParamInterface<BadAnswerCase> {};

TEST_P(TokenRefreshBadAnswer, FailsAndKeepsTheStoredTokens)
{
    StoreOld();
    RegistryTokenCache cache;
    const auto expiresBefore = cache.LoadExpiresOn();
    m_answer = Answer{GetParam().status, GetParam().body};
    EXPECT_EQ(kTokenRequestFailed, Refresh());
    EXPECT_EQ(kOldAccess, Stored(u"AccessToken"));
    EXPECT_EQ(kOldRefresh, Stored(u"RefreshToken"));
    EXPECT_EQ(expiresBefore, cache.LoadExpiresOn());
    ExpectNoSecretsInTrace();
}

INSTANTIATE_TEST_SUITE_P(
    Cloud, TokenRefreshBadAnswer,
    ::testing::Values(
        BadAnswerCase{"status 400 with an error body", 400, "{\"error\":\"invalid_grant\"}"},
        BadAnswerCase{"status 500 echoing a token", 500, GoodBody()},
        BadAnswerCase{"malformed json", 200, std::string("{\"access_token\":\"") + kNewAccess},
        BadAnswerCase{"an array", 200, "[1,2,3]"},
        BadAnswerCase{"no expires_in", 200,
                      std::string("{\"access_token\":\"") + kNewAccess + "\",\"refresh_token\":\"" + kNewRefresh + "\"}"},
        BadAnswerCase{"no refresh token", 200, std::string("{\"access_token\":\"") + kNewAccess + "\",\"expires_in\":60}"},
        BadAnswerCase{"expires_in as text", 200,
                      std::string("{\"access_token\":\"") + kNewAccess + "\",\"refresh_token\":\"" + kNewRefresh +
                          "\",\"expires_in\":\"3600\"}"},
        BadAnswerCase{"expires_in as a fraction", 200, std::string("{\"access_token\":\"") + kNewAccess +
                                                           "\",\"refresh_token\":\"" + kNewRefresh +
                                                           "\",\"expires_in\":36.5}"},
        BadAnswerCase{"token as a number", 200,
                      std::string("{\"access_token\":12345,\"refresh_token\":\"") + kNewRefresh + "\",\"expires_in\":60}"},
        BadAnswerCase{"empty refresh token", 200,
                      std::string("{\"access_token\":\"") + kNewAccess + "\",\"refresh_token\":\"\",\"expires_in\":60}"},
        BadAnswerCase{"answer over one mebibyte", 200,
                      GoodBody().substr(0, GoodBody().size() - 1) + ",\"pad\":\"" + std::string(1048576, 'p') + "\"}"},
        BadAnswerCase{"nested too deep", 200, std::string(100, '[') + std::string(100, ']')},
        BadAnswerCase{"token not utf8", 200,
                      std::string("{\"access_token\":\"\xff\xfe\",\"refresh_token\":\"") + kNewRefresh +
                          "\",\"expires_in\":60}"}),
    testsupport::CaseName());

// Answers whose values cannot be taken raise, and nothing is stored.
struct RaisingCase {
    const char* what;
    std::string body;
    friend void PrintTo(const RaisingCase& c, std::ostream* os) { *os << c.what; }
};
class TokenRefreshRaises : public TokenRefresh, public ::testing::WithParamInterface<RaisingCase> {};

TEST_P(TokenRefreshRaises, ThrowsAndStoresNothing)
{
    StoreOld();
    m_answer = Answer{200, GetParam().body};
    EXPECT_ANY_THROW(Refresh());
    EXPECT_EQ(kOldAccess, Stored(u"AccessToken"));
    EXPECT_EQ(kOldRefresh, Stored(u"RefreshToken"));
}

INSTANTIATE_TEST_SUITE_P(
    Cloud, TokenRefreshRaises,
    ::testing::Values(RaisingCase{"expires_in above the signed range",
                                  std::string("{\"access_token\":\"") + kNewAccess + "\",\"refresh_token\":\"" +
                                      kNewRefresh + "\",\"expires_in\":18446744073709551615}"},
                      RaisingCase{"expires_in whose ticks overflow",
                                  std::string("{\"access_token\":\"") + kNewAccess + "\",\"refresh_token\":\"" +
                                      kNewRefresh + "\",\"expires_in\":9000000000000000000}"}),
    testsupport::CaseName());

// When the refresh is due, from the stored time stamps.
struct DueCase {
    const char* what;
    std::optional<std::int64_t> acquiredAgo;
    std::optional<std::int64_t> expiresIn;
    int expected;
    friend void PrintTo(const DueCase& c, std::ostream* os) { *os << c.what; }
};
class TokenRefreshDue : public TokenRefresh, public ::testing::WithParamInterface<DueCase> {};

TEST_P(TokenRefreshDue, FollowsTheTimeStamps)
{
    const auto& c = GetParam();
    RegistryTokenCache cache;
    cache.StoreRefreshToken(platform::W(kOldRefresh));
    const std::int64_t now = NowUnixTicks();
    if (c.acquiredAgo) cache.StoreAcquiredOn(UnixTicksToFileTime(now - *c.acquiredAgo));
    if (c.expiresIn) cache.StoreExpiresOn(UnixTicksToFileTime(now + *c.expiresIn));
    EXPECT_EQ(c.expected, Refresh());
    EXPECT_EQ(c.expected == kTokenRefreshed ? 1u : 0u, m_endpoint->Requests().size());
}

INSTANTIATE_TEST_SUITE_P(
    Cloud, TokenRefreshDue,
    ::testing::Values(DueCase{"obtained four minutes ago although expired", 4 * kMinute, -kMinute,
                              kTokenRefreshedRecently},
                      DueCase{"five minutes old expiring in fifteen", 5 * kMinute, 15 * kMinute, kTokenRefreshed},
                      DueCase{"expiring in twenty minutes", 30 * kMinute, 20 * kMinute, kTokenNotExpiring},
                      DueCase{"no time stamps", std::nullopt, std::nullopt, kTokenRefreshed},
                      DueCase{"acquired in the future", -120 * kMinute, -kMinute, kTokenRefreshed}),
    testsupport::CaseName());

TEST_F(TokenRefresh, NoRefreshTokenMeansNoRequest)
{
    EXPECT_EQ(kNoRefreshToken, Refresh());
    EXPECT_TRUE(m_endpoint->Requests().empty());
}

// The server must be trusted and must be the host the URL names.
struct ServerCase {
    const char* what;
    bool trusted;
    std::vector<std::string> dns;
    std::vector<std::string> ips;
    std::string host;
    int expected;
    friend void PrintTo(const ServerCase& c, std::ostream* os) { *os << c.what; }
};
class TokenRefreshServer : public TokenRefresh, public ::testing::WithParamInterface<ServerCase> {};

TEST_P(TokenRefreshServer, IsVerified)
{
    const auto& c = GetParam();
    StoreOld();
    const auto untrusted = testsupport::tls::MakeIdentity(testsupport::tls::CertSpec("Unknown Root", -1, 30, true));
    TokenEndpoint endpoint(c.trusted ? m_ca : untrusted, [](const SeenRequest&) { return Answer{200, GoodBody()}; },
                           c.dns, c.ips);
    EXPECT_EQ(c.expected, Refresh(endpoint.BaseUrl(c.host)));
    EXPECT_EQ(c.expected == kTokenRefreshed ? kNewAccess : kOldAccess, Stored(u"AccessToken"));
}

INSTANTIATE_TEST_SUITE_P(
    Cloud, TokenRefreshServer,
    ::testing::Values(ServerCase{"trusted by name", true, {"localhost"}, {}, "localhost", kTokenRefreshed},
                      ServerCase{"trusted by address", true, {"localhost"}, {"127.0.0.1"}, "127.0.0.1", kTokenRefreshed},
                      ServerCase{"untrusted root", false, {"localhost"}, {"127.0.0.1"}, "localhost", kTokenRequestFailed},
                      ServerCase{"another host name", true, {"elsewhere.example"}, {}, "localhost", kTokenRequestFailed},
                      ServerCase{"address not listed", true, {"localhost"}, {}, "127.0.0.1", kTokenRequestFailed}),
    testsupport::CaseName());

TEST_F(TokenRefresh, PlainHttpIsNeverUsed)
{
    StoreOld();
    EXPECT_EQ(kTokenRequestFailed, Refresh(u"http://localhost:" + platform::W(std::to_string(m_endpoint->Port()))));
    EXPECT_TRUE(m_endpoint->Requests().empty());
    EXPECT_EQ(kOldAccess, Stored(u"AccessToken"));
}

TEST_F(TokenRefresh, TheGenericHandlerRefreshesNothing)
{
    StoreOld();
    OAuthHandler handler(m_endpoint->BaseUrl(), u"", u"id", u"", u"printing");
    RegistryTokenCache cache;
    EXPECT_EQ(kTokenRequestFailed, handler.RefreshExpiredToken(cache));
    EXPECT_TRUE(m_endpoint->Requests().empty());
}

TEST(TokenRefreshText, ScopesHaveTheirSpacesEncoded)
{
    EXPECT_EQ(u"printing%20accounts", EncodeScope(u"printing accounts"));
    EXPECT_EQ(u"a%20%20b+c", EncodeScope(u"a  b+c"));
}

TEST(TokenRefreshText, TokensInALoggedAnswerAreShortened)
{
    const std::u16string shown = ResponseBodyForLog(GoodBody());
    EXPECT_EQ(std::u16string::npos, shown.find(platform::W(kNewAccess)));
    EXPECT_NE(std::u16string::npos, shown.find(u"...EWACC"));
    EXPECT_NE(std::u16string::npos, shown.find(u"bearer"));
    EXPECT_EQ(u"<unconvertible response body>", ResponseBodyToWide("\xff\xfe"));
}

struct LoggedAnswerCase {
    const char* what;
    std::string body;
    std::u16string shown;  // what the log line holds of the body
    friend void PrintTo(const LoggedAnswerCase& c, std::ostream* os) { *os << c.what; }
};
class LoggedAnswer : public ::testing::TestWithParam<LoggedAnswerCase> {};

// A token is shortened wherever it stands in the answer; the members around it stay readable.
TEST_P(LoggedAnswer, ShowsNoTokenWhole)
{
    const std::u16string shown = ResponseBodyForLog(GetParam().body);
    EXPECT_EQ(GetParam().shown, shown);
    EXPECT_EQ(std::u16string::npos, shown.find(u"abcdefghij"));
}

INSTANTIATE_TEST_SUITE_P(
    TokenRefreshText, LoggedAnswer,
    ::testing::Values(
        LoggedAnswerCase{"at the top", R"({"access_token":"secret-abcdefghij-12345","token_type":"bearer"})",
                         uR"({"access_token":"...12345","token_type":"bearer"})"},
        LoggedAnswerCase{"in a member object", R"({"data":{"access_token":"secret-abcdefghij-12345","n":1}})",
                         uR"({"data":{"access_token":"...12345","n":1}})"},
        LoggedAnswerCase{"deeper down", R"({"a":{"b":{"c":{"refresh_token":"secret-abcdefghij-67890"}}}})",
                         uR"({"a":{"b":{"c":{"refresh_token":"...67890"}}}})"},
        LoggedAnswerCase{"in a list", R"({"tokens":[{"id_token":"secret-abcdefghij-ABCDE"},"x"]})",
                         uR"({"tokens":[{"id_token":"...ABCDE"},"x"]})"},
        LoggedAnswerCase{"not a text", R"({"data":{"access_token":{"value":"secret-abcdefghij-12345"}}})",
                         uR"({"data":{"access_token":"..."}})"}),
    testsupport::CaseName());

struct ProxyCase {
    const char* what;
    std::u16string proxy;
    bool ok;
    std::u16string name;
    std::u16string user;
    std::u16string password;
    friend void PrintTo(const ProxyCase& c, std::ostream* os) { *os << c.what; }
};
class ProxyString : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(ProxyString, SplitsNameAndCredentials)
{
    const auto& c = GetParam();
    std::u16string name, user, password;
    DWORD error = 1;
    EXPECT_EQ(c.ok, ParseProxyString(c.proxy, name, user, password, error));
    if (!c.ok) return;
    EXPECT_EQ(0u, error);
    EXPECT_EQ(c.name, name);
    EXPECT_EQ(c.user, user);
    EXPECT_EQ(c.password, password);
}

INSTANTIATE_TEST_SUITE_P(
    Cloud, ProxyString,
    ::testing::Values(ProxyCase{"plain", u"proxy.example:8080", true, u"proxy.example:8080", u"", u""},
                      ProxyCase{"scheme user password", u"http://bob:s%40cret@proxy.example:3128", true,
                                u"http://proxy.example:3128", u"bob", u"s@cret"},
                      ProxyCase{"user without scheme", u"alice@proxy.example", true, u"proxy.example", u"alice", u""},
                      ProxyCase{"a list", u"a@b:1;c:2", true, u"a@b:1;c:2", u"", u""},
                      ProxyCase{"empty", u"", true, u"", u"", u""},
                      ProxyCase{"two at signs", u"http://a:b@c@proxy:1", false, u"", u"", u""}),
    testsupport::CaseName());

TEST(ProxyForLog, CredentialsAreLeftOut)
{
    EXPECT_EQ(u"http://proxy.example:3128", WithoutCredentials(u"http://bob:secret@proxy.example:3128"));
    EXPECT_EQ(u"proxy:1", WithoutCredentials(u"a:b@c@proxy:1"));
    EXPECT_EQ(u"https://host/path@x", WithoutCredentials(u"https://host/path@x"));
}

}  // namespace
