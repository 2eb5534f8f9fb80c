/*
 * Registers the running executable as an auto-start service, or takes that service away again, and
 * keeps the outcome in m_nExitCode, which stays 0 unless a step fails or the person cancels.
 * Installing settles the account first, then grants it the logon right, and only then opens the
 * service manager to create or reconfigure the service. Removing stops, deletes and then polls,
 * because the service manager keeps a deleted service until its last handle is closed. For that
 * reason both paths let go of their own service handle before they wait. With quiet set, the same
 * steps run without dialog or boxes.
 */
#include "shell/ServiceInstaller.h"

#include "foundation/config/Config.h"
#include "foundation/log/DebugLog.h"
#include "foundation/security/AccountSid.h"
#include "platform/MessageBox.h"
#include "platform/Module.h"
#include "platform/System.h"
#include "printjobs/core/OrvclntAppImp.h"
#include "printjobs/output/KerberosS4U.h"
#include "shell/OrvclntStrings.h"

namespace {

// Room for 259 characters and the terminator; InstallService refuses to register a module path
// that does not fit.
constexpr DWORD kPathCharacters = 260;
constexpr DWORD kConfigBufferBytes = 8192;
// Both timeouts are compared with the tick count between sleeps of kPollMs, so a wait can overrun
// its limit by a poll or so.
constexpr DWORD kStopTimeoutMs = 30000;
constexpr DWORD kRemovalTimeoutMs = 15000;
constexpr DWORD kPollMs = 250;

// A handle of the service manager, closed on every path.
class CScHandle {
public:
    explicit CScHandle(SC_HANDLE handle = nullptr) : m_handle(handle) {}
    ~CScHandle() { Close(); }
    CScHandle(const CScHandle&) = delete;
    CScHandle& operator=(const CScHandle&) = delete;
    // Closes the old handle before taking the new one, which lets the retry loop in InstallService
    // reopen the service without leaking. The new handle must not be the one already held, as that
    // would be closed first.
    void Reset(SC_HANDLE handle)
    {
        Close();
        m_handle = handle;
    }
    // Clearing the member makes a second Close, or the destructor after an explicit Close, do
    // nothing.
    void Close()
    {
        if (m_handle != nullptr) CloseServiceHandle(m_handle);
        m_handle = nullptr;
    }
    SC_HANDLE Get() const { return m_handle; }
    explicit operator bool() const { return m_handle != nullptr; }

private:
    SC_HANDLE m_handle;
};

// The value of the first of the two spellings present ("/username x" or "/user:x"), trimmed.
const CString* FindEither(const CCmdLineHelper& args, LPCWSTR name, LPCWSTR colonName)
{
    // The first spelling wins when both are given, and null means neither is there. The text comes
    // back as FindParam holds it; InstallService trims its own copy.
    const CString* value = args.FindParam(name);
    return value != nullptr ? value : args.FindParam(colonName);
}

CString WithAccount(UINT id, const CString& account)
{
    CString text = ProgramString(id);
    text.Replace(u"%1", account);
    return text;
}

// An error of 0 means there is no system error to explain, so the text stands alone. With 5, a
// blank line and the system's text for error 5 follow it.
CString BoxText(UINT id, DWORD error)
{
    CString text = ProgramString(id);
    if (error != 0) text += CString(u"\n\n") + SystemErrorText(error);
    return text;
}

}  // namespace

CServiceInstaller::CServiceInstaller(const CCmdLineHelper& arguments, COrvclntAppImp& core)
    : m_args(arguments), m_core(core)
{
}

// TRUE keeps the system account selectable. A null account means none was named on the command
// line.
std::unique_ptr<CServiceLogonDlg> CServiceInstaller::MakeLogonDialog(LPCWSTR account, LPCWSTR password)
{
    return std::make_unique<CServiceLogonDlg>(account, password, TRUE);
}

void CServiceInstaller::ShowInstallError(BOOL quiet, UINT id, DWORD error)
{
    if (quiet) return;
    MessageBoxW(nullptr, BoxText(id, error), ProgramString(IDS_INSTALL_ERROR_CAPTION), MB_ICONERROR);
}

// Takes an error code as well, because a result that counts as success may still need explaining,
// such as a service that was absent before its removal.
void CServiceInstaller::ShowInstallInfo(BOOL quiet, UINT id, DWORD error)
{
    if (quiet) return;
    MessageBoxW(nullptr, BoxText(id, error), ProgramString(IDS_SERVICE_NAME), MB_ICONINFORMATION);
}

