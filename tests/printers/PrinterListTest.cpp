// The printer list: its settings from the configuration, the build that merges the registry form
// with the spooler, the lookups and the walk over the map.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "printers/PrinterList.h"
#include "tests/foundation/TraceFile.h"
#include "tests/printers/PrinterTestSupport.h"
#include "tests/support/CaseName.h"

using namespace printertest;
using platform::spooler::faults::Call;

namespace {

using Ids = std::map<std::u16string, int>;

class PrinterListBuild : public PrinterListTest {};

TEST_F(PrinterListBuild, NewPrintersGetIdsAndTheDefaultStateAndTheListIsSaved)
{
    // New printers take this state, so Alpha is stored as "Alpha,0".
    Config().m_nDefPrintState = 0;
    AddPrinter(u"Alpha");
    AddPrinter(u"Beta", kOtherDriver);
    auto list = StartList();
    EXPECT_EQ(IdsByName(*list), (Ids{{u"Alpha", 1}, {u"Beta", 2}}));

    CPrinterInfo beta;
    ASSERT_TRUE(list->GetPrinterInfo(2u, &beta));
    EXPECT_EQ(beta.m_bEnabled, 0);
    EXPECT_EQ(beta.m_strDriver.Str(), kOtherDriver);
    EXPECT_EQ(beta.m_strVendor.Str(), u"Example");
    EXPECT_EQ(GetString(u"PName_1"), u"Alpha,0");
    // A new printer has no class, so its type value starts with the comma and the driver follows.
    EXPECT_EQ(GetString(u"PType_2"), u"," + kOtherDriver);
}

// The registry supplies the ID, the state and the class, while the spooler supplies the driver and
// decides which printers exist. Alpha therefore stays 40, switched off and in class PS, but gets
// the spooler's driver. New takes the free ID 1, not one that follows the stored 40 and 41.
TEST_F(PrinterListBuild, StoredStateClassAndIdsAreKeptAndAChangedDriverIsTakenOver)
{
    AddPrinter(u"Alpha", kOtherDriver);
    AddPrinter(u"New");
    SetString(u"PName_40", u"Alpha,0");
    SetString(u"PType_40", u"PS," + kDriver);
    SetString(u"PName_41", u"Gone,1");
    SetString(u"PCaps_41", u"blob");
    auto list = StartList();
    EXPECT_EQ(IdsByName(*list), (Ids{{u"Alpha", 40}, {u"New", 1}}));
    CPrinterInfo alpha;
    ASSERT_TRUE(list->GetPrinterInfo(40u, &alpha));
    EXPECT_EQ(alpha.m_bEnabled, 0);
    EXPECT_EQ(alpha.m_strClass.Str(), u"PS");
    EXPECT_EQ(alpha.m_strDriver.Str(), kOtherDriver);
    EXPECT_EQ(GetString(u"PType_40"), u"PS," + kOtherDriver);
    EXPECT_FALSE(GetRaw(u"PName_41").has_value()) << "a printer that is gone leaves the stored list at the save";
    // The save removes the name value of a printer that is gone, but not its PCaps_ value.
    EXPECT_TRUE(GetRaw(u"PCaps_41").has_value());
}

TEST_F(PrinterListBuild, StoredNameMatchesTheSpoolerWithoutLetterCase)
{
    AddPrinter(u"Alpha");
    SetString(u"PName_9", u"ALPHA,1");
    auto list = StartList();
    // The printer keeps its stored ID 9 and also the stored spelling, not the one the spooler
    // uses.
    EXPECT_EQ(IdsByName(*list), (Ids{{u"ALPHA", 9}}));
}

TEST_F(PrinterListBuild, WithoutSetIdListTheStoredRecordsAreTheListAndNothingIsSaved)
{
    Config().m_bSetIDList = 0;
    // The spooler is made to fail to show that it is not needed here: with the ID list switched
    // on, the same failure leaves an empty list, as the next test shows.
    platform::spooler::faults::FailCall(Call::EnumPrinters, ERROR_ACCESS_DENIED);
    SetString(u"PName_3", u"Stored only,1");
    SetString(u"PType_3", u"PS,Whatever");
    auto list = StartList();
    EXPECT_EQ(IdsByName(*list), (Ids{{u"Stored only", 3}}));
    EXPECT_FALSE(list->GetSettings().AddRemoveDetectionEnabled);
    EXPECT_FALSE(list->GetSettings().ChangeDetectionEnabled);
    EXPECT_FALSE(GetRaw(u"PrinterRevision").has_value());
}

TEST_F(PrinterListBuild, FailedSpoolerEnumerationLeavesAnEmptyList)
{
    AddPrinter(u"Alpha");
    platform::spooler::faults::FailCall(Call::EnumPrinters, ERROR_ACCESS_DENIED);
    auto list = StartList(false);
    EXPECT_TRUE(IdsByName(*list).empty());
}

TEST_F(PrinterListBuild, PrinterAddedDuringTheEnumerationIsNotAFailure)
{
    AddPrinter(u"Alpha");
    // The size of the spooler's answer is asked for first and the data fetched second. When the
    // data grows in between, the buffer is too small, and the build has to ask again and not give
    // up.
    platform::spooler::faults::GrowBetweenCalls(Call::EnumPrinters, 300, {u"", 0, 1});
    auto list = StartList();
    EXPECT_EQ(IdsByName(*list), (Ids{{u"Alpha", 1}}));
}

TEST_F(PrinterListBuild, MapIsWalkedInAscendingIdOrder)
{
    AddPrinter(u"A");
    AddPrinter(u"B");
    AddPrinter(u"C");
    // The IDs follow neither the order of the names nor that of the text: A, B and C would give
    // 900, 7, 300, and sorting the digits as text would put 300 before 7.
    SetString(u"PName_900", u"A,1");
    SetString(u"PName_7", u"B,1");
    SetString(u"PName_300", u"C,1");
    auto list = StartList();
    EXPECT_EQ(IdsInOrder(*list), (std::vector<int>{7, 300, 900}));
}

TEST_F(PrinterListBuild, BlockedDriversMarkTheirPrinters)
{
    // The entry is a driver name, so it blocks each printer that uses this driver, whatever the
    // printer is called.
    Config().m_BlockProperties.AddTail(kOtherDriver);
    AddPrinter(u"Plain");
    AddPrinter(u"Blocked", kOtherDriver);
    auto list = StartList();
    CPrinterInfo info;
    ASSERT_TRUE(list->GetPrinterInfo(u"Blocked", &info));
    EXPECT_EQ(info.m_bBlocked, 1);
    // The same record is filled again, so the 1 left by the blocked printer must be overwritten.
    ASSERT_TRUE(list->GetPrinterInfo(u"Plain", &info));
    EXPECT_EQ(info.m_bBlocked, 0);
}

TEST_F(PrinterListBuild, VendorLookupFailureDoesNotStopTheBuild)
{
    AddPrinter(u"Alpha");
    // The vendor comes from the driver's details. If they cannot be had, the printer stays in the
    // list with an empty vendor.
    platform::spooler::faults::FailCall(Call::GetPrinterDriver, ERROR_UNKNOWN_PRINTER_DRIVER);
    auto list = StartList();
    CPrinterInfo info;
    ASSERT_TRUE(list->GetPrinterInfo(u"Alpha", &info));
    EXPECT_TRUE(info.m_strVendor.IsEmpty());
}

// ---- Settings copied from the configuration

class PrinterListSettingsTest : public PrinterListTest {};

// Both IDs lie above 0x7FFFFFFE, the highest allowed one, and fall back to 0. A thread count of 0
// is replaced as well, by 10.
TEST_F(PrinterListSettingsTest, ValuesOutOfTheIdRangeBecomeZero)
{
    Config().m_nNewID = 0xFFFFFFFF;
    Config().m_nPreviewPrinter = 0x80000000;
    Config().m_nMaxCacheWorkerThreads = 0;
    Config().m_bCachePrinterProperties = 1;
    Config().m_nSendProperties = 1;
    // The constructor already copies the settings, so the configuration has to be filled in before
    // it, and no start is needed to see the result.
    CPrinterList list(Core().Environment());
    EXPECT_EQ(list.GetSettings().PrinterStartId, 0);
    EXPECT_EQ(list.GetSettings().PreviewPrinterId, 0);
    EXPECT_EQ(list.GetSettings().MaxWorkerThreadCount, 10u);
    EXPECT_TRUE(list.GetSettings().CachingEnabled);
}

struct ModeCase {
    const char* what;
    DWORD gui;
    DWORD config;
    // Says whether the start writes the list and its revision to the registry.
    bool saves;
    friend void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.what; }
};

