/*
 * Holds one Windows SID as raw bytes and translates it to and from account names, SID text and
 * well-known types. The setters obtain the SID from an account name, the current token, raw bytes,
 * text or a well-known type, store it and have NewSid drop the cached names and text. The getters
 * fill those caches on first use, so the pointers they return last only until the SID is next
 * replaced. Failures of the Win32 calls behind the setters are thrown as _com_error.
 */
#include "foundation/security/AccountSid.h"

#include <cstddef>
#include <cstring>

#include "foundation/common/WinHandle.h"
#include "platform/Error.h"
#include "platform/Format.h"
#include "platform/Sync.h"
#include "platform/System.h"
#include "platform/Text.h"

namespace {

constexpr LONG kNotLookedUp = -1;
constexpr DWORD kNameBuffer = 1024;
constexpr DWORD kTokenUserBuffer = 88;

// A SID with one sub-authority takes 12 bytes: 8 of header and 4 for the RID, which is stored low
// byte first (18, 0, 0, 0).
struct ServiceAccount {
    BYTE sid[12];
    const char16_t* name;
};

// Revision 1, one sub-authority, identifier authority 5 (NT), then the RID.
constexpr ServiceAccount kServiceAccounts[] = {
    {{1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0}, u"SYSTEM"},
    {{1, 1, 0, 0, 0, 0, 0, 5, 19, 0, 0, 0}, u"LocalService"},
    {{1, 1, 0, 0, 0, 0, 0, 5, 20, 0, 0, 0}, u"NetworkService"},
};
constexpr const char16_t* kServiceDomain = u"NT Authority";

struct Alias {
    const char16_t* alias;
    const char16_t* account;
};

constexpr Alias kAliases[] = {
    {u"localsystem", u"SYSTEM"},
    {u"local service", u"LocalService"},
    {u"network service", u"NetworkService"},
};

// The call failed: its last error as an HRESULT. A call that failed without saying why still failed,
// so it is reported as E_FAIL instead of being taken for a success.
[[noreturn]] void ThrowLastError()
{
    const HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
    _com_issue_error(FAILED(hr) ? hr : E_FAIL);
}

const ServiceAccount* FindServiceAccount(const BYTE* sid)
{
    // Validity comes first because GetLengthSid is defined only for a valid SID; the length test
    // then keeps memcmp to SIDs of exactly the table's size.
    if (!IsValidSid(const_cast<BYTE*>(sid)) || GetLengthSid(const_cast<BYTE*>(sid)) != 12) return nullptr;
    for (const auto& account : kServiceAccounts) {
        if (std::memcmp(account.sid, sid, 12) == 0) return &account;
    }
    return nullptr;
}

// The built-in well-known SIDs: identifier authority, sub-authorities, and the two-letter alias of
// the SID text form where there is one.
struct WellKnown {
    WELL_KNOWN_SID_TYPE type;
    BYTE authority;
    std::vector<DWORD> subs;
    const char16_t* alias;
};

const std::vector<WellKnown>& BuiltInSids()
{
    // Built once, on the first call, since the vectors inside keep it from being a constexpr table
    // like the others.
    static const std::vector<WellKnown> table = {
        {WinNullSid, 0, {0}, nullptr},
        {WinWorldSid, 1, {0}, u"WD"},
        {WinLocalSid, 2, {0}, nullptr},
        {WinCreatorOwnerSid, 3, {0}, u"CO"},
        {WinCreatorGroupSid, 3, {1}, u"CG"},
        {WinCreatorOwnerServerSid, 3, {2}, nullptr},
        {WinCreatorGroupServerSid, 3, {3}, nullptr},
        {WinNtAuthoritySid, 5, {}, nullptr},
        {WinDialupSid, 5, {1}, nullptr},
        {WinNetworkSid, 5, {2}, u"NU"},
        {WinBatchSid, 5, {3}, nullptr},
        {WinInteractiveSid, 5, {4}, u"IU"},
        {WinServiceSid, 5, {6}, u"SU"},
        {WinAnonymousSid, 5, {7}, u"AN"},
        {WinProxySid, 5, {8}, nullptr},
        {WinEnterpriseControllersSid, 5, {9}, u"ED"},
        {WinSelfSid, 5, {10}, u"PS"},
        {WinAuthenticatedUserSid, 5, {11}, u"AU"},
        {WinRestrictedCodeSid, 5, {12}, u"RC"},
        {WinTerminalServerSid, 5, {13}, nullptr},
        {WinRemoteLogonIdSid, 5, {14}, nullptr},
        {WinLogonIdsSid, 5, {5}, nullptr},
        {WinLocalSystemSid, 5, {18}, u"SY"},
        {WinLocalServiceSid, 5, {19}, u"LS"},
        {WinNetworkServiceSid, 5, {20}, u"NS"},
        {WinBuiltinDomainSid, 5, {32}, nullptr},
        {WinBuiltinAdministratorsSid, 5, {32, 544}, u"BA"},
        {WinBuiltinUsersSid, 5, {32, 545}, u"BU"},
        {WinBuiltinGuestsSid, 5, {32, 546}, u"BG"},
        {WinBuiltinPowerUsersSid, 5, {32, 547}, u"PU"},
        {WinBuiltinAccountOperatorsSid, 5, {32, 548}, u"AO"},
        {WinBuiltinSystemOperatorsSid, 5, {32, 549}, u"SO"},
        {WinBuiltinPrintOperatorsSid, 5, {32, 550}, u"PO"},
        {WinBuiltinBackupOperatorsSid, 5, {32, 551}, u"BO"},
        {WinBuiltinReplicatorSid, 5, {32, 552}, u"RE"},
        {WinBuiltinPreWindows2000CompatibleAccessSid, 5, {32, 554}, u"RU"},
        {WinBuiltinRemoteDesktopUsersSid, 5, {32, 555}, u"RD"},
        {WinBuiltinNetworkConfigurationOperatorsSid, 5, {32, 556}, u"NO"},
        {WinNTLMAuthenticationSid, 5, {64, 10}, nullptr},
        {WinDigestAuthenticationSid, 5, {64, 21}, nullptr},
        {WinSChannelAuthenticationSid, 5, {64, 14}, nullptr},
        {WinThisOrganizationSid, 5, {15}, nullptr},
        {WinOtherOrganizationSid, 5, {1000}, nullptr},
        {WinBuiltinIncomingForestTrustBuildersSid, 5, {32, 557}, nullptr},
        {WinBuiltinPerfMonitoringUsersSid, 5, {32, 558}, u"MU"},
        {WinBuiltinPerfLoggingUsersSid, 5, {32, 559}, u"LU"},
        {WinBuiltinAuthorizationAccessSid, 5, {32, 560}, nullptr},
        {WinBuiltinTerminalServerLicenseServersSid, 5, {32, 561}, nullptr},
        {WinBuiltinDCOMUsersSid, 5, {32, 562}, nullptr},
        {WinBuiltinIUsersSid, 5, {32, 568}, nullptr},
        {WinIUserSid, 5, {17}, nullptr},
        {WinBuiltinCryptoOperatorsSid, 5, {32, 569}, nullptr},
    };
    return table;
}

// A well-known account whose SID depends on the account domain, so the table can hold just its RID
// and WellKnownSid supplies the rest.
struct AccountDomainRid {
    WELL_KNOWN_SID_TYPE type;
    DWORD rid;
    const char16_t* alias;
};

constexpr AccountDomainRid kAccountDomainRids[] = {
    {WinAccountAdministratorSid, 500, u"LA"},  {WinAccountGuestSid, 501, u"LG"},
    {WinAccountKrbtgtSid, 502, nullptr},       {WinAccountDomainAdminsSid, 512, u"DA"},
    {WinAccountDomainUsersSid, 513, u"DU"},    {WinAccountDomainGuestsSid, 514, u"DG"},
    {WinAccountComputersSid, 515, u"DC"},      {WinAccountControllersSid, 516, u"DD"},
    {WinAccountCertAdminsSid, 517, u"CA"},     {WinAccountSchemaAdminsSid, 518, u"SA"},
    {WinAccountEnterpriseAdminsSid, 519, u"EA"}, {WinAccountPolicyAdminsSid, 520, u"PA"},
    {WinAccountRasAndIasServersSid, 553, u"RS"},
};

using CTokenHandle = CWinHandle<HANDLE, CloseHandle>;
using CLocalBlock = CWinHandle<HLOCAL, LocalFree>;

}  // namespace

