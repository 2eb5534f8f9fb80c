/*
 * Decides whether the stored access token needs renewing, requests a new pair with the refresh
 * token, and checks the answer before storing it. RefreshExpiredToken takes the per-user guard,
 * compares the cached time stamps with the clock, builds the form and the Basic header, and passes
 * the response to StoreTokenAnswer. The cache keeps FILETIME values while the arithmetic here uses
 * signed 100-ns ticks since 1970, so times are converted on the way in and out. Response bodies
 * are logged through ResponseBodyForLog, which shortens or withholds tokens.
 */
#include "printjobs/cloud/OAuthHandler.h"

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <limits>
#include <stdexcept>

#include "foundation/log/DebugLog.h"
#include "foundation/text/Utf8.h"
#include "platform/System.h"
#include "printjobs/cloud/HttpPostForm.h"
#include "printjobs/cloud/OAuthGuard.h"
#include "printjobs/cloud/SecretText.h"

namespace json = boost::json;

namespace {

// Time constants are in 100-ns ticks: 10000000 to the second, 600000000 to the minute.
constexpr std::int64_t kTicksPerSecond = 10000000;
constexpr std::int64_t kTicksPerMinute = 600000000;
constexpr std::int64_t kRecentTicks = 3000000000LL;     // 5 minutes
constexpr std::int64_t kExpiringTicks = 9000000000LL;   // 15 minutes
// A token longer than this is no token this service can use; the answer is refused.
constexpr std::size_t kMaxTokenBytes = 65536;

const char* const kTokenMembers[] = {"access_token", "refresh_token", "id_token"};

// Ignores case, so "Access_Token" is found too. The cast to unsigned char is needed because
// tolower is undefined for negative char values.
bool MentionsToken(const std::string& body)
{
    std::string lower(body);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("token") != std::string::npos;
}

// Empty for malformed JSON, for nesting deeper than 16 and for valid JSON whose top level is not
// an object, such as an array. Errors come back through the error code, so bad input does not
// throw a parse error here.
std::optional<json::object> ParseObject(const std::string& body)
{
    json::parse_options options;
    options.max_depth = 16;
    boost::system::error_code ec;
    json::value value = json::parse(body, ec, json::storage_ptr(), options);
    if (ec || !value.is_object()) return std::nullopt;
    return std::move(value.as_object());
}

}  // namespace

// Values above the signed maximum are capped first, so the conversion cannot turn a huge FILETIME
// negative. A FILETIME of 0 becomes -116444736000000000, a time in 1601, which callers use for "no
// stamp stored".
std::int64_t FileTimeToUnixTicks(std::uint64_t fileTime)
{
    const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(fileTime > limit ? limit : fileTime) - kFileTimeUnixOffset;
}

// The inverse for stamps within range. The caller must keep ticks + kFileTimeUnixOffset between 0
// and the signed 64-bit maximum, as StoreTokenAnswer checks before it calls this.
std::uint64_t UnixTicksToFileTime(std::int64_t ticks)
{
    return static_cast<std::uint64_t>(ticks + kFileTimeUnixOffset);
}

