/*
 * Checks the run-time core's own state with no listener or connection involved: the pointer to the
 * current core, the configuration it creates, the printer list that follows configuration changes,
 * the administrator check and the preview loader. Each test builds its core on the stack, so the
 * core is gone before the fixture is torn down. A core starts empty; the configuration is created
 * first and the printer list after it. The administrator cases change process-wide user and group
 * settings, which their fixture puts back.
 */
#include "printjobs/core/OrvclntAppImp.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>

#include <string>

#include "platform/Security.h"
#include "platform/SocketOwner.h"
#include "printers/PrinterList.h"
#include "tests/support/CaseName.h"
#include "tests/support/TestStateDir.h"

namespace {

class OrvclntAppImpTest : public testsupport::StateDirTest {};

TEST_F(OrvclntAppImpTest, CoreIsReachableOnlyWhileItExists)
{
    EXPECT_EQ(COrvclntAppImp::Current(), nullptr);
    {
        COrvclntAppImp core;
        EXPECT_EQ(COrvclntAppImp::Current(), &core);
        EXPECT_EQ(core.GetConfig(), nullptr);
        EXPECT_EQ(core.GetConnectionContext().Printers(), nullptr);
        EXPECT_EQ(core.GetPreviewLoader().GetModule(), nullptr);
        EXPECT_FALSE(core.GetPreviewLoader().IsExtendedInterface());
        EXPECT_TRUE(core.GetGUITarget().IsEmpty());
    }
    // The destructor has to clear the pointer, or later callers would reach a core that no longer
    // exists.
    EXPECT_EQ(COrvclntAppImp::Current(), nullptr);
}

TEST_F(OrvclntAppImpTest, ConfigurationIsCreatedOnceAndIsTheRunningOne)
{
    COrvclntAppImp core;
    CFullConfiguration* config = core.CreateConfiguration();
    ASSERT_NE(config, nullptr);
    // A second call returns the same object, so pointers taken earlier stay good.
    EXPECT_EQ(core.CreateConfiguration(), config);
    EXPECT_EQ(core.GetConfig(), config);
    EXPECT_TRUE(config->IsRunningConfiguration());
    // A configuration made on its own, such as one used to carry edited values, must not count as
    // the running one.
    CConfiguration copy;
    EXPECT_FALSE(copy.IsRunningConfiguration());
}

// The configuration's changes of the default printer reach the running printer list.
TEST_F(OrvclntAppImpTest, PrinterListServicesReachTheRunningList)
{
    COrvclntAppImp core;
    // The configuration instance's list is not filled from the spooler.
    core.m_bGUIMode = 1;
    CFullConfiguration* config = core.CreateConfiguration();
    ASSERT_TRUE(core.CreatePrinterList());
    // The list is fetched before the change, so the test shows that this very list is updated and
    // not a new one.
    CPrinterList* list = core.GetConnectionContext().Printers();
    ASSERT_NE(list, nullptr);
    CConfiguration peer;
    // With this at 0 the selected printer is the client's own choice, which CopyFrom passes on to
    // the list as its default.
    peer.m_nUseWDefault = 0;
    peer.m_strSelectedPrinter = u"Front Desk";
    config->CopyFrom(peer);
    EXPECT_EQ(list->GetOwnDefaultPrinterName(), CString(u"Front Desk"));
}

// Administrators are root and the members of the print administrators' group; "nobody" stands for
// everyone else, and becomes one when its own group is made the administrators' group.
struct AdminCase {
    const char* what;
    bool root;
    // Makes the primary group of "nobody" the administrators' group, which turns that account into
    // a member without touching the system's groups.
    bool ownGroupAdministers;
    BOOL expected;
    friend void PrintTo(const AdminCase& c, std::ostream* os) { *os << c.what; }
};

class IsAdmin : public OrvclntAppImpTest, public ::testing::WithParamInterface<AdminCase> {
protected:
    void TearDown() override
    {
        // Both settings outlive the test's core, so they are reset here, even after a skip or a
        // failure, before the base fixture cleans up.
        platform::security::ResetProcessToken();
        platform::sockets::SetAdministratorGroup("");
        OrvclntAppImpTest::TearDown();
    }
};

TEST_P(IsAdmin, IsRootOrAMemberOfTheAdministratorsGroup)
{
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no account nobody";
    const group* own = ::getgrgid(nobody->pw_gid);
    ASSERT_NE(own, nullptr);
    platform::security::SetProcessUserId(GetParam().root ? 0 : nobody->pw_uid);
    // A group name that does not exist has no members, so the "root" case passes by user ID alone
    // and "another user" has no way in.
    if (GetParam().ownGroupAdministers) platform::sockets::SetAdministratorGroup(own->gr_name);
    else platform::sockets::SetAdministratorGroup("no-such-group-here");
    COrvclntAppImp core;
    EXPECT_EQ(core.IsAdmin(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(OrvclntAppImp, IsAdmin,
                         ::testing::Values(AdminCase{"root", true, false, TRUE},
                                           AdminCase{"another user", false, false, FALSE},
                                           AdminCase{"a member of the group", false, true, TRUE}),
                         testsupport::CaseName());

TEST_F(OrvclntAppImpTest, PreviewLoaderRefusesEmptyNamesAndLoadsNothingYet)
{
    COrvclntAppImp core;
    CPreviewLoader& loader = core.GetPreviewLoader();
    // Null and the empty string are both refused, so callers need not check the name first.
    EXPECT_FALSE(loader.Load(nullptr));
    EXPECT_FALSE(loader.Load(u""));
    // A proper name fails too, and the module stays null, so callers have to cope with having no
    // preview.
    EXPECT_FALSE(loader.Load(u"vuvove.dll"));
    EXPECT_EQ(loader.GetModule(), nullptr);
}

}  // namespace
