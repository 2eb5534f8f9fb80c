// The main window as a window: its timers (the every-fifth-tick deletion counted in ticks, the
// intervals), the close requests and preview events it handles, and that only its own process reaches
// it.
#include "shell/OrviWnd.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/config/Config.h"
#include "platform/System.h"
#include "platform/Window.h"
#include "printjobs/core/OrvclntAppImp.h"
#include "printjobs/core/VuVoveHandler.h"
#include "tests/support/CaseName.h"
#include "tests/support/TestStateDir.h"

namespace {

// Handed to the poster program together with the handle, so that it has both a title to look for
// and a handle to post to.
constexpr char16_t kTitle[] = u".glydex Client [Hidden]";

// The window with its print-queue steps and its own messages recorded.
class RecordingOrviWnd : public COrviWnd {
public:
    // One entry for each print-queue step, holding its deleteTempFiles argument, so both the
    // number and the order of steps can be compared.
    std::vector<BOOL> steps;
    std::vector<UINT> received;

protected:
    // Takes the place of the real step without calling the base, so a timer tick only leaves a
    // record here.
    void RunPrintQueueStep(BOOL deleteTempFiles) override { steps.push_back(deleteTempFiles); }
    BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override
    {
        // These are the same four messages that ControlWindow::Procedure counts. Keep the two
        // lists alike, or the comparison in OnlyItsOwnProcessReachesIt loses its meaning.
        if (message == WM_TRAY_CALLBACK || message == WM_CONFIG_SHEET_CLOSED || message == WM_SYSCOMMAND ||
            message == WM_CLOSE) {
            received.push_back(message);
        }
        // The message still goes to the base after it is recorded, so the close tests see the
        // window's real handling.
        return COrviWnd::OnWndMsg(message, wParam, lParam, result);
    }
};

class OrviWndWindowTest : public testsupport::StateDirTest {
protected:
    void SetUp() override
    {
        // Config() dereferences the core's configuration pointer, so the configuration is made
        // before any test body runs.
        m_core.CreateConfiguration();
        ASSERT_TRUE(m_window.Create());
    }
    void TearDown() override
    {
        // The window goes first and the queue is emptied after it. The tests share one thread, so
        // a WM_QUIT left behind by a close test would otherwise turn up in the next test's queue.
        m_window.DestroyWindow();
        DrainQueue();
    }
    // Takes every message and a quit off this thread's queue.
    static std::vector<MSG> DrainQueue()
    {
        std::vector<MSG> taken;
        MSG message{};
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) taken.push_back(message);
        // PeekMessageW returns nonzero for WM_QUIT as for other messages, so the loop goes on past
        // a quit and the caller finds it in the list.
        return taken;
    }
    CFullConfiguration& Config() { return *m_core.GetConfig(); }

    COrvclntAppImp m_core;
    RecordingOrviWnd m_window;
};

TEST_F(OrviWndWindowTest, TimerOneDeletesOnEveryFifthTickAndPrintsOnTheOthers)
{
    // SendMessageW returns after the window has handled the message, so ten ticks give ten
    // finished steps without a message loop. Ticks 5 and 10 are the ones that delete.
    for (int tick = 0; tick < 10; ++tick) SendMessageW(m_window, WM_TIMER, QV_TIMER_TRASH, 0);
    EXPECT_EQ(m_window.steps, (std::vector<BOOL>{FALSE, FALSE, FALSE, FALSE, TRUE, FALSE, FALSE, FALSE, FALSE, TRUE}));
}

TEST_F(OrviWndWindowTest, OtherTimersRunNoPrintQueueStep)
{
    SendMessageW(m_window, WM_TIMER, QV_TIMER_CONNECTIONS, 0);
    // An arbitrary id must be ignored just as the connection timer's id is: only QV_TIMER_TRASH
    // leads to a print-queue step.
    SendMessageW(m_window, WM_TIMER, 17, 0);
    EXPECT_TRUE(m_window.steps.empty());
}

struct PeriodCase {
    const char* what;
    DWORD seconds;
    UINT milliseconds;
    friend void PrintTo(const PeriodCase& c, std::ostream* os) { *os << c.what; }
};

class TimerPeriod : public ::testing::TestWithParam<PeriodCase> {};

TEST_P(TimerPeriod, IsAtLeastOneSecond)
{
    EXPECT_EQ(COrviWnd::TimerPeriod(GetParam().seconds), GetParam().milliseconds);
}

// Zero seconds is raised to 1000 ms. 0xFFFFFFFF seconds times 1000 would wrap in 32 bits to
// 4294966296, so the expected result is the limit USER_TIMER_MAXIMUM and not a product.
INSTANTIATE_TEST_SUITE_P(OrviWnd, TimerPeriod,
                         ::testing::Values(PeriodCase{"zero", 0, 1000}, PeriodCase{"one second", 1, 1000},
                                           PeriodCase{"sixty seconds", 60, 60000},
                                           PeriodCase{"beyond a timer", 0xFFFFFFFFu, USER_TIMER_MAXIMUM}),
                         testsupport::CaseName());

