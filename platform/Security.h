// Access tokens and privileges. The process has one primary token; a thread has a token of its own
// only while it impersonates (ImpersonateLoggedOnUser .. RevertToSelf). Token handles live in the
// kernel-object table, so CloseHandle and DuplicateHandle work on them.
//
// Privileges are named by their Windows names and carry the Windows LUID numbers. The process token
// holds SeChangeNotifyPrivilege (enabled), plus SeTcbPrivilege (disabled until enabled) when the
// process runs as root; tests choose other sets through the hooks below.
#pragma once

#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/WinTypes.h"

constexpr DWORD TOKEN_ASSIGN_PRIMARY = 0x0001;
constexpr DWORD TOKEN_DUPLICATE = 0x0002;
constexpr DWORD TOKEN_IMPERSONATE = 0x0004;
constexpr DWORD TOKEN_QUERY = 0x0008;
constexpr DWORD TOKEN_QUERY_SOURCE = 0x0010;
constexpr DWORD TOKEN_ADJUST_PRIVILEGES = 0x0020;
constexpr DWORD TOKEN_ADJUST_GROUPS = 0x0040;
constexpr DWORD TOKEN_ADJUST_DEFAULT = 0x0080;
constexpr DWORD TOKEN_ADJUST_SESSIONID = 0x0100;
constexpr DWORD TOKEN_ALL_ACCESS = 0x000F01FF;
constexpr DWORD TOKEN_READ = 0x00020008;  // standard read rights and TOKEN_QUERY

constexpr DWORD SE_PRIVILEGE_ENABLED_BY_DEFAULT = 0x00000001;
constexpr DWORD SE_PRIVILEGE_ENABLED = 0x00000002;
constexpr DWORD SE_PRIVILEGE_REMOVED = 0x00000004;

inline constexpr const char16_t* SE_TCB_NAME = u"SeTcbPrivilege";
inline constexpr const char16_t* SE_DEBUG_NAME = u"SeDebugPrivilege";
inline constexpr const char16_t* SE_BACKUP_NAME = u"SeBackupPrivilege";
inline constexpr const char16_t* SE_RESTORE_NAME = u"SeRestorePrivilege";
inline constexpr const char16_t* SE_SHUTDOWN_NAME = u"SeShutdownPrivilege";
inline constexpr const char16_t* SE_IMPERSONATE_NAME = u"SeImpersonatePrivilege";
inline constexpr const char16_t* SE_CHANGE_NOTIFY_NAME = u"SeChangeNotifyPrivilege";
inline constexpr const char16_t* SE_LOAD_DRIVER_NAME = u"SeLoadDriverPrivilege";
inline constexpr const char16_t* SE_SECURITY_NAME = u"SeSecurityPrivilege";

struct LUID {
    DWORD LowPart;
    LONG HighPart;
};
using PLUID = LUID*;

struct LUID_AND_ATTRIBUTES {
    LUID Luid;
    DWORD Attributes;
};

// Variable-length: PrivilegeCount entries follow in place of the one declared.
struct TOKEN_PRIVILEGES {
    DWORD PrivilegeCount;
    LUID_AND_ATTRIBUTES Privileges[1];
};
using PTOKEN_PRIVILEGES = TOKEN_PRIVILEGES*;
using PHANDLE = HANDLE*;
using PDWORD = DWORD*;

enum TOKEN_INFORMATION_CLASS {
    TokenUser = 1,
    TokenGroups,
    TokenPrivileges,
    TokenOwner,
    TokenPrimaryGroup,
    TokenDefaultDacl,
    TokenSource,
    TokenType,
    TokenSessionId = 12,
};

// The pseudo handle of the calling thread (valid only on that thread, never closed).
HANDLE GetCurrentThread();

// Only GetCurrentProcess() can be opened.
BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, PHANDLE token);
// GetCurrentThread() or a thread handle. A thread that does not impersonate has no token:
// ERROR_NO_TOKEN. Access is checked against the process's own context either way.
BOOL OpenThreadToken(HANDLE thread, DWORD desiredAccess, BOOL openAsSelf, PHANDLE token);

