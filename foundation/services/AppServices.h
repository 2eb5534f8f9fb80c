// What the common library and the printer layer call in the layers above them, as interfaces the
// owners implement: the main window's message box and connection state, the cluster operations the
// configuration calls, and the print ticket library's version. The run-time core's state is no part
// of it: the core hands its running configuration, the configuration lock, the mode flags
// (RunModes.h), the preview loader (PreviewLoader.h) and the printer list's faces to those that use
// them. Each owner registers itself in the process-wide pointer for as long as it lives; code below
// asks the pointer and copes with null.
#pragma once

#include "classlib/String.h"
#include "platform/WinTypes.h"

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
