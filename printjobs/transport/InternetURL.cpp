/*
 * Splits a server or proxy URL into its parts and carries them, with the extra upgrade headers, to
 * the code that connects. CrackURL starts from an empty record and fills it from left to right:
 * scheme, credentials, host, port, path; a failure empties it again, so no half-filled record
 * remains. AppendPath and SetBearerAuthorization then complete the record for one attempt, and
 * both empty the string they are given.
 */
#include "printjobs/transport/InternetURL.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "foundation/log/DebugLog.h"
#include "platform/Text.h"

namespace {

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

const char* DefaultPort(const std::string& scheme)
{
    const std::string lower = Lower(scheme);
    if (lower == "wss" || lower == "https") return "443";
    if (lower == "ws" || lower == "http") return "80";
    // An unknown scheme gets an empty port, not an error; ForLog then leaves the colon out.
    return "";
}

bool ValidScheme(const std::string& scheme)
{
    // A scheme starts with a letter and goes on with letters, digits, "+", "-" or ".", as in the
    // URI syntax.
    if (scheme.empty() || std::isalpha(static_cast<unsigned char>(scheme[0])) == 0) return false;
    return std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
        return std::isalnum(c) != 0 || c == '+' || c == '-' || c == '.';
    });
}

// Whether the part between "://" and the path may be a host: no blank, no control character.
bool ValidHostText(const std::string& host)
{
    // Bytes above 0x7F pass, so a host name with non-ASCII letters is not refused here. An empty
    // host passes as well and is dealt with separately by CrackURL.
    return std::none_of(host.begin(), host.end(), [](unsigned char c) { return c <= ' ' || c == '/' || c == '\\' || c == '@'; });
}

}  // namespace

void InternetURL::Clear()
{
    host.clear();
    port.clear();
    path.clear();
    scheme.clear();
    user.clear();
    password.clear();
    headers.clear();
}

bool InternetURL::CrackURL(LPCWSTR url)
{
    Clear();
    // A null pointer is treated as empty text and so fails as "no scheme".
    const std::string text = platform::Utf16ToUtf8(url != nullptr ? std::u16string(url) : std::u16string());
    const auto fail = [this](const char* why) {
        QV_TRACE(QV_TRACE_WARNING, "InternetURL::CrackURL", "Error %d while parsing URL: %s", ERROR_INVALID_PARAMETER, why);
        Clear();
        return false;
    };
    const std::size_t schemeEnd = text.find("://");
    if (schemeEnd == std::string::npos || !ValidScheme(text.substr(0, schemeEnd))) return fail("no scheme");
    scheme = text.substr(0, schemeEnd);
    const std::size_t authorityStart = schemeEnd + 3;
    std::size_t authorityEnd = text.find_first_of("/?#", authorityStart);
    if (authorityEnd == std::string::npos) authorityEnd = text.size();
    std::string authority = text.substr(authorityStart, authorityEnd - authorityStart);
    path = text.substr(authorityEnd);
    // The last "@" separates the host, so a password may contain one: "a:b@c@host" gives user "a",
    // password "b@c" and host "host".
    const std::size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        const std::string credentials = authority.substr(0, at);
        authority.erase(0, at + 1);
        const std::size_t colon = credentials.find(':');
        user = credentials.substr(0, colon);
        if (colon != std::string::npos) password = credentials.substr(colon + 1);
    }
    std::string portText;
    // Brackets keep the colons of an IPv6 address apart from the port's: "[::1]:8443" gives host
    // "::1" and port "8443". After the bracket nothing but a colon may follow.
    if (!authority.empty() && authority[0] == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string::npos) return fail("unclosed address");
        host = authority.substr(1, close - 1);
        const std::string rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return fail("text after the address");
            portText = rest.substr(1);
        }
    } else {
        const std::size_t colon = authority.rfind(':');
        host = authority.substr(0, colon);
        if (colon != std::string::npos) portText = authority.substr(colon + 1);
    }
    if (!portText.empty()) {
        unsigned value = 0;
        const auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
        // The end check refuses trailing text such as "80a", and the range check refuses 0 and
        // 65536.
        if (error != std::errc() || end != portText.data() + portText.size() || value == 0 || value > 65535) {
            return fail("bad port");
        }
        // Written back from the number, so "0443" becomes "443".
        port = std::to_string(value);
    } else {
        port = DefaultPort(scheme);
    }
    if (!ValidHostText(host)) return fail("bad host");
    if (host.empty()) {
        // The text for the log is built before Clear empties the fields it is made from.
        QV_TRACE(QV_TRACE_ERROR, "InternetURL::CrackURL", "Error %d while parsing URL; hostname is empty: %s",
                 ERROR_INVALID_PARAMETER, ForLog());
        Clear();
        return false;
    }
    return true;
}

void InternetURL::AppendPath(std::string& suffix)
{
    if (suffix.empty()) return;
    // "/a/" and "/b" give "/a/b". No slash is inserted where both lack one: "/a" and "b" give
    // "/ab".
    if (!path.empty() && path.back() == '/' && suffix.front() == '/') path.pop_back();
    path += suffix;
    suffix.clear();
}

std::string InternetURL::ForLog() const
{
    std::string text = scheme + "://";
    // The host is kept without brackets, so a colon in it marks an IPv6 address that needs them
    // back.
    text += host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (!port.empty()) text += ":" + port;
    return text + path;
}

void SetBearerAuthorization(InternetURL& url, std::string& token)
{
    url.headers["Authorization"] = "Bearer " + token;
    // The caller's copy of the token does not outlive the header.
    std::fill(token.begin(), token.end(), '\0');
    token.clear();
}
