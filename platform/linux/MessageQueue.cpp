/*
 * Gives a thread its message queue on first use and coordinates it with the threads that post to
 * it, send to it or wait for its answer. Those threads add messages under m_lock, raise m_arrivals
 * and call Wake, whose handler gets the owner out of run_one. The owner answers sent messages
 * first, then takes posted messages, the quit flag and timer ticks in that order. When the thread
 * ends, Forget refuses new messages, releases waiting senders and takes the queue out of the
 * registry.
 */
#include "platform/linux/MessageQueue.h"

#include <boost/asio/post.hpp>

#include <chrono>
#include <unordered_map>

#include "platform/Error.h"
#include "platform/System.h"

namespace platform::window {
namespace {

// More than this many posted messages waiting means the owner no longer reads them; the poster hears
// of it instead of the process running out of memory.
constexpr std::size_t kQueueLimit = 10000;

std::mutex g_registryLock;
// Weak pointers, so a registry entry alone does not keep a queue alive.
std::unordered_map<DWORD, std::weak_ptr<MessageQueue>> g_registry;

// Kept outside QueueHolder because Current may still read it after t_holder is destroyed; a plain
// bool has no destructor to run.
thread_local bool t_ended = false;

bool InRange(UINT message, UINT filterMin, UINT filterMax)
{
    if (filterMin == 0 && filterMax == 0) return true;
    return message >= filterMin && message <= filterMax;
}

bool ForWindow(HWND target, HWND filter)
{
    // A filter of -1 picks only messages that have no window, those posted to the thread itself.
    if (filter == reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1))) return target == nullptr;
    return filter == nullptr || target == filter;
}

MSG MakeMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    MSG msg{};
    msg.hwnd = window;
    msg.message = message;
    msg.wParam = wParam;
    msg.lParam = lParam;
    msg.time = GetTickCount();
    return msg;
}

// Completes a sent message however its window procedure ends, so the sender never waits forever.
class AnswerGuard {
public:
    explicit AnswerGuard(SentMessage& message) : m_message(message) {}
    AnswerGuard(const AnswerGuard&) = delete;
    AnswerGuard& operator=(const AnswerGuard&) = delete;
    ~AnswerGuard()
    {
        // Set before the wake-up, or the sender could look, find no answer and go back to sleep.
        // The result must already be written by now.
        m_message.done.store(true);
        if (m_message.sender) m_message.sender->Wake();
    }

private:
    SentMessage& m_message;
};

}  // namespace

struct QueueHolder {
    std::shared_ptr<MessageQueue> queue;
    QueueHolder() = default;
    QueueHolder(const QueueHolder&) = delete;
    QueueHolder& operator=(const QueueHolder&) = delete;
    ~QueueHolder()
    {
        // Set before Forget, so that code run during the teardown gets null from Current instead
        // of a new queue.
        t_ended = true;
        if (queue) queue->Forget();
    }
};

namespace {
thread_local QueueHolder t_holder;
}

// The work guard keeps run_one blocking while no handler is outstanding; without it the io_context
// would stop and the wait loops would spin.
MessageQueue::MessageQueue(DWORD threadId) : m_threadId(threadId), m_work(boost::asio::make_work_guard(m_io)) {}

MessageQueue::~MessageQueue()
{
    // Timers go before the io_context they wait on.
    m_timers.clear();
}

std::shared_ptr<MessageQueue> MessageQueue::Current()
{
    if (t_ended) return nullptr;
    if (!t_holder.queue) {
        auto queue = std::make_shared<MessageQueue>(GetCurrentThreadId());
        {
            std::lock_guard<std::mutex> guard(g_registryLock);
            g_registry[queue->ThreadId()] = queue;
        }
        t_holder.queue = std::move(queue);
    }
    return t_holder.queue;
}

std::shared_ptr<MessageQueue> MessageQueue::ForThread(DWORD threadId)
{
    std::lock_guard<std::mutex> guard(g_registryLock);
    const auto found = g_registry.find(threadId);
    return found != g_registry.end() ? found->second.lock() : nullptr;
}

