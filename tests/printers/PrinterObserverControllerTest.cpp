// The observer controller: its queue in which reports of one printer merge, the delivery after the
// quiet period, a listener that is not ready, how printers are spread over workers, and workers that
// are still on their way while the controller goes.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Spooler.h"
#include "printers/observation/PrinterObserverController.h"
#include "tests/printers/ObserverTestSupport.h"
#include "tests/support/BoundedThread.h"
#include "tests/support/CaseName.h"

using namespace observertest;
namespace spooler = platform::spooler;

namespace {

// Long enough that no delivery comes while a test is still reporting; the test then shortens it.
constexpr DWORD kHold = 3600 * 1000;
constexpr DWORD kShort = 20;

class ControllerTest : public spoolertest::SpoolerFixture {
protected:
    void SetUp() override
    {
        SpoolerFixture::SetUp();
        m_controller = std::make_unique<CPrinterObserverController>();
    }

    void TearDown() override
    {
        m_controller.reset();
        EXPECT_EQ(CPrinterObserverWorker::GetRunningCount(), 0) << "the controller waited for its workers";
        SpoolerFixture::TearDown();
    }

    // Observes a printer that does not exist: its worker waits on a placeholder and never reports, so
    // every report the listener sees is one the test made.
    void StartQuiet(DWORD quietPeriod)
    {
        m_controller->SetQuietPeriod(quietPeriod);
        m_records.Add(1, u"Nowhere");
        ASSERT_TRUE(m_controller->StartObserve(m_records.List().get(), false, &m_observer));
    }

    // Reports as a worker would.
    void Feed(const Report& r)
    {
        switch (r.kind) {
        case Report::Changed:
            m_controller->PrinterChanged(r.id, r.name == u"(null)" ? nullptr : r.name.c_str(),
                                         r.newName ? r.newName->c_str() : nullptr, r.rootCause);
            break;
        case Report::Added: m_controller->PrinterAdded(); break;
        case Report::Removed: m_controller->PrinterRemoved(); break;
        default: FAIL() << "not a worker's report";
        }
    }

