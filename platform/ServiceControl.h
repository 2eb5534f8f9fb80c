// The service control manager as a client sees it: its database of services, their status, and
// status change notifications delivered as asynchronous procedure calls (platform/Apc.h) to the
// thread that asked for them.
//
// The database here is the process's own and holds the print spooler, "Spooler", which runs unless
// a test says otherwise (platform::service::SetServiceState). Services created with CreateServiceW
// are systemd units instead: the file "<name in lower case>.service" in the unit directory
// (/etc/systemd/system, or $ORV_UNIT_DIR), with the account as User=, automatic start as
// WantedBy=multi-user.target and the description as Description=; a password is never written.
// When systemd runs and the unit directory is its own, the calls also use systemctl (daemon-reload,
// enable, disable, stop, show); otherwise they work on the files alone, say so once on standard
// error, and a unit's run state is the in-process one the test hooks set. NotifyServiceStatusChangeW is also
// offered by the built-in module "advapi32.dll" under the names "NotifyServiceStatusChange" and
// "NotifyServiceStatusChangeW", for code that binds it at run time.
#pragma once

#include <string>

#include "platform/Error.h"
#include "platform/Service.h"
#include "platform/WinTypes.h"

using SC_HANDLE = struct SC_HANDLE__*;

constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
constexpr DWORD SC_MANAGER_QUERY_LOCK_STATUS = 0x0010;
constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
constexpr DWORD SERVICE_CHANGE_CONFIG = 0x0002;
constexpr DWORD SERVICE_STOP = 0x0020;
constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;
constexpr DWORD SERVICE_DELETE_ACCESS = 0x00010000;  // DELETE

constexpr DWORD SERVICE_AUTO_START = 0x00000002;
constexpr DWORD SERVICE_DEMAND_START = 0x00000003;
constexpr DWORD SERVICE_DISABLED = 0x00000004;
constexpr DWORD SERVICE_ERROR_NORMAL = 0x00000001;
constexpr DWORD SERVICE_NO_CHANGE = 0xFFFFFFFF;
constexpr DWORD SERVICE_CONFIG_DESCRIPTION = 1;
constexpr DWORD SC_STATUS_PROCESS_INFO = 0;

constexpr const char16_t* SERVICES_ACTIVE_DATABASEW = u"ServicesActive";

constexpr DWORD ERROR_DATABASE_DOES_NOT_EXIST = 1065;
constexpr DWORD ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
constexpr DWORD ERROR_SERVICE_EXISTS = 1073;
constexpr DWORD ERROR_INVALID_SERVICE_ACCOUNT = 1057;

// Status masks of the notifications.
constexpr DWORD SERVICE_NOTIFY_STOPPED = 0x00000001;
constexpr DWORD SERVICE_NOTIFY_START_PENDING = 0x00000002;
constexpr DWORD SERVICE_NOTIFY_STOP_PENDING = 0x00000004;
constexpr DWORD SERVICE_NOTIFY_RUNNING = 0x00000008;
constexpr DWORD SERVICE_NOTIFY_CONTINUE_PENDING = 0x00000010;
constexpr DWORD SERVICE_NOTIFY_PAUSE_PENDING = 0x00000020;
constexpr DWORD SERVICE_NOTIFY_PAUSED = 0x00000040;

constexpr DWORD SERVICE_NOTIFY_STATUS_CHANGE = 2;

struct SERVICE_STATUS_PROCESS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
    DWORD dwProcessId;
    DWORD dwServiceFlags;
};

struct QUERY_SERVICE_CONFIGW {
    DWORD dwServiceType;
    DWORD dwStartType;
    DWORD dwErrorControl;
    LPWSTR lpBinaryPathName;
    LPWSTR lpLoadOrderGroup;
    DWORD dwTagId;
    LPWSTR lpDependencies;
    LPWSTR lpServiceStartName;
    LPWSTR lpDisplayName;
};
using LPQUERY_SERVICE_CONFIGW = QUERY_SERVICE_CONFIGW*;

struct SERVICE_DESCRIPTIONW {
    LPWSTR lpDescription;
};

using PFN_SC_NOTIFY_CALLBACK = void (*)(LPVOID parameter);

struct SERVICE_NOTIFYW {
    DWORD dwVersion;
    PFN_SC_NOTIFY_CALLBACK pfnNotifyCallback;
    LPVOID pContext;
    DWORD dwNotificationStatus;
    SERVICE_STATUS_PROCESS ServiceStatus;
    DWORD dwNotificationTriggered;
    LPWSTR pszServiceNames;
};
using SERVICE_NOTIFY = SERVICE_NOTIFYW;
using PSERVICE_NOTIFYW = SERVICE_NOTIFYW*;

