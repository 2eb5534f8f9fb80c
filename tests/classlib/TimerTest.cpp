/*
 * Checks how window and thread timers behave: ticks come after posted messages, do not pile up,
 * and stop when the timer is killed or its window destroyed. TimerWindow logs ticks and markers in
 * the order its window procedure gets them, then passes them to an optional callback. Tests either
 * pump the loop, which fills that log, or peek ticks straight from the queue, which bypasses it.
 * Both happen on the thread that created the window, since timers belong to that thread. The last
 * test follows the same path through CWnd and OnTimer.
 */
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "classlib/Wnd.h"
#include "platform/Error.h"
#include "platform/System.h"
#include "platform/Window.h"
#include "tests/classlib/LoopSupport.h"
#include "tests/support/TestStateDir.h"

namespace {

constexpr UINT kMarker = WM_USER + 7;
constexpr UINT_PTR kTimer = 1;

// A window that writes down what reaches it: "T<id>" for a tick, "M<wParam>" for a marker, and lets a
// test react to each.
class TimerWindow {
public:
    std::vector<std::string> log;
    std::function<void(UINT message, WPARAM wParam)> react;

    TimerWindow()
        : m_window([this](HWND, UINT message, WPARAM wParam, LPARAM) -> LRESULT {
              if (message == WM_TIMER) log.push_back("T" + std::to_string(wParam));
              else if (message == kMarker) log.push_back("M" + std::to_string(wParam));
              else return looptest::Window::kDefault;
              // The entry is logged first, so the callback already finds its own message at the
              // end of the log.
              if (react) react(message, wParam);
              return 0;
          })
    {
    }
    HWND Get() const { return m_window.Get(); }

