// The logon of a user without a password, in the shape of the local security authority's calls. There
// is no domain here: the Kerberos package's S4U logon accepts the accounts of this computer, and the
// token it hands out carries the account's name as its user.
#include <pwd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/Security.h"
#include "platform/Sync.h"
#include "platform/System.h"
#include "platform/Text.h"
#include "platform/linux/KernelObject.h"

namespace {

// These numbers link the two calls: LsaLookupAuthenticationPackage hands one out for a name, and
// LsaLogonUser takes it back. All three can be looked up, but only the Kerberos one is accepted
// for a logon.
constexpr ULONG kNegotiatePackage = 0;
constexpr ULONG kMsv1Package = 1;
constexpr ULONG kKerberosPackage = 2;

// A registered logon process.
class LogonProcess final : public platform::KernelObject {
public:
    explicit LogonProcess(std::string name) : m_name(std::move(name)) {}
    // The handle only identifies a registration; it is never signalled and can't be taken by a
    // wait.
    bool TryAcquire(bool& abandoned) override
    {
        abandoned = false;
        return false;
    }
    const std::string& Name() const { return m_name; }

private:
    std::string m_name;
};

// False for null and for a live handle to another kind of object. The calls that take a logon
// process handle test it first.
bool IsLogonProcess(HANDLE handle)
{
    return handle != nullptr && platform::LookupObjectAs<LogonProcess>(handle) != nullptr;
}

// The text of a counted string, or false when its counts are not sound.
bool ReadLsaString(const LSA_STRING* text, std::string& out)
{
    // A zero Length with a null Buffer is a valid empty string; callers that need a name must test
    // for that themselves.
    if (text == nullptr || text->Length > text->MaximumLength || (text->Length > 0 && text->Buffer == nullptr))
        return false;
    // Copied by count, because a counted string need not end in a null.
    out.assign(text->Buffer == nullptr ? "" : text->Buffer, text->Length);
    return true;
}

// Whether the caller's token (its impersonation token, else the process's) has the privilege enabled.
bool CallerHasEnabled(const char16_t* privilege)
{
    LUID wanted{};
    if (!LookupPrivilegeValueW(nullptr, privilege, &wanted)) return false;
    HANDLE token = nullptr;
    // The process token is opened only when the thread's can't be, so an impersonating thread is
    // judged by the token it impersonates with.
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token) &&
        !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    DWORD needed = 0;
    // This first call only asks for the size. If it reports none, the buffer still has room for
    // one TOKEN_PRIVILEGES, and the second call decides.
    GetTokenInformation(token, TokenPrivileges, nullptr, 0, &needed);
    std::vector<BYTE> buffer(needed == 0 ? sizeof(TOKEN_PRIVILEGES) : needed);
    bool enabled = false;
    if (GetTokenInformation(token, TokenPrivileges, buffer.data(), static_cast<DWORD>(buffer.size()), &needed)) {
        DWORD count = 0;
        std::memcpy(&count, buffer.data(), sizeof count);
        for (DWORD i = 0; i < count; ++i) {
            LUID_AND_ATTRIBUTES entry{};
            // Entries are copied out of the byte buffer rather than read through a cast pointer,
            // which would rely on its alignment.
            std::memcpy(&entry, buffer.data() + offsetof(TOKEN_PRIVILEGES, Privileges) + i * sizeof entry,
                        sizeof entry);
            // Holding the privilege isn't enough: an entry that is present but disabled gives
            // false, as does a missing one.
            if (entry.Luid.LowPart == wanted.LowPart && entry.Luid.HighPart == wanted.HighPart)
                enabled = (entry.Attributes & SE_PRIVILEGE_ENABLED) != 0;
        }
    }
    CloseHandle(token);
    return enabled;
}

bool AccountExists(const std::string& name)
{
    if (name.empty()) return false;
    std::vector<char> buffer(4096);
    struct passwd entry{};
    struct passwd* found = nullptr;
    // getpwnam_r also returns 0 when the name is unknown and then leaves found null, so both
    // results are needed.
    return ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr;
}

