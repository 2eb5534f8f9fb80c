// The spooler observer against the service manager stand-in, with the service's printer list built in
// a fresh state directory: which spooler status sequences rebuild the list, and how the observer ends
// when the manager, the service or the notification function is missing.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log/DebugLog.h"
#include "platform/Module.h"
#include "platform/ServiceControl.h"
#include "platform/System.h"
#include "printers/observation/SpoolerObserver.h"
#include "tests/foundation/TraceFile.h"
#include "tests/printers/PrinterTestSupport.h"
#include "tests/support/CaseName.h"

using namespace printertest;

namespace {

constexpr auto kPatience = std::chrono::seconds(20);
// What an observer left alone for a second or two may register; one that registered again after
// every answer would register thousands of times meanwhile.
constexpr int kAFewRegistrations = 5;
const std::string kCallback = "ServiceNotifyCallback is called for Print Spooler";
const std::string kUpdating = "updating printer list because of Print Spooler Service start";
const std::string kRegistering = "NotifyServiceStatusChange for Print Spooler is called...";

std::string StateLine(DWORD mask)
{
    char text[64];
    std::snprintf(text, sizeof text, "Spooler state change detected. New state: 0x%08X", mask);
    return text;
}

class SpoolerObserverTest : public testsupport::TraceFileTest, protected MachineMixin {
protected:
    void SetUp() override
    {
        platform::service::ResetServiceDatabase();
        SetUpMachine();
        EnableTrace(QV_TRACE_ERROR | QV_TRACE_INFO);
        AddPrinter(u"Office");
        // The list's own observation (and its own spooler observer) stays off: the test runs one.
        Config().m_bWatchPrinters = 0;
        m_list = StartList();
    }
    void TearDown() override
    {
        m_observer.reset();
        m_list.reset();
        TearDownMachine();
        platform::service::ResetServiceDatabase();
        TraceFileTest::TearDown();
    }
    // As the printer list starts it: from its run-time class, suspended, then resumed.
    void StartObserver()
    {
        CWinThread* const thread = AfxBeginThread(RUNTIME_CLASS(CSpoolerObserver), THREAD_PRIORITY_NORMAL, 0, CREATE_SUSPENDED);
        ASSERT_NE(thread, nullptr);
        m_observer.reset(static_cast<CSpoolerObserver*>(thread));
        m_observer->SetPrinterList(m_list.get());
        thread->ResumeThread();
    }
    // Read while the observer writes, so the file may end inside a line: occurrences, not lines.
    int Count(const std::string& text)
    {
        const std::string file = FileText();
        int count = 0;
        for (std::size_t at = file.find(text); at != std::string::npos; at = file.find(text, at + text.size())) ++count;
        return count;
    }
    // Waits until the text is there `count` times; false when they never come.
    bool AwaitLines(const std::string& text, int count)
    {
        const auto end = std::chrono::steady_clock::now() + kPatience;
        while (Count(text) < count) {
            if (std::chrono::steady_clock::now() > end) return false;
            Sleep(20);
        }
        return true;
    }
    bool ThreadEnds() { return WaitForSingleObject(*m_observer, 20000) == WAIT_OBJECT_0; }
    bool Listed(const std::u16string& name) { return IdsByName(*m_list).count(name) != 0; }

    std::unique_ptr<CPrinterList> m_list;
    std::unique_ptr<CSpoolerObserver> m_observer;
};

// With the spooler running and nothing changing, the observer waits; a restart after the long wait
// still rebuilds the list once.
TEST_F(SpoolerObserverTest, AnIdleObserverWaitsForAChangeAndTakesTheFirstStatusOnly)
{
    const DWORD revision = m_list->GetRevision();
    StartObserver();
    ASSERT_TRUE(AwaitLines(StateLine(SERVICE_NOTIFY_RUNNING), 1));
    Sleep(2000);
    EXPECT_LE(Count(kRegistering), kAFewRegistrations);
    EXPECT_EQ(Count("Spooler state change detected."), 1);
    EXPECT_EQ(Count(kUpdating), 0);
    EXPECT_EQ(m_list->GetRevision(), revision);

    platform::service::SetServiceState(u"Spooler", SERVICE_STOPPED);
    ASSERT_TRUE(AwaitLines(StateLine(SERVICE_NOTIFY_STOPPED), 1));
    platform::service::SetServiceState(u"Spooler", SERVICE_RUNNING);
    ASSERT_TRUE(AwaitLines(kUpdating, 1));
    m_observer->Stop();
    EXPECT_EQ(Count(kUpdating), 1);
    EXPECT_EQ(m_list->GetRevision(), revision + 1);
}

struct SequenceCase {
    const char* what;
    DWORD initial;  // the spooler's status when the observer starts
    std::vector<DWORD> states;
    int rebuilds;
    friend void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.what; }
};

class Sequences : public SpoolerObserverTest, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(Sequences, RebuildTheListOncePerStart)
{
    const SequenceCase& c = GetParam();
    platform::service::SetServiceState(u"Spooler", c.initial);
    StartObserver();
    // The status at the start is answered at once; the changes come after it.
    ASSERT_TRUE(AwaitLines(kCallback, 1));
    const DWORD revision = m_list->GetRevision();
    AddPrinter(u"Added while observed");
    for (DWORD state : c.states) {
        const DWORD mask = 1u << (state - 1);
        const int before = Count(StateLine(mask));
        platform::service::SetServiceState(u"Spooler", state);
        // The observer sees only the statuses it watches, one per pass: each is awaited before the next.
        if ((mask & (SERVICE_NOTIFY_STOPPED | SERVICE_NOTIFY_RUNNING | SERVICE_NOTIFY_PAUSED)) != 0) {
            ASSERT_TRUE(AwaitLines(StateLine(mask), before + 1)) << "state " << state;
        }
    }
    // The stop takes another pass, in which a second rebuild for the same start would show.
    m_observer->Stop();
    EXPECT_EQ(Count(kUpdating), c.rebuilds);
    EXPECT_EQ(m_list->GetRevision(), revision + static_cast<DWORD>(c.rebuilds));
    EXPECT_EQ(Listed(u"Added while observed"), c.rebuilds > 0);
}

