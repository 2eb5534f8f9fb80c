// The service's own side: ServiceMain on the thread the dispatcher starts, and the control handler on
// the dispatcher's thread. The handler touches only the status record and posts WM_QUIT to the service
// thread, whose ID is known (and its message queue made) before the start begins, so a stop asked for
// during the start reaches the loop too.
#include <atomic>
#include <cstdio>
#include <mutex>

#include "foundation/log/DebugLog.h"
#include "platform/System.h"
#include "platform/Window.h"
#include "shell/OrvclntApp.h"
#include "shell/OrvclntStrings.h"

namespace {

struct ServiceRuntime {
    std::mutex lock;
    SERVICE_STATUS status{};
    SERVICE_STATUS_HANDLE handle = nullptr;
    std::atomic<DWORD> serviceThread{0};
    std::atomic<bool> stopRequested{false};
};

ServiceRuntime& Runtime()
{
    static ServiceRuntime& runtime = *new ServiceRuntime;
    return runtime;
}

// Under the runtime's lock.
void ReportLocked(ServiceRuntime& runtime)
{
    if (!SetServiceStatus(runtime.handle, &runtime.status)) {
        QV_TRACE(1, "OrvclntApp", "SetServiceStatus(%u) failed with error %u", runtime.status.dwCurrentState,
                 GetLastError());
    }
}

void ReportStopped(DWORD win32ExitCode, DWORD specificExitCode)
{
    ServiceRuntime& runtime = Runtime();
    std::lock_guard<std::mutex> guard(runtime.lock);
    runtime.status.dwCurrentState = SERVICE_STOPPED;
    runtime.status.dwControlsAccepted = 0;
    runtime.status.dwWin32ExitCode = win32ExitCode;
    runtime.status.dwServiceSpecificExitCode = specificExitCode;
    runtime.status.dwCheckPoint = 0;
    runtime.status.dwWaitHint = 0;
    ReportLocked(runtime);
}

}  // namespace

void COrvclntApp::ServiceMain(DWORD argc, LPWSTR* argv)
{
    static_cast<void>(argc);
    static_cast<void>(argv);
    COrvclntApp* app = s_pServiceApp.load();
    if (app != nullptr) app->RunService();
}

void COrvclntApp::RunService()
{
    ServiceRuntime& runtime = Runtime();
    const CString name = ProgramString(IDS_SERVICE_NAME);
    // Every connection holds a socket: the service may hold as many as the system lets it have.
    DWORD limitBefore = 0;
    const DWORD openLimit = platform::RaiseOpenFileLimit(&limitBefore);
    QV_TRACE(4, "OrvclntApp", "open files and sockets: at most %u (%u before)", openLimit, limitBefore);
    {
        std::lock_guard<std::mutex> guard(runtime.lock);
        runtime.status = SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, SERVICE_ACCEPT_STOP, NO_ERROR, 0, 0, 0};
        runtime.stopRequested.store(false);
        // The thread's message queue exists before its ID is handed out, so a stop is never lost.
        MSG message;
        PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);
        runtime.serviceThread.store(GetCurrentThreadId());
        runtime.handle = RegisterServiceCtrlHandlerExW(name, &COrvclntApp::ServiceCtrlHandler, this);
        if (runtime.handle == nullptr) {
            QV_TRACE(1, "OrvclntApp", "RegisterServiceCtrlHandlerEx failed with error %u", GetLastError());
            runtime.serviceThread.store(0);
            m_nExitCode = QV_EXIT_START_FAILED;
            return;
        }
        // Reported before a stop that came early can report STOP_PENDING (the handler waits for the lock).
        ReportLocked(runtime);
    }

    const BOOL started = InitCommon();
    if (started) {
        {
            // A stop that came during the start has reported STOP_PENDING already and waits in the queue.
            std::lock_guard<std::mutex> guard(runtime.lock);
            if (!runtime.stopRequested.load()) {
                runtime.status.dwCurrentState = SERVICE_RUNNING;
                runtime.status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
                ReportLocked(runtime);
                QV_TRACE(4, "OrvclntApp", "service running");
            }
        }
        Run();  // ends with ExitInstance
    } else {
        QV_TRACE(1, "OrvclntApp", "%s", ProgramString(IDS_SERVICE_START_FAILED));
        std::fprintf(stderr, "%s: %s\n", name.Utf8().c_str(), ProgramString(IDS_SERVICE_START_FAILED).Utf8().c_str());
        std::fflush(stderr);
        m_nExitCode = QV_EXIT_START_FAILED;
        ExitInstance();
    }
    runtime.serviceThread.store(0);
    // A start that failed is no clean stop: the service manager learns the program's reason.
    if (started) {
        ReportStopped(NO_ERROR, 0);
    } else {
        ReportStopped(ERROR_SERVICE_SPECIFIC_ERROR, static_cast<DWORD>(QV_EXIT_START_FAILED));
    }
    QV_TRACE(4, "OrvclntApp", "service stopped");
}

DWORD COrvclntApp::ServiceCtrlHandler(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context)
{
    static_cast<void>(eventType);
    static_cast<void>(eventData);
    static_cast<void>(context);
    ServiceRuntime& runtime = Runtime();
    switch (control) {
    case SERVICE_CONTROL_STOP: {
        QV_TRACE(4, "OrvclntApp", "stop requested");
        {
            std::lock_guard<std::mutex> guard(runtime.lock);
            runtime.stopRequested.store(true);
            runtime.status.dwCurrentState = SERVICE_STOP_PENDING;
            runtime.status.dwControlsAccepted = 0;
            runtime.status.dwWin32ExitCode = NO_ERROR;
            runtime.status.dwCheckPoint = 0;
            runtime.status.dwWaitHint = 0;
            ReportLocked(runtime);
        }
        const DWORD thread = runtime.serviceThread.load();
        if (thread == 0 || !PostThreadMessageW(thread, WM_QUIT, 0, 0)) {
            QV_TRACE(1, "OrvclntApp", "the stop could not be posted to the service thread (error %u)", GetLastError());
        }
        return NO_ERROR;
    }
    case SERVICE_CONTROL_INTERROGATE: {
        std::lock_guard<std::mutex> guard(runtime.lock);
        ReportLocked(runtime);
        return NO_ERROR;
    }
    default: return ERROR_CALL_NOT_IMPLEMENTED;
    }
}
