// SIDs and the accounts of this computer: passwd users and groups in the computer's account domain,
// and the built-in accounts and groups every Windows computer has.
#include "platform/linux/Accounts.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/Security.h"
#include "platform/System.h"
#include "platform/Text.h"

namespace {

using platform::accounts::ReadEntry;
using SidBytes = std::vector<BYTE>;

// The byte-level helpers below rely on this layout: revision in byte 0, sub-authority count in
// byte 1, six authority bytes, then the 32-bit sub-authorities starting at this offset.
constexpr std::size_t kSidHeader = offsetof(SID, SubAuthority);
// Users get RID 1000 + uid, so uid 1000 becomes RID 2000, and RIDs below 1000 never stand for a
// passwd user.
constexpr DWORD kUserRidBase = 1000;
// Groups take the upper half of the RID range, so gid 100 becomes 0x80000064. Keeping users below
// this base lets FindBySid tell from the RID alone which database to ask.
constexpr DWORD kGroupRidBase = 0x80000000;

// Builds the binary SID that the rest of the code stores and compares. Two sub-authorities such as
// {32, 544} give 8 + 2 * 4 = 16 bytes. The count has to fit the single byte at index 1.
SidBytes MakeSid(std::uint64_t authority, const std::vector<DWORD>& subs)
{
    SidBytes sid(kSidHeader + subs.size() * sizeof(DWORD));
    sid[0] = SID_REVISION;
    sid[1] = static_cast<BYTE>(subs.size());
    // The authority is stored with its highest byte first, unlike the sub-authorities, which keep
    // the machine's byte order. Authority 5 leaves bytes 2 to 6 zero and puts 5 in byte 7.
    for (int i = 0; i < 6; ++i) sid[2 + i] = static_cast<BYTE>(authority >> (8 * (5 - i)));
    for (std::size_t i = 0; i < subs.size(); ++i) std::memcpy(&sid[kSidHeader + i * sizeof(DWORD)], &subs[i], sizeof(DWORD));
    return sid;
}

std::uint64_t AuthorityOf(const BYTE* sid)
{
    std::uint64_t authority = 0;
    for (int i = 0; i < 6; ++i) authority = (authority << 8) | sid[2 + i];
    return authority;
}

// Copies the value out because a SID inside a caller's buffer need not be aligned for a DWORD. The
// index is not checked, so callers keep it below the count in byte 1.
DWORD SubAuthorityOf(const BYTE* sid, std::size_t index)
{
    DWORD value = 0;
    std::memcpy(&value, sid + kSidHeader + index * sizeof(DWORD), sizeof value);
    return value;
}

// Derived from the count byte alone: five sub-authorities give 8 + 5 * 4 = 28 bytes. The header
// must be readable before this is called.
std::size_t LengthOf(const BYTE* sid) { return kSidHeader + static_cast<std::size_t>(sid[1]) * sizeof(DWORD); }

// Looks only at the first two bytes, because a bare pointer carries no size. Code that knows the
// size of its buffer uses SidFromBytes, which also checks that the whole SID lies inside it.
bool Valid(const BYTE* sid) { return sid != nullptr && sid[0] == SID_REVISION && sid[1] <= SID_MAX_SUB_AUTHORITIES; }

// The lengths are compared first, so memcmp runs only over bytes that both SIDs have.
bool Same(const BYTE* sid, const SidBytes& other)
{
    return LengthOf(sid) == other.size() && std::memcmp(sid, other.data(), other.size()) == 0;
}

// The three numbers of the computer's account domain, from the machine id (stable across restarts),
// else from the host name.
const std::vector<DWORD>& MachineDomain()
{
    // Computed once, on first use, and then kept for the life of the process. A later change of
    // the host name therefore does not alter SIDs already handed out.
    static const std::vector<DWORD> domain = [] {
        std::string id;
        for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
            std::ifstream in(path);
            // Three numbers of eight hex digits each need 24 characters. A shorter line is cleared
            // so that the next path is tried, and an empty id after the loop means neither file
            // was usable.
            if (in && std::getline(in, id) && id.size() >= 24) break;
            id.clear();
        }
        std::vector<DWORD> parts;
        if (!id.empty()) {
            for (int i = 0; i < 3; ++i) {
                DWORD part = 0;
                const char* begin = id.data() + i * 8;
                // from_chars stops at the first character that is not a hex digit, so anything but
                // a full eight digits ends the loop with fewer than three parts and selects the
                // host name instead.
                if (std::from_chars(begin, begin + 8, part, 16).ptr != begin + 8) break;
                parts.push_back(part);
            }
        }
        if (parts.size() != 3) {
            // Parts already read from a partly valid id are dropped, so the two sources are never
            // mixed.
            parts.clear();
            char host[256] = {};
            ::gethostname(host, sizeof host - 1);
            std::uint64_t hash = 1469598103934665603ull;  // FNV-1a
            // The hash carries over from one round to the next and also takes in the round number,
            // so each round yields a new number even when the host name is empty.
            for (int i = 0; i < 3; ++i) {
                for (const char* p = host; *p != 0; ++p) hash = (hash ^ static_cast<unsigned char>(*p)) * 1099511628211ull;
                hash = (hash ^ static_cast<unsigned>(i)) * 1099511628211ull;
                parts.push_back(static_cast<DWORD>(hash >> 16));
            }
        }
        return parts;
    }();
    return domain;
}

