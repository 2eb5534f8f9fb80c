/*
 * Gets a logon token for a user principal name from the LSA, with no password involved, and puts
 * it on the calling thread. Impersonate reverts, calls S4U_Logon, duplicates the token and
 * impersonates the duplicate; Revert takes the thread back. S4U_Logon works inside two guards, one
 * for the privilege and one for the LSA connection, so both are undone when a call raises. Errors
 * run through CheckForNTError and LogError, which traces and throws. The class holds no data: its
 * state is the identity of the thread, so Impersonate, Revert and the destructor have to run on
 * the same thread.
 */
#include "printjobs/output/KerberosS4U.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "classlib/String.h"
#include "foundation/log/DebugLog.h"
#include "foundation/security/Privilege.h"
#include "foundation/common/WinHandle.h"
#include "platform/Error.h"
#include "platform/Security.h"
#include "platform/Sync.h"
#include "platform/Text.h"

namespace {

constexpr UINT IDS_CLIENTNAME_WIN = 57685;
constexpr const char* kLogonProcessFallback = "Orvalis Client";
constexpr std::size_t kLogonProcessBuffer = 1024;

// The logon process's name: the client's name in the ANSI code page.
std::string LogonProcessName()
{
    CString name;
    if (!name.LoadString(IDS_CLIENTNAME_WIN)) name = u"Orvalis Client";
    char buffer[kLogonProcessBuffer] = {};
    // The length is passed, so the result counts no terminator. An empty name, or one of more than
    // 1023 bytes, makes the call return 0 and the fixed name is used.
    const int converted = WideCharToMultiByte(CP_ACP, 0, name.GetString(), name.GetLength(), buffer,
                                              static_cast<int>(kLogonProcessBuffer - 1), nullptr, nullptr);
    if (converted <= 0) {
        QV_TRACE(1, "CKerberosS4U::S4U_Logon",
                 "Error converting CLIENTNAME_WIN to szTemp (Error: %d, converted characters: %d)", GetLastError(),
                 converted);
        return kLogonProcessFallback;
    }
    return std::string(buffer, static_cast<std::size_t>(converted));
}

// Borrows the characters of the string, which must outlive the result and stay unchanged. Length
// leaves out the terminator and MaximumLength counts it: "Kerberos" gives 8 and 9.
LSA_STRING CountedString(std::string& text)
{
    return LSA_STRING{static_cast<USHORT>(text.size()), static_cast<USHORT>(text.size() + 1), text.data()};
}

// The registration of the logon process, undone on every way out.
class LogonProcessRegistration {
public:
    explicit LogonProcessRegistration(std::string& name)
    {
        LSA_STRING process = CountedString(name);
        LSA_OPERATIONAL_MODE mode = 0;
        CKerberosS4U::CheckForNTError("LsaRegisterLogonProcess", LsaRegisterLogonProcess(&process, &m_handle, &mode));
    }
    ~LogonProcessRegistration()
    {
        if (m_handle != nullptr) LsaDeregisterLogonProcess(m_handle);
    }
    LogonProcessRegistration(const LogonProcessRegistration&) = delete;
    LogonProcessRegistration& operator=(const LogonProcessRegistration&) = delete;
    HANDLE Get() const { return m_handle; }

private:
    HANDLE m_handle = nullptr;
};

// SeTcbPrivilege for the length of the logon, disabled again however the logon ends.
class TcbPrivilege {
public:
    TcbPrivilege() : m_privilege(TRUE) { m_privilege.Enable(SE_TCB_NAME); }
    ~TcbPrivilege() { m_privilege.Disable(SE_TCB_NAME); }
    TcbPrivilege(const TcbPrivilege&) = delete;
    TcbPrivilege& operator=(const TcbPrivilege&) = delete;

private:
    CPrivilege m_privilege;
};

using CTokenHandle = CWinHandle<HANDLE, CloseHandle>;

}  // namespace

CKerberosS4U::~CKerberosS4U()
{
    try {
        Revert();
    } catch (const CKerberosS4UError&) {
        // Traced by LogError; a destructor has no one to tell.
    }
}

void CKerberosS4U::LogError(const char* functionName, DWORD errorCode)
{
    char16_t text[256] = {};
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                        errorCode, 0, text, 256, nullptr);
    // Without a system text the number stands in: 5 would read "hr = 0x00000005".
    std::u16string message = length > 0 ? std::u16string(text, length)
                                         : platform::Utf8ToUtf16(platform::Sprintf("hr = 0x%08X", errorCode));
    QV_TRACE(1, "CKerberosS4U::LogError", "%s failed: %s", functionName, message);
    throw CKerberosS4UError();
}

