/*
 * Logs a local user on with a password checked through PAM and returns a token for the account.
 * The account name is first resolved to its stored spelling, then a PAM session authenticates it
 * and checks that the account may be used. The password stays in a self-wiping holder that PAM
 * reaches through a conversation callback. The directory of PAM's configuration is shared by all
 * logons and guarded by a mutex.
 */
#include "platform/LogonUser.h"

#include <security/pam_appl.h>
#include <string.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/System.h"
#include "platform/Text.h"

namespace {

constexpr const char* kPamService = "orv32svc";

std::mutex g_confLock;

std::string& ConfDir()
{
    // Allocated once and never deleted, so it stays usable while other static objects are
    // destroyed at exit.
    static std::string* dir = new std::string;
    return *dir;
}

// Wipes the password's bytes when the logon ends, whichever way.
class SecretText {
public:
    explicit SecretText(std::string text) : m_text(std::move(text)) {}
    ~SecretText() { explicit_bzero(m_text.data(), m_text.size()); }
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    const char* c_str() const { return m_text.c_str(); }

private:
    std::string m_text;
};

// PAM frees the answers and their texts itself, so they are allocated with calloc and strdup.
int Conversation(int count, const struct pam_message** messages, struct pam_response** responses, void* data)
{
    if (count <= 0 || responses == nullptr) return PAM_CONV_ERR;
    // Zeroed memory matters: a message that needs no answer keeps a null resp, which the clean-up
    // below tests for.
    auto* answers = static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
    if (answers == nullptr) return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        switch (messages[i]->msg_style) {
        case PAM_PROMPT_ECHO_OFF:
        case PAM_PROMPT_ECHO_ON:
            // Every prompt gets the password, whatever its text asks. The copy passes to PAM on
            // success.
            answers[i].resp = ::strdup(static_cast<const SecretText*>(data)->c_str());
            if (answers[i].resp == nullptr) {
                for (int j = 0; j < i; ++j) {
                    if (answers[j].resp != nullptr) {
                        // Earlier copies of the password are wiped before they are freed, since
                        // PAM never receives them on this path.
                        explicit_bzero(answers[j].resp, std::strlen(answers[j].resp));
                        std::free(answers[j].resp);
                    }
                }
                std::free(answers);
                return PAM_BUF_ERR;
            }
            break;
        case PAM_ERROR_MSG:
        case PAM_TEXT_INFO: break;
        default:
            std::free(answers);
            return PAM_CONV_ERR;
        }
    }
    *responses = answers;
    return PAM_SUCCESS;
}

class PamSession {
public:
    PamSession(const std::string& user, const SecretText& password)
    {
        // The session keeps a pointer to the password, not a copy, so the SecretText must outlive
        // it.
        const pam_conv conversation{&Conversation, const_cast<SecretText*>(&password)};
        std::string confdir;
        {
            // The directory is copied under the lock, so that PAM itself runs without holding it.
            std::lock_guard<std::mutex> lock(g_confLock);
            confdir = ConfDir();
        }
        m_status = ::pam_start_confdir(kPamService, user.c_str(), &conversation,
                                       confdir.empty() ? nullptr : confdir.c_str(), &m_handle);
        // A null handle marks a session that didn't start: Verify then fails and the destructor
        // skips pam_end.
        if (m_status != PAM_SUCCESS) m_handle = nullptr;
    }
    ~PamSession()
    {
        if (m_handle != nullptr) ::pam_end(m_handle, m_status);
    }
    PamSession(const PamSession&) = delete;
    PamSession& operator=(const PamSession&) = delete;

    bool Verify()
    {
        if (m_handle == nullptr) return false;
        // A correct password isn't enough: pam_acct_mgmt can still refuse the account, for example
        // an expired one. The flag makes PAM refuse accounts with an empty password. The last
        // status is kept for pam_end.
        m_status = ::pam_authenticate(m_handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
        if (m_status == PAM_SUCCESS) m_status = ::pam_acct_mgmt(m_handle, PAM_SILENT);
        return m_status == PAM_SUCCESS;
    }

private:
    pam_handle_t* m_handle = nullptr;
    int m_status = PAM_SUCCESS;
};

bool ThisComputer(LPCWSTR domain)
{
    // Null, an empty string and "." all mean this computer; another name must equal the computer's
    // own, ignoring case.
    if (domain == nullptr || *domain == 0 || std::u16string_view(domain) == u".") return true;
    char16_t name[32] = {};
    DWORD size = 32;
    return GetComputerNameW(name, &size) && platform::CompareNoCase(domain, name) == 0;
}

}  // namespace

BOOL LogonUserW(LPCWSTR user, LPCWSTR domain, LPCWSTR password, DWORD logonType, DWORD logonProvider,
                PHANDLE token)
{
    // The logon type is only checked for range; it has no effect on how the password is verified
    // or on the token.
    if (token == nullptr || user == nullptr || *user == 0 || logonProvider != LOGON32_PROVIDER_DEFAULT ||
        logonType < LOGON32_LOGON_INTERACTIVE || logonType > LOGON32_LOGON_SERVICE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *token = nullptr;
    // Only the accounts of this computer, under the account table's own spelling.
    std::vector<BYTE> sid(68);
    DWORD sidSize = static_cast<DWORD>(sid.size());
    char16_t accountDomain[256] = {};
    DWORD domainSize = 256;
    SID_NAME_USE use{};
    char16_t name[256] = {};
    DWORD nameSize = 256;
    char16_t nameDomain[256] = {};
    DWORD nameDomainSize = 256;
    // The name is turned into a SID and back, so the token carries the stored spelling rather than
    // what the caller typed. A foreign domain, an unknown user and a wrong password all end in the
    // same error.
    if (!ThisComputer(domain) ||
        !LookupAccountNameW(nullptr, user, sid.data(), &sidSize, accountDomain, &domainSize, &use) ||
        use != SidTypeUser || !LookupAccountSidW(nullptr, sid.data(), name, &nameSize, nameDomain, &nameDomainSize, &use)) {
        SetLastError(ERROR_LOGON_FAILURE);
        return FALSE;
    }
    // A null password is tried as an empty one. The secret is declared before the session and so
    // is destroyed after it, as PamSession requires.
    const SecretText secret(platform::Utf16ToUtf8(password != nullptr ? password : u""));
    const std::u16string account(name);
    PamSession session(platform::Utf16ToUtf8(account), secret);
    if (!session.Verify()) {
        SetLastError(ERROR_LOGON_FAILURE);
        return FALSE;
    }
    *token = platform::security::CreateToken({{SE_CHANGE_NOTIFY_NAME, true}}, account);
    return TRUE;
}

namespace platform::security {

void SetPamConfigDirectory(const std::string& directory)
{
    // Affects only sessions started afterwards. An empty directory makes PAM use its default
    // configuration again.
    std::lock_guard<std::mutex> lock(g_confLock);
    ConfDir() = directory;
}

}  // namespace platform::security