// Gives S-1-5-21-a-b-c-rid, where a, b and c come from MachineDomain. Users and groups share this
// form and differ only in the range of the RID.
SidBytes AccountDomainSid(DWORD rid)
{
    const auto& domain = MachineDomain();
    return MakeSid(5, {21, domain[0], domain[1], domain[2], rid});
}

// The RID of a SID in the computer's account domain.
std::optional<DWORD> LocalRid(const BYTE* sid)
{
    const auto& domain = MachineDomain();
    // The count is tested first because the reads that follow need five sub-authorities to be
    // present. A domain SID without a RID, or one from another computer, yields nullopt.
    if (sid[1] != 5 || AuthorityOf(sid) != 5 || SubAuthorityOf(sid, 0) != 21 || SubAuthorityOf(sid, 1) != domain[0] ||
        SubAuthorityOf(sid, 2) != domain[1] || SubAuthorityOf(sid, 3) != domain[2])
        return std::nullopt;
    return SubAuthorityOf(sid, 4);
}

// The NetBIOS form of the host name: its first label, upper case, at most 15 characters.
std::u16string ComputerName()
{
    char host[256] = {};
    // A failed call or an empty name still gives a usable domain name, so the lookups below need
    // no error path for it.
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == 0) return u"LOCALHOST";
    std::string name(host);
    // The domain suffix is cut before the length limit applies: "build-server-frankfurt.example"
    // becomes "build-server-frankfurt", then "build-server-fr". With no dot, find returns npos and
    // substr keeps the whole name.
    name = name.substr(0, name.find('.')).substr(0, 15);
    return platform::ToUpper(platform::Utf8ToUtf16(name));
}

// One row serves three searches: by name in FindByName, by SID in FindBySid and by alias in
// ParseSidText.
struct BuiltIn {
    const char16_t* name;
    const char16_t* otherName;  // also accepted when looking up by name
    const char16_t* domain;
    std::uint64_t authority;
    std::vector<DWORD> subs;
    SID_NAME_USE use;
    const char16_t* alias;  // the SID's two-letter text form
};

// Everyone has an empty domain, so callers get an empty domain string for it, and "\Everyone" with
// nothing before the backslash also matches.
const std::vector<BuiltIn>& BuiltIns()
{
    static const std::vector<BuiltIn> table = {
        {u"SYSTEM", nullptr, u"NT AUTHORITY", 5, {18}, SidTypeWellKnownGroup, u"SY"},
        {u"LOCAL SERVICE", u"LocalService", u"NT AUTHORITY", 5, {19}, SidTypeWellKnownGroup, u"LS"},
        {u"NETWORK SERVICE", u"NetworkService", u"NT AUTHORITY", 5, {20}, SidTypeWellKnownGroup, u"NS"},
        {u"Authenticated Users", nullptr, u"NT AUTHORITY", 5, {11}, SidTypeWellKnownGroup, u"AU"},
        {u"Everyone", nullptr, u"", 1, {0}, SidTypeWellKnownGroup, u"WD"},
        {u"Administrators", nullptr, u"BUILTIN", 5, {32, 544}, SidTypeAlias, u"BA"},
        {u"Users", nullptr, u"BUILTIN", 5, {32, 545}, SidTypeAlias, u"BU"},
        {u"Guests", nullptr, u"BUILTIN", 5, {32, 546}, SidTypeAlias, u"BG"},
    };
    return table;
}