void CKerberosS4U::CheckForNTError(const char* functionName, LONG status)
{
    // Exactly 0 passes; informational and warning codes raise as well. 0xC0000022, for one,
    // becomes Windows error 5 (access denied).
    if (status == STATUS_SUCCESS) {
        QV_TRACE(8, "CKerberosS4U::CheckForNTError", "%s succeeded.", functionName);
        return;
    }
    QV_TRACE(1, "CKerberosS4U::CheckForNTError", "%s caused NTStatusError 0x%x", functionName,
             static_cast<DWORD>(status));
    LogError(functionName, LsaNtStatusToWinError(status));
}

HANDLE CKerberosS4U::S4U_Logon(LPCWSTR userPrincipalName)
{
    const std::u16string upn = userPrincipalName != nullptr ? userPrincipalName : u"";
    // The order counts: registering the logon process needs the privilege, and destruction in
    // reverse order ends the registration before the privilege is disabled.
    TcbPrivilege tcb;
    std::string processName = LogonProcessName();
    LogonProcessRegistration lsa(processName);

    std::string kerberos = "Kerberos";
    LSA_STRING package = CountedString(kerberos);
    ULONG packageId = 0;
    CheckForNTError("LsaLookupAuthenticationPackage", LsaLookupAuthenticationPackage(lsa.Get(), &package, &packageId));

    // One allocation: the message, then the UPN's characters right after it, as the package expects.
    const std::size_t upnBytes = upn.size() * sizeof(char16_t);
    // Length is a 16-bit count of bytes: 32767 characters make 65534 bytes and pass, 32768 make
    // 65536 and are refused, where the cast would have cut them to 0.
    if (upnBytes > 0xFFFF) LogError("LsaLogonUser", ERROR_INVALID_PARAMETER);
    std::vector<BYTE> buffer(sizeof(KERB_S4U_LOGON) + upnBytes);
    KERB_S4U_LOGON message{};
    message.MessageType = KerbS4ULogon;
    message.Flags = 0;
    message.ClientUpn.Length = static_cast<USHORT>(upnBytes);
    message.ClientUpn.MaximumLength = static_cast<USHORT>(upnBytes);
    message.ClientUpn.Buffer = reinterpret_cast<WCHAR*>(buffer.data() + sizeof(KERB_S4U_LOGON));
    std::memcpy(buffer.data(), &message, sizeof message);
    if (upnBytes > 0) std::memcpy(buffer.data() + sizeof(KERB_S4U_LOGON), upn.data(), upnBytes);

    TOKEN_SOURCE source{};
    // Seven characters for a field of eight; the zeroed structure supplies the terminator.
    std::memcpy(source.SourceName, "OrvClnt", 7);
    if (!AllocateLocallyUniqueId(&source.SourceIdentifier)) LogError("AllocateLocallyUniqueId", GetLastError());

    LSA_STRING origin = CountedString(processName);
    LPVOID profile = nullptr;
    ULONG profileLength = 0;
    LUID logonId{};
    QUOTA_LIMITS quotas{};
    NTSTATUS subStatus = STATUS_SUCCESS;
    HANDLE token = nullptr;
    const NTSTATUS status = LsaLogonUser(lsa.Get(), &origin, Network, packageId, buffer.data(),
                                         static_cast<ULONG>(buffer.size()), nullptr, &source, &profile, &profileLength,
                                         &logonId, &token, &quotas, &subStatus);
    // Freed before the status is checked, because a raised error would skip it.
    if (profile != nullptr) LsaFreeReturnBuffer(profile);
    CheckForNTError("LsaLogonUser", status);
    return token;
}

BOOL CKerberosS4U::Impersonate(LPCWSTR userPrincipalName)
{
    // With an earlier user still on the thread, the logon would run under that user's identity.
    Revert();
    const CTokenHandle token(S4U_Logon(userPrincipalName));
    if (token.Get() == nullptr) {
        QV_TRACE(1, "CKerberosS4U::Impersonate", "could not impersonate user");
        return FALSE;
    }
    HANDLE duplicated = nullptr;
    if (!DuplicateTokenEx(token, 0, nullptr, SecurityDelegation, TokenPrimary, &duplicated))
        LogError("DuplicateTokenEx", GetLastError());
    // Both handles close on return. The thread keeps its own reference to the token, so the
    // impersonation lasts until Revert.
    const CTokenHandle duplicate(duplicated);
    if (!ImpersonateLoggedOnUser(duplicate)) LogError("ImpersonateLoggedOnUser", GetLastError());
    QV_TRACE(4, "CKerberosS4U::Impersonate", "user successfully impersonated");
    return TRUE;
}

void CKerberosS4U::Revert()
{
    // Also succeeds on a thread that impersonates no one, so it may be called repeatedly.
    if (!RevertToSelf()) LogError("RevertToSelf", GetLastError());
    QV_TRACE(8, "CKerberosS4U::Revert", "RevertToSelf successful.");
}
