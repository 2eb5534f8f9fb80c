/*
 * A fixed set of threads takes tasks from one queue, oldest first, sleeping on a condition
 * variable while it is empty.
 */
#include "printjobs/protocol/PacketWriterPool.h"

#include <algorithm>

CPacketWriterPool::CPacketWriterPool(unsigned threads)
{
    // hardware_concurrency may return 0 when the count is unknown; the floor of 2 covers that too.
    if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
    m_threads.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) m_threads.emplace_back([this] { Run(); });
}

CPacketWriterPool::~CPacketWriterPool()
{
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_bStopping = true;
    }
    m_wake.notify_all();
    // No lock is held here: the threads take it for their last tasks.
    for (std::thread& thread : m_threads) thread.join();
}

void CPacketWriterPool::Submit(std::function<void()> task)
{
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_tasks.push_back(std::move(task));
    }
    m_wake.notify_one();
}

void CPacketWriterPool::Run()
{
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> hold(m_lock);
            m_wake.wait(hold, [this] { return m_bStopping || !m_tasks.empty(); });
            // Waking to an empty queue means stopping. While tasks remain they are still taken, so
            // the destructor's join waits for them.
            if (m_tasks.empty()) return;
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        // Run without the lock, so other threads can submit and take tasks meanwhile.
        task();
    }
}