// Names are matched without regard to case. Only the local system (a null or empty system name);
// rights such as "SeServiceLogonRight" are no privileges: ERROR_NO_SUCH_PRIVILEGE.
BOOL LookupPrivilegeValueW(LPCWSTR systemName, LPCWSTR name, PLUID luid);
// Into `cchName` characters; too small a buffer gives ERROR_INSUFFICIENT_BUFFER and the size needed
// (NUL included) in cchName.
BOOL LookupPrivilegeNameW(LPCWSTR systemName, PLUID luid, LPWSTR name, LPDWORD cchName);

// Needs TOKEN_ADJUST_PRIVILEGES (and TOKEN_QUERY for a previous state). Privileges the token does not
// hold are skipped: the call still succeeds, with ERROR_NOT_ALL_ASSIGNED as the last error; otherwise
// the last error is ERROR_SUCCESS.
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAllPrivileges, PTOKEN_PRIVILEGES newState, DWORD bufferLength,
                           PTOKEN_PRIVILEGES previousState, PDWORD returnLength);

// TokenPrivileges and TokenUser (TOKEN_QUERY): the two-call size query answers
// ERROR_INSUFFICIENT_BUFFER with the size needed. TokenSessionId: a DWORD, the session of this
// process (ProcessIdToSessionId).
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, LPVOID information, DWORD length,
                         PDWORD returnLength);

// The calling thread impersonates a copy of the token (changes to either do not reach the other) until
// RevertToSelf.
BOOL ImpersonateLoggedOnUser(HANDLE token);
BOOL RevertToSelf();

// The account of the calling thread: the user of its impersonation token, else the process's. The
// count is in characters with the NUL, in and out; too small a buffer gives ERROR_INSUFFICIENT_BUFFER.
BOOL GetUserNameW(LPWSTR buffer, LPDWORD pcbBuffer);
// Name formats of GetUserNameExW. Accounts here are local ones, which have no user principal name:
// ERROR_NONE_MAPPED, as for a local account on Windows. Other formats: ERROR_NOT_SUPPORTED.
enum EXTENDED_NAME_FORMAT { NameUnknown = 0, NameUserPrincipal = 8 };
BOOL GetUserNameExW(EXTENDED_NAME_FORMAT format, LPWSTR buffer, ULONG* size);

enum SECURITY_IMPERSONATION_LEVEL {
    SecurityAnonymous,
    SecurityIdentification,
    SecurityImpersonation,
    SecurityDelegation,
};
enum TOKEN_TYPE {
    TokenPrimary = 1,
    TokenImpersonation,
};
// A new token with the same user and privileges (changes to either do not reach the other). Needs
// TOKEN_DUPLICATE; an access of 0 keeps the source handle's access.
BOOL DuplicateTokenEx(HANDLE existingToken, DWORD desiredAccess, LPSECURITY_ATTRIBUTES attributes,
                      SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type, PHANDLE newToken);
BOOL AllocateLocallyUniqueId(PLUID luid);

// ---- The logon of a user without a password (service for user, S4U), in the shape of the local
// security authority's calls. A logon process needs SeTcbPrivilege enabled in the caller's token. The
// Kerberos package ("Kerberos") takes a KERB_S4U_LOGON whose UPN ("name" or "name@realm") names an
// account of this computer (its name part is looked up; the realm is not checked, there being no
// domain); the token it hands out carries that account as its user and SeChangeNotifyPrivilege.
using NTSTATUS = LONG;
using USHORT = std::uint16_t;
using PNTSTATUS = NTSTATUS*;
using PULONG = ULONG*;
constexpr NTSTATUS STATUS_SUCCESS = 0;
constexpr NTSTATUS STATUS_INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000D);
constexpr NTSTATUS STATUS_NO_MEMORY = static_cast<NTSTATUS>(0xC0000017);
constexpr NTSTATUS STATUS_PRIVILEGE_NOT_HELD = static_cast<NTSTATUS>(0xC0000061);
constexpr NTSTATUS STATUS_NO_SUCH_USER = static_cast<NTSTATUS>(0xC0000064);
constexpr NTSTATUS STATUS_LOGON_FAILURE = static_cast<NTSTATUS>(0xC000006D);
constexpr NTSTATUS STATUS_NO_SUCH_PACKAGE = static_cast<NTSTATUS>(0xC00000FE);

