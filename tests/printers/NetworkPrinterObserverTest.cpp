// The network printer watcher against the current user's "Printers\Connections" in a fresh state
// directory: which passes report an addition or a removal, and that stops, restarts and reports that
// restart the watcher from its own thread leave it observing.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/Registry.h"
#include "platform/System.h"
#include "printers/observation/NetworkPrinterObserver.h"
#include "tests/printers/WatcherTestSupport.h"
#include "tests/support/CaseName.h"
#include "tests/support/TestStateDir.h"

using namespace watchertest;

namespace {

using Reports = std::vector<std::string>;

class AddRemoveRecorder : public CPrinterAddRemoveListener {
public:
    void PrinterAdded() override { log.Add("added"); }
    void PrinterRemoved() override { log.Add("removed"); }
    ReportLog log;
};

const std::u16string kExisting = Under(kConnections, u",,srv,existing");
const std::u16string kSentinel = Under(kConnections, u",,srv,sentinel");

class NetworkPrinterObserverTest : public testsupport::StateDirTest {
protected:
    void SetUp() override
    {
        Changes().CreateKey(kExisting).Commit();
        m_watcher = std::make_unique<CNetworkPrinterObserver>();
    }
    void TearDown() override
    {
        m_watcher.reset();
        platform::registry::ClearTestHooks();
    }
    // A connection made last, to show that everything before it has been handled.
    Reports Sentinel(std::size_t before)
    {
        Changes().CreateKey(kSentinel).Commit();
        return m_listener.log.Await(before + 1);
    }

    AddRemoveRecorder m_listener;
    std::unique_ptr<CNetworkPrinterObserver> m_watcher;
};

struct PassCase {
    const char* what;
    std::function<void(Changes&)> change;
    Reports expected;
    friend void PrintTo(const PassCase& c, std::ostream* os) { *os << c.what; }
};

class Passes : public NetworkPrinterObserverTest, public ::testing::WithParamInterface<PassCase> {};

TEST_P(Passes, ReportWhatTheConnectionsDid)
{
    const PassCase& c = GetParam();
    ASSERT_TRUE(m_watcher->StartObserve(&m_listener));
    Changes changes;
    c.change(changes);
    changes.Commit();
    if (!c.expected.empty()) {
        EXPECT_EQ(m_listener.log.Await(c.expected.size()), c.expected);
    }
    Reports expected = c.expected;
    expected.push_back("added");
    EXPECT_EQ(Sentinel(c.expected.size()), expected);
}

INSTANTIATE_TEST_SUITE_P(
    NetworkPrinterObserver, Passes,
    ::testing::Values(
        PassCase{"two connections added in one change",
                 [](Changes& c) { c.CreateKey(Under(kConnections, u",,srv,a")).CreateKey(Under(kConnections, u",,srv,b")); },
                 {"added"}},
        PassCase{"one added and one removed",
                 [](Changes& c) { c.CreateKey(Under(kConnections, u",,srv,a")).DeleteKey(kExisting); },
                 {"added", "removed"}},
        PassCase{"the known connection removed", [](Changes& c) { c.DeleteKey(kExisting); }, {"removed"}},
        PassCase{"a value written inside a known connection",
                 [](Changes& c) { c.SetBinary(kExisting, u"DevMode", Bytes({1, 2, 3})); }, {}},
        PassCase{"a connection removed and made again at once",
                 [](Changes& c) { c.DeleteKey(kExisting).CreateKey(kExisting); }, {}},
        PassCase{"a value of the connections key itself",
                 [](Changes& c) { c.SetString(kConnections, u"Other", u"x"); }, {}}),
    testsupport::CaseName());

TEST_F(NetworkPrinterObserverTest, AStartWithoutAListenerFails)
{
    EXPECT_FALSE(m_watcher->StartObserve(nullptr));
    EXPECT_FALSE(m_watcher->StartObserve());
    EXPECT_FALSE(m_watcher->IsRunning());
}

TEST_F(NetworkPrinterObserverTest, TheConstructorsListenerServesAStartWithoutOne)
{
    m_watcher = std::make_unique<CNetworkPrinterObserver>(&m_listener);
    ASSERT_TRUE(m_watcher->StartObserve());
    EXPECT_EQ(Sentinel(0), Reports{"added"});
}

TEST_F(NetworkPrinterObserverTest, AKeyThatCannotBeOpenedFailsTheStart)
{
    platform::registry::DenyAccess(HKEY_CURRENT_USER, kConnections, KEY_ENUMERATE_SUB_KEYS);
    EXPECT_FALSE(m_watcher->StartObserve(&m_listener));
    EXPECT_FALSE(m_watcher->IsRunning());
    platform::registry::ClearTestHooks();
    ASSERT_TRUE(m_watcher->StartObserve(&m_listener));
    EXPECT_EQ(Sentinel(0), Reports{"added"});
}

TEST_F(NetworkPrinterObserverTest, AMissingKeyIsCreated)
{
    Changes().DeleteKey(kConnections).Commit();
    ASSERT_TRUE(m_watcher->StartObserve(&m_listener));
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kConnections, 0, KEY_READ, &key), ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(Sentinel(0), Reports{"added"});
}