SC_HANDLE CServiceInstaller::OpenManager(BOOL quiet, DWORD access)
{
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, access);
    if (manager == nullptr) {
        // Read before tracing or showing anything, since later calls may overwrite the thread's
        // last error.
        const DWORD error = GetLastError();
        QV_TRACE(QV_TRACE_ERROR, "OrvclntApp", "OpenSCManager failed with error %u", error);
        ShowInstallError(quiet, IDS_CANNOT_OPEN_SERVICE_MANAGER, error);
        m_nExitCode = QV_EXIT_NO_SERVICE_MANAGER;
    }
    return manager;
}

// Settles account and password, checks them, grants the logon right, then creates or reconfigures
// the service. Nothing is registered until the checks have passed, so a cancelled dialog or a
// missing password leaves an existing service as it was.
BOOL CServiceInstaller::InstallService(BOOL quiet)
{
    CString account;
    CString password;
    bool passwordGiven = false;
    // The password switch is looked up only when an account switch is present; a password alone is
    // ignored and the account stays empty.
    const CString* accountSwitch = FindEither(m_args, u"username", u"user:");
    if (accountSwitch != nullptr) {
        account = *accountSwitch;
        account.Trim();
        if (const CString* passwordSwitch = FindEither(m_args, u"password", u"password:")) {
            password = *passwordSwitch;
            password.Trim();
            passwordGiven = true;
        }
    }

    // A password on the command line makes the dialog unnecessary, and quiet forbids it. An
    // account without a password therefore brings up the dialog with the name filled in, or, when
    // quiet, goes on to the password check below.
    if (!quiet && !passwordGiven) {
        std::unique_ptr<CServiceLogonDlg> dialog = MakeLogonDialog(accountSwitch != nullptr ? account.GetString() : nullptr,
                                                                   passwordGiven ? password.GetString() : nullptr);
        // The same dialog object is shown again on each pass, so its members carry over from one
        // showing to the next.
        for (;;) {
            const INT_PTR result = dialog->DoModal();
            if (result == IDLOGON_ACCOUNT_VERIFIED) {
                // An empty name means the system account further down, so it is not accepted from
                // a dialog that reported a verified account.
                if (dialog->m_strAccountName.IsEmpty()) continue;
                account = dialog->m_strAccountName;
                password = dialog->m_strPassword;
                break;
            }
            if (result == IDLOGON_SYSTEM_ACCOUNT) {
                // The fields may still hold what was typed before the system account was chosen; the
                // service then runs as the system account, with no password and no logon right.
                account.Empty();
                password.Empty();
                break;
            }
            QV_TRACE(2, "OrvclntApp", "the service logon dialog ended with %d - installation aborted", static_cast<int>(result));
            if (!quiet) MessageBoxW(nullptr, ProgramString(IDS_INSTALLATION_ABORTED), ProgramString(IDS_SERVICE_NAME), MB_ICONINFORMATION);
            m_nExitCode = QV_EXIT_INSTALL_CANCELLED;
            return FALSE;
        }
    } else if (!account.IsEmpty() && account.Find(u'\\') < 0) {
        // A bare name is taken as an account of this computer: on BOX, "svc" becomes "BOX\svc",
        // while "DOM\svc" has a backslash and stays as it is. The dialog does the same in its
        // OnOK.
        account = ThisComputerName() + u"\\" + account;
    }

    char16_t path[kPathCharacters] = {};
    const DWORD length = GetModuleFileNameW(nullptr, path, kPathCharacters);
    // GetModuleFileNameW cuts a path that is too long and returns the buffer size, so a result of
    // 260 means truncation, not success. Only a result of 0 sets a last error worth reading in
    // every case, hence the substitute code for the other.
    if (length == 0 || length >= kPathCharacters) {
        const DWORD error = length == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER;
        QV_TRACE(QV_TRACE_ERROR, "OrvclntApp", "GetModuleFileName failed with error %u (len %u)", error, length);
        ShowInstallError(quiet, IDS_SERVICE_REGISTRATION_FAILED, error);
        m_nExitCode = QV_EXIT_INSTALL_FAILED;
        return FALSE;
    }
    // The quotes keep a path with spaces whole; without them the service manager could take the
    // part before a space as the program.
    const CString binaryPath = CString(u"\"") + path + u"\"";

    // An empty account stands for the system account and needs neither password nor logon right. A
    // named one is asked for its SID, so the test does not depend on how the name is spelled.
    bool builtIn = account.IsEmpty();
    if (!builtIn) {
        // A name that cannot be resolved throws and leaves builtIn false, so it is treated as an
        // ordinary account and must come with a password.
        try {
            builtIn = CAccountSid(account).IsServiceAccount();
        } catch (const _com_error&) {
            QV_TRACE(2, "OrvclntApp", "could not resolve the service account name");
        }
    }
    if (builtIn) {
        QV_TRACE(4, "OrvclntApp", "built-in service account - SeServiceLogonRight not needed");
    } else {
        if (password.IsEmpty()) {
            QV_TRACE(QV_TRACE_ERROR, "OrvclntApp", "an account was given without a password - refusing to register '%s'", account);
            ShowInstallError(quiet, IDS_SERVICE_REGISTRATION_FAILED, ERROR_INVALID_PARAMETER);
            m_nExitCode = QV_EXIT_INSTALL_NO_PASSWORD;
            return FALSE;
        }
        // A failed grant is reported but does not stop the installation: the service is still
        // registered and the exit code is untouched.
        if (GrantServiceLogonRight(account)) {
            QV_TRACE(4, "OrvclntApp", "granted SeServiceLogonRight");
            if (!quiet) MessageBoxW(nullptr, WithAccount(IDS_LOGON_RIGHT_GRANTED, account), ProgramString(IDS_SERVICE_NAME), MB_ICONINFORMATION);
        } else {
            QV_TRACE(QV_TRACE_ERROR, "OrvclntApp", "could not grant SeServiceLogonRight - the service may fail to start");
            if (!quiet) MessageBoxW(nullptr, WithAccount(IDS_LOGON_RIGHT_NOT_GRANTED, account), ProgramString(IDS_INSTALL_ERROR_CAPTION), MB_ICONERROR);
        }
    }

    // Asks for no more than connecting and creating. OpenManager has already reported a failure
    // and set the exit code.
    CScHandle manager(OpenManager(quiet, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
    if (!manager) return FALSE;

    const CString name = ProgramString(IDS_SERVICE_NAME);
    const CString displayName = ProgramString(IDS_SERVICE_DISPLAY_NAME);
    // Null has two meanings here: CreateServiceW then uses LocalSystem, while ChangeServiceConfigW
    // leaves the configured account alone. The pointers refer to the buffers of account and
    // password, so neither string may change before the loop is done.
    LPCWSTR startName = account.IsEmpty() ? nullptr : account.GetString();
    LPCWSTR createPassword = account.IsEmpty() ? nullptr : password.GetString();
    // Differs from createPassword for a named built-in account, where a password from the command
    // line or dialog is not passed on. Null goes only with a null account and leaves the stored
    // password unchanged.
    LPCWSTR changePassword = account.IsEmpty() ? nullptr : (builtIn ? u"" : password.GetString());

    CScHandle service;
    const char* done = nullptr;
    DWORD error = NO_ERROR;
    // Opens first and creates only when the service does not exist. The second pass is for states
    // that can clear by themselves: a pending deletion, or a service that someone else created
    // between the open and the create. Any other failure ends the loop with its code in error.
    for (int attempt = 0; attempt < 2 && done == nullptr; ++attempt) {
        service.Reset(OpenServiceW(manager.Get(), name, SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG | SERVICE_QUERY_STATUS));
        if (service) {
            // The strings in the configuration point into this buffer, so they are copied into
            // CStrings for the trace. A failed query is only traced, since the change below does
            // not need the old values.
            std::unique_ptr<BYTE[]> buffer(new BYTE[kConfigBufferBytes]());
            auto* config = reinterpret_cast<LPQUERY_SERVICE_CONFIGW>(buffer.get());
            DWORD needed = 0;
            if (QueryServiceConfigW(service.Get(), config, kConfigBufferBytes, &needed)) {
                const CString oldPath = config->lpBinaryPathName != nullptr ? config->lpBinaryPathName : u"?";
                const CString oldAccount = config->lpServiceStartName != nullptr ? config->lpServiceStartName : u"?";
                QV_TRACE(4, "OrvclntApp", "service exists - start type %u, path '%s', account '%s'", config->dwStartType,
                         oldPath, oldAccount);
                if (startName == nullptr)
                    QV_TRACE(2, "OrvclntApp", "no account given, keeping the configured service account '%s'", oldAccount);
            } else {
                QV_TRACE(2, "OrvclntApp", "QueryServiceConfig failed with error %u", GetLastError());
            }
            // The null arguments leave load order group, tag and dependencies unchanged. Path,
            // start type and display name are set again each time, so installing from another
            // folder moves the service to the new executable.
            if (ChangeServiceConfigW(service.Get(), SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                     binaryPath, nullptr, nullptr, nullptr, startName, changePassword, displayName)) {
                done = "service reconfigured to SERVICE_AUTO_START";
                break;
            }
            error = GetLastError();
            QV_TRACE(QV_TRACE_ERROR, "OrvclntApp", "ChangeServiceConfig failed with error %u", error);
            if (attempt == 0 && error == ERROR_SERVICE_MARKED_FOR_DELETE) {
                QV_TRACE(2, "OrvclntApp", "service is marked for deletion, waiting for it to disappear");
                // An open handle of our own would keep the deleted service alive, and the wait
                // would run to its timeout.
                service.Close();
                // The result is not needed: if the service is still there, the second pass fails
                // with the same error and that one is reported.
                WaitForServiceRemoval(manager.Get(), name, kRemovalTimeoutMs);
                continue;
            }
            break;
        }
        error = GetLastError();
        if (error != ERROR_SERVICE_DOES_NOT_EXIST) {
            QV_TRACE(QV_TRACE_ERROR, "OrvclntApp", "OpenService failed with error %u", error);
            break;
        }
        QV_TRACE(4, "OrvclntApp", "service not present, creating it");
        service.Reset(CreateServiceW(manager.Get(), name, displayName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                     SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, binaryPath, nullptr, nullptr, nullptr,
                                     startName, createPassword));
        if (service) {
            done = "service created";
            break;
        }
        error = GetLastError();
        QV_TRACE(QV_TRACE_ERROR, "OrvclntApp", "CreateService failed with error %u", error);
        // The service appeared after OpenServiceW had missed it, so the next pass opens and
        // reconfigures it.
        if (attempt == 0 && error == ERROR_SERVICE_EXISTS) continue;
        if (attempt == 0 && error == ERROR_SERVICE_MARKED_FOR_DELETE) {
            QV_TRACE(2, "OrvclntApp", "service is marked for deletion, waiting for it to disappear");
            WaitForServiceRemoval(manager.Get(), name, kRemovalTimeoutMs);
            continue;
        }
        break;
    }
    if (done == nullptr) {
        ShowInstallError(quiet, IDS_SERVICE_REGISTRATION_FAILED, error);
        // A deletion still pending after the wait gets its own exit code, apart from the general
        // failure.
        m_nExitCode = error == ERROR_SERVICE_MARKED_FOR_DELETE ? QV_EXIT_MARKED_FOR_DELETE : QV_EXIT_INSTALL_FAILED;
        return FALSE;
    }

    QV_TRACE(4, "OrvclntApp", "%s", done);
    // The service is usable without a description, so a failure here is traced and the
    // installation still succeeds.
    if (const DWORD described = SetServiceDescription(service.Get()); described != 0)
        QV_TRACE(2, "OrvclntApp", "could not set the service description, error %u", described);
    service.Close();
    ShowInstallInfo(quiet, IDS_SERVICE_REGISTERED, 0);
    manager.Close();

    // Runs after both handles are closed; its outcome does not change the result of the
    // installation.
    SetDefaultPrinterState(account);
    return TRUE;
}

// With /e1 the state is set to 1, with /e0 to 0, and with neither nothing is written. /e1 is
// tested first and wins when both are present.
void CServiceInstaller::SetDefaultPrinterState(const CString& account)
{
    if (m_args.HasParam(u"e1")) {
        CKerberosS4U user;
        bool impersonating = false;
        if (!account.IsEmpty()) {
            // The printers as the service's account sees them.
            const int slash = account.ReverseFind(u'\\');
            try {
                // Passes the bare name: "BOX\svc" gives "svc". Without a backslash slash is -1, so
                // Mid starts at 0 and takes the whole text.
                impersonating = user.Impersonate(account.Mid(slash + 1)) != FALSE;
            } catch (const CKerberosS4UError&) {
                QV_TRACE(2, "OrvclntApp", "could not act as the service account; the printers are read as the installer's");
            }
        }
        bool written = false;
        if (CFullConfiguration* config = m_core.CreateConfiguration()) {
            config->Load();
            // Set after Load, which would otherwise be free to replace both values, and before the
            // printer list is created.
            config->m_bWatchPrinters = 0;
            config->m_bCachePrinterProperties = 0;
            if (m_core.CreatePrinterList()) {
                config->SetDefPrinterStateInRegistry(1, TRUE);
                written = true;
            }
        }
        // Ends the impersonation before the fallback below, so that the fallback writes as the
        // installer.
        if (impersonating) {
            try {
                user.Revert();
            } catch (const CKerberosS4UError&) {
                QV_TRACE(QV_TRACE_ERROR, "OrvclntApp", "could not stop acting as the service account");
            }
        }
        // Reached when there was no configuration or no printer list; the state is then written
        // through a configuration of its own.
        if (!written) {
            CFullConfiguration config(TRUE);
            config.SetDefPrinterStateInRegistry(1, FALSE);
        }
    } else if (m_args.HasParam(u"e0")) {
        CFullConfiguration config(TRUE);
        config.SetDefPrinterStateInRegistry(0, FALSE);
    }
}

// A service that does not exist counts as removed. A failed stop does not end the removal: the
// deletion is tried anyway, and the stop result only picks the message and exit code if it fails.
BOOL CServiceInstaller::UninstallService(BOOL quiet)
{
    CScHandle manager(OpenManager(quiet, SC_MANAGER_ALL_ACCESS));
    if (!manager) return FALSE;
    const CString name = ProgramString(IDS_SERVICE_NAME);
    CScHandle service(OpenServiceW(manager.Get(), name, SERVICE_ALL_ACCESS));
    if (!service) {
        const DWORD error = GetLastError();
        if (error == ERROR_SERVICE_DOES_NOT_EXIST) {
            QV_TRACE(4, "OrvclntApp", "service is already absent, nothing to remove");
            ShowInstallInfo(quiet, IDS_SERVICE_NOT_FOUND, ERROR_SERVICE_DOES_NOT_EXIST);
            return TRUE;
        }
        QV_TRACE(QV_TRACE_ERROR, "OrvclntApp", "OpenService failed with error %u", error);
        ShowInstallError(quiet, IDS_SERVICE_NOT_FOUND, error);
        m_nExitCode = QV_EXIT_REMOVE_CANNOT_OPEN;
        return FALSE;
    }
    const BOOL stopped = StopServiceAndWait(service.Get(), kStopTimeoutMs);
    if (!DeleteService(service.Get())) {
        const DWORD error = GetLastError();
        // Somebody else has already deleted the service, so what remains is the same wait as after
        // a deletion of our own.
        if (error == ERROR_SERVICE_MARKED_FOR_DELETE) {
            QV_TRACE(4, "OrvclntApp", "service was already marked for deletion");
        } else {
            service.Close();
            QV_TRACE(QV_TRACE_ERROR, "OrvclntApp", "DeleteService failed with error %u", error);
            ShowInstallError(quiet, stopped ? IDS_CANNOT_REMOVE_SERVICE : IDS_SERVICE_MUST_BE_STOPPED, error);
            m_nExitCode = stopped ? QV_EXIT_REMOVE_FAILED : QV_EXIT_REMOVE_NOT_STOPPED;
            return FALSE;
        }
    }
    // DeleteService only marks the service; it goes away once it has stopped and the last handle
    // is closed, ours included.
    service.Close();
    if (WaitForServiceRemoval(manager.Get(), name, kRemovalTimeoutMs)) {
        QV_TRACE(4, "OrvclntApp", "service removed");
        ShowInstallInfo(quiet, IDS_SERVICE_REMOVED, 0);
        return TRUE;
    }
    QV_TRACE(QV_TRACE_ERROR, "OrvclntApp", "service is still present after deletion - another process is holding a handle to it");
    ShowInstallError(quiet, IDS_CANNOT_REMOVE_SERVICE, ERROR_SERVICE_MARKED_FOR_DELETE);
    m_nExitCode = QV_EXIT_MARKED_FOR_DELETE;
    return FALSE;
}

// Returns 0 on failure, which is no valid state (SERVICE_STOPPED is 1), so a failed query is not
// mistaken for a stopped service. In that case *processId keeps its old value.
DWORD CServiceInstaller::QueryServiceState(SC_HANDLE service, DWORD* processId)
{
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof status, &needed)) {
        QV_TRACE(2, "OrvclntApp", "QueryServiceStatusEx failed with error %u", GetLastError());
        return 0;
    }
    if (processId != nullptr) *processId = status.dwProcessId;
    return status.dwCurrentState;
}