// The result of a lookup in either direction. The name holds the spelling of the table or the
// database, not the one the caller typed.
struct Account {
    SidBytes sid;
    std::u16string name;
    std::u16string domain;
    SID_NAME_USE use = SidTypeUnknown;
};

// The enumeration functions keep one cursor per process.
std::mutex g_enumLock;

// Tries the exact name first, which is one direct query, and walks the whole user database only
// when that fails. The walk ignores case, as Windows account names do, and its first match wins.
// realName returns the stored spelling.
bool FindUser(const std::u16string& name, std::string& realName, uid_t& uid)
{
    const std::string narrow = platform::Utf16ToUtf8(name);
    struct passwd entry {};
    std::vector<char> buffer;
    if (ReadEntry(entry, buffer, [&](passwd* e, char* b, std::size_t n, passwd** f) {
            return ::getpwnam_r(narrow.c_str(), e, b, n, f);
        })) {
        realName = entry.pw_name;
        uid = entry.pw_uid;
        return true;
    }
    // setpwent, getpwent_r and endpwent act on the shared cursor, so the lock must cover the whole
    // walk; a second walk in between would move or reset it.
    std::lock_guard<std::mutex> guard(g_enumLock);
    ::setpwent();
    bool found = false;
    while (!found &&
           ReadEntry(entry, buffer, [](passwd* e, char* b, std::size_t n, passwd** f) { return ::getpwent_r(e, b, n, f); })) {
        if (platform::CompareNoCase(platform::Utf8ToUtf16(entry.pw_name), name) == 0) {
            realName = entry.pw_name;
            uid = entry.pw_uid;
            found = true;
        }
    }
    ::endpwent();
    return found;
}

// Works as FindUser does, on the group database: exact name first, then a walk that ignores case
// under the same lock.
bool FindGroup(const std::u16string& name, std::string& realName, gid_t& gid)
{
    const std::string narrow = platform::Utf16ToUtf8(name);
    struct group entry {};
    std::vector<char> buffer;
    if (ReadEntry(entry, buffer, [&](group* e, char* b, std::size_t n, group** f) {
            return ::getgrnam_r(narrow.c_str(), e, b, n, f);
        })) {
        realName = entry.gr_name;
        gid = entry.gr_gid;
        return true;
    }
    std::lock_guard<std::mutex> guard(g_enumLock);
    ::setgrent();
    bool found = false;
    while (!found &&
           ReadEntry(entry, buffer, [](group* e, char* b, std::size_t n, group** f) { return ::getgrent_r(e, b, n, f); })) {
        if (platform::CompareNoCase(platform::Utf8ToUtf16(entry.gr_name), name) == 0) {
            realName = entry.gr_name;
            gid = entry.gr_gid;
            found = true;
        }
    }
    ::endgrent();
    return found;
}

bool LocalUser(const std::u16string& name, Account& out)
{
    std::string realName;
    uid_t uid = 0;
    // The limit keeps 1000 + uid below the group range. The largest accepted uid, 0x7FFFFFFF -
    // 1000, gives RID 0x7FFFFFFF; one more would read back as gid 0.
    if (!FindUser(name, realName, uid) || uid >= kGroupRidBase - kUserRidBase) return false;
    out = Account{AccountDomainSid(kUserRidBase + uid), platform::Utf8ToUtf16(realName), ComputerName(), SidTypeUser};
    return true;
}

bool LocalGroup(const std::u16string& name, Account& out)
{
    std::string realName;
    gid_t gid = 0;
    // A gid of 0x80000000 or more would overflow the 32-bit sum and wrap round into the user RIDs.
    if (!FindGroup(name, realName, gid) || gid >= kGroupRidBase) return false;
    out = Account{AccountDomainSid(kGroupRidBase + gid), platform::Utf8ToUtf16(realName), ComputerName(), SidTypeAlias};
    return true;
}