std::int64_t NowUnixTicks()
{
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    return FileTimeToUnixTicks((static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
}

std::u16string EncodeScope(const std::u16string& scopes)
{
    std::u16string encoded;
    for (char16_t c : scopes) {
        if (c == u' ') {
            encoded += u"%20";
        } else {
            encoded.push_back(c);
        }
    }
    return encoded;
}

// Conversion errors become a fixed text, so writing a log line about a bad answer does not replace
// the caller's result code with an exception.
std::u16string ResponseBodyToWide(const std::string& body)
{
    try {
        return Utf8ToWide(body);
    } catch (const std::exception&) {
        return u"<unconvertible response body>";
    }
}

namespace {

// Token members are shortened wherever they stand: an answer may wrap its tokens in an object of its
// own ({"data":{"access_token":...}}) or list them. The parser's depth bound keeps the walk short.
void ShortenTokenMembers(json::value& value)
{
    if (value.is_array()) {
        for (json::value& element : value.as_array()) ShortenTokenMembers(element);
        return;
    }
    if (!value.is_object()) return;
    for (json::key_value_pair& member : value.as_object()) {
        const bool token = std::any_of(std::begin(kTokenMembers), std::end(kTokenMembers),
                                       [&](const char* name) { return member.key() == name; });
        if (!token) {
            ShortenTokenMembers(member.value());
            continue;
        }
        // A token member that is no string, such as an object or a list, is replaced as a whole by
        // "...", so nothing nested in it reaches the log.
        std::u16string shown = u"...";
        if (member.value().is_string()) {
            const json::string& s = member.value().as_string();
            shown = ShortenedSecret(ResponseBodyToWide(std::string(s.data(), s.size())));
        }
        // The shortened text was built from a copy, since this assignment destroys the string it
        // came from.
        member.value() = WideToUtf8(shown);
    }
}

}  // namespace

// Three outcomes: {"access_token":"...","expires_in":3600} is written out again with the token
// shortened and the number kept; a 200-byte non-object body containing "token" becomes "<response
// body of 200 bytes withheld>"; other text is shown as it is.
std::u16string ResponseBodyForLog(const std::string& body)
{
    if (auto object = ParseObject(body)) {
        json::value value(std::move(*object));
        ShortenTokenMembers(value);
        return ResponseBodyToWide(json::serialize(value));
    }
    // A body that is no JSON object may still carry a token (an echo of the request, a cut answer).
    if (MentionsToken(body)) return u"<response body of " + Utf8ToWide(std::to_string(body.size())) + u" bytes withheld>";
    return ResponseBodyToWide(body);
}

OAuthHandler::OAuthHandler(std::u16string baseUrl, std::u16string proxy, std::u16string clientId,
                           std::u16string clientSecret, std::u16string scopes)
    : m_baseUrl(std::move(baseUrl)),
      m_proxy(std::move(proxy)),
      m_clientId(std::move(clientId)),
      m_clientSecret(std::move(clientSecret)),
      m_scopes(std::move(scopes))
{
    while (!m_baseUrl.empty() && m_baseUrl.back() == u'/') m_baseUrl.pop_back();
}

OAuthHandler::~OAuthHandler() = default;

// The cache is left untouched.
int OAuthHandler::RefreshExpiredToken(ITokenCache&)
{
    QV_TRACE(QV_TRACE_ERROR, "OAuthHandler::RefreshExpiredToken",
             "No generic OAuth2 token refresh is implemented; a derived handler must override this");
    return kTokenRequestFailed;
}

// The checks run from cheap to costly: no refresh token, refreshed less than 5 minutes ago, more
// than 15 minutes of validity left, and only then the network request. The first two and the third
// each have their own result code, so a caller can tell "nothing to do" from a failure.
int KelvoaOAuthHandler::RefreshExpiredToken(ITokenCache& cache)
{
    const std::u16string refreshToken = cache.LoadRefreshToken().value_or(u"");
    if (refreshToken.empty()) {
        QV_TRACE(QV_TRACE_ERROR, "KelvoaOAuthHandler::RefreshExpiredToken", "refresh token is invalid");
        return kNoRefreshToken;
    }
    // The stamps are read after the wait. A process that waited here while another one refreshed
    // then sees the new acquisition time and returns kTokenRefreshedRecently without sending a
    // second request. The guard lives until return, so storing the answer is covered as well.
    OAuthGuard guard;

    const std::int64_t now = NowUnixTicks();
    // A missing stamp counts as FILETIME 0 and lies centuries back, so it does not hold off the
    // refresh.
    const std::int64_t acquired = FileTimeToUnixTicks(cache.LoadAcquiredOn().value_or(0));
    // A time stamp in the future (the clock was set back) does not hold off the refresh.
    if (acquired <= now && now - acquired < kRecentTicks) {
        QV_TRACE(QV_TRACE_INFO, "KelvoaOAuthHandler::RefreshExpiredToken",
                 "access token was refreshed recently, %ld minutes ago, (refresh will only be done when token is at "
                 "least 5min old)",
                 static_cast<long>((now - acquired) / kTicksPerMinute));
        return kTokenRefreshedRecently;
    }
    const std::int64_t expires = FileTimeToUnixTicks(cache.LoadExpiresOn().value_or(0));
    // With 20 minutes left, 12000000000 ticks exceed the limit of 9000000000 and nothing is sent;
    // with 10 minutes left, the refresh goes on. A missing or past expiry also goes on.
    if (expires > now && expires - now > kExpiringTicks) {
        QV_TRACE(QV_TRACE_INFO, "KelvoaOAuthHandler::RefreshExpiredToken",
                 "access token will expire in: %ld minutes (refresh will only be done 15 min before)",
                 static_cast<long>((expires - now) / kTicksPerMinute));
        return kTokenNotExpiring;
    }

    const std::string form = "grant_type=refresh_token&refresh_token=" + WideToUtf8(refreshToken) +
                             "&scope=" + WideToUtf8(EncodeScope(m_scopes));
    if (!m_proxy.empty()) {
        QV_TRACE(QV_TRACE_INFO, "KelvoaOAuthHandler::RefreshExpiredToken",
                 "Starting HTTP proxy connection to host: %s via proxyURL: %s", WithoutCredentials(m_baseUrl),
                 WithoutCredentials(m_proxy));
    } else {
        QV_TRACE(QV_TRACE_INFO, "KelvoaOAuthHandler::RefreshExpiredToken", "Starting direct connection to host: %s",
                 WithoutCredentials(m_baseUrl));
    }
    // HTTP Basic authentication: "id:secret" as UTF-8, then Base64. The encoded text is plain
    // ASCII, so widening it for the header loses nothing.
    const std::string credentials = WideToUtf8(m_clientId) + ":" + WideToUtf8(m_clientSecret);
    const std::u16string authorization =
        u"Basic " + Utf8ToWide(Base64Encode(reinterpret_cast<const BYTE*>(credentials.data()),
                                            static_cast<DWORD>(credentials.size())));
    const std::u16string url = TokenUrl();
    QV_TRACE(QV_TRACE_INFO, "KelvoaOAuthHandler::RefreshExpiredToken", "URL for token refresh: %s",
             WithoutCredentials(url));

    HttpResponse response;
    if (!HttpPostForm(url, m_proxy, authorization, form, response)) {
        QV_TRACE(QV_TRACE_ERROR, "KelvoaOAuthHandler::RefreshExpiredToken", "Request did not complete");
        return kTokenRequestFailed;
    }
    return StoreTokenAnswer(response, cache);
}

// Works in two phases: first every member is checked and converted, then the cache is written. A
// rejected answer is logged and returned as kTokenRequestFailed, while an expiry out of range or a
// token that cannot be converted throws; both happen before the first store.
int StoreTokenAnswer(const HttpResponse& response, ITokenCache& cache)
{
    if (response.status != 200) {
        QV_TRACE(QV_TRACE_ERROR, "KelvoaOAuthHandler::RefreshExpiredToken", "Response is invalid (status code: %d): %s",
                 response.status, ResponseBodyForLog(response.body));
        return kTokenRequestFailed;
    }
    const auto answer = ParseObject(response.body);
    if (!answer) {
        QV_TRACE(QV_TRACE_ERROR, "KelvoaOAuthHandler::RefreshExpiredToken",
                 "Token response is not a valid JSON object: %s", ResponseBodyForLog(response.body));
        return kTokenRequestFailed;
    }
    // if_contains gives a null pointer for an absent member, so the null check must come before
    // the type checks that dereference these pointers.
    const json::value* access = answer->if_contains("access_token");
    const json::value* refresh = answer->if_contains("refresh_token");
    const json::value* expiresIn = answer->if_contains("expires_in");
    if (access == nullptr || refresh == nullptr || expiresIn == nullptr) {
        QV_TRACE(QV_TRACE_ERROR, "KelvoaOAuthHandler::RefreshExpiredToken",
                 "Missing access or refresh token(s) or 'expires_in': %s", ResponseBodyForLog(response.body));
        return kTokenRequestFailed;
    }
    // Empty or oversized tokens are refused as well: storing them would lose the working refresh token.
    auto usable = [](const json::value* v) {
        return v->is_string() && !v->as_string().empty() && v->as_string().size() <= kMaxTokenBytes;
    };
    // Boost.JSON's parser uses the unsigned kind only for integers too large for int64. Such a
    // value passes this type check and is then rejected as out of range.
    if (!usable(access) || !usable(refresh) || !(expiresIn->is_int64() || expiresIn->is_uint64())) {
        QV_TRACE(QV_TRACE_ERROR, "KelvoaOAuthHandler::RefreshExpiredToken",
                 "Invalid access or refresh token(s) or expiresIn received (not string format, not int format): %s",
                 ResponseBodyForLog(response.body));
        return kTokenRequestFailed;
    }
    // Everything is converted and checked before the first store, so a bad answer changes nothing.
    if (expiresIn->is_uint64()) throw std::out_of_range("expires_in out of range");
    const std::int64_t seconds = expiresIn->as_int64();
    const std::u16string newAccess = Utf8ToWide(std::string(access->as_string().data(), access->as_string().size()));
    const std::u16string newRefresh =
        Utf8ToWide(std::string(refresh->as_string().data(), refresh->as_string().size()));
    // One clock reading serves both stamps, so the stored expiry and acquisition time differ by
    // exactly expires_in.
    const std::int64_t stamp = NowUnixTicks();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    // The limits are tested by division, before the multiplication that could overflow. They keep
    // the resulting FILETIME between 0 and the signed 64-bit maximum, which UnixTicksToFileTime
    // relies on.
    if (seconds > (kMax - kFileTimeUnixOffset - stamp) / kTicksPerSecond ||
        seconds < -(stamp + kFileTimeUnixOffset) / kTicksPerSecond) {
        throw std::out_of_range("expires_in out of range");
    }
    cache.StoreAccessToken(newAccess);
    cache.StoreRefreshToken(newRefresh);
    // For an expires_in of 3600 this adds 36000000000 ticks, one hour, to the stamp.
    cache.StoreExpiresOn(UnixTicksToFileTime(stamp + seconds * kTicksPerSecond));
    cache.StoreAcquiredOn(UnixTicksToFileTime(stamp));
    QV_TRACE(QV_TRACE_INFO, "KelvoaOAuthHandler::RefreshExpiredToken", "Token refresh succeeded");
    return kTokenRefreshed;
}
