/*
 * Gives a thread a queue of calls that other threads can add to and that the thread runs itself,
 * inside an alertable SleepEx. Queue appends under the queue's lock and wakes the sleeper; SleepEx
 * takes the whole batch at once and runs it in order. Calls for a thread that does not sleep
 * alertably stay queued.
 */
#include "platform/Apc.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace platform::apc {

class ThreadQueue {
public:
    std::mutex lock;
    std::condition_variable queued;
    std::deque<std::function<void()>> calls;
};

std::shared_ptr<ThreadQueue> CurrentThreadQueue()
{
    thread_local const std::shared_ptr<ThreadQueue> queue = std::make_shared<ThreadQueue>();
    return queue;
}

void Queue(const std::shared_ptr<ThreadQueue>& queue, std::function<void()> call)
{
    if (!queue || !call) return;
    std::lock_guard<std::mutex> lock(queue->lock);
    queue->calls.push_back(std::move(call));
    queue->queued.notify_all();
}

}  // namespace platform::apc

DWORD SleepEx(DWORD milliseconds, BOOL alertable)
{
    using namespace platform::apc;
    const std::shared_ptr<ThreadQueue> queue = CurrentThreadQueue();
    std::deque<std::function<void()>> due;
    {
        std::unique_lock<std::mutex> lock(queue->lock);
        const auto ready = [&] { return alertable && !queue->calls.empty(); };
        if (milliseconds == INFINITE) {
            if (!alertable) {
                // Queue's notification wakes this wait too, so it has to go back to sleep.
                for (;;) queue->queued.wait(lock);
            }
            queue->queued.wait(lock, ready);
        } else {
            // A timeout of 0 still tests the predicate, so calls already queued run without any
            // sleep.
            queue->queued.wait_for(lock, std::chrono::milliseconds(milliseconds), ready);
        }
        if (!alertable) return 0;
        due.swap(queue->calls);
    }
    // Outside the queue's lock: a call may queue the next one for this thread.
    for (auto& call : due) call();
    return due.empty() ? 0 : WAIT_IO_COMPLETION;
}
