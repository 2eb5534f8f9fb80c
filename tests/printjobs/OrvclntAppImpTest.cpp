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
        EXPECT_EQ(core.m_pPrinterList, nullptr);
        EXPECT_EQ(core.GetPrinterListServices(), nullptr);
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
    core.CreateConfiguration();
    core.m_pPrinterList = new CPrinterList;
    CPrinterListServices* services = core.GetPrinterListServices();
    ASSERT_NE(services, nullptr);
    services->SetDefaultPrinterW(u"Front Desk");
    EXPECT_EQ(core.m_pPrinterList->GetOwnDefaultPrinterName(), CString(u"Front Desk"));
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
