// The notification worker against the spooler stand-in: printers changed, renamed and deleted by the
// machine, the print server's slot, the slot limit and printers that cannot be observed at first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Spooler.h"
#include "platform/SpoolerFaults.h"
#include "printers/observation/PrinterObserverWorker.h"
#include "tests/printers/ObserverTestSupport.h"
#include "tests/support/CaseName.h"

using namespace observertest;
namespace spooler = platform::spooler;

namespace {

// Runs a single worker whose two listener roles are both played by m_controller. The worker
// deletes itself when it ends, so the fixture holds a plain pointer and learns from m_count when
// the worker is gone.
class WorkerTest : public ThreePrinters {
protected:
    void TearDown() override
    {
        // Stop may return before the worker has ended. The count must reach zero before the
        // members are destroyed, or a worker still running could report to a listener that no
        // longer exists.
        if (m_worker != nullptr) m_worker->Stop();
        // After Stop the worker may delete itself at any time, so the pointer is dropped.
        m_worker = nullptr;
        // An EXPECT, so that the fixture is still torn down when the wait fails.
        EXPECT_TRUE(Eventually([&] { return m_count->Count() == 0; })) << "the worker is gone";
        SpoolerFixture::TearDown();
    }

    // A worker for the named printers (IDs 1, 2, ... in this order).
    CPrinterObserverWorker* Start(bool printServer, const std::vector<std::u16string>& names)
    {
        m_worker = CPrinterObserverWorker::Initialize(&m_controller, &m_controller, m_count);
        // ASSERT cannot be used in a function that returns a value, hence the EXPECT and the
        // separate test for null.
        EXPECT_NE(m_worker, nullptr);
        if (m_worker != nullptr) Add(names, printServer);
        return m_worker;
    }

    void Add(const std::vector<std::u16string>& names, bool printServer = false)
    {
        CPrinterInfoPtrList list;
        // IDs go on from the records already there: after Alpha and Beta, a later Gamma gets ID 3.
        for (auto& name : names) list.AddTail(&m_records.Add(static_cast<int>(m_records.Size()) + 1, name));
        EXPECT_TRUE(m_worker->AddPrinters(&list, printServer ? TRUE : FALSE));
        // The worker removes from the list what it takes, so an empty list means that it took all
        // of them.
        EXPECT_TRUE(list.IsEmpty());
    }

    // Waits until the worker observes `count` slots; the slots' names ("*" for the print server).
    std::vector<std::u16string> Observed(std::size_t count)
    {
        std::vector<CPrinterObserverWorker::SlotState> slots;
        // The count has to match exactly, so this also waits for a slot to go away. The last
        // polled slots are kept for the names below, which include slots not observed: with Alpha
        // refused, Observed(1) still returns two names.
        const bool all = Eventually([&] {
            slots = m_worker->GetSlots();
            std::size_t observed = 0;
            for (auto& s : slots) observed += s.observed ? 1 : 0;
            return observed == count;
        });
        EXPECT_TRUE(all) << "observed slots";
        std::vector<std::u16string> names;
        for (auto& s : slots) {
            // The print server's slot is recognised by its ID, not by its name.
            names.push_back(s.printer.dwPrinterId == QV_PRINT_SERVER_SLOT_ID ? u"*" : s.printer.strPrinterName.Str());
        }
        return names;
    }

    // A simple way to make a printer's slot report a change; that report carries no new name.
    static void SetStatus(const std::u16string& name, DWORD status = PRINTER_STATUS_OFFLINE)
    {
        ASSERT_EQ(spooler::SetPrinterStatus(name, status), ERROR_SUCCESS);
    }

