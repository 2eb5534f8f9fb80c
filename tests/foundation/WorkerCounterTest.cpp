#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "foundation/common/WorkerCounter.h"

using Orvalis::System::Types::CWorkerCounter;

namespace {

TEST(WorkerCounter, WaitWithNoWorkersReturnsAtOnce)
{
    CWorkerCounter counter;
    EXPECT_EQ(counter.Count(), 0);
    counter.WaitUntilZero();
    EXPECT_TRUE(counter.WaitUntilZero(std::chrono::milliseconds(0)));
}

TEST(WorkerCounter, CountsAddsAndDones)
{
    CWorkerCounter counter;
    counter.Add();
    counter.Add();
    EXPECT_EQ(counter.Count(), 2);
    counter.Done();
    EXPECT_EQ(counter.Count(), 1);
    counter.Done();
    EXPECT_EQ(counter.Count(), 0);
}

TEST(WorkerCounter, TimedWaitSaysWhenAWorkerIsStillCounted)
{
    CWorkerCounter counter;
    counter.Add();
    EXPECT_FALSE(counter.WaitUntilZero(std::chrono::milliseconds(20)));
    EXPECT_EQ(counter.Count(), 1);
    counter.Done();
    EXPECT_TRUE(counter.WaitUntilZero(std::chrono::milliseconds(0)));
}

// The waiter returns only after every worker has said it is done, however the threads interleave:
// each worker marks its own slot before its Done(), and the waiter looks at all of them after the wait.
TEST(WorkerCounter, WaitReturnsOnlyAfterTheLastWorkerIsDone)
{
    constexpr int kWorkers = 8;
    CWorkerCounter counter;
    std::atomic<bool> go{false};
    std::vector<std::atomic<bool>> finished(kWorkers);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWorkers; ++i) {
        counter.Add();
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            finished[i].store(true);
            counter.Done();
        });
    }
    std::thread waiter([&] {
        counter.WaitUntilZero();
        for (int i = 0; i < kWorkers; ++i) EXPECT_TRUE(finished[i].load()) << "worker " << i;
    });
    go.store(true);
    waiter.join();
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(counter.Count(), 0);
}

// Several shut-downs may wait for the same workers; one Done() wakes them all.
TEST(WorkerCounter, EveryWaiterWakesWhenTheCountReachesZero)
{
    CWorkerCounter counter;
    counter.Add();
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            counter.WaitUntilZero();
            ++woken;
        });
    }
    EXPECT_EQ(woken.load(), 0);
    counter.Done();
    for (std::thread& waiter : waiters) waiter.join();
    EXPECT_EQ(woken.load(), 3);
}

}  // namespace