// The UPN of an S4U message, read only from inside the submitted bytes.
bool ReadS4uName(const BYTE* info, ULONG length, std::u16string& upn)
{
    if (info == nullptr || length < sizeof(KERB_S4U_LOGON)) return false;
    KERB_S4U_LOGON message{};
    // The fixed part is copied only after the length check has shown that it is all there.
    std::memcpy(&message, info, sizeof message);
    if (message.MessageType != KerbS4ULogon) return false;
    const UNICODE_STRING& name = message.ClientUpn;
    // Length counts bytes of UTF-16 text, so an odd value can't be a whole number of characters.
    if (name.Length == 0 || name.Length % 2 != 0 || name.Length > name.MaximumLength || name.Buffer == nullptr)
        return false;
    const auto* begin = reinterpret_cast<const BYTE*>(name.Buffer);
    // The offset is checked before it is subtracted, or the unsigned difference could wrap. In a
    // message of 100 bytes, a name at offset 80 may take 20 bytes; one of 22 is refused.
    if (begin < info || static_cast<std::size_t>(begin - info) > length ||
        length - static_cast<std::size_t>(begin - info) < name.Length)
        return false;
    upn.resize(name.Length / 2);
    std::memcpy(upn.data(), begin, name.Length);
    return true;
}

}  // namespace

// Opens the sequence of calls: the handle given here is needed to look up a package and to log a
// user on, and LsaDeregisterLogonProcess ends it.
NTSTATUS LsaRegisterLogonProcess(PLSA_STRING logonProcessName, PHANDLE lsaHandle, PLSA_OPERATIONAL_MODE securityMode)
{
    std::string name;
    if (lsaHandle == nullptr || securityMode == nullptr || !ReadLsaString(logonProcessName, name) || name.empty())
        return STATUS_INVALID_PARAMETER;
    *lsaHandle = nullptr;
    // The output handle is already null here, so a caller without the privilege isn't left with a
    // stale value.
    if (!CallerHasEnabled(SE_TCB_NAME)) return STATUS_PRIVILEGE_NOT_HELD;
    *lsaHandle = platform::InsertObject(std::make_shared<LogonProcess>(std::move(name)));
    *securityMode = 0;
    return STATUS_SUCCESS;
}

NTSTATUS LsaLookupAuthenticationPackage(HANDLE lsaHandle, PLSA_STRING packageName, PULONG authenticationPackage)
{
    if (!IsLogonProcess(lsaHandle)) return STATUS_INVALID_HANDLE;
    std::string name;
    if (authenticationPackage == nullptr || !ReadLsaString(packageName, name)) return STATUS_INVALID_PARAMETER;
    const std::u16string wide = platform::Utf8ToUtf16(name);
    // Names match without regard to case. For an unknown name the output number is left untouched.
    if (platform::CompareNoCase(wide, u"Kerberos") == 0) {
        *authenticationPackage = kKerberosPackage;
    } else if (platform::CompareNoCase(wide, u"Negotiate") == 0) {
        *authenticationPackage = kNegotiatePackage;
    } else if (platform::CompareNoCase(wide, u"MICROSOFT_AUTHENTICATION_PACKAGE_V1_0") == 0) {
        *authenticationPackage = kMsv1Package;
    } else {
        return STATUS_NO_SUCH_PACKAGE;
    }
    return STATUS_SUCCESS;
}

