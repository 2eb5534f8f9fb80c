/*
 * Tests windows, message queues and loops through the plain API calls and through CWnd and
 * CWinThread. Where a second thread with a window is needed, RunningThread starts a WindowThread,
 * which creates its RecordingWnd on the new thread and hands the handle back through a promise.
 * Messages to that window are logged under a lock, and kStop ends the loop so that Join can return
 * the exit code. Other tests create windows on the test thread and pump its queue by hand; as that
 * queue outlives a single test, the fixture empties it first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "classlib/WinThread.h"
#include "classlib/Wnd.h"
#include "platform/Error.h"
#include "platform/MessageBox.h"
#include "platform/Sync.h"
#include "platform/System.h"
#include "platform/Window.h"
#include "tests/classlib/LoopSupport.h"
#include "tests/support/TestStateDir.h"

namespace {

// RecordingWnd gives these codes their meaning: kNote is only logged, kStop quits with wParam as
// the code, kDouble answers wParam * 2, and kAskBack sends a kNote to another window before it
// answers.
constexpr UINT kNote = WM_USER + 1;
constexpr UINT kStop = WM_USER + 2;
constexpr UINT kDouble = WM_USER + 3;
constexpr UINT kAskBack = WM_USER + 4;

// A framework window that records the application messages it gets, with the thread that ran them.
class RecordingWnd : public CWnd {
public:
    struct Entry {
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
        DWORD thread;
    };

    // Returns a copy made under the lock, so the caller can walk it while the loop thread goes on
    // recording.
    std::vector<Entry> Entries()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_entries;
    }
    // Not covered by the lock: the test sets it before it sends the kAskBack that makes the loop
    // thread read it.
    HWND askBack = nullptr;

protected:
    BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override
    {
        // System messages, including those of creation and destruction, go to CWnd unrecorded;
        // this is why the tests can expect exact entry counts.
        if (message < WM_USER) return CWnd::OnWndMsg(message, wParam, lParam, result);
        {
            // The lock ends with this block, before any answer is worked out. kAskBack blocks in
            // SendMessageW, and holding the lock there would stall anyone who calls Entries
            // meanwhile.
            std::lock_guard<std::mutex> guard(m_lock);
            m_entries.push_back({message, wParam, lParam, GetCurrentThreadId()});
        }
        *result = 0;
        // PostQuitMessage acts on the calling thread, which is the window's owner here, so it ends
        // the right loop.
        if (message == kStop) PostQuitMessage(static_cast<int>(wParam));
        if (message == kDouble) *result = static_cast<LRESULT>(wParam * 2);
        // Adding 1 shows that the answer really passed through this handler: a reply of 7 becomes
        // 8.
        if (message == kAskBack) *result = ::SendMessageW(askBack, kNote, 0, 0) + 1;
        return TRUE;
    }

private:
    std::mutex m_lock;
    std::vector<Entry> m_entries;
};

// A thread with a loop and one framework window, which it destroys on the way out.
class WindowThread : public CWinThread {
public:
    // The C++ object is built on the test's thread, but its window is created in InitInstance and
    // therefore belongs to the loop thread.
    RecordingWnd window;
    std::promise<HWND> created;

    BOOL InitInstance() override
    {
        const BOOL made = window.CreateEx(0, nullptr, u"loop", 0, 0, 0, 0, 0, nullptr, nullptr);
        // The promise is fulfilled on failure as well, with null; otherwise the RunningThread
        // constructor would wait forever.
        created.set_value(made ? window.m_hWnd : nullptr);
        return made;
    }
    int ExitInstance() override
    {
        // Has to happen on this thread, because a window can only be destroyed by its owner. The
        // base call then supplies the exit code that Join reads.
        window.DestroyWindow();
        return CWinThread::ExitInstance();
    }
};

// Starts a WindowThread that the test deletes itself, and waits for its window.
struct RunningThread {
    std::unique_ptr<WindowThread> thread = std::make_unique<WindowThread>();
    HWND hwnd = nullptr;

    RunningThread()
    {
        // Must be set before the thread starts. With automatic deletion the object would be freed
        // twice, and Join would read a handle from a deleted object.
        thread->m_bAutoDelete = FALSE;
        auto window = thread->created.get_future();
        // Without a running thread nobody fulfils the promise, so waiting is skipped and hwnd
        // stays null for the tests to assert on.
        if (!thread->CreateThread()) return;
        hwnd = window.get();
    }
    RunningThread(const RunningThread&) = delete;
    RunningThread& operator=(const RunningThread&) = delete;
    // Waits without a limit, so the caller must have posted kStop first. The handle is still
    // usable after the thread's end because the object does not delete itself.
    DWORD Join()
    {
        WaitForSingleObject(thread->m_hThread, INFINITE);
        DWORD code = 0;
        GetExitCodeThread(thread->m_hThread, &code);
        return code;
    }
};

class MessageLoop : public testsupport::StateDirTest {
protected:
    void SetUp() override { looptest::ClearQueue(); }
};

TEST_F(MessageLoop, PostedMessagesRunOnTheLoopThreadInTheOrderEachPosterSent)
{
    RunningThread loop;
    ASSERT_NE(loop.hwnd, nullptr);
    constexpr int kEach = 200;
    // wParam carries the running number and lParam the poster. The lambda returns void, as
    // ASSERT_TRUE requires, and a failure ends only that poster.
    auto poster = [&](LPARAM who) {
        for (int i = 0; i < kEach; ++i) ASSERT_TRUE(PostMessageW(loop.hwnd, kNote, static_cast<WPARAM>(i), who));
    };
    std::thread first(poster, 1), second(poster, 2);
    first.join();
    second.join();
    // Posted after both joins, so it is queued behind all 400 notes and the loop cannot quit
    // before handling them.
    ASSERT_TRUE(PostMessageW(loop.hwnd, kStop, 17, 0));
    EXPECT_EQ(loop.Join(), 17u);  // the quit code is the thread's exit code

    const auto entries = loop.thread->window.Entries();
    ASSERT_EQ(entries.size(), 2u * kEach + 1);
    // Indexed by poster, 1 or 2, with slot 0 unused. The two streams may interleave in any way,
    // but within each one the numbers must run 0, 1, 2 and so on without a gap.
    WPARAM next[3] = {0, 0, 0};
    for (const auto& entry : entries) {
        EXPECT_EQ(entry.thread, loop.thread->m_nThreadID);
        if (entry.message != kNote) continue;
        EXPECT_EQ(entry.wParam, next[entry.lParam]++) << "poster " << entry.lParam;
    }
    EXPECT_EQ(entries.back().message, kStop);
}

TEST_F(MessageLoop, SendFromAnotherThreadWaitsForTheOwnersAnswer)
{
    RunningThread loop;
    ASSERT_NE(loop.hwnd, nullptr);
    // The answer 21 * 2 = 42 is worked out on the loop thread, as the recorded thread id confirms,
    // while this thread waits.
    EXPECT_EQ(SendMessageW(loop.hwnd, kDouble, 21, 0), 42);
    const auto entries = loop.thread->window.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].thread, loop.thread->m_nThreadID);
    PostMessageW(loop.hwnd, kStop, 0, 0);
    loop.Join();
}

TEST_F(MessageLoop, ThreadsSendingToEachOtherDoNotDeadlock)
{
    // The loop thread's handler sends back to a window of this thread while this thread waits for it.
    std::atomic<int> answered{0};
    // This handler runs on the test thread from inside its own waiting SendMessageW; a sender that
    // waits must still serve messages sent to its windows.
    looptest::Window mine([&](HWND, UINT message, WPARAM, LPARAM) -> LRESULT {
        if (message != kNote) return looptest::Window::kDefault;
        ++answered;
        return 7;
    });
    RunningThread loop;
    ASSERT_NE(loop.hwnd, nullptr);
    loop.thread->window.askBack = mine.Get();
    // The round trip: kAskBack reaches the loop thread, which sends kNote to mine, gets 7 and
    // answers 7 + 1 = 8.
    EXPECT_EQ(SendMessageW(loop.hwnd, kAskBack, 0, 0), 8);
    EXPECT_EQ(answered.load(), 1);
    PostMessageW(loop.hwnd, kStop, 0, 0);
    loop.Join();
}

TEST_F(MessageLoop, WindowsOfAThreadThatEndedAreGoneAndSendingToThemDoesNotHang)
{
    HWND left = nullptr;
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = &DefWindowProcW;
    windowClass.lpszClassName = u"Loop.Left.Class";
    RegisterClassW(&windowClass);
    std::thread owner([&] {
        // Left behind on purpose: the thread's end takes it away.
        left = CreateWindowExW(0, u"Loop.Left.Class", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    });
    // Joining makes the value of left visible here and guarantees that its owner has ended before
    // the checks.
    owner.join();
    ASSERT_NE(left, nullptr);
    EXPECT_FALSE(IsWindow(left));
    // An answer of 0 could also come from a living window, so the last error is cleared first and
    // then tells the two cases apart.
    SetLastError(0);
    EXPECT_EQ(SendMessageW(left, kNote, 0, 0), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_FALSE(PostMessageW(left, kNote, 0, 0));
}

// A loop without windows that logs its idle calls and thread messages. size mirrors the length of
// the log, so the test can wait for progress without taking the lock.
class IdleThread : public CWinThread {
public:
    std::mutex lock;
    std::vector<std::string> log;
    std::atomic<std::size_t> size{0};

    BOOL InitInstance() override { return TRUE; }
    BOOL OnIdle(LONG count) override
    {
        Add("idle" + std::to_string(count));
        // Returning TRUE asks for another idle call. Counts 0 and 1 do so and 2 does not, which
        // makes three entries for each idle period.
        return count < 2 ? TRUE : FALSE;
    }
    BOOL PreTranslateMessage(MSG* message) override
    {
        if (message->hwnd == nullptr && message->message == kNote) Add("note");
        // A thread message has no window to be dispatched to, so TRUE marks it as dealt with here.
        return message->hwnd == nullptr ? TRUE : FALSE;
    }

private:
    void Add(std::string entry)
    {
        std::lock_guard<std::mutex> guard(lock);
        log.push_back(std::move(entry));
        // Updated after the push, so whoever reads n knows that n entries are in the log.
        size = log.size();
    }
};

// Polls every millisecond and returns false after kGiveUpMs, so a loop that never gets there fails
// the test instead of hanging it.
bool WaitForSize(const std::atomic<std::size_t>& size, std::size_t wanted)
{
    const ULONGLONG start = GetTickCount64();
    while (size.load() < wanted) {
        if (GetTickCount64() - start > looptest::kGiveUpMs) return false;
        Sleep(1);
    }
    return true;
}

TEST_F(MessageLoop, IdleRunsWhenTheQueueEmptiesUntilItHasNoMoreWorkAndStartsAgainAfterAMessage)
{
    IdleThread thread;
    thread.m_bAutoDelete = FALSE;
    ASSERT_TRUE(thread.CreateThread());
    // The first idle period has to finish before the note is posted; otherwise the note could land
    // between idle calls and change the expected order.
    ASSERT_TRUE(WaitForSize(thread.size, 3));
    ASSERT_TRUE(thread.PostThreadMessage(kNote, 0, 0));
    // Three idle entries, one note and three more idle entries make 7.
    ASSERT_TRUE(WaitForSize(thread.size, 7));
    ASSERT_TRUE(thread.PostThreadMessage(WM_QUIT, 3, 0));
    WaitForSingleObject(thread.m_hThread, INFINITE);
    DWORD code = 0;
    GetExitCodeThread(thread.m_hThread, &code);
    EXPECT_EQ(code, 3u);
    const std::vector<std::string> expected = {"idle0", "idle1", "idle2", "note", "idle0", "idle1", "idle2"};
    std::lock_guard<std::mutex> guard(thread.lock);
    EXPECT_EQ(thread.log, expected);
}

TEST_F(MessageLoop, WorkerThreadRunsItsFunctionAndDeletesItself)
{
    std::promise<DWORD> ran;
    auto result = ran.get_future();
    // Only compared with null below: the worker deletes itself, so the object may already be gone
    // when this call returns.
    CWinThread* const worker = AfxBeginThread(
        [](LPVOID param) -> UINT {
            static_cast<std::promise<DWORD>*>(param)->set_value(GetCurrentThreadId());
            return 0;
        },
        &ran);
    ASSERT_NE(worker, nullptr);
    EXPECT_NE(result.get(), GetCurrentThreadId());
}

// A worker made from its run-time class that does its work in InitInstance and ends at once, as the
// printer list's cache workers do.
class OneShotThread : public CWinThread {
    // Creation through the run-time class passes no constructor arguments, so the test hands over
    // its promises through the static pointers below.
    DECLARE_DYNCREATE(OneShotThread)
public:
    static std::promise<DWORD>* ran;
    static std::promise<void>* deleted;
    // Signals the deletion itself, which the test could not observe through a pointer to the
    // deleted object.
    ~OneShotThread() override { deleted->set_value(); }
    BOOL InitInstance() override
    {
        ran->set_value(GetCurrentThreadId());
        // FALSE means that no message loop is entered and the thread goes straight to its end.
        return FALSE;
    }
};
IMPLEMENT_DYNCREATE(OneShotThread, CWinThread)
std::promise<DWORD>* OneShotThread::ran = nullptr;
std::promise<void>* OneShotThread::deleted = nullptr;

TEST_F(MessageLoop, AThreadMadeFromItsRunTimeClassRunsAndDeletesItself)
{
    std::promise<DWORD> ran;
    std::promise<void> deleted;
    // Both pointers refer to locals of this test, so they are set before the thread exists, and
    // the wait on deleted below keeps the test from leaving before the destructor has signalled.
    OneShotThread::ran = &ran;
    OneShotThread::deleted = &deleted;
    // Started suspended so that the thread cannot finish and delete its object before m_nThreadID
    // is read and ResumeThread is called.
    CWinThread* const thread = AfxBeginThread(RUNTIME_CLASS(OneShotThread), THREAD_PRIORITY_NORMAL, 0, CREATE_SUSPENDED);
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(thread->m_nThreadID, 0u);
    thread->ResumeThread();
    EXPECT_NE(ran.get_future().get(), GetCurrentThreadId());
    deleted.get_future().wait();
    // A class that makes no thread object is refused.
    EXPECT_EQ(AfxBeginThread(RUNTIME_CLASS(CObject)), nullptr);
}

TEST_F(MessageLoop, QuitIsNotTakenByALoopOverAnotherRange)
{
    PostQuitMessage(5);
    MSG message{};
    // The range leaves out WM_QUIT, so the quit must stay pending; an inner loop with a narrow
    // filter would otherwise swallow the end of the outer one.
    EXPECT_FALSE(PeekMessageW(&message, nullptr, WM_USER, WM_USER + 10, PM_REMOVE));
    // GetMessageW returns FALSE for WM_QUIT and still fills in the message, whose wParam is the
    // quit code 5.
    ASSERT_EQ(GetMessageW(&message, nullptr, 0, 0), FALSE);
    EXPECT_EQ(message.message, WM_QUIT);
    EXPECT_EQ(message.wParam, 5u);
    EXPECT_FALSE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));  // once only
}

TEST_F(MessageLoop, DestroyingAWindowDestroysItsChildrenAndDropsItsQueuedMessages)
{
    std::vector<std::string> log;
    // Builds one handler for each window: the name is copied into it while the log is shared by
    // reference, so the order across both windows can be seen. The log is declared before the
    // windows and therefore outlives them.
    auto recorder = [&log](std::string name) {
        return [&log, name](HWND, UINT message, WPARAM, LPARAM) -> LRESULT {
            if (message == WM_DESTROY) log.push_back(name + " destroy");
            if (message == WM_NCDESTROY) log.push_back(name + " ncdestroy");
            if (message == kNote) log.push_back(name + " note");
            return looptest::Window::kDefault;
        };
    };
    looptest::Window parent(recorder("parent"));
    looptest::Window child(recorder("child"), parent.Get());
    ASSERT_NE(child.Get(), nullptr);
    EXPECT_EQ(GetParent(child.Get()), parent.Get());
    ASSERT_TRUE(PostMessageW(parent.Get(), kNote, 0, 0));
    ASSERT_TRUE(PostMessageW(child.Get(), kNote, 0, 0));
    ASSERT_TRUE(DestroyWindow(parent.Get()));
    // Gives the two posted notes a chance to show up; the expected log has none, because they went
    // with their windows.
    looptest::PumpPending();
    // WM_DESTROY travels from parent to child, while WM_NCDESTROY comes to the child first, so the
    // parent is the last to finish.
    const std::vector<std::string> expected = {"parent destroy", "child destroy", "child ncdestroy",
                                               "parent ncdestroy"};
    EXPECT_EQ(log, expected);
    EXPECT_FALSE(IsWindow(parent.Get()));
    EXPECT_FALSE(IsWindow(child.Get()));
    SetLastError(0);
    EXPECT_FALSE(PostMessageW(parent.Get(), kNote, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(MessageLoop, OnlyTheOwnerThreadDestroysAWindow)
{
    RunningThread loop;
    ASSERT_NE(loop.hwnd, nullptr);
    SetLastError(0);
    // Called from the test thread, which does not own the window: it must fail and leave the
    // window alive.
    EXPECT_FALSE(DestroyWindow(loop.hwnd));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(IsWindow(loop.hwnd));
    PostMessageW(loop.hwnd, kStop, 0, 0);
    loop.Join();
    // By now the owner has destroyed it in ExitInstance.
    EXPECT_FALSE(IsWindow(loop.hwnd));
}

// Can refuse creation at two points: in PreCreateWindow, before a window exists, or in OnCreate,
// when it already does. The counters show which cleanup calls follow in each case.
class RefusingWnd : public CWnd {
public:
    bool refuseInPreCreate = false;
    int postNcDestroy = 0;
    int destroyed = 0;

protected:
    BOOL PreCreateWindow(CREATESTRUCTW&) override { return refuseInPreCreate ? FALSE : TRUE; }
    int OnCreate(LPCREATESTRUCTW) override { return -1; }
    void OnDestroy() override { ++destroyed; }
    void PostNcDestroy() override { ++postNcDestroy; }
};

TEST_F(MessageLoop, RefusedCreationLeavesNoWindowAndEndsInPostNcDestroy)
{
    // Refused by the -1 from OnCreate: the window existed for a moment, so OnDestroy and
    // PostNcDestroy each run once and the handle is null again.
    RefusingWnd inCreate;
    EXPECT_FALSE(inCreate.CreateEx(0, nullptr, u"refused", 0, 0, 0, 0, 0, nullptr, nullptr));
    EXPECT_EQ(inCreate.m_hWnd, nullptr);
    EXPECT_EQ(inCreate.destroyed, 1);
    EXPECT_EQ(inCreate.postNcDestroy, 1);
    EXPECT_EQ(FindWindowW(nullptr, u"refused"), nullptr);

    // Refused before any window was made, so there is nothing to destroy, yet PostNcDestroy still
    // runs once. Cleanup placed there is thus reached on both paths.
    RefusingWnd inPreCreate;
    inPreCreate.refuseInPreCreate = true;
    EXPECT_FALSE(inPreCreate.CreateEx(0, nullptr, u"refused", 0, 0, 0, 0, 0, nullptr, nullptr));
    EXPECT_EQ(inPreCreate.destroyed, 0);
    EXPECT_EQ(inPreCreate.postNcDestroy, 1);
}

class ThrowingWnd : public CWnd {
public:
    int notes = 0;

protected:
    BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override
    {
        // Thrown out of the message handler on purpose; the framework has to catch it before it
        // reaches the loop.
        if (message == kStop) throw std::runtime_error("handler failed");
        if (message == kNote) {
            ++notes;
            return TRUE;
        }
        return CWnd::OnWndMsg(message, wParam, lParam, result);
    }
};

TEST_F(MessageLoop, AnExceptionFromAHandlerIsShownAndTheLoopGoesOn)
{
    std::vector<std::u16string> boxes;
    // Stands in for the message box: it keeps the text and answers at once, so nothing waits for a
    // user.
    platform::ui::SetMessageBoxAnswerer([&](std::u16string_view text, std::u16string_view, UINT) {
        boxes.emplace_back(text);
        return IDOK;
    });
    ThrowingWnd window;
    ASSERT_TRUE(window.CreateEx(0, nullptr, u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr));
    // The failing message is queued first, so a count of one note proves that the loop survived
    // the exception.
    window.PostMessage(kStop);
    window.PostMessage(kNote);
    looptest::PumpPending();
    // The answerer refers to the local boxes, so it is removed before they go out of scope.
    platform::ui::SetMessageBoxAnswerer({});
    EXPECT_EQ(window.notes, 1);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], u"handler failed");
}

TEST_F(MessageLoop, ClassNamesAreUniqueIgnoringCaseAndStayWhileTheyHaveWindows)
{
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = &DefWindowProcW;
    windowClass.lpszClassName = u"Loop.Test.Class";
    ASSERT_NE(RegisterClassW(&windowClass), 0);
    // Differs from the registered name only in case, which must be enough for a conflict.
    windowClass.lpszClassName = u"LOOP.TEST.CLASS";
    EXPECT_EQ(RegisterClassW(&windowClass), 0);
    EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);

    const HWND window = CreateWindowExW(0, u"loop.test.class", u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    // A class in use cannot be removed; once its only window is destroyed, the same call succeeds
    // and the name can no longer create windows.
    EXPECT_FALSE(UnregisterClassW(u"Loop.Test.Class", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_CLASS_HAS_WINDOWS);
    DestroyWindow(window);
    EXPECT_TRUE(UnregisterClassW(u"Loop.Test.Class", nullptr));
    EXPECT_EQ(CreateWindowExW(0, u"Loop.Test.Class", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);
}

TEST_F(MessageLoop, FindWindowWalksTheTopLevelWindowsOfAClassOneAfterAnother)
{
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = &DefWindowProcW;
    windowClass.lpszClassName = u"Loop.Find.Class";
    RegisterClassW(&windowClass);
    HWND made[3] = {};
    for (HWND& window : made) {
        // The desktop window as parent makes these top-level windows, the kind the searches below
        // walk through.
        window = CreateWindowExW(0, u"Loop.Find.Class", u"Found", 0, 0, 0, 0, 0, GetDesktopWindow(), nullptr, nullptr,
                                 nullptr);
        ASSERT_NE(window, nullptr);
    }
    // Same class and title, but message-only: it must not turn up in the top-level walk and is
    // found only when HWND_MESSAGE is named as the parent.
    const HWND hidden = CreateWindowExW(0, u"Loop.Find.Class", u"Found", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    looptest::Window other([](HWND, UINT, WPARAM, LPARAM) { return looptest::Window::kDefault; });

    std::vector<HWND> walked;
    // Each hit becomes the starting point of the next search, with null meaning the beginning; the
    // walk ends when nothing follows.
    for (HWND at = nullptr; (at = FindWindowExW(GetDesktopWindow(), at, u"LOOP.FIND.CLASS", nullptr)) != nullptr;) {
        walked.push_back(at);
        // Stops a search that keeps returning the same window from looping forever.
        ASSERT_LE(walked.size(), 3u);
    }
    std::vector<HWND> expected(std::begin(made), std::end(made));
    // Both lists are sorted because the test asks only which windows are found, not in what order.
    std::sort(walked.begin(), walked.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(walked, expected);
    // One search goes by title in another case, the other by class alone; both must stop at the
    // same first window.
    EXPECT_EQ(FindWindowW(nullptr, u"found"), FindWindowW(u"Loop.Find.Class", nullptr));
    EXPECT_EQ(FindWindowExW(HWND_MESSAGE, nullptr, u"Loop.Find.Class", nullptr), hidden);

    int enumerated = 0;
    // The callback captures nothing, so the counter travels as a pointer in the LPARAM. Returning
    // TRUE continues the enumeration.
    EnumWindows(
        [](HWND window, LPARAM count) -> BOOL {
            char16_t name[64] = {};
            GetClassNameW(window, name, 64);
            if (std::u16string(name) == u"Loop.Find.Class") ++*reinterpret_cast<int*>(count);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&enumerated));
    EXPECT_EQ(enumerated, 3);

    // Only the middle window gets the new title, so a search by class and title must pick it out
    // of the three.
    ASSERT_TRUE(SetWindowTextW(made[1], u"Renamed"));
    EXPECT_EQ(FindWindowW(u"Loop.Find.Class", u"renamed"), made[1]);
    for (HWND window : made) DestroyWindow(window);
    DestroyWindow(hidden);
    EXPECT_EQ(FindWindowW(u"Loop.Find.Class", nullptr), nullptr);
}

TEST_F(MessageLoop, UserDataAndExtraBytesBelongToTheWindow)
{
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = &DefWindowProcW;
    // Space for two pointer-sized values; the index passed to the calls below is a byte offset
    // into it.
    windowClass.cbWndExtra = 2 * sizeof(LONG_PTR);
    windowClass.lpszClassName = u"Loop.Extra.Class";
    RegisterClassW(&windowClass);
    const HWND window = CreateWindowExW(0, u"Loop.Extra.Class", u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    // The call returns the previous value, which is 0 for a new window.
    EXPECT_EQ(SetWindowLongPtrW(window, GWLP_USERDATA, 1234), 0);
    EXPECT_EQ(GetWindowLongPtrW(window, GWLP_USERDATA), 1234);
    SetWindowLongPtrW(window, sizeof(LONG_PTR), -5);
    EXPECT_EQ(GetWindowLongPtrW(window, sizeof(LONG_PTR)), -5);
    // The first slot must still be 0, showing that the write to the second did not spill over.
    EXPECT_EQ(GetWindowLongPtrW(window, 0), 0);
    // 0 is also a valid stored value, so only the last error shows that the index was refused.
    SetLastError(0);
    EXPECT_EQ(GetWindowLongPtrW(window, 2 * sizeof(LONG_PTR)), 0);  // past the class's extra bytes
    EXPECT_EQ(GetLastError(), ERROR_INVALID_INDEX);
    DestroyWindow(window);
}

bool g_fakeTimerCalled = false;
void FakeTimerProc(HWND, UINT, UINT_PTR, DWORD) { g_fakeTimerCalled = true; }

TEST_F(MessageLoop, APostedTimerMessageCannotMakeTheThreadCallAnAddress)
{
    g_fakeTimerCalled = false;
    // The LPARAM of a timer message can name a function to call on dispatch. No SetTimer call
    // registered this one, so pumping must not run it.
    ASSERT_TRUE(PostMessageW(nullptr, WM_TIMER, 9, reinterpret_cast<LPARAM>(&FakeTimerProc)));
    looptest::PumpPending();
    EXPECT_FALSE(g_fakeTimerCalled);
}

TEST_F(MessageLoop, MessagesThatCarryPointersCannotBePosted)
{
    looptest::Window window([](HWND, UINT, WPARAM, LPARAM) { return looptest::Window::kDefault; });
    SetLastError(0);
    // The text pointer is only good while a sender waits for the answer; a posted message would be
    // handled after that, so it is refused.
    EXPECT_FALSE(PostMessageW(window.Get(), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(u"x")));
    EXPECT_EQ(GetLastError(), ERROR_MESSAGE_SYNC_ONLY);
}

TEST_F(MessageLoop, AQueueThatIsNotReadRefusesMoreThanItsLimit)
{
    // The loop's own bound of 20000 keeps it finite if no limit applies; the queue is expected to
    // refuse after 10000. A null window posts to this thread's own queue, which nobody reads
    // meanwhile.
    int posted = 0;
    while (posted < 20000 && PostMessageW(nullptr, kNote, 0, 0)) ++posted;
    EXPECT_EQ(posted, 10000);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_QUOTA);
    MSG message{};
    int drained = 0;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        DispatchMessageW(&message);
        ++drained;
    }
    EXPECT_EQ(drained, 10000);
    // Draining has freed the space, so posting works again; the peek below takes this last message
    // out.
    EXPECT_TRUE(PostMessageW(nullptr, kNote, 0, 0));
    PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE);
}

TEST_F(MessageLoop, ThreadMessagesNeedAThreadWithAQueue)
{
    SetLastError(0);
    // The id is expected to match no thread, and the error must say so.
    EXPECT_FALSE(PostThreadMessageW(0x7FFFFFF0, kNote, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
}

}  // namespace
