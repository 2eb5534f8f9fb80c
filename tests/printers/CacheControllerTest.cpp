// The property cache: fetches on cache workers against fixture printers of the spooler, held inside
// their driver by gates so that the controller's states can be looked at while fetches run; the
// listener is a recorder standing in for the printer list.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/files/AdvancedMemFile.h"
#include "platform/SpoolerFaults.h"
#include "printers/PrinterProperty.h"
#include "printers/observation/CacheController.h"
#include "printers/observation/CacheWorker.h"
#include "tests/printers/PropertyTestSupport.h"
#include "tests/support/CaseName.h"

using namespace proptest;
namespace faults = platform::spooler::faults;

namespace {

// A safety net for waits on other threads, so a broken controller fails the test instead of hanging it.
constexpr auto kPatience = std::chrono::seconds(60);
constexpr DWORD kPatienceMs = 60000;

const std::u16string kDriver = u"Fixture Laser";

struct Delivery {
    DWORD id = 0;
    std::u16string name;
    std::string blob;
};

// Stands in for the printer list: keeps a copy of every blob it is handed, as the list does.
class RecordingListener : public CCacheEventListener {
public:
    void UpdateCacheEntry(DWORD printerId, const CString& printerName, const CPrinterProperty& properties) override
    {
        CAdvMemFile copy;
        copy = properties;
        Delivery delivery{printerId, printerName.Str(), BytesOf(copy)};
        if (onUpdate) onUpdate(printerId);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_deliveries.push_back(std::move(delivery));
        m_changed.notify_all();
    }

    // False when fewer than `count` deliveries came within the patience.
    bool WaitFor(size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kPatience, [&] { return m_deliveries.size() >= count; });
    }
    std::vector<Delivery> Deliveries()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_deliveries;
    }
    std::vector<DWORD> Ids()
    {
        std::vector<DWORD> ids;
        for (const auto& d : Deliveries()) ids.push_back(d.id);
        return ids;
    }
    size_t Count() { return Deliveries().size(); }

    // Runs inside UpdateCacheEntry, on the worker's thread, before the delivery is recorded.
    std::function<void(DWORD)> onUpdate;

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Delivery> m_deliveries;
};

CPrinterInfo Record(int id, const std::u16string& name)
{
    CPrinterInfo info;
    info.m_nPrinterID = id;
    info.m_strName = name;
    info.m_strDriver = kDriver;
    info.m_bEnabled = 1;
    return info;
}

// The caller's list of printers to fetch, built in place.
class Printers {
public:
    Printers(std::initializer_list<const CPrinterInfo*> records)
    {
        for (const CPrinterInfo* r : records) m_list.AddTail(r);
    }
    operator const CPrinterInfoPtrList&() const { return m_list; }

private:
    CPrinterInfoPtrList m_list;
};

std::vector<DWORD> Sorted(std::vector<DWORD> ids)
{
    std::sort(ids.begin(), ids.end());
    return ids;
}

class CacheTest : public PropertyTest {
protected:
    void TearDown() override
    {
        // Held fetches go on and every worker is gone before the state directory is.
        faults::Clear();
        CCacheWorker::WaitForPendigWorkers();
        PropertyTest::TearDown();
    }

    // Spooler printers of the fixture driver, and their records with IDs 1, 2, ... in that order.
    void AddPrinters(const std::vector<std::u16string>& names)
    {
        for (const auto& name : names) {
            AddPrinter(name, FixtureProfile(kDriver, true, true));
            m_records.push_back(Record(static_cast<int>(m_records.size()) + 1, name));
        }
    }
    const CPrinterInfo* R(size_t id) const { return &m_records.at(id - 1); }

    // Fetches for the printer stop inside its driver until the gate is released.
    static std::shared_ptr<faults::DriverGate> Hold(const std::u16string& printer)
    {
        return faults::HangDriver(faults::Call::DeviceCapabilities, {printer});
    }
    static void Entered(const std::shared_ptr<faults::DriverGate>& gate)
    {
        ASSERT_TRUE(gate->WaitUntilEntered(1, kPatienceMs)) << "the fetch did not reach the driver";
    }

    std::vector<CPrinterInfo> m_records;
    RecordingListener m_listener;
    CCacheController m_controller;
};

// ---- What a fetch delivers.

struct EntryCase {
    const char* what;
    bool list;
    friend void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.what; }
};

