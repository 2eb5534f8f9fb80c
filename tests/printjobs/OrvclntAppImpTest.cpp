#include "printjobs/core/OrvclntAppImp.h"

#include <gtest/gtest.h>

#include "printers/PrinterList.h"
#include "tests/support/TestStateDir.h"

namespace {

class OrvclntAppImpTest : public testsupport::StateDirTest {};

TEST_F(OrvclntAppImpTest, CoreIsReachableOnlyWhileItExists)
{
    EXPECT_EQ(GetAppCore(), nullptr);
    {
        COrvclntAppImp core;
        EXPECT_EQ(GetAppCore(), &core);
        EXPECT_EQ(core.GetConfig(), nullptr);
        EXPECT_EQ(core.GetConnectionContext().Printers(), nullptr);
        EXPECT_EQ(core.GetPreviewLoader().GetModule(), nullptr);
        EXPECT_FALSE(core.GetPreviewLoader().IsExtendedInterface());
        EXPECT_TRUE(core.GetGUITarget().IsEmpty());
    }
    EXPECT_EQ(GetAppCore(), nullptr);
}

TEST_F(OrvclntAppImpTest, ConfigurationIsCreatedOnceAndIsTheRunningOne)
{
    COrvclntAppImp core;
    CFullConfiguration* config = core.CreateConfiguration();
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(core.CreateConfiguration(), config);
    EXPECT_EQ(core.GetConfig(), config);
    EXPECT_TRUE(config->IsRunningConfiguration());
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
    CPrinterList* list = core.GetConnectionContext().Printers();
    ASSERT_NE(list, nullptr);
    CConfiguration peer;
    peer.m_nUseWDefault = 0;
    peer.m_strSelectedPrinter = u"Front Desk";
    config->CopyFrom(peer);
    EXPECT_EQ(list->GetOwnDefaultPrinterName(), CString(u"Front Desk"));
}

TEST_F(OrvclntAppImpTest, PreviewLoaderRefusesEmptyNamesAndLoadsNothingYet)
{
    COrvclntAppImp core;
    CPreviewLoader& loader = core.GetPreviewLoader();
    EXPECT_FALSE(loader.Load(nullptr));
    EXPECT_FALSE(loader.Load(u""));
    EXPECT_FALSE(loader.Load(u"vuvove.dll"));
    EXPECT_EQ(loader.GetModule(), nullptr);
}

}  // namespace
