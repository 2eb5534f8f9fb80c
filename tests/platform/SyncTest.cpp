#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Error.h"
#include "platform/Sync.h"
#include "platform/System.h"
#include "tests/support/CaseName.h"
#include "tests/support/TestStateDir.h"

using testsupport::StateDirTest;

TEST(Events, AutoResetReleasesOneWaitManualStaysSet)
{
    HANDLE autoEv = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE manual = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(WaitForSingleObject(autoEv, 0), WAIT_TIMEOUT);
    SetEvent(autoEv);
    SetEvent(manual);
    EXPECT_EQ(WaitForSingleObject(autoEv, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(autoEv, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    ResetEvent(manual);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
    CloseHandle(autoEv);
    CloseHandle(manual);
}

TEST(Events, WaitAnyReportsLowestSignalledIndex)
{
    HANDLE h[3];
    for (auto& e : h) e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    SetEvent(h[2]);
    SetEvent(h[1]);
    EXPECT_EQ(WaitForMultipleObjects(3, h, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(3, h, FALSE, 0), WAIT_OBJECT_0 + 2);
    EXPECT_EQ(WaitForMultipleObjects(3, h, FALSE, 20), WAIT_TIMEOUT);
    for (auto& e : h) CloseHandle(e);
}

TEST(Events, WaitWakesOnSignalFromAnotherThread)
{
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::thread t([e] {
        Sleep(30);
        SetEvent(e);
    });
    EXPECT_EQ(WaitForSingleObject(e, 10000), WAIT_OBJECT_0);
    t.join();
    CloseHandle(e);
}

TEST(Events, BadHandlesFail)
{
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    CloseHandle(e);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(SetEvent(e));
    EXPECT_FALSE(CloseHandle(e));
    HANDLE none[1] = {nullptr};
    EXPECT_EQ(WaitForMultipleObjects(0, none, FALSE, 0), WAIT_FAILED);
}

TEST(Threads, HandleSignalsWhenThreadReturnsWithItsExitCode)
{
    DWORD tid = 0;
    static DWORD value = 42;
    HANDLE t = CreateThread(nullptr, 0, [](LPVOID p) -> DWORD { return *static_cast<DWORD*>(p); },
                            &value, CREATE_SUSPENDED, &tid);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(tid, 0u);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(t, 20), WAIT_TIMEOUT);  // still suspended
    ResumeThread(t);
    EXPECT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 42u);
    CloseHandle(t);
}

// Thread ids are cached per thread; another thread and a forked child must still get their own.
TEST(Threads, CurrentThreadIdIsTheCallersOwnAfterThreadsAndFork)
{
    const DWORD mine = GetCurrentThreadId();
    EXPECT_EQ(mine, static_cast<DWORD>(::gettid()));
    DWORD other = 0;
    std::thread([&other] { other = GetCurrentThreadId(); }).join();
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, mine);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(GetCurrentThreadId() == static_cast<DWORD>(::gettid()) && GetCurrentThreadId() != mine ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(GetCurrentThreadId(), mine);
}

class NamedMutex : public StateDirTest {};

TEST_F(NamedMutex, RecursiveForOwnerExcludesOtherThreads)
{
    HANDLE m = CreateMutexW(nullptr, FALSE, u"TestMutex");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    std::atomic<DWORD> other{0};
    std::thread([&] { other = WaitForSingleObject(m, 0); }).join();
    EXPECT_EQ(other.load(), WAIT_TIMEOUT);
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    HANDLE again = CreateMutexW(nullptr, FALSE, u"TestMutex");
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    CloseHandle(again);
    CloseHandle(m);
}

TEST_F(NamedMutex, ThreadThatEndsHoldingItAbandonsIt)
{
    HANDLE m = CreateMutexW(nullptr, FALSE, u"Abandon");
    std::thread([&] { EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0); }).join();
    EXPECT_EQ(WaitForSingleObject(m, 1000), WAIT_ABANDONED_0);
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    ReleaseMutex(m);
    CloseHandle(m);
}

TEST_F(NamedMutex, SharedAcrossProcessesAndAbandonedByDeadProcess)
{
    int toChild[2];
    int toParent[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(toParent), 0);
    const pid_t child = fork();
    if (child == 0) {
        // The child keeps only its own ends, so the read below also returns when the parent stops early.
        close(toChild[1]);
        close(toParent[0]);
        HANDLE m = CreateMutexW(nullptr, FALSE, u"CrossProcess");
        const bool got = WaitForSingleObject(m, 0) == WAIT_OBJECT_0;
        char c = got ? 'y' : 'n';
        (void)!write(toParent[1], &c, 1);
        // Holds the mutex until the parent has seen it held, however slow the machine is.
        (void)!read(toChild[0], &c, 1);
        _exit(0);  // dies holding the mutex
    }
    close(toChild[0]);
    close(toParent[1]);
    char c = 0;
    ASSERT_EQ(read(toParent[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    HANDLE m = CreateMutexW(nullptr, FALSE, u"CrossProcess");
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);
    ASSERT_EQ(write(toChild[1], &c, 1), 1);
    EXPECT_EQ(WaitForSingleObject(m, 10000), WAIT_ABANDONED_0);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    ReleaseMutex(m);
    CloseHandle(m);
    close(toChild[1]);
    close(toParent[0]);
}

namespace {

// A field of /proc/self/task/<tid>/status ("State", "voluntary_ctxt_switches").
std::string TaskStatus(pid_t tid, const std::string& field)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field + ":", 0) == 0) return line.substr(field.size() + 1);
    }
    return {};
}

