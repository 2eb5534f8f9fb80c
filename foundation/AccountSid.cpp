/*
 * Holds one account's SID as bytes and derives its names and text form from it when asked. The
 * setters obtain a SID from an account name, the current user's token, raw bytes or its text, and
 * finish with NewSid, which drops what was derived from the previous one. LookupNames and
 * GetSidText then fill those members on first use and keep them. Failures to obtain a SID are
 * thrown through _com_issue_error, while a SID whose name cannot be found gives null names.
 */
#include "foundation/AccountSid.h"

#include <cstddef>
#include <cstring>

#include "foundation/common/WinHandle.h"
#include "platform/Error.h"
#include "platform/Format.h"
#include "platform/Sync.h"
#include "platform/System.h"
#include "platform/Text.h"

namespace {

// Lies below the SID_NAME_USE values, so a use of 0 or more means that the lookup has been made,
// whether or not it found a name.
constexpr LONG kNotLookedUp = -1;
constexpr DWORD kNameBuffer = 1024;
constexpr DWORD kTokenUserBuffer = 88;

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

// Other spellings of the service accounts, turned into the names passed to the account lookup.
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
    // Twelve bytes are the 8-byte header and one 4-byte sub-authority. Checking the length first
    // keeps a longer SID with the same beginning from matching.
    if (!IsValidSid(const_cast<BYTE*>(sid)) || GetLengthSid(const_cast<BYTE*>(sid)) != 12) return nullptr;
    for (const auto& account : kServiceAccounts) {
        if (std::memcmp(account.sid, sid, 12) == 0) return &account;
    }
    return nullptr;
}

using CTokenHandle = CWinHandle<HANDLE, CloseHandle>;
using CLocalBlock = CWinHandle<HLOCAL, LocalFree>;

}  // namespace

// A zeroed SID has revision 0 and is not valid, so a new object answers IsValid with false until a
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

void CAccountSid::NewSid()
{
    // Must follow each change of sid, or the getters would go on returning the previous account's
    // names and text.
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
    for (const auto& alias : kAliases) {
        if (platform::CompareNoCase(account, alias.alias) == 0) {
            account = alias.account;
            break;
        }
    }
    // The lookup needs a terminated string, which a view does not promise.
    const std::u16string lookup(account);
    // The lookup writes into a local buffer, so a failed one leaves the object's SID and names as
    // they were.
    BYTE found[SECURITY_MAX_SID_SIZE] = {};
    DWORD sidSize = sizeof found;
    char16_t domain[kNameBuffer];
    DWORD domainSize = kNameBuffer;
    SID_NAME_USE accountUse = SidTypeUnknown;
    if (!LookupAccountNameW(nullptr, lookup.c_str(), found, &sidSize, domain, &domainSize, &accountUse))
        ThrowLastError();
    std::memcpy(sid, found, sizeof sid);
    NewSid();
}

void CAccountSid::SetCurrentUser()
{
    HANDLE opened = nullptr;
    // A thread that impersonates a client has its own token, and that user is the current one.
    // TRUE has the access check made against the process rather than the impersonated user.
    // ERROR_NO_TOKEN is the ordinary case of no impersonation and leads to the process token;
    // other errors are thrown.
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &opened)) {
        if (GetLastError() != ERROR_NO_TOKEN) ThrowLastError();
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &opened)) ThrowLastError();
    }
    const CTokenHandle token(opened);
    // The system writes a TOKEN_USER followed by the SID its pointer refers to, so one buffer
    // takes both.
    alignas(TOKEN_USER) BYTE buffer[kTokenUserBuffer];
    DWORD returned = 0;
    if (!GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &returned)) ThrowLastError();
    TOKEN_USER user{};
    std::memcpy(&user, buffer, sizeof user);
    // The SID lies inside the buffer; its declared length must too.
    const auto* userSid = static_cast<const BYTE*>(user.User.Sid);
    // The last argument is what remains of the returned data. With a 16-byte TOKEN_USER and 44
    // bytes returned, a SID right behind it has 28 bytes, enough for the header and five
    // sub-authorities.
    if (userSid < buffer + sizeof user || userSid >= buffer + returned ||
        platform::security::SidFromBytes(userSid, static_cast<std::size_t>(buffer + returned - userSid)) == 0)
        _com_issue_error(HRESULT_FROM_WIN32(ERROR_INVALID_SID));
    if (!CopySid(sizeof sid, sid, user.User.Sid)) ThrowLastError();
    NewSid();
}

