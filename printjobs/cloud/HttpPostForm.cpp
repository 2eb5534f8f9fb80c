/*
 * Posts one form over TLS through WinHTTP and collects the status and body, optionally through a
 * proxy that needs its own credentials. HttpPostForm splits the URL, lets ParseProxyString
 * separate the proxy's name from its credentials, opens session, connection and request in that
 * order, sends the form and reads until no data is left. When a checked call fails, the error is
 * logged and false is returned. Any HTTP status counts as a received response, so judging it is
 * left to the caller. URLs and proxy texts go through WithoutCredentials before they reach a log
 * line.
 */
#include "printjobs/cloud/HttpPostForm.h"

#include <vector>

#include "foundation/log/DebugLog.h"
#include "platform/Error.h"
#include "platform/WinHttp.h"

namespace {

// Every WinHTTP handle is closed on every way out.
class InternetHandle {
public:
    explicit InternetHandle(HINTERNET handle = nullptr) : m_handle(handle) {}
    ~InternetHandle()
    {
        if (m_handle != nullptr) WinHttpCloseHandle(m_handle);
    }
    // A copy would close the same handle a second time.
    InternetHandle(const InternetHandle&) = delete;
    InternetHandle& operator=(const InternetHandle&) = delete;
    HINTERNET Get() const { return m_handle; }
    explicit operator bool() const { return m_handle != nullptr; }

private:
    HINTERNET m_handle;
};

// Overwrites a secret's characters before its memory goes back.
void Wipe(std::u16string& text)
{
    // The writes go through a volatile pointer because the compiler could otherwise drop them as
    // stores nobody reads.
    volatile char16_t* p = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) p[i] = 0;
    text.clear();
}

// Wipes a string when the scope is left, whichever return is taken. It holds only a reference, so
// it must be declared after the string it guards: locals are destroyed in reverse order, and the
// wipe then runs while the string still exists.
class WipedText {
public:
    explicit WipedText(std::u16string& text) : m_text(text) {}
    ~WipedText() { Wipe(m_text); }
    WipedText(const WipedText&) = delete;
    WipedText& operator=(const WipedText&) = delete;

private:
    std::u16string& m_text;
};

}  // namespace

std::u16string WithoutCredentials(const std::u16string& text)
{
    const auto scheme = text.find(u"://");
    const std::size_t start = scheme == std::u16string::npos ? 0 : scheme + 3;
    std::size_t authorityEnd = text.find(u'/', start);
    // Without a "/" the authority runs to the end of the text. If it is empty, the search below is
    // skipped, since authorityEnd - 1 could wrap around at 0 and make rfind search the whole text.
    if (authorityEnd == std::u16string::npos) authorityEnd = text.size();
    // The last "@" of the authority, so that a password holding an unescaped "@" is removed whole.
    const auto at = authorityEnd == start ? std::u16string::npos : text.rfind(u'@', authorityEnd - 1);
    if (at == std::u16string::npos || at < start) return text;
    return text.substr(0, start) + text.substr(at + 1);
}

