// Both preference watchers against the current user's registry in a fresh state directory: the local
// printers' DEVMODEs as values of "Printers\DevModePerUser", the network connections' as the value
// "DevMode" of each sub-key of "Printers\Connections". The same sequence of writes must give the same
// reports from both, the network one under the printer's name, never the sub-key's.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/Registry.h"
#include "printers/observation/NetworkPrinterPreferenceObserver.h"
#include "printers/observation/PrinterPreferenceObserver.h"
#include "tests/printers/WatcherTestSupport.h"
#include "tests/support/CaseName.h"
#include "tests/support/TestStateDir.h"

using namespace watchertest;

namespace {

using Reports = std::vector<std::string>;

class PreferenceRecorder : public CPreferenceListener {
public:
    void PrinterPreferenceChanged(const CString& printerName) override { log.Add(Narrow(printerName)); }
    ReportLog log;
};

// Tells from another thread whether the watcher's lock is free.
template <typename Watcher>
class Probe : public Watcher {
public:
    ~Probe() override { this->StopObserve(); }
    bool LockIsFreeElsewhere()
    {
        return std::async(std::launch::async, [this] {
                   const bool taken = this->m_lock.Lock(0) != FALSE;
                   if (taken) this->m_lock.Unlock();
                   return taken;
               }).get();
    }
};

// Where one kind of watcher finds a printer's DEVMODE, and the name it reports the printer under.
struct Store {
    const char* what;
    std::function<std::unique_ptr<CPrinterPreferenceObserver>()> make;
    std::function<void(Changes&, const std::u16string& printer, std::vector<BYTE> bytes)> write;
    std::function<void(Changes&, const std::u16string& printer)> remove;
    std::function<std::string(const std::u16string& printer)> reported;
    friend void PrintTo(const Store& s, std::ostream* os) { *os << s.what; }
};

template <typename Watcher>
std::unique_ptr<CPrinterPreferenceObserver> MakeProbe()
{
    return std::make_unique<Probe<Watcher>>();
}

const Store kLocal{
    "local printers",
    MakeProbe<CPrinterPreferenceObserver>,
    [](Changes& c, const std::u16string& printer, std::vector<BYTE> bytes) { c.SetBinary(kDevModePerUser, printer, std::move(bytes)); },
    [](Changes& c, const std::u16string& printer) { c.DeleteValue(kDevModePerUser, printer); },
    [](const std::u16string& printer) { return CString(printer).Utf8(); }};

const Store kNetwork{
    "network connections",
    MakeProbe<CNetworkPrinterPreferenceObserver>,
    [](Changes& c, const std::u16string& printer, std::vector<BYTE> bytes) {
        c.SetBinary(Under(kConnections, u",,srv," + printer), u"DevMode", std::move(bytes));
    },
    [](Changes& c, const std::u16string& printer) { c.DeleteKey(Under(kConnections, u",,srv," + printer)); },
    [](const std::u16string& printer) { return "\\\\srv\\" + CString(printer).Utf8(); }};

class PreferenceWatchers : public testsupport::StateDirTest, public ::testing::WithParamInterface<Store> {
protected:
    void SetUp() override
    {
        Write(u"known", Bytes({1, 2, 3}));
        m_watcher = GetParam().make();
    }
    void TearDown() override
    {
        m_watcher.reset();
        platform::registry::ClearTestHooks();
    }
    void Write(const std::u16string& printer, std::vector<BYTE> bytes)
    {
        Changes c;
        GetParam().write(c, printer, std::move(bytes));
        c.Commit();
    }
    void Remove(const std::u16string& printer)
    {
        Changes c;
        GetParam().remove(c, printer);
        c.Commit();
    }
    std::string Name(const std::u16string& printer) { return GetParam().reported(printer); }
    bool LockIsFree()
    {
        if (auto* p = dynamic_cast<Probe<CNetworkPrinterPreferenceObserver>*>(m_watcher.get())) return p->LockIsFreeElsewhere();
        return dynamic_cast<Probe<CPrinterPreferenceObserver>*>(m_watcher.get())->LockIsFreeElsewhere();
    }

