// What a connection needs of the run-time core, handed to each listener, transport and protocol object
// when it is made: the running configuration with its lock, the settings the protocol answers with,
// the printer list, the preview loader, and the few calls a connection makes back into the core (the
// trash list, the pool, the listeners). The core fills it as its parts come and go; a connection never
// looks for the core itself.
//
// The core owns the context and outlives every connection and every property request worker it hands
// it to (it waits for the workers before it goes). A context that no core fills (a configuration
// instance, a test without a core) has no configuration and no printer list, and its calls do nothing.
//
// Lock order: the configuration lock, then the listener list, then a listener, then the printer list.
#pragma once

#include <atomic>

#include "classlib/String.h"
#include "classlib/Sync.h"
#include "platform/WinTypes.h"

class CFullConfiguration;
class CPacketWriterPool;
class CPrinterList;
class CVuVove;

// The settings of the running configuration that the protocol answers with, as one copy.
struct CConnectionSettings {
    DWORD PacketSize = 0;
    DWORD Bandwidth = 0;
    DWORD BillingID = 0;
    // The bound on packet sizes; the default bound while there is no configuration.
    DWORD MaxPacketSize = 0;
    // The addresses that may configure the service remotely, NUL-separated with a final NUL; empty
    // while there is no configuration.
    std::u16string RmtConf;
};

// The calls a connection makes into the core (the core implements them).
class CConnectionCore {
public:
    virtual ~CConnectionCore() = default;
    // An idle out-connection was taken into use by a command: the pool may open its replacement now
    // (TRUE), rather than at its next pass.
    virtual void CreateNewConnectionIfPossible(BOOL inUse) = 0;
    // Nesting: every FALSE needs its TRUE before the passes may delete connections again.
    virtual void EnableTrashing(BOOL /*enable*/) {}
    // A file to delete at a later idle pass.
    virtual void AddToTrash(const CString& /*path*/) {}
    // After a remote configuration changed the port or the connection-service settings.
    virtual BOOL RestartAllListeners(BOOL /*showErrors*/) { return FALSE; }
    virtual BOOL BuildConnections(BOOL /*settingsChanged*/) { return FALSE; }
};

class CConnectionContext {
public:
    CConnectionContext() = default;
    CConnectionContext(const CConnectionContext&) = delete;
    CConnectionContext& operator=(const CConnectionContext&) = delete;

    // ---- Filled by the core

    // The core's configuration lock and its running configuration (null: none yet).
    void SetConfiguration(CCriticalSection* configLock, CFullConfiguration* config);
    // Null before the list exists and once it is about to go.
    void SetPrinterList(CPrinterList* printers) { m_pPrinters.store(printers); }
    void SetPreviewLoader(CVuVove* preview) { m_pPreview = preview; }
    void SetCore(CConnectionCore* core) { m_pCore = core; }
    // The threads that inflate and write job packets; null (set before the connections exist and taken
    // away after they are gone): each connection writes its packets itself.
    void SetPacketWriters(CPacketWriterPool* writers) { m_pWriters = writers; }

    // ---- Read by the connections

    // Held for every read of the configuration and for every lookup that combines it with the printer
    // list; a context without a core has a lock of its own, so callers need not ask.
    CCriticalSection& ConfigLock() { return m_pConfigLock != nullptr ? *m_pConfigLock : m_OwnLock; }
    // The running configuration; read and changed under ConfigLock. Null without one.
    CFullConfiguration* Config() const { return m_pConfig; }
    // The protocol's settings as the running configuration has them now, copied under ConfigLock, so
    // a reload never shows half of them.
    CConnectionSettings Settings();
    CPrinterList* Printers() const { return m_pPrinters.load(); }
    // Null without a core.
    CVuVove* Preview() const { return m_pPreview; }
    CPacketWriterPool* PacketWriters() const { return m_pWriters; }

    // The core's calls; without a core they do nothing.
    void CreateNewConnectionIfPossible(BOOL inUse);
    void EnableTrashing(BOOL enable);
    void AddToTrash(const CString& path);
    BOOL RestartAllListeners(BOOL showErrors);
    BOOL BuildConnections(BOOL settingsChanged);

private:
    CCriticalSection m_OwnLock;
    CCriticalSection* m_pConfigLock = nullptr;
    CFullConfiguration* m_pConfig = nullptr;
    // Read by the property request workers.
    std::atomic<CPrinterList*> m_pPrinters{nullptr};
    CVuVove* m_pPreview = nullptr;
    CConnectionCore* m_pCore = nullptr;
    CPacketWriterPool* m_pWriters = nullptr;
};