// Splits at the first "@" and lets WinHttpCrackUrl decode the credentials.
// "user:p%40ss@proxy:8080" gives the name "proxy:8080", the user "user" and the password "p@ss".
// On false, lastError holds the reason, both credentials are empty and proxyName is not fit for
// use.
bool ParseProxyString(const std::u16string& proxy, std::u16string& proxyName, std::u16string& userName,
                      std::u16string& password, DWORD& lastError)
{
    // The outputs start as "the whole text is the name, no credentials", which is already the
    // answer for the early returns below.
    proxyName = proxy;
    userName.clear();
    password.clear();
    lastError = 0;
    const auto at = proxy.find(u'@');
    if (proxy.empty() || at == std::u16string::npos || proxy.find(u';') != std::u16string::npos) return true;
    const auto scheme = proxy.find(u"://");
    const std::size_t nameStart = scheme == std::u16string::npos ? 0 : scheme + 3;
    // An "@" in front of "://" does not separate credentials from a host.
    if (at < nameStart) return true;

    // WinHttpCrackUrl needs a scheme, so one is put in front for parsing only. The proxy name is
    // later cut from the original text and does not gain it.
    std::u16string url = scheme == std::u16string::npos ? u"http://" + proxy : proxy;
    WipedText wipeUrl(url);
    char16_t user[256] = {};
    char16_t pass[256] = {};
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.lpszUserName = user;
    parts.dwUserNameLength = 256;
    parts.lpszPassword = pass;
    parts.dwPasswordLength = 256;
    const BOOL cracked = WinHttpCrackUrl(url.c_str(), 0, ICU_DECODE, &parts);
    // Read at once, because the string constructions that follow could change the thread's last
    // error.
    const DWORD crackError = GetLastError();
    // These strings are built before the result is checked, and after a failed call a length can
    // be the required size instead of the count written. A length that does not fit the buffer
    // therefore counts as 0, which keeps the constructor inside the array.
    std::u16string decodedUser(user, parts.dwUserNameLength < 256 ? parts.dwUserNameLength : 0);
    std::u16string decodedPassword(pass, parts.dwPasswordLength < 256 ? parts.dwPasswordLength : 0);
    for (auto& c : pass) c = 0;
    if (!cracked) {
        Wipe(decodedPassword);
        lastError = crackError;
        return false;
    }
    proxyName = proxy.substr(0, nameStart) + proxy.substr(at + 1);
    // A second "@" means the split was ambiguous. "u:a@b@proxy" would leave "b@proxy" as the name,
    // with part of the password in it, so the text is refused.
    if (proxyName.find(u'@') != std::u16string::npos) {
        Wipe(decodedPassword);
        lastError = ERROR_WINHTTP_INVALID_URL;
        return false;
    }
    userName = decodedUser;
    password = decodedPassword;
    Wipe(decodedPassword);
    return true;
}