// Accepts "name" or "domain\name". Built-in accounts are tried first, then users, then groups, so
// a plain "users" means BUILTIN\Users even if a Unix group has that name; putting the computer
// name in front reaches the Unix group.
bool FindByName(std::u16string_view full, Account& out)
{
    std::u16string domain;
    std::u16string name(full);
    const bool hasDomain = full.find(u'\\') != std::u16string_view::npos;
    if (hasDomain) {
        domain = std::u16string(full.substr(0, full.find(u'\\')));
        name = std::u16string(full.substr(full.find(u'\\') + 1));
    }
    if (name.empty()) return false;
    // Only a plain name or this computer's own domain may reach passwd and group. Any other domain
    // can match nothing but a built-in entry.
    const bool local = !hasDomain || platform::CompareNoCase(domain, ComputerName()) == 0;
    for (const auto& b : BuiltIns()) {
        // A given domain has to match the row, so "BUILTIN\SYSTEM" is not found although SYSTEM
        // exists under NT AUTHORITY.
        if (hasDomain && platform::CompareNoCase(domain, b.domain) != 0) continue;
        if (platform::CompareNoCase(name, b.name) == 0 ||
            (b.otherName != nullptr && platform::CompareNoCase(name, b.otherName) == 0)) {
            out = Account{MakeSid(b.authority, b.subs), b.name, b.domain, b.use};
            return true;
        }
    }
    return local && (LocalUser(name, out) || LocalGroup(name, out));
}

// The reverse of FindByName. The caller must have checked the SID with Valid, since the
// comparisons read as many bytes as its count byte says.
bool FindBySid(const BYTE* sid, Account& out)
{
    for (const auto& b : BuiltIns()) {
        if (Same(sid, MakeSid(b.authority, b.subs))) {
            out = Account{MakeSid(b.authority, b.subs), b.name, b.domain, b.use};
            return true;
        }
    }
    const auto rid = LocalRid(sid);
    if (!rid) return false;
    std::vector<char> buffer;
    // The range of the RID picks the database and the base to subtract: 0x80000064 asks for gid
    // 100, 2000 for uid 1000.
    if (*rid >= kGroupRidBase) {
        struct group entry {};
        const gid_t gid = *rid - kGroupRidBase;
        if (!ReadEntry(entry, buffer, [&](group* e, char* b, std::size_t n, group** f) {
                return ::getgrgid_r(gid, e, b, n, f);
            }))
            return false;
        out = Account{AccountDomainSid(*rid), platform::Utf8ToUtf16(entry.gr_name), ComputerName(), SidTypeAlias};
        return true;
    }
    // Without this test the subtraction below would wrap to a huge uid. RIDs 500 and 501, which
    // ParseSidText produces for LA and LG, end here as not found.
    if (*rid < kUserRidBase) return false;
    struct passwd entry {};
    const uid_t uid = *rid - kUserRidBase;
    if (!ReadEntry(entry, buffer, [&](passwd* e, char* b, std::size_t n, passwd** f) {
            return ::getpwuid_r(uid, e, b, n, f);
        }))
        return false;
    out = Account{AccountDomainSid(*rid), platform::Utf8ToUtf16(entry.pw_name), ComputerName(), SidTypeUser};
    return true;
}

// Null and empty both mean this computer, and a name may carry the leading "\\" of a network path.
// The name is compared with the shortened form that ComputerName returns.
bool IsLocalSystem(LPCWSTR systemName)
{
    if (systemName == nullptr || systemName[0] == 0) return true;
    std::u16string_view name(systemName);
    if (name.substr(0, 2) == u"\\\\") name.remove_prefix(2);
    return platform::CompareNoCase(name, ComputerName()) == 0;
}

// Whether the text and its NUL fit in a caller's buffer of `*count` characters.
bool FitsText(const std::u16string& text, LPCWSTR buffer, const DWORD* count)
{
    // Strictly greater leaves room for the NUL: five characters need a count of at least 6. The
    // count is read only when the buffer is not null.
    return buffer != nullptr && *count > text.size();
}

// Does no checking, so FitsText must have succeeded first. The count it stores leaves out the NUL,
// while the callers' failure paths report a size that includes it.
void PutText(const std::u16string& text, LPWSTR buffer, LPDWORD count)
{
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = 0;
    *count = static_cast<DWORD>(text.size());
}

// The block comes from LocalAlloc because it is handed to the API caller, who releases it with
// LocalFree.
LPWSTR LocalText(const std::u16string& text)
{
    auto* out = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, (text.size() + 1) * sizeof(char16_t)));
    if (out == nullptr) return nullptr;
    std::copy(text.begin(), text.end(), out);
    out[text.size()] = 0;
    return out;
}