// All zero bytes mean revision 0, which IsValidSid rejects, so a new object is invalid until a
// setter succeeds.
CAccountSid::CAccountSid() : use(kNotLookedUp) { std::memset(sid, 0, sizeof sid); }

CAccountSid::CAccountSid(LPCWSTR name) : CAccountSid()
{
    if (name == nullptr) {
        SetCurrentUser();
    } else {
        SetAccountName(name);
    }
}

CAccountSid::~CAccountSid() = default;

// Must follow every change to the SID bytes, since LookupNames and GetSidText trust their caches
// and would go on describing the previous account.
void CAccountSid::NewSid()
{
    sidText.clear();
    use = kNotLookedUp;
    accountName.clear();
    domainName.clear();
}

void CAccountSid::SetAccountName(LPCWSTR name)
{
    if (name == nullptr) _com_issue_error(E_INVALIDARG);
    std::u16string_view account(name);
    // ".\\name" means this computer, which the account lookup does not understand as a domain.
    if (account.size() >= 2 && account[0] == u'.' && account[1] == u'\\') account.remove_prefix(2);
    // The prefix is gone by now, so ".\localsystem" also finds its alias and is looked up as
    // SYSTEM.
    for (const auto& alias : kAliases) {
        if (platform::CompareNoCase(account, alias.alias) == 0) {
            account = alias.account;
            break;
        }
    }
    const std::u16string lookup(account);
    // The lookup fills a local buffer, so a failed one leaves the held SID and its caches as they
    // were.
    BYTE found[SECURITY_MAX_SID_SIZE] = {};
    DWORD sidSize = sizeof found;
    char16_t domain[kNameBuffer];
    DWORD domainSize = kNameBuffer;
    SID_NAME_USE accountUse = SidTypeUnknown;
    if (!LookupAccountNameW(nullptr, lookup.c_str(), found, &sidSize, domain, &domainSize, &accountUse))
        ThrowLastError();
    // The domain and account use returned by the lookup are discarded; LookupNames finds them
    // again from the SID when they are asked for.
    std::memcpy(sid, found, sizeof sid);
    NewSid();
}

