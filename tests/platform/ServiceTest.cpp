// The service manager stand-in: the dispatcher runs the service's main function on a thread of its own
// and delivers controls to the registered handler on the dispatcher's thread; SIGTERM and SIGINT reach
// the handler as stops; status reports are kept.
#include "platform/Service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/CaseName.h"

namespace {

constexpr char16_t kName[] = u"TestSvc";

// What the test service saw, and the gates the test opens for it.
struct ServiceLog {
    // Guards the log and the gates, which are used by the test's thread, the dispatcher's thread
    // and the service's own thread. Whoever changes a flag notifies changed after releasing it.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<DWORD> controls;
    std::vector<std::thread::id> handlerThreads;
    std::u16string argument;
    SERVICE_STATUS_HANDLE handle = nullptr;
    DWORD acceptedWhileRunning = SERVICE_ACCEPT_STOP;
    // True by default, so ServiceMain registers its handler at once unless a test closes this gate
    // before starting.
    bool mayRegister = true;
    bool started = false;
    bool stop = false;

    // The predicate runs with the lock held, so it may read the fields directly but must not lock
    // again, and the caller must not hold the lock. Returns false if the condition is still unmet
    // after 20 seconds, which keeps a broken run from hanging.
    template <typename Predicate>
    bool WaitFor(Predicate predicate)
    {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, std::chrono::seconds(20), predicate);
    }
};
// ServiceMain has a fixed signature without a context pointer, so it finds the test's log here.
// Set before the dispatcher starts and cleared after it has been joined.
ServiceLog* g_log = nullptr;

// Uses the handle stored by ServiceMain, so it may be called only after the registration
// succeeded.
void Report(DWORD state, DWORD accepted)
{
    SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, state, accepted, NO_ERROR, 0, 0, 0};
    SetServiceStatus(g_log->handle, &status);
}

DWORD Handler(DWORD control, DWORD, LPVOID, LPVOID context)
{
    auto* log = static_cast<ServiceLog*>(context);
    {
        // The lock is confined to this block because the code below takes it again; std::mutex
        // cannot be locked twice by one thread.
        std::lock_guard<std::mutex> hold(log->lock);
        log->controls.push_back(control);
        log->handlerThreads.push_back(std::this_thread::get_id());
    }
    log->changed.notify_all();
    if (control == SERVICE_CONTROL_STOP) {
        // Reported before stop is set. In the other order ServiceMain could wake and report
        // SERVICE_STOPPED first, and the states would arrive in the wrong sequence.
        Report(SERVICE_STOP_PENDING, 0);
        {
            std::lock_guard<std::mutex> hold(log->lock);
            log->stop = true;
        }
        log->changed.notify_all();
        return NO_ERROR;
    }
    if (control == SERVICE_CONTROL_INTERROGATE) return NO_ERROR;
    // The return value travels back to the sender of the control, which is how a test sees that an
    // unknown control did reach the handler.
    return ERROR_CALL_NOT_IMPLEMENTED;
}

// Waits at two gates: mayRegister before the handler is registered, and stop before the service
// ends. It reports RUNNING between them, so a test that has seen RUNNING knows the handler is in
// place. After a failed registration it returns without reporting, as there is no handle to report
// with.
void ServiceMain(DWORD argc, LPWSTR* argv)
{
    ServiceLog& log = *g_log;
    {
        std::lock_guard<std::mutex> hold(log.lock);
        if (argc >= 1) log.argument = argv[0];
        log.started = true;
    }
    log.changed.notify_all();
    log.WaitFor([&] { return log.mayRegister; });
    log.handle = RegisterServiceCtrlHandlerExW(kName, &Handler, &log);
    if (log.handle == nullptr) return;
    Report(SERVICE_RUNNING, log.acceptedWhileRunning);
    log.WaitFor([&] { return log.stop; });
    Report(SERVICE_STOPPED, 0);
}