INSTANTIATE_TEST_SUITE_P(
    SpoolerObserver, Sequences,
    ::testing::Values(
        SequenceCase{"restart", SERVICE_RUNNING, {SERVICE_STOPPED, SERVICE_START_PENDING, SERVICE_RUNNING}, 1},
        SequenceCase{"pause and resume", SERVICE_RUNNING, {SERVICE_PAUSED, SERVICE_RUNNING}, 1},
        SequenceCase{"two restarts", SERVICE_RUNNING, {SERVICE_STOPPED, SERVICE_RUNNING, SERVICE_STOPPED, SERVICE_RUNNING}, 2},
        SequenceCase{"stopped", SERVICE_RUNNING, {SERVICE_STOPPED}, 0},
        SequenceCase{"start pending only", SERVICE_RUNNING, {SERVICE_STOP_PENDING, SERVICE_START_PENDING}, 0},
        SequenceCase{"started after the observer", SERVICE_STOPPED, {SERVICE_START_PENDING, SERVICE_RUNNING}, 1},
        SequenceCase{"resumed after the observer", SERVICE_PAUSED, {SERVICE_RUNNING}, 1}),
    testsupport::CaseName());

TEST_F(SpoolerObserverTest, AStopEndsTheLoopAndASecondStopReturnsAtOnce)
{
    StartObserver();
    ASSERT_TRUE(AwaitLines(StateLine(SERVICE_NOTIFY_RUNNING), 1));
    m_observer->Stop();
    EXPECT_EQ(WaitForSingleObject(*m_observer, 0), WAIT_OBJECT_0);
    EXPECT_EQ(Count("NotifyServiceStatusChange for Print Spooler: Stopped to listen."), 1);
    m_observer->Stop();
}

TEST_F(SpoolerObserverTest, AFailedNotificationIsTracedAndTheNextOneCounts)
{
    platform::service::FailNextNotifications(1, ERROR_SERVICE_MARKED_FOR_DELETE);
    StartObserver();
    ASSERT_TRUE(AwaitLines(StateLine(SERVICE_NOTIFY_RUNNING), 1));
    EXPECT_EQ(Count("Service Notify NotificationStatus for Print Spooler: failed"), 1);
}

// Notifications that keep failing are answered at once on every registration; the observer still
// registers only once a pass.
TEST_F(SpoolerObserverTest, FailingNotificationsDoNotMakeItRegisterAtOnceAgain)
{
    platform::service::FailNextNotifications(1000, ERROR_SERVICE_MARKED_FOR_DELETE);
    StartObserver();
    ASSERT_TRUE(AwaitLines("Service Notify NotificationStatus for Print Spooler: failed", 1));
    Sleep(1000);
    m_observer->Stop();
    EXPECT_LE(Count(kRegistering), kAFewRegistrations);
    EXPECT_EQ(Count("Spooler state change detected."), 0);
}

struct MissingCase {
    const char* what;
    std::function<void()> remove;
    std::function<void()> restore;
    std::string line;
    friend void PrintTo(const MissingCase& c, std::ostream* os) { *os << c.what; }
};

class Missing : public SpoolerObserverTest, public ::testing::WithParamInterface<MissingCase> {
protected:
    void TearDown() override
    {
        GetParam().restore();
        SpoolerObserverTest::TearDown();
    }
};

TEST_P(Missing, EndsTheObserverWithItsLine)
{
    GetParam().remove();
    StartObserver();
    ASSERT_TRUE(ThreadEnds());
    EXPECT_EQ(Count(GetParam().line), 1);
    EXPECT_EQ(Count("NotifyServiceStatusChange for Print Spooler is called..."), 0);
    m_observer->Stop();
}

void RestoreAdvapi()
{
    platform::modules::SetModuleHidden(u"advapi32.dll", false);
    platform::modules::RegisterFakeModule(u"advapi32.dll",
                                          {{"NotifyServiceStatusChange", platform::modules::Proc(&NotifyServiceStatusChangeW)},
                                           {"NotifyServiceStatusChangeW", platform::modules::Proc(&NotifyServiceStatusChangeW)}});
}

INSTANTIATE_TEST_SUITE_P(
    SpoolerObserver, Missing,
    ::testing::Values(
        MissingCase{"no service manager", [] { platform::service::SetManagerUnavailable(ERROR_ACCESS_DENIED); }, [] {},
                    "OpenSCManager failed with error: 5"},
        MissingCase{"no spooler service", [] { platform::service::RemoveService(u"Spooler"); }, [] {},
                    "OpenService for Spooler failed with error: 1060"},
        MissingCase{"no advapi32", [] { platform::modules::SetModuleHidden(u"advapi32.dll", true); }, RestoreAdvapi,
                    "LoadLibrary <advapi32.dll>return 0x0"},
        MissingCase{"no notification function", [] { platform::modules::RegisterFakeModule(u"advapi32.dll", {}); },
                    RestoreAdvapi,
                    "Could not get proc address from NotifyServiceStatusChange. Error: 127 (Hence, no spooler service "
                    "observation)"}),
    testsupport::CaseName());

}  // namespace