void CAccountSid::SetCurrentUser()
{
    HANDLE opened = nullptr;
    // The thread's token comes first so that an impersonating thread yields the impersonated user.
    // ERROR_NO_TOKEN is the ordinary answer for a thread that is not impersonating and leads to
    // the process token; other errors are thrown. TRUE has the access checked against the process
    // instead of the impersonated user, who may not be allowed to open the token.
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &opened)) {
        if (GetLastError() != ERROR_NO_TOKEN) ThrowLastError();
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &opened)) ThrowLastError();
    }
    const CTokenHandle token(opened);
    alignas(TOKEN_USER) BYTE buffer[kTokenUserBuffer];
    DWORD returned = 0;
    if (!GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &returned)) ThrowLastError();
    TOKEN_USER user{};
    std::memcpy(&user, buffer, sizeof user);
    // The SID lies inside the buffer; its declared length must too.
    const auto* userSid = static_cast<const BYTE*>(user.User.Sid);
    if (userSid < buffer + sizeof user || userSid >= buffer + returned ||
        platform::security::SidFromBytes(userSid, static_cast<std::size_t>(buffer + returned - userSid)) == 0)
        _com_issue_error(HRESULT_FROM_WIN32(ERROR_INVALID_SID));
    if (!CopySid(sizeof sid, sid, user.User.Sid)) ThrowLastError();
    NewSid();
}