// Only the local machine (null or empty name) and its active database (null or "ServicesActive").
SC_HANDLE OpenSCManagerW(LPCWSTR machineName, LPCWSTR databaseName, DWORD desiredAccess);
// ERROR_SERVICE_DOES_NOT_EXIST for a name the database lacks (names compare without letter case).
SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD desiredAccess);
// Closing a service handle cancels its pending notifications, also those already queued.
BOOL CloseServiceHandle(SC_HANDLE handle);
BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status);

// A unit in the unit directory (ERROR_SERVICE_EXISTS when its file is there already). The binary path
// is a command line (a program in double quotes, then its arguments) and becomes ExecStart; the
// start name is the account ("LocalSystem" or none: root; "DOMAIN\\name" of this computer: name);
// the password only matters to the caller's check and is never stored. The service starts with the
// state directory of a root service. Written to a temporary file first, then renamed into place.
SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR serviceName, LPCWSTR displayName, DWORD desiredAccess,
                         DWORD serviceType, DWORD startType, DWORD errorControl, LPCWSTR binaryPathName,
                         LPCWSTR loadOrderGroup, LPDWORD tagId, LPCWSTR dependencies, LPCWSTR serviceStartName,
                         LPCWSTR password);
// SERVICE_NO_CHANGE and null keep a value. A unit only; the in-process services cannot be changed.
BOOL ChangeServiceConfigW(SC_HANDLE service, DWORD serviceType, DWORD startType, DWORD errorControl,
                          LPCWSTR binaryPathName, LPCWSTR loadOrderGroup, LPDWORD tagId, LPCWSTR dependencies,
                          LPCWSTR serviceStartName, LPCWSTR password, LPCWSTR displayName);
// SERVICE_CONFIG_DESCRIPTION only (info a SERVICE_DESCRIPTIONW).
BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD infoLevel, LPVOID info);
// The two-call size query: ERROR_INSUFFICIENT_BUFFER with the bytes needed.
BOOL QueryServiceConfigW(SC_HANDLE service, LPQUERY_SERVICE_CONFIGW config, DWORD bufferSize, LPDWORD bytesNeeded);
// SC_STATUS_PROCESS_INFO into a SERVICE_STATUS_PROCESS.
BOOL QueryServiceStatusEx(SC_HANDLE service, DWORD infoLevel, LPBYTE buffer, DWORD bufferSize, LPDWORD bytesNeeded);
// SERVICE_CONTROL_STOP: ERROR_SERVICE_NOT_ACTIVE for a stopped service; the status after the request.
BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status);
// Removes the unit (disabled first under systemd); a unit service is then gone at once.
BOOL DeleteService(SC_HANDLE service);

// One notification: when the service is in a state of `notifyMask` already, at once, else at its
// next change into one of them. The record is filled and its callback called on the calling thread
// during one of its alertable waits; then the caller asks again for the next one. Asking again with
// the same record while one is pending replaces it. ERROR_INVALID_HANDLE for a handle that is no
// open service, ERROR_INVALID_PARAMETER for a missing record or a version other than 2.
DWORD NotifyServiceStatusChangeW(SC_HANDLE service, DWORD notifyMask, PSERVICE_NOTIFYW notifyBuffer);
using PFN_NOTIFY_SERVICE_STATUS_CHANGE = DWORD (*)(SC_HANDLE, DWORD, PSERVICE_NOTIFYW);

namespace platform::service {

// Test hooks, within this process. The service's state (SERVICE_STOPPED ... SERVICE_PAUSED); a
// change notifies whoever waits for it. A name the database lacks is added.
void SetServiceState(const std::u16string& name, DWORD state);
// SERVICE_STOPPED for a name the database lacks.
DWORD GetServiceState(const std::u16string& name);
void RemoveService(const std::u16string& name);
// While unavailable, OpenSCManagerW fails with `error`; NO_ERROR makes it available again.
void SetManagerUnavailable(DWORD error);
// The next `count` notifications delivered carry `status` as their notification status.
void FailNextNotifications(unsigned count, DWORD status);
// The spooler running, the manager available, no pending fault. Handles already open stay open.
void ResetServiceDatabase();
// The directory of the unit files: $ORV_UNIT_DIR, else /etc/systemd/system.
std::string UnitDirectory();

}  // namespace platform::service
