// What the common library and the printer layer need of the layers above them, as interfaces the
// owners implement: the main window's message box and connection state, the run-time core's shared
// state (running configuration and its lock, mode flags, preview loader), and the cluster
// operations the configuration calls. The printer list is no part of it: its owner hands the list's
// faces to those that call it. Each owner registers itself in the process-wide pointer for as long
// as it lives; code below asks the pointer and copes with null.
#pragma once

#include <memory>
#include <mutex>

#include "classlib/String.h"
#include "classlib/Sync.h"
#include "platform/WinTypes.h"

class CFullConfiguration;

// The main window's services (the application shell implements them).
class CMainWindowServices {
public:
    virtual ~CMainWindowServices() = default;
    // Writes the text to the trace log; shows a box only in the configuration modes and not with the
    // quiet switch; elsewhere texts marked for the service desktop (MB_SERVICE_NOTIFICATION) go to the
    // event log and the default result comes back. A null caption takes the program's name.
    virtual int QVMessageBox(LPCWSTR text, LPCWSTR caption, UINT type, int defaultResult, BOOL report) = 0;
    // 1 while connected to the connection service.
    virtual int GetConnectionState() const = 0;
    // The connection indicator (1 connected) with the state text shown and traced (none: unchanged),
    // and the text that tells which connection it is (server and connection ID; none: no text).
    // A window that shows no connection state keeps the default, which does nothing.
    virtual BOOL SetStatus(int /*indicator*/, LPCWSTR /*stateText*/, LPCWSTR /*connectionText*/ = nullptr)
    {
        return TRUE;
    }
};

CMainWindowServices* GetMainWindowServices();
void SetMainWindowServices(CMainWindowServices* services);

// Goes to the main window's box when one exists; without one the text is traced and the default
// result returned, so nothing blocks and nothing is lost.
int QVMessageBox(LPCWSTR text, LPCWSTR caption, UINT type, int defaultResult, BOOL report = TRUE);

// The preview component loader as the lower layers see it.
class CPreviewLoader {
public:
    virtual ~CPreviewLoader() = default;
    // Null while no module is loaded.
    virtual HMODULE GetModule() const = 0;
    virtual BOOL IsExtendedInterface() const = 0;
    virtual BOOL Load(LPCWSTR moduleName) = 0;
};

// Every caller that loads the preview component when none is loaded holds this lock for the check and
// the load, so threads that arrive together load it once and never unload one another's module.
std::mutex& PreviewLoadLock();

// Failover cluster membership (the application shell's cluster support implements it). Without one
// registered this computer counts as no cluster node.
class CClusterServices {
public:
    virtual ~CClusterServices() = default;
    virtual BOOL IsClusterNode() = 0;
    // 0 and the name, or the cluster call's error code.
    virtual DWORD GetClusterName(CString& name) = 0;
};

CClusterServices* GetClusterServices();
void SetClusterServices(CClusterServices* services);

// The print ticket layer's storage of the driver feature database, as the module-version record
// needs it (print ticket translation implements it). Without one registered the print ticket
// library's version is unknown.
class CPrintTicketStorageServices {
public:
    virtual ~CPrintTicketStorageServices() = default;
    // The fixed file version words of the print ticket resource library, which is found, loaded for
    // the read and freed again; false when it cannot be found, loaded or read.
    virtual bool GetDLLFileVersion(DWORD& mostSignificant, DWORD& leastSignificant) = 0;
};

CPrintTicketStorageServices* GetPrintTicketStorageServices();
void SetPrintTicketStorageServices(CPrintTicketStorageServices* services);

// The marker the configuration pages put into the GUI target while they ask the user about a change
// for the service; it makes the message box interactive inside the service process.
inline constexpr const char16_t* QV_CHANGE_FOR_SERVICE = u"ChangeForService";

// The run-time core's shared state, one per process (the print job service's core derives from it).
class CAppCoreServices {
public:
    CAppCoreServices();
    CAppCoreServices(const CAppCoreServices&) = delete;
    CAppCoreServices& operator=(const CAppCoreServices&) = delete;
    virtual ~CAppCoreServices();

    CFullConfiguration* GetConfig() const { return m_pConfig.get(); }
    BOOL IsConfigurationMode() const { return (m_bGUIMode != 0 || m_bConfigMode != 0) ? TRUE : FALSE; }

    virtual CPreviewLoader& GetPreviewLoader() = 0;

    // Serialises reloads of the running configuration with every lookup that combines it with the
    // printer list; taken before the printer list's own lock.
    CCriticalSection m_csConfig;
    // Set from the command line before the configuration and the printer list exist, never changed.
    DWORD m_bGUIMode = 0;     // /GUI: configuration instance for a (remote) service
    DWORD m_bConfigMode = 0;  // /config: local configuration
    DWORD m_bQuiet = 0;       // /q: no message boxes
    // The service that /GUI configures, or QV_CHANGE_FOR_SERVICE while the pages ask about a change
    // for the service; empty otherwise. Other threads read it (message boxes, the printer list), so it
    // is reached through these.
    CString GetGUITarget() const;
    void SetGUITarget(const CString& target);

protected:
    // The core makes itself the process's core once it is fully built, and withdraws before it is
    // torn down (null), so no thread reaches a half-made or half-destroyed core.
    static void Register(CAppCoreServices* core);

    // The running configuration, owned by the core; null while none exists.
    std::unique_ptr<CFullConfiguration> m_pConfig;

private:
    mutable std::mutex m_targetLock;
    CString m_strGUITarget;
};

// Null before the core exists and after it is gone.
CAppCoreServices* GetAppCore();