void CAccountSid::SetSid(const void* source, DWORD length)
{
    const auto* bytes = static_cast<const BYTE*>(source);
    // The count byte read below lies in the 8-byte header, so shorter input is rejected before it
    // is touched.
    if (bytes == nullptr || length < offsetof(SID, SubAuthority))
        _com_issue_error(HRESULT_FROM_WIN32(ERROR_INVALID_SID));
    // Byte 1 is the sub-authority count: 2 gives 8 + 2 * 4 = 16 bytes, which the caller's length
    // must cover before CopySid reads them.
    const DWORD declared = static_cast<DWORD>(offsetof(SID, SubAuthority) + bytes[1] * sizeof(DWORD));
    // Longer than a SID can be: the copy refuses it (buffer too small), reading only the header.
    if (declared <= sizeof sid && declared > length) _com_issue_error(HRESULT_FROM_WIN32(ERROR_INVALID_SID));
    if (!CopySid(sizeof sid, sid, const_cast<BYTE*>(bytes))) ThrowLastError();
    NewSid();
}

void CAccountSid::SetSidText(LPCWSTR text)
{
    PSID converted = nullptr;
    if (text == nullptr) _com_issue_error(E_INVALIDARG);
    // Accepts the two-letter aliases as well as the S-1-... form, so "BA" gives S-1-5-32-544.
    if (!ConvertStringSidToSidW(text, &converted)) ThrowLastError();
    // The system allocates the converted SID for LocalFree to release; the holder does so even
    // when the copy below throws.
    const CLocalBlock block(converted);
    if (!CopySid(sizeof sid, sid, converted)) ThrowLastError();
    NewSid();
}

void CAccountSid::LookupNames()
{
    // A failed lookup is stored as SidTypeUnknown, which is positive too, so it is not repeated
    // until NewSid resets the field.
    if (use >= 0) return;
    if (!IsValid()) _com_issue_error(HRESULT_FROM_WIN32(ERROR_INVALID_SID));
    // The service accounts are answered from the table without a system lookup, so their names are
    // the same whatever the language of Windows.
    if (const ServiceAccount* account = FindServiceAccount(sid)) {
        accountName = account->name;
        domainName = kServiceDomain;
        use = SidTypeWellKnownGroup;
        return;
    }
    char16_t name[kNameBuffer];
    char16_t domain[kNameBuffer];
    DWORD nameSize = kNameBuffer;
    DWORD domainSize = kNameBuffer;
    SID_NAME_USE found = SidTypeUnknown;
    if (!LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &found)) {
        accountName.clear();
        domainName.clear();
        use = SidTypeUnknown;
        return;
    }
    accountName.assign(name, nameSize);
    domainName.assign(domain, domainSize);
    use = found;
}

LPCWSTR CAccountSid::GetAccountName()
{
    LookupNames();
    // Null stands for a SID that resolves to no name, while an invalid SID has already thrown in
    // LookupNames.
    return use == SidTypeUnknown ? nullptr : accountName.c_str();
}

LPCWSTR CAccountSid::GetDomain()
{
    LookupNames();
    return use == SidTypeUnknown ? nullptr : domainName.c_str();
}

bool CAccountSid::IsServiceAccount() const { return FindServiceAccount(sid) != nullptr; }

bool CAccountSid::IsValid() const { return IsValidSid(const_cast<BYTE*>(sid)) != FALSE; }

DWORD CAccountSid::GetLength() const
{
    if (!IsValid()) _com_issue_error(HRESULT_FROM_WIN32(ERROR_INVALID_SID));
    return GetLengthSid(const_cast<BYTE*>(sid));
}