    // Counts the ticks of `id` that are ready now, taking them out of the queue without waiting.
    int DrainTicks(UINT_PTR id)
    {
        int ticks = 0;
        MSG message{};
        // The filter takes only this window's ticks, and they are not dispatched, so the log does
        // not grow. Ticks of other timers are removed as well but not counted.
        while (PeekMessageW(&message, Get(), WM_TIMER, WM_TIMER, PM_REMOVE)) {
            if (message.wParam == id) ++ticks;
        }
        return ticks;
    }

private:
    looptest::Window m_window;
};

class Timers : public testsupport::StateDirTest {
protected:
    void SetUp() override { looptest::ClearQueue(); }
};

TEST_F(Timers, ATickWaitsUntilNoPostedMessageIsLeft)
{
    TimerWindow window;
    ASSERT_EQ(SetTimer(window.Get(), kTimer, 10, nullptr), kTimer);
    int markers = 0;
    window.react = [&](UINT message, WPARAM) {
        if (message != kMarker) return;
        // The timer is due every time, but another message is always waiting.
        Sleep(30);
        // M0 raises the count to 1 and posts M1, and so on until M3 posts M4. M4 raises it to 5
        // and posts nothing, so the queue runs empty and the tick gets its turn.
        if (++markers < 5) PostMessageW(window.Get(), kMarker, markers, 0);
    };
    PostMessageW(window.Get(), kMarker, 0, 0);
    ASSERT_TRUE(looptest::PumpUntil([&] { return !window.log.empty() && window.log.back()[0] == 'T'; }));
    KillTimer(window.Get(), kTimer);
    const std::vector<std::string> expected = {"M0", "M1", "M2", "M3", "M4", "T1"};
    EXPECT_EQ(window.log, expected);
}

TEST_F(Timers, ABusyThreadGetsOneTickAfterwardsNotABacklog)
{
    TimerWindow window;
    ASSERT_TRUE(SetTimer(window.Get(), kTimer, 10, nullptr));
    // Waiting for one tick first makes sure that the timer is running before the loop stands
    // still.
    ASSERT_TRUE(looptest::PumpUntil([&] { return !window.log.empty(); }));
    // Twenty periods pass without the loop running.
    Sleep(200);
    const int ready = window.DrainTicks(kTimer);
    KillTimer(window.Get(), kTimer);
    EXPECT_GE(ready, 1);
    EXPECT_LE(ready, 2);  // a second one only if the draining itself took a period
}

TEST_F(Timers, KillTimerStopsTheTicksAndDropsOneThatIsPending)
{
    TimerWindow window;
    ASSERT_TRUE(SetTimer(window.Get(), kTimer, 10, nullptr));
    Sleep(30);
    MSG message{};
    // PM_NOREMOVE leaves the tick where it is, so that KillTimer has something to drop.
    ASSERT_TRUE(PeekMessageW(&message, window.Get(), WM_TIMER, WM_TIMER, PM_NOREMOVE));  // a tick is pending
    ASSERT_TRUE(KillTimer(window.Get(), kTimer));
    Sleep(30);
    EXPECT_EQ(window.DrainTicks(kTimer), 0);
    SetLastError(0);
    EXPECT_FALSE(KillTimer(window.Get(), kTimer));
}

TEST_F(Timers, SettingATimerAgainRestartsItWithTheNewInterval)
{
    TimerWindow window;
    ASSERT_TRUE(SetTimer(window.Get(), kTimer, 10, nullptr));
    Sleep(30);
    MSG message{};
    ASSERT_TRUE(PeekMessageW(&message, window.Get(), WM_TIMER, WM_TIMER, PM_NOREMOVE));
    // The new interval is an hour, so a tick found afterwards could only be left over from the old
    // 10 ms setting.
    ASSERT_EQ(SetTimer(window.Get(), kTimer, 3600000, nullptr), kTimer);
    Sleep(30);
    EXPECT_EQ(window.DrainTicks(kTimer), 0);
    KillTimer(window.Get(), kTimer);
}

TEST_F(Timers, TimersOfOneWindowTickIndependently)
{
    TimerWindow window;
    ASSERT_TRUE(SetTimer(window.Get(), 1, 10, nullptr));
    ASSERT_TRUE(SetTimer(window.Get(), 2, 10, nullptr));
    int first = 0, second = 0;
    window.react = [&](UINT message, WPARAM id) {
        if (message == WM_TIMER) ++(id == 1 ? first : second);
        // With ticks taken in turn, the sum reaches 6 at 3 and 3, and the bounds of 2 to 4 below
        // allow for one tick out of turn. Timer 2 then runs on alone to 6.
        if (first + second == 6) KillTimer(window.Get(), 1);
    };
    ASSERT_TRUE(looptest::PumpUntil([&] { return second >= 6; }));
    KillTimer(window.Get(), 2);
    // Both ticked in turn while both ran; the first stopped when it was killed.
    EXPECT_GE(first, 2);
    EXPECT_LE(first, 4);
}

// Kept at namespace scope because a plain timer procedure gets no pointer to the test's data.
bool g_procCalled = false;
void TimerProc(HWND window, UINT message, UINT_PTR id, DWORD)
{
    g_procCalled = message == WM_TIMER && id == 5 && window != nullptr;
    // The procedure ends its own timer, as the test body does not kill it.
    KillTimer(window, id);
}

TEST_F(Timers, ATimerWithAProcedureCallsItInsteadOfTheWindowProcedure)
{
    g_procCalled = false;
    TimerWindow window;
    ASSERT_TRUE(SetTimer(window.Get(), 5, 10, &TimerProc));
    ASSERT_TRUE(looptest::PumpUntil([] { return g_procCalled; }));
    EXPECT_TRUE(window.log.empty());
}

TEST_F(Timers, ThreadTimersGetTheirOwnIDs)
{
    // Without a window the requested ID is ignored and the system chooses one, so the returned
    // value has to be kept for KillTimer.
    const UINT_PTR first = SetTimer(nullptr, 0, 10, nullptr);
    const UINT_PTR second = SetTimer(nullptr, 0, 10, nullptr);
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    EXPECT_NE(first, second);
    MSG message{};
    ASSERT_GT(GetMessageW(&message, nullptr, WM_TIMER, WM_TIMER), 0);
    // A thread timer's tick names no window; only wParam tells which timer it came from.
    EXPECT_EQ(message.hwnd, nullptr);
    EXPECT_TRUE(message.wParam == first || message.wParam == second);
    EXPECT_TRUE(KillTimer(nullptr, first));
    EXPECT_TRUE(KillTimer(nullptr, second));
}

TEST_F(Timers, OnlyTheWindowsOwnThreadSetsItsTimers)
{
    TimerWindow window;
    std::promise<std::pair<UINT_PTR, DWORD>> result;
    std::thread other([&] {
        SetLastError(0);
        const UINT_PTR id = SetTimer(window.Get(), kTimer, 10, nullptr);
        // The last error belongs to the calling thread, so it is read there and handed over
        // together with the ID.
        result.set_value({id, GetLastError()});
    });
    other.join();
    const auto [id, error] = result.get_future().get();
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(error, ERROR_ACCESS_DENIED);
}

TEST_F(Timers, ADestroyedWindowTakesItsTimersWithIt)
{
    auto window = std::make_unique<TimerWindow>();
    // Copied out beforehand, because the handle is still needed once the object is gone.
    const HWND hwnd = window->Get();
    ASSERT_TRUE(SetTimer(hwnd, kTimer, 10, nullptr));
    window.reset();
    Sleep(30);
    MSG message{};
    // A null window takes messages of the whole thread, so a tick left for the destroyed window
    // would show up here.
    EXPECT_FALSE(PeekMessageW(&message, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE));
    EXPECT_FALSE(KillTimer(hwnd, kTimer));
}

class TickingWnd : public CWnd {
public:
    std::vector<UINT_PTR> ticks;

protected:
    void OnTimer(UINT_PTR id) override
    {
        ticks.push_back(id);
        // Stops its own timer from within the handler, at the second tick.
        if (ticks.size() == 2) KillTimer(id);
    }
};

TEST_F(Timers, FrameworkWindowsGetTheirTicksInOnTimer)
{
    TickingWnd window;
    ASSERT_TRUE(window.CreateEx(0, nullptr, u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr));
    ASSERT_EQ(window.SetTimer(11, 10), 11u);
    ASSERT_TRUE(looptest::PumpUntil([&] { return window.ticks.size() == 2; }));
    // Three more periods pass before the loop runs again, so a timer that was still alive would
    // add a third entry.
    Sleep(30);
    looptest::PumpPending();
    EXPECT_EQ(window.ticks, (std::vector<UINT_PTR>{11, 11}));
}

}  // namespace
