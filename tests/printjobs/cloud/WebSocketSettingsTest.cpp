#include <gtest/gtest.h>

#include "platform/Registry.h"
#include "platform/Session.h"
#include "platform/Text.h"
#include "printjobs/cloud/OAuthHandler.h"
#include "printjobs/cloud/RegistryTokenCache.h"
#include "printjobs/cloud/WebSocketSettings.h"
#include "tests/foundation/TraceFile.h"
#include "tests/printjobs/cloud/TokenEndpoint.h"
#include "tests/support/CaseName.h"

namespace {

using Communication::WebSocket::WebSocketSettings;

const std::u16string kPolicy = u"SOFTWARE\\Policies\\kelvoa\\Auth";
const std::u16string kAuth = u"SOFTWARE\\kelvoa\\Auth";
const std::u16string kConnector = u"SOFTWARE\\Orvalis\\kelvoaConnector";

void SetText(HKEY root, const std::u16string& path, const char16_t* name, const std::u16string& text)
{
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyW(root, path.c_str(), &key));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                            static_cast<DWORD>((text.size() + 1) * 2)));
    RegCloseKey(key);
}

void SetRaw(HKEY root, const std::u16string& path, const char16_t* name, DWORD type, const void* data, DWORD size)
{
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyW(root, path.c_str(), &key));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size));
    RegCloseKey(key);
}

class CloudSettings : public testsupport::TraceFileTest {
protected:
    void SetUp() override { EnableTrace(0xF); }
    void TearDown() override
    {
        platform::SetCurrentSessionId(1);
        testsupport::TraceFileTest::TearDown();
    }
};

// Where a value is taken from when several keys hold it: the first key of the order that has it.
struct PrecedenceCase {
    const char* what;
    std::vector<std::pair<HKEY, std::u16string>> holders;  // each holds "ClientID" = its own text
    std::u16string expected;
    friend void PrintTo(const PrecedenceCase& c, std::ostream* os) { *os << c.what; }
};
class CloudSettingsPrecedence : public CloudSettings, public ::testing::WithParamInterface<PrecedenceCase> {};

TEST_P(CloudSettingsPrecedence, FirstKeyOfTheOrderWins)
{
    for (const auto& [root, path] : GetParam().holders) {
        SetText(root, path, u"ClientID", (root == HKEY_CURRENT_USER ? u"user:" : u"machine:") + path);
    }
    WebSocketSettings settings;
    EXPECT_EQ(GetParam().expected, settings.GetOauthClientID());
}

INSTANTIATE_TEST_SUITE_P(
    Cloud, CloudSettingsPrecedence,
    ::testing::Values(
        PrecedenceCase{"machine policy over user key",
                       {{HKEY_CURRENT_USER, kAuth}, {HKEY_LOCAL_MACHINE, kPolicy}},
                       u"machine:" + kPolicy},
        PrecedenceCase{"user policy over machine policy",
                       {{HKEY_LOCAL_MACHINE, kPolicy}, {HKEY_CURRENT_USER, kPolicy}},
                       u"user:" + kPolicy},
        PrecedenceCase{"user key over machine key", {{HKEY_LOCAL_MACHINE, kAuth}, {HKEY_CURRENT_USER, kAuth}},
                       u"user:" + kAuth},
        PrecedenceCase{"connector key last", {{HKEY_LOCAL_MACHINE, kConnector}}, u"machine:" + kConnector},
        PrecedenceCase{"built in default", {}, u"Qm7XwL2pRt9ZkV4nHb6YcJ8dFs3GgU1eNa5TyM0o"}),
    testsupport::CaseName());

TEST_F(CloudSettings, TextsAreTrimmedAndQWordsReadWhole)
{
    SetText(HKEY_LOCAL_MACHINE, kAuth, u"RequestScopes", u"  printing accounts \t");
    const std::uint64_t stamp = 0x0102030405060708ull;
    SetRaw(HKEY_LOCAL_MACHINE, kAuth, u"ExpiresOn", REG_QWORD, &stamp, 8);
    const DWORD shortValue = 5;
    SetRaw(HKEY_LOCAL_MACHINE, kAuth, u"AcquiredOn", REG_DWORD, &shortValue, 4);
    WebSocketSettings settings;
    EXPECT_EQ(u"printing accounts", settings.GetStringFromRegistry(u"RequestScopes", u""));
    EXPECT_EQ(stamp, settings.LoadExpiresOn().value_or(0));
    EXPECT_EQ(0u, settings.LoadAcquiredOn().value_or(1));  // four bytes are no 64-bit value
}

TEST_F(CloudSettings, NoTokenAnywhereGivesAnEmptyToken)
{
    SetText(HKEY_LOCAL_MACHINE, kConnector, u"LoginTool", u"x");
    WebSocketSettings settings;
    EXPECT_EQ("", settings.GetAccessToken());
    EXPECT_EQ("/client", settings.GetUrlPathSuffix());
}

TEST_F(CloudSettings, WithoutAnyKeyEveryReadFallsBack)
{
    WebSocketSettings settings;
    EXPECT_EQ("", settings.GetAccessToken());
    EXPECT_EQ(WebSocketSettings::kDefaultBaseUrl, settings.GetOAuthRefreshURL());
    EXPECT_EQ(u"Qm7XwL2pRt9ZkV4nHb6YcJ8dFs3GgU1eNa5TyM0o", settings.GetOauthClientID());
    EXPECT_THROW(settings.GetStringFromRegistry(u"ProxyServer", u""), std::invalid_argument);
    EXPECT_EQ(std::string::npos, FileText().find("Qm7XwL2pRt9ZkV4nHb6YcJ8dFs3GgU1eNa5TyM0o"));
}

