/*
 * Checks that account names, SIDs, SID text and token users agree with one another on the computer
 * the tests run on. ByName turns a name into SID bytes and a domain, TextOf turns those bytes into
 * text, and the tests compare such text with fixed well-known SIDs or with a second lookup. What
 * depends on the machine is derived from the account root, so that account must exist, and one
 * name case also needs the group nogroup. Calls that report failure through GetLastError have it
 * read straight after them, before another call can replace it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/Security.h"
#include "platform/Sync.h"
#include "platform/System.h"
#include "platform/Text.h"
#include "tests/support/CaseName.h"

using platform::N;

namespace {

// The conversion allocates the text, so it is copied into a std::string and released with
// LocalFree. An SID that does not convert gives an empty string.
std::string TextOf(PSID sid)
{
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) return {};
    std::string result = N(text);
    LocalFree(text);
    return result;
}

struct Lookup {
    BOOL ok = FALSE;
    DWORD error = 0;
    std::vector<BYTE> sid;
    std::u16string domain;
    SID_NAME_USE use = SidTypeUnknown;
};

// Looks the name up twice: first without buffers to learn the sizes, then with buffers of those
// sizes. The domain size counts the terminator after the first call but not after the second, so
// "NT AUTHORITY" needs 13 characters and comes back as 12.
Lookup ByName(const char16_t* name)
{
    Lookup result;
    DWORD sidSize = 0;
    DWORD domainSize = 0;
    // The size query first, as callers that do not know the sizes make it.
    result.ok = LookupAccountNameW(nullptr, name, nullptr, &sidSize, nullptr, &domainSize, &result.use);
    result.error = GetLastError();
    // ERROR_INSUFFICIENT_BUFFER is the expected failure here and means the name was found. Another
    // error, such as ERROR_NONE_MAPPED, is the final answer and leaves the SID and domain empty.
    if (result.ok || result.error != ERROR_INSUFFICIENT_BUFFER) return result;
    result.sid.resize(sidSize);
    std::u16string domain(domainSize, u'\0');
    result.ok = LookupAccountNameW(nullptr, name, result.sid.data(), &sidSize, domain.data(), &domainSize, &result.use);
    result.error = GetLastError();
    result.domain.assign(domain.data(), domainSize);
    return result;
}

// The domain of a local user is the computer's name, so the tests need no fixed host name.
std::u16string ComputerDomain() { return ByName(u"root").domain; }

struct NameCase {
    const char* what;
    const char16_t* name;
    // When this is not ERROR_SUCCESS, the test compares the error alone and ignores the three
    // fields below.
    DWORD error;
    const char* sid;  // the SID's text, or "local" for one of this computer's accounts
    const char* domain;  // "local" for the computer's name
    SID_NAME_USE use;
    friend void PrintTo(const NameCase& c, std::ostream* os) { *os << c.what; }
};

class AccountName : public ::testing::TestWithParam<NameCase> {};

TEST_P(AccountName, LooksUpWithTheSizeQuery)
{
    const auto& c = GetParam();
    const Lookup found = ByName(c.name);
    if (c.error != ERROR_SUCCESS) {
        EXPECT_FALSE(found.ok);
        EXPECT_EQ(found.error, c.error);
        return;
    }
    ASSERT_TRUE(found.ok) << found.error;
    const std::string text = TextOf(const_cast<BYTE*>(found.sid.data()));
    if (std::string(c.sid) == "local") {
        // Searching backwards from position 0 can match at the start only, so this is a prefix
        // test. The numbers after the prefix differ between computers.
        EXPECT_EQ(text.rfind("S-1-5-21-", 0), 0u) << text;
    } else {
        EXPECT_EQ(text, c.sid);
    }
    EXPECT_EQ(N(found.domain), std::string(c.domain) == "local" ? N(ComputerDomain()) : c.domain);
    EXPECT_EQ(found.use, c.use);
}

// The names vary in case, spacing and domain prefix: "networkservice" must still give S-1-5-20. A
// known name under the wrong domain, as in BUILTIN\SYSTEM, must not be mapped.
INSTANTIATE_TEST_SUITE_P(
    Accounts, AccountName,
    ::testing::Values(NameCase{"system", u"SYSTEM", 0, "S-1-5-18", "NT AUTHORITY", SidTypeWellKnownGroup},
                      NameCase{"system with authority", u"nt authority\\system", 0, "S-1-5-18", "NT AUTHORITY",
                               SidTypeWellKnownGroup},
                      NameCase{"local service", u"LOCAL SERVICE", 0, "S-1-5-19", "NT AUTHORITY", SidTypeWellKnownGroup},
                      NameCase{"network service", u"networkservice", 0, "S-1-5-20", "NT AUTHORITY",
                               SidTypeWellKnownGroup},
                      NameCase{"administrators", u"Administrators", 0, "S-1-5-32-544", "BUILTIN", SidTypeAlias},
                      NameCase{"everyone", u"Everyone", 0, "S-1-1-0", "", SidTypeWellKnownGroup},
                      NameCase{"user", u"root", 0, "local", "local", SidTypeUser},
                      NameCase{"user in upper case", u"ROOT", 0, "local", "local", SidTypeUser},
                      NameCase{"group", u"nogroup", 0, "local", "local", SidTypeAlias},
                      NameCase{"wrong authority", u"BUILTIN\\SYSTEM", ERROR_NONE_MAPPED, "", "", SidTypeUnknown},
                      NameCase{"other domain", u"ELSEWHERE\\root", ERROR_NONE_MAPPED, "", "", SidTypeUnknown},
                      NameCase{"no name after the domain", u"BUILTIN\\", ERROR_NONE_MAPPED, "", "", SidTypeUnknown},
                      NameCase{"unknown", u"no-such-account-here", ERROR_NONE_MAPPED, "", "", SidTypeUnknown}),
    testsupport::CaseName());

TEST(Accounts, ReverseLookupGivesTheSystemsSpelling)
{
    const Lookup root = ByName(u"RoOt");
    ASSERT_TRUE(root.ok);
    char16_t name[64];
    char16_t domain[64];
    DWORD nameSize = 2;  // too small
    DWORD domainSize = 64;
    SID_NAME_USE use{};
    PSID sid = const_cast<BYTE*>(root.sid.data());
    EXPECT_FALSE(LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // The needed size counts the terminator: four characters of "root" and one more. The next call
    // passes this 5 as its capacity and gets the length 4 back.
    EXPECT_EQ(nameSize, 5u);
    ASSERT_TRUE(LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use));
    EXPECT_EQ(N(std::u16string(name, nameSize)), "root");
    EXPECT_EQ(std::u16string(domain, domainSize), ComputerDomain());
    EXPECT_EQ(use, SidTypeUser);
    // Another computer's accounts are not known here.
    PSID foreign = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(u"S-1-5-21-1-2-3-1000", &foreign));
    // The calls above changed both sizes, so they are set to the full buffers again. Otherwise
    // this lookup could fail for lack of room instead of for the unknown SID.
    nameSize = 64;
    domainSize = 64;
    EXPECT_FALSE(LookupAccountSidW(nullptr, foreign, name, &nameSize, domain, &domainSize, &use));
    EXPECT_EQ(GetLastError(), ERROR_NONE_MAPPED);
    LocalFree(foreign);
}

TEST(Accounts, OnlyThisComputerAnswers)
{
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof sid;
    char16_t domain[64];
    DWORD domainSize = 64;
    SID_NAME_USE use{};
    EXPECT_FALSE(LookupAccountNameW(u"\\\\elsewhere", u"root", sid, &sidSize, domain, &domainSize, &use));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    const std::u16string self = u"\\\\" + ComputerDomain();
    // The sizes are not set again, so this also needs the refused call to leave them large enough.
    EXPECT_TRUE(LookupAccountNameW(self.c_str(), u"root", sid, &sidSize, domain, &domainSize, &use));
}

// ---- SID bytes from outside

struct BytesCase {
    const char* what;
    std::vector<BYTE> bytes;
    // The bytes the SID itself takes, 8 plus 4 for each sub-authority counted in its second byte.
    // One sub-authority gives 12, and bytes beyond that are not counted.
    DWORD length;  // 0: refused
    friend void PrintTo(const BytesCase& c, std::ostream* os) { *os << c.what; }
};

class SidBytes : public ::testing::TestWithParam<BytesCase> {};

TEST_P(SidBytes, LengthCheckedAgainstWhatIsThere)
{
    EXPECT_EQ(platform::security::SidFromBytes(GetParam().bytes.data(), GetParam().bytes.size()), GetParam().length);
}

// The last case has 72 bytes, exactly 8 + 16 * 4, so it is not refused for being short; an SID
// holds at most 15 sub-authorities.
INSTANTIATE_TEST_SUITE_P(
    Accounts, SidBytes,
    ::testing::Values(BytesCase{"system", {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0}, 12},
                      BytesCase{"bytes to spare", {1, 0, 0, 0, 0, 0, 0, 5, 9, 9}, 8},
                      BytesCase{"cut short", {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0}, 0},
                      BytesCase{"header cut short", {1, 0, 0, 0, 0, 0, 0}, 0},
                      BytesCase{"nothing", {}, 0},
                      BytesCase{"revision 2", {2, 0, 0, 0, 0, 0, 0, 5}, 0},
                      BytesCase{"sixteen sub-authorities", std::vector<BYTE>(72, 0x10), 0}),
    testsupport::CaseName());

TEST(Accounts, TextFormRoundTrips)
{
    // The edges of the text form: the largest 32-bit sub-authority, an authority above 32 bits,
    // which is written in hexadecimal, and no sub-authority at all.
    for (const char16_t* text : {u"S-1-5-18", u"S-1-1-0", u"S-1-5-21-1-2-3-4294967295", u"S-1-0x123456789abc-7",
                                 u"S-1-5"}) {
        PSID sid = nullptr;
        ASSERT_TRUE(ConvertStringSidToSidW(text, &sid)) << N(text);
        EXPECT_TRUE(IsValidSid(sid));
        EXPECT_EQ(TextOf(sid), N(text));
        LocalFree(sid);
    }
    PSID sid = nullptr;
    EXPECT_FALSE(ConvertStringSidToSidW(u"S-1-5-18x", &sid));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_SID);
    // "LA" is the SDDL short form for the local administrator, whose SID is the computer's own
    // followed by 500. With "-500" cut off, the rest must also begin root's SID.
    ASSERT_TRUE(ConvertStringSidToSidW(u"LA", &sid));
    const std::string administrator = TextOf(sid);
    LocalFree(sid);
    EXPECT_EQ(administrator.substr(administrator.size() - 4), "-500");
    EXPECT_EQ(administrator.substr(0, administrator.size() - 4),
              TextOf(const_cast<BYTE*>(ByName(u"root").sid.data())).substr(0, administrator.size() - 4));
}

TEST(Accounts, CopyRefusesTooSmallATarget)
{
    PSID sid = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(u"S-1-5-32-544", &sid));
    EXPECT_EQ(GetLengthSid(sid), 16u);
    BYTE target[16] = {};
    EXPECT_FALSE(CopySid(15, target, sid));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // A copied SID would start with its revision, 1, so the zero shows that the refused copy did
    // not write there.
    EXPECT_EQ(target[0], 0);
    EXPECT_TRUE(CopySid(16, target, sid));
    EXPECT_TRUE(EqualSid(target, sid));
    LocalFree(sid);
}

class TokenUserTest : public ::testing::Test {
protected:
    // Ends an impersonation a test may leave on the thread, so that the next test runs as the
    // process user.
    void TearDown() override { RevertToSelf(); }

    // The SID pointer in TOKEN_USER leads into the buffer, so the text is made before the buffer
    // goes away.
    static std::string UserOf(HANDLE token)
    {
        DWORD needed = 0;
        EXPECT_FALSE(GetTokenInformation(token, TokenUser, nullptr, 0, &needed));
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        std::vector<BYTE> buffer(needed);
        if (!GetTokenInformation(token, TokenUser, buffer.data(), needed, &needed)) return {};
        const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
        return TextOf(user->User.Sid);
    }
};

TEST_F(TokenUserTest, TokensCarryTheirUsersSid)
{
    HANDLE process = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &process));
    EXPECT_EQ(UserOf(process), TextOf(ByName(platform::security::ProcessUserName().c_str()).sid.data()));
    CloseHandle(process);
    HANDLE made = platform::security::CreateToken({}, u"root");
    EXPECT_EQ(UserOf(made), TextOf(ByName(u"root").sid.data()));
    CloseHandle(made);
}

}  // namespace