// Runs the dispatcher on a thread of its own, as the program's main thread runs it.
class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override { g_log = &m_log; }
    void TearDown() override
    {
        // Both gates must open before the join: a test that failed early may have left ServiceMain
        // waiting, and the dispatcher would not return until the wait timed out.
        Release();
        if (m_dispatcher.joinable()) m_dispatcher.join();
        g_log = nullptr;
    }
    void Start()
    {
        m_dispatcher = std::thread([this] {
            // Written on the new thread before the dispatcher runs. Tests compare it after Join,
            // so the read does not race with this write.
            m_dispatcherId = std::this_thread::get_id();
            // The null pair ends the table. It lives on this thread's stack, which lasts as long
            // as the dispatcher call.
            SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(kName), &ServiceMain}, {nullptr, nullptr}};
            m_result = StartServiceCtrlDispatcherW(table);
        });
    }
    // Polls every 5 ms for up to 20 seconds and looks at the latest report only. A state that is
    // quickly replaced can be missed, so wait for one in which the service rests, such as RUNNING.
    bool WaitForState(DWORD state)
    {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < giveUp) {
            const auto reports = platform::service::ReportedStatuses();
            if (!reports.empty() && reports.back().dwCurrentState == state) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // Ends the service without a control: ServiceMain passes both gates and reports STOPPED, and
    // the handler is not called.
    void Release()
    {
        {
            std::lock_guard<std::mutex> hold(m_log.lock);
            m_log.mayRegister = true;
            m_log.stop = true;
        }
        m_log.changed.notify_all();
    }
    void Join()
    {
        // The thread writes m_result as its last act, so the join has to come before the check.
        // TearDown sees that the thread is no longer joinable and does not join again.
        m_dispatcher.join();
        EXPECT_TRUE(m_result);
    }
    std::vector<DWORD> States()
    {
        std::vector<DWORD> states;
        for (const SERVICE_STATUS& status : platform::service::ReportedStatuses()) states.push_back(status.dwCurrentState);
        return states;
    }

    ServiceLog m_log;
    std::thread m_dispatcher;
    std::thread::id m_dispatcherId;
    BOOL m_result = FALSE;
};

TEST_F(ServiceTest, AStopReachesTheHandlerOnTheDispatchersThreadAndEndsTheDispatcher)
{
    Start();
    ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
    // NO_ERROR is what Handler returned.
    EXPECT_EQ(platform::service::SendControl(SERVICE_CONTROL_STOP), NO_ERROR);
    Join();
    EXPECT_EQ(m_log.argument, kName) << "the service gets its name as its argument";
    ASSERT_EQ(m_log.controls, std::vector<DWORD>{SERVICE_CONTROL_STOP});
    // The control was sent from the test's thread, yet the handler ran on the dispatcher's.
    // ServiceMain has a thread of its own.
    EXPECT_EQ(m_log.handlerThreads[0], m_dispatcherId);
    EXPECT_EQ(States(), (std::vector<DWORD>{SERVICE_RUNNING, SERVICE_STOP_PENDING, SERVICE_STOPPED}));
    // Once the dispatcher has returned there is no service left, so even a control that needs no
    // acceptance is refused.
    EXPECT_EQ(platform::service::SendControl(SERVICE_CONTROL_INTERROGATE), ERROR_SERVICE_NOT_ACTIVE);
}

struct SignalCase {
    const char* what;
    int signal;
    friend void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.what; }
};

class StopSignal : public ServiceTest, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(StopSignal, ReachesTheHandlerAsAStop)
{
    Start();
    ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
    // Raised on the test's thread, but the handler must still run on the dispatcher's thread and
    // see an ordinary stop.
    std::raise(GetParam().signal);
    ASSERT_TRUE(m_log.WaitFor([&] { return m_log.stop; }));
    Join();
    EXPECT_EQ(m_log.controls, std::vector<DWORD>{SERVICE_CONTROL_STOP});
    EXPECT_EQ(m_log.handlerThreads[0], m_dispatcherId);
}

INSTANTIATE_TEST_SUITE_P(Service, StopSignal,
                         ::testing::Values(SignalCase{"SIGTERM", SIGTERM}, SignalCase{"SIGINT", SIGINT}),
                         testsupport::CaseName());

