/*
 * Drives the token and privilege calls against a process token whose privileges the tests set
 * themselves. Tests open handles with chosen rights, change privileges through Adjust and read the
 * result back through AttributesOf, which looks a name up in what Held returns. The process token
 * and the thread's impersonation outlive a single test, so the fixture resets them around each
 * one. Many checks read GetLastError, which has to happen before another call can overwrite it.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/Error.h"
#include "platform/Security.h"
#include "platform/Sync.h"
#include "tests/support/CaseName.h"

using platform::security::HeldPrivilege;

namespace {

// Every test starts from and returns to the default process token.
class TokenTest : public ::testing::Test {
protected:
    void SetUp() override { platform::security::ResetProcessToken(); }
    void TearDown() override
    {
        // Ends an impersonation that a test left behind when an assertion stopped it early;
        // otherwise the next test on this thread would still have a thread token.
        RevertToSelf();
        platform::security::ResetProcessToken();
    }

    static LUID Luid(const char16_t* name)
    {
        // Starts at zero, so a failed lookup is reported by the expectation and yields LUID 0
        // rather than garbage.
        LUID luid{};
        EXPECT_TRUE(LookupPrivilegeValueW(nullptr, name, &luid));
        return luid;
    }

    // name -> attributes as the token reports them; empty when the query fails.
    static std::vector<LUID_AND_ATTRIBUTES> Held(HANDLE token)
    {
        DWORD needed = 0;
        // The first call is meant to fail: with no buffer it only reports the size needed, and the
        // second call fills a buffer of that size. The handle needs TOKEN_QUERY, or both
        // expectations here fail.
        EXPECT_FALSE(GetTokenInformation(token, TokenPrivileges, nullptr, 0, &needed));
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        std::vector<BYTE> buffer(needed);
        if (!GetTokenInformation(token, TokenPrivileges, buffer.data(), needed, &needed)) return {};
        const auto* tp = reinterpret_cast<const TOKEN_PRIVILEGES*>(buffer.data());
        // Privileges is declared with one element, but the block holds PrivilegeCount of them, so
        // the range is taken by pointer and copied out before the buffer goes away.
        return std::vector<LUID_AND_ATTRIBUTES>(tp->Privileges, tp->Privileges + tp->PrivilegeCount);
    }

    static DWORD AttributesOf(HANDLE token, const char16_t* name)
    {
        const LUID luid = Luid(name);
        for (const auto& entry : Held(token)) {
            if (entry.Luid.LowPart == luid.LowPart && entry.Luid.HighPart == luid.HighPart) return entry.Attributes;
        }
        // Kept apart from 0, which means held but disabled.
        return 0xFFFFFFFF;  // not held
    }

    // The BOOL alone does not show that the privilege changed: for one the token lacks the call
    // still returns TRUE, and GetLastError gives ERROR_NOT_ALL_ASSIGNED. Callers that care read it
    // straight after this returns.
    static BOOL Adjust(HANDLE token, const char16_t* name, DWORD attributes)
    {
        // The structure as declared has room for exactly one entry, which is all that is filled
        // here.
        TOKEN_PRIVILEGES tp{};
        tp.PrivilegeCount = 1;
        tp.Privileges[0].Luid = Luid(name);
        tp.Privileges[0].Attributes = attributes;
        return AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr);
    }
};

struct NameCase {
    const char* what;
    const char16_t* name;
    bool known;
    // Compared only when known is true; the refused names carry 0 as a filler.
    DWORD luid;
    friend void PrintTo(const NameCase& c, std::ostream* os) { *os << c.what; }
};

class PrivilegeNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(PrivilegeNames, LookUpToTheirWindowsNumbers)
{
    const auto& c = GetParam();
    // Both halves start with junk, so the later comparison shows that the lookup wrote each of
    // them, the zero HighPart included.
    LUID luid{0xAAAA, 0x5555};
    SetLastError(0);
    EXPECT_EQ(LookupPrivilegeValueW(nullptr, c.name, &luid), c.known ? TRUE : FALSE);
    if (c.known) {
        EXPECT_EQ(luid.LowPart, c.luid);
        EXPECT_EQ(luid.HighPart, 0);
    } else {
        EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_PRIVILEGE);
    }
}

// SeServiceLogonRight is an account right and not a privilege, so it is refused like an invented
// name. The lower case row expects the same number, 7, as the proper spelling.
INSTANTIATE_TEST_SUITE_P(Names, PrivilegeNames,
                         ::testing::Values(NameCase{"SeTcbPrivilege", u"SeTcbPrivilege", true, 7}, NameCase{"lower case", u"setcbprivilege", true, 7},
                                           NameCase{"SeBackupPrivilege", u"SeBackupPrivilege", true, 17},
                                           NameCase{"SeRestorePrivilege", u"SeRestorePrivilege", true, 18},
                                           NameCase{"SeShutdownPrivilege", u"SeShutdownPrivilege", true, 19},
                                           NameCase{"SeDebugPrivilege", u"SeDebugPrivilege", true, 20},
                                           NameCase{"SeChangeNotifyPrivilege", u"SeChangeNotifyPrivilege", true, 23},
                                           NameCase{"SeImpersonatePrivilege", u"SeImpersonatePrivilege", true, 29},
                                           NameCase{"SeServiceLogonRight", u"SeServiceLogonRight", false, 0},
                                           NameCase{"NoSuchPrivilege", u"NoSuchPrivilege", false, 0}, NameCase{"empty", u"", false, 0}),
                         testsupport::CaseName());

TEST(PrivilegeLookup, RemoteSystemsAreNotSupportedAndNamesReadBack)
{
    LUID luid{};
    EXPECT_FALSE(LookupPrivilegeValueW(u"otherhost", SE_TCB_NAME, &luid));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);

    // An empty system name means the local system, just as null does.
    ASSERT_TRUE(LookupPrivilegeValueW(u"", SE_DEBUG_NAME, &luid));
    char16_t name[8];
    DWORD cch = 8;
    EXPECT_FALSE(LookupPrivilegeNameW(nullptr, &luid, name, &cch));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // On failure the count includes the NUL: 16 characters of SeDebugPrivilege plus 1. On success,
    // below, it is the length alone, 16.
    EXPECT_EQ(cch, 17u);
    char16_t big[32];
    cch = 32;
    ASSERT_TRUE(LookupPrivilegeNameW(nullptr, &luid, big, &cch));
    EXPECT_EQ(std::u16string(big), u"SeDebugPrivilege");
    EXPECT_EQ(cch, 16u);
}

TEST_F(TokenTest, ThreadWithoutImpersonationHasNoToken)
{
    HANDLE token = nullptr;
    // A thread that does not impersonate gets an error here; the call does not fall back to the
    // process token.
    EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_ADJUST_PRIVILEGES, TRUE, &token));
    EXPECT_EQ(GetLastError(), ERROR_NO_TOKEN);
}

TEST_F(TokenTest, AdjustingAPrivilegeTheTokenLacksSucceedsWithNotAllAssigned)
{
    platform::security::SetProcessPrivileges({{SE_CHANGE_NOTIFY_NAME, true}});
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
    // A value no call here would produce, so the check below shows that the adjustment set the
    // error itself although it succeeded.
    SetLastError(12345);
    EXPECT_TRUE(Adjust(token, SE_TCB_NAME, SE_PRIVILEGE_ENABLED));
    EXPECT_EQ(GetLastError(), ERROR_NOT_ALL_ASSIGNED);
    // The failed request must not add the privilege to the token.
    EXPECT_EQ(AttributesOf(token, SE_TCB_NAME), 0xFFFFFFFFu);
    EXPECT_TRUE(CloseHandle(token));
}

TEST_F(TokenTest, EnableAndDisableAHeldPrivilegeIsSeenThroughEveryHandle)
{
    // The flag is the initial state: false gives a held privilege with attributes 0, true gives
    // SE_PRIVILEGE_ENABLED.
    platform::security::SetProcessPrivileges({{SE_TCB_NAME, false}, {SE_CHANGE_NOTIFY_NAME, true}});
    // Two handles with one right each. A change made through adjust and seen through query proves
    // that both refer to the same token and not to copies.
    HANDLE adjust = nullptr, query = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &adjust));
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &query));
    EXPECT_EQ(AttributesOf(query, SE_TCB_NAME), 0u);

    EXPECT_TRUE(Adjust(adjust, SE_TCB_NAME, SE_PRIVILEGE_ENABLED));
    // Complete success has to set ERROR_SUCCESS explicitly, since the return value is the same as
    // for a partial one.
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(AttributesOf(query, SE_TCB_NAME), SE_PRIVILEGE_ENABLED);
    EXPECT_EQ(AttributesOf(query, SE_CHANGE_NOTIFY_NAME), SE_PRIVILEGE_ENABLED);  // untouched

    EXPECT_TRUE(Adjust(adjust, SE_TCB_NAME, 0));
    EXPECT_EQ(AttributesOf(query, SE_TCB_NAME), 0u);
    CloseHandle(adjust);
    CloseHandle(query);
}

TEST_F(TokenTest, AccessRightsOfTheHandleAreEnforced)
{
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    // Querying does not include adjusting, and the second half shows the reverse: an adjust handle
    // cannot even ask for the size.
    EXPECT_FALSE(Adjust(token, SE_CHANGE_NOTIFY_NAME, 0));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(token);

    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token));
    DWORD needed = 0;
    EXPECT_FALSE(GetTokenInformation(token, TokenPrivileges, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(token);
    // The variable still holds the old value, which must no longer be accepted as a handle.
    EXPECT_FALSE(Adjust(token, SE_CHANGE_NOTIFY_NAME, 0));  // closed
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    EXPECT_FALSE(OpenProcessToken(reinterpret_cast<HANDLE>(0x1234), TOKEN_QUERY, &token));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(TokenTest, PreviousStateNeedsRoomAndChangesNothingWithoutIt)
{
    platform::security::SetProcessPrivileges({{SE_BACKUP_NAME, false}, {SE_RESTORE_NAME, true}});
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
    TOKEN_PRIVILEGES tp{};
    tp.PrivilegeCount = 1;
    tp.Privileges[0] = {Luid(SE_BACKUP_NAME), SE_PRIVILEGE_ENABLED};
    TOKEN_PRIVILEGES previous{};
    DWORD length = 0;
    // Four bytes hold the count but no entry, so the previous state cannot be returned. The
    // privilege must then stay disabled, or the caller would have lost the state it needs to
    // restore.
    EXPECT_FALSE(AdjustTokenPrivileges(token, FALSE, &tp, 4, &previous, &length));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(AttributesOf(token, SE_BACKUP_NAME), 0u);

    ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &tp, sizeof(previous), &previous, &length));
    EXPECT_EQ(previous.PrivilegeCount, 1u);
    // The attributes from before the change: the privilege was disabled, although it is enabled by
    // the time the call returns.
    EXPECT_EQ(previous.Privileges[0].Attributes, 0u);
    EXPECT_EQ(AttributesOf(token, SE_BACKUP_NAME), SE_PRIVILEGE_ENABLED);

    // Disabling all leaves every privilege held but off.
    ASSERT_TRUE(AdjustTokenPrivileges(token, TRUE, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(AttributesOf(token, SE_BACKUP_NAME), 0u);
    EXPECT_EQ(AttributesOf(token, SE_RESTORE_NAME), 0u);
    CloseHandle(token);
}

TEST_F(TokenTest, ImpersonationGivesTheThreadItsOwnTokenUntilRevert)
{
    // A token apart from the process token, holding one disabled privilege. Its handle remains the
    // test's to close.
    HANDLE user = platform::security::CreateToken({{SE_SHUTDOWN_NAME, false}});
    ASSERT_NE(user, nullptr);
    ASSERT_TRUE(ImpersonateLoggedOnUser(user));

    HANDLE thread = nullptr;
    ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, TRUE, &thread));
    EXPECT_TRUE(Adjust(thread, SE_SHUTDOWN_NAME, SE_PRIVILEGE_ENABLED));
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(AttributesOf(thread, SE_SHUTDOWN_NAME), SE_PRIVILEGE_ENABLED);
    // The thread works on a copy: the token it impersonated is unchanged, the process token too.
    EXPECT_EQ(AttributesOf(user, SE_SHUTDOWN_NAME), 0u);
    HANDLE process = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &process));
    // The process token does not hold the privilege at all, which is different from holding it
    // disabled.
    EXPECT_EQ(AttributesOf(process, SE_SHUTDOWN_NAME), 0xFFFFFFFFu);

    // Another thread does not impersonate.
    DWORD otherError = 0;
    // The join comes before otherError is read, so the two threads do not race on it. If the open
    // succeeded, the value would stay 0 and the check below would fail.
    std::thread([&] {
        HANDLE t = nullptr;
        if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &t)) otherError = GetLastError();
    }).join();
    EXPECT_EQ(otherError, ERROR_NO_TOKEN);

    ASSERT_TRUE(RevertToSelf());
    HANDLE after = nullptr;
    EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &after));
    EXPECT_EQ(GetLastError(), ERROR_NO_TOKEN);
    // A handle opened while impersonating stays usable after the revert.
    EXPECT_EQ(AttributesOf(thread, SE_SHUTDOWN_NAME), SE_PRIVILEGE_ENABLED);
    CloseHandle(thread);
    CloseHandle(process);
    CloseHandle(user);
}

}  // namespace
