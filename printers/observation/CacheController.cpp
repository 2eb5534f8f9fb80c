/*
 * Schedules background fetches of printer properties under one lock, which guards the map of
 * active workers, the cancelled list, the pending queue and the listener pointer. StartOrQueue
 * either starts a worker or stores a copy of the printer in the queue. The worker later reports on
 * its own thread; ForgetWorker decides whether its result is wanted, and StartNextWorker fills the
 * freed place from the queue. The destructor cancels and then sleeps until the last report is
 * over.
 */
#include "printers/observation/CacheController.h"

#include <exception>

#include "foundation/log/DebugLog.h"
#include "printers/PrinterProperty.h"
#include "printers/observation/CacheWorker.h"

namespace {

// The controller's critical section in the shape a condition variable waits with.
class CLockable {
public:
    explicit CLockable(CCriticalSection& lock) : m_lock(lock) {}
    // std::unique_lock and std::condition_variable_any call lock and unlock by exactly these
    // names.
    void lock() { m_lock.Lock(); }
    void unlock() { m_lock.Unlock(); }

private:
    CCriticalSection& m_lock;
};

}  // namespace

CCacheController::CCacheController() { m_ActiveWorkers.InitHashTable(17); }

CCacheController::~CCacheController()
{
    QV_TRACE(4, "CCacheController::~CCacheController", "Destroying CacheController...");
    // Moves the active workers to the cancelled list and empties the queue, so late reports find
    // nothing to start and the wait below need not look at the map.
    Cancel();
    // Every worker that still runs holds a pointer to this object and reports through it before it
    // ends; the object stays until the last of them has left it.
    CLockable lockable(m_csLock);
    std::unique_lock<CLockable> lock(lockable);
    if (!m_CancelledWorkers.IsEmpty() || m_nDelivering > 0) {
        QV_TRACE(4, "CCacheController::~CCacheController", "Waiting for %d cache worker(s) to report...",
                 m_CancelledWorkers.GetCount() + m_nDelivering);
    }
    m_cvWorkerGone.wait(lock, [this] { return m_CancelledWorkers.IsEmpty() && m_nDelivering == 0; });
}

BOOL CCacheController::RequestProperties(const CPrinterInfoPtrList& printers, CCacheEventListener* listener,
                                         BOOL keepRunning)
{
    QV_TRACE(4, "CCacheController::RequestProperties", "Requesting %d printer properties ...", printers.GetCount());
    if (listener == nullptr || printers.IsEmpty()) return FALSE;
    // Has to come before the listener is stored, because Cancel sets m_pListener to null.
    if (!keepRunning) Cancel();

    CSingleLock lock(&m_csLock, TRUE);
    // With keepRunning, fetches already running deliver to this listener too, since
    // CacheWorkerFinished reads the member when the report comes.
    m_pListener = listener;
    for (POSITION pos = printers.GetHeadPosition(); pos != nullptr;) {
        const CPrinterInfo* const printer = printers.GetNext(pos);
        if (printer == nullptr || printer->m_bBlocked != 0 || printer->m_bCached != 0) continue;
        // A printer whose fetch runs gets no second worker; without a free worker it is queued all the
        // same, and dropped when it reaches the head while that fetch still runs.
        if (HasFreeWorker() && m_ActiveWorkers.PLookup(printer->m_nPrinterID) != nullptr) continue;
        if (!StartOrQueue(*printer)) return FALSE;
    }
    TraceCounts("Property requests successfully started (active worker=%d/canceled worker=%d/pending jobs=%d)");
    return TRUE;
}

