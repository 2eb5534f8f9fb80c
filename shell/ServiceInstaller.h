// Installing the program as the service Orv32svc and removing it (/install, /uninstall, /deinstall).
// The account comes from /username (/user:) and /password (/password:), or from the service logon
// dialog; it is given the right to log on as a service, then the service is created or, when it
// exists, reconfigured in place, and its description set. Removal stops the service (up to 30 s),
// deletes it and waits until it is gone (up to 15 s). Every step is traced, never the password;
// boxes appear only without /q. The outcome is the exit code.
#pragma once

#include <memory>

#include "platform/ServiceControl.h"
#include "shell/QVCmdArgs.h"
#include "shell/ServiceLogonDlg.h"

class COrvclntAppImp;

// Exit codes of installation and removal.
constexpr int QV_EXIT_INSTALL_NO_PASSWORD = 1;
constexpr int QV_EXIT_INSTALL_CANCELLED = 2;
constexpr int QV_EXIT_INSTALL_FAILED = 4;
constexpr int QV_EXIT_NO_SERVICE_MANAGER = 5;
constexpr int QV_EXIT_REMOVE_NOT_STOPPED = 6;
constexpr int QV_EXIT_REMOVE_FAILED = 7;
constexpr int QV_EXIT_REMOVE_CANNOT_OPEN = 8;
constexpr int QV_EXIT_MARKED_FOR_DELETE = 9;

class CServiceInstaller {
public:
    CServiceInstaller(const CCmdLineHelper& arguments, COrvclntAppImp& core);
    virtual ~CServiceInstaller() = default;
    CServiceInstaller(const CServiceInstaller&) = delete;
    CServiceInstaller& operator=(const CServiceInstaller&) = delete;

    // Both report TRUE on success; the exit code carries the outcome.
    BOOL InstallService(BOOL quiet);
    BOOL UninstallService(BOOL quiet);
    int GetExitCode() const { return m_nExitCode; }

    // The current state (0 on failure) and the process ID.
    static DWORD QueryServiceState(SC_HANDLE service, DWORD* processId);
    static BOOL StopServiceAndWait(SC_HANDLE service, DWORD timeoutMs);
    static BOOL WaitForServiceStopped(SC_HANDLE service, ULONGLONG deadline);
    static BOOL WaitForServiceRemoval(SC_HANDLE manager, LPCWSTR serviceName, DWORD timeoutMs);
    // 0 or the system error code.
    static DWORD SetServiceDescription(SC_HANDLE service);

protected:
    // The logon dialog, shown modally until the person has decided; tests give one they drive.
    virtual std::unique_ptr<CServiceLogonDlg> MakeLogonDialog(LPCWSTR account, LPCWSTR password);

private:
    // Null after the failure was traced, shown and made the exit code.
    SC_HANDLE OpenManager(BOOL quiet, DWORD access);
    void ShowInstallError(BOOL quiet, UINT id, DWORD error);
    void ShowInstallInfo(BOOL quiet, UINT id, DWORD error);
    // /e1 or /e0: the default printer state, written as the service's account sees it.
    void SetDefaultPrinterState(const CString& account);

    const CCmdLineHelper& m_args;
    COrvclntAppImp& m_core;
    int m_nExitCode = 0;
};
