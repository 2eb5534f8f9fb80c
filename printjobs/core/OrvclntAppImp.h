// The run-time core: the one process-wide object that owns the service's run-time state: the running
// configuration with its lock, the mode flags, the printer list, the preview loader, the listeners
// with their connections, and the files to delete later. The application object calls InitInstance
// and StartNetworking at start-up and ExitInstance at shut-down; the main window's timers and idle
// time call the passes (TrashAndReconnect, CleanupClosedConnections, CreateNewConnectionIfPossible,
// OnIdle); the protocol objects and the main window reach the configuration and the printer list
// through its connection context, under its configuration lock. The core hands the running
// configuration its modes and the preview loader, and makes the printer list with the configuration,
// its lock, the modes and the loader; nothing below it looks for the core.
//
// Lock order: configuration lock, then the listener-list lock, then a listener's own list lock.
// Everything but the configuration lookups runs on the thread of the message loop.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "classlib/Collections.h"
#include "classlib/Sync.h"
#include "foundation/config/RunModes.h"
#include "foundation/services/AppServices.h"
#include "foundation/config/Config.h"
#include "printjobs/core/ConnectionContext.h"
#include "printjobs/protocol/PacketWriterPool.h"
#include "printjobs/core/VuVoveHandler.h"
#include "printjobs/transport/RecSocket.h"

class CPrinterList;
class CommunicationSocketAsync;

// Entries of the trash list beyond this are forgotten after an idle pass.
constexpr int QV_MAX_TRASH_ENTRIES = 50;

class COrvclntAppImp : public CRunModes, public CConnectionCore {
public:
    COrvclntAppImp();
    ~COrvclntAppImp() override;

    // The running configuration; null while none exists.
    CFullConfiguration* GetConfig() const { return m_pConfig.get(); }

    // The process's core while one lives (the main window's handlers reach it so); null otherwise.
    static COrvclntAppImp* Current();

    // What every listener, connection and protocol object of this core is made with.
    CConnectionContext& GetConnectionContext() { return m_Context; }

    // ---- Start and stop

    // Configuration, sockets and printer list. FALSE ends the program (after a /clearCache job too).
    BOOL InitInstance();
    // Listeners, the out-connection pool and the main window's timers (service mode only).
    BOOL StartNetworking();
    // Waits for pending property requests, closes preview jobs, destroys the listeners. 0.
    int ExitInstance();

    // Creates the running configuration once (with its registry initialisation) and returns it.
    CFullConfiguration* CreateConfiguration();
    // Creates the printer list once; outside /GUI also initialises it. FALSE when that fails.
    BOOL CreatePrinterList();
    // Whether the process's user administers this computer: root, or a member of the print
    // administrators' group lpadmin.
    BOOL IsAdmin();

    // ---- Listeners and the pool

    // One listener per BoundIPs entry plus a loopback listener for each present family whose loopback
    // address is not listed; without BoundIPs one per present family on all addresses. Not started.
    BOOL CreateSockDaemons();
    void DestroySockDaemons();
    // Applies ConnMode: opens or closes the out-connection pool and (re)starts the listeners.
    BOOL BuildConnections(BOOL settingsChanged) override;
    BOOL OutConnect(CommunicationSocketAsync* connection, BOOL status);
    // TRUE when at least one listener started.
    BOOL RestartAllListeners(BOOL showErrors) override;
    // "address:port" of each listener, split into those that listen and those that could not open.
    void DescribeListeners(std::vector<std::string>& listening, std::vector<std::string>& failed);

    // ---- Passes and forwarders over the listeners

    void CleanupClosedConnections();
    void CreateNewConnectionIfPossible();
    void CreateNewConnectionIfPossible(BOOL inUse) override;
    void CloseOutConnections();
    // The states of every listener's cloud connections (see CRecSocket::GetWebsocketConnectionStates).
    std::vector<CRecSocket::WebsocketConnectionState> CollectWebsocketStates() const;
    void ClosePreviewJobs();
    void TrashAndReconnect();
    void NotifyPropertyRequestFinished(int requestId);
    void ProcessAsynchronousWriteResult(UINT_PTR jobHandle, UINT event);
    BOOL NotifyPropertyRequestTimeout(UINT timerId);
    BOOL StopPrintPressed(UINT_PTR jobHandle, int code);
    // Nesting: every FALSE needs its TRUE before the passes may delete connections again.
    void EnableTrashing(BOOL enable) override;
    // Deletes the files of the trash list that can be deleted now, then runs TrashAndReconnect. FALSE.
    BOOL OnIdle(LONG count);
    // A file to delete at a later idle pass.
    void AddToTrash(const CString& path) override;

    // ---- What the core holds (the main window's pages and tests read it)

    int GetListenerCount() const;
    // The listener at that place of the list, or none.
    CRecSocket* GetListener(int index) const;
    // Connections of all listeners.
    int GetConnectionCount() const;
    int GetTrashCount() const;
    int GetTrashingCounter() const { return m_nTrashingCounter; }

    CPreviewLoader& GetPreviewLoader() { return m_VuVove; }

    // Serialises reloads of the running configuration with every lookup that combines it with the
    // printer list; taken before the printer list's own lock.
    CCriticalSection m_csConfig;

    // The hidden main window; the preview component posts its job events to it.
    HWND m_hMainWnd = nullptr;
    CString m_strGUITargetAddress;
    DWORD m_nGUITargetPort = 4000;
    DWORD m_bClearCache = 0;

private:
    // The running configuration, owned by the core; null while none exists.
    std::unique_ptr<CFullConfiguration> m_pConfig;
    // Hands the printer list's faces to the running configuration (either may be missing); under the
    // configuration lock.
    void ShareListWithConfiguration();

    CVuVove m_VuVove;
    // The one printer list of the process. The connection context and the running configuration are
    // handed it once it exists and lose it before it goes; everyone else reaches it through them.
    std::unique_ptr<CPrinterList> m_pPrinterList;
    // Filled as the configuration and the printer list come; cleared of the list before it goes.
    CConnectionContext m_Context;
    // The threads that inflate and write the connections' job packets; they outlive the connections.
    std::unique_ptr<CPacketWriterPool> m_pWriters;
    // Guards the listener list and serialises every pass and forwarder over the listeners.
    mutable std::recursive_mutex m_csListeners;
    std::vector<std::unique_ptr<CRecSocket>> m_Listeners;
    mutable std::recursive_mutex m_csTrash;
    CStringList m_TrashList{10};
    int m_nTrashingCounter = 0;
};
