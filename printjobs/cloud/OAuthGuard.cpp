/*
 * Builds a per-user semaphore name and holds that semaphore for the lifetime of a guard object.
 * The constructor names, creates and waits, and the destructor gives back only what the wait
 * obtained. Failures are logged and not thrown, so a caller that must know whether it has
 * exclusive access has to look at WaitResult.
 */
#include "printjobs/cloud/OAuthGuard.h"

#include <vector>

#include "foundation/log/DebugLog.h"
#include "foundation/common/WinHandle.h"
#include "platform/Guid.h"
#include "platform/Security.h"
#include "platform/Sync.h"
#include "platform/System.h"

namespace {

// The SID in text form, or empty when any step fails. The first GetTokenInformation call only asks
// for the size. The SID points into the buffer, so it is converted while the buffer is alive, and
// the converted text is freed with LocalFree.
std::u16string ProcessUserSid()
{
    HANDLE opened = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &opened)) return {};
    const CWinHandle<HANDLE, CloseHandle> token(opened);
    std::u16string text;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size != 0) {
        std::vector<BYTE> buffer(size);
        if (GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
            const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
            LPWSTR sid = nullptr;
            const bool converted = ConvertSidToStringSidW(user->User.Sid, &sid) != FALSE;
            const CWinHandle<HLOCAL, LocalFree> sidText(sid);
            if (converted && sid != nullptr) text = sid;
        }
    }
    return text;
}

std::u16string UserPrincipalName()
{
    // One element more than the size passed on, so the name stays terminated.
    char16_t name[257] = {};
    ULONG size = 256;
    if (!GetUserNameExW(NameUserPrincipal, name, &size)) return {};
    return std::u16string(name, size < 256 ? size : 256);
}

}  // namespace

std::u16string CreateGuidString()
{
    GUID guid{};
    if (CoCreateGuid(&guid) != 0) return {};
    // The braced form has 38 characters plus a terminator, which fits into 40.
    char16_t text[40] = {};
    if (StringFromGUID2(guid, text, 40) == 0) return {};
    return text;
}

std::u16string OAuthGuard::SemaphoreName()
{
    std::u16string user = ProcessUserSid();
    if (user.empty()) user = UserPrincipalName();
    if (user.empty()) {
        QV_TRACE(QV_TRACE_WARNING, "OAuthGuard::OAuthGuard", "Failed to get current user's name. Last error: 0x%08X",
                 GetLastError());
        user = CreateGuidString();
    }
    // The "Global\" prefix makes the name visible across sessions, so processes of one user in
    // different logon sessions meet at the same semaphore.
    return u"Global\\" + user + u"-kelvoaTokenSync";
}

OAuthGuard::OAuthGuard() : m_name(SemaphoreName()), m_waitResult(WAIT_FAILED)
{
    QV_TRACE(QV_TRACE_INFO, "OAuthGuard::OAuthGuard", "Creating sync-object '%s'...", m_name);
    // With a maximum of 1, one holder at a time gets in. If the name already exists, the existing
    // semaphore is opened and the initial count is ignored.
    m_handle = CreateSemaphoreW(nullptr, 1, 1, m_name.c_str());
    if (m_handle == nullptr) {
        QV_TRACE(QV_TRACE_ERROR, "OAuthGuard::OAuthGuard", "Finished creating sync-object '%s'. Last error: 0x%08x",
                 m_name, GetLastError());
        return;
    }
    QV_TRACE(QV_TRACE_INFO, "OAuthGuard::OAuthGuard", "Finished creating sync-object '%s'. Waiting for access...",
             m_name);
    m_waitResult = WaitForSingleObject(m_handle, kWaitMilliseconds);
    QV_TRACE(QV_TRACE_INFO, "OAuthGuard::OAuthGuard", "Wait completed with state %d", m_waitResult);
}

OAuthGuard::~OAuthGuard()
{
    if (m_handle == nullptr) return;
    // Released only after a successful wait. Releasing after a time-out would raise the count from
    // 0 to 1 while the real holder is still working and let another process in.
    if (m_waitResult == WAIT_OBJECT_0 && !ReleaseSemaphore(m_handle, 1, nullptr)) {
        QV_TRACE(QV_TRACE_ERROR, "OAuthGuard::~OAuthGuard", "Failed to release sync-object '%s'. Last error: 0x%08x",
                 m_name, GetLastError());
    }
    CloseHandle(m_handle);
}
