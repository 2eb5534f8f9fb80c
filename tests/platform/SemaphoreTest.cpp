/*
 * Exercises semaphores through creation, waits and releases, with zero timeouts so that an empty
 * one reports WAIT_TIMEOUT instead of blocking the test. Anonymous ones are tested for counting,
 * named ones for sharing between handles and threads.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/Error.h"
#include "platform/Sync.h"
#include "tests/support/TestStateDir.h"

namespace {

class Semaphore : public testsupport::StateDirTest {};

TEST_F(Semaphore, CountsTakesAndReleases)
{
    // Starts at 2 with a maximum of 3: two waits succeed and the third finds the count at 0.
    HANDLE s = CreateSemaphoreW(nullptr, 2, 3, nullptr);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(s, 0));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(s, 0));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(s, 0));
    LONG previous = -1;
    // Releasing 3 at once takes the count from 0 to 3, and previous receives the 0. One more would
    // exceed the maximum and is refused.
    EXPECT_TRUE(ReleaseSemaphore(s, 3, &previous));
    EXPECT_EQ(0, previous);
    EXPECT_FALSE(ReleaseSemaphore(s, 1, &previous));
    EXPECT_EQ(ERROR_TOO_MANY_POSTS, GetLastError());
    CloseHandle(s);
}

TEST_F(Semaphore, ANamedOneIsSharedAndAnyThreadMayRelease)
{
    HANDLE a = CreateSemaphoreW(nullptr, 1, 1, u"Global\\test-sem");
    ASSERT_NE(nullptr, a);
    // Opening an existing name succeeds with a valid handle; only the last error tells it from a
    // new semaphore.
    HANDLE b = CreateSemaphoreW(nullptr, 1, 1, u"Global\\test-sem");
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(ERROR_ALREADY_EXISTS, GetLastError());
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(a, 0));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(b, 0));
    BOOL released = FALSE;
    // The release comes from a thread that took nothing: unlike a mutex, a semaphore has no owner.
    std::thread([&] { released = ReleaseSemaphore(b, 1, nullptr); }).join();
    EXPECT_TRUE(released);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(b, 0));
    CloseHandle(a);
    CloseHandle(b);
}

TEST_F(Semaphore, BadArgumentsAreRefused)
{
    // The initial count may not exceed the maximum.
    EXPECT_EQ(nullptr, CreateSemaphoreW(nullptr, 2, 1, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    // A name is supported with a maximum of 1, as in the test above, but not with this maximum of
    // 2.
    EXPECT_EQ(nullptr, CreateSemaphoreW(nullptr, 1, 2, u"named-and-counting"));
    EXPECT_EQ(ERROR_NOT_SUPPORTED, GetLastError());
    EXPECT_FALSE(ReleaseSemaphore(nullptr, 1, nullptr));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
}

}  // namespace
