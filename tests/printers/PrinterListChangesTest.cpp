// The printer list's handlers of its background parts' reports, called as the parts call them, and
// the two ways it tells others: windows of this process that registered, and the notifier windows of
// other processes (never its own).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "platform/Window.h"
#include "printers/ConfigChangedMessage.h"
#include "printers/PrinterList.h"
#include "printers/PrinterProperty.h"
#include "printers/observation/CacheWorker.h"
#include "tests/printers/PrinterTestSupport.h"
#include "tests/support/CaseName.h"

using namespace printertest;
using Ids = std::map<std::u16string, int>;

namespace {

// Reports come from the test, not from the system: observation stays off.
class PrinterListChanges : public PrinterListTest {
protected:
    // The settings must be in place before a test calls StartList. The default print state 1 makes
    // new printers enabled, which the saved values show as the ",1" after the name.
    void SetUp() override
    {
        PrinterListTest::SetUp();
        Config().m_bWatchPrinters = 0;
        Config().m_bCachePrinterProperties = 0;
        Config().m_nDefPrintState = 1;
    }
    // Uses EXPECT because a function that returns a value cannot use ASSERT. If the printer is
    // missing, the test is marked failed and goes on with the ID of an unfilled record.
    static DWORD IdOf(CPrinterList& list, const char16_t* name)
    {
        CPrinterInfo info;
        EXPECT_TRUE(list.GetPrinterInfo(name, &info)) << "the printer is in the list";
        return static_cast<DWORD>(info.m_nPrinterID);
    }
    // Reports the printer of the list deleted, as the observer does: alone, or with additions.
    static void ReportDeleted(CPrinterList& list, const char16_t* name, bool withAdditions = false)
    {
        // ID, name and driver come from the list's own record, so this has to run while the list
        // still holds the printer, even if the spooler has already lost it.
        CPrinterInfo info;
        ASSERT_TRUE(list.GetPrinterInfo(name, &info));
        CDeletedPrinterList deleted;
        deleted.AddTail(_tagShortPrinterInfo{static_cast<DWORD>(info.m_nPrinterID), info.m_strName, info.m_strDriver});
        if (withAdditions) {
            // The combined handler gets an empty list of additions, so only its deleting half has
            // work to do.
            list.PrinterAddedAndDeleted(CAddedPrinterList(), deleted);
        } else {
            list.PrinterDeleted(deleted);
        }
    }
};

TEST_F(PrinterListChanges, RenamedDefaultPrinterIsFollowedByTheListAndTheConfiguration)
{
    Config().m_nUseWDefault = 0;
    Config().m_strSelectedPrinter = u"Alpha";
    // The test's configuration has no registry behind it, and a save that fails loads it again; with
    // the pages asking about a change for the service, the value is set and not saved.
    Core().SetGUITarget(QV_CHANGE_FOR_SERVICE);
    AddPrinter(u"Alpha");
    auto list = StartList();
    list->SetDefaultPrinterW(u"Alpha");
    const DWORD id = IdOf(*list, u"Alpha");
    const DWORD revision = list->GetRevision();

    // The spooler renames first and the report follows. Observation is off, so the list learns of
    // the new name only through the call below.
    ASSERT_EQ(platform::spooler::RenamePrinter(u"Alpha", u"Omega"), ERROR_SUCCESS);
    list->PrinterChanged(id, u"Alpha", u"Omega", QV_ROOT_CAUSE_NONE);

    CPrinterInfo info;
    ASSERT_TRUE(list->GetPrinterInfo(id, &info));
    EXPECT_EQ(info.m_strName.Str(), u"Omega");
    EXPECT_EQ(list->GetOwnDefaultPrinterName().Str(), u"Omega");
    EXPECT_EQ(Config().m_strSelectedPrinter.Str(), u"Omega");
    const std::string digits = std::to_string(id);
    // The value is named after the ID and holds the name and the enabled state. The ID is kept, so
    // the renamed printer overwrites its old entry.
    EXPECT_EQ(GetString(u"PName_" + std::u16string(digits.begin(), digits.end())), u"Omega,1");
    // One report counts as one revision, although the record, the list's default and the
    // configured printer all changed.
    EXPECT_EQ(list->GetRevision(), revision + 1);
}

// Each report is wrong in one point only: the first has the right ID but the old name in other
// letter case, the second the right name but an unknown ID. Both must match exactly, or the record
// and its cached blob stay as they are.
TEST_F(PrinterListChanges, ReportForAnotherNameOrAnUnknownIdChangesNothing)
{
    Config().m_bCachePrinterProperties = 1;
    AddPrinter(u"Alpha");
    auto list = StartList();
    // The first fetch runs in the background. Waiting for it ensures that there is a blob to lose
    // and that its arrival does not disturb the revision noted below.
    CCacheWorker::WaitForPendigWorkers();
    const DWORD id = IdOf(*list, u"Alpha");
    const DWORD revision = list->GetRevision();
    list->PrinterChanged(id, u"ALPHA", u"Other", QV_ROOT_CAUSE_NONE);
    list->PrinterChanged(id + 50, u"Alpha", u"Other", QV_ROOT_CAUSE_NONE);
    CPrinterInfo info;
    ASSERT_TRUE(list->GetPrinterInfo(id, &info));
    EXPECT_EQ(info.m_strName.Str(), u"Alpha");
    EXPECT_EQ(info.m_bCached, 1);
    ULONGLONG length = 0;
    EXPECT_TRUE(list->GetCachedBlobLength(id, length));
    EXPECT_EQ(list->GetRevision(), revision);
}

TEST_F(PrinterListChanges, AddedPrintersAreEnteredAndAKnownOneIsSkippedButTheListIsStillSaved)
{
    AddPrinter(u"Alpha");
    auto list = StartList();
    AddPrinter(u"Beta", kOtherDriver);
    AddPrinter(u"Gamma");
    const DWORD revision = list->GetRevision();
    // An entry is the name, a comma and the driver. Gamma comes without a driver and Alpha is
    // already in the list, so one report covers the ordinary, the incomplete and the repeated
    // entry.
    CAddedPrinterList added;
    added.AddTail(u"Beta," + kOtherDriver);
    added.AddTail(u"Gamma");
    added.AddTail(u"Alpha," + kDriver);
    list->PrinterAdded(added);

    // New printers get the next IDs in the order of the report; the known Alpha keeps 1 and uses
    // up no number.
    EXPECT_EQ(IdsByName(*list), (Ids{{u"Alpha", 1}, {u"Beta", 2}, {u"Gamma", 3}}));
    CPrinterInfo gamma;
    ASSERT_TRUE(list->GetPrinterInfo(u"Gamma", &gamma));
    EXPECT_TRUE(gamma.m_strDriver.IsEmpty()) << "an entry without a comma has no driver name";
    EXPECT_EQ(GetString(u"PName_2"), u"Beta,1") << "saved";
    EXPECT_EQ(list->GetRevision(), revision + 1);

    const DWORD before = list->GetRevision();
    CAddedPrinterList again;
    again.AddTail(u"Alpha," + kDriver);
    list->PrinterAdded(again);
    EXPECT_EQ(list->GetRevision(), before + 1) << "restarted, saved and announced all the same";
}

TEST_F(PrinterListChanges, ReturningPrinterGetsItsStoredIdAndStateBackWithCachedIds)
{
    Config().m_bCachePrinterIDs = 1;
    AddPrinter(u"Alpha");
    AddPrinter(u"Beta");
    auto list = StartList();
    const DWORD beta = IdOf(*list, u"Beta");
    list->SetPrinterInfo(beta, u"Beta", false, u"Cls", nullptr);
    // Saved while Beta is still listed, so that its disabled state and class are stored before the
    // printer goes.
    ASSERT_TRUE(list->SaveToRegistry(FALSE));

    RemovePrinter(u"Beta");
    ReportDeleted(*list, u"Beta");
    EXPECT_EQ(IdsByName(*list), (Ids{{u"Alpha", 1}}));

    AddPrinter(u"Beta");
    CAddedPrinterList added;
    added.AddTail(u"Beta," + kDriver);
    list->PrinterAdded(added);
    CPrinterInfo info;
    ASSERT_TRUE(list->GetPrinterInfo(u"Beta", &info));
    EXPECT_EQ(static_cast<DWORD>(info.m_nPrinterID), beta);
    // New printers are enabled by default here, so a 0 can only be the stored state coming back.
    EXPECT_EQ(info.m_bEnabled, 0);
    EXPECT_EQ(info.m_strClass.Str(), u"Cls");
}

// The start ID separates reserved numbers from those handed out: a freed ID below it is held back.
// The flag bothLists chooses which of the two handlers reports the deletion.
struct FreedIdCase {
    const char* what;
    DWORD startId;
    bool bothLists;
    bool reusedByNext;
    friend void PrintTo(const FreedIdCase& c, std::ostream* os) { *os << c.what; }
};

class FreedIds : public PrinterListChanges, public ::testing::WithParamInterface<FreedIdCase> {};

// The ID of a deleted printer goes to the next new printer, unless it is reserved.
TEST_P(FreedIds, AreReusedUnlessReserved)
{
    const FreedIdCase& c = GetParam();
    Config().m_nNewID = c.startId;
    AddPrinter(u"First");
    AddPrinter(u"Old");
    // The stored values fix First at 1 and Old at 2 regardless of the start ID, so both kinds of
    // case free the same number.
    SetString(u"PName_1", u"First,1");
    SetString(u"PName_2", u"Old,1");  // a stored ID below PrinterStartId when that is above 2
    auto list = StartList();
    ASSERT_EQ(IdOf(*list, u"Old"), 2u);
    RemovePrinter(u"Old");
    AddPrinter(u"New");
    CAddedPrinterList added;
    added.AddTail(u"New," + kDriver);
    // The deletion is reported before the addition, so 2 is already free when New looks for an ID.
    // With start ID 0 New gets 2; with 5 the number 2 lies below the start and New must get
    // another.
    ReportDeleted(*list, u"Old", c.bothLists);
    list->PrinterAdded(added);
    EXPECT_EQ(IdOf(*list, u"New") == 2u, c.reusedByNext);
}

// Both handlers must apply the same rule, so the ordinary and the reserved ID each go through
// both.
INSTANTIATE_TEST_SUITE_P(PrinterList, FreedIds,
                         ::testing::Values(FreedIdCase{"ordinary id", 0, false, true},
                                           FreedIdCase{"ordinary id, deleted by the pair", 0, true, true},
                                           FreedIdCase{"reserved id", 5, false, false},
                                           FreedIdCase{"reserved id, deleted by the pair", 5, true, false}),
                         testsupport::CaseName());

// A background fetch can end after its printer was deleted. Its result carries ID and name, and
// both must still fit a printer in the list before the blob is kept.
TEST_F(PrinterListChanges, FetchThatEndsAfterItsPrinterWentStoresNothing)
{
    AddPrinter(u"Alpha");
    auto list = StartList();
    const DWORD id = IdOf(*list, u"Alpha");
    CPrinterProperty blob;
    ASSERT_TRUE(blob.Request(u"Alpha", id, FALSE, PropertyRequestOptions::Everything()));
    RemovePrinter(u"Alpha");
    ReportDeleted(*list, u"Alpha");
    list->UpdateCacheEntry(id, u"Alpha", blob);
    ULONGLONG length = 0;
    EXPECT_FALSE(list->GetCachedBlobLength(id, length));

    AddPrinter(u"Beta");
    CAddedPrinterList added;
    added.AddTail(u"Beta," + kDriver);
    list->PrinterAdded(added);
    list->UpdateCacheEntry(IdOf(*list, u"Beta"), u"Alpha", blob);
    EXPECT_FALSE(list->GetCachedBlobLength(IdOf(*list, u"Beta"), length)) << "another printer under the ID";
    // The same blob is accepted once the name fits, so the refusal above was due to the name and
    // not to the blob.
    list->UpdateCacheEntry(IdOf(*list, u"Beta"), u"Beta", blob);
    EXPECT_TRUE(list->GetCachedBlobLength(IdOf(*list, u"Beta"), length));
}

TEST_F(PrinterListChanges, DefaultPrinterReportIsIgnoredWhileTheListHasItsOwn)
{
    AddPrinter(u"Alpha");
    auto list = StartList();
    list->SetDefaultPrinterW(u"Alpha");
    const DWORD revision = list->GetRevision();
    list->DefaultPrinterChanged(u"Alpha", u"Beta");
    EXPECT_EQ(list->GetRevision(), revision);
    list->SetDefaultPrinterW(u"");
    list->DefaultPrinterChanged(u"Alpha", u"Beta");
    // The noted revision is older than both calls: clearing the list's own default and following
    // the report make one step each.
    EXPECT_EQ(list->GetRevision(), revision + 2) << "followed once the list has no name of its own";
}

// A window of this thread that counts what it is posted.
class WindowsTest : public PrinterListChanges {
protected:
    // The window goes before the base fixture is taken down. A test that destroys its window
    // itself has to set the member to null.
    void TearDown() override
    {
        if (m_window != nullptr) DestroyWindow(m_window);
        PrinterListChanges::TearDown();
    }
    // Only the latest window is remembered, so a test makes one at most.
    HWND MakeWindow(LPCWSTR windowClass)
    {
        m_window = CreateWindowExW(0, windowClass, u"", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
        EXPECT_NE(m_window, nullptr);
        return m_window;
    }
    // Takes all waiting messages of the window off the queue and counts those that match. A second
    // call therefore sees only what was posted since the first. It has to run on the thread that
    // made the window.
    static int Count(HWND window, UINT message, WPARAM wParam = 0)
    {
        int count = 0;
        MSG msg{};
        while (PeekMessageW(&msg, window, 0, 0, PM_REMOVE)) {
            if (msg.message == message && msg.wParam == wParam) ++count;
        }
        return count;
    }
    HWND m_window = nullptr;
};

// Registering twice must not bring two messages, and leaving twice must do no harm. The first
// count empties the queue, so the 0 afterwards really speaks for the time after leaving.
TEST_F(WindowsTest, RegisteredWindowIsToldOnceAndNotAfterItLeft)
{
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = u"ListChangesTestWindow";
    ASSERT_NE(RegisterClassW(&wc), 0);
    AddPrinter(u"Alpha");
    auto list = StartList();
    const HWND window = MakeWindow(u"ListChangesTestWindow");
    list->RegisterWindow(window, true);
    list->RegisterWindow(window, true);
    list->NotifyRegisteredWindows();
    EXPECT_EQ(Count(window, WM_PRINTERLIST_CHANGED), 1);
    list->RegisterWindow(window, false);
    list->RegisterWindow(window, false);
    list->NotifyRegisteredWindows();
    EXPECT_EQ(Count(window, WM_PRINTERLIST_CHANGED), 0);
    // A window class can be unregistered only when none of its windows is left, so the window is
    // destroyed here and not in TearDown.
    DestroyWindow(window);
    m_window = nullptr;
    UnregisterClassW(u"ListChangesTestWindow", nullptr);
}

TEST_F(WindowsTest, SaveNeverTellsTheListsOwnWindowAndAWindowWithoutItsNotifierRefuses)
{
    AddPrinter(u"Alpha");
    auto list = StartList();
    const HWND own = list->GetNotifierWindow();
    ASSERT_NE(own, nullptr) << "the first list of the process has its notifier window";
    // A window of the notifier's class made without a notifier behind it.
    const HWND stray = MakeWindow(QV_CONFIG_NOTIFIER_CLASS);
    ASSERT_TRUE(list->SaveToRegistryAndNotify());
    // The list's own window has the class that is searched for and must still be left out,
    // otherwise every save would make the list reload itself.
    EXPECT_EQ(Count(own, WM_CONFIG_CHANGED, QV_CONFIG_CHANGED_WPARAM), 0);
    MSG msg{};
    // The stray window did get the message, which proves that the save told others and that the 0
    // above is not simply silence.
    ASSERT_TRUE(PeekMessageW(&msg, stray, WM_CONFIG_CHANGED, WM_CONFIG_CHANGED, PM_REMOVE));
    EXPECT_EQ(msg.wParam, QV_CONFIG_CHANGED_WPARAM);
    // DispatchMessageW returns what the window procedure returned: -1 is its refusal when no
    // notifier stands behind the window.
    EXPECT_EQ(DispatchMessageW(&msg), -1);
}

}  // namespace
