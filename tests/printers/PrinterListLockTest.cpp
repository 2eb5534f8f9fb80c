// The printer list's lock against its watchers and the running configuration: a re-read or a new
// start of observation while a watcher's report waits for the list lock must not wait for that
// watcher with the lock held, and the default printer settings the list reads on other threads must
// not be the configuration's fields that the service thread rewrites meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/config/Config.h"
#include "printers/PrinterList.h"
#include "tests/printers/PrinterTestSupport.h"
#include "tests/printers/WatcherTestSupport.h"
#include "tests/support/BoundedThread.h"
#include "tests/support/CaseName.h"

using namespace printertest;
using watchertest::Changes;
using watchertest::Under;

namespace {

// The watchers' reports stop at a gate on their way into the list, so that the test decides when a
// report reaches for the list lock.
class GatedList : public CPrinterList {
public:
    explicit GatedList(const CPrinterListEnvironment& environment) : CPrinterList(environment) {}
    ~GatedList() override
    {
        Open();
        // The watchers end while this part of the object still exists to take their reports.
        StopAll(TRUE);
    }
    void DefaultPrinterChanged(const CString& oldName, const CString& newName) override
    {
        Pass();
        CPrinterList::DefaultPrinterChanged(oldName, newName);
    }
    void PrinterPreferenceChanged(const CString& printerName) override
    {
        Pass();
        CPrinterList::PrinterPreferenceChanged(printerName);
    }

