#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/Error.h"
#include "platform/Sync.h"
#include "platform/System.h"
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
