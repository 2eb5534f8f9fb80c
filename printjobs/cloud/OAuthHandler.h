// The OAuth 2.0 refresh-token grant against the cloud account service's token endpoint. The answer's
// tokens and expiry go to the token cache only when the whole answer is good; a refused, malformed or
// oversized answer leaves the stored values as they were.
#pragma once

#include <cstdint>
#include <string>

#include "printjobs/cloud/HttpPostForm.h"
#include "printjobs/cloud/TokenCache.h"

// Result codes of RefreshExpiredToken.
enum : int {
    kTokenRefreshed = 0,
    kNoRefreshToken = 1,
    kTokenNotExpiring = 2,
    kTokenRefreshedRecently = 3,
    kTokenRequestFailed = 4,
};

class OAuthHandler {
public:
    // Trailing "/" of the base URL are removed.
    OAuthHandler(std::u16string baseUrl, std::u16string proxy, std::u16string clientId, std::u16string clientSecret,
                 std::u16string scopes);
    virtual ~OAuthHandler();
    OAuthHandler(const OAuthHandler&) = delete;
    OAuthHandler& operator=(const OAuthHandler&) = delete;

    // No generic refresh exists: kTokenRequestFailed.
    virtual int RefreshExpiredToken(ITokenCache& cache);

    const std::u16string& BaseUrl() const { return m_baseUrl; }
    std::u16string TokenUrl() const { return m_baseUrl + u"/oauth/access_token/"; }

protected:
    std::u16string m_baseUrl;
    std::u16string m_proxy;
    std::u16string m_clientId;
    std::u16string m_clientSecret;
    std::u16string m_scopes;
};

class KelvoaOAuthHandler : public OAuthHandler {
public:
    using OAuthHandler::OAuthHandler;
    // Throws when "expires_in" is out of range or a token is not UTF-8 (nothing is stored then).
    int RefreshExpiredToken(ITokenCache& cache) override;
};

// The token endpoint's answer to a refresh: its tokens and expiry stored when the whole answer is
// good (kTokenRefreshed), nothing stored otherwise (kTokenRequestFailed). Throws as
// KelvoaOAuthHandler::RefreshExpiredToken does.
int StoreTokenAnswer(const HttpResponse& response, ITokenCache& cache);

// Every space as "%20".
std::u16string EncodeScope(const std::u16string& scopes);
// UTF-8 to wide text, or "<unconvertible response body>".
std::u16string ResponseBodyToWide(const std::string& body);
// The answer as a log line may show it: a JSON object with its token values shortened at any depth;
// other bodies as text unless they mention a token.
std::u16string ResponseBodyForLog(const std::string& body);

// FILETIME counts and 100-ns ticks since 1970.
constexpr std::int64_t kFileTimeUnixOffset = 116444736000000000LL;
std::int64_t FileTimeToUnixTicks(std::uint64_t fileTime);
std::uint64_t UnixTicksToFileTime(std::int64_t ticks);
std::int64_t NowUnixTicks();