bool HttpPostForm(const std::u16string& url, const std::u16string& proxy, const std::u16string& authorization,
                  const std::string& body, HttpResponse& response)
{
    // Clears what an earlier call left, so a failure before the status is read reports status 0
    // and an empty body.
    response = HttpResponse{};
    char16_t host[256] = {};
    char16_t path[4096] = {};
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.lpszHostName = host;
    parts.dwHostNameLength = 256;
    parts.lpszUrlPath = path;
    parts.dwUrlPathLength = 4096;
    // A null pointer with a nonzero length asks for the scheme component without a buffer of its
    // own.
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) {
        QV_TRACE(QV_TRACE_ERROR, "HttpPostForm", "WinHttpCrackUrl failed for '%s'. Last error: 0x%08x",
                 WithoutCredentials(url), GetLastError());
        return false;
    }
    // The form carries the client's credentials and the refresh token: never over plain HTTP.
    if (parts.nScheme != INTERNET_SCHEME_HTTPS) {
        QV_TRACE(QV_TRACE_ERROR, "HttpPostForm", "Token endpoint '%s' is not an HTTPS URL; not sending the request",
                 WithoutCredentials(url));
        return false;
    }

    std::u16string proxyName;
    std::u16string proxyUser;
    std::u16string proxyPassword;
    WipedText wipePassword(proxyPassword);
    // Without a configured proxy, WinHTTP's own default proxy setting decides. A proxy name
    // switches to the named type, and a ";" list is passed on as it stands, without credentials.
    DWORD access = WINHTTP_ACCESS_TYPE_DEFAULT_PROXY;
    if (!proxy.empty()) {
        DWORD parseError = 0;
        if (!ParseProxyString(proxy, proxyName, proxyUser, proxyPassword, parseError)) {
            QV_TRACE(QV_TRACE_ERROR, "HttpPostForm", "Could not parse the configured proxy '%s'. Last error: 0x%08x",
                     WithoutCredentials(proxy), parseError);
            return false;
        }
        if (!proxyName.empty()) access = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    }
    // The three handles depend on each other, and their destructors run in reverse order: request,
    // connection, session. The flags value 0 makes the session synchronous, so each later call
    // blocks until it is done.
    InternetHandle session(WinHttpOpen(u"OrvalisClient", access,
                                       access == WINHTTP_ACCESS_TYPE_NAMED_PROXY ? proxyName.c_str() : nullptr,
                                       WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) {
        QV_TRACE(QV_TRACE_ERROR, "HttpPostForm", "WinHttpOpen failed. Last error: 0x%08x", GetLastError());
        return false;
    }
    // Milliseconds for resolving, connecting, sending and receiving. Each limit covers its own
    // phase, so a whole request can take longer than 30 seconds.
    WinHttpSetTimeouts(session.Get(), 30000, 30000, 30000, 30000);
    InternetHandle connection(WinHttpConnect(session.Get(), host, parts.nPort, 0));
    if (!connection) {
        QV_TRACE(QV_TRACE_ERROR, "HttpPostForm", "WinHttpConnect to '%s' failed. Last error: 0x%08x",
                 std::u16string(host), GetLastError());
        return false;
    }
    InternetHandle request(WinHttpOpenRequest(connection.Get(), u"POST", path, u"HTTP/1.1", WINHTTP_NO_REFERER,
                                              WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
    if (!request) {
        QV_TRACE(QV_TRACE_ERROR, "HttpPostForm", "WinHttpOpenRequest failed. Last error: 0x%08x", GetLastError());
        return false;
    }
    // The credentials belong to the request handle and must be set before sending. Lengths are
    // given in characters, without a terminator.
    if (!proxyUser.empty()) {
        if (!WinHttpSetOption(request.Get(), WINHTTP_OPTION_PROXY_USERNAME, proxyUser.data(),
                              static_cast<DWORD>(proxyUser.size())) ||
            !WinHttpSetOption(request.Get(), WINHTTP_OPTION_PROXY_PASSWORD, proxyPassword.data(),
                              static_cast<DWORD>(proxyPassword.size()))) {
            QV_TRACE(QV_TRACE_ERROR, "HttpPostForm",
                     "Could not apply the configured proxy credentials. Last error: 0x%08x", GetLastError());
            return false;
        }
    }
    std::u16string headers = u"Content-Type: application/x-www-form-urlencoded; charset=utf-8\r\nAuthorization: " +
                             authorization;
    WipedText wipeHeaders(headers);
    // A length of -1 tells WinHTTP that the header text is null-terminated.
    if (!WinHttpAddRequestHeaders(request.Get(), headers.c_str(), static_cast<DWORD>(-1),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
        QV_TRACE(QV_TRACE_ERROR, "HttpPostForm", "WinHttpAddRequestHeaders failed. Last error: 0x%08x",
                 GetLastError());
        return false;
    }
    // WinHttpSendRequest takes a non-const pointer, hence the copy. The same size is passed as
    // optional and as total length, so the whole form goes out with this call and no
    // WinHttpWriteData follows.
    std::string data = body;
    if (!WinHttpSendRequest(request.Get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, data.data(),
                            static_cast<DWORD>(data.size()), static_cast<DWORD>(data.size()), 0) ||
        !WinHttpReceiveResponse(request.Get(), nullptr)) {
        QV_TRACE(QV_TRACE_ERROR, "HttpPostForm", "WinHttp request failed. Last error: 0x%08x", GetLastError());
        return false;
    }
    DWORD status = 0;
    DWORD statusSize = sizeof status;
    if (!WinHttpQueryHeaders(request.Get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &statusSize, WINHTTP_NO_HEADER_INDEX)) {
        QV_TRACE(QV_TRACE_ERROR, "HttpPostForm", "WinHttpQueryHeaders failed. Last error: 0x%08x", GetLastError());
        return false;
    }
    response.status = static_cast<int>(status);
    // Each round asks how much is ready, makes room for it and reads it; zero bytes available
    // marks the end of the body.
    for (;;) {
        DWORD available = 0;
        if (!WinHttpQueryDataAvailable(request.Get(), &available)) {
            QV_TRACE(QV_TRACE_ERROR, "HttpPostForm", "WinHttpQueryDataAvailable failed. Last error: 0x%08x",
                     GetLastError());
            return false;
        }
        if (available == 0) return true;
        // Compared by subtraction, which cannot wrap because the body never exceeds the limit.
        // With 1000000 bytes held, 48576 more are accepted and 48577 abort the read.
        if (available > kMaxTokenResponseBytes - response.body.size()) {
            QV_TRACE(QV_TRACE_ERROR, "HttpPostForm", "Token response exceeds the %u byte limit; aborting",
                     kMaxTokenResponseBytes);
            response.body.clear();
            return false;
        }
        const std::size_t before = response.body.size();
        response.body.resize(before + available);
        DWORD read = 0;
        if (!WinHttpReadData(request.Get(), response.body.data() + before, available, &read)) {
            QV_TRACE(QV_TRACE_ERROR, "HttpPostForm", "WinHttpReadData failed. Last error: 0x%08x", GetLastError());
            response.body.clear();
            return false;
        }
        // A read may deliver fewer bytes than were announced, so the unused tail is cut off before
        // the next round appends.
        response.body.resize(before + read);
    }
}