class ConfigurationMode : public PrinterListTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ConfigurationMode, NeverCachesOrObservesAndTheGuiInstanceNeverSaves)
{
    const ModeCase& c = GetParam();
    Core().m_bGUIMode = c.gui;
    Core().m_bConfigMode = c.config;
    // Caching is asked for in the configuration, and the mode must still keep it off.
    Config().m_bCachePrinterProperties = 1;
    AddPrinter(u"Alpha");
    auto list = StartList();
    EXPECT_FALSE(list->GetSettings().CachingEnabled);
    EXPECT_FALSE(list->GetSettings().AddRemoveDetectionEnabled);
    EXPECT_FALSE(list->GetSettings().ChangeDetectionEnabled);
    EXPECT_EQ(GetRaw(u"PName_1").has_value(), c.saves);
    EXPECT_EQ(GetRaw(u"PrinterRevision").has_value(), c.saves);
}

// A local configuration runs on the machine whose list it edits and saves it. The remote one must
// leave the registry without a name value and without a revision.
INSTANTIATE_TEST_SUITE_P(PrinterList, ConfigurationMode,
                         ::testing::Values(ModeCase{"local configuration", 0, 1, true},
                                           ModeCase{"remote configuration", 1, 0, false}),
                         testsupport::CaseName());

