// Reads shared by the threads that want them at once: every caller gets a read that began after it
// came, and a thread that holds the registry is never made to wait for a read that needs it.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/RegistryTransaction.h"
#include "platform/linux/RegistryState.h"
#include "platform/linux/SharedRead.h"
#include "tests/support/TestStateDir.h"

using platform::spooler::detail::SharedRead;

namespace {

class SharedReadTest : public testsupport::StateDirTest {
protected:
    // Until Open(): what a read blocked on it waits for.
    void WaitUntilOpen()
    {
        std::unique_lock<std::mutex> lock(m_gateLock);
        m_gateWake.wait(lock, [this] { return m_open; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> lock(m_gateLock);
        m_open = true;
        m_gateWake.notify_all();
    }
    // Gives other threads time to reach their wait. One that is slower only makes a check pass that
    // would otherwise have caught a fault: nothing below fails because of it.
    static void SettleAWhile() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

    std::mutex m_gateLock;
    std::condition_variable m_gateWake;
    bool m_open = false;
};

// Three callers come while the first read holds the registry: none gets the first read's result (it
// began before they came), and none reads while it runs (they wait to share the next one).
TEST_F(SharedReadTest, CallersThatComeDuringAReadShareTheNextOne)
{
    SharedRead<int> shared;
    std::atomic<int> reads{0};
    std::atomic<bool> firstInside{false};
    int first = 0;
    std::thread reader([&] {
        first = shared.Get([&] {
            platform::registry::Transaction holding;  // the registry is this read's while it lasts
            firstInside = true;
            WaitUntilOpen();
            return ++reads;
        });
    });
    while (!firstInside) std::this_thread::yield();
    std::vector<int> later(3, 0);
    std::vector<std::thread> callers;
    for (int& result : later) {
        callers.emplace_back([&] { result = shared.Get([&] { return ++reads; }); });
    }
    SettleAWhile();
    EXPECT_EQ(reads.load(), 0) << "a caller read while the registry was another thread's";
    Open();
    reader.join();
    for (auto& t : callers) t.join();
    EXPECT_EQ(first, 1);
    for (int result : later) EXPECT_GE(result, 2) << "a caller got a read older than itself";
}

// The main thread holds the registry in a transaction while another thread's read waits for it: the
// main thread's own lookup reads by itself instead of waiting for that read (which would never end).
TEST_F(SharedReadTest, AThreadHoldingTheRegistryReadsForItself)
{
    SharedRead<int> shared;
    std::atomic<int> reads{0};
    std::atomic<bool> otherInside{false};
    int otherResult = 0;
    std::optional<platform::registry::Transaction> holding;
    holding.emplace();
    ASSERT_EQ(holding->Status(), ERROR_SUCCESS);
    std::thread other([&] {
        otherResult = shared.Get([&] {
            otherInside = true;
            std::int64_t seq = 0;
            platform::registry::LastChange(seq);  // waits for the transaction's end
            return ++reads;
        });
    });
    while (!otherInside) std::this_thread::yield();
    SettleAWhile();
    EXPECT_EQ(shared.Get([&] { return 100 + ++reads; }), 101);
    holding.reset();
    other.join();
    EXPECT_EQ(otherResult, 2);
}

}  // namespace