    FakeAllListener m_controller;
    CObserverWorkerCount m_count = std::make_shared<Orvalis::System::Types::CWorkerCounter>();
    Records m_records;
    // Not owned. Tests clear it once the worker has been stopped or has given up, so that TearDown
    // does not stop it again.
    CPrinterObserverWorker* m_worker = nullptr;
};

TEST_F(WorkerTest, AChangeIsReportedUnderTheSlotsPrinter)
{
    Start(false, {u"Alpha", u"Beta", u"Gamma"});
    // The change is made after the slots are observed, as an earlier one might be missed.
    ASSERT_EQ(Observed(3), (std::vector<std::u16string>{u"Alpha", u"Beta", u"Gamma"}));
    SetStatus(u"Beta");
    EXPECT_EQ(m_controller.WaitFor(1), (std::vector<Report>{Changed(2, u"Beta")}));
}

// The slot keeps the name last seen, so the report after a rename names the printer as it is now.
TEST_F(WorkerTest, ARenameCarriesBothNamesAndTheSlotFollowsIt)
{
    Start(false, {u"Alpha", u"Beta"});
    Observed(2);
    ASSERT_EQ(spooler::RenamePrinter(u"Beta", u"Delta"), ERROR_SUCCESS);
    // The rename must be reported before the next change, so that the two changes give two
    // reports.
    ASSERT_EQ(m_controller.WaitFor(1).size(), 1u);
    // The status is set under the new name, and the second report must give Delta with ID 2 and no
    // new name.
    SetStatus(u"Delta");
    EXPECT_EQ(m_controller.WaitFor(2), (std::vector<Report>{Changed(2, u"Beta", u"Delta"), Changed(2, u"Delta")}));
}

TEST_F(WorkerTest, ANewDefaultDevModeNamesItsFieldAsTheRootCause)
{
    Start(false, {u"Alpha", u"Beta"});
    Observed(2);
    // Changing a printer through SetPrinterW needs administrative access, which opening without
    // defaults does not ask for.
    PRINTER_DEFAULTSW admin{nullptr, nullptr, PRINTER_ALL_ACCESS};
    std::u16string name = u"Beta";
    HANDLE h = nullptr;
    ASSERT_TRUE(OpenPrinterW(name.data(), &h, &admin));
    spoolertest::Printer beta(h);
    DWORD needed = 0;
    // This call is meant to fail for lack of a buffer; it gives the size to allocate.
    GetPrinterW(beta.get(), 8, nullptr, 0, &needed);
    std::vector<BYTE> eight(needed);
    ASSERT_TRUE(GetPrinterW(beta.get(), 8, eight.data(), needed, &needed));
    // pDevMode points into the same buffer, so the edit goes back with the structure, and the
    // buffer must live until SetPrinterW returns.
    reinterpret_cast<PRINTER_INFO_8W*>(eight.data())->pDevMode->dmPaperSize = DMPAPER_LETTER;
    ASSERT_TRUE(SetPrinterW(beta.get(), 8, eight.data(), 0));
    EXPECT_EQ(m_controller.WaitFor(1), (std::vector<Report>{Changed(2, u"Beta", std::nullopt, PRINTER_NOTIFY_FIELD_DEVMODE)}));
}

TEST_F(WorkerTest, AfterAMiddleSlotIsDeletedTheLaterPrintersAreStillObserved)
{
    Start(false, {u"Alpha", u"Beta", u"Gamma"});
    Observed(3);
    ASSERT_EQ(spooler::RemovePrinter(u"Beta"), ERROR_SUCCESS);
    // There is no print server slot here, so the removal is seen through Beta's own slot.
    ASSERT_EQ(m_controller.WaitFor(1), (std::vector<Report>{Simple(Report::Removed)}));
    EXPECT_EQ(Observed(2), (std::vector<std::u16string>{u"Alpha", u"Gamma"}));
    // Gamma moves from index 2 to index 1. Its change must still come under ID 3, which fails if
    // the slot's record and its notification do not move together.
    SetStatus(u"Gamma");
    ASSERT_EQ(m_controller.WaitFor(2).size(), 2u);
    SetStatus(u"Alpha");
    EXPECT_EQ(m_controller.WaitFor(3),
              (std::vector<Report>{Simple(Report::Removed), Changed(3, u"Gamma"), Changed(1, u"Alpha")}));
}

// The print server's slot sees every printer's changes; only printers coming and going count there.
TEST_F(WorkerTest, ThePrintServerSlotReportsPrintersComingAndGoingOnly)
{
    Start(true, {u"Alpha"});
    ASSERT_EQ(Observed(2), (std::vector<std::u16string>{u"*", u"Alpha"}));
    // Both slots see this change, but one report is expected; a report from the print server's
    // slot would show up as an extra entry in the final comparison.
    SetStatus(u"Alpha");
    ASSERT_EQ(m_controller.WaitFor(1).size(), 1u);
    // Newcomer has no slot of its own, so its coming and going can be learned from the print
    // server's slot alone.
    AddLocal(u"Newcomer");
    ASSERT_EQ(m_controller.WaitFor(2).size(), 2u);
    ASSERT_EQ(spooler::RemovePrinter(u"Newcomer"), ERROR_SUCCESS);
    EXPECT_EQ(m_controller.WaitFor(3),
              (std::vector<Report>{Changed(1, u"Alpha"), Simple(Report::Added), Simple(Report::Removed)}));
}

TEST_F(WorkerTest, PrintersAddedTwiceBeforeTheWorkerWokeAreAllKept)
{
    m_worker = CPrinterObserverWorker::Initialize(&m_controller, &m_controller, m_count);
    ASSERT_NE(m_worker, nullptr);
    Add({u"Alpha"});
    // There is no wait in between: the second batch can arrive while the first is still pending,
    // and has to be added to it, not replace it.
    Add({u"Beta"});
    EXPECT_EQ(Observed(2), (std::vector<std::u16string>{u"Alpha", u"Beta"}));
}

TEST_F(WorkerTest, AStoppedWorkerEndsWithoutAReport)
{
    Start(true, {u"Alpha"});
    Observed(2);
    m_worker->Stop();
    m_worker = nullptr;
    // Waits for the workers to finish, so the checks after it run when no further report can
    // arrive.
    CPrinterObserverWorker::WaitForPendigWorkers();
    EXPECT_EQ(CPrinterObserverWorker::GetRunningCount(), 0);
    EXPECT_TRUE(m_controller.Reports().empty());
}

TEST_F(WorkerTest, AWorkerWhoseReportBreaksGivesUpAndSaysSo)
{
    // Set before the start, so that the very first change already throws inside the listener.
    m_controller.ThrowOnChange();
    CPrinterObserverWorker* const worker = Start(false, {u"Alpha"});
    Observed(1);
    SetStatus(u"Alpha");
    const std::vector<Report> reports = m_controller.WaitFor(1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].kind, Report::Failed);
    // The address is compared but not followed, since the worker may already be deleted.
    EXPECT_EQ(reports[0].worker, worker);
    m_worker = nullptr;  // it deletes itself
    EXPECT_TRUE(Eventually([&] { return m_count->Count() == 0; }));
}