// A stop keeps the thread; a change while stopped is consumed without arming again, and the next
// start must arm, or the watcher would never report again.
TEST_F(NetworkPrinterObserverTest, ARestartAfterAChangeWhileStoppedObservesAgain)
{
    ASSERT_TRUE(m_watcher->StartObserve(&m_listener));
    m_watcher->StopObserve();
    EXPECT_TRUE(m_watcher->IsRunning());
    Changes().CreateKey(Under(kConnections, u",,srv,while-stopped")).Commit();
    Sleep(100);  // lets the thread consume the change while stopped
    ASSERT_TRUE(m_watcher->StartObserve(&m_listener));
    // The connection made while stopped is known after the restart: only the sentinel is new.
    EXPECT_EQ(Sentinel(0), Reports{"added"});
    EXPECT_EQ(m_listener.log.Reports(), Reports{"added"});
}

// The printer observer's add pass restarts the observation, and with it this watcher, on the
// watcher's own thread.
TEST_F(NetworkPrinterObserverTest, ARestartFromWithinAReportKeepsObserving)
{
    ASSERT_TRUE(m_watcher->StartObserve(&m_listener));
    CNetworkPrinterObserver* const watcher = m_watcher.get();
    AddRemoveRecorder* const listener = &m_listener;
    std::promise<BOOL> restarted;
    m_listener.log.SetHook([&, watcher, listener](const std::string& report) {
        if (report != "added") return;
        watcher->StopObserve();
        restarted.set_value(watcher->StartObserve(listener));
        listener->log.SetHook(nullptr);
    });
    EXPECT_EQ(Sentinel(0), Reports{"added"});
    EXPECT_TRUE(restarted.get_future().get());
    Changes().DeleteKey(kExisting).Commit();
    EXPECT_EQ(m_listener.log.Await(2), (Reports{"added", "removed"}));
}

// The listener's passes reach the printer list, whose lock is held while other threads start and
// stop this watcher: the watcher must not hold its own lock while it reports.
TEST_F(NetworkPrinterObserverTest, AnotherThreadCanStopTheWatcherWhileItReports)
{
    ASSERT_TRUE(m_watcher->StartObserve(&m_listener));
    CNetworkPrinterObserver* const watcher = m_watcher.get();
    std::future_status status = std::future_status::deferred;
    m_listener.log.SetHook([&, watcher](const std::string&) {
        auto stop = std::async(std::launch::async, [watcher] { watcher->StopObserve(); });
        status = stop.wait_for(kPatience);
    });
    EXPECT_EQ(Sentinel(0), Reports{"added"});
    EXPECT_EQ(status, std::future_status::ready);
}

TEST_F(NetworkPrinterObserverTest, TheDestructorEndsAThreadThatIsReporting)
{
    ASSERT_TRUE(m_watcher->StartObserve(&m_listener));
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    m_listener.log.SetHook([&entered, released](const std::string&) {
        entered.set_value();
        released.wait();
    });
    Changes().CreateKey(Under(kConnections, u",,srv,a")).Commit();
    entered.get_future().wait();
    auto destroyed = std::async(std::launch::async, [this] { m_watcher.reset(); });
    release.set_value();
    destroyed.get();
    EXPECT_EQ(m_listener.log.Reports(), Reports{"added"});
}

}  // namespace