void MessageQueue::Forget()
{
    std::deque<std::shared_ptr<SentMessage>> unanswered;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_ended = true;
        // Taken out under the lock but answered after it, because answering takes the lock of the
        // sender's queue. With m_ended set, Send adds nothing more, so no sender is missed.
        unanswered.swap(m_sent);
        m_posted.clear();
    }
    for (auto& message : unanswered) {
        message->result = 0;
        AnswerGuard answered(*message);
    }
    {
        std::lock_guard<std::mutex> guard(g_registryLock);
        const auto found = g_registry.find(m_threadId);
        // A thread id can be used again, so the entry goes only if it still refers to this queue.
        if (found != g_registry.end() && found->second.lock().get() == this) g_registry.erase(found);
    }
    ForgetWindowsOfThread(m_threadId);
    m_timers.clear();
    m_hooks.clear();
}

bool MessageQueue::Ended()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_ended;
}

void MessageQueue::Wake()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // One pending handler serves any number of arrivals, since the owner reads the queue after
        // it has run. Post and Send add their message before they call Wake, so an arrival that
        // finds the flag set is still seen.
        if (m_wakePending || m_ended) return;
        m_wakePending = true;
    }
    // Runs on the owner thread inside Get or WaitForAnswer, which then look at the queue again. The
    // handler lives in this queue's own io_context, so it cannot outlive the queue.
    boost::asio::post(m_io, [this] {
        std::lock_guard<std::mutex> guard(m_lock);
        m_wakePending = false;
    });
}

DWORD MessageQueue::Post(const MSG& message)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_ended) return ERROR_INVALID_THREAD_ID;
        if (m_posted.size() >= kQueueLimit) return ERROR_NOT_ENOUGH_QUOTA;
        m_posted.push_back(message);
        m_posted.back().time = GetTickCount();
        ++m_arrivals;
    }
    Wake();
    return ERROR_SUCCESS;
}

DWORD MessageQueue::Send(const std::shared_ptr<SentMessage>& message)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_ended) return ERROR_INVALID_WINDOW_HANDLE;
        m_sent.push_back(message);
        ++m_arrivals;
    }
    Wake();
    return ERROR_SUCCESS;
}

void MessageQueue::AnswerSent()
{
    for (;;) {
        std::shared_ptr<SentMessage> message;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_sent.empty()) return;
            message = std::move(m_sent.front());
            m_sent.pop_front();
        }
        // Declared after the shared pointer, so it is destroyed first, while the message still
        // lives and after the result is stored.
        AnswerGuard answered(*message);
        // Runs without the lock, because the window procedure may itself post, send or retrieve
        // messages.
        message->result = DeliverSent(message->hwnd, message->message, message->wParam, message->lParam);
    }
}

void MessageQueue::WaitForAnswer(const SentMessage& message)
{
    for (;;) {
        // Two threads that send to each other would both hang if the waiting one did not answer
        // meanwhile.
        AnswerSent();
        if (message.done.load()) return;
        m_io.run_one();
    }
}

bool MessageQueue::TakePosted(MSG* message, HWND window, UINT filterMin, UINT filterMax, bool remove)
{
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto it = m_posted.begin(); it != m_posted.end(); ++it) {
        if (!ForWindow(it->hwnd, window) || !InRange(it->message, filterMin, filterMax)) continue;
        *message = *it;
        if (remove) m_posted.erase(it);
        return true;
    }
    return false;
}

bool MessageQueue::TakeTimer(MSG* message, HWND window, UINT filterMin, UINT filterMax, bool remove)
{
    if (!InRange(WM_TIMER, filterMin, filterMax)) return false;
    Timer* first = nullptr;
    const TimerKey* firstKey = nullptr;
    for (const auto& [key, timer] : m_timers) {
        if (!timer->pending || !ForWindow(key.first, window)) continue;
        // Ticks are taken in the order they became pending, not in the map's key order.
        if (first == nullptr || timer->pendingOrder < first->pendingOrder) {
            first = timer.get();
            firstKey = &key;
        }
    }
    if (first == nullptr) return false;
    *message = MakeMessage(firstKey->first, WM_TIMER, firstKey->second, reinterpret_cast<LPARAM>(first->proc));
    if (remove) first->pending = false;
    return true;
}