    FakeAllListener m_observer;
    std::unique_ptr<CPrinterObserverController> m_controller;
    Records m_records;
};

// ---- The queue.

struct QueueCase {
    const char* what;
    std::vector<Report> reported;
    std::vector<Report> delivered;  // an addition always ends the reports: it is what makes the delivery
    friend void PrintTo(const QueueCase& c, std::ostream* os) { *os << c.what; }
};

class ControllerQueue : public ControllerTest, public ::testing::WithParamInterface<QueueCase> {};

TEST_P(ControllerQueue, ReportsOfOnePrinterMergeWhileTheyWait)
{
    StartQuiet(kHold);
    for (const Report& r : GetParam().reported) Feed(r);
    m_controller->SetQuietPeriod(kShort);
    m_controller->PrinterAdded();
    const std::vector<Report>& expected = GetParam().delivered;
    EXPECT_EQ(m_observer.WaitFor(expected.size()), expected);
}

const Report kAdded = Simple(Report::Added);
const Report kRemoved = Simple(Report::Removed);

INSTANTIATE_TEST_SUITE_P(
    Observer, ControllerQueue,
    ::testing::Values(
        QueueCase{"three reports of one printer are one", {Changed(5, u"P"), Changed(5, u"P"), Changed(5, u"P")},
                  {Changed(5, u"P"), kAdded}},
        QueueCase{"a new name merges into the waiting report, which keeps its root cause",
                  {Changed(5, u"P", std::nullopt, 7), Changed(5, u"P", u"Q", QV_ROOT_CAUSE_NONE)},
                  {Changed(5, u"P", u"Q", 7), kAdded}},
        QueueCase{"a report under the new name is one of its own", {Changed(5, u"P", u"Q"), Changed(5, u"Q")},
                  {Changed(5, u"P", u"Q"), Changed(5, u"Q"), kAdded}},
        QueueCase{"names differing in case are two printers", {Changed(5, u"P"), Changed(5, u"p")},
                  {Changed(5, u"P"), Changed(5, u"p"), kAdded}},
        QueueCase{"one name under two IDs is two printers", {Changed(5, u"P"), Changed(6, u"P")},
                  {Changed(5, u"P"), Changed(6, u"P"), kAdded}},
        QueueCase{"an empty new name is no new name", {Changed(5, u"P", u"")}, {Changed(5, u"P"), kAdded}},
        QueueCase{"a report without a name is dropped", {Changed(5, u"(null)")}, {kAdded}},
        QueueCase{"additions and removals go out once each, the addition first", {kRemoved, kAdded, kRemoved},
                  {kAdded, kRemoved}}),
    testsupport::CaseName());

TEST_F(ControllerTest, ReportsWaitWhileTheListenerIsNotReady)
{
    StartQuiet(kShort);
    m_observer.SetReady(false);
    Feed(Changed(5, u"P"));
    ASSERT_TRUE(m_observer.WaitForReadyAsked(1));
    EXPECT_TRUE(m_observer.Reports().empty()) << "nothing goes to a listener that is not ready";
    m_observer.SetReady(true);
    Feed(Changed(6, u"Q"));
    EXPECT_EQ(m_observer.WaitFor(2), (std::vector<Report>{Changed(5, u"P"), Changed(6, u"Q")}));
}

TEST_F(ControllerTest, StoppingForgetsTheWaitingReports)
{
    StartQuiet(kHold);
    Feed(Changed(5, u"P"));
    Feed(kRemoved);
    m_controller->StopObserve();
    EXPECT_EQ(m_controller->GetWorkerCount(), 0);
    StartQuiet(kShort);
    Feed(Changed(6, u"Q"));
    EXPECT_EQ(m_observer.WaitFor(1), (std::vector<Report>{Changed(6, u"Q")}));
    EXPECT_EQ(m_observer.Reports().size(), 1u);
}

// The printer list restarts the observation from within its handlers, that is on the controller's
// own thread: the delivery holds no lock of the controller, and the thread goes on delivering.
TEST_F(ControllerTest, ADeliveryMayRestartTheObservationFromTheControllersThread)
{
    std::atomic<int> restarts{0};
    m_observer.OnChange([&] {
        auto list = m_records.List();
        if (m_controller->StartObserve(list.get(), true, &m_observer)) ++restarts;
    });
    StartQuiet(kShort);
    Feed(Changed(5, u"P"));
    ASSERT_EQ(m_observer.WaitFor(1).size(), 1u);
    Feed(Changed(6, u"Q"));
    EXPECT_EQ(m_observer.WaitFor(2), (std::vector<Report>{Changed(5, u"P"), Changed(6, u"Q")}));
    EXPECT_EQ(restarts.load(), 2);
    EXPECT_EQ(m_controller->GetWorkerCount(), 1);
}

// ---- A start that fails. The printer list starts the observation while it holds its list lock, and
// the controller's thread may be delivering to it at that moment, waiting for that very lock.

// Its workers cannot be made while `failWorkers` is set.
class FailingController : public CPrinterObserverController {
public:
    std::atomic<bool> failWorkers{false};

protected:
    CPrinterObserverWorker* CreateWorker() override
    {
        return failWorkers ? nullptr : CPrinterObserverController::CreateWorker();
    }
};

TEST_F(ControllerTest, AFailedStartDoesNotWaitForADeliveryHeldUpByTheCallersLock)
{
    auto owned = std::make_unique<FailingController>();
    FailingController& controller = *owned;
    m_controller = std::move(owned);

    std::mutex listLock;  // stands for the printer list's lock
    std::mutex entered;
    std::condition_variable enteredChanged;
    bool delivering = false;
    m_observer.OnChange([&] {
        {
            std::lock_guard<std::mutex> hold(entered);
            delivering = true;
            enteredChanged.notify_all();
        }
        std::lock_guard<std::mutex> wait(listLock);
    });
    StartQuiet(kShort);

    testsupport::BoundedThread caller([&] {
        std::lock_guard<std::mutex> hold(listLock);
        Feed(Changed(5, u"P"));
        {
            std::unique_lock<std::mutex> wait(entered);
            ASSERT_TRUE(enteredChanged.wait_for(wait, kPatience, [&] { return delivering; })) << "the delivery began";
        }
        controller.failWorkers = true;
        auto list = m_records.List();
        EXPECT_FALSE(controller.StartObserve(list.get(), true, &m_observer));
        EXPECT_EQ(controller.GetWorkerCount(), 0);
    });
    caller.Await("A failed start of the observer controller");
    EXPECT_EQ(m_observer.WaitFor(1), (std::vector<Report>{Changed(5, u"P")})) << "the delivery went through";

    controller.failWorkers = false;
    auto list = m_records.List();
    ASSERT_TRUE(controller.StartObserve(list.get(), false, &m_observer));
    Feed(Changed(6, u"Q"));
    EXPECT_EQ(m_observer.WaitFor(2), (std::vector<Report>{Changed(5, u"P"), Changed(6, u"Q")}))
        << "the thread kept after the failed start delivers";
}

// ---- Workers: 62 slots each, the print server in the first worker's first slot. The printers need
// not exist for this.

struct SpreadCase {
    const char* what;
    int printers;  // -1: no list at all
    bool addRemove;
    bool started;
    std::vector<std::size_t> slotsPerWorker;
    friend void PrintTo(const SpreadCase& c, std::ostream* os) { *os << c.what; }
};

class ControllerSpread : public ControllerTest, public ::testing::WithParamInterface<SpreadCase> {};

TEST_P(ControllerSpread, EachWorkerTakes62Slots)
{
    const SpreadCase& c = GetParam();
    for (int i = 1; i <= c.printers; ++i) m_records.Add(i, u"Ghost " + platform::Utf8ToUtf16(std::to_string(i)));
    auto list = m_records.List();
    EXPECT_EQ(m_controller->StartObserve(c.printers < 0 ? nullptr : list.get(), c.addRemove, &m_observer), c.started);
    EXPECT_EQ(list->GetCount(), std::max(c.printers, 0)) << "the caller's list stays as it was";

    const auto workers = m_controller->GetWorkerSlots();
    EXPECT_EQ(SlotCounts(workers), c.slotsPerWorker);
    DWORD expectedId = 1;
    for (std::size_t w = 0; w < workers.size(); ++w) {
        for (std::size_t k = 0; k < workers[w].size(); ++k) {
            const DWORD id = workers[w][k].printer.dwPrinterId;
            if (c.addRemove && w == 0 && k == 0) {
                EXPECT_EQ(id, QV_PRINT_SERVER_SLOT_ID) << "the print server comes first";
            } else {
                EXPECT_EQ(id, expectedId++) << "worker " << w << " slot " << k;
            }
        }
    }
    m_controller->StopObserve();
    EXPECT_EQ(m_controller->GetWorkerCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Observer, ControllerSpread,
    ::testing::Values(SpreadCase{"124 printers and the print server", 124, true, true, {62, 62, 1}},
                      SpreadCase{"124 printers", 124, false, true, {62, 62}},
                      SpreadCase{"62 printers and the print server", 62, true, true, {62, 1}},
                      SpreadCase{"61 printers and the print server", 61, true, true, {62}},
                      SpreadCase{"the print server alone", -1, true, true, {1}},
                      SpreadCase{"nothing to observe", -1, false, true, {}},
                      SpreadCase{"an empty list", 0, true, false, {}}),
    testsupport::CaseName());

TEST_F(ControllerTest, AStartWithoutListenerFails)
{
    m_records.Add(1, u"Nowhere");
    EXPECT_FALSE(m_controller->StartObserve(m_records.List().get(), true, nullptr));
    EXPECT_EQ(m_controller->GetWorkerCount(), 0);
}

// ---- Going away while workers are busy: each worker reports to the controller until it has left its
// loop, and a worker stopped in the middle of its set-up reports a failure on its way out. The
// controller must outlive all of that (AddressSanitizer sees it otherwise).

class ControllerLifetime : public ControllerTest {
protected:
    void SetUp() override
    {
        ControllerTest::SetUp();
        for (int i = 1; i <= kPrinters; ++i) {
            const std::u16string name = u"Busy " + platform::Utf8ToUtf16(std::to_string(i));
            AddLocal(name);
            m_records.Add(i, name);
        }
    }

    static constexpr int kPrinters = 12;
};

TEST_F(ControllerLifetime, GoingAwayDuringTheWorkersSetUp)
{
    for (int round = 0; round < 3; ++round) {
        auto list = m_records.List();
        ASSERT_TRUE(m_controller->StartObserve(list.get(), true, &m_observer));
        m_controller.reset();
        EXPECT_EQ(CPrinterObserverWorker::GetRunningCount(), 0) << "round " << round;
        m_controller = std::make_unique<CPrinterObserverController>();
    }
}

TEST_F(ControllerLifetime, GoingAwayWhileTheWorkersReport)
{
    m_controller->SetQuietPeriod(kShort);
    auto list = m_records.List();
    ASSERT_TRUE(m_controller->StartObserve(list.get(), true, &m_observer));
    ASSERT_TRUE(Eventually([&] { return ObservedCount(m_controller->GetWorkerSlots()) == kPrinters + 1; }));
    std::atomic<bool> done{false};
    std::thread machine([&] {
        for (DWORD status = 0; !done.load(); status ^= PRINTER_STATUS_OFFLINE) {
            for (int i = 1; i <= kPrinters && !done.load(); ++i) {
                spooler::SetPrinterStatus(u"Busy " + platform::Utf8ToUtf16(std::to_string(i)), status);
            }
        }
    });
    // Some reports have made it through the whole chain, so the workers are busy reporting.
    m_observer.WaitFor(3);
    m_controller.reset();
    EXPECT_EQ(CPrinterObserverWorker::GetRunningCount(), 0);
    done = true;
    machine.join();
}

}  // namespace
