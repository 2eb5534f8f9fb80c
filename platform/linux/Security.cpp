/*
 * Emulates Windows access tokens: sets of privileges with an account name, reached through kernel
 * object handles. Handles opened on the process or on a thread share that token's data, so an
 * adjustment through one is seen through the others, while duplicating or impersonating works on a
 * copy. The access mask belongs to the handle and is checked before the token is used. A thread's
 * impersonation token is stored by thread id and takes precedence over the process token when the
 * user name is asked for.
 */
#include "platform/Security.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/Session.h"
#include "platform/Sync.h"
#include "platform/System.h"
#include "platform/Text.h"
#include "platform/linux/Accounts.h"
#include "platform/linux/KernelObject.h"

namespace platform::security {
namespace {

struct PrivilegeName {
    const char16_t* name;
    DWORD luid;
};

// The privileges of the local system with their Windows LUID numbers.
constexpr PrivilegeName kPrivileges[] = {
    {u"SeCreateTokenPrivilege", 2},
    {u"SeAssignPrimaryTokenPrivilege", 3},
    {u"SeLockMemoryPrivilege", 4},
    {u"SeIncreaseQuotaPrivilege", 5},
    {u"SeMachineAccountPrivilege", 6},
    {u"SeTcbPrivilege", 7},
    {u"SeSecurityPrivilege", 8},
    {u"SeTakeOwnershipPrivilege", 9},
    {u"SeLoadDriverPrivilege", 10},
    {u"SeSystemProfilePrivilege", 11},
    {u"SeSystemtimePrivilege", 12},
    {u"SeProfileSingleProcessPrivilege", 13},
    {u"SeIncreaseBasePriorityPrivilege", 14},
    {u"SeCreatePagefilePrivilege", 15},
    {u"SeCreatePermanentPrivilege", 16},
    {u"SeBackupPrivilege", 17},
    {u"SeRestorePrivilege", 18},
    {u"SeShutdownPrivilege", 19},
    {u"SeDebugPrivilege", 20},
    {u"SeAuditPrivilege", 21},
    {u"SeSystemEnvironmentPrivilege", 22},
    {u"SeChangeNotifyPrivilege", 23},
    {u"SeRemoteShutdownPrivilege", 24},
    {u"SeUndockPrivilege", 25},
    {u"SeSyncAgentPrivilege", 26},
    {u"SeEnableDelegationPrivilege", 27},
    {u"SeManageVolumePrivilege", 28},
    {u"SeImpersonatePrivilege", 29},
    {u"SeCreateGlobalPrivilege", 30},
    {u"SeTrustedCredManAccessPrivilege", 31},
    {u"SeRelabelPrivilege", 32},
    {u"SeIncreaseWorkingSetPrivilege", 33},
    {u"SeTimeZonePrivilege", 34},
    {u"SeCreateSymbolicLinkPrivilege", 35},
    {u"SeDelegateSessionUserImpersonatePrivilege", 36},
};

// Names compare without regard to case. The result points into the static table, so it stays
// valid; null means an unknown name.
const PrivilegeName* FindByName(std::u16string_view name)
{
    for (const auto& p : kPrivileges) {
        if (CompareNoCase(name, p.name) == 0) return &p;
    }
    return nullptr;
}

const PrivilegeName* FindByLuid(const LUID& luid)
{
    // The table's numbers all fit in the low part. Without this test, an identifier with high part
    // 1 and low part 7 would pass for SeTcbPrivilege.
    if (luid.HighPart != 0) return nullptr;
    for (const auto& p : kPrivileges) {
        if (p.luid == luid.LowPart) return &p;
    }
    return nullptr;
}

// What a token holds: privilege LUID -> attributes.
struct Token {
    // Guards both the privileges and the user. Tokens are shared between handles and threads, so
    // hold it for reads as well as writes once the token is published.
    std::mutex lock;
    // A missing key means the privilege is not held; a key with value 0 means held but disabled.
    std::map<DWORD, DWORD> privileges;
    std::u16string user;  // the account the token stands for
};

// Uses the effective user id. When no account entry is found, or the lookup fails, the number
// itself becomes the name, such as "1000".
std::u16string AccountOfProcess()
{
    std::vector<char> buffer(4096);
    struct passwd entry{};
    struct passwd* found = nullptr;
    // A user id without an entry returns 0 with `found` null, so both must be tested. The name
    // lies inside `buffer` and has to be converted before returning.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
        return Utf8ToUtf16(found->pw_name);
    return Utf8ToUtf16(std::to_string(::geteuid()));
}

std::map<DWORD, DWORD> BuildPrivileges(const std::vector<HeldPrivilege>& held)
{
    std::map<DWORD, DWORD> result;
    for (const auto& h : held) {
        // Names missing from the table are skipped silently, and a name given twice keeps its last
        // setting.
        if (const auto* p = FindByName(h.name)) result[p->luid] = h.enabled ? SE_PRIVILEGE_ENABLED : 0;
    }
    return result;
}

std::map<DWORD, DWORD> DefaultPrivileges()
{
    std::map<DWORD, DWORD> result;
    // The result of FindByName is used without a null check, so this name and the one below must
    // stay in kPrivileges.
    result[FindByName(SE_CHANGE_NOTIFY_NAME)->luid] = SE_PRIVILEGE_ENABLED_BY_DEFAULT | SE_PRIVILEGE_ENABLED;
    // Root holds this privilege but disabled: it must be enabled through AdjustTokenPrivileges
    // before it shows as such.
    if (::geteuid() == 0) result[FindByName(SE_TCB_NAME)->luid] = 0;
    return result;
}

std::shared_ptr<Token> ProcessToken()
{
    // Built on the first call, once even with several threads. The object is not replaced
    // afterwards; changes are made in place, so handles already open see them.
    static const std::shared_ptr<Token> token = [] {
        auto t = std::make_shared<Token>();
        t->privileges = DefaultPrivileges();
        t->user = AccountOfProcess();
        return t;
    }();
    return token;
}

// One open handle's view of a token: shared data plus the access granted to this handle. Two
// handles to the same token can therefore differ in what they allow.
class TokenObject final : public KernelObject {
public:
    TokenObject(std::shared_ptr<Token> token, DWORD access) : m_token(std::move(token)), m_access(access) {}
    // A token is not something to wait for.
    bool TryAcquire(bool& abandoned) override
    {
        abandoned = false;
        return false;
    }
    const std::shared_ptr<Token>& Data() const { return m_token; }
    DWORD Access() const { return m_access; }

private:
    std::shared_ptr<Token> m_token;
    DWORD m_access;
};

// Impersonation tokens by thread id. An entry is dropped when its thread ends, so a later thread
// that gets the same id does not inherit it.
std::mutex g_threadLock;
// Guarded by g_threadLock. The lock is held just long enough to find, store or remove an entry,
// and no token lock is taken inside it.
std::map<DWORD, std::shared_ptr<Token>> g_threadTokens;

struct ThreadTokenCleanup {
    // 0 until the thread first impersonates, so threads that never do so skip the lock when they
    // end.
    DWORD tid = 0;
    ~ThreadTokenCleanup()
    {
        if (tid == 0) return;
        std::lock_guard<std::mutex> guard(g_threadLock);
        g_threadTokens.erase(tid);
    }
};
// A thread-local object, so its destructor runs as the thread ends.
thread_local ThreadTokenCleanup t_cleanup;

// A pseudo handle, not an entry in the object table; OpenThreadToken compares against it before
// asking for a thread id.
HANDLE const kCurrentThread = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-2));