struct LSA_STRING {
    USHORT Length;  // bytes, without a terminator
    USHORT MaximumLength;
    CHAR* Buffer;
};
using PLSA_STRING = LSA_STRING*;
struct UNICODE_STRING {
    USHORT Length;  // bytes, without a terminator
    USHORT MaximumLength;
    WCHAR* Buffer;
};
using LSA_OPERATIONAL_MODE = ULONG;
using PLSA_OPERATIONAL_MODE = ULONG*;

enum SECURITY_LOGON_TYPE {
    Interactive = 2,
    Network = 3,
    Batch = 4,
    Service = 5,
};
enum KERB_LOGON_SUBMIT_TYPE {
    KerbInteractiveLogon = 2,
    KerbS4ULogon = 12,
};
// The UPN's characters lie inside the submitted buffer, usually right after the structure.
struct KERB_S4U_LOGON {
    KERB_LOGON_SUBMIT_TYPE MessageType;
    ULONG Flags;
    UNICODE_STRING ClientUpn;
    UNICODE_STRING ClientRealm;
};
constexpr int TOKEN_SOURCE_LENGTH = 8;
struct TOKEN_SOURCE {
    CHAR SourceName[TOKEN_SOURCE_LENGTH];
    LUID SourceIdentifier;
};
using PTOKEN_SOURCE = TOKEN_SOURCE*;
struct QUOTA_LIMITS {
    SIZE_T PagedPoolLimit;
    SIZE_T NonPagedPoolLimit;
    SIZE_T MinimumWorkingSetSize;
    SIZE_T MaximumWorkingSetSize;
    SIZE_T PagefileLimit;
    LONGLONG TimeLimit;
};
using PQUOTA_LIMITS = QUOTA_LIMITS*;
struct TOKEN_GROUPS;  // extra groups are not offered: pass null
using PTOKEN_GROUPS = TOKEN_GROUPS*;

NTSTATUS LsaRegisterLogonProcess(PLSA_STRING logonProcessName, PHANDLE lsaHandle, PLSA_OPERATIONAL_MODE securityMode);
NTSTATUS LsaLookupAuthenticationPackage(HANDLE lsaHandle, PLSA_STRING packageName, PULONG authenticationPackage);
// Network logons with the Kerberos package's S4U message only. The profile buffer is freed with
// LsaFreeReturnBuffer, the token with CloseHandle. An account this computer does not have:
// STATUS_LOGON_FAILURE with the sub-status STATUS_NO_SUCH_USER.
NTSTATUS LsaLogonUser(HANDLE lsaHandle, PLSA_STRING originName, SECURITY_LOGON_TYPE logonType,
                      ULONG authenticationPackage, LPVOID authenticationInformation,
                      ULONG authenticationInformationLength, PTOKEN_GROUPS localGroups, PTOKEN_SOURCE sourceContext,
                      LPVOID* profileBuffer, PULONG profileBufferLength, PLUID logonId, PHANDLE token,
                      PQUOTA_LIMITS quotas, PNTSTATUS subStatus);
NTSTATUS LsaFreeReturnBuffer(LPVOID buffer);
NTSTATUS LsaDeregisterLogonProcess(HANDLE lsaHandle);
// The Windows error of a status (ERROR_MR_MID_NOT_FOUND for one without).
ULONG LsaNtStatusToWinError(NTSTATUS status);

