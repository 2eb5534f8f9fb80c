/*
 * Runs one service's main function on a thread of its own while the calling thread becomes the
 * dispatcher, which hands stop signals and controls to the handler the service registered. One
 * state object behind one lock joins the two threads, and a pipe wakes the dispatcher: the signal
 * handler, a registration, a report of SERVICE_STOPPED, a queued control and the end of the main
 * function write to it. The order is fixed: the dispatcher must run before a handler can be
 * registered, and a handler must be registered before a status is taken. After SERVICE_STOPPED the
 * dispatcher waits a limited time for the main function to return, then answers the senders still
 * waiting and returns.
 */
#include "platform/Service.h"
#include "platform/Session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/Text.h"

namespace {

// How long the dispatcher waits for the service's main function to return once it has reported
// SERVICE_STOPPED, and how often it says that it is still waiting for a stop.
constexpr auto kMainReturnGrace = std::chrono::seconds(30);
constexpr auto kProgressInterval = std::chrono::seconds(5);
// SetServiceStatus drops the oldest report beyond this number, so a service that reports forever
// does not grow the list.
constexpr std::size_t kKeptReports = 1000;

// One control sent from a thread other than the dispatcher's. Sender and queue share it; the
// result and the done flag are written under the state's lock, and the sender sleeps until done is
// true.
struct PendingControl {
    DWORD control = 0;
    DWORD result = NO_ERROR;
    bool done = false;
};

// Never destroyed: a service may report its status while static objects go away.
struct ServiceState {
    // Guards the fields below. It is not recursive, so it must be released before a handler is
    // called.
    std::mutex lock;
    std::condition_variable changed;
    bool running = false;  // a dispatcher runs
    std::u16string name;
    // Lets SendControl notice that it was called on the dispatcher's own thread, for example from
    // inside a handler.
    std::thread::id dispatcher;
    // Goes up by one with each run, so a handle kept from an earlier run no longer matches. The
    // first run gets 1, which keeps the handle from being null.
    UINT_PTR generation = 0;  // the status handle of the running service
    bool registered = false;
    LPHANDLER_FUNCTION_EX handlerEx = nullptr;
    LPHANDLER_FUNCTION handler = nullptr;
    LPVOID context = nullptr;
    bool stopped = false;       // SERVICE_STOPPED reported
    bool mainReturned = false;  // the main function has returned
    bool pendingStop = false;   // a stop signal came before the handler was registered
    SERVICE_STATUS current{};
    std::vector<SERVICE_STATUS> reports;
    std::deque<std::shared_ptr<PendingControl>> queue;
    int wakeFd = -1;  // write end of the dispatcher's pipe
};

ServiceState& State()
{
    static ServiceState& state = *new ServiceState;
    return state;
}

// The write end of the dispatcher's pipe for the signal handler; -1 while no dispatcher runs.
std::atomic<int> g_signalFd{-1};
// An atomic with a hidden lock could deadlock if the signal interrupted the thread that holds it.
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads it");

// Runs in signal context, so it only loads an atomic and calls write. The dispatcher does the real
// work when it reads the byte, for example 15 for SIGTERM.
void OnStopSignal(int signal)
{
    // The interrupted code may be about to read errno, which write can change.
    const int saved = errno;
    const int fd = g_signalFd.load();
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(signal);
        ssize_t written = ::write(fd, &byte, 1);
        static_cast<void>(written);
    }
    errno = saved;
}

// Other threads wake the dispatcher with a zero byte; signals write their (nonzero) number.
void Wake(int fd)
{
    // The descriptor is -1 once a run is over, which a main function that returns late would find.
    if (fd < 0) return;
    const unsigned char zero = 0;
    ssize_t written = ::write(fd, &zero, 1);
    static_cast<void>(written);
}

// Checks a control against what the service last said it accepts. Controls without a flag here,
// such as interrogate, pass. Only SendControl asks this; a stop signal goes to the handler
// regardless.
bool Accepts(const SERVICE_STATUS& status, DWORD control)
{
    switch (control) {
    case SERVICE_CONTROL_STOP: return (status.dwControlsAccepted & SERVICE_ACCEPT_STOP) != 0;
    case SERVICE_CONTROL_SHUTDOWN: return (status.dwControlsAccepted & SERVICE_ACCEPT_SHUTDOWN) != 0;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE: return (status.dwControlsAccepted & SERVICE_ACCEPT_PAUSE_CONTINUE) != 0;
    default: return true;
    }
}

