/*
 * Reads the cloud connection's settings from an ordered set of registry keys and keeps its access
 * token fresh. The keys are opened at the first read and stay open until a refresh that stored a
 * new token closes them. RefreshAccessToken first lets the OAuth handler renew the token, with
 * this object as the handler's token cache, and turns to the external login tool if that fails or
 * throws. Base URL, client ID and tool path are cached once non-empty, while tokens and the other
 * settings are read again at each use. Nothing here locks, so calls on one instance must not
 * overlap.
 */
#include "printjobs/cloud/WebSocketSettings.h"

#include <stdexcept>
#include <vector>

#include "foundation/log/DebugLog.h"
#include "foundation/text/Utf8.h"
#include "foundation/common/LittleEndian.h"
#include "platform/Error.h"
#include "platform/Session.h"
#include "platform/Sync.h"
#include "platform/Text.h"
#include "platform/System.h"
#include "printjobs/cloud/HttpPostForm.h"
#include "printjobs/cloud/OAuthHandler.h"
#include "printjobs/cloud/RegistryTokenCache.h"
#include "printjobs/cloud/SecretText.h"

namespace Communication::WebSocket {

namespace {

struct ReadableKey {
    HKEY root;
    const char16_t* path;
    const char16_t* label;
};

// Group-policy keys first, so an administrator's policy wins over what a user set.
const ReadableKey kReadableKeys[] = {
    {HKEY_CURRENT_USER, u"SOFTWARE\\Policies\\kelvoa\\Auth", u" HKCU-GPO"},
    {HKEY_LOCAL_MACHINE, u"SOFTWARE\\Policies\\kelvoa\\Auth", u" HKLM-GPO"},
    {HKEY_CURRENT_USER, u"SOFTWARE\\kelvoa\\Auth", u" HKCU"},
    {HKEY_LOCAL_MACHINE, u"SOFTWARE\\kelvoa\\Auth", u" HKLM"},
    {HKEY_LOCAL_MACHINE, u"SOFTWARE\\Orvalis\\kelvoaConnector", u" HKLM"},
};

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f'; }

// Narrows a half-open range from both ends, so inner blanks stay: for "  a b\r\n" begin goes to 2
// and end from 7 to 5, which gives "a b". Text of blanks alone ends with begin equal to end and
// gives "".
std::u16string Trimmed(const std::u16string& text)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && IsSpace(text[begin])) ++begin;
    while (end > begin && IsSpace(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// Registry value names ignore case, so the comparison does too. A new secret value must be added
// to this list, or ValueForLog writes it to the log whole.
bool IsSecretValue(const std::u16string& name)
{
    for (const char16_t* secret : {u"AccessToken", u"RefreshToken", u"ClientSecret", u"ClientID"}) {
        if (platform::CompareNoCase(name, secret) == 0) return true;
    }
    return false;
}

// How a value may appear in a log line.
std::u16string ValueForLog(const std::u16string& name, const std::u16string& value)
{
    if (IsSecretValue(name)) return u"..." + SecretTail(value) + u" (shortened)";
    if (platform::CompareNoCase(name, u"ProxyServer") == 0) return WithoutCredentials(value);
    return value;
}

}  // namespace

// A null handler is replaced at once, because the read methods use m_registry without testing it.
WebSocketSettings::WebSocketSettings(std::shared_ptr<CRegKeyExPolicy> registry)
    : m_registry(registry ? std::move(registry) : std::make_shared<CRegKeyExPolicy>())
{
}

WebSocketSettings::~WebSocketSettings() { CloseLoginToolHandles(); }

// Closing the handles does not end the tool, which runs on by itself. The struct is zeroed so that
// a second call does nothing and StartExternalLoginTool sees that no tool is being tracked.
void WebSocketSettings::CloseLoginToolHandles()
{
    if (m_loginProcess.hThread != nullptr) CloseHandle(m_loginProcess.hThread);
    if (m_loginProcess.hProcess != nullptr) CloseHandle(m_loginProcess.hProcess);
    m_loginProcess = PROCESS_INFORMATION{};
}

// Offers the keys to the handler in table order; a key that cannot be opened is skipped, and one
// open key is enough for success.
bool WebSocketSettings::OpenReadableRegistries()
{
    if (!m_registry) {
        QV_TRACE(QV_TRACE_ERROR, "WebSocketSettings::OpenReadableRegistries",
                 "No registry handler exists to open the kelvoa registry keys");
        return false;
    }
    std::u16string order = u"order of loading from kelvoa registry:";
    bool any = false;
    for (const auto& key : kReadableKeys) {
        if (m_registry->Open(key.root, key.path, KEY_READ) == ERROR_SUCCESS) {
            order += key.label;
            any = true;
        }
    }
    if (!any) {
        QV_TRACE(QV_TRACE_ERROR, "WebSocketSettings::OpenReadableRegistries",
                 "None of the kelvoa registry keys could be opened!");
        return false;
    }
    QV_TRACE(QV_TRACE_INFO, "WebSocketSettings::OpenReadableRegistries", "%s", order);
    return true;
}

// The default stands in only when the query fails: a value stored as blanks is trimmed and
// returned as "". The default is trimmed as well.
std::u16string WebSocketSettings::GetStringFromRegistry(const std::u16string& name, const std::u16string& defaultValue)
{
    if (m_registry->IsEmpty() && !OpenReadableRegistries()) throw std::invalid_argument("registry not opened");
    CString text;
    std::u16string value;
    const LSTATUS result = m_registry->QueryString(name.c_str(), text);
    if (result != ERROR_SUCCESS) {
        QV_TRACE(QV_TRACE_INFO, "WebSocketSettings::GetStringFromRegistry",
                 "could not read string from registry: '%s\\%s' Result = %d. Using default value: \"%s\"",
                 kTokenKeyPath, name, result, ValueForLog(name, defaultValue));
        value = defaultValue;
    } else {
        value.assign(text.GetString(), static_cast<std::size_t>(text.GetLength()));
    }
    value = Trimmed(value);
    if (value.empty()) {
        QV_TRACE(QV_TRACE_INFO, "WebSocketSettings::GetStringFromRegistry", "registry string is empty: %s\\%s",
                 kTokenKeyPath, name);
    }
    QV_TRACE(QV_TRACE_INFO, "WebSocketSettings::GetStringFromRegistry", "using as '%s' from registry(%d): %s", name,
             m_registry->GetAnsweringKeyIndex(), ValueForLog(name, value));
    return value;
}

std::uint64_t WebSocketSettings::GetQWordFromRegistry(const std::u16string& name, std::uint64_t defaultValue)
{
    if (m_registry->IsEmpty() && !OpenReadableRegistries()) throw std::invalid_argument("registry not opened");
    BYTE bytes[8] = {};
    // Goes in as the buffer's capacity and comes back as the value's length, which the check below
    // relies on.
    DWORD size = sizeof bytes;
    LSTATUS result = m_registry->QueryValue(name.c_str(), bytes, size);
    // Fewer than 8 bytes are no 64-bit value; their missing bytes would be anyone's guess.
    if (result == ERROR_SUCCESS && size != sizeof bytes) result = ERROR_INVALID_DATA;
    std::uint64_t value = defaultValue;
    if (result != ERROR_SUCCESS) {
        QV_TRACE(QV_TRACE_INFO, "WebSocketSettings::GetQWordFromRegistry",
                 "could not read string from registry: '%s\\%s' Result = %d. Using default value: \"%dl\"",
                 kTokenKeyPath, name, result, defaultValue);
    } else {
        value = Orvalis::System::Types::LoadLe64(bytes);
    }
    QV_TRACE(QV_TRACE_INFO, "WebSocketSettings::GetQWordFromRegistry", "using as '%s' from registry(%d): %I64u", name,
             m_registry->GetAnsweringKeyIndex(), value);
    return value;
}

// A registry that cannot be opened gives an empty token instead of an exception, so the caller can
// still try to connect.
std::string WebSocketSettings::GetAccessToken()
{
    try {
        return WideToUtf8(GetStringFromRegistry(u"AccessToken", u""));
    } catch (const std::exception& e) {
        QV_TRACE(QV_TRACE_ERROR, "WebSocketSettings::GetAccessToken",
                 "could not read the access token from registry, connecting without one: %S", std::string(e.what()));
        return {};
    }
}

// Kept in m_baseUrl after the first non-empty result, so this object does not see a later change
// in the registry. An empty result is not kept, and the next call reads again.
std::u16string WebSocketSettings::GetOAuthRefreshURL()
{
    if (m_baseUrl.empty()) {
        try {
            m_baseUrl = GetStringFromRegistry(u"BaseUrl", kDefaultBaseUrl);
        } catch (const std::exception&) {
            m_baseUrl = kDefaultBaseUrl;
            QV_TRACE(QV_TRACE_ERROR, "WebSocketSettings::GetOAuthRefreshURL",
                     "error when reading BaseUrl from registry, using default: %s", m_baseUrl);
        }
    }
    return m_baseUrl;
}

std::u16string WebSocketSettings::GetOauthClientID()
{
    if (m_clientId.empty()) {
        try {
            m_clientId = GetStringFromRegistry(m_clientIdName, m_defaultClientId);
        } catch (const std::exception&) {
            m_clientId = m_defaultClientId;
            QV_TRACE(QV_TRACE_ERROR, "WebSocketSettings::GetOauthClientID",
                     "error when reading OauthClientID from registry, using default: %s",
                     ValueForLog(m_clientIdName, m_clientId));
        }
    }
    return m_clientId;
}

// Goes through GetAccessToken, so a registry that cannot be opened gives empty text here, while
// the other three loads let the exception out.
std::optional<std::u16string> WebSocketSettings::LoadAccessToken() { return Utf8ToWide(GetAccessToken()); }

std::optional<std::u16string> WebSocketSettings::LoadRefreshToken()
{
    return Utf8ToWide(WideToUtf8(GetStringFromRegistry(u"RefreshToken", u"")));
}

// A missing time stamp comes back as 0 and not as nullopt, so 0 has to be read as no time known.
std::optional<std::uint64_t> WebSocketSettings::LoadExpiresOn() { return GetQWordFromRegistry(u"ExpiresOn", 0); }

std::optional<std::uint64_t> WebSocketSettings::LoadAcquiredOn() { return GetQWordFromRegistry(u"AcquiredOn", 0); }

// The stores go through a temporary RegistryTokenCache for the current user and not through
// m_registry, whose keys are opened with KEY_READ only.
bool WebSocketSettings::StoreAccessToken(const std::u16string& token)
{
    return RegistryTokenCache().StoreAccessToken(token);
}

bool WebSocketSettings::StoreRefreshToken(const std::u16string& token)
{
    return RegistryTokenCache().StoreRefreshToken(token);
}

bool WebSocketSettings::StoreExpiresOn(std::uint64_t fileTime) { return RegistryTokenCache().StoreExpiresOn(fileTime); }

bool WebSocketSettings::StoreAcquiredOn(std::uint64_t fileTime)
{
    return RegistryTokenCache().StoreAcquiredOn(fileTime);
}

int WebSocketSettings::InternalRefreshAccessToken()
{
    std::u16string baseUrl = GetOAuthRefreshURL();
    // Proxy, scopes and secret are read anew for each refresh. This is the first read without a
    // catch, so when no key opens the exception leaves here and RefreshAccessToken takes it as a
    // failure.
    std::u16string proxy = GetStringFromRegistry(u"ProxyServer", u"");
    std::u16string scopes = GetStringFromRegistry(u"RequestScopes", kDefaultScopes);
    std::u16string secret = GetStringFromRegistry(u"ClientSecret", u"");
    std::u16string clientId = GetOauthClientID();
    KelvoaOAuthHandler handler(std::move(baseUrl), std::move(proxy), std::move(clientId), std::move(secret),
                               std::move(scopes));
    const int code = handler.RefreshExpiredToken(*this);
    if (code == kTokenRefreshed) {
        // The stores may have made a key that was missing when the keys were opened; the next read
        // opens them again, so it sees the new token.
        m_registry->CloseAll();
    }
    switch (code) {
    // A token that is not due or was renewed shortly before counts as success, so
    // RefreshAccessToken does not start the login tool for it.
    case kTokenRefreshed:
    case kTokenNotExpiring:
    case kTokenRefreshedRecently: return 0;
    case kNoRefreshToken:
        QV_TRACE(QV_TRACE_ERROR, "WebSocketSettings::InternalRefreshAccessToken", "OAuth Token refresh failed '%d'!",
                 code);
        return -1;
    case kTokenRequestFailed:
        QV_TRACE(QV_TRACE_ERROR, "WebSocketSettings::InternalRefreshAccessToken", "OAuth Token refresh failed '%d'!",
                 code);
        return -3;
    default:
        QV_TRACE(QV_TRACE_ERROR, "WebSocketSettings::InternalRefreshAccessToken", "OAuth Token refresh failed '%d'!",
                 code);
        return -2;
    }
}

int WebSocketSettings::RefreshAccessToken()
{
    // Starts as a failure, so an exception leads to the login tool just as a failed refresh does.
    int result = -2;
    try {
        result = InternalRefreshAccessToken();
    } catch (const std::exception& e) {
        QV_TRACE(QV_TRACE_ERROR, "WebSocketSettings::RefreshAccessToken",
                 "exception during internal refresh of access token. trying external login tool. exception: %S",
                 std::string(e.what()));
    }
    if (result == 0) return 0;
    const int exitCode = ExternalRefreshAccessToken();
    if (exitCode != 0) {
        QV_TRACE(QV_TRACE_ERROR, "WebSocketSettings::RefreshAccessToken",
                 "ExternalRefreshAccessToken was not successful (%d)", exitCode);
    } else {
        QV_TRACE(QV_TRACE_INFO, "WebSocketSettings::RefreshAccessToken", "ExternalRefreshAccessToken was successful (%d)",
                 exitCode);
    }
    return exitCode;
}

// The path is looked up once and kept. The refresh passes true and falls back to the default name
// when the registry cannot be opened; the logout passes false and lets the exception reach its
// caller.
std::u16string WebSocketSettings::LoginToolPath(bool fallBackOnError)
{
    if (m_loginTool.empty()) {
        if (fallBackOnError) {
            try {
                m_loginTool = GetStringFromRegistry(m_loginToolName, m_defaultLoginTool);
            } catch (const std::exception&) {
                m_loginTool = m_defaultLoginTool;
            }
        } else {
            m_loginTool = GetStringFromRegistry(m_loginToolName, m_defaultLoginTool);
        }
        m_loginWaitSeconds = 0xFFFFFFFF;
    }
    return m_loginTool;
}

int WebSocketSettings::ExternalRefreshAccessToken()
{
    QV_TRACE(QV_TRACE_INFO, "WebSocketSettings::ExternalRefreshAccessToken", "Trying external refresh of accesstoken...");
    return StartExternalLoginTool(u"\"" + LoginToolPath(true) + u"\"");
}

int WebSocketSettings::ExternalLogout()
{
    QV_TRACE(QV_TRACE_INFO, "WebSocketSettings::ExternalLogout", "Trying external logout...");
    return StartExternalLoginTool(u"\"" + LoginToolPath(false) + u"\" -o");
}

// Starts the tool, or takes up one that is still tracked, and blocks until it ends or the limit
// passes. The result is the tool's exit code, or 1 in a service session, the Windows error when it
// cannot be started, and STILL_ACTIVE (259) on a timeout.
int WebSocketSettings::StartExternalLoginTool(const std::u16string& commandLine)
{
    DWORD session = 0;
    // Session 0 is where Windows services run, with no desktop a user could log in on. A failed
    // lookup is treated the same way.
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session) || session == 0) {
        QV_TRACE(QV_TRACE_WARNING, "WebSocketSettings::StartExternalLoginTool",
                 "(!) Not starting external login tool in service context: %s", commandLine);
        return 1;
    }
    // Handles are left here when an earlier call ran into its time limit. That tool is waited for
    // again, and commandLine is not started.
    if (m_loginProcess.hProcess != nullptr || m_loginProcess.hThread != nullptr) {
        QV_TRACE(QV_TRACE_INFO, "WebSocketSettings::StartExternalLoginTool",
                 "handling previously started token refresh tool...");
    } else {
        QV_TRACE(QV_TRACE_INFO, "WebSocketSettings::StartExternalLoginTool", "Starting external login tool: %s",
                 commandLine);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        // CreateProcessW may write into the command line, so it gets a copy of its own.
        std::u16string line = commandLine;
        PROCESS_INFORMATION info{};
        if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                            &startup, &info)) {
            const DWORD error = GetLastError();
            QV_TRACE(QV_TRACE_ERROR, "WebSocketSettings::StartExternalLoginTool", "CreateProcess failed. last error: %d",
                     error);
            QV_TRACE(QV_TRACE_ERROR, "WebSocketSettings::StartExternalLoginTool",
                     "Exception occurred while CreateProcess '%s', line %d", commandLine, 216);
            return static_cast<int>(error);
        }
        // Kept in the member so that a later call can go on waiting after a timeout; a failed
        // start leaves the member empty.
        m_loginProcess = info;
        QV_TRACE(QV_TRACE_INFO, "WebSocketSettings::StartExternalLoginTool",
                 "token refresh tool started.. waiting for its termination...");
    }
    DWORD exitCode = STILL_ACTIVE;
    // Widened before multiplying: 0xFFFFFFFF seconds are 4294967295000 ms, about 136 years and so
    // in effect no limit, while a 32-bit product would wrap to 4294966296.
    const std::uint64_t limitMs = static_cast<std::uint64_t>(m_loginWaitSeconds) * 1000;
    std::uint64_t waitedMs = 0;
    for (;;) {
        WaitForSingleObject(m_loginProcess.hProcess, 200);
        waitedMs += 200;
        if (!GetExitCodeProcess(m_loginProcess.hProcess, &exitCode)) {
            QV_TRACE(QV_TRACE_ERROR, "WebSocketSettings::StartExternalLoginTool",
                     "GetExitCodeProcess failed for token refresh tool process handle %p", m_loginProcess.hProcess);
            CloseLoginToolHandles();
            QV_TRACE(QV_TRACE_ERROR, "WebSocketSettings::StartExternalLoginTool",
                     "Exception occurred while CreateProcess '%s', line %d", commandLine, 238);
            // A failed query must not look like success, so 0 and the initial STILL_ACTIVE become
            // 1.
            return exitCode == 0 || exitCode == STILL_ACTIVE ? 1 : static_cast<int>(exitCode);
        }
        if (exitCode != STILL_ACTIVE) {
            QV_TRACE(QV_TRACE_INFO, "WebSocketSettings::StartExternalLoginTool",
                     "token refresh tool finished with exit code %d", exitCode);
            CloseLoginToolHandles();
            return static_cast<int>(exitCode);
        }
        // The handles are kept here, unlike on the other exits of the loop, so the next call
        // resumes the wait.
        if (waitedMs >= limitMs) {
            QV_TRACE(QV_TRACE_INFO, "WebSocketSettings::StartExternalLoginTool",
                     "token refresh tool did not finish within timeout limit %d seconds", m_loginWaitSeconds);
            return static_cast<int>(STILL_ACTIVE);
        }
    }
}

}  // namespace Communication::WebSocket
