// What a cloud connection attempt needs besides the connection settings: the bearer token and its
// refresh, the OAuth client settings and the URL path suffix. Values are read through the cloud
// service's own keys, group-policy keys first; as the token refresh's ITokenCache its loads read
// those keys and its stores go to the token store. The external login tool is the last resort,
// never started from the service's session.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/registry/RegKeyEx.h"
#include "platform/Shell.h"
#include "printjobs/cloud/TokenCache.h"

namespace Communication::WebSocket {

class WebSocketSettings : public ITokenCache {
public:
    // No registry access yet; without a handler an empty one is made.
    explicit WebSocketSettings(std::shared_ptr<CRegKeyExPolicy> registry = nullptr);
    ~WebSocketSettings() override;
    WebSocketSettings(const WebSocketSettings&) = delete;
    WebSocketSettings& operator=(const WebSocketSettings&) = delete;

    std::optional<std::u16string> LoadAccessToken() override;
    std::optional<std::u16string> LoadRefreshToken() override;
    std::optional<std::uint64_t> LoadExpiresOn() override;
    std::optional<std::uint64_t> LoadAcquiredOn() override;
    bool StoreAccessToken(const std::u16string& token) override;
    bool StoreRefreshToken(const std::u16string& token) override;
    bool StoreExpiresOn(std::uint64_t fileTime) override;
    bool StoreAcquiredOn(std::uint64_t fileTime) override;

    // 0 success, else the failure of the internal refresh's fall-back, the login tool.
    int RefreshAccessToken();
    // UTF-8; empty when none is stored or the registry cannot be read.
    std::string GetAccessToken();
    std::string GetUrlPathSuffix() const { return m_urlPathSuffix; }
    std::u16string GetOAuthRefreshURL();
    std::u16string GetOauthClientID();
    // 0 (refreshed or not due), -1 (no refresh token), -2 (other), -3 (request failed).
    int InternalRefreshAccessToken();
    int ExternalRefreshAccessToken();
    int ExternalLogout();
    int StartExternalLoginTool(const std::u16string& commandLine);
    bool OpenReadableRegistries();
    // Throw std::invalid_argument("registry not opened") when no key opens.
    std::u16string GetStringFromRegistry(const std::u16string& name, const std::u16string& defaultValue);
    std::uint64_t GetQWordFromRegistry(const std::u16string& name, std::uint64_t defaultValue);

    static constexpr const char16_t* kDefaultBaseUrl = u"https://accounts.kelvoa.example";
    static constexpr const char16_t* kDefaultScopes = u"printing accounts";

private:
    std::u16string LoginToolPath(bool fallBackOnError);
    void CloseLoginToolHandles();

    const std::u16string m_clientIdName = u"ClientID";
    const std::u16string m_defaultClientId = u"Qm7XwL2pRt9ZkV4nHb6YcJ8dFs3GgU1eNa5TyM0o";
    const std::u16string m_loginToolName = u"LoginTool";
    const std::u16string m_defaultLoginTool = u"kv.login.win.exe";
    const std::string m_urlPathSuffix = "/client";
    std::shared_ptr<CRegKeyExPolicy> m_registry;
    std::u16string m_clientId;
    std::u16string m_baseUrl;
    std::u16string m_loginTool;
    PROCESS_INFORMATION m_loginProcess{};
    DWORD m_loginWaitSeconds = 0xFFFFFFFF;
};

}  // namespace Communication::WebSocket
