// How many workers of a kind are still running, and a wait for the last of them to leave. A shut-down
// that must not go on while a worker can still reach it waits here instead of looking at a count now
// and then.
//
// Done() notifies while it holds the lock, so a waiter that wakes cannot return (and its owner cannot
// destroy the counter) before Done() has let the lock go. A counter must still outlive every Done()
// call; one shared with workers that outlive their owner is held by a shared_ptr.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/WinTypes.h"

namespace Orvalis::System::Types {

class CWorkerCounter {
public:
    CWorkerCounter() = default;
    CWorkerCounter(const CWorkerCounter&) = delete;
    CWorkerCounter& operator=(const CWorkerCounter&) = delete;

    void Add()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_count;
    }

    // Counts one more worker unless `limit` are counted already; false then, and nothing changes.
    bool TryAdd(LONG limit)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_count >= limit) return false;
        ++m_count;
        return true;
    }

    void Done()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_count > 0 && --m_count == 0) m_zero.notify_all();
    }

    LONG Count() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_count;
    }

    void WaitUntilZero()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_zero.wait(lock, [this] { return m_count == 0; });
    }

    // False when workers were still counted as the time ran out.
    bool WaitUntilZero(std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_zero.wait_for(lock, timeout, [this] { return m_count == 0; });
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_zero;
    LONG m_count = 0;
};

}  // namespace Orvalis::System::Types