TEST_F(CloudSettings, SecretsAreShortenedAndProxyCredentialsLeftOut)
{
    SetText(HKEY_LOCAL_MACHINE, kAuth, u"ClientSecret", u"the-client-secret-value-12345");
    SetText(HKEY_LOCAL_MACHINE, kAuth, u"AccessToken", u"the-access-token-value-67890");
    SetText(HKEY_LOCAL_MACHINE, kAuth, u"ProxyServer", u"http://bob:hunter2@proxy.example:3128");
    WebSocketSettings settings;
    settings.GetStringFromRegistry(u"ClientSecret", u"");
    settings.GetAccessToken();
    settings.GetStringFromRegistry(u"ProxyServer", u"");
    const std::string text = FileText();
    EXPECT_EQ(std::string::npos, text.find("the-client-secret-value"));
    EXPECT_EQ(std::string::npos, text.find("the-access-token-value"));
    EXPECT_EQ(std::string::npos, text.find("hunter2"));
    EXPECT_NE(std::string::npos, text.find("...12345 (shortened)"));
    EXPECT_NE(std::string::npos, text.find("http://proxy.example:3128"));
}

class CloudSettingsRefresh : public CloudSettings {
protected:
    void SetUp() override
    {
        CloudSettings::SetUp();
        m_ca = cloudtest::TrustedTestCa();
        m_endpoint = std::make_unique<cloudtest::TokenEndpoint>(m_ca, [this](const cloudtest::SeenRequest&) {
            return m_answer;
        });
        SetText(HKEY_LOCAL_MACHINE, kAuth, u"BaseUrl", m_endpoint->BaseUrl() + u"/");
        SetText(HKEY_LOCAL_MACHINE, kAuth, u"RequestScopes", u"  printing   accounts ");
        SetText(HKEY_LOCAL_MACHINE, kAuth, u"ClientSecret", u"the-client-secret-value-12345");
    }
    testsupport::tls::Identity m_ca;
    cloudtest::Answer m_answer{200, "{\"access_token\":\"fresh-access-token-0123456789\",\"refresh_token\":"
                                    "\"fresh-refresh-token-0123456789\",\"expires_in\":600}"};
    std::unique_ptr<cloudtest::TokenEndpoint> m_endpoint;
};

TEST_F(CloudSettingsRefresh, RefreshesThroughTheSettingsAndReadsTheNewToken)
{
    // Only the user's hive holds the refresh token: the new access token goes to a machine key that
    // did not exist when the keys were opened, and must still be read afterwards.
    SetText(HKEY_CURRENT_USER, kAuth, u"RefreshToken", u"stored-refresh-token-0123456789");
    WebSocketSettings settings;
    EXPECT_EQ(0, settings.RefreshAccessToken());
    EXPECT_EQ("fresh-access-token-0123456789", settings.GetAccessToken());
    const auto requests = m_endpoint->Requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("/oauth/access_token/", requests[0].target);
    EXPECT_EQ("grant_type=refresh_token&refresh_token=stored-refresh-token-0123456789&scope=printing%20%20%20accounts",
              requests[0].body);
    const std::string text = FileText();
    for (const char* secret : {"stored-refresh-token", "fresh-access-token", "fresh-refresh-token", "the-client-secret"}) {
        EXPECT_EQ(std::string::npos, text.find(secret)) << secret;
    }
}

struct InternalCase {
    const char* what;
    bool withRefreshToken;
    int status;
    int expected;
    friend void PrintTo(const InternalCase& c, std::ostream* os) { *os << c.what; }
};
class CloudSettingsInternal : public CloudSettingsRefresh, public ::testing::WithParamInterface<InternalCase> {};

TEST_P(CloudSettingsInternal, MapsTheRefreshResult)
{
    if (GetParam().withRefreshToken) SetText(HKEY_LOCAL_MACHINE, kAuth, u"RefreshToken", u"stored-refresh-0123456789");
    m_answer.status = GetParam().status;
    WebSocketSettings settings;
    EXPECT_EQ(GetParam().expected, settings.InternalRefreshAccessToken());
}

INSTANTIATE_TEST_SUITE_P(Cloud, CloudSettingsInternal,
                         ::testing::Values(InternalCase{"refreshed", true, 200, 0},
                                           InternalCase{"no refresh token", false, 200, -1},
                                           InternalCase{"refused", true, 401, -3}),
                         testsupport::CaseName());

TEST_F(CloudSettingsRefresh, InTheServiceSessionTheLoginToolIsNeverStarted)
{
    platform::SetCurrentSessionId(0);
    SetText(HKEY_LOCAL_MACHINE, kAuth, u"LoginTool", platform::W(TOKEN_REFRESH_PEER));
    WebSocketSettings settings;
    EXPECT_EQ(1, settings.RefreshAccessToken());  // no refresh token: the internal refresh fails
    EXPECT_NE(std::string::npos, FileText().find("(!) Not starting external login tool in service context"));
}

TEST_F(CloudSettingsRefresh, OutsideTheServiceTheLoginToolsExitCodeIsTheResult)
{
    // The peer program started without arguments is a login tool that fails with 2.
    SetText(HKEY_LOCAL_MACHINE, kAuth, u"LoginTool", platform::W(TOKEN_REFRESH_PEER));
    WebSocketSettings settings;
    EXPECT_EQ(2, settings.RefreshAccessToken());
    EXPECT_NE(std::string::npos, FileText().find("token refresh tool finished with exit code 2"));
}

}  // namespace