// ---- Security identifiers and accounts. The accounts of this computer are its users (passwd) and
// groups (group); their SIDs lie in the computer's account domain S-1-5-21-a-b-c (a, b, c taken from
// the machine id), a user's relative id being 1000 + uid and a group's 0x80000000 + gid. The domain
// name of those accounts is the computer name. Built in: "SYSTEM", "LOCAL SERVICE" (also
// "LocalService"), "NETWORK SERVICE" (also "NetworkService") and "Authenticated Users" of
// "NT AUTHORITY", "Administrators", "Users" and "Guests" of "BUILTIN", and "Everyone". Names compare
// without regard to case and come back in their own spelling. Only the local computer answers (a null
// or empty system name, or the computer's name); another gives ERROR_NOT_SUPPORTED.
using PSID = void*;
using UCHAR = std::uint8_t;
using PUCHAR = UCHAR*;
struct SID_IDENTIFIER_AUTHORITY {
    BYTE Value[6];
};
using PSID_IDENTIFIER_AUTHORITY = SID_IDENTIFIER_AUTHORITY*;
// Variable-length: SubAuthorityCount sub-authorities in place of the one declared.
struct SID {
    BYTE Revision;
    BYTE SubAuthorityCount;
    SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
    DWORD SubAuthority[1];
};
constexpr BYTE SID_REVISION = 1;
constexpr BYTE SID_MAX_SUB_AUTHORITIES = 15;
constexpr DWORD SECURITY_MAX_SID_SIZE = 68;

enum SID_NAME_USE {
    SidTypeUser = 1,
    SidTypeGroup,
    SidTypeDomain,
    SidTypeAlias,
    SidTypeWellKnownGroup,
    SidTypeDeletedAccount,
    SidTypeInvalid,
    SidTypeUnknown,
    SidTypeComputer,
    SidTypeLabel,
};
using PSID_NAME_USE = SID_NAME_USE*;

struct SID_AND_ATTRIBUTES {
    PSID Sid;
    DWORD Attributes;
};
// GetTokenInformation(TokenUser): the structure, then the user's SID it points to.
struct TOKEN_USER {
    SID_AND_ATTRIBUTES User;
};

// Revision 1 and at most 15 sub-authorities. These read the SID by its own count, as on Windows: the
// caller vouches for the bytes behind the pointer (a SID from outside goes through
// platform::security::SidFromBytes first).
BOOL IsValidSid(PSID sid);
DWORD GetLengthSid(PSID sid);
// Too small a target: ERROR_INSUFFICIENT_BUFFER, nothing copied.
BOOL CopySid(DWORD destinationLength, PSID destination, PSID source);
BOOL EqualSid(PSID a, PSID b);
PSID_IDENTIFIER_AUTHORITY GetSidIdentifierAuthority(PSID sid);
PUCHAR GetSidSubAuthorityCount(PSID sid);
PDWORD GetSidSubAuthority(PSID sid, DWORD index);

// The Windows numbers of the well-known SIDs, as far as the crypto operators' group.
enum WELL_KNOWN_SID_TYPE {
    WinNullSid = 0,
    WinWorldSid = 1,
    WinLocalSid = 2,
    WinCreatorOwnerSid = 3,
    WinCreatorGroupSid = 4,
    WinCreatorOwnerServerSid = 5,
    WinCreatorGroupServerSid = 6,
    WinNtAuthoritySid = 7,
    WinDialupSid = 8,
    WinNetworkSid = 9,
    WinBatchSid = 10,
    WinInteractiveSid = 11,
    WinServiceSid = 12,
    WinAnonymousSid = 13,
    WinProxySid = 14,
    WinEnterpriseControllersSid = 15,
    WinSelfSid = 16,
    WinAuthenticatedUserSid = 17,
    WinRestrictedCodeSid = 18,
    WinTerminalServerSid = 19,
    WinRemoteLogonIdSid = 20,
    WinLogonIdsSid = 21,
    WinLocalSystemSid = 22,
    WinLocalServiceSid = 23,
    WinNetworkServiceSid = 24,
    WinBuiltinDomainSid = 25,
    WinBuiltinAdministratorsSid = 26,
    WinBuiltinUsersSid = 27,
    WinBuiltinGuestsSid = 28,
    WinBuiltinPowerUsersSid = 29,
    WinBuiltinAccountOperatorsSid = 30,
    WinBuiltinSystemOperatorsSid = 31,
    WinBuiltinPrintOperatorsSid = 32,
    WinBuiltinBackupOperatorsSid = 33,
    WinBuiltinReplicatorSid = 34,
    WinBuiltinPreWindows2000CompatibleAccessSid = 35,
    WinBuiltinRemoteDesktopUsersSid = 36,
    WinBuiltinNetworkConfigurationOperatorsSid = 37,
    WinAccountAdministratorSid = 38,
    WinAccountGuestSid = 39,
    WinAccountKrbtgtSid = 40,
    WinAccountDomainAdminsSid = 41,
    WinAccountDomainUsersSid = 42,
    WinAccountDomainGuestsSid = 43,
    WinAccountComputersSid = 44,
    WinAccountControllersSid = 45,
    WinAccountCertAdminsSid = 46,
    WinAccountSchemaAdminsSid = 47,
    WinAccountEnterpriseAdminsSid = 48,
    WinAccountPolicyAdminsSid = 49,
    WinAccountRasAndIasServersSid = 50,
    WinNTLMAuthenticationSid = 51,
    WinDigestAuthenticationSid = 52,
    WinSChannelAuthenticationSid = 53,
    WinThisOrganizationSid = 54,
    WinOtherOrganizationSid = 55,
    WinBuiltinIncomingForestTrustBuildersSid = 56,
    WinBuiltinPerfMonitoringUsersSid = 57,
    WinBuiltinPerfLoggingUsersSid = 58,
    WinBuiltinAuthorizationAccessSid = 59,
    WinBuiltinTerminalServerLicenseServersSid = 60,
    WinBuiltinDCOMUsersSid = 61,
    WinBuiltinIUsersSid = 62,
    WinIUserSid = 63,
    WinBuiltinCryptoOperatorsSid = 64,
};