// On the dispatcher's thread, without the lock: the handler may report its status.
DWORD CallHandler(DWORD control)
{
    ServiceState& state = State();
    LPHANDLER_FUNCTION_EX handlerEx = nullptr;
    LPHANDLER_FUNCTION handler = nullptr;
    LPVOID context = nullptr;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        // Checked again at delivery, because the service may have reported its stop after the
        // control was queued.
        if (!state.registered || state.stopped) return ERROR_SERVICE_NOT_ACTIVE;
        handlerEx = state.handlerEx;
        handler = state.handler;
        context = state.context;
    }
    // The extended handler's return value becomes the sender's result. The plain handler returns
    // nothing, so its call counts as NO_ERROR.
    if (handlerEx != nullptr) return handlerEx(control, 0, nullptr, context);
    if (handler != nullptr) handler(control);
    return NO_ERROR;
}

// Tells systemd about the state when it started the process as a notify unit.
void NotifySystemd(DWORD state)
{
    const char* text = nullptr;
    if (state == SERVICE_RUNNING) text = "READY=1\nSTATUS=Running";
    if (state == SERVICE_STOP_PENDING) text = "STOPPING=1\nSTATUS=Stopping";
    if (state == SERVICE_STOPPED) text = "STATUS=Stopped";
    const char* path = std::getenv("NOTIFY_SOCKET");
    // States without a text, such as SERVICE_START_PENDING, send nothing. The socket name must be
    // a path or, with a leading @, an abstract name.
    if (text == nullptr || path == nullptr || (path[0] != '/' && path[0] != '@')) return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(path);
    // The name must leave at least one zero byte at the end: with a 108-byte sun_path, at most 107
    // bytes fit.
    if (length >= sizeof(address.sun_path)) return;
    std::memcpy(address.sun_path, path, length);
    if (address.sun_path[0] == '@') address.sun_path[0] = 0;  // an abstract socket
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    // The size covers just the bytes of the name. In an abstract name trailing zeros count, so
    // passing the whole structure would address another socket.
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    ssize_t sent = ::sendto(fd, text, std::strlen(text), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address), size);
    static_cast<void>(sent);
    ::close(fd);
}

// Sends SIGTERM and SIGINT to the pipe for as long as it exists and puts the earlier handlers back
// at the end.
class SignalRoute {
public:
    explicit SignalRoute(int fd)
    {
        struct sigaction action {};
        action.sa_handler = &OnStopSignal;
        sigemptyset(&action.sa_mask);
        // Lets interrupted system calls elsewhere in the process resume. poll is not resumed: it
        // fails, and the dispatcher's next round finds the byte.
        action.sa_flags = SA_RESTART;
        // Stored before the handlers are installed, so that the first signal already finds the
        // pipe.
        g_signalFd.store(fd);
        ::sigaction(SIGTERM, &action, &m_term);
        ::sigaction(SIGINT, &action, &m_int);
    }
    SignalRoute(const SignalRoute&) = delete;
    SignalRoute& operator=(const SignalRoute&) = delete;
    ~SignalRoute()
    {
        ::sigaction(SIGTERM, &m_term, nullptr);
        ::sigaction(SIGINT, &m_int, nullptr);
        // Cleared after the old handlers are back and, as the dispatcher declares its pipe first,
        // before that pipe is closed.
        g_signalFd.store(-1);
    }

private:
    struct sigaction m_term {};
    struct sigaction m_int {};
};

class Pipe {
public:
    Pipe()
    {
        int fds[2] = {-1, -1};
        // Non-blocking at both ends: the dispatcher can read until the pipe is empty, and a signal
        // handler does not hang on a full one. On failure both ends stay -1 and Valid says so.
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            m_read = fds[0];
            m_write = fds[1];
        }
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe()
    {
        if (m_read >= 0) ::close(m_read);
        if (m_write >= 0) ::close(m_write);
    }
    bool Valid() const { return m_read >= 0 && m_write >= 0; }
    int Read() const { return m_read; }
    int Write() const { return m_write; }

private:
    int m_read = -1;
    int m_write = -1;
};

void Progress(const std::u16string& name, const char* what, long long seconds)
{
    std::fprintf(stderr, "%s: %s (%lld s)\n", platform::Utf16ToUtf8(name).c_str(), what, seconds);
    std::fflush(stderr);
}

}  // namespace

