/*
 * Checks that a critical section is recursive and can time out, and that CSingleLock releases
 * exactly what it took. Because the owner may always lock again, whether a section is free is
 * tested from a second thread. Each helper thread is joined before its result is read, so plain
 * variables are enough to carry it back.
 */
#include <gtest/gtest.h>

#include <thread>

#include "classlib/Sync.h"

namespace {

// Whether another thread could take the lock right now.
BOOL FreeForOthers(CCriticalSection& section)
{
    BOOL taken = FALSE;
    std::thread other([&] {
        // A timeout of 0 tries once without waiting; if the lock was obtained, the same thread
        // must give it back, as ownership belongs to the thread.
        taken = section.Lock(0);
        if (taken) section.Unlock();
    });
    other.join();
    return taken;
}

TEST(CriticalSection, IsRecursiveAndFreeOnlyAfterTheLastUnlock)
{
    CCriticalSection section;
    ASSERT_TRUE(section.Lock());
    ASSERT_TRUE(section.Lock(0));  // the owner may lock again
    section.Unlock();
    EXPECT_FALSE(FreeForOthers(section));
    section.Unlock();
    EXPECT_TRUE(FreeForOthers(section));
}

TEST(CriticalSection, TimedLockFailsWhileAnotherThreadHoldsIt)
{
    CCriticalSection section;
    section.Lock();
    BOOL taken = TRUE;
    std::thread other([&] { taken = section.Lock(20); });
    // The section stays held until the join is over, so the 20 ms wait cannot succeed.
    other.join();
    EXPECT_FALSE(taken);
    section.Unlock();
}

TEST(SingleLock, UnlocksWhatItLockedWhenItGoes)
{
    CCriticalSection section;
    {
        CSingleLock lock(&section, TRUE);
        EXPECT_TRUE(lock.IsLocked());
        EXPECT_TRUE(lock.Lock());  // a second Lock takes nothing more
        EXPECT_FALSE(FreeForOthers(section));
    }
    // One release at the end of the block is enough after two Lock calls, which shows the second
    // did not raise the section's count.
    EXPECT_TRUE(FreeForOthers(section));
}

TEST(SingleLock, LocksOnlyWhenAskedAndUnlockEndsTheHold)
{
    CCriticalSection section;
    CSingleLock lock(&section);
    EXPECT_FALSE(lock.IsLocked());
    EXPECT_TRUE(FreeForOthers(section));
    ASSERT_TRUE(lock.Lock());
    EXPECT_TRUE(lock.Unlock());
    EXPECT_FALSE(lock.IsLocked());
    EXPECT_TRUE(lock.Unlock());  // nothing held, nothing to undo
    EXPECT_TRUE(FreeForOthers(section));
}

TEST(SingleLock, TimedOutLockHoldsNothing)
{
    CCriticalSection section;
    section.Lock();
    BOOL locked = TRUE;
    BOOL held = TRUE;
    std::thread other([&] {
        CSingleLock lock(&section);
        locked = lock.Lock(20);
        held = lock.IsLocked();
    });  // its destructor must not unlock what it never took
    other.join();
    EXPECT_FALSE(locked);
    EXPECT_FALSE(held);
    // This thread's own hold must have survived the end of the other thread's lock object.
    EXPECT_FALSE(FreeForOthers(section));
    section.Unlock();
}

}  // namespace