class CacheEntryPoint : public CacheTest, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(CacheEntryPoint, DeliversWhatADirectRequestBuilds)
{
    AddPrinters({u"Office"});
    const BOOL started = GetParam().list ? m_controller.RequestProperties(Printers({R(1)}), &m_listener, TRUE)
                                         : m_controller.RequestProperties(R(1), &m_listener);
    ASSERT_TRUE(started) << TraceDump();
    ASSERT_TRUE(m_listener.WaitFor(1)) << TraceDump();

    CPrinterProperty direct;
    ASSERT_TRUE(direct.Request(u"Office", 1, FALSE, PropertyRequestOptions::Everything()));
    const Delivery d = m_listener.Deliveries().at(0);
    EXPECT_EQ(d.id, 1u);
    EXPECT_EQ(d.name, u"Office");
    EXPECT_EQ(d.blob, BytesOf(direct));
    CCacheWorker::WaitForPendigWorkers();
    EXPECT_EQ(m_controller.GetActiveWorkerCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cache, CacheEntryPoint,
                         ::testing::Values(EntryCase{"single printer", false}, EntryCase{"list of printers", true}),
                         testsupport::CaseName{});

TEST_F(CacheTest, PostScriptPrinterIsFetchedAsZippedPpd)
{
    AddPrinters({u"Office"});
    const std::string path = m_state.Path() + "/office.ppd";
    std::ofstream(path, std::ios::binary) << "*PPD-Adobe: \"4.3\"\n";
    SetMachineValue(kClientKey, QV_PPD_FILE_VALUE, platform::W(path));
    m_records[0].m_bPostScript = 1;

    ASSERT_TRUE(m_controller.RequestProperties(R(1), &m_listener));
    ASSERT_TRUE(m_listener.WaitFor(1)) << TraceDump();
    const std::string blob = m_listener.Deliveries().at(0).blob;
    ASSERT_GT(blob.size(), 17u);
    EXPECT_EQ(blob.substr(4, 13), Dword(0) + Dword(0) + "QVPPD");
}

TEST_F(CacheTest, FailedFetchIsReportedAsFailedAndFreesItsWorker)
{
    AddPrinters({u"Office"});
    const CPrinterInfo missing = Record(7, u"Gone");  // the spooler has no such printer
    m_controller.SetMaxWorkerCount(1);

    ASSERT_TRUE(m_controller.RequestProperties(Printers({&missing, R(1)}), &m_listener, TRUE));
    ASSERT_TRUE(m_listener.WaitFor(1)) << TraceDump();
    CCacheWorker::WaitForPendigWorkers();
    EXPECT_EQ(m_listener.Ids(), std::vector<DWORD>{1}) << "a failed fetch delivers nothing";
    EXPECT_TRUE(Traced("Worker has notified failure."));
    EXPECT_EQ(m_controller.GetActiveWorkerCount() + m_controller.GetPendingRequestCount(), 0);
}

// ---- Arguments, blocked and cached printers.

struct ArgumentCase {
    const char* what;
    BOOL (*request)(CCacheController&, CCacheEventListener*, std::vector<CPrinterInfo>&);
    BOOL expected;
    size_t deliveries;
    const char* traced;
    friend void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.what; }
};