// ---- Lookups

class PrinterListLookup : public PrinterListTest {};

TEST_F(PrinterListLookup, ByNameIsExactAndByIdCopiesTheRecord)
{
    AddPrinter(u"Office");
    auto list = StartList();
    CPrinterInfo info;
    // A lookup compares letter case, unlike the build, which matches stored names to the spooler's
    // without it.
    EXPECT_FALSE(list->GetPrinterInfo(u"office", &info));
    EXPECT_FALSE(list->GetPrinterInfo(static_cast<LPCWSTR>(nullptr), &info));
    // The ID exists, so it is the missing target record that makes this call fail.
    EXPECT_FALSE(list->GetPrinterInfo(1u, nullptr));
    ASSERT_TRUE(list->GetPrinterInfo(u"Office", &info));
    EXPECT_EQ(info.m_nPrinterID, 1);
    // Only ID 1 has been given out. An unknown ID is refused like an unknown name.
    EXPECT_FALSE(list->GetPrinterInfo(2u, &info));
    EXPECT_TRUE(list->IsPrinterInList(u"Office"));
    EXPECT_FALSE(list->IsPrinterInList(u"OFFICE"));
}

TEST_F(PrinterListLookup, DefaultPrinterIsTheListsOwnThenTheConfigurations)
{
    AddPrinter(u"Office");
    AddPrinter(u"Lab");
    // With this at 0, the configuration's selected printer is used for as long as the list has no
    // default of its own.
    Config().m_nUseWDefault = 0;
    Config().m_strSelectedPrinter = u"Lab";
    auto list = StartList();
    ASSERT_EQ(IdsByName(*list), (Ids{{u"Lab", 1}, {u"Office", 2}}));
    EXPECT_EQ(list->GetDefaultPrinterId(), 1u);
    list->SetDefaultPrinterW(u"Office");
    EXPECT_EQ(list->GetDefaultPrinterId(), 2u);
    list->SetDefaultPrinterW(u"Nobody");
    // A default of its own that is not in the list gives 0. The lookup does not fall back to the
    // configuration's Lab.
    EXPECT_EQ(list->GetDefaultPrinterId(), 0u);
}

TEST_F(PrinterListLookup, DefaultPrinterIdWhileAnotherThreadSetsTheDefault)
{
    // Names too long to live inside the string object, so a copy taken mid-assignment reads freed memory.
    const char16_t* names[] = {u"Office printer on the second floor", u"Lab printer next to the window"};
    for (const char16_t* name : names) AddPrinter(name);
    auto list = StartList();
    // A default is set before the second thread starts, so the reading loop can never meet a list
    // without one, and each answer has to be 1 or 2.
    list->SetDefaultPrinterW(names[1]);
    std::atomic<bool> done{false};
    std::thread setter([&] {
        for (int i = 0; i < 200; ++i) list->SetDefaultPrinterW(names[i % 2]);
        // Set after the last assignment, so the loop below reads for as long as the default is
        // changing.
        done = true;
    });
    while (!done) {
        const DWORD id = list->GetDefaultPrinterId();
        EXPECT_TRUE(id == 1u || id == 2u) << id;
        // Leaves only the loop, so the join below is still reached. Returning from the test here
        // would destroy a running thread object, which ends the whole program.
        if (HasFailure()) break;
    }
    setter.join();
}

TEST_F(PrinterListLookup, InitializeWithANameMakesItTheListsDefault)
{
    AddPrinter(u"Office");
    AddPrinter(u"Lab");
    CPrinterList list(Core().Environment());
    // The name given at the start becomes the list's own default, which counts before the
    // configuration's choice.
    ASSERT_TRUE(list.Initialize(u"Lab", TRUE));
    EXPECT_EQ(list.GetOwnDefaultPrinterName().Str(), u"Lab");
    EXPECT_EQ(list.GetDefaultPrinterId(), 1u);
}

