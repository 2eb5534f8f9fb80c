// The property cache's controller: runs each printer's property fetch on a cache worker of its own,
// lets at most a set number of workers run at a time, queues the other requests oldest first, cancels
// on demand and hands each finished blob to its listener (the printer list).
//
// A request is pending (a copy of the printer's record in the queue), active (its worker in the map
// under the printer ID), cancelled (its worker still running, in the cancelled list) or done. A
// cancelled fetch runs to its end and reports, but its result is dropped; until it reports it still
// takes a place among the running workers.
//
// Lock order: the caller's locks (the printer list's) before the controller's lock. The controller
// never calls its listener while it holds its lock, so the listener may take its own lock and call
// the controller's requests again from within UpdateCacheEntry. A result may still arrive for a fetch
// whose report had begun before Cancel took the lock; the listener checks that it still wants it.
#pragma once

#include <condition_variable>

#include "classlib/Collections.h"
#include "classlib/Sync.h"
#include "platform/WinTypes.h"
#include "printers/PrinterInfo.h"
#include "printers/observation/ObserverListeners.h"

class CPropertyRequestEnvironment;

class CCacheWorker;

// Printers to fetch, owned by the caller.
using CPrinterInfoPtrList = CList<const CPrinterInfo*, const CPrinterInfo*>;

class CCacheController : public CCacheWorkerEventListener {
public:
    // The number of workers that may run at once unless the owner sets another.
    static constexpr int kDefaultMaxWorkers = 10;

    CCacheController();
    CCacheController(const CCacheController&) = delete;
    CCacheController& operator=(const CCacheController&) = delete;
    // Cancels everything and then waits until each of its workers has reported, so none reports to a
    // controller that is gone. Never destroy it from within its listener, nor while holding a lock that
    // the listener's UpdateCacheEntry takes.
    virtual ~CCacheController();

    // Fetches every listed printer that is neither blocked nor cached. Without keepRunning, running
    // and pending requests are cancelled first. FALSE for a null listener, an empty list or a worker
    // that could not be made (the printers before it stay requested).
    BOOL RequestProperties(const CPrinterInfoPtrList& printers, CCacheEventListener* listener, BOOL keepRunning);
    // Fetches this printer again, cancelling a fetch that runs for it. A blocked printer is skipped
    // with TRUE; the cached flag is not looked at.
    BOOL RequestProperties(const CPrinterInfo* printer, CCacheEventListener* listener);
    // Cancels every running and pending request and forgets the listener.
    void Cancel();

    // Reports of the workers, on their own threads.
    void CacheWorkerFinished(CCacheWorker* worker, DWORD printerId, const CString& printerName,
                             const CPrinterProperty& properties) override;
    void CacheWorkerFailed(CCacheWorker* worker, DWORD printerId) override;

    // The configured maximum (MaxCacheWorkerThreads); 0 or less gives the default. Taken under the
    // controller's lock. A higher maximum lets queued requests start at the next report.
    void SetMaxWorkerCount(int maxWorkers);
    // What the workers' requests read (null: none); set by the owner before the first request.
    void SetEnvironment(CPropertyRequestEnvironment* environment) { m_pEnvironment = environment; }
    int GetMaxWorkerCount();

    // Counts under the lock, for the owner's traces and for tests.
    int GetActiveWorkerCount();
    int GetCancelledWorkerCount();
    int GetPendingRequestCount();
    CCriticalSection& GetLock() { return m_csLock; }

private:
    CPropertyRequestEnvironment* m_pEnvironment = nullptr;

    // A worker may start while the active and the cancelled workers together are below the maximum.
    bool HasFreeWorker() const;
    // Starts a worker for the printer and enters it in the map, or queues a copy of the record when
    // no worker is free. FALSE when the worker could not be made. Under the lock.
    bool StartOrQueue(const CPrinterInfo& printer);
    // Starts queued requests while a worker is free. Under the lock.
    void StartNextWorker();
    // Takes a reporting worker out of the map or the cancelled list; true when its result is wanted.
    // Under the lock.
    bool ForgetWorker(CCacheWorker* worker, DWORD printerId);
    void TraceCounts(const char* format);

    CList<CPrinterInfo, const CPrinterInfo&> m_PendingQueue{10};
    CMap<int, int, CCacheWorker*, CCacheWorker*> m_ActiveWorkers{10};
    CList<CCacheWorker*, CCacheWorker*> m_CancelledWorkers{10};
    CCriticalSection m_csLock;
    int m_nMaxWorkers = kDefaultMaxWorkers;
    CCacheEventListener* m_pListener = nullptr;
    // Workers that have left the map to hand their blob to the listener and have not come back yet.
    int m_nDelivering = 0;
    // Signalled when a worker has left the controller for good, for the destructor's wait.
    std::condition_variable_any m_cvWorkerGone;
};
