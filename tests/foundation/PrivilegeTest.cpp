/*
 * Checks enabling and disabling privileges through CPrivilege, which works on the process token
 * when built with TRUE and on the thread's token with FALSE. Results are compared with the
 * object's last error, with the trace messages and with the process token read directly. Changes
 * to the tokens outlive the object, so the fixture undoes impersonation and privileges after each
 * test.
 */
#include <gtest/gtest.h>

#include <vector>

#include "foundation/security/Privilege.h"
#include "platform/Error.h"
#include "platform/Security.h"
#include "tests/foundation/TraceMessages.h"

namespace {

class PrivilegeTest : public testsupport::TraceMessageTest {
protected:
    void TearDown() override
    {
        // Impersonation belongs to the thread and the privileges to the process, so both would
        // otherwise carry over into the next test.
        RevertToSelf();
        platform::security::ResetProcessToken();
        TraceMessageTest::TearDown();
    }

    // SE_PRIVILEGE_ENABLED when the process token holds the privilege enabled, 0 when disabled,
    // -1 when it does not hold it.
    static long ProcessState(const char16_t* name)
    {
        HANDLE token = nullptr;
        EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
        LUID luid{};
        EXPECT_TRUE(LookupPrivilegeValueW(nullptr, name, &luid));
        DWORD size = 0;
        // This call only asks for the size: it fails for want of a buffer but fills in size for
        // the second call.
        GetTokenInformation(token, TokenPrivileges, nullptr, 0, &size);
        std::vector<BYTE> buffer(size);
        EXPECT_TRUE(GetTokenInformation(token, TokenPrivileges, buffer.data(), size, &size));
        CloseHandle(token);
        const auto* tp = reinterpret_cast<const TOKEN_PRIVILEGES*>(buffer.data());
        for (DWORD i = 0; i < tp->PrivilegeCount; ++i) {
            if (tp->Privileges[i].Luid.LowPart == luid.LowPart) return tp->Privileges[i].Attributes & SE_PRIVILEGE_ENABLED;
        }
        return -1;
    }
};

TEST_F(PrivilegeTest, ThreadTokenWithoutImpersonationCannotBeOpened)
{
    CPrivilege privilege(FALSE);
    // Without impersonation a thread has no token of its own. The constructor records the error,
    // and a later Enable fails without replacing it.
    EXPECT_EQ(privilege.GetLastError(), ERROR_NO_TOKEN);
    EXPECT_EQ(TagOf("OpenThreadToken failed with error 1008."), "_ERR_");
    EXPECT_FALSE(privilege.Enable(SE_CHANGE_NOTIFY_NAME));
    EXPECT_EQ(privilege.GetLastError(), ERROR_NO_TOKEN);
}

TEST_F(PrivilegeTest, PrivilegeTheTokenLacksIsNotAllAssigned)
{
    platform::security::SetProcessPrivileges({{SE_CHANGE_NOTIFY_NAME, true}});
    CPrivilege privilege(TRUE);
    EXPECT_EQ(privilege.GetLastError(), 0u);
    EXPECT_FALSE(privilege.Enable(SE_TCB_NAME));
    // Windows reports success when a token lacks the privilege being adjusted, and only the last
    // error tells, so Enable has to look at both.
    EXPECT_EQ(privilege.GetLastError(), ERROR_NOT_ALL_ASSIGNED);
    EXPECT_EQ(TagOf("The process/thread token does not have the privilege 'SeTcbPrivilege'."), "_ERR_");
}

TEST_F(PrivilegeTest, UnknownNameFailsWithTheLookupErrorAndAnEmptyNameKeepsIt)
{
    CPrivilege privilege(TRUE);
    // This names an account right and not a privilege, so the lookup finds no LUID for it.
    EXPECT_FALSE(privilege.Enable(u"SeServiceLogonRight"));
    EXPECT_EQ(privilege.GetLastError(), ERROR_NO_SUCH_PRIVILEGE);
    EXPECT_EQ(TagOf("LookupPrivilegeValue(SeServiceLogonRight) failed with error 1313."), "_ERR_");

    // Empty and null names are refused without touching the last error, so 1313 from the lookup is
    // still there.
    EXPECT_FALSE(privilege.Enable(u""));
    EXPECT_FALSE(privilege.Disable(nullptr));
    EXPECT_EQ(privilege.GetLastError(), ERROR_NO_SUCH_PRIVILEGE);
}

TEST_F(PrivilegeTest, EnabledPrivilegeOutlivesTheObjectUntilDisabled)
{
    platform::security::SetProcessPrivileges({{SE_TCB_NAME, false}});
    {
        CPrivilege privilege(TRUE);
        EXPECT_TRUE(privilege.Enable(SE_TCB_NAME));
        EXPECT_EQ(privilege.GetLastError(), ERROR_SUCCESS);
    }
    // The object is gone but the privilege is still enabled: destruction does not restore the old
    // state, so callers must call Disable themselves.
    EXPECT_EQ(ProcessState(SE_TCB_NAME), SE_PRIVILEGE_ENABLED);
    CPrivilege privilege(TRUE);
    EXPECT_TRUE(privilege.Disable(SE_TCB_NAME));
    EXPECT_EQ(ProcessState(SE_TCB_NAME), 0);
}

TEST_F(PrivilegeTest, ThreadTokenAffectsOnlyTheImpersonatingThread)
{
    platform::security::SetProcessPrivileges({{SE_BACKUP_NAME, false}});
    HANDLE user = platform::security::CreateToken({{SE_BACKUP_NAME, false}});
    ASSERT_TRUE(ImpersonateLoggedOnUser(user));
    // Built after impersonation starts, because the constructor opens the thread's token.
    CPrivilege privilege(FALSE);
    EXPECT_TRUE(privilege.Enable(SE_BACKUP_NAME));
    // Both tokens began with the privilege disabled; only the impersonation token may have
    // changed.
    EXPECT_EQ(ProcessState(SE_BACKUP_NAME), 0);
    CloseHandle(user);
}

}  // namespace
