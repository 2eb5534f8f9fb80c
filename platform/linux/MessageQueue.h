// The message queue of one thread, on an asio io_context that only that thread runs. Timers, socket
// readiness and wake-ups from other threads are handlers on it; they only queue or mark messages, and
// the window procedures run when the owner retrieves and dispatches them.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/Window.h"

namespace platform::window {

class MessageQueue;

// A message sent from another thread, answered by the owner of the window.
struct SentMessage {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    std::shared_ptr<MessageQueue> sender;
    LRESULT result = 0;
    std::atomic<bool> done{false};
};

class MessageQueue : public std::enable_shared_from_this<MessageQueue> {
public:
    explicit MessageQueue(DWORD threadId);
    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;
    ~MessageQueue();

    // The calling thread's queue, made on first use; null once the thread is ending.
    static std::shared_ptr<MessageQueue> Current();
    // The queue of a live thread of this process, or null.
    static std::shared_ptr<MessageQueue> ForThread(DWORD threadId);

    DWORD ThreadId() const { return m_threadId; }
    boost::asio::io_context& Io() { return m_io; }

    // Any thread. ERROR_SUCCESS, or the error that refused the message.
    DWORD Post(const MSG& message);
    DWORD Send(const std::shared_ptr<SentMessage>& message);
    void Wake();
    // Whether the owner thread has ended; its io_context is then never run again.
    bool Ended();

    // Owner thread only, from here on.
    bool Get(MSG* message, HWND window, UINT filterMin, UINT filterMax, bool remove, bool wait);
    // Waits until something arrives that was not there when the queue was last looked at.
    bool WaitForMessage();
    void Quit(int exitCode);
    // Answers every message other threads have sent to this thread.
    void AnswerSent();
    // Waits until the owner of `message` has answered it, answering what is sent to this thread meanwhile.
    void WaitForAnswer(const SentMessage& message);
    // Drops the posted messages of a window that is being destroyed.
    void DropMessagesOf(HWND window);

    UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC proc);
    bool KillTimer(HWND window, UINT_PTR id);
    void KillTimersOf(HWND window);
    bool IsTimerProc(HWND window, UINT_PTR id, TIMERPROC proc) const;

    struct Hook {
        UINT_PTR id;
        HOOKPROC proc;
    };
    // Most recent first, as hooks are called.
    std::vector<Hook>& Hooks() { return m_hooks; }

private:
    struct Timer {
        explicit Timer(boost::asio::io_context& io) : timer(io) {}
        boost::asio::steady_timer timer;
        UINT elapse = 0;
        TIMERPROC proc = nullptr;
        std::uint64_t generation = 0;
        bool pending = false;
        std::uint64_t pendingOrder = 0;
    };
    using TimerKey = std::pair<HWND, UINT_PTR>;

    bool TakePosted(MSG* message, HWND window, UINT filterMin, UINT filterMax, bool remove);
    bool TakeTimer(MSG* message, HWND window, UINT filterMin, UINT filterMax, bool remove);
    void Arm(const TimerKey& key, Timer& timer, boost::asio::steady_timer::time_point due);
    void Forget();

    const DWORD m_threadId;
    boost::asio::io_context m_io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;

    // Shared with posting and sending threads.
    std::mutex m_lock;
    std::deque<MSG> m_posted;
    std::deque<std::shared_ptr<SentMessage>> m_sent;
    bool m_wakePending = false;
    // Counts everything that arrives, so WaitMessage can wait for something new.
    std::atomic<std::uint64_t> m_arrivals{0};
    bool m_ended = false;

    // Owner thread only.
    std::uint64_t m_seen = 0;
    bool m_quit = false;
    int m_quitCode = 0;
    std::map<TimerKey, std::unique_ptr<Timer>> m_timers;
    std::uint64_t m_timerGeneration = 0;
    std::uint64_t m_tickOrder = 0;
    UINT_PTR m_nextThreadTimer = 0x7FF0;
    std::vector<Hook> m_hooks;

    friend struct QueueHolder;
};

// Window.cpp: runs a window's procedure for a message another thread sent (the window may be gone).
LRESULT DeliverSent(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Window.cpp: the queue of the thread that owns a window of this process, or null.
std::shared_ptr<MessageQueue> QueueOfWindow(HWND window);
// Window.cpp: forgets the windows of a thread that ends, without messages to them.
void ForgetWindowsOfThread(DWORD threadId);

}  // namespace platform::window
