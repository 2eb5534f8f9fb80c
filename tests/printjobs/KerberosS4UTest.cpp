// Acting as a job's user: the token of an account of this computer on the calling thread, only the
// last one asked for, and a failure raised with the system's text in the trace.
#include <gtest/gtest.h>

#include <string>

#include "foundation/log/DebugLog.h"
#include "platform/Error.h"
#include "platform/Security.h"
#include "printjobs/output/KerberosS4U.h"
#include "tests/foundation/TraceFile.h"

namespace {

std::u16string ThreadUser()
{
    char16_t name[256] = {};
    DWORD size = 256;
    EXPECT_TRUE(GetUserNameW(name, &size));
    return std::u16string(name);
}

class KerberosS4U : public testsupport::TraceFileTest {
protected:
    void SetUp() override
    {
        platform::security::SetProcessPrivileges({{SE_TCB_NAME, false}, {SE_CHANGE_NOTIFY_NAME, true}});
    }
    void TearDown() override
    {
        RevertToSelf();
        platform::security::ResetProcessToken();
        testsupport::TraceFileTest::TearDown();
    }
};

TEST_F(KerberosS4U, SecondUserReplacesTheFirstAndRevertEndsIt)
{
    CKerberosS4U s4u;
    EXPECT_TRUE(s4u.Impersonate(u"daemon"));
    EXPECT_EQ(ThreadUser(), u"daemon");
    EXPECT_TRUE(s4u.Impersonate(u"nobody@EXAMPLE.COM"));
    EXPECT_EQ(ThreadUser(), u"nobody");
    s4u.Revert();
    EXPECT_EQ(ThreadUser(), platform::security::ProcessUserName());
}

TEST_F(KerberosS4U, DestructionRevertsTheThread)
{
    {
        CKerberosS4U s4u;
        ASSERT_TRUE(s4u.Impersonate(u"daemon"));
    }
    EXPECT_EQ(ThreadUser(), platform::security::ProcessUserName());
}

TEST_F(KerberosS4U, UnknownAccountRaisesWithTheSystemsText)
{
    EnableTrace(1);
    CKerberosS4U s4u;
    ASSERT_TRUE(s4u.Impersonate(u"daemon"));
    EXPECT_THROW(s4u.Impersonate(u"ghost@EXAMPLE.COM"), CKerberosS4UError);
    EXPECT_EQ(ThreadUser(), platform::security::ProcessUserName()) << "nothing of the earlier user stays";
    const std::string text = FileText();
    EXPECT_NE(text.find("LsaLogonUser caused NTStatusError 0xc000006d"), std::string::npos) << text;
    EXPECT_NE(text.find("LsaLogonUser failed: The user name or password is incorrect."), std::string::npos) << text;
}

TEST_F(KerberosS4U, ServiceWithoutTheTcbPrivilegeCannotLogUsersOn)
{
    platform::security::SetProcessPrivileges({{SE_CHANGE_NOTIFY_NAME, true}});
    CKerberosS4U s4u;
    EXPECT_THROW(s4u.Impersonate(u"daemon"), CKerberosS4UError);
    EXPECT_EQ(ThreadUser(), platform::security::ProcessUserName());
}

}  // namespace