// Returns TRUE once the service is known to be stopped, FALSE when the stop control is refused
// outright or time runs out. The handle needs the rights to query the status and to stop.
BOOL CServiceInstaller::StopServiceAndWait(SC_HANDLE service, DWORD timeoutMs)
{
    // One deadline covers both phases: with 30000 ms, a service that spends 20 s starting has
    // about 10 s left to stop.
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    DWORD pid = 0;
    DWORD state = QueryServiceState(service, &pid);
    if (state == SERVICE_STOPPED) return TRUE;
    if (state == SERVICE_START_PENDING) {
        QV_TRACE(4, "OrvclntApp", "service is starting, waiting before stopping it");
        // A starting service usually refuses controls, so the stop is held back until it leaves
        // this state or the deadline passes; then it is sent regardless.
        while (GetTickCount64() < deadline) {
            Sleep(kPollMs);
            state = QueryServiceState(service, &pid);
            if (state == SERVICE_STOPPED) return TRUE;
            if (state != SERVICE_START_PENDING) break;
        }
    }
    // A service already stopping needs no second control. A state of 0 from a failed query does
    // come in here, and ControlService then shows what is wrong.
    if (state != SERVICE_STOP_PENDING) {
        QV_TRACE(4, "OrvclntApp", "stopping service (state %u, pid %u)", state, pid);
        SERVICE_STATUS status{};
        if (!ControlService(service, SERVICE_CONTROL_STOP, &status)) {
            const DWORD error = GetLastError();
            // The service ended between the query and the control, which is the wanted result.
            if (error == ERROR_SERVICE_NOT_ACTIVE) {
                QV_TRACE(4, "OrvclntApp", "service was already stopped");
                return TRUE;
            }
            if (error != ERROR_SERVICE_CANNOT_ACCEPT_CTRL) {
                QV_TRACE(QV_TRACE_ERROR, "OrvclntApp", "ControlService(STOP) failed with error %u", error);
                return FALSE;
            }
            QV_TRACE(2, "OrvclntApp", "service cannot accept the stop control yet, waiting");
        } else if (status.dwCurrentState == SERVICE_STOPPED) {
            return TRUE;
        }
    }
    return WaitForServiceStopped(service, deadline);
}