    PreferenceRecorder m_listener;
    std::unique_ptr<CPrinterPreferenceObserver> m_watcher;
};

TEST_P(PreferenceWatchers, ReportNewAndChangedDevmodesOnly)
{
    ASSERT_TRUE(m_watcher->StartObserve(&m_listener));
    Reports expected;
    // The same bytes again: nothing changed.
    Write(u"known", Bytes({1, 2, 3}));
    // A longer DEVMODE whose common bytes are equal is a change.
    Write(u"known", Bytes({1, 2, 3, 4}));
    expected.push_back(Name(u"known"));
    EXPECT_EQ(m_listener.log.Await(expected.size()), expected);
    // A printer's first DEVMODE is a change.
    Write(u"new", Bytes({9}));
    expected.push_back(Name(u"new"));
    EXPECT_EQ(m_listener.log.Await(expected.size()), expected);
    // A DEVMODE that disappears is not reported and stays known, so the same bytes coming back are
    // no change, and other bytes are.
    Remove(u"new");
    Write(u"new", Bytes({9}));
    Write(u"new", Bytes({8}));
    expected.push_back(Name(u"new"));
    EXPECT_EQ(m_listener.log.Await(expected.size()), expected);
    // A shorter one is a change too.
    Write(u"known", Bytes({1, 2}));
    expected.push_back(Name(u"known"));
    EXPECT_EQ(m_listener.log.Await(expected.size()), expected);
}

TEST_P(PreferenceWatchers, AStopEndsTheThreadAndAStartTakesTheDevmodesAnew)
{
    ASSERT_TRUE(m_watcher->StartObserve(&m_listener));
    m_watcher->StopObserve();
    EXPECT_FALSE(m_watcher->IsRunning());
    Write(u"known", Bytes({7, 7}));
    ASSERT_TRUE(m_watcher->StartObserve(&m_listener));
    // The DEVMODE written while stopped is the known one now.
    Write(u"known", Bytes({7, 7}));
    Write(u"sentinel", Bytes({5}));
    EXPECT_EQ(m_listener.log.Await(1), Reports{Name(u"sentinel")});
}

TEST_P(PreferenceWatchers, TheLockIsFreeWhileTheListenerIsCalled)
{
    ASSERT_TRUE(m_watcher->StartObserve(&m_listener));
    bool free = false;
    m_listener.log.SetHook([&](const std::string&) { free = LockIsFree(); });
    Write(u"known", Bytes({4}));
    EXPECT_EQ(m_listener.log.Await(1), Reports{Name(u"known")});
    EXPECT_TRUE(free);
}

TEST_P(PreferenceWatchers, AStartWithoutAListenerFails)
{
    EXPECT_FALSE(m_watcher->StartObserve(nullptr));
    EXPECT_FALSE(m_watcher->IsRunning());
}

TEST_P(PreferenceWatchers, AKeyThatCannotBeOpenedFailsTheStart)
{
    platform::registry::DenyAccess(HKEY_CURRENT_USER, u"Printers", KEY_ENUMERATE_SUB_KEYS);
    EXPECT_FALSE(m_watcher->StartObserve(&m_listener));
    EXPECT_FALSE(m_watcher->IsRunning());
    platform::registry::ClearTestHooks();
    EXPECT_TRUE(m_watcher->StartObserve(&m_listener));
}

// An empty DEVMODE cannot be kept; the start goes on without it, and its first real one is a change.
TEST_P(PreferenceWatchers, AnEmptyDevmodeAtTheStartIsLeftOut)
{
    Write(u"empty", {});
    ASSERT_TRUE(m_watcher->StartObserve(&m_listener));
    Write(u"empty", Bytes({6}));
    EXPECT_EQ(m_listener.log.Await(1), Reports{Name(u"empty")});
}

INSTANTIATE_TEST_SUITE_P(Preferences, PreferenceWatchers, ::testing::Values(kLocal, kNetwork), testsupport::CaseName());

class NetworkPreferenceTest : public testsupport::StateDirTest {
protected:
    PreferenceRecorder m_listener;
    CNetworkPrinterPreferenceObserver m_watcher;
};

// Every comma of the sub-key's name stands for a backslash of the printer's name.
TEST_F(NetworkPreferenceTest, ReportsTheConvertedNameOfEachConnection)
{
    Changes().CreateKey(Under(kConnections, u",,srv,no-devmode")).Commit();
    ASSERT_TRUE(m_watcher.StartObserve(&m_listener));
    Changes()
        .SetBinary(Under(kConnections, u",,print.example,Floor 2,Colour"), u"DevMode", Bytes({1}))
        .SetString(Under(kConnections, u",,srv,no-devmode"), u"Server", u"srv")
        .Commit();
    EXPECT_EQ(m_listener.log.Await(1), Reports{"\\\\print.example\\Floor 2\\Colour"});
}

}  // namespace