    // Waits until `count` reports have come to the gate.
    bool AwaitReports(int count)
    {
        std::unique_lock<std::mutex> hold(m_gateLock);
        return m_changed.wait_for(hold, watchertest::kPatience, [&] { return m_arrived >= count; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> hold(m_gateLock);
        m_open = true;
        m_changed.notify_all();
    }
    void Close()
    {
        std::lock_guard<std::mutex> hold(m_gateLock);
        m_open = false;
    }
    // Another thread holds the list lock.
    bool LockIsHeldElsewhere()
    {
        if (GetLock().Lock(0) == FALSE) return true;
        GetLock().Unlock();
        return false;
    }

private:
    void Pass()
    {
        std::unique_lock<std::mutex> hold(m_gateLock);
        ++m_arrived;
        m_changed.notify_all();
        m_changed.wait(hold, [&] { return m_open; });
    }

    std::mutex m_gateLock;
    std::condition_variable m_changed;
    int m_arrived = 0;
    bool m_open = false;
};

// One watcher of the list, and registry writes that make it report (each a change of its own).
struct WatcherCase {
    const char* what;
    std::function<void(int round)> change;
    friend void PrintTo(const WatcherCase& c, std::ostream* os) { *os << c.what; }
};

const WatcherCase kWatchers[] = {
    {"default printer",
     [](int round) {
         Changes().SetString(watchertest::kWindows, u"Device", round == 0 ? u"Elsewhere,winspool,Ne01:" : u"Further,winspool,Ne02:").Commit();
     }},
    {"per-user settings of local printers",
     [](int round) { Changes().SetBinary(watchertest::kDevModePerUser, u"Office", watchertest::Bytes({1, 2, round + 3})).Commit(); }},
    {"per-user settings of network printers",
     [](int round) {
         Changes().SetBinary(Under(watchertest::kConnections, u",,srv,Shared"), u"DevMode", watchertest::Bytes({4, round + 5})).Commit();
     }},
};

class WatcherReportsWhileLocked : public PrinterListTest, public ::testing::WithParamInterface<WatcherCase> {
protected:
    void SetUp() override
    {
        PrinterListTest::SetUp();
        Config().m_bWatchPrinters = 1;
        Config().m_bCachePrinterProperties = 0;
        AddPrinter(u"Office");
        m_list = std::make_unique<GatedList>(Core().Environment());
        ASSERT_TRUE(m_list->Initialize(nullptr, TRUE));
    }
    void TearDown() override
    {
        m_list.reset();
        PrinterListTest::TearDown();
    }

    // Runs `work` on another thread while the watcher's report waits at the gate, and opens the gate
    // once the work holds the list lock (or after a while, for work that holds it only briefly). Work
    // that then waits for the watcher with the lock held never returns.
    void RunWhileAReportWaits(const char* what, std::function<void(CPrinterList&)> work)
    {
        GetParam().change(0);
        ASSERT_TRUE(m_list->AwaitReports(1)) << "the watcher reports";
        testsupport::BoundedThread run([this, work] { work(*m_list); });
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        while (!m_list->LockIsHeldElsewhere() && !run.HasReturned() && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        m_list->Open();
        run.Await(what);

        EXPECT_EQ(IdsByName(*m_list).count(u"Office"), 1u) << "the list is built";
        GetParam().change(1);
        EXPECT_TRUE(m_list->AwaitReports(2)) << "the watcher goes on reporting afterwards";
    }

    std::unique_ptr<GatedList> m_list;
};

TEST_P(WatcherReportsWhileLocked, ReReadReturns)
{
    RunWhileAReportWaits("The re-read of the printer list", [](CPrinterList& list) {
        CPrinterInfoList added;
        CPrinterInfoList removed;
        list.ReloadAndDiff(added, removed);
    });
}

TEST_P(WatcherReportsWhileLocked, StartOfCachingAndObservationReturns)
{
    RunWhileAReportWaits("The start of caching and observation",
                         [](CPrinterList& list) { EXPECT_TRUE(list.StartCachingAndObservation(TRUE)); });
}

INSTANTIATE_TEST_SUITE_P(PrinterList, WatcherReportsWhileLocked, ::testing::ValuesIn(kWatchers), testsupport::CaseName());

// ---- The default printer settings of the running configuration.

// A way the service thread rewrites the running configuration under the configuration lock, ending
// with "Beta" as the selected printer; `round` tells the rewrites apart.
struct RewriteCase {
    const char* what;
    std::function<void(CFullConfiguration& config, int round)> rewrite;
    friend void PrintTo(const RewriteCase& c, std::ostream* os) { *os << c.what; }
};

const RewriteCase kRewrites[] = {
    {"loaded from the registry",
     [](CFullConfiguration& config, int) {
         // The values are the same each time; loading assigns them anew all the same.
         config.Load();
     }},
    {"copied from a configuration a peer sent",
     [](CFullConfiguration& config, int round) {
         CConfiguration sent;
         sent.CopyFrom(config);
         // Following the user's default printer leaves the list without a name of its own, so that
         // it looks at the configuration's settings.
         const bool last = round < 0;
         sent.m_nUseWDefault = last ? 0 : 1;
         sent.m_strSelectedPrinter = last ? u"Beta" : (round % 2 == 0 ? u"Alpha" : u"A printer with a much longer name");
         sent.m_nDefaultState = round % 2 == 0 ? 1 : 0;
         config.CopyFrom(sent);
     }},
};

class DefaultPrinterSettings : public PrinterListTest, public ::testing::WithParamInterface<RewriteCase> {
protected:
    void SetUp() override
    {
        PrinterListTest::SetUp();
        Config().m_bWatchPrinters = 0;
        Config().m_bCachePrinterProperties = 0;
        SetString(u"SelectedPrinter", u"Beta");
        SetDword(u"UseWDefault", 0);
        AddPrinter(u"Alpha");
        AddPrinter(u"Beta");
    }
};

TEST_P(DefaultPrinterSettings, AreTheListsOwnWhileTheConfigurationIsRewritten)
{
    auto list = StartList();
    // The running configuration calls the list as the run-time core hands it.
    Core().SetListServices(list.get());
    constexpr int kRounds = 200;

    std::thread service([&] {
        for (int round = 0; round < kRounds; ++round) {
            CSingleLock configLock(&Core().m_csConfig, TRUE);
            GetParam().rewrite(Config(), round);
        }
        CSingleLock configLock(&Core().m_csConfig, TRUE);
        GetParam().rewrite(Config(), -1);
    });
    // A property request's thread asks for the default printer meanwhile.
    for (int i = 0; i < kRounds; ++i) list->GetDefaultPrinterId();
    service.join();

    EXPECT_EQ(list->GetDefaultPrinterId(), static_cast<DWORD>(IdsByName(*list).at(u"Beta")))
        << "the list follows the configuration's selected printer";
    Core().SetListServices(nullptr);
}

INSTANTIATE_TEST_SUITE_P(PrinterList, DefaultPrinterSettings, ::testing::ValuesIn(kRewrites), testsupport::CaseName());

}  // namespace