BOOL CCacheController::RequestProperties(const CPrinterInfo* printer, CCacheEventListener* listener)
{
    if (printer == nullptr || listener == nullptr) return FALSE;
    // A blocked printer leaves here before anything changes: the stored listener stays, and a
    // fetch already running for it is not cancelled.
    if (printer->m_bBlocked != 0) {
        QV_TRACE(4, "CCacheController::RequestProperties",
                 "Skipping request for printer properties because of block list (Id=%i Printer='%s') ...",
                 printer->m_nPrinterID, printer->m_strName);
        return TRUE;
    }
    QV_TRACE(4, "CCacheController::RequestProperties", "Requesting printer properties (Id=%i Printer='%s') ...",
             printer->m_nPrinterID, printer->m_strName);

    CSingleLock lock(&m_csLock, TRUE);
    m_pListener = listener;
    CCacheWorker* running = nullptr;
    // The old worker still takes a place after the move. With a maximum of 10 and 10 active
    // workers, one of them for this printer, the counts become 9 + 1, so the new request joins the
    // end of the queue.
    if (m_ActiveWorkers.Lookup(printer->m_nPrinterID, running)) {
        running->MarkCancelled();
        m_CancelledWorkers.AddTail(running);
        m_ActiveWorkers.RemoveKey(printer->m_nPrinterID);
    }
    if (!StartOrQueue(*printer)) return FALSE;
    TraceCounts("Property request successfully started (active worker=%d/canceled worker=%d/pending jobs=%d)");
    return TRUE;
}

void CCacheController::Cancel()
{
    QV_TRACE(4, "CCacheController::Cancel", "Cancel running property requests...");
    CSingleLock lock(&m_csLock, TRUE);
    for (POSITION pos = m_ActiveWorkers.GetStartPosition(); pos != nullptr;) {
        int printerId = 0;
        CCacheWorker* worker = nullptr;
        m_ActiveWorkers.GetNextAssoc(pos, printerId, worker);
        // Mark and move happen under one hold of the lock, because ForgetWorker goes by the mark
        // to choose between the list and the map.
        worker->MarkCancelled();
        m_CancelledWorkers.AddTail(worker);
    }
    m_ActiveWorkers.RemoveAll();
    QV_TRACE(4, "CCacheController::Cancel", "Worker cancelation finished (canceled worker=%d).",
             m_CancelledWorkers.GetCount());
    m_PendingQueue.RemoveAll();
    m_pListener = nullptr;
}

void CCacheController::CacheWorkerFinished(CCacheWorker* worker, DWORD printerId, const CString& printerName,
                                           const CPrinterProperty& properties)
{
    QV_TRACE(4, "CCacheController::CacheWorkerFinished", "Worker has notified completion.");
    if (worker == nullptr) return;

    CSingleLock lock(&m_csLock, TRUE);
    // The listener is read under the lock: a Cancel that follows clears the member, not this copy.
    CCacheEventListener* const listener = ForgetWorker(worker, printerId) ? m_pListener : nullptr;
    if (listener != nullptr) {
        // ForgetWorker has taken the worker out of the map, so this count alone tells the
        // destructor that a thread is still inside the listener.
        ++m_nDelivering;
        lock.Unlock();
        // An exception that got past here would skip the decrement below, and the destructor would
        // wait for a zero that never comes.
        try {
            listener->UpdateCacheEntry(printerId, printerName, properties);
        } catch (const std::exception& e) {
            QV_TRACE(1, "CCacheController::CacheWorkerFinished", "Storing the properties of printer %i failed: %s",
                     static_cast<int>(printerId), e.what());
        } catch (...) {
            QV_TRACE(1, "CCacheController::CacheWorkerFinished", "Storing the properties of printer %i failed.",
                     static_cast<int>(printerId));
        }
        lock.Lock();
        --m_nDelivering;
    }
    // Also runs for a cancelled worker's report: its leaving the list frees a place that a request
    // queued since the Cancel may be waiting for.
    StartNextWorker();
    // Notified with the lock still held: the destructor cannot return from its wait until this
    // thread lets go, so the condition variable still exists during the call.
    m_cvWorkerGone.notify_all();
}

void CCacheController::CacheWorkerFailed(CCacheWorker* worker, DWORD printerId)
{
    QV_TRACE(4, "CCacheController::CacheWorkerFailed", "Worker has notified failure.");
    if (worker == nullptr) return;
    CSingleLock lock(&m_csLock, TRUE);
    // The answer is ignored because there is no blob to hand on; the listener is not told of the
    // failure and the fetch is not repeated.
    ForgetWorker(worker, printerId);
    StartNextWorker();
    m_cvWorkerGone.notify_all();
}

