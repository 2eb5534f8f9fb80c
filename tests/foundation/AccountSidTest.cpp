/*
 * Checks how CAccountSid turns account names, binary SIDs, SID text and well-known types into one
 * stored SID, and how it gives back text, names and domains. Most groups are tables of cases fed
 * to one parameterized test, with the system's own lookup calls supplying the expected SID where
 * it depends on the computer. Refusals are compared as HRESULTs caught from _com_error, and
 * several tests first store a good SID to show that a refused input leaves it in place. The lookup
 * counter reveals whether an answer came from the system or from the record itself. Tests that
 * change the thread's user rely on the fixture to undo it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "foundation/security/AccountSid.h"
#include "platform/ComError.h"
#include "platform/Error.h"
#include "platform/Security.h"
#include "platform/Sync.h"
#include "platform/System.h"
#include "platform/Text.h"
#include "tests/support/CaseName.h"
#include "tests/support/TestStateDir.h"

using platform::N;

namespace {

// Turns the outcome of a call into a value that can be compared: the code of a _com_error, or S_OK
// if nothing was thrown. An exception of another type passes through and fails the test.
HRESULT Thrown(const std::function<void()>& action)
{
    try {
        action();
    } catch (const _com_error& e) {
        return e.Error();
    }
    return S_OK;
}

// Gives a null pointer its own spelling, so tables can expect "(null)" and a null result cannot
// pass for an empty string.
std::string Text(LPCWSTR text) { return text == nullptr ? std::string("(null)") : N(text); }

// The SID the system gives an account name, as text.
std::string SystemSidOf(const char16_t* name)
{
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof sid;
    char16_t domain[256];
    DWORD domainSize = 256;
    SID_NAME_USE use{};
    // A failed lookup gives an empty string, which callers use to detect that an account does not
    // exist here.
    if (!LookupAccountNameW(nullptr, name, sid, &sidSize, domain, &domainSize, &use)) return {};
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) return {};
    std::string result = N(text);
    // The text is copied first, because the buffer from ConvertSidToStringSidW belongs to the
    // caller and is released with LocalFree.
    LocalFree(text);
    return result;
}

class AccountSidTest : public testsupport::StateDirTest {
protected:
    // Runs even when an ASSERT leaves a test early, so an impersonated user does not carry over to
    // the next test on this thread.
    void TearDown() override { RevertToSelf(); }
};

// ---- the three built-in service accounts and their aliases

struct ServiceCase {
    const char* what;
    const char16_t* typed;
    const char* sid;
    const char* account;
    friend void PrintTo(const ServiceCase& c, std::ostream* os) { *os << c.what; }
};

class ServiceAccountAlias : public AccountSidTest, public ::testing::WithParamInterface<ServiceCase> {};

TEST_P(ServiceAccountAlias, GivesTheBuiltInAccountWithoutAskingTheSystem)
{
    const auto& c = GetParam();
    CAccountSid record(c.typed);
    EXPECT_EQ(Text(record.GetSidText()), c.sid);
    EXPECT_TRUE(record.IsServiceAccount());
    // The count is taken after construction, so the comparison below covers the two getters:
    // neither may ask the system for a name or domain.
    const unsigned lookups = platform::security::SidLookupCount();
    EXPECT_EQ(Text(record.GetAccountName()), c.account);
    EXPECT_EQ(Text(record.GetDomain()), "NT Authority");
    EXPECT_EQ(platform::security::SidLookupCount(), lookups);
}

// Case is ignored, and both the ".\" and the "NT AUTHORITY\" prefix are accepted where listed. The
// account name that comes back is the fixed spelling, so "NETWORK SERVICE" typed with a space
// returns as "NetworkService".
INSTANTIATE_TEST_SUITE_P(
    AccountSid, ServiceAccountAlias,
    ::testing::Values(ServiceCase{"lower", u"localsystem", "S-1-5-18", "SYSTEM"},
                      ServiceCase{"mixed", u"LocalSystem", "S-1-5-18", "SYSTEM"},
                      ServiceCase{"upper", u"LOCALSYSTEM", "S-1-5-18", "SYSTEM"},
                      ServiceCase{"this computer", u".\\LoCaLsYsTeM", "S-1-5-18", "SYSTEM"},
                      ServiceCase{"local service", u"Local Service", "S-1-5-19", "LocalService"},
                      ServiceCase{"network service", u"NETWORK SERVICE", "S-1-5-20", "NetworkService"},
                      ServiceCase{"system name", u"system", "S-1-5-18", "SYSTEM"},
                      ServiceCase{"with authority", u"NT AUTHORITY\\NetworkService", "S-1-5-20", "NetworkService"}),
    testsupport::CaseName());

// ---- names handed to the system

struct NameCase {
    const char* what;
    const char16_t* typed;
    const char16_t* systemName;  // what the system is asked for; null: the lookup fails
    friend void PrintTo(const NameCase& c, std::ostream* os) { *os << c.what; }
};

class AccountNameLookup : public AccountSidTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(AccountNameLookup, AsksTheSystemForTheRightName)
{
    const auto& c = GetParam();
    // Here the constructor itself must throw; a record that is merely empty would give S_OK and
    // fail the comparison.
    if (c.systemName == nullptr) {
        EXPECT_EQ(Thrown([&] { CAccountSid record(c.typed); }), HRESULT_FROM_WIN32(ERROR_NONE_MAPPED));
        return;
    }
    CAccountSid record(c.typed);
    EXPECT_EQ(Text(record.GetSidText()), SystemSidOf(c.systemName));
    EXPECT_FALSE(record.IsServiceAccount());
}

// Only the full ".\" prefix is dropped: ".\root" is looked up as "root", but ".root" keeps its dot
// and is not found. "localsystem" is understood alone or after ".\", yet behind "NT AUTHORITY\" it
// goes to the system as a real name and fails.
INSTANTIATE_TEST_SUITE_P(
    AccountSid, AccountNameLookup,
    ::testing::Values(NameCase{"plain", u"root", u"root"}, NameCase{"this computer", u".\\root", u"root"},
                      NameCase{"dot without backslash keeps its dot", u".root", nullptr},
                      NameCase{"alias behind an authority is not an alias", u"NT AUTHORITY\\localsystem", nullptr},
                      NameCase{"other domain", u"ELSEWHERE\\root", nullptr},
                      NameCase{"unknown", u"no-such-account-here", nullptr},
                      NameCase{"group", u"Administrators", u"BUILTIN\\Administrators"}),
    testsupport::CaseName());

TEST_F(AccountSidTest, NamesComeBackInTheSystemsSpelling)
{
    // Typed in capitals so that the expected "root" can only come from the system's answer, not
    // from an echo of the input.
    CAccountSid record(u"ROOT");
    EXPECT_EQ(Text(record.GetAccountName()), "root");
    // The domain of a local account is the computer's name.
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof sid;
    char16_t domain[256];
    DWORD domainSize = 256;
    SID_NAME_USE use{};
    ASSERT_TRUE(LookupAccountNameW(nullptr, u"root", sid, &sidSize, domain, &domainSize, &use));
    EXPECT_EQ(Text(record.GetDomain()), N(domain));
}

TEST_F(AccountSidTest, ServiceAccountOnlyForTheThree)
{
    // A record that was never given a SID must answer false here, not throw as the name getters
    // do.
    EXPECT_FALSE(CAccountSid().IsServiceAccount());
    EXPECT_FALSE(CAccountSid(u"root").IsServiceAccount());
    EXPECT_FALSE(CAccountSid(u"Administrators").IsServiceAccount());
    CAccountSid record;
    // Guards against comparing only the beginning of the text: "S-1-5-18-1" starts like the system
    // account but has one sub-authority more.
    record.SetSidText(u"S-1-5-18-1");  // the right start, but longer
    EXPECT_FALSE(record.IsServiceAccount());
    record.SetSidText(u"S-1-5-21");
    EXPECT_FALSE(record.IsServiceAccount());
    record.SetSidText(u"S-1-5-19");
    EXPECT_TRUE(record.IsServiceAccount());
}

TEST_F(AccountSidTest, FailedReverseLookupIsAskedOnce)
{
    CAccountSid record;
    // Well formed, but expected to belong to no account, so the lookup fails without the SID being
    // invalid. The getters then return null instead of throwing.
    record.SetSidText(u"S-1-5-21-1-2-3-1001");
    const unsigned before = platform::security::SidLookupCount();
    EXPECT_EQ(record.GetAccountName(), nullptr);
    EXPECT_EQ(record.GetDomain(), nullptr);
    EXPECT_EQ(record.GetAccountName(), nullptr);
    // Three getter calls cost one lookup: the failure is remembered, and it covers both name and
    // domain.
    EXPECT_EQ(platform::security::SidLookupCount(), before + 1);
    // A new SID is looked up anew.
    record.SetSidText(SystemSidOf(u"root").empty() ? u"S-1-1-0" : platform::W(SystemSidOf(u"root")).c_str());
    EXPECT_EQ(Text(record.GetAccountName()), "root");
    // Setting another SID drops the remembered failure, which adds exactly one lookup to the one
    // before.
    EXPECT_EQ(platform::security::SidLookupCount(), before + 2);
}

// ---- the calling thread's user

TEST_F(AccountSidTest, NullNameIsTheThreadsUser)
{
    CAccountSid process(nullptr);
    EXPECT_EQ(Text(process.GetAccountName()), N(platform::security::ProcessUserName()));
    // The account is needed both for the token and for the expected SID, so the test is skipped
    // where it does not exist.
    if (SystemSidOf(u"nobody").empty()) GTEST_SKIP() << "no account nobody on this computer";
    HANDLE token = platform::security::CreateToken({}, u"nobody");
    ASSERT_TRUE(ImpersonateLoggedOnUser(token));
    // The thread keeps its impersonation after the handle is closed.
    CloseHandle(token);
    CAccountSid impersonated(nullptr);
    EXPECT_EQ(Text(impersonated.GetSidText()), SystemSidOf(u"nobody"));
    EXPECT_EQ(Text(impersonated.GetAccountName()), "nobody");
    RevertToSelf();
    // After reverting, a null name must again mean the user of the process, so the new record
    // equals the first one.
    EXPECT_TRUE(CAccountSid(nullptr) == process);
}

// ---- binary SIDs from outside

std::vector<BYTE> SidBytes(BYTE count, std::size_t size, BYTE revision = 1)
{
    // Lays out a binary SID: revision at byte 0, sub-authority count at byte 1, a six-byte
    // authority ending at byte 7, then sub-authorities of four bytes each, low byte first. The
    // size is independent of the count, so the two can be made to disagree, and the size checks
    // allow buffers shorter than the header.
    std::vector<BYTE> bytes(size, 0);
    if (size > 0) bytes[0] = revision;
    if (size > 1) bytes[1] = count;
    if (size > 7) bytes[7] = 5;
    // Each sub-authority gets a distinct value from its offset: the one at 8 becomes 28, the one
    // at 12 becomes 32. A shifted or skipped copy would show in the text.
    for (std::size_t i = 8; i < size; i += 4) bytes[i] = static_cast<BYTE>(20 + i);
    return bytes;
}

struct BinaryCase {
    const char* what;
    std::vector<BYTE> bytes;
    HRESULT expected;
    // The text the record must have after the call; for a refused SID this is the one stored
    // beforehand.
    const char* text;
    friend void PrintTo(const BinaryCase& c, std::ostream* os) { *os << c.what; }
};

class BinarySid : public AccountSidTest, public ::testing::WithParamInterface<BinaryCase> {};

TEST_P(BinarySid, CopiedWithItsLengthChecked)
{
    const auto& c = GetParam();
    CAccountSid record;
    // Stored first so that a refused SetSid can be seen to leave the old SID whole instead of
    // clearing or partly overwriting it.
    record.SetSidText(u"S-1-5-18");
    const HRESULT hr = Thrown([&] { record.SetSid(c.bytes.data(), static_cast<DWORD>(c.bytes.size())); });
    EXPECT_EQ(hr, c.expected);
    EXPECT_EQ(Text(record.GetSidText()), c.text);
}

const std::vector<BYTE> kSystem = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};

// A SID takes 8 bytes plus 4 for each sub-authority. Fifteen need 68, the largest size; sixteen
// need 72 and do not fit. With a count of 1 only 12 of the 40 bytes are used, a count of 2 needs
// 16 but has 12, and 7 bytes do not even hold the header.
INSTANTIATE_TEST_SUITE_P(
    AccountSid, BinarySid,
    ::testing::Values(BinaryCase{"service account", {1, 1, 0, 0, 0, 0, 0, 5, 20, 0, 0, 0}, S_OK, "S-1-5-20"},
                      BinaryCase{"fifteen sub-authorities", SidBytes(15, 68), S_OK,
                                 "S-1-5-28-32-36-40-44-48-52-56-60-64-68-72-76-80-84"},
                      BinaryCase{"bytes after the SID", SidBytes(1, 40), S_OK, "S-1-5-28"},
                      BinaryCase{"longer than a SID can be", SidBytes(16, 72),
                                 HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER), "S-1-5-18"},
                      BinaryCase{"count beyond the bytes", SidBytes(2, 12), HRESULT_FROM_WIN32(ERROR_INVALID_SID),
                                 "S-1-5-18"},
                      BinaryCase{"no header", SidBytes(0, 7), HRESULT_FROM_WIN32(ERROR_INVALID_SID), "S-1-5-18"}),
    testsupport::CaseName());

TEST_F(AccountSidTest, InvalidSidHasNoNames)
{
    CAccountSid record;
    EXPECT_EQ(Thrown([&] { record.GetAccountName(); }), HRESULT_FROM_WIN32(ERROR_INVALID_SID));
    const std::vector<BYTE> revisionTwo = SidBytes(1, 12, 2);
    // SetSid takes an unknown revision without throwing, since only the lengths matter there; the
    // calls below show that the record then counts as invalid.
    record.SetSid(revisionTwo.data(), static_cast<DWORD>(revisionTwo.size()));
    EXPECT_FALSE(record.IsValid());
    EXPECT_FALSE(record.IsServiceAccount());
    EXPECT_EQ(Thrown([&] { record.GetDomain(); }), HRESULT_FROM_WIN32(ERROR_INVALID_SID));
    EXPECT_EQ(Thrown([&] { record.GetLength(); }), HRESULT_FROM_WIN32(ERROR_INVALID_SID));
    EXPECT_EQ(Thrown([&] { record.GetSidText(); }), HRESULT_FROM_WIN32(ERROR_INVALID_SID));
    // An invalid SID equals nothing, not even itself, so two unset records must not be taken for
    // the same account.
    EXPECT_FALSE(record == record);
}

// ---- the text form

struct TextCase {
    const char* what;
    const char16_t* given;
    const char* text;
    // Length of the binary form in bytes: S-1-5-32-544 has two sub-authorities, hence 8 + 2 * 4 =
    // 16.
    DWORD length;
    friend void PrintTo(const TextCase& c, std::ostream* os) { *os << c.what; }
};

class SidText : public AccountSidTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(SidText, WrittenAsTheSystemWritesIt)
{
    CAccountSid record;
    record.SetSidText(GetParam().given);
    EXPECT_EQ(Text(record.GetSidText()), GetParam().text);
    EXPECT_EQ(record.GetLength(), GetParam().length);
}

// The input may be an alias, but the full SID comes back. An authority that fits in 32 bits is
// written in decimal, up to 4294967295; a larger one is written in hexadecimal with small letters,
// whatever the case of the input.
INSTANTIATE_TEST_SUITE_P(
    AccountSid, SidText,
    ::testing::Values(TextCase{"everyone", u"S-1-1-0", "S-1-1-0", 12}, TextCase{"alias", u"BA", "S-1-5-32-544", 16},
                      TextCase{"no sub-authority", u"S-1-5", "S-1-5", 8},
                      TextCase{"largest sub-authority", u"S-1-5-4294967295", "S-1-5-4294967295", 12},
                      TextCase{"authority of 32 bits", u"S-1-4294967295-1", "S-1-4294967295-1", 12},
                      TextCase{"wide authority", u"S-1-0x123456789ABC-7", "S-1-0x123456789abc-7", 12}),
    testsupport::CaseName());

TEST_F(AccountSidTest, BadTextIsRefused)
{
    CAccountSid record;
    record.SetSidText(u"S-1-5-18");
    // Among the refused texts are a sub-authority of 4294967296, one more than 32 bits can hold,
    // and a SID with sixteen sub-authorities, one above the limit.
    for (const char16_t* bad : {u"", u"S-1", u"S-2-5-18", u"S-1-5-x", u"S-1-5-18-", u"S-1-5-4294967296",
                                u"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", u"XX"}) {
        EXPECT_EQ(Thrown([&] { record.SetSidText(bad); }), HRESULT_FROM_WIN32(ERROR_INVALID_SID)) << N(bad);
    }
    // None of the refused texts may have touched the SID set at the start.
    EXPECT_EQ(Text(record.GetSidText()), "S-1-5-18");
}

}  // namespace

namespace {

// ---- well-known SIDs

class WellKnownSid : public testsupport::StateDirTest {};

TEST_F(WellKnownSid, EveryTypeHasItsOwnSid)
{
    std::vector<std::string> texts;
    // Tries each type against each other one: a record must be recognised as its own type and as
    // none of the rest. The bounds are the first and last supported types, so a type added at the
    // end needs the upper bound moved in both loops.
    for (int type = WinNullSid; type <= WinBuiltinCryptoOperatorsSid; ++type) {
        CAccountSid record;
        record.SetWellKnown(static_cast<WELL_KNOWN_SID_TYPE>(type));
        texts.push_back(Text(record.GetSidText()));
        for (int other = WinNullSid; other <= WinBuiltinCryptoOperatorsSid; ++other) {
            EXPECT_EQ(record.IsWellKnown(static_cast<WELL_KNOWN_SID_TYPE>(other)), other == type)
                << type << " as " << other;
        }
    }
    std::sort(texts.begin(), texts.end());
    // With the texts sorted, equal ones would be neighbours, and unique would then return
    // something before the end.
    EXPECT_EQ(std::unique(texts.begin(), texts.end()), texts.end());
    CAccountSid record;
    // The first number past the supported range must be refused. The record stays unset, so the
    // next line also shows that an unset record matches no type, not even the null SID.
    EXPECT_EQ(Thrown([&] { record.SetWellKnown(static_cast<WELL_KNOWN_SID_TYPE>(65)); }), E_INVALIDARG);
    EXPECT_FALSE(record.IsWellKnown(WinNullSid));  // never set
}

struct WellKnownCase {
    const char* what;
    WELL_KNOWN_SID_TYPE type;
    const char* text;  // a leading '-' stands for this computer's account domain
    const char* alias;
    friend void PrintTo(const WellKnownCase& c, std::ostream* os) { *os << c.what; }
};

class WellKnownText : public WellKnownSid, public ::testing::WithParamInterface<WellKnownCase> {};

// Domain accounts have a SID that differs from computer to computer, so the expected text is put
// together at run time; the other types have a fixed SID.
TEST_P(WellKnownText, BuiltOrTakenFromTheAccountDomain)
{
    const auto& c = GetParam();
    CAccountSid record;
    record.SetWellKnown(c.type);
    std::string expected = c.text;
    if (expected[0] == '-') {
        CAccountSid administrator;
        administrator.SetSidText(u"LA");
        const std::string domain = Text(administrator.GetSidText());
        // Cuts the last part off the local administrator's SID and appends the expected one:
        // "S-1-5-21-1-2-3-500" with "-502" becomes "S-1-5-21-1-2-3-502".
        expected = domain.substr(0, domain.rfind('-')) + expected;
    }
    EXPECT_EQ(Text(record.GetSidText()), expected);
    EXPECT_EQ(Text(CAccountSid::WellKnownAlias(c.type)), c.alias);
}

// Types without a two-letter alias return null, shown as "(null)". The authority alone has no
// sub-authority, so its text ends after the 5.
INSTANTIATE_TEST_SUITE_P(
    AccountSid, WellKnownText,
    ::testing::Values(WellKnownCase{"null", WinNullSid, "S-1-0-0", "(null)"},
                      WellKnownCase{"world", WinWorldSid, "S-1-1-0", "WD"},
                      WellKnownCase{"authority alone", WinNtAuthoritySid, "S-1-5", "(null)"},
                      WellKnownCase{"system", WinLocalSystemSid, "S-1-5-18", "SY"},
                      WellKnownCase{"administrators", WinBuiltinAdministratorsSid, "S-1-5-32-544", "BA"},
                      WellKnownCase{"ntlm", WinNTLMAuthenticationSid, "S-1-5-64-10", "(null)"},
                      WellKnownCase{"crypto operators", WinBuiltinCryptoOperatorsSid, "S-1-5-32-569", "(null)"},
                      WellKnownCase{"administrator", WinAccountAdministratorSid, "-500", "LA"},
                      WellKnownCase{"krbtgt", WinAccountKrbtgtSid, "-502", "(null)"},
                      WellKnownCase{"policy admins", WinAccountPolicyAdminsSid, "-520", "PA"},
                      WellKnownCase{"ras servers", WinAccountRasAndIasServersSid, "-553", "RS"}),
    testsupport::CaseName());

}  // namespace