bool MessageQueue::Get(MSG* message, HWND window, UINT filterMin, UINT filterMax, bool remove, bool wait)
{
    for (;;) {
        // Whatever became ready (a timer's tick, a socket's readiness) is queued before the queue is read.
        m_io.poll();
        AnswerSent();
        // Read before the search, so that a message arriving during it counts as new in
        // WaitForMessage.
        m_seen = m_arrivals.load();
        if (TakePosted(message, window, filterMin, filterMax, remove)) return true;
        if (m_quit && InRange(WM_QUIT, filterMin, filterMax)) {
            *message = MakeMessage(nullptr, WM_QUIT, static_cast<WPARAM>(m_quitCode), 0);
            if (remove) m_quit = false;
            return true;
        }
        if (TakeTimer(message, window, filterMin, filterMax, remove)) return true;
        if (!wait) return false;
        // May return for a wake-up that brought nothing matching the filter, hence the loop.
        m_io.run_one();
    }
}

bool MessageQueue::WaitForMessage()
{
    // The mark left by the last look: a message that Get skipped does not end this wait, but one
    // that arrived since then ends it at once.
    const std::uint64_t seen = m_seen;
    for (;;) {
        m_io.poll();
        AnswerSent();
        if (m_arrivals.load() != seen) {
            m_seen = m_arrivals.load();
            return true;
        }
        m_io.run_one();
    }
}

void MessageQueue::Quit(int exitCode)
{
    m_quit = true;
    m_quitCode = exitCode;
    // Counted as an arrival so that WaitForMessage returns for it too.
    ++m_arrivals;
    Wake();
}

void MessageQueue::DropMessagesOf(HWND window)
{
    std::lock_guard<std::mutex> guard(m_lock);
    std::erase_if(m_posted, [window](const MSG& message) { return message.hwnd == window; });
}

void MessageQueue::Arm(const TimerKey& key, Timer& timer, boost::asio::steady_timer::time_point due)
{
    timer.timer.expires_at(due);
    const std::uint64_t generation = timer.generation;
    timer.timer.async_wait([this, key, generation](const boost::system::error_code& error) {
        if (error) return;
        const auto found = m_timers.find(key);
        // A wait that was cancelled too late can still report success. After KillTimer the key is
        // gone, and after SetTimer the generation differs, so its tick is ignored.
        if (found == m_timers.end() || found->second->generation != generation) return;
        Timer& ticking = *found->second;
        // One tick pending at most: ticks missed while the thread was busy are not made up.
        if (!ticking.pending) {
            ticking.pending = true;
            ticking.pendingOrder = ++m_tickOrder;
            ++m_arrivals;
        }
        const auto period = std::chrono::milliseconds(ticking.elapse);
        const auto now = boost::asio::steady_timer::clock_type::now();
        // Keeps the original beat when it can: with a period of 100 ms and a tick due at 1000, a
        // handler run at 1030 arms 1100, while one run at 1250 arms 1350.
        auto next = ticking.timer.expiry() + period;
        if (next <= now) next = now + period;
        Arm(key, ticking, next);
    });
}

UINT_PTR MessageQueue::SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC proc)
{
    if (elapse < USER_TIMER_MINIMUM) elapse = USER_TIMER_MINIMUM;
    if (elapse > USER_TIMER_MAXIMUM) elapse = USER_TIMER_MAXIMUM;
    // Without a window, an id is kept only if it names an existing thread timer; otherwise a free
    // one is picked, starting at 0x7FF1.
    if (window == nullptr && (id == 0 || m_timers.find({nullptr, id}) == m_timers.end())) {
        do {
            id = ++m_nextThreadTimer;
        } while (id == 0 || m_timers.find({nullptr, id}) != m_timers.end());
    }
    const TimerKey key{window, id};
    auto& timer = m_timers[key];
    if (!timer) timer = std::make_unique<Timer>(m_io);
    timer->timer.cancel();
    timer->elapse = elapse;
    timer->proc = proc;
    timer->generation = ++m_timerGeneration;
    timer->pending = false;
    Arm(key, *timer, boost::asio::steady_timer::clock_type::now() + std::chrono::milliseconds(elapse));
    // Zero would read as failure, so a window's timer with id 0 reports 1.
    return id != 0 ? id : 1;
}

bool MessageQueue::KillTimer(HWND window, UINT_PTR id) { return m_timers.erase({window, id}) != 0; }

void MessageQueue::KillTimersOf(HWND window)
{
    std::erase_if(m_timers, [window](const auto& entry) { return entry.first.first == window; });
}

bool MessageQueue::IsTimerProc(HWND window, UINT_PTR id, TIMERPROC proc) const
{
    const auto found = m_timers.find({window, id});
    return found != m_timers.end() && proc != nullptr && found->second->proc == proc;
}

}  // namespace platform::window