// Initialize gives null when either listener is missing, whichever of the two it is.
TEST(WorkerCreation, NeedsBothListeners)
{
    FakeAllListener listener;
    EXPECT_EQ(CPrinterObserverWorker::Initialize(nullptr, &listener), nullptr);
    EXPECT_EQ(CPrinterObserverWorker::Initialize(&listener, nullptr), nullptr);
}

// ---- How many printers a worker takes. The printers need not exist: a printer that cannot be
// opened keeps its slot.

struct CapacityCase {
    const char* what;
    bool printServer;
    int offered;
    // TRUE when at least one slot was filled, not when all printers fitted: 63 offered gives TRUE
    // with one left, while nothing offered gives FALSE.
    BOOL result;
    std::size_t slots;  // the print server's included
    int left;           // records the worker did not take
    friend void PrintTo(const CapacityCase& c, std::ostream* os) { *os << c.what; }
};

// Built on the bare spooler fixture, since the offered printers need not exist on the machine.
class WorkerCapacity : public spoolertest::SpoolerFixture, public ::testing::WithParamInterface<CapacityCase> {
protected:
    void TearDown() override
    {
        if (m_worker != nullptr) m_worker->Stop();
        EXPECT_TRUE(Eventually([&] { return m_count->Count() == 0; }));
        SpoolerFixture::TearDown();
    }

    FakeAllListener m_controller;
    CObserverWorkerCount m_count = std::make_shared<Orvalis::System::Types::CWorkerCounter>();
    CPrinterObserverWorker* m_worker = nullptr;
};