// A decimal (or 0x-prefixed hexadecimal) number of the SID text form, no more than `max`.
bool ParsePart(std::string_view part, std::uint64_t max, std::uint64_t& value)
{
    int base = 10;
    // The prefix counts only when something follows it. A bare "0x" stays decimal and fails below,
    // because parsing stops at the x.
    if (part.size() > 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        base = 16;
        part.remove_prefix(2);
    }
    if (part.empty()) return false;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value, base);
    // The whole part must be consumed, so "12a" fails, as does a number too large for 64 bits. The
    // value may already have been overwritten when the result is false.
    return ec == std::errc() && end == part.data() + part.size() && value <= max;
}

// Accepts a two-letter alias or the "S-1-..." form, and sets sid only on success. Aliases must be
// upper case, although the leading S may be either case.
bool ParseSidText(std::u16string_view text, SidBytes& sid)
{
    for (const auto& b : BuiltIns()) {
        if (text == b.alias) {
            sid = MakeSid(b.authority, b.subs);
            return true;
        }
    }
    if (text == u"LA" || text == u"LG") {
        sid = AccountDomainSid(text == u"LA" ? 500 : 501);
        return true;
    }
    std::string narrow;
    for (char16_t c : text) {
        // Checked before the cast, which would otherwise cut a wide character down to a byte that
        // could pass for a digit.
        if (c > 0x7F) return false;
        narrow.push_back(static_cast<char>(c));
    }
    if (narrow.size() < 2 || (narrow[0] != 'S' && narrow[0] != 's') || narrow[1] != '-') return false;
    std::vector<std::string_view> parts;
    std::string_view rest(narrow);
    rest.remove_prefix(2);
    // "S-1-5-32-544" gives the parts 1, 5, 32 and 544. Empty parts from a doubled or trailing dash
    // are kept, so that ParsePart rejects them.
    for (;;) {
        const auto dash = rest.find('-');
        parts.push_back(rest.substr(0, dash));
        if (dash == std::string_view::npos) break;
        rest.remove_prefix(dash + 1);
    }
    // Revision and authority are required, but sub-authorities are not, so "S-1-5" is accepted.
    // The first test also keeps the unsigned subtraction from wrapping.
    if (parts.size() < 2 || parts.size() - 2 > SID_MAX_SUB_AUTHORITIES) return false;
    std::uint64_t revision = 0;
    std::uint64_t authority = 0;
    if (!ParsePart(parts[0], 255, revision) || revision != SID_REVISION) return false;
    // The authority has only six bytes in the SID, so a larger value would lose its high bits in
    // MakeSid.
    if (!ParsePart(parts[1], 0xFFFFFFFFFFFFull, authority)) return false;
    std::vector<DWORD> subs;
    for (std::size_t i = 2; i < parts.size(); ++i) {
        std::uint64_t sub = 0;
        if (!ParsePart(parts[i], 0xFFFFFFFFull, sub)) return false;
        subs.push_back(static_cast<DWORD>(sub));
    }
    sid = MakeSid(authority, subs);
    return true;
}

// Atomic because lookups may run on several threads at once; LookupAccountSidW raises it and
// SidLookupCount reads it.
std::atomic<unsigned> g_sidLookups{0};

}  // namespace

