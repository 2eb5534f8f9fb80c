// The service manager's side of a service process in the Windows shape: the control dispatcher, the
// control handler and the status reports.
//
// Here the process is started in the foreground, as a systemd unit (or a person at a terminal) starts
// it; StartServiceCtrlDispatcherW is the service manager for the one service of the process. It runs
// the service's main function on a thread of its own and stays on the calling thread to deliver
// controls to the registered handler there, as on Windows. SIGTERM and SIGINT reach the handler as
// SERVICE_CONTROL_STOP (a stop asked for before the handler is registered waits for it); other
// controls come from platform::service::SendControl. The dispatcher returns once the service has
// reported SERVICE_STOPPED and its main function has returned.
//
// Status reports are kept (platform::service) and, when the process runs under systemd with
// NOTIFY_SOCKET set, told to it: RUNNING as "READY=1", STOP_PENDING as "STOPPING=1".
#pragma once

#include <vector>

#include "platform/Error.h"
#include "platform/WinTypes.h"

using SERVICE_STATUS_HANDLE = struct SERVICE_STATUS_HANDLE__*;

struct SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
};
using LPSERVICE_STATUS = SERVICE_STATUS*;

using LPSERVICE_MAIN_FUNCTIONW = void (*)(DWORD argc, LPWSTR* argv);
using LPHANDLER_FUNCTION = void (*)(DWORD control);
using LPHANDLER_FUNCTION_EX = DWORD (*)(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context);

struct SERVICE_TABLE_ENTRYW {
    LPWSTR lpServiceName;
    LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};

constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x00000010;

constexpr DWORD SERVICE_STOPPED = 0x00000001;
constexpr DWORD SERVICE_START_PENDING = 0x00000002;
constexpr DWORD SERVICE_STOP_PENDING = 0x00000003;
constexpr DWORD SERVICE_RUNNING = 0x00000004;
constexpr DWORD SERVICE_CONTINUE_PENDING = 0x00000005;
constexpr DWORD SERVICE_PAUSE_PENDING = 0x00000006;
constexpr DWORD SERVICE_PAUSED = 0x00000007;

constexpr DWORD SERVICE_ACCEPT_STOP = 0x00000001;
constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x00000002;
constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x00000004;

constexpr DWORD SERVICE_CONTROL_STOP = 0x00000001;
constexpr DWORD SERVICE_CONTROL_PAUSE = 0x00000002;
constexpr DWORD SERVICE_CONTROL_CONTINUE = 0x00000003;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 0x00000004;
constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 0x00000005;

constexpr DWORD ERROR_INVALID_SERVICE_CONTROL = 1052;
constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
constexpr DWORD ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr DWORD ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
constexpr DWORD ERROR_SERVICE_NOT_IN_EXE = 1083;

// Runs the first entry of the table (the process has one service) and returns when it has stopped.
// FALSE with ERROR_INVALID_PARAMETER for an empty table, ERROR_SERVICE_ALREADY_RUNNING while a
// dispatcher runs, or the reason the service's thread could not start.
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table);

// From the service's main function: the handler for the named service (its name compares without
// regard to case). Null with ERROR_SERVICE_NOT_IN_EXE when no dispatcher runs that service.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR serviceName, LPHANDLER_FUNCTION_EX handler, LPVOID context);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR serviceName, LPHANDLER_FUNCTION handler);

// ERROR_INVALID_HANDLE for a handle that is not the running service's, ERROR_INVALID_DATA for an
// unknown state. After SERVICE_STOPPED the service gets no more controls.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE status, LPSERVICE_STATUS serviceStatus);

namespace platform::service {

// Delivers a control to the running service's handler on the dispatcher's thread, as the service
// manager does, and returns the handler's answer (a plain handler answers NO_ERROR).
// ERROR_SERVICE_NOT_ACTIVE when no service runs or it has stopped; ERROR_SERVICE_CANNOT_ACCEPT_CTRL
// before its handler is registered; ERROR_INVALID_SERVICE_CONTROL for a stop, pause or shutdown that
// the last status report does not accept (INTERROGATE is always delivered).
DWORD SendControl(DWORD control);

// The status reports of the service that runs, or of the last one that ran, oldest first.
std::vector<SERVICE_STATUS> ReportedStatuses();

}  // namespace platform::service