void CAccountSid::SetSid(const void* source, DWORD length)
{
    const auto* bytes = static_cast<const BYTE*>(source);
    // The 8 header bytes must be there before the sub-authority count in the second byte can be
    // read.
    if (bytes == nullptr || length < offsetof(SID, SubAuthority))
        _com_issue_error(HRESULT_FROM_WIN32(ERROR_INVALID_SID));
    // A count of 5 declares 8 + 5 * 4 = 28 bytes; with a length of 24 the SID is refused, because
    // copying it would read past the source.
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
    if (!ConvertStringSidToSidW(text, &converted)) ThrowLastError();
    // The converted SID is allocated by the system and has to be released with LocalFree, also
    // when the copy below fails.
    const CLocalBlock block(converted);
    if (!CopySid(sizeof sid, sid, converted)) ThrowLastError();
    NewSid();
}

void CAccountSid::LookupNames()
{
    // A failed lookup is remembered as well, as SidTypeUnknown, and is not repeated until a setter
    // stores a SID again.
    if (use >= 0) return;
    if (!IsValid()) _com_issue_error(HRESULT_FROM_WIN32(ERROR_INVALID_SID));
    // The three service accounts are answered from the table without asking the system, so their
    // names are the same everywhere.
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
    // After a successful call the sizes count the characters without the terminator.
    accountName.assign(name, nameSize);
    domainName.assign(domain, domainSize);
    use = found;
}

LPCWSTR CAccountSid::GetAccountName()
{
    LookupNames();
    // The pointer refers to the cached name, so it must not be kept across a call that sets
    // another SID.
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
    // The length is read from the SID's own header, which means nothing unless the SID is valid.
    if (!IsValid()) _com_issue_error(HRESULT_FROM_WIN32(ERROR_INVALID_SID));
    return GetLengthSid(const_cast<BYTE*>(sid));
}

LPCWSTR CAccountSid::GetSidText()
{
    if (sidText.empty()) {
        if (!IsValid()) _com_issue_error(HRESULT_FROM_WIN32(ERROR_INVALID_SID));
        const SID_IDENTIFIER_AUTHORITY* authority = GetSidIdentifierAuthority(sid);
        ULONGLONG value = 0;
        // The authority is stored with its highest byte first: 0, 0, 0, 0, 0, 5 gives 5, so
        // SYSTEM's text is "S-1-5-18".
        for (const BYTE b : authority->Value) value = (value << 8) | b;
        // An authority that does not fit in 32 bits, having one of its two top bytes set, is
        // written as 12 hexadecimal digits; smaller ones are decimal.
        std::string text = authority->Value[0] != 0 || authority->Value[1] != 0
                               ? platform::Sprintf("S-%u-0x%.12I64x", unsigned{sid[0]}, value)
                               : platform::Sprintf("S-%u-%I64u", unsigned{sid[0]}, value);
        for (DWORD i = 0; i < *GetSidSubAuthorityCount(sid); ++i) {
            DWORD sub = 0;
            // Copied out bytewise, because sid is a byte array and need not be aligned for a
            // DWORD.
            std::memcpy(&sub, GetSidSubAuthority(sid, i), sizeof sub);
            text += platform::Sprintf("-%lu", static_cast<unsigned long>(sub));
        }
        sidText = platform::Utf8ToUtf16(text);
    }
    return sidText.c_str();
}

bool CAccountSid::operator==(const CAccountSid& other) const
{
    // Compares the SIDs alone; whether the names have been looked up yet makes no difference.
    return EqualSid(const_cast<BYTE*>(sid), const_cast<BYTE*>(other.sid)) != FALSE;
}
