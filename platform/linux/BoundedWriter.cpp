/*
 * Moves bytes from Write to the sink through a ring, with one mutex over its counters and a
 * condition variable each for data and for space. The copy and the sink call both run unlocked:
 * Write touches only the free part, Run only the filled part, and m_used changes under the lock
 * afterwards. Drain lets Run empty the ring, Stop makes it leave after the sink call in progress,
 * and both then join the thread.
 */
#include "platform/linux/BoundedWriter.h"

#include <algorithm>
#include <cstring>

namespace platform::spooler::detail {

// Both sizes are raised to at least 1: an empty ring would make the index arithmetic divide by
// zero, and a zero piece would have Run call the sink with nothing.
BoundedWriter::BoundedWriter(Sink sink, std::function<void()> interrupt, std::size_t capacity, std::size_t piece)
    : m_sink(std::move(sink)),
      m_interrupt(std::move(interrupt)),
      m_piece(std::max<std::size_t>(piece, 1)),
      m_buffer(std::max<std::size_t>(capacity, 1)),
      m_thread([this] { Run(); })
{
}

BoundedWriter::~BoundedWriter() { Stop(); }

void BoundedWriter::Run()
{
    // A piece never larger than the buffer, or a full buffer would not wake the thread.
    const std::size_t batch = std::min(m_piece, m_buffer.size());
    std::unique_lock<std::mutex> guard(m_lock);
    for (;;) {
        m_writerWaits = true;
        m_dataReady.wait(guard, [&] { return m_used >= batch || m_draining || m_stopping; });
        m_writerWaits = false;
        if (m_stopping || (m_used == 0 && m_draining)) break;
        // The producer only fills the free part of the ring, so this span is ours while unlocked.
        const std::size_t size = std::min({m_used, m_piece, m_buffer.size() - m_head});
        const BYTE* data = m_buffer.data() + m_head;
        guard.unlock();
        const DWORD rc = m_sink(data, size);
        guard.lock();
        if (m_stopping) break;
        if (rc != ERROR_SUCCESS) {
            m_failure = rc;
            break;
        }
        // With a ring of 10, a piece of 4, m_head 8 and m_used 5, the span stops at the ring's end
        // after 2 bytes; m_head becomes 0 and m_used 3.
        m_head = (m_head + size) % m_buffer.size();
        m_used -= size;
        if (m_producerWaits) m_spaceFree.notify_one();
    }
    m_used = 0;  // what a failure or a stop leaves is not sent
    m_done = true;
    m_spaceFree.notify_all();
}

DWORD BoundedWriter::Write(const BYTE* data, std::size_t size)
{
    std::unique_lock<std::mutex> guard(m_lock);
    while (size > 0) {
        m_producerWaits = true;
        m_spaceFree.wait(guard, [this] { return m_used < m_buffer.size() || m_done || m_stopping; });
        m_producerWaits = false;
        if (m_failure != ERROR_SUCCESS) return m_failure;
        if (m_done || m_stopping || m_draining) return ERROR_PRINT_CANCELLED;
        const std::size_t tail = (m_head + m_used) % m_buffer.size();
        const std::size_t n = std::min({size, m_buffer.size() - m_used, m_buffer.size() - tail});
        // The free part of the ring is the producer's alone: copy without holding the lock.
        guard.unlock();
        std::memcpy(m_buffer.data() + tail, data, n);
        guard.lock();
        // The copied bytes were not yet counted in m_used, so the next round drops them and
        // returns the failure or the cancellation.
        if (m_done || m_stopping) continue;  // the stream ended meanwhile: reported above
        m_used += n;
        m_peak = std::max(m_peak, m_used);
        data += n;
        size -= n;
        // A rest shorter than a piece waits in the ring until more arrives or Drain flushes it.
        if (m_writerWaits && m_used >= std::min(m_piece, m_buffer.size())) m_dataReady.notify_one();
    }
    return m_failure;
}

DWORD BoundedWriter::Drain()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_draining = true;
    }
    m_dataReady.notify_one();
    Join();
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_failure != ERROR_SUCCESS) return m_failure;
    return m_stopping ? ERROR_PRINT_CANCELLED : ERROR_SUCCESS;
}

void BoundedWriter::Stop()
{
    bool running = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stopping = true;
        // Once the thread has left its loop, as after Drain, there is no sink call to interrupt.
        running = !m_done;
    }
    m_dataReady.notify_one();
    m_spaceFree.notify_all();
    if (running && m_interrupt) m_interrupt();
    Join();
}

void BoundedWriter::Join()
{
    if (m_thread.joinable()) m_thread.join();
}

std::size_t BoundedWriter::PeakBuffered() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_peak;
}

std::size_t BoundedWriter::Room() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_failure != ERROR_SUCCESS || m_done || m_stopping || m_draining) return 0;
    return m_buffer.size() - m_used;
}

}  // namespace platform::spooler::detail