TEST_F(ServiceTest, AStopSignalBeforeTheHandlerIsRegisteredWaitsForIt)
{
    // Needs no lock, because no other thread exists until Start.
    m_log.mayRegister = false;
    Start();
    // Ensures that the service's thread is running but has no handler yet, which is the moment
    // under test.
    ASSERT_TRUE(m_log.WaitFor([&] { return m_log.started; }));
    std::raise(SIGTERM);
    // A control sent by call is refused while there is no handler, whereas the signal raised above
    // is kept. The final log therefore holds the stop alone, without the interrogate.
    EXPECT_EQ(platform::service::SendControl(SERVICE_CONTROL_INTERROGATE), ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    {
        std::lock_guard<std::mutex> hold(m_log.lock);
        m_log.mayRegister = true;
    }
    m_log.changed.notify_all();
    ASSERT_TRUE(m_log.WaitFor([&] { return m_log.stop; }));
    Join();
    EXPECT_EQ(m_log.controls, std::vector<DWORD>{SERVICE_CONTROL_STOP});
}

TEST_F(ServiceTest, ControlsTheServiceDoesNotAcceptAreRefusedAndInterrogateIsAnswered)
{
    // With no stop accepted, SendControl refuses it without calling the handler. Interrogate needs
    // no such flag, and 200 reaches the handler, whose own error comes back. The log therefore
    // holds interrogate and 200.
    m_log.acceptedWhileRunning = 0;
    Start();
    ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
    EXPECT_EQ(platform::service::SendControl(SERVICE_CONTROL_STOP), ERROR_INVALID_SERVICE_CONTROL);
    EXPECT_EQ(platform::service::SendControl(SERVICE_CONTROL_INTERROGATE), NO_ERROR);
    EXPECT_EQ(platform::service::SendControl(200), ERROR_CALL_NOT_IMPLEMENTED);
    // The service refuses stops in this test, so it is ended through the gate.
    Release();
    Join();
    EXPECT_EQ(m_log.controls, (std::vector<DWORD>{SERVICE_CONTROL_INTERROGATE, 200}));
}

TEST_F(ServiceTest, OneDispatcherAtATimeAndOnlyTheRunningServicesHandle)
{
    Start();
    ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(kName), &ServiceMain}, {nullptr, nullptr}};
    EXPECT_FALSE(StartServiceCtrlDispatcherW(table));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);
    // The name must be that of the running service. The attempt leaves the existing registration
    // in place, since the handle is still usable below.
    EXPECT_EQ(RegisterServiceCtrlHandlerExW(u"OtherSvc", &Handler, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_IN_EXE);
    // 99 is not a service state. The handle is valid, so the refusal comes from the data; the next
    // call reverses this, with a valid state and an invented handle.
    SERVICE_STATUS bad{SERVICE_WIN32_OWN_PROCESS, 99, 0, 0, 0, 0, 0};
    EXPECT_FALSE(SetServiceStatus(m_log.handle, &bad));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
    SERVICE_STATUS running{SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, 0, 0, 0, 0, 0};
    EXPECT_FALSE(SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(0x7777), &running));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    Release();
    Join();
    EXPECT_FALSE(SetServiceStatus(m_log.handle, &running)) << "a stopped service's handle is gone";
}

TEST_F(ServiceTest, AnEmptyTableIsRefused)
{
    // The terminator alone names no service. The call fails at once, so it can run on the test's
    // thread without blocking.
    SERVICE_TABLE_ENTRYW empty[] = {{nullptr, nullptr}};
    EXPECT_FALSE(StartServiceCtrlDispatcherW(empty));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(platform::service::SendControl(SERVICE_CONTROL_STOP), ERROR_SERVICE_NOT_ACTIVE);
}

// A signal handler may touch very little; volatile sig_atomic_t is the type the language allows it
// to write.
volatile std::sig_atomic_t g_ownHandlerCalls = 0;
extern "C" void OwnHandler(int) { g_ownHandlerCalls = g_ownHandlerCalls + 1; }

TEST_F(ServiceTest, TheProgramsOwnSignalHandlingReturnsAfterTheDispatcher)
{
    // Installed before Start, so that the dispatcher finds it in place and has something to put
    // back.
    const auto previous = std::signal(SIGTERM, &OwnHandler);
    Start();
    ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
    std::raise(SIGTERM);
    ASSERT_TRUE(m_log.WaitFor([&] { return m_log.stop; }));
    Join();
    EXPECT_EQ(g_ownHandlerCalls, 0) << "the dispatcher took the signal while it ran";
    // Now that the dispatcher is gone, the same signal reaches OwnHandler: the count goes from 0
    // to 1. Without the restored handler, the default action of SIGTERM would end the test
    // program.
    std::raise(SIGTERM);
    EXPECT_EQ(g_ownHandlerCalls, 1);
    // Puts back what was there before the test, because signal handling belongs to the whole
    // process.
    std::signal(SIGTERM, previous);
}

}  // namespace