namespace platform::accounts {

// Falls back to reading the text as a decimal uid, so an id without a passwd entry still gets a
// SID: "1234" gives RID 2234. The name is tried first, so a user actually called "1234" takes
// precedence.
bool UserSid(const std::u16string& user, std::vector<BYTE>& sid)
{
    Account account;
    if (LocalUser(user, account)) {
        sid = account.sid;
        return true;
    }
    std::uint32_t uid = 0;
    const std::string narrow = Utf16ToUtf8(user);
    auto [end, ec] = std::from_chars(narrow.data(), narrow.data() + narrow.size(), uid);
    // The number must fill the whole text and stay under the same limit as in LocalUser, so that
    // both paths give the same SID for the same uid.
    if (narrow.empty() || ec != std::errc() || end != narrow.data() + narrow.size() ||
        uid >= kGroupRidBase - kUserRidBase)
        return false;
    sid = AccountDomainSid(kUserRidBase + uid);
    return true;
}

// Writes a TOKEN_USER and its SID as one block. The required size is stored before the buffer is
// checked, so a first call with no buffer learns how much to allocate; returnLength must not be
// null.
BOOL WriteTokenUser(const std::u16string& user, LPVOID information, DWORD length, DWORD* returnLength)
{
    SidBytes sid;
    if (!UserSid(user, sid)) {
        SetLastError(ERROR_NONE_MAPPED);
        return FALSE;
    }
    const DWORD needed = static_cast<DWORD>(sizeof(TOKEN_USER) + sid.size());
    *returnLength = needed;
    if (information == nullptr || length < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    auto* out = static_cast<BYTE*>(information);
    // The SID pointer refers to the bytes right behind the header in the caller's own buffer, so a
    // copy of the block made elsewhere still points into the original. Copying from a local header
    // avoids relying on the buffer's alignment.
    const TOKEN_USER header{SID_AND_ATTRIBUTES{out + sizeof(TOKEN_USER), 0}};
    std::memcpy(out, &header, sizeof header);
    std::memcpy(out + sizeof(TOKEN_USER), sid.data(), sid.size());
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // namespace platform::accounts

namespace platform::security {

// Returns the SID's length, or 0 if the bytes do not hold a complete one. Bytes after the SID are
// allowed.
DWORD SidFromBytes(const void* bytes, std::size_t size)
{
    const auto* sid = static_cast<const BYTE*>(bytes);
    // The order matters: the size must cover the header before Valid and LengthOf read from it.
    if (sid == nullptr || size < kSidHeader || !Valid(sid) || LengthOf(sid) > size) return 0;
    return static_cast<DWORD>(LengthOf(sid));
}

unsigned SidLookupCount() { return g_sidLookups.load(); }

}  // namespace platform::security

BOOL IsValidSid(PSID sid) { return Valid(static_cast<const BYTE*>(sid)) ? TRUE : FALSE; }

// Uses the count byte without testing the revision, so the result means something only for a valid
// SID.
DWORD GetLengthSid(PSID sid)
{
    if (sid == nullptr) return 0;
    return static_cast<DWORD>(LengthOf(static_cast<const BYTE*>(sid)));
}

BOOL CopySid(DWORD destinationLength, PSID destination, PSID source)
{
    if (destination == nullptr || source == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::size_t length = LengthOf(static_cast<const BYTE*>(source));
    if (length > destinationLength) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // memmove allows source and destination to overlap.
    std::memmove(destination, source, length);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// A null or invalid SID is equal to nothing, not even to itself.
BOOL EqualSid(PSID a, PSID b)
{
    const auto* x = static_cast<const BYTE*>(a);
    const auto* y = static_cast<const BYTE*>(b);
    SetLastError(ERROR_SUCCESS);
    if (!Valid(x) || !Valid(y)) return FALSE;
    return LengthOf(x) == LengthOf(y) && std::memcmp(x, y, LengthOf(x)) == 0 ? TRUE : FALSE;
}

// This and the next two functions return pointers into the caller's SID, not copies, so writing
// through them changes it and they last only as long as it does.
PSID_IDENTIFIER_AUTHORITY GetSidIdentifierAuthority(PSID sid)
{
    return sid == nullptr ? nullptr : &static_cast<SID*>(sid)->IdentifierAuthority;
}

PUCHAR GetSidSubAuthorityCount(PSID sid) { return sid == nullptr ? nullptr : &static_cast<SID*>(sid)->SubAuthorityCount; }

// The index is not compared with the count, so the caller has to keep it in range.
PDWORD GetSidSubAuthority(PSID sid, DWORD index)
{
    if (sid == nullptr) return nullptr;
    return reinterpret_cast<PDWORD>(static_cast<BYTE*>(sid) + kSidHeader + index * sizeof(DWORD));
}

namespace platform::security {

std::vector<std::u16string> LocalUserNames()
{
    // getpwent walks one table cursor per process.
    static std::mutex walk;
    std::lock_guard<std::mutex> lock(walk);
    std::vector<std::u16string> names;
    ::setpwent();
    for (struct passwd* entry = ::getpwent(); entry != nullptr; entry = ::getpwent()) {
        // Each name is converted into its own string at once, because the next getpwent call may
        // overwrite the record.
        names.push_back(platform::Utf8ToUtf16(entry->pw_name));
    }
    ::endpwent();
    return names;
}

}  // namespace platform::security

BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size)
{
    if (size == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::u16string name = ComputerName();
    // The size must exceed the length to leave room for the NUL: a 15-character name needs 16. On
    // failure the size returned includes the NUL, on success it does not.
    if (buffer == nullptr || *size <= name.size()) {
        *size = static_cast<DWORD>(name.size() + 1);
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return FALSE;
    }
    name.copy(buffer, name.size());
    buffer[name.size()] = 0;
    *size = static_cast<DWORD>(name.size());
    return TRUE;
}

// Meant to be called twice: first with small or null buffers to learn both sizes, then with
// buffers of those sizes. The SID size is in bytes, the domain size in characters.
BOOL LookupAccountNameW(LPCWSTR systemName, LPCWSTR accountName, PSID sid, LPDWORD cbSid, LPWSTR domainName,
                        LPDWORD cchDomainName, PSID_NAME_USE use)
{
    if (accountName == nullptr || cbSid == nullptr || cchDomainName == nullptr || use == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!IsLocalSystem(systemName)) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    Account account;
    if (!FindByName(accountName, account)) {
        SetLastError(ERROR_NONE_MAPPED);
        return FALSE;
    }
    const bool sidFits = sid != nullptr && *cbSid >= account.sid.size();
    // If either buffer is too small, neither is written and both sizes are reported, so one retry
    // is enough. Even the empty domain of Everyone needs one character for its NUL.
    if (!sidFits || !FitsText(account.domain, domainName, cchDomainName)) {
        *cbSid = static_cast<DWORD>(account.sid.size());
        *cchDomainName = static_cast<DWORD>(account.domain.size() + 1);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(sid, account.sid.data(), account.sid.size());
    *cbSid = static_cast<DWORD>(account.sid.size());
    PutText(account.domain, domainName, cchDomainName);
    *use = account.use;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL LookupAccountSidW(LPCWSTR systemName, PSID sid, LPWSTR name, LPDWORD cchName, LPWSTR domainName,
                       LPDWORD cchDomainName, PSID_NAME_USE use)
{
    // Counted before any check, so calls that fail are included.
    ++g_sidLookups;
    if (sid == nullptr || cchName == nullptr || cchDomainName == nullptr || use == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // FindBySid trusts the count byte when it compares and reads sub-authorities, so the SID has
    // to pass this test first.
    if (!Valid(static_cast<const BYTE*>(sid))) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    if (!IsLocalSystem(systemName)) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    Account account;
    if (!FindBySid(static_cast<const BYTE*>(sid), account)) {
        SetLastError(ERROR_NONE_MAPPED);
        return FALSE;
    }
    // As in LookupAccountNameW, one short buffer leaves both unwritten, and both required sizes
    // come back with the NUL included.
    if (!FitsText(account.name, name, cchName) || !FitsText(account.domain, domainName, cchDomainName)) {
        *cchName = static_cast<DWORD>(account.name.size() + 1);
        *cchDomainName = static_cast<DWORD>(account.domain.size() + 1);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    PutText(account.name, name, cchName);
    PutText(account.domain, domainName, cchDomainName);
    *use = account.use;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* text)
{
    const auto* bytes = static_cast<const BYTE*>(sid);
    if (text == nullptr || !Valid(bytes)) {
        SetLastError(text == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INVALID_SID);
        return FALSE;
    }
    const std::uint64_t authority = AuthorityOf(bytes);
    std::string out = "S-" + std::to_string(bytes[0]) + "-";
    // An authority that needs more than 32 bits is written as 12 hex digits, so 0x100000000
    // becomes "0x000100000000"; smaller ones are decimal. ParsePart reads both forms, so the text
    // converts back to the same SID.
    if ((authority >> 32) != 0) {
        char hex[24];
        std::snprintf(hex, sizeof hex, "0x%012llx", static_cast<unsigned long long>(authority));
        out += hex;
    } else {
        out += std::to_string(authority);
    }
    for (std::size_t i = 0; i < bytes[1]; ++i) out += "-" + std::to_string(SubAuthorityOf(bytes, i));
    *text = LocalText(platform::Utf8ToUtf16(out));
    return *text != nullptr;
}

BOOL ConvertStringSidToSidW(LPCWSTR text, PSID* sid)
{
    if (text == nullptr || sid == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    SidBytes parsed;
    // Parsing goes into a local first, so text that cannot be parsed leaves the caller's pointer
    // unchanged and allocates nothing for the caller to free.
    if (!ParseSidText(text, parsed)) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    *sid = LocalAlloc(LMEM_FIXED, parsed.size());
    if (*sid == nullptr) return FALSE;
    std::memcpy(*sid, parsed.data(), parsed.size());
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
