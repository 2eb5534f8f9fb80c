// Work that may hang for good (a deadlock) runs on a thread of its own, and the test waits for it only
// so long: a thread cannot be stopped, so work that has not returned by then ends the test program
// with a message that says which work hung, rather than holding up the whole suite.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace testsupport {

// Far beyond what any of the work takes, even under a sanitizer on a busy machine.
constexpr auto kHangPatience = std::chrono::seconds(90);

class BoundedThread {
public:
    explicit BoundedThread(std::function<void()> work)
    {
        auto done = std::make_shared<std::promise<void>>();
        m_done = done->get_future();
        m_thread = std::thread([work = std::move(work), done] {
            work();
            done->set_value();
        });
    }
    BoundedThread(const BoundedThread&) = delete;
    BoundedThread& operator=(const BoundedThread&) = delete;
    ~BoundedThread()
    {
        if (m_thread.joinable()) Await("work of a test");
    }

    bool HasReturned() const { return m_done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

    // Returns once the work has; ends the process when it has not returned within `patience`.
    void Await(const char* what, std::chrono::seconds patience = kHangPatience)
    {
        if (m_done.wait_for(patience) != std::future_status::ready) {
            std::fprintf(stderr, "\n%s has not returned after %lld s: it hangs (deadlock). Ending the test program.\n",
                         what, static_cast<long long>(patience.count()));
            std::fflush(stderr);
            std::abort();
        }
        m_thread.join();
    }

private:
    std::future<void> m_done;
    std::thread m_thread;
};

}  // namespace testsupport
