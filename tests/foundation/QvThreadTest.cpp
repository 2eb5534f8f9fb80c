/*
 * These tests drive a thread object that waits for a stop event and a set of user events, and
 * check how it starts, dispatches, times out, fails and stops. The worker enters the probe's
 * overrides, which record each call under a mutex before running the test's own hook, so the test
 * thread can wait for a call count instead of guessing at delays. Gates hold a handler at a known
 * point. The usual order is to create events, set hooks, start, signal, await and stop. Tracing is
 * on for each test, so log lines can be checked as well.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/log/DebugLog.h"
#include "foundation/common/QvThread.h"
#include "platform/Sync.h"
#include "platform/System.h"
#include "tests/foundation/TraceFile.h"

namespace {

// Generous bound for anything a test waits for; reaching it means the behaviour is missing.
constexpr auto kPatience = std::chrono::seconds(20);
// The same bound as kPatience, in the unit that WaitForSingleObject takes; change the two
// together.
constexpr DWORD kPatienceMs = 20000;

// A worker whose handlers record each call and then do what the test asks.
class Probe : public CQvThread {
public:
    // The worker calls overrides of this class and uses its members, so it has to be gone before
    // they are destroyed. A stop in the base destructor would come after that.
    ~Probe() override { StopThread(); }

    using CQvThread::GetStopEvent;
    using CQvThread::GetWaitTimeout;
    using CQvThread::SetStopGracePeriod;
    using CQvThread::SetWaitTimeout;

    // Runs on the worker thread after the call has been recorded and with m_lock released, so it
    // may use the counting methods itself. Its result goes back to the wait loop, where false ends
    // the thread. When empty, the base class handler decides.
    std::function<bool(DWORD, HANDLE)> onEvent;
    std::function<bool()> onTimeout;

    // Returns a copy, because the worker may append to the vector as soon as the lock is released.
    std::vector<std::pair<DWORD, HANDLE>> Events() const
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_events;
    }
    int Timeouts() const
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_timeouts;
    }
    int WaitFailures() const
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_waitFailures;
    }
    // Waits until `calls` handler calls have been recorded.
    bool AwaitCalls(int calls) const
    {
        // The count covers events, time-outs and failed waits together and is not reset by a
        // restart: one event followed by one time-out needs calls = 2. A true result says the
        // calls were recorded, not that their handlers have returned.
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, kPatience, [&] { return m_calls >= calls; });
    }
    // Polls because nothing signals m_changed when the thread ends. It does not call StopThread,
    // so afterwards the thread has ended but is not yet collected.
    bool AwaitEnd() const
    {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (IsRunning()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            Sleep(1);
        }
        return true;
    }

protected:
    bool OnEvent(DWORD index, HANDLE event) override
    {
        // Recording comes before the hook, so a test can see the call while the hook is still
        // blocked in a gate.
        Record([&] { m_events.emplace_back(index, event); });
        return onEvent ? onEvent(index, event) : CQvThread::OnEvent(index, event);
    }
    bool OnTimeout() override
    {
        Record([&] { ++m_timeouts; });
        return onTimeout ? onTimeout() : CQvThread::OnTimeout();
    }
    // There is no hook here: the failure is counted and the base class decides whether the loop
    // goes on.
    bool OnWaitFailed() override
    {
        Record([&] { ++m_waitFailures; });
        return CQvThread::OnWaitFailed();
    }

private:
    // The change and the total are updated under one lock, so a waiter that sees n calls also sees
    // what the nth call stored. The lock is released before notifying, so that a woken waiter does
    // not run straight into a held mutex.
    template <typename F>
    void Record(F&& change)
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            change();
            ++m_calls;
        }
        m_changed.notify_all();
    }

    // Mutable, as is the condition variable, so that the const query methods can lock and wait.
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::vector<std::pair<DWORD, HANDLE>> m_events;
    int m_timeouts = 0;
    int m_waitFailures = 0;
    // The sum of recorded events, time-outs and wait failures; AwaitCalls compares against this.
    int m_calls = 0;
};

// An event of the test's own, for holding a handler until the test lets it go.
class Gate {
public:
    // Manual reset and initially closed: once opened it stays open, so an Open that comes before
    // the matching Pass is not lost.
    Gate() : m_event(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~Gate() { CloseHandle(m_event); }
    void Open() { SetEvent(m_event); }
    // Returns false when the time runs out, so a test can assert on it rather than hang.
    bool Pass(DWORD milliseconds = kPatienceMs) { return WaitForSingleObject(m_event, milliseconds) == WAIT_OBJECT_0; }

private:
    HANDLE m_event;
};

class QvThreadTest : public testsupport::TraceFileTest {
protected:
    // The levels are combined because the tests look for error lines as well as the informational
    // start and end lines.
    void SetUp() override { EnableTrace(QV_TRACE_ERROR | QV_TRACE_WARNING | QV_TRACE_INFO | QV_TRACE_DETAIL); }
    void TearDown() override
    {
        // A worker still running could write trace lines, so it is stopped before the base class
        // removes the registry values and reloads the log.
        m_probe.StopThread();
        TraceFileTest::TearDown();
    }

    // The first trace line ending in `message`: its tag and what follows the prefix, with the line
    // number of the location shown as '#'. Empty when there is none.
    std::string TraceOf(const std::string& message) const
    {
        // Turns "QvThread.cpp:123 [" into "QvThread.cpp:# [", so expected texts survive edits that
        // move lines in the traced source.
        static const std::regex lineNumber(R"(^([^:]*):\d+ )");
        for (const std::string& line : Lines()) {
            const std::string rest = AfterPrefix(line);
            // Matching the end lets a caller pass only the tail: "handler failed" finds the longer
            // line that finishes with those words.
            if (rest.ends_with(message)) return TagOf(line) + " " + std::regex_replace(rest, lineNumber, "$1:# ");
        }
        return {};
    }

    Probe m_probe;
};

TEST_F(QvThreadTest, StartsWithTheStopEventAloneAndStopsAtOnce)
{
    ASSERT_TRUE(m_probe.StartThread());
    // The count and the indexes cover user events only: the stop event exists here, yet the count
    // is 0 and index 0 is out of range.
    EXPECT_EQ(m_probe.GetEventCount(), 0u);
    EXPECT_NE(m_probe.GetStopEvent(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(m_probe.GetEvent(0), INVALID_HANDLE_VALUE);

    m_probe.StopThread();
    EXPECT_FALSE(m_probe.IsRunning());
    EXPECT_EQ(m_probe.GetStopEvent(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(m_probe.Timeouts(), 0);
    EXPECT_EQ(TraceOf("Event waiting thread started."), "_INF_ QvThread.cpp:# [CQvThread::StaticThreadMain] Event waiting thread started.");
    EXPECT_EQ(TraceOf("Event waiting thread goes down."), "_INF_ QvThread.cpp:# [CQvThread::StaticThreadMain] Event waiting thread goes down.");
    EXPECT_EQ(TraceOf("Have to terminate thread!"), "");

    // A stopped object can be given events and started again.
    ASSERT_TRUE(m_probe.CreateEvents(1));
    ASSERT_TRUE(m_probe.StartThread());
    SetEvent(m_probe.GetEvent(0));
    EXPECT_TRUE(m_probe.AwaitCalls(1));
}

TEST_F(QvThreadTest, RefusesASecondStartAndNewEventsWhileAThreadExists)
{
    ASSERT_TRUE(m_probe.CreateEvents(2));
    ASSERT_TRUE(m_probe.StartThread());
    HANDLE const event = m_probe.GetEvent(1);
    EXPECT_FALSE(m_probe.StartThread());
    // A refusal must leave both the count and the handles alone, since the running worker is
    // waiting on them.
    EXPECT_FALSE(m_probe.CreateEvents(4));
    EXPECT_EQ(m_probe.GetEventCount(), 2u);
    EXPECT_EQ(m_probe.GetEvent(1), event);

    // The worker the refused calls left in place still serves its events.
    SetEvent(event);
    ASSERT_TRUE(m_probe.AwaitCalls(1));
    EXPECT_EQ(m_probe.Events()[0].first, 1u);
}

TEST_F(QvThreadTest, CreateEventsWithZeroChangesNothing)
{
    EXPECT_FALSE(m_probe.CreateEvents(0));
    EXPECT_EQ(m_probe.GetEventCount(), 0u);
    ASSERT_TRUE(m_probe.CreateEvents(3));
    HANDLE const first = m_probe.GetEvent(0);
    EXPECT_FALSE(m_probe.CreateEvents(0));
    EXPECT_EQ(m_probe.GetEventCount(), 3u);
    EXPECT_EQ(m_probe.GetEvent(0), first);

    // Making new events replaces and closes the old ones.
    ASSERT_TRUE(m_probe.CreateEvents(1));
    EXPECT_EQ(m_probe.GetEventCount(), 1u);
    // SetEvent failing on the saved handle is the evidence that the old event was closed and not
    // merely forgotten.
    EXPECT_FALSE(SetEvent(first));
}

TEST_F(QvThreadTest, UserEventsReachTheHandlerWithTheirIndexAndHandle)
{
    ASSERT_TRUE(m_probe.CreateEvents(3));
    EXPECT_EQ(m_probe.GetEventCount(), 3u);
    EXPECT_EQ(m_probe.GetEvent(3), INVALID_HANDLE_VALUE);
    HANDLE const handles[] = {m_probe.GetEvent(0), m_probe.GetEvent(1), m_probe.GetEvent(2)};
    EXPECT_NE(handles[0], handles[1]);
    EXPECT_NE(handles[1], handles[2]);
    EXPECT_NE(handles[2], m_probe.GetStopEvent());
    ASSERT_TRUE(m_probe.StartThread());

    // Starts away from index 0 and uses 2 twice, so a handler given a fixed index, or an event
    // that works only once, would show. Awaiting each call before the next signal keeps two events
    // from being pending together, so the order seen is the order sent.
    const DWORD order[] = {2, 0, 1, 2};
    int calls = 0;
    for (DWORD index : order) {
        SetEvent(handles[index]);
        ASSERT_TRUE(m_probe.AwaitCalls(++calls));
        const auto seen = m_probe.Events().back();
        EXPECT_EQ(seen.first, index);
        EXPECT_EQ(seen.second, handles[index]);
    }
    EXPECT_TRUE(m_probe.IsRunning());
}

TEST_F(QvThreadTest, HandlerSayingStopEndsTheThreadAndStopCollectsIt)
{
    ASSERT_TRUE(m_probe.CreateEvents(1));
    m_probe.onEvent = [](DWORD, HANDLE) { return false; };
    ASSERT_TRUE(m_probe.StartThread());
    HANDLE const event = m_probe.GetEvent(0);
    SetEvent(event);
    ASSERT_TRUE(m_probe.AwaitEnd());
    // Ended but not collected: the events stay until the owner stops it.
    EXPECT_EQ(m_probe.GetEventCount(), 1u);
    // An ended thread still counts as existing until StopThread collects it, so a start is refused
    // although nothing runs any more.
    EXPECT_FALSE(m_probe.StartThread());

    m_probe.StopThread();
    EXPECT_EQ(m_probe.GetEventCount(), 0u);
    EXPECT_FALSE(SetEvent(event));
    // StopThread has dropped the events, so this start runs with the stop event alone.
    EXPECT_TRUE(m_probe.StartThread());
}

TEST_F(QvThreadTest, TimeoutArmedByAHandlerCallsOnTimeout)
{
    ASSERT_TRUE(m_probe.CreateEvents(1));
    m_probe.onEvent = [this](DWORD, HANDLE) {
        // Set from inside a handler, on the worker thread, the 20 ms apply to the wait that
        // follows.
        m_probe.SetWaitTimeout(20);
        return true;
    };
    m_probe.onTimeout = [this] {
        // Without this the time-out would stay armed and the count of exactly 1 below would not
        // hold.
        m_probe.SetWaitTimeout(INFINITE);
        return true;
    };
    ASSERT_TRUE(m_probe.StartThread());
    SetEvent(m_probe.GetEvent(0));
    // Two calls: the event that armed the time-out, then the time-out itself.
    ASSERT_TRUE(m_probe.AwaitCalls(2));
    EXPECT_EQ(m_probe.Timeouts(), 1);

    // Disarmed again by the handler: the next event is served and no time-out follows it.
    SetEvent(m_probe.GetEvent(0));
    m_probe.onEvent = nullptr;
    ASSERT_TRUE(m_probe.AwaitCalls(3));
    m_probe.StopThread();
    EXPECT_EQ(m_probe.Timeouts(), 1);
    // The wait time-out is a setting of the object and outlives the thread.
    EXPECT_EQ(m_probe.GetWaitTimeout(), INFINITE);
}

TEST_F(QvThreadTest, StopWinsOverPendingUserEvents)
{
    ASSERT_TRUE(m_probe.CreateEvents(2));
    Gate entered;
    Gate release;
    m_probe.onEvent = [&](DWORD, HANDLE) {
        entered.Open();
        release.Pass();
        return true;
    };
    ASSERT_TRUE(m_probe.StartThread());
    SetEvent(m_probe.GetEvent(0));
    ASSERT_TRUE(entered.Pass());
    // While the handler runs, a user event and the stop event both become pending.
    SetEvent(m_probe.GetEvent(1));
    // Signalled directly rather than through StopThread, which would wait for a worker that the
    // closed gate still holds.
    SetEvent(m_probe.GetStopEvent());
    release.Open();
    ASSERT_TRUE(m_probe.AwaitEnd());

    const auto events = m_probe.Events();
    // Both events were pending at the next wait, so a single recorded call shows that the stop
    // event was taken first.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, 0u);
}

TEST_F(QvThreadTest, StopOnANeverStartedObjectClosesItsEvents)
{
    m_probe.StopThread();  // nothing at all to do
    ASSERT_TRUE(m_probe.CreateEvents(2));
    HANDLE const event = m_probe.GetEvent(1);
    m_probe.StopThread();
    EXPECT_EQ(m_probe.GetEventCount(), 0u);
    EXPECT_EQ(m_probe.GetEvent(0), INVALID_HANDLE_VALUE);
    EXPECT_FALSE(SetEvent(event));
}

TEST_F(QvThreadTest, StopFromItsOwnHandlerIsRefused)
{
    ASSERT_TRUE(m_probe.CreateEvents(1));
    DWORD countAfterRefusal = 0;
    BOOL runningAfterRefusal = FALSE;
    m_probe.onEvent = [&](DWORD, HANDLE) {
        // This runs on the worker itself, where waiting for the thread to end could never finish.
        m_probe.StopThread();
        countAfterRefusal = m_probe.GetEventCount();
        runningAfterRefusal = m_probe.IsRunning();
        return true;
    };
    ASSERT_TRUE(m_probe.StartThread());
    SetEvent(m_probe.GetEvent(0));
    ASSERT_TRUE(m_probe.AwaitCalls(1));
    SetEvent(m_probe.GetEvent(0));  // still served: the refused stop changed nothing
    ASSERT_TRUE(m_probe.AwaitCalls(2));
    m_probe.StopThread();
    // The two locals are written by the worker and read only after StopThread has collected it, so
    // they need no lock.
    EXPECT_EQ(countAfterRefusal, 1u);
    EXPECT_TRUE(runningAfterRefusal);
    EXPECT_EQ(TraceOf("Thread is not allowed to kill itself."),
              "_ERR_ QvThread.cpp:# [CQvThread::StopThread] Thread is not allowed to kill itself.");
}

TEST_F(QvThreadTest, FailedWaitEndsTheThreadThroughOnWaitFailed)
{
    ASSERT_TRUE(m_probe.CreateEvents(1));
    CloseHandle(m_probe.GetEvent(0));  // the wait cannot work with a handle that is gone
    ASSERT_TRUE(m_probe.StartThread());
    ASSERT_TRUE(m_probe.AwaitEnd());
    // Exactly one failure: the base handler ends the loop instead of retrying a wait that would
    // fail again.
    EXPECT_EQ(m_probe.WaitFailures(), 1);
    m_probe.StopThread();
    EXPECT_EQ(m_probe.GetEventCount(), 0u);
}

TEST_F(QvThreadTest, HandlerExceptionEndsTheThreadOnly)
{
    ASSERT_TRUE(m_probe.CreateEvents(1));
    // The exception leaves through the wait loop; its text is expected at the end of the trace
    // line checked below.
    m_probe.onEvent = [](DWORD, HANDLE) -> bool { throw std::runtime_error("handler failed"); };
    ASSERT_TRUE(m_probe.StartThread());
    SetEvent(m_probe.GetEvent(0));
    ASSERT_TRUE(m_probe.AwaitEnd());
    m_probe.StopThread();
    EXPECT_EQ(m_probe.GetEventCount(), 0u);
    EXPECT_EQ(TraceOf("handler failed"),
              "_ERR_ QvThread.cpp:# [CQvThread::StaticThreadMain] Event waiting thread ended by an exception: handler failed");
}

TEST_F(QvThreadTest, SlowWorkerIsWaitedForAndNeverKilled)
{
    // 50 ms against a handler held for about 500 ms, so the grace period has surely passed before
    // the worker can finish.
    m_probe.SetStopGracePeriod(50);
    ASSERT_TRUE(m_probe.CreateEvents(1));
    Gate entered;
    Gate release;
    // A plain bool is enough, because it is read after StopThread has waited for the worker that
    // sets it.
    bool finished = false;
    m_probe.onEvent = [&](DWORD, HANDLE) {
        entered.Open();
        release.Pass();
        finished = true;
        return true;
    };
    ASSERT_TRUE(m_probe.StartThread());
    SetEvent(m_probe.GetEvent(0));
    ASSERT_TRUE(entered.Pass());
    // Let the handler go well after the grace period has run out.
    std::thread releaser([&] {
        Sleep(500);
        release.Open();
    });
    // Blocks here until the releaser opens the gate from its own thread; this thread could not do
    // it while waiting.
    m_probe.StopThread();
    releaser.join();
    EXPECT_TRUE(finished);
    EXPECT_FALSE(m_probe.IsRunning());
    EXPECT_EQ(m_probe.GetEventCount(), 0u);
    // The stop said it was overdue, and the worker still ended by itself.
    EXPECT_EQ(TraceOf("Have to terminate thread!"), "_ERR_ QvThread.cpp:# [CQvThread::StopThread] Have to terminate thread!");
    // This line comes from the worker's own way out, so finding it shows that the thread ended by
    // itself.
    EXPECT_NE(TraceOf("Event waiting thread goes down."), "");
}

}  // namespace