struct CompareCase {
    const char* what;
    const char16_t* first;
    const char16_t* second;
    bool same;
    friend void PrintTo(const CompareCase& c, std::ostream* os) { *os << c.what; }
};

class CompareNames : public ::testing::TestWithParam<CompareCase> {};

// Each pair is compared in both orders, because the answer must not depend on which name comes
// first.
TEST_P(CompareNames, ServerPartIgnoresCaseShareAndLocalNamesDoNot)
{
    const CompareCase& c = GetParam();
    EXPECT_EQ(CPrinterList::ComparePrinterNames(c.first, c.second) != FALSE, c.same);
    EXPECT_EQ(CPrinterList::ComparePrinterNames(c.second, c.first) != FALSE, c.same);
}

// The server part is compared without case only when a share follows it, so "\\srv" and "\\SRV"
// alone are different names. The pair srv1 and srv checks that a server name which merely begins
// like the other is no match. A null name matches nothing here.
INSTANTIATE_TEST_SUITE_P(
    PrinterList, CompareNames,
    ::testing::Values(CompareCase{"server case differs", u"\\\\srv\\Queue", u"\\\\SRV\\Queue", true},
                      CompareCase{"share case differs", u"\\\\srv\\Queue", u"\\\\srv\\queue", false},
                      CompareCase{"local names compare exactly", u"Office", u"office", false},
                      CompareCase{"same local name", u"Office", u"Office", true},
                      CompareCase{"unc and local", u"\\\\srv\\Office", u"Office", false},
                      CompareCase{"servers without share", u"\\\\srv", u"\\\\SRV", false},
                      CompareCase{"same server without share", u"\\\\srv", u"\\\\srv", true},
                      CompareCase{"different server lengths", u"\\\\srv1\\Q", u"\\\\srv\\Q", false},
                      CompareCase{"null", nullptr, u"Office", false}),
    testsupport::CaseName());

TEST_F(PrinterListLookup, WalkersHoldTheLockWhileTheyWalk)
{
    AddPrinter(u"Office");
    auto list = StartList();
    // The walk takes the lock when it is made and keeps it until it goes out of scope at the end
    // of the test, after the other thread has been joined.
    CPrinterListIterator walk(*list);
    EXPECT_EQ(walk.GetCount(), 1);
    std::atomic<bool> got{false};
    // The attempt has to come from a second thread, since the test's own thread is the one
    // walking. A timeout of 0 makes it give up at once, and it unlocks only what it really got.
    std::thread other([&] { got = list->GetLock().Lock(0) != FALSE; if (got) list->GetLock().Unlock(); });
    other.join();
    EXPECT_FALSE(got) << "another thread must not get the list lock while a walk holds it";
}

class PrinterListTrace : public testsupport::TraceFileTest, protected MachineMixin {
protected:
    void SetUp() override { SetUpMachine(); }
    void TearDown() override
    {
        TearDownMachine();
        TraceFileTest::TearDown();
    }
    // Looks for the text anywhere in a line, so whatever the trace puts before or after the
    // message does not matter.
    bool Traced(const std::string& text)
    {
        for (const std::string& line : Lines()) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }
};

TEST_F(PrinterListTrace, DuplicateStoredIdIsReportedWithTheNewId)
{
    // Tracing must be on before the list starts, because the message is written during the build.
    EnableTrace(QV_TRACE_ERROR);
    AddPrinter(u"A");
    AddPrinter(u"B");
    SetString(u"PName_5", u"A,1");
    // "05" and "5" are different value names but the same number, so two printers claim ID 5. A
    // keeps it and B gets the free ID 1. The save then writes B under PName_1 and drops PName_05.
    SetString(u"PName_05", u"B,1");
    auto list = StartList();
    EXPECT_EQ(IdsByName(*list), (Ids{{u"A", 5}, {u"B", 1}}));
    EXPECT_TRUE(Traced("found already used ID 5. new printer id: 1 for printer <B>"));
    EXPECT_FALSE(GetRaw(u"PName_05").has_value()) << "the stray value is gone after the save";
    EXPECT_EQ(GetString(u"PName_1"), u"B,1");
}

TEST_F(PrinterListTrace, StartIdOutOfRangeIsReported)
{
    EnableTrace(QV_TRACE_ERROR);
    Config().m_nNewID = 0xFFFFFFFF;
    // Making the list is enough: the range is checked, and the message written, while the
    // constructor copies the settings.
    CPrinterList list(Core().Environment());
    EXPECT_TRUE(Traced("NewID (0xffffffff) was higher than 0x7ffffffe. set to 0 (default) instead. "));
}

}  // namespace