struct TimersCase {
    const char* what;
    DWORD connMode;
    bool timer2;
    friend void PrintTo(const TimersCase& c, std::ostream* os) { *os << c.what; }
};

class StartTimers : public OrviWndWindowTest, public ::testing::WithParamInterface<TimersCase> {};

TEST_P(StartTimers, SetsTimerTwoOnlyWithTheConnectionService)
{
    // The mode is set before StartTimers, which decides by it whether timer 2 is set. Both
    // intervals are zero here, and the timers must be set all the same.
    Config().m_ConnInfo.m_nConnMode = GetParam().connMode;
    Config().m_nTrashInterval = 0;
    Config().m_nConnectionCleanupInterval = 0;
    EXPECT_TRUE(m_window.StartTimers());
    EXPECT_NE(m_window.GetTimer1(), 0u);
    EXPECT_EQ(m_window.GetTimer2() != 0, GetParam().timer2);
    // TearDown destroys the window once more, so DestroyWindow has to put up with a window that is
    // already gone.
    m_window.DestroyWindow();
    EXPECT_EQ(m_window.GetTimer1(), 0u) << "the timers end with the window";
    // The state belongs to the object and can still be read when the window is gone.
    EXPECT_EQ(m_window.GetConnectionState(), 1);
}

INSTANTIATE_TEST_SUITE_P(OrviWnd, StartTimers,
                         ::testing::Values(TimersCase{"listeners only", 0, false},
                                           TimersCase{"connection service", CONNMODE_USE_CONNSERVICE, true}),
                         testsupport::CaseName());

TEST_F(OrviWndWindowTest, AZeroTrashIntervalDoesNotTickAtOnce)
{
    Config().m_nTrashInterval = 0;
    ASSERT_TRUE(m_window.StartTimers());
    // Were the interval taken as it stands, the timer would tick every few milliseconds.
    const ULONGLONG until = GetTickCount64() + 300;
    // WM_TIMER comes through the queue, so the test has to pump messages for the whole 300 ms;
    // without the loop no step could ever be recorded and the check would pass for nothing. The
    // zero interval becomes 1000 ms, so no tick is due in that time.
    MSG message{};
    while (GetTickCount64() < until) {
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
        Sleep(5);
    }
    EXPECT_TRUE(m_window.steps.empty());
}

struct CloseCase {
    const char* what;
    UINT message;
    WPARAM wParam;
    friend void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.what; }
};

class CloseRequest : public OrviWndWindowTest, public ::testing::WithParamInterface<CloseCase> {};

// A close request must only post the quit. The window has to outlive it, because the shut-down
// still works with it and destroys it later.
TEST_P(CloseRequest, EndsTheLoopAndLeavesTheWindowToTheShutDown)
{
    SendMessageW(m_window, GetParam().message, GetParam().wParam, 0);
    EXPECT_TRUE(IsWindow(m_window));
    bool quit = false;
    // The whole queue is searched, since other messages may lie before the quit.
    for (const MSG& message : DrainQueue()) quit = quit || message.message == WM_QUIT;
    EXPECT_TRUE(quit);
}

INSTANTIATE_TEST_SUITE_P(OrviWnd, CloseRequest,
                         ::testing::Values(CloseCase{"close", WM_CLOSE, 0},
                                           CloseCase{"system menu close", WM_SYSCOMMAND, SC_CLOSE}),
                         testsupport::CaseName());

struct PreviewCase {
    const char* what;
    WPARAM event;
    bool follows;
    WPARAM followingEvent;
    friend void PrintTo(const PreviewCase& c, std::ostream* os) { *os << c.what; }
};

class PreviewEvent : public OrviWndWindowTest, public ::testing::WithParamInterface<PreviewCase> {};

// The follow-up is posted, not sent, so it waits in the queue where the test can pick it up. The
// job number is made up and belongs to no connection; it has to come back unchanged as lParam.
TEST_P(PreviewEvent, ForAJobNoConnectionOwnsIsClosedAndFollowedUp)
{
    const LPARAM job = 0x5150;
    EXPECT_EQ(SendMessageW(m_window, WM_PREVIEW_JOB_EVENT, GetParam().event, job), 0);
    std::vector<MSG> posted;
    for (const MSG& message : DrainQueue()) {
        if (message.message == WM_PREVIEW_JOB_EVENT) posted.push_back(message);
    }
    // This is an assertion that stops the test, because posted[0] is read right after it.
    ASSERT_EQ(posted.size(), GetParam().follows ? 1u : 0u);
    if (GetParam().follows) {
        EXPECT_EQ(posted[0].hwnd, m_window.GetSafeHwnd());
        EXPECT_EQ(posted[0].wParam, GetParam().followingEvent);
        EXPECT_EQ(posted[0].lParam, job);
    }
}