std::shared_ptr<TokenObject> LookupToken(HANDLE handle) { return LookupObjectAs<TokenObject>(handle); }

// Copies under the source's lock, so privileges and user belong to the same moment. The new token
// has its own lock, and later changes to either do not reach the other.
std::shared_ptr<Token> CopyOf(Token& source)
{
    auto copy = std::make_shared<Token>();
    std::lock_guard<std::mutex> guard(source.lock);
    copy->privileges = source.privileges;
    copy->user = source.user;
    return copy;
}

}  // namespace

// An empty user means the account of this process. The handle gets full access, so it can be
// adjusted, queried, duplicated and impersonated.
HANDLE CreateToken(const std::vector<HeldPrivilege>& privileges, const std::u16string& user)
{
    auto token = std::make_shared<Token>();
    token->privileges = BuildPrivileges(privileges);
    token->user = user.empty() ? AccountOfProcess() : user;
    return InsertObject(std::make_shared<TokenObject>(std::move(token), TOKEN_ALL_ACCESS));
}

namespace {
// Beyond every user id while no test set one.
std::atomic<std::int64_t> g_userIdForTest{-1};
}  // namespace

DWORD ProcessUserId()
{
    const std::int64_t set = g_userIdForTest.load();
    // A 64-bit value with -1 for "not set" leaves the full DWORD range usable: 0xFFFFFFFF is
    // stored as 4294967295, not as -1.
    return set >= 0 ? static_cast<DWORD>(set) : static_cast<DWORD>(::geteuid());
}

