// One read shared by the threads that want it at the same time. Each caller needs a result at least
// as fresh as a read it would begin itself: a caller that comes while a read is under way waits for
// the next one, which begins after it came, and takes that read's result. So many threads looking up
// printers at once cost about one read of the registry between them instead of one each, and the
// registry stays free for its other users.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/linux/RegistryState.h"

namespace platform::spooler::detail {

template <typename Result>
class SharedRead {
public:
    template <typename Read>
    Result Get(Read&& read)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        // A read under way may be waiting for the registry; a caller that may hold it (the one whose
        // thread does, or when nobody does) reads for itself instead of waiting.
        if (m_reading && !platform::registry::HeldByAnotherThread()) {
            lock.unlock();
            return read();
        }
        const std::uint64_t needed = m_begun + 1;  // the next read to begin; it begins after now
        while (m_done < needed) {
            if (!m_reading) return ReadFor(lock, read);
            m_wake.wait(lock);
        }
        return m_result;
    }

private:
    template <typename Read>
    Result ReadFor(std::unique_lock<std::mutex>& lock, Read& read)
    {
        m_reading = true;
        const std::uint64_t number = ++m_begun;
        lock.unlock();
        // Whatever happens to the read, the waiters are let go (and read for themselves).
        struct Finish {
            SharedRead& shared;
            std::unique_lock<std::mutex>& lock;
            ~Finish()
            {
                if (!lock.owns_lock()) lock.lock();
                shared.m_reading = false;
                shared.m_wake.notify_all();
            }
        } finish{*this, lock};
        Result result = read();
        lock.lock();
        m_result = result;
        m_done = number;
        return result;
    }

    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_reading = false;
    std::uint64_t m_begun = 0;  // reads begun
    std::uint64_t m_done = 0;   // the number of the last read that ended with a result
    Result m_result{};
};

}  // namespace platform::spooler::detail