// Every time a blocked thread is woken it blocks again, which the kernel counts as a voluntary switch.
long Wakeups(pid_t tid) { return std::stol(TaskStatus(tid, "voluntary_ctxt_switches")); }

bool Sleeping(pid_t tid)
{
    const std::string state = TaskStatus(tid, "State");
    const std::size_t at = state.find_first_not_of(" \t");
    return at != std::string::npos && state[at] == 'S';
}

// A thread that waits on some handles until one of them is signalled.
class Waiter {
public:
    explicit Waiter(std::vector<HANDLE> handles)
        : m_thread([this, handles = std::move(handles)] {
              m_tid = ::gettid();
              m_result = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, INFINITE);
          })
    {
    }
    ~Waiter()
    {
        if (m_thread.joinable()) m_thread.join();
    }
    // Waits until the thread sleeps (in its wait); false when it never does.
    bool Blocked()
    {
        for (int i = 0; i < 10000; ++i) {
            if (m_tid != 0 && Sleeping(m_tid)) return true;
            Sleep(1);
        }
        return false;
    }
    pid_t Tid() const { return m_tid; }
    DWORD Result()
    {
        m_thread.join();
        return m_result;
    }

private:
    std::atomic<pid_t> m_tid{0};
    DWORD m_result = WAIT_FAILED;
    std::thread m_thread;
};

struct ObjectCase {
    const char* what;
    // Makes the object unsignalled, as a waiter would find it.
    std::function<HANDLE()> make;
    // Signals it for one waiter.
    std::function<void(HANDLE)> signal;
    // Back to unsignalled, without waking anyone.
    std::function<void(HANDLE)> take;
    friend void PrintTo(const ObjectCase& c, std::ostream* os) { *os << c.what; }
};

const ObjectCase kObjects[] = {
    {"auto-reset event", [] { return CreateEventW(nullptr, FALSE, FALSE, nullptr); }, [](HANDLE h) { SetEvent(h); },
     [](HANDLE h) { WaitForSingleObject(h, 0); }},
    {"mutex", [] { return CreateMutexW(nullptr, TRUE, nullptr); }, [](HANDLE h) { ReleaseMutex(h); },
     [](HANDLE h) { WaitForSingleObject(h, 0); }},
    {"semaphore", [] { return CreateSemaphoreW(nullptr, 0, 1, nullptr); },
     [](HANDLE h) { ReleaseSemaphore(h, 1, nullptr); }, [](HANDLE h) { WaitForSingleObject(h, 0); }},
};

class OtherObjects : public ::testing::TestWithParam<ObjectCase> {};

// A thread waiting on one object sleeps on while other objects change.
TEST_P(OtherObjects, DoNotWakeAWaiterOnAnotherObject)
{
    constexpr int kChanges = 100;
    HANDLE mine = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE other = GetParam().make();
    ASSERT_NE(other, nullptr);
    Waiter waiter({mine});
    ASSERT_TRUE(waiter.Blocked());
    const long before = Wakeups(waiter.Tid());
    for (int i = 0; i < kChanges; ++i) {
        GetParam().signal(other);
        GetParam().take(other);
        // Lets a woken waiter go back to sleep, so that each change could count.
        Sleep(1);
    }
    const long woken = Wakeups(waiter.Tid()) - before;
    SetEvent(mine);
    EXPECT_EQ(waiter.Result(), WAIT_OBJECT_0);
    EXPECT_LT(woken, kChanges / 10);
    GetParam().signal(other);
    CloseHandle(other);
    CloseHandle(mine);
}

INSTANTIATE_TEST_SUITE_P(Waits, OtherObjects, ::testing::ValuesIn(kObjects), testsupport::CaseName());

class WaitAny : public ::testing::TestWithParam<int> {};

// A wait over an event, a mutex and a semaphore wakes for whichever of them is signalled, and leaves
// nothing behind on the others: they are signalled again after the waiter has gone.
TEST_P(WaitAny, WakesForEachOfItsObjects)
{
    const int signalled = GetParam();
    std::vector<HANDLE> handles;
    for (const ObjectCase& c : kObjects) handles.push_back(c.make());
    {
        Waiter waiter(handles);
        ASSERT_TRUE(waiter.Blocked());
        kObjects[signalled].signal(handles[signalled]);
        EXPECT_EQ(waiter.Result(), WAIT_OBJECT_0 + static_cast<DWORD>(signalled));
    }
    for (std::size_t i = 0; i < handles.size(); ++i) {
        // The mutex taken by the waiter was abandoned when its thread ended; a wait takes it here.
        if (static_cast<int>(i) == signalled) kObjects[i].take(handles[i]);
        kObjects[i].signal(handles[i]);
        CloseHandle(handles[i]);
    }
}

INSTANTIATE_TEST_SUITE_P(Waits, WaitAny, ::testing::Values(0, 1, 2), [](const ::testing::TestParamInfo<int>& info) {
    return testsupport::CaseName()(::testing::TestParamInfo<ObjectCase>(kObjects[info.param], info.index));
});

// Two threads, each waiting on its own object and one shared one: each wakes for its own, and the
// shared one then still wakes the last waiter.
TEST(Waits, WaitersOnSharedAndOwnObjectsWakeForTheirOwn)
{
    HANDLE shared = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE first = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE second = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    Waiter a({shared, first});
    Waiter b({shared, second});
    ASSERT_TRUE(a.Blocked());
    ASSERT_TRUE(b.Blocked());
    SetEvent(first);
    EXPECT_EQ(a.Result(), WAIT_OBJECT_0 + 1);
    SetEvent(shared);
    EXPECT_EQ(b.Result(), WAIT_OBJECT_0);
    for (HANDLE h : {shared, first, second}) CloseHandle(h);
}

}  // namespace