LPCWSTR CAccountSid::GetSidText()
{
    if (sidText.empty()) {
        if (!IsValid()) _com_issue_error(HRESULT_FROM_WIN32(ERROR_INVALID_SID));
        const SID_IDENTIFIER_AUTHORITY* authority = GetSidIdentifierAuthority(sid);
        ULONGLONG value = 0;
        // The authority is six bytes, highest first: {0, 0, 0, 0, 0, 5} gives 5.
        for (const BYTE b : authority->Value) value = (value << 8) | b;
        // An authority of 2^32 or more, where one of the top two bytes is set, is written as
        // twelve hex digits, and a smaller one in decimal, as Windows does. The SYSTEM account
        // becomes S-1-5-18.
        std::string text = authority->Value[0] != 0 || authority->Value[1] != 0
                               ? platform::Sprintf("S-%u-0x%.12I64x", unsigned{sid[0]}, value)
                               : platform::Sprintf("S-%u-%I64u", unsigned{sid[0]}, value);
        for (DWORD i = 0; i < *GetSidSubAuthorityCount(sid); ++i) {
            DWORD sub = 0;
            std::memcpy(&sub, GetSidSubAuthority(sid, i), sizeof sub);
            text += platform::Sprintf("-%lu", static_cast<unsigned long>(sub));
        }
        sidText = platform::Utf8ToUtf16(text);
    }
    return sidText.c_str();
}

bool CAccountSid::operator==(const CAccountSid& other) const
{
    return EqualSid(const_cast<BYTE*>(sid), const_cast<BYTE*>(other.sid)) != FALSE;
}

bool CAccountSid::WellKnownSid(WELL_KNOWN_SID_TYPE type, std::vector<BYTE>& out)
{
    for (const auto& entry : BuiltInSids()) {
        if (entry.type != type) continue;
        // The zero fill leaves the upper five authority bytes 0, so setting byte 7 alone writes
        // the authority. {32, 544} makes 8 + 2 * 4 = 16 bytes.
        out.assign(offsetof(SID, SubAuthority) + entry.subs.size() * sizeof(DWORD), 0);
        out[0] = SID_REVISION;
        out[1] = static_cast<BYTE>(entry.subs.size());
        out[7] = entry.authority;
        if (!entry.subs.empty())
            std::memcpy(out.data() + offsetof(SID, SubAuthority), entry.subs.data(), entry.subs.size() * sizeof(DWORD));
        return true;
    }
    for (const auto& entry : kAccountDomainRids) {
        if (entry.type != type) continue;
        // The computer's account domain is the local administrator's SID without its RID.
        PSID administrator = nullptr;
        if (!ConvertStringSidToSidW(u"LA", &administrator)) ThrowLastError();
        const CLocalBlock block(administrator);
        const DWORD length = GetLengthSid(administrator);
        out.assign(static_cast<const BYTE*>(administrator), static_cast<const BYTE*>(administrator) + length);
        // Overwrites the last sub-authority only: the administrator's final 500 becomes 512 for
        // WinAccountDomainAdminsSid.
        std::memcpy(out.data() + length - sizeof(DWORD), &entry.rid, sizeof(DWORD));
        return true;
    }
    return false;
}

void CAccountSid::SetWellKnown(WELL_KNOWN_SID_TYPE type)
{
    std::vector<BYTE> made;
    if (!WellKnownSid(type, made)) _com_issue_error(E_INVALIDARG);
    SetSid(made.data(), static_cast<DWORD>(made.size()));
}

bool CAccountSid::IsWellKnown(WELL_KNOWN_SID_TYPE type) const
{
    std::vector<BYTE> made;
    // WellKnownSid throws when the "LA" conversion fails; this yes-or-no question answers false
    // for that instead.
    try {
        if (!IsValid() || !WellKnownSid(type, made)) return false;
    } catch (const _com_error&) {
        return false;
    }
    // The lengths are compared first, so memcmp runs past the end of neither SID.
    return GetLengthSid(const_cast<BYTE*>(sid)) == made.size() && std::memcmp(sid, made.data(), made.size()) == 0;
}

// Null means either that the type has no alias or that it is in neither table; callers cannot tell
// the two apart.
LPCWSTR CAccountSid::WellKnownAlias(WELL_KNOWN_SID_TYPE type)
{
    for (const auto& entry : BuiltInSids()) {
        if (entry.type == type) return entry.alias;
    }
    for (const auto& entry : kAccountDomainRids) {
        if (entry.type == type) return entry.alias;
    }
    return nullptr;
}