// "name" or "domain\name". The two-call size query: too small a SID or domain buffer gives
// ERROR_INSUFFICIENT_BUFFER with the bytes and characters (NUL included) needed; on success the
// domain count excludes the NUL. An account that does not exist: ERROR_NONE_MAPPED.
BOOL LookupAccountNameW(LPCWSTR systemName, LPCWSTR accountName, PSID sid, LPDWORD cbSid, LPWSTR domainName,
                        LPDWORD cchDomainName, PSID_NAME_USE use);
// The same size rules for both names. A SID no account has: ERROR_NONE_MAPPED.
BOOL LookupAccountSidW(LPCWSTR systemName, PSID sid, LPWSTR name, LPDWORD cchName, LPWSTR domainName,
                       LPDWORD cchDomainName, PSID_NAME_USE use);
// "S-1-5-21-..." (the authority in hex when it needs more than 32 bits), freed with LocalFree.
BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* text);
// The text form above or a two-letter alias (SY, LS, NS, AU, WD, BA, BU, BG, LA, LG); freed with
// LocalFree. Anything else: ERROR_INVALID_SID.
BOOL ConvertStringSidToSidW(LPCWSTR text, PSID* sid);

namespace platform::security {

// The length of the SID at the start of `bytes`, or 0 when `size` bytes do not hold a valid SID
// (revision 1, at most 15 sub-authorities, all of them present).
DWORD SidFromBytes(const void* bytes, std::size_t size);
// How many times LookupAccountSidW has run in this process (a test hook).
unsigned SidLookupCount();

struct HeldPrivilege {
    std::u16string name;
    bool enabled;
};

// A new primary token holding these privileges, for the logon calls to hand out; the caller closes
// it. Unknown names are ignored.
// The token's user is `user`, or the process's account when empty.
HANDLE CreateToken(const std::vector<HeldPrivilege>& privileges, const std::u16string& user = {});
// The process's account (the effective user's name).
std::u16string ProcessUserName();
// The effective user id of the process (or the one a test set).
DWORD ProcessUserId();
// The user names of this computer's accounts, in the account table's order.
std::vector<std::u16string> LocalUserNames();

// Test hooks, within this process.
// Replaces what the process token holds (also for handles already open, as they share the token).
void SetProcessPrivileges(const std::vector<HeldPrivilege>& privileges);
// Back to the default set described above (and to the process's own user id).
void ResetProcessToken();
// ProcessUserId answers this id until ResetProcessToken.
void SetProcessUserId(DWORD uid);

}  // namespace platform::security