// Takes an absolute tick count, not a duration. The state is read before the clock, so even a
// deadline already past gets one check.
BOOL CServiceInstaller::WaitForServiceStopped(SC_HANDLE service, ULONGLONG deadline)
{
    DWORD pid = 0;
    DWORD state = 0;
    for (;;) {
        state = QueryServiceState(service, &pid);
        if (state == SERVICE_STOPPED) return TRUE;
        if (GetTickCount64() >= deadline) break;
        Sleep(kPollMs);
    }
    QV_TRACE(2, "OrvclntApp", "service did not stop in time (state %u, pid %u)", state, pid);
    return FALSE;
}

// Polls by opening the service by name, and succeeds only when the open fails with
// ERROR_SERVICE_DOES_NOT_EXIST. Another error says nothing about the removal and ends the wait as
// a failure.
BOOL CServiceInstaller::WaitForServiceRemoval(SC_HANDLE manager, LPCWSTR serviceName, DWORD timeoutMs)
{
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        SC_HANDLE service = OpenServiceW(manager, serviceName, SERVICE_QUERY_STATUS);
        if (service == nullptr) {
            const DWORD error = GetLastError();
            if (error == ERROR_SERVICE_DOES_NOT_EXIST) return TRUE;
            QV_TRACE(2, "OrvclntApp", "OpenService while waiting for removal failed with error %u", error);
            return FALSE;
        }
        // Closed before sleeping, since this handle would itself keep the service from
        // disappearing.
        CloseServiceHandle(service);
        if (GetTickCount64() - start >= timeoutMs) {
            QV_TRACE(2, "OrvclntApp", "service still present %u ms after deletion", timeoutMs);
            return FALSE;
        }
        Sleep(kPollMs);
    }
}

DWORD CServiceInstaller::SetServiceDescription(SC_HANDLE service)
{
    CString description = ProgramString(IDS_SERVICE_DESCRIPTION);
    // The structure wants a writable pointer, so it gets the string's own buffer, which must stay
    // valid until the call has returned.
    SERVICE_DESCRIPTIONW info{description.GetBuffer()};
    const BOOL done = ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &info);
    // The last error is saved before ReleaseBuffer and the destructor run.
    const DWORD error = done ? 0 : GetLastError();
    description.ReleaseBuffer();
    return error;
}