NTSTATUS LsaLogonUser(HANDLE lsaHandle, PLSA_STRING originName, SECURITY_LOGON_TYPE logonType,
                      ULONG authenticationPackage, LPVOID authenticationInformation,
                      ULONG authenticationInformationLength, PTOKEN_GROUPS localGroups, PTOKEN_SOURCE sourceContext,
                      LPVOID* profileBuffer, PULONG profileBufferLength, PLUID logonId, PHANDLE token,
                      PQUOTA_LIMITS quotas, PNTSTATUS subStatus)
{
    if (!IsLogonProcess(lsaHandle)) return STATUS_INVALID_HANDLE;
    // Set early so that later parameter errors leave a defined value; only a missing account
    // changes it.
    if (subStatus != nullptr) *subStatus = STATUS_SUCCESS;
    std::string origin;
    // Extra local groups aren't supported, so a non-null list is refused rather than ignored.
    if (token == nullptr || profileBuffer == nullptr || profileBufferLength == nullptr || logonId == nullptr ||
        quotas == nullptr || sourceContext == nullptr || localGroups != nullptr || !ReadLsaString(originName, origin))
        return STATUS_INVALID_PARAMETER;
    *token = nullptr;
    *profileBuffer = nullptr;
    *profileBufferLength = 0;
    // The only combination served is the Kerberos package with a network logon.
    if (authenticationPackage != kKerberosPackage || logonType != Network) return STATUS_INVALID_PARAMETER;
    std::u16string upn;
    if (!ReadS4uName(static_cast<const BYTE*>(authenticationInformation), authenticationInformationLength, upn))
        return STATUS_INVALID_PARAMETER;

    // "user1@host" gives "user1". Without an '@' the whole name is taken, and a leading '@' gives
    // an empty account, which AccountExists refuses. The part after the '@' isn't checked.
    const std::u16string account = upn.substr(0, upn.find(u'@'));
    if (!AccountExists(platform::Utf16ToUtf8(account))) {
        // The main status says only that the logon failed; the reason goes to the sub-status, if
        // the caller asked for it.
        if (subStatus != nullptr) *subStatus = STATUS_NO_SUCH_USER;
        return STATUS_LOGON_FAILURE;
    }
    // From here on nothing returns an error, so the profile buffer and token reach the caller
    // together. The caller owns both.
    AllocateLocallyUniqueId(logonId);
    *quotas = QUOTA_LIMITS{};
    // An empty profile: a network logon has no interactive profile to describe.
    *profileBuffer = new BYTE[1]{};
    *token = platform::security::CreateToken({{SE_CHANGE_NOTIFY_NAME, true}}, account);
    return STATUS_SUCCESS;
}

NTSTATUS LsaFreeReturnBuffer(LPVOID buffer)
{
    // Must match the new BYTE[] in LsaLogonUser. A null buffer is allowed, as delete[] ignores it.
    delete[] static_cast<BYTE*>(buffer);
    return STATUS_SUCCESS;
}

NTSTATUS LsaDeregisterLogonProcess(HANDLE lsaHandle)
{
    // Checked first so that a handle of another kind is reported, not closed.
    if (!IsLogonProcess(lsaHandle)) return STATUS_INVALID_HANDLE;
    CloseHandle(lsaHandle);
    return STATUS_SUCCESS;
}

ULONG LsaNtStatusToWinError(NTSTATUS status)
{
    switch (status) {
    case STATUS_SUCCESS: return ERROR_SUCCESS;
    case STATUS_INVALID_HANDLE: return ERROR_INVALID_HANDLE;
    case STATUS_INVALID_PARAMETER: return ERROR_INVALID_PARAMETER;
    case STATUS_NO_MEMORY: return ERROR_NOT_ENOUGH_MEMORY;
    case STATUS_PRIVILEGE_NOT_HELD: return ERROR_PRIVILEGE_NOT_HELD;
    case STATUS_NO_SUCH_USER: return ERROR_NO_SUCH_USER;
    case STATUS_LOGON_FAILURE: return ERROR_LOGON_FAILURE;
    case STATUS_NO_SUCH_PACKAGE: return ERROR_NO_SUCH_PACKAGE;
    // A status without a case of its own gets this general code, so a new status returned above
    // needs a case here to stay recognisable.
    default: return ERROR_MR_MID_NOT_FOUND;
    }
}