TEST_P(WorkerCapacity, TakesWhatFitsInto62Slots)
{
    const CapacityCase& c = GetParam();
    m_worker = CPrinterObserverWorker::Initialize(&m_controller, &m_controller, m_count);
    ASSERT_NE(m_worker, nullptr);
    Records records;
    for (int i = 1; i <= c.offered; ++i) records.Add(i, u"Ghost " + platform::Utf8ToUtf16(std::to_string(i)));
    auto list = records.List();
    // With the print server, 62 printers would need 63 slots: one goes to the server, 61 to the
    // printers, and the record with ID 62 stays in the list.
    EXPECT_EQ(m_worker->AddPrinters(list.get(), c.printServer ? TRUE : FALSE), c.result);
    EXPECT_EQ(list->GetCount(), c.left);

    // No wait is needed, because the slots are there once AddPrinters returns, observed or not.
    const auto slots = m_worker->GetSlots();
    ASSERT_EQ(slots.size(), c.slots);
    if (c.printServer && !slots.empty()) {
        EXPECT_EQ(slots[0].printer.dwPrinterId, QV_PRINT_SERVER_SLOT_ID);
    }
    DWORD expectedId = 1;
    // Printers keep the order of the list. With the print server in slot 0, slot k holds ID k;
    // without it, ID k + 1.
    for (std::size_t k = c.printServer ? 1 : 0; k < slots.size(); ++k) {
        EXPECT_EQ(slots[k].printer.dwPrinterId, expectedId++) << "slot " << k;
    }

    // A worker whose slots are all used refuses more and leaves the list alone.
    if (slots.size() == CPrinterObserverWorker::kMaxSlots) {
        Records more;
        more.Add(100, u"One more");
        auto extra = more.List();
        EXPECT_FALSE(m_worker->AddPrinters(extra.get(), FALSE));
        EXPECT_EQ(extra->GetCount(), 1);
        EXPECT_EQ(m_worker->GetSlots().size(), c.slots);
    }
}

INSTANTIATE_TEST_SUITE_P(Observer, WorkerCapacity,
                         ::testing::Values(CapacityCase{"62 printers fill a worker", false, 62, TRUE, 62, 0},
                                           CapacityCase{"a 63rd printer is left over", false, 63, TRUE, 62, 1},
                                           CapacityCase{"the print server leaves room for 61", true, 62, TRUE, 62, 1},
                                           CapacityCase{"the print server alone", true, 0, TRUE, 1, 0},
                                           CapacityCase{"nothing offered", false, 0, FALSE, 0, 0}),
                         testsupport::CaseName());

// ---- A printer that cannot be observed at first keeps its slot and is tried again at the next
// update; the others are observed meanwhile.

struct SetUpFaultCase {
    const char* what;
    // The spooler call that is made to fail for Alpha during set-up.
    spooler::faults::Call call;
    friend void PrintTo(const SetUpFaultCase& c, std::ostream* os) { *os << c.what; }
};

class WorkerSetUpFault : public WorkerTest, public ::testing::WithParamInterface<SetUpFaultCase> {};

TEST_P(WorkerSetUpFault, ThePrinterIsTriedAgainAtTheNextUpdate)
{
    // The fault is in place before the worker starts, so that it hits Alpha's first set-up.
    spooler::faults::FailCall(GetParam().call, ERROR_ACCESS_DENIED, {u"Alpha", 0, 1});
    Start(false, {u"Alpha", u"Beta"});
    // One observed slot means that Beta is ready while Alpha still holds its slot.
    Observed(1);
    const auto slots = m_worker->GetSlots();
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_FALSE(slots[0].observed) << "Alpha";
    EXPECT_TRUE(slots[1].observed) << "Beta";
    SetStatus(u"Beta");
    // Beta's report is awaited before the update, which shows that Alpha's failure does not hold
    // up the other printer and fixes the order of the final reports.
    ASSERT_EQ(m_controller.WaitFor(1).size(), 1u);

    // Adding Gamma is the update that has Alpha tried again; the test does not offer Alpha a
    // second time.
    Add({u"Gamma"});
    EXPECT_EQ(Observed(3), (std::vector<std::u16string>{u"Alpha", u"Beta", u"Gamma"}));
    SetStatus(u"Alpha");
    // Alpha is back in its first slot and reports under its old ID 1.
    EXPECT_EQ(m_controller.WaitFor(2), (std::vector<Report>{Changed(2, u"Beta"), Changed(1, u"Alpha")}));
}

// The two cases fail at successive steps: opening the printer, and asking for its notification
// once it is open.
INSTANTIATE_TEST_SUITE_P(Observer, WorkerSetUpFault,
                         ::testing::Values(SetUpFaultCase{"the printer does not open", spooler::faults::Call::OpenPrinter},
                                           SetUpFaultCase{"its notification is refused",
                                                          spooler::faults::Call::FindFirstPrinterChangeNotification}),
                         testsupport::CaseName());

}  // namespace