// Runs the first entry of the table only and blocks until its main function has returned or the
// grace after SERVICE_STOPPED has passed. It returns TRUE in both cases.
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table)
{
    if (table == nullptr || table[0].lpServiceName == nullptr || table[0].lpServiceName[0] == 0 ||
        table[0].lpServiceProc == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ServiceState& state = State();
    Pipe pipe;
    if (!pipe.Valid()) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    const LPSERVICE_MAIN_FUNCTIONW proc = table[0].lpServiceProc;
    std::u16string name = table[0].lpServiceName;
    // A process the service manager runs belongs to session 0, the services' session, from before its
    // service code runs: what only an interactive session may do (start a login tool) sees it so.
    platform::SetCurrentSessionId(0);
    {
        std::lock_guard<std::mutex> guard(state.lock);
        if (state.running) {
            SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
            return FALSE;
        }
        // Clears what an earlier run in this process left behind. The new generation invalidates
        // that run's status handle.
        state.running = true;
        state.name = name;
        state.dispatcher = std::this_thread::get_id();
        ++state.generation;
        state.registered = false;
        state.handlerEx = nullptr;
        state.handler = nullptr;
        state.context = nullptr;
        state.stopped = false;
        state.mainReturned = false;
        state.pendingStop = false;
        state.current = SERVICE_STATUS{};
        state.reports.clear();
        state.queue.clear();
        state.wakeFd = pipe.Write();
    }
    // Ends the run. The descriptor is withdrawn under the lock before the pipe closes, so Wake
    // cannot write to a closed one, and controls still queued are answered, since their senders
    // would otherwise wait forever.
    auto finish = [&state]() {
        std::deque<std::shared_ptr<PendingControl>> left;
        {
            std::lock_guard<std::mutex> guard(state.lock);
            state.running = false;
            state.registered = false;
            state.wakeFd = -1;
            left.swap(state.queue);
            for (auto& pending : left) {
                pending->result = ERROR_SERVICE_NOT_ACTIVE;
                pending->done = true;
            }
        }
        state.changed.notify_all();
    };

    // Declared after the pipe and therefore destroyed before it.
    SignalRoute signals(pipe.Write());
    std::thread serviceThread;
    try {
        // The thread gets its own copies of the function pointer and the name because it may
        // outlive this call when it is detached.
        serviceThread = std::thread([proc, name]() mutable {
            // The service manager hands the service its name as the only argument.
            LPWSTR argv[2] = {name.data(), nullptr};
            proc(1, argv);
            ServiceState& s = State();
            std::lock_guard<std::mutex> guard(s.lock);
            // Flag and wake-up happen under the lock that finish also takes, so the pipe cannot
            // close between reading the descriptor and writing to it.
            s.mainReturned = true;
            Wake(s.wakeFd);
        });
    } catch (const std::system_error&) {
        finish();
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }

    using Clock = std::chrono::steady_clock;
    Clock::time_point stopAsked{};
    // A zero time point means that the stop has not been seen yet.
    Clock::time_point stoppedAt{};
    Clock::time_point lastProgress{};
    bool stopDelivered = false;
    bool detached = false;
    for (;;) {
        pollfd fd{pipe.Read(), POLLIN, 0};
        // The timeout of one second keeps the loop turning without events, so the end of the grace
        // and the progress messages are noticed.
        const int ready = ::poll(&fd, 1, 1000);
        bool stopSignal = false;
        if (ready > 0) {
            unsigned char bytes[64];
            ssize_t got = 0;
            while ((got = ::read(pipe.Read(), bytes, sizeof(bytes))) > 0) {
                // One nonzero byte is enough; several signals read in the same round become one
                // stop.
                for (ssize_t i = 0; i < got; ++i) stopSignal = stopSignal || bytes[i] != 0;
            }
        }
        bool deliverStop = false;
        bool mainReturned = false;
        bool stopped = false;
        std::deque<std::shared_ptr<PendingControl>> controls;
        {
            std::lock_guard<std::mutex> guard(state.lock);
            if (stopSignal && !state.stopped) {
                if (state.registered) {
                    deliverStop = true;
                } else {
                    // Nobody can take the stop yet. It is kept, and RegisterHandler wakes the loop
                    // to deliver it.
                    state.pendingStop = true;
                }
            }
            if (state.registered && state.pendingStop && !state.stopped) {
                state.pendingStop = false;
                deliverStop = true;
            }
            // Controls and flags are taken in one go under the lock, then handled without it.
            controls.swap(state.queue);
            mainReturned = state.mainReturned;
            stopped = state.stopped;
        }
        if (deliverStop) {
            // A further signal calls the handler again but does not restart the clock, so the
            // reported waiting time counts from the first one.
            if (!stopDelivered) stopAsked = lastProgress = Clock::now();
            stopDelivered = true;
            CallHandler(SERVICE_CONTROL_STOP);
        }
        for (auto& pending : controls) {
            const DWORD result = CallHandler(pending->control);
            {
                // Written under the lock, so a sender cannot miss the notification between testing
                // done and going to sleep.
                std::lock_guard<std::mutex> guard(state.lock);
                pending->result = result;
                pending->done = true;
            }
            state.changed.notify_all();
        }
        // Comes after the controls of this round are answered; later ones are left to finish.
        if (mainReturned) break;
        const Clock::time_point now = Clock::now();
        if (stopped) {
            // The service has stopped; its main function only has to return.
            if (stoppedAt == Clock::time_point{}) stoppedAt = lastProgress = now;
            if (now - stoppedAt >= kMainReturnGrace) {
                Progress(name, "the service has stopped, its thread did not end; leaving it", 
                         std::chrono::duration_cast<std::chrono::seconds>(now - stoppedAt).count());
                // A thread object that is still joinable ends the process when destroyed, so a
                // thread that is not joined must be detached.
                serviceThread.detach();
                detached = true;
                break;
            }
            if (now - lastProgress >= kProgressInterval) {
                lastProgress = now;
                Progress(name, "the service has stopped, waiting for its thread to end",
                         std::chrono::duration_cast<std::chrono::seconds>(now - stoppedAt).count());
            }
        } else if (stopDelivered && now - lastProgress >= kProgressInterval) {
            // Only a stop that came by signal leads here; one sent through SendControl does not
            // start this clock.
            lastProgress = now;
            Progress(name, "stopping, still waiting for the service",
                     std::chrono::duration_cast<std::chrono::seconds>(now - stopAsked).count());
        }
    }
    if (!detached) serviceThread.join();
    finish();
    return TRUE;
}

namespace {

// Common part of both register functions, each of which passes one handler and null for the other.
// The name is compared without regard to case, and a second call replaces the handler.
SERVICE_STATUS_HANDLE RegisterHandler(LPCWSTR serviceName, LPHANDLER_FUNCTION_EX handlerEx, LPHANDLER_FUNCTION handler,
                                      LPVOID context)
{
    ServiceState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    if (serviceName == nullptr || (handlerEx == nullptr && handler == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!state.running || state.stopped || platform::ToUpper(serviceName) != platform::ToUpper(state.name)) {
        SetLastError(ERROR_SERVICE_NOT_IN_EXE);
        return nullptr;
    }
    state.handlerEx = handlerEx;
    state.handler = handler;
    state.context = context;
    state.registered = true;
    // A stop signal that came early is delivered now.
    if (state.pendingStop) Wake(state.wakeFd);
    // The handle is the generation number, not a pointer, and must not be dereferenced.
    return reinterpret_cast<SERVICE_STATUS_HANDLE>(state.generation);
}

}  // namespace

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR serviceName, LPHANDLER_FUNCTION_EX handler, LPVOID context)
{
    return RegisterHandler(serviceName, handler, nullptr, context);
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR serviceName, LPHANDLER_FUNCTION handler)
{
    return RegisterHandler(serviceName, nullptr, handler, nullptr);
}

// Records a report of the running service. SERVICE_STOPPED is final: later reports of the same run
// fail with ERROR_INVALID_HANDLE.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE status, LPSERVICE_STATUS serviceStatus)
{
    if (serviceStatus == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ServiceState& state = State();
    {
        std::lock_guard<std::mutex> guard(state.lock);
        if (!state.running || !state.registered || state.stopped ||
            reinterpret_cast<UINT_PTR>(status) != state.generation) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        if (serviceStatus->dwCurrentState < SERVICE_STOPPED || serviceStatus->dwCurrentState > SERVICE_PAUSED) {
            SetLastError(ERROR_INVALID_DATA);
            return FALSE;
        }
        state.current = *serviceStatus;
        if (state.reports.size() >= kKeptReports) state.reports.erase(state.reports.begin());
        state.reports.push_back(*serviceStatus);
        if (serviceStatus->dwCurrentState == SERVICE_STOPPED) {
            state.stopped = true;
            // Starts the grace at once instead of at the next poll timeout.
            Wake(state.wakeFd);
        }
    }
    // Done after the lock is released, so the socket work does not hold up the dispatcher.
    NotifySystemd(serviceStatus->dwCurrentState);
    return TRUE;
}

namespace platform::service {

// Delivers a control and returns the handler's answer. From another thread it blocks until the
// dispatcher has called the handler or the run has ended.
DWORD SendControl(DWORD control)
{
    ServiceState& state = State();
    std::unique_lock<std::mutex> guard(state.lock);
    if (!state.running || state.stopped) return ERROR_SERVICE_NOT_ACTIVE;
    if (!state.registered) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    if (!Accepts(state.current, control)) return ERROR_INVALID_SERVICE_CONTROL;
    // The dispatcher would wait for itself if it queued the control, so it calls the handler
    // directly, after giving up the lock that CallHandler takes.
    if (std::this_thread::get_id() == state.dispatcher) {
        guard.unlock();
        return CallHandler(control);
    }
    auto pending = std::make_shared<PendingControl>();
    pending->control = control;
    state.queue.push_back(pending);
    Wake(state.wakeFd);
    // Waiting releases the lock, which the dispatcher needs to take the queue and store the
    // result.
    state.changed.wait(guard, [&pending]() { return pending->done; });
    return pending->result;
}

std::vector<SERVICE_STATUS> ReportedStatuses()
{
    ServiceState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.reports;
}

}  // namespace platform::service