bool CCacheController::ForgetWorker(CCacheWorker* worker, DWORD printerId)
{
    if (worker->IsCancelled()) {
        if (POSITION pos = m_CancelledWorkers.Find(worker); pos != nullptr) m_CancelledWorkers.RemoveAt(pos);
        return false;
    }
    // Only the worker's own entry goes: a worker the map does not hold is none of the controller's
    // requests, and its result is not wanted.
    const int id = static_cast<int>(printerId);
    CCacheWorker* active = nullptr;
    if (!m_ActiveWorkers.Lookup(id, active) || active != worker) return false;
    m_ActiveWorkers.RemoveKey(id);
    return true;
}

void CCacheController::StartNextWorker()
{
    QV_TRACE(4, "CCacheController::StartNextWorker", "Starting next worker.");
    for (;;) {
        if (m_PendingQueue.IsEmpty()) {
            QV_TRACE(4, "CCacheController::StartNextWorker", "No pending requests left.");
            return;
        }
        if (!HasFreeWorker()) break;
        // A reference into the queue, not a copy, so RemoveHead has to come after its last use.
        const CPrinterInfo& next = m_PendingQueue.GetHead();
        if (m_ActiveWorkers.PLookup(next.m_nPrinterID) == nullptr) {
            CCacheWorker* const worker = CCacheWorker::RequestProps(&next, this, m_pEnvironment);
            if (worker == nullptr) {
                QV_TRACE(1, "CCacheController::StartNextWorker", "Requesting properties via worker failed.");
                return;
            }
            m_ActiveWorkers.SetAt(next.m_nPrinterID, worker);
            QV_TRACE(4, "CCacheController::StartNextWorker", "Worker for printer '%s' created...", next.m_strName);
        }
        m_PendingQueue.RemoveHead();
    }
    TraceCounts("Cannot process all pending request now (active worker=%d/canceled worker=%d/pending jobs=%d).");
}

bool CCacheController::StartOrQueue(const CPrinterInfo& printer)
{
    if (!HasFreeWorker()) {
        m_PendingQueue.AddTail(printer);
        QV_TRACE(4, "CCacheController::RequestProperties", "Worker job for printer '%s' queued...", printer.m_strName);
        return true;
    }
    CCacheWorker* const worker = CCacheWorker::RequestProps(&printer, this, m_pEnvironment);
    if (worker == nullptr) {
        QV_TRACE(1, "CCacheController::RequestProperties", "Requesting properties via worker failed.");
        return false;
    }
    // The worker's thread may already be running, but its report waits for the lock held here, so
    // ForgetWorker finds this entry.
    m_ActiveWorkers.SetAt(printer.m_nPrinterID, worker);
    QV_TRACE(4, "CCacheController::RequestProperties", "Worker for printer '%s' created...", printer.m_strName);
    return true;
}

bool CCacheController::HasFreeWorker() const
{
    return m_ActiveWorkers.GetCount() + m_CancelledWorkers.GetCount() < m_nMaxWorkers;
}

// The format must take three integers, in the order active, cancelled, pending. The callers hold
// the lock.
void CCacheController::TraceCounts(const char* format)
{
    QV_TRACE(4, "CCacheController", format, m_ActiveWorkers.GetCount(), m_CancelledWorkers.GetCount(),
             m_PendingQueue.GetCount());
}

void CCacheController::SetMaxWorkerCount(int maxWorkers)
{
    CSingleLock lock(&m_csLock, TRUE);
    // Lowering the maximum stops no running worker. Going from 10 to 4 with 8 running, nothing new
    // starts until 5 have reported and 3 are left.
    m_nMaxWorkers = maxWorkers > 0 ? maxWorkers : kDefaultMaxWorkers;
}

int CCacheController::GetMaxWorkerCount()
{
    CSingleLock lock(&m_csLock, TRUE);
    return m_nMaxWorkers;
}

// A worker whose blob is just being delivered has left the map and is not counted.
int CCacheController::GetActiveWorkerCount()
{
    CSingleLock lock(&m_csLock, TRUE);
    return m_ActiveWorkers.GetCount();
}

int CCacheController::GetCancelledWorkerCount()
{
    CSingleLock lock(&m_csLock, TRUE);
    return m_CancelledWorkers.GetCount();
}

int CCacheController::GetPendingRequestCount()
{
    CSingleLock lock(&m_csLock, TRUE);
    return m_PendingQueue.GetCount();
}