// Stop pressed is followed by a write error and view closed by write complete. The last two events
// end the sequence: were write complete to post another event, a closed view would set off a
// longer chain.
INSTANTIATE_TEST_SUITE_P(
    OrviWnd, PreviewEvent,
    ::testing::Values(PreviewCase{"stop pressed", QVEMF_EVENT_STOP_PRESSED, true, QVEMF_EVENT_WRITE_ERROR},
                      PreviewCase{"view closed", QVEMF_EVENT_VIEW_CLOSED, true, QVEMF_EVENT_WRITE_COMPLETE},
                      PreviewCase{"write complete", QVEMF_EVENT_WRITE_COMPLETE, false, 0},
                      PreviewCase{"printed", QVEMF_EVENT_PRINTED, false, 0}),
    testsupport::CaseName());

// A plain top-level window of this process, which other processes may post to.
class ControlWindow {
public:
    ControlWindow()
    {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = &Procedure;
        windowClass.lpszClassName = kClass;
        RegisterClassW(&windowClass);
        // Created with the desktop as parent and a title of its own, so that the poster can be
        // given this window in the same way as the main window.
        m_hwnd = CreateWindowExW(0, kClass, kControlTitle, 0, 0, 0, 1, 1, GetDesktopWindow(), nullptr, nullptr, nullptr);
        // The counter is shared by all windows of the class and outlives them, so it starts again
        // at zero here, after the messages of the creation.
        s_received = 0;
    }
    ~ControlWindow()
    {
        // The window goes before its class, as a class cannot be unregistered while a window of it
        // exists.
        DestroyWindow(m_hwnd);
        UnregisterClassW(kClass, nullptr);
    }
    HWND Handle() const { return m_hwnd; }
    static int Received() { return s_received; }
    static constexpr char16_t kControlTitle[] = u"orviwnd-control";

private:
    static LRESULT Procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
    {
        if (message == WM_TRAY_CALLBACK || message == WM_CONFIG_SHEET_CLOSED || message == WM_SYSCOMMAND ||
            message == WM_CLOSE) {
            ++s_received;
            // Returning here keeps WM_CLOSE and SC_CLOSE from DefWindowProcW, which would destroy
            // the window before the remaining messages arrive.
            return 0;
        }
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
    static constexpr char16_t kClass[] = u"OrviWndTestControl";
    // Static because the window procedure is a static function without an object to count in.
    static inline int s_received = 0;
    HWND m_hwnd = nullptr;
};

int RunPoster(HWND window, const char16_t* title)
{
    // The handle is passed as a decimal number and the title as UTF-8, each in single quotes, so
    // the blanks and brackets of kTitle reach the program as one argument.
    const std::string command = std::string("'") + WINDOW_POSTER + "' " +
                                std::to_string(reinterpret_cast<std::uintptr_t>(window)) + " '" +
                                CString(title).Utf8() + "'";
    const int status = std::system(command.c_str());
    // The exit code is in bits 8 to 15 of the status: a poster that ends with 8 gives 0x0800, and
    // the shift brings back 8. A negative status means that no command was run and becomes -1,
    // which neither expected value matches.
    return status >= 0 ? (status >> 8) & 0xFF : -1;
}

TEST_F(OrviWndWindowTest, OnlyItsOwnProcessReachesIt)
{
    // The control window shows that the poster works at all. Without its 8 the 0 for the main
    // window could just as well come from a program that never posted anything.
    ControlWindow control;
    ASSERT_NE(control.Handle(), nullptr);
    // The other process can post to a window of this process that is open to it ...
    EXPECT_EQ(RunPoster(control.Handle(), ControlWindow::kControlTitle), 8);
    // ... but it neither finds the main window nor reaches it by its handle.
    EXPECT_EQ(RunPoster(m_window, kTitle), 0);

    const ULONGLONG giveUp = GetTickCount64() + 20000;
    MSG message{};
    // Posted messages reach the window procedure only through this loop. It ends after the eighth
    // or after 20 seconds, so a lost message fails the test and does not hang it.
    while (ControlWindow::Received() < 8 && GetTickCount64() < giveUp) {
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            // A quit is dropped, so it cannot end the pumping before all eight are counted.
            if (message.message != WM_QUIT) DispatchMessageW(&message);
        }
        Sleep(5);
    }
    EXPECT_EQ(ControlWindow::Received(), 8);
    // Checked only after the queue was pumped; anything posted to the main window had its chance
    // to be recorded by then.
    EXPECT_TRUE(m_window.received.empty());
    EXPECT_TRUE(IsWindow(m_window));
}

}  // namespace