void SetProcessUserId(DWORD uid) { g_userIdForTest.store(uid); }

std::u16string ProcessUserName()
{
    auto token = ProcessToken();
    std::lock_guard<std::mutex> guard(token->lock);
    return token->user;
}

void SetProcessPrivileges(const std::vector<HeldPrivilege>& privileges)
{
    auto token = ProcessToken();
    std::lock_guard<std::mutex> guard(token->lock);
    // Replaces the whole set in place: privileges not listed are lost, also for handles opened
    // earlier. The user name is left alone.
    token->privileges = BuildPrivileges(privileges);
}

// Restores the default privileges and the real user id. Thread impersonation tokens are not
// touched.
void ResetProcessToken()
{
    auto token = ProcessToken();
    std::lock_guard<std::mutex> guard(token->lock);
    token->privileges = DefaultPrivileges();
    g_userIdForTest.store(-1);
}

}  // namespace platform::security

using namespace platform;
using namespace platform::security;

HANDLE GetCurrentThread() { return kCurrentThread; }

BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, PHANDLE token)
{
    if (token == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Only the current process can be opened; a handle to another process is refused.
    if (process != GetCurrentProcess()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *token = InsertObject(std::make_shared<TokenObject>(ProcessToken(), desiredAccess));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL OpenThreadToken(HANDLE thread, DWORD desiredAccess, BOOL openAsSelf, PHANDLE token)
{
    if (token == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The pseudo handle is resolved here; for other handles, an id of 0 means the handle is no
    // thread.
    const DWORD tid = thread == kCurrentThread ? GetCurrentThreadId() : GetThreadId(thread);
    if (tid == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The shared pointer is copied under the lock, so the token survives even if its thread
    // reverts or ends right afterwards.
    std::shared_ptr<Token> data;
    {
        std::lock_guard<std::mutex> guard(g_threadLock);
        auto it = g_threadTokens.find(tid);
        if (it != g_threadTokens.end()) data = it->second;
    }
    // A thread that does not impersonate has no token of its own. The process token is not used in
    // its place; the caller must open that itself.
    if (!data) {
        SetLastError(ERROR_NO_TOKEN);
        return FALSE;
    }
    *token = InsertObject(std::make_shared<TokenObject>(std::move(data), desiredAccess));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL LookupPrivilegeValueW(LPCWSTR systemName, LPCWSTR name, PLUID luid)
{
    // Null or an empty string means the local system, the one supported here.
    if (systemName != nullptr && systemName[0] != 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (name == nullptr || luid == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto* p = FindByName(name);
    if (p == nullptr) {
        SetLastError(ERROR_NO_SUCH_PRIVILEGE);
        return FALSE;
    }
    luid->LowPart = p->luid;
    luid->HighPart = 0;
    return TRUE;
}

BOOL LookupPrivilegeNameW(LPCWSTR systemName, PLUID luid, LPWSTR name, LPDWORD cchName)
{
    if (systemName != nullptr && systemName[0] != 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (luid == nullptr || cchName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto* p = FindByLuid(*luid);
    if (p == nullptr) {
        SetLastError(ERROR_NO_SUCH_PRIVILEGE);
        return FALSE;
    }
    const std::size_t length = WideLength(p->name);
    // `*cchName` must exceed the length to leave room for the terminator. For the 14 characters of
    // "SeTcbPrivilege", a buffer of 14 fails and reports 15; on success the count returned is 14,
    // without the terminator.
    if (name == nullptr || *cchName <= length) {
        *cchName = static_cast<DWORD>(length + 1);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // The extra character copied is the terminator.
    std::copy_n(p->name, length + 1, name);
    *cchName = static_cast<DWORD>(length);
    return TRUE;
}

BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAllPrivileges, PTOKEN_PRIVILEGES newState, DWORD bufferLength,
                           PTOKEN_PRIVILEGES previousState, PDWORD returnLength)
{
    auto object = LookupToken(token);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Reporting the previous state reveals what the token holds, so it needs query access on top
    // of adjust access.
    if ((object->Access() & TOKEN_ADJUST_PRIVILEGES) == 0 ||
        (previousState != nullptr && (object->Access() & TOKEN_QUERY) == 0)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (!disableAllPrivileges && newState == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Token& data = *object->Data();
    // Held from here to the end, so the previous state returned and the changes made belong
    // together.
    std::lock_guard<std::mutex> guard(data.lock);

    // Work out every change first, so that too small a buffer for the previous state changes nothing.
    std::map<DWORD, DWORD> changed;  // luid -> new attributes; a removal maps to SE_PRIVILEGE_REMOVED
    // Set when a requested privilege is not held. The others are still changed and the call
    // returns TRUE, so callers must look at the last error as well.
    bool notAll = false;
    if (disableAllPrivileges) {
        for (const auto& [luid, attributes] : data.privileges) {
            // Already disabled privileges are left out, so the previous state lists just what
            // changes. Other bits, such as enabled-by-default, are kept.
            if (attributes & SE_PRIVILEGE_ENABLED) changed[luid] = attributes & ~SE_PRIVILEGE_ENABLED;
        }
    } else {
        for (DWORD i = 0; i < newState->PrivilegeCount; ++i) {
            const LUID_AND_ATTRIBUTES& entry = newState->Privileges[i];
            auto held = entry.Luid.HighPart == 0 ? data.privileges.find(entry.Luid.LowPart) : data.privileges.end();
            if (held == data.privileges.end()) {
                notAll = true;
                continue;
            }
            // Starts from the enabled-by-default bit alone, so an entry asking for neither
            // enabling nor removal disables the privilege.
            DWORD next = held->second & SE_PRIVILEGE_ENABLED_BY_DEFAULT;
            if (entry.Attributes & SE_PRIVILEGE_REMOVED) {
                // Removal wins over enabling when both bits are given. A removed privilege cannot
                // be enabled again through this call, as it is then no longer held.
                next = SE_PRIVILEGE_REMOVED;
            } else if (entry.Attributes & SE_PRIVILEGE_ENABLED) {
                next |= SE_PRIVILEGE_ENABLED;
            }
            // A request that changes nothing is not recorded: enabling an enabled privilege gives
            // a previous state without it.
            if (next != held->second) changed[held->first] = next;
        }
    }

    if (previousState != nullptr) {
        // Room for at least one entry is asked for even when nothing changes, matching the
        // one-element array in the structure. With 12-byte entries after a 4-byte count, 0 or 1
        // changes need 16 bytes and 2 need 28.
        const DWORD needed = static_cast<DWORD>(offsetof(TOKEN_PRIVILEGES, Privileges) +
                                                std::max<std::size_t>(changed.size(), 1) * sizeof(LUID_AND_ATTRIBUTES));
        if (returnLength != nullptr) *returnLength = needed;
        if (bufferLength < needed) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        previousState->PrivilegeCount = static_cast<DWORD>(changed.size());
        DWORD i = 0;
        for (const auto& [luid, next] : changed) {
            previousState->Privileges[i].Luid = LUID{luid, 0};
            // Reads the old attributes, so this must run before the loop below applies the new
            // ones. Passing this state back as `newState` undoes enabling and disabling, but not a
            // removal.
            previousState->Privileges[i].Attributes = data.privileges[luid];
            ++i;
        }
    }
    for (const auto& [luid, next] : changed) {
        if (next == SE_PRIVILEGE_REMOVED) {
            data.privileges.erase(luid);
        } else {
            data.privileges[luid] = next;
        }
    }
    SetLastError(notAll ? ERROR_NOT_ALL_ASSIGNED : ERROR_SUCCESS);
    return TRUE;
}

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, LPVOID information, DWORD length,
                         PDWORD returnLength)
{
    auto object = LookupToken(token);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if ((object->Access() & TOKEN_QUERY) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // The session id comes from the process, not from the token, so it is the same for any token.
    if (infoClass == TokenSessionId && returnLength != nullptr) {
        *returnLength = sizeof(DWORD);
        DWORD session = 0;
        if (information == nullptr || length < sizeof(DWORD)) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        ProcessIdToSessionId(GetCurrentProcessId(), &session);
        std::memcpy(information, &session, sizeof(session));
        return TRUE;
    }
    if (infoClass == TokenUser && returnLength != nullptr) {
        std::u16string user;
        {
            // The name is copied so that the token's lock is not held while the account is looked
            // up and written.
            std::lock_guard<std::mutex> guard(object->Data()->lock);
            user = object->Data()->user;
        }
        return accounts::WriteTokenUser(user, information, length, returnLength);
    }
    if (infoClass != TokenPrivileges || returnLength == nullptr) {
        SetLastError(infoClass != TokenPrivileges ? ERROR_NOT_SUPPORTED : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Token& data = *object->Data();
    std::lock_guard<std::mutex> guard(data.lock);
    // Counts the entries exactly, so a token without privileges needs only the count field. The
    // size is reported before the buffer check, so callers can ask with a null buffer first.
    const DWORD needed = static_cast<DWORD>(offsetof(TOKEN_PRIVILEGES, Privileges) +
                                            data.privileges.size() * sizeof(LUID_AND_ATTRIBUTES));
    *returnLength = needed;
    if (information == nullptr || length < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // Written field by field: the caller's buffer need not be aligned for the structure.
    auto* out = static_cast<BYTE*>(information);
    const DWORD count = static_cast<DWORD>(data.privileges.size());
    std::memcpy(out, &count, sizeof(count));
    std::size_t at = offsetof(TOKEN_PRIVILEGES, Privileges);
    for (const auto& [luid, attributes] : data.privileges) {
        const LUID_AND_ATTRIBUTES entry{LUID{luid, 0}, attributes};
        std::memcpy(out + at, &entry, sizeof(entry));
        // Entries follow one another without gaps, in ascending LUID order as the map gives them.
        at += sizeof(entry);
    }
    return TRUE;
}

BOOL ImpersonateLoggedOnUser(HANDLE token)
{
    auto object = LookupToken(token);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Both rights are required, as the thread gets a duplicate of the token.
    if ((object->Access() & (TOKEN_QUERY | TOKEN_DUPLICATE)) != (TOKEN_QUERY | TOKEN_DUPLICATE)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // Adjusting the original token later does not affect the thread, and closing its handle does
    // not end the impersonation. The copy is finished before g_threadLock is taken, so the two
    // locks are not nested.
    auto copy = CopyOf(*object->Data());
    const DWORD tid = GetCurrentThreadId();
    // Arms the cleanup for this thread, so its entry is removed when the thread ends without
    // RevertToSelf.
    t_cleanup.tid = tid;
    std::lock_guard<std::mutex> guard(g_threadLock);
    g_threadTokens[tid] = std::move(copy);
    return TRUE;
}

BOOL RevertToSelf()
{
    std::lock_guard<std::mutex> guard(g_threadLock);
    // Does nothing when the thread does not impersonate, so the call succeeds either way. Handles
    // already opened on the thread's token keep it alive.
    g_threadTokens.erase(GetCurrentThreadId());
    return TRUE;
}

BOOL GetUserNameW(LPWSTR buffer, LPDWORD pcbBuffer)
{
    if (pcbBuffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::shared_ptr<Token> data;
    {
        std::lock_guard<std::mutex> guard(g_threadLock);
        auto it = g_threadTokens.find(GetCurrentThreadId());
        if (it != g_threadTokens.end()) data = it->second;
    }
    // Without impersonation the name is that of the process token.
    if (!data) data = ProcessToken();
    std::u16string user;
    {
        std::lock_guard<std::mutex> guard(data->lock);
        user = data->user;
    }
    // Counted in characters with the terminator, on success as well as on failure: "root" gives 5.
    // LookupPrivilegeNameW differs, leaving the terminator out on success.
    const DWORD needed = static_cast<DWORD>(user.size() + 1);
    if (buffer == nullptr || *pcbBuffer < needed) {
        *pcbBuffer = needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::copy(user.begin(), user.end(), buffer);
    buffer[user.size()] = 0;
    *pcbBuffer = needed;
    return TRUE;
}

BOOL DuplicateTokenEx(HANDLE existingToken, DWORD desiredAccess, LPSECURITY_ATTRIBUTES attributes,
                      SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type, PHANDLE newToken)
{
    if (newToken == nullptr || (type != TokenPrimary && type != TokenImpersonation)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto object = LookupToken(existingToken);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if ((object->Access() & TOKEN_DUPLICATE) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // The new handle has independent data: adjusting it leaves the existing token unchanged. A
    // desired access of 0 takes over the access of the existing handle.
    auto copy = CopyOf(*object->Data());
    *newToken = InsertObject(
        std::make_shared<TokenObject>(std::move(copy), desiredAccess == 0 ? object->Access() : desiredAccess));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL AllocateLocallyUniqueId(PLUID luid)
{
    if (luid == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Above the privileges' numbers, so no identifier is mistaken for one.
    static std::atomic<ULONGLONG> next{0x10000};
    // The atomic increment gives concurrent callers different values. The first is 0x10000, and
    // the count starts again with each run of the process.
    const ULONGLONG value = next.fetch_add(1);
    luid->LowPart = static_cast<DWORD>(value);
    luid->HighPart = static_cast<LONG>(value >> 32);
    return TRUE;
}