class CacheRequestArguments : public CacheTest, public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(CacheRequestArguments, AnswerAndWhatIsFetched)
{
    const ArgumentCase& c = GetParam();
    AddPrinters({u"Office"});
    EXPECT_EQ(c.request(m_controller, &m_listener, m_records), c.expected) << TraceDump();
    CCacheWorker::WaitForPendigWorkers();
    EXPECT_EQ(m_listener.Count(), c.deliveries);
    EXPECT_EQ(m_controller.GetActiveWorkerCount() + m_controller.GetCancelledWorkerCount() +
                  m_controller.GetPendingRequestCount(),
              0);
    if (c.traced != nullptr) {
        EXPECT_TRUE(Traced(c.traced)) << TraceDump();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cache, CacheRequestArguments,
    ::testing::Values(
        ArgumentCase{"single null record",
                     [](CCacheController& c, CCacheEventListener* l, std::vector<CPrinterInfo>&) {
                         return c.RequestProperties(static_cast<const CPrinterInfo*>(nullptr), l);
                     },
                     FALSE, 0, nullptr},
        ArgumentCase{"single null listener",
                     [](CCacheController& c, CCacheEventListener*, std::vector<CPrinterInfo>& r) {
                         return c.RequestProperties(&r[0], nullptr);
                     },
                     FALSE, 0, nullptr},
        ArgumentCase{"list null listener",
                     [](CCacheController& c, CCacheEventListener*, std::vector<CPrinterInfo>& r) {
                         return c.RequestProperties(Printers({&r[0]}), nullptr, TRUE);
                     },
                     FALSE, 0, nullptr},
        ArgumentCase{"empty list",
                     [](CCacheController& c, CCacheEventListener* l, std::vector<CPrinterInfo>&) {
                         return c.RequestProperties(CPrinterInfoPtrList{}, l, TRUE);
                     },
                     FALSE, 0, nullptr},
        ArgumentCase{"single blocked printer",
                     [](CCacheController& c, CCacheEventListener* l, std::vector<CPrinterInfo>& r) {
                         r[0].m_bBlocked = 1;
                         return c.RequestProperties(&r[0], l);
                     },
                     TRUE, 0,
                     "Skipping request for printer properties because of block list (Id=1 Printer='Office') ..."},
        ArgumentCase{"single cached printer is fetched again",
                     [](CCacheController& c, CCacheEventListener* l, std::vector<CPrinterInfo>& r) {
                         r[0].m_bCached = 1;
                         return c.RequestProperties(&r[0], l);
                     },
                     TRUE, 1, nullptr},
        ArgumentCase{"list of blocked and cached printers only",
                     [](CCacheController& c, CCacheEventListener* l, std::vector<CPrinterInfo>& r) {
                         CPrinterInfo blocked = r[0];
                         blocked.m_bBlocked = 1;
                         r[0].m_bCached = 1;
                         return c.RequestProperties(Printers({&blocked, &r[0]}), l, TRUE);
                     },
                     TRUE, 0, "Property requests successfully started (active worker=0/canceled worker=0/pending jobs=0)"},
        ArgumentCase{"list with a null entry",
                     [](CCacheController& c, CCacheEventListener* l, std::vector<CPrinterInfo>& r) {
                         return c.RequestProperties(Printers({nullptr, &r[0]}), l, TRUE);
                     },
                     TRUE, 1, nullptr},
        ArgumentCase{"printer without a name",
                     [](CCacheController& c, CCacheEventListener* l, std::vector<CPrinterInfo>& r) {
                         r[0].m_strName.Empty();
                         return c.RequestProperties(&r[0], l);
                     },
                     FALSE, 0, "RequestProps failed: illegal null pointer or empty printer name."},
        ArgumentCase{"worker without a controller",
                     [](CCacheController&, CCacheEventListener*, std::vector<CPrinterInfo>& r) {
                         return CCacheWorker::RequestProps(&r[0], nullptr) != nullptr ? TRUE : FALSE;
                     },
                     FALSE, 0, "RequestProps failed: illegal null pointer among parameters."}),
    testsupport::CaseName{});

// ---- The maximum and the queue.

TEST_F(CacheTest, QueuedRequestsStartOldestFirstWithinTheMaximum)
{
    AddPrinters({u"A", u"B", u"C", u"D"});
    auto a = Hold(u"A"), b = Hold(u"B"), c = Hold(u"C"), d = Hold(u"D");
    m_controller.SetMaxWorkerCount(2);

    ASSERT_TRUE(m_controller.RequestProperties(Printers({R(1), R(2), R(3), R(4)}), &m_listener, TRUE));
    Entered(a);
    Entered(b);
    EXPECT_EQ(m_controller.GetActiveWorkerCount(), 2);
    EXPECT_EQ(m_controller.GetPendingRequestCount(), 2);

    a->Release();
    Entered(c);
    EXPECT_EQ(m_listener.Ids(), std::vector<DWORD>{1});
    EXPECT_EQ(m_controller.GetPendingRequestCount(), 1);
    EXPECT_EQ(d->Entered(), 0u) << "the newest request started before an older one";

    b->Release();
    c->Release();
    d->Release();
    ASSERT_TRUE(m_listener.WaitFor(4)) << TraceDump();
    EXPECT_EQ(Sorted(m_listener.Ids()), (std::vector<DWORD>{1, 2, 3, 4}));
}

TEST_F(CacheTest, ListRequestStartsNoSecondWorkerForARunningPrinter)
{
    AddPrinters({u"A"});
    auto a = Hold(u"A");
    ASSERT_TRUE(m_controller.RequestProperties(Printers({R(1)}), &m_listener, TRUE));
    Entered(a);
    ASSERT_TRUE(m_controller.RequestProperties(Printers({R(1)}), &m_listener, TRUE));
    EXPECT_EQ(m_controller.GetActiveWorkerCount(), 1);
    EXPECT_EQ(m_controller.GetPendingRequestCount(), 0);

    a->Release();
    CCacheWorker::WaitForPendigWorkers();
    EXPECT_EQ(m_listener.Ids(), std::vector<DWORD>{1});
}

TEST_F(CacheTest, QueuedRecordOfAStillRunningPrinterIsDropped)
{
    AddPrinters({u"A", u"B", u"C"});
    auto a = Hold(u"A"), b = Hold(u"B"), c = Hold(u"C");
    m_controller.SetMaxWorkerCount(2);
    ASSERT_TRUE(m_controller.RequestProperties(Printers({R(1), R(2)}), &m_listener, TRUE));
    Entered(a);
    Entered(b);
    // No worker is free, so A is queued although its fetch runs.
    ASSERT_TRUE(m_controller.RequestProperties(Printers({R(1), R(3)}), &m_listener, TRUE));
    EXPECT_EQ(m_controller.GetPendingRequestCount(), 2);

    b->Release();
    Entered(c);
    EXPECT_EQ(m_controller.GetPendingRequestCount(), 0);
    EXPECT_EQ(m_controller.GetActiveWorkerCount(), 2);

    a->Release();
    c->Release();
    CCacheWorker::WaitForPendigWorkers();
    EXPECT_EQ(Sorted(m_listener.Ids()), (std::vector<DWORD>{1, 2, 3})) << "A is fetched once";
}

// ---- Cancelling.

TEST_F(CacheTest, SingleRequestReplacesARunningFetch)
{
    AddPrinters({u"A"});
    auto a = Hold(u"A");
    ASSERT_TRUE(m_controller.RequestProperties(R(1), &m_listener));
    Entered(a);
    ASSERT_TRUE(m_controller.RequestProperties(R(1), &m_listener));
    EXPECT_EQ(m_controller.GetCancelledWorkerCount(), 1);
    EXPECT_EQ(m_controller.GetActiveWorkerCount(), 1);

    a->Release();
    CCacheWorker::WaitForPendigWorkers();
    EXPECT_EQ(m_listener.Ids(), std::vector<DWORD>{1}) << "the replaced fetch's result came through";
    EXPECT_EQ(m_controller.GetCancelledWorkerCount() + m_controller.GetActiveWorkerCount(), 0);
}

TEST_F(CacheTest, CancelledWorkersHoldTheirPlacesAndTheirResultsAreDropped)
{
    AddPrinters({u"A", u"B", u"C", u"D"});
    auto a = Hold(u"A"), b = Hold(u"B");
    m_controller.SetMaxWorkerCount(2);
    ASSERT_TRUE(m_controller.RequestProperties(Printers({R(1), R(2), R(4)}), &m_listener, TRUE));
    Entered(a);
    Entered(b);
    m_controller.Cancel();
    EXPECT_EQ(m_controller.GetCancelledWorkerCount(), 2);
    EXPECT_EQ(m_controller.GetPendingRequestCount(), 0) << "Cancel keeps queued requests";

    // Both places are still taken by the cancelled fetches.
    ASSERT_TRUE(m_controller.RequestProperties(R(3), &m_listener));
    EXPECT_EQ(m_controller.GetActiveWorkerCount(), 0);
    EXPECT_EQ(m_controller.GetPendingRequestCount(), 1);

    // The first cancelled fetch to report frees its place for the later request.
    a->Release();
    ASSERT_TRUE(m_listener.WaitFor(1)) << TraceDump();
    b->Release();
    CCacheWorker::WaitForPendigWorkers();
    EXPECT_EQ(m_listener.Ids(), std::vector<DWORD>{3});
    EXPECT_EQ(m_controller.GetCancelledWorkerCount(), 0);
}

TEST_F(CacheTest, ListRequestWithoutKeepRunningCancelsFirst)
{
    AddPrinters({u"A", u"B"});
    auto a = Hold(u"A");
    ASSERT_TRUE(m_controller.RequestProperties(Printers({R(1)}), &m_listener, TRUE));
    Entered(a);
    ASSERT_TRUE(m_controller.RequestProperties(Printers({R(2)}), &m_listener, FALSE));
    ASSERT_TRUE(m_listener.WaitFor(1)) << TraceDump();

    a->Release();
    CCacheWorker::WaitForPendigWorkers();
    EXPECT_EQ(m_listener.Ids(), std::vector<DWORD>{2});
}

// ---- The listener's call.

TEST_F(CacheTest, ListenerIsCalledOutsideTheLockAndMayRequestAgain)
{
    AddPrinters({u"A", u"B"});
    bool lockFree = false;
    BOOL requested = FALSE;
    m_listener.onUpdate = [&](DWORD id) {
        if (id != 1) return;
        // Another thread, as the printer list's service thread would be, must get the lock now.
        lockFree = std::async(std::launch::async, [&] {
                       CCriticalSection& lock = m_controller.GetLock();
                       const BOOL taken = lock.Lock(0);
                       if (taken) lock.Unlock();
                       return taken != FALSE;
                   }).get();
        requested = m_controller.RequestProperties(R(2), &m_listener);
    };

    ASSERT_TRUE(m_controller.RequestProperties(R(1), &m_listener));
    ASSERT_TRUE(m_listener.WaitFor(2)) << TraceDump();
    EXPECT_TRUE(lockFree) << "the controller's lock was held during UpdateCacheEntry";
    EXPECT_TRUE(requested);
    EXPECT_EQ(m_listener.Ids(), (std::vector<DWORD>{1, 2}));
}

// ---- Waiting for the workers at shut-down.

TEST_F(CacheTest, WaitingForWorkersReturnsOnlyAfterEveryReport)
{
    CCacheWorker::WaitForPendigWorkers();  // none there: returns at once
    AddPrinters({u"A", u"B", u"C", u"D", u"E"});
    ASSERT_TRUE(m_controller.RequestProperties(Printers({R(1), R(2), R(3), R(4), R(5)}), &m_listener, TRUE));
    // Straight after the start, before any worker may have reached its work.
    CCacheWorker::WaitForPendigWorkers();
    EXPECT_EQ(m_listener.Count(), 5u);
    EXPECT_EQ(CCacheWorker::GetPendingWorkerCount(), 0);
    EXPECT_EQ(m_controller.GetActiveWorkerCount(), 0);
}

// ---- Destroying the controller while its workers still run.

TEST_F(CacheTest, DestroyingTheControllerWaitsForAReportInProgress)
{
    AddPrinters({u"A", u"B"});
    auto a = Hold(u"A");
    std::promise<void> inCall;
    std::promise<void> leaveCall;
    std::shared_future<void> leave = leaveCall.get_future().share();
    std::atomic<bool> callReturned{false};
    m_listener.onUpdate = [&](DWORD id) {
        if (id != 2) return;
        inCall.set_value();
        leave.wait();
        callReturned = true;
    };

    auto controller = std::make_unique<CCacheController>();
    ASSERT_TRUE(controller->RequestProperties(Printers({R(1), R(2)}), &m_listener, TRUE));
    Entered(a);
    inCall.get_future().wait();

    bool returnedBeforeDestroyed = false;
    std::thread destroyer([&] {
        controller.reset();
        returnedBeforeDestroyed = callReturned;
    });
    // The destructor has cancelled A and waits for both workers.
    bool waiting = false;
    for (int i = 0; i < 600 && !waiting; ++i) {
        waiting = Traced("Waiting for 2 cache worker(s) to report...");
        if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(waiting) << TraceDump();
    leaveCall.set_value();
    a->Release();
    destroyer.join();

    EXPECT_TRUE(returnedBeforeDestroyed) << "the controller went while its listener call ran";
    CCacheWorker::WaitForPendigWorkers();
    EXPECT_EQ(m_listener.Ids(), std::vector<DWORD>{2}) << "the cancelled fetch's result came through";
}

TEST_F(CacheTest, DestroyingTheControllerWhileWorkersFinishLeavesNoReport)
{
    EnableTrace(0);  // many fetches; the lines are of no use here
    AddPrinters({u"A", u"B", u"C", u"D", u"E", u"F"});
    const Printers all({R(1), R(2), R(3), R(4), R(5), R(6)});
    for (int round = 0; round < 6; ++round) {
        auto controller = std::make_unique<CCacheController>();
        controller->SetMaxWorkerCount(3);
        ASSERT_TRUE(controller->RequestProperties(all, &m_listener, TRUE));
        if (round % 3 == 1) {
            ASSERT_TRUE(controller->RequestProperties(R(1), &m_listener));
        }
        if (round % 3 == 2) controller->Cancel();
        controller.reset();
        const size_t delivered = m_listener.Count();
        CCacheWorker::WaitForPendigWorkers();
        EXPECT_EQ(m_listener.Count(), delivered) << "a report arrived after the controller was gone";
    }
}

}  // namespace
