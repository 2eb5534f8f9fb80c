// Owns the notification workers of one observation, collects their reports in a queue in which
// reports for the same printer merge, and hands them to its listener (the printer observer) on its
// own thread once the quiet period (6000 ms) has passed without a new report.
//
// Lock order: the controller's lock before a worker's (AddPrinters runs under it); workers report
// without their lock. The listener is called without the controller's lock, since a delivery may
// restart the observation from this very thread.
#pragma once

#include <atomic>
#include <vector>

#include "classlib/Collections.h"
#include "classlib/String.h"
#include "classlib/Sync.h"
#include "foundation/common/QvThread.h"
#include "printers/observation/ObserverListeners.h"
#include "printers/observation/PrinterObserverWorker.h"

// One waiting change report. An empty new name means the name did not change.
struct _tagPrinterChangeInfo {
    DWORD dwPrinterId = 0;
    CString strPrinterName;
    CString strNewName;
    DWORD dwRootCause = QV_ROOT_CAUSE_NONE;
};

class CPrinterObserverController : public CPrinterAllListener,
                                   public CObserverWorkerFailureListener,
                                   public CQvThread {
public:
    static constexpr DWORD kQuietPeriod = 6000;
    // Printers per worker: every slot a worker has, the print server's included.
    static constexpr DWORD kPrintersPerWorker = CPrinterObserverWorker::kMaxSlots;

    CPrinterObserverController();
    // Stops the observation and the thread, and waits until every worker it made is gone, so that no
    // worker reports to a controller that no longer exists.
    ~CPrinterObserverController() override;

    // Observes the printers of the list (null: none) and, with `addRemove`, the local print server.
    // The records stay the caller's; the list is not changed. A start that fails stops the workers
    // but not the thread, which its caller's lock may be holding up in a delivery.
    bool StartObserve(const CPrinterInfoPtrList* printers, bool addRemove, CPrinterAllListener* listener);
    // Tells every worker to stop and forgets the waiting reports; the thread keeps running.
    void StopObserve();
    // Stops the thread (refused from the thread itself); the workers stay as they are.
    void StopControllerThread();

    // Reports of the workers, on their threads.
    void PrinterChanged(DWORD printerId, LPCWSTR printerName, LPCWSTR newName, DWORD rootCause) override;
    void PrinterAdded() override;
    void PrinterRemoved() override;
    void ObserverFailed(CPrinterObserverWorker* worker) override;

    // How long reports wait for quiet before they are delivered; for tests, which cannot wait 6 s.
    void SetQuietPeriod(DWORD milliseconds) { m_quietPeriod = milliseconds; }
    DWORD GetQuietPeriod() const { return m_quietPeriod; }

    // The workers of the running observation, with what each observes, in creation order.
    std::vector<std::vector<CPrinterObserverWorker::SlotState>> GetWorkerSlots();
    int GetWorkerCount();

protected:
    // A new worker reporting to this controller, counted in its live workers; null when none can be
    // made. Tests make it fail.
    virtual CPrinterObserverWorker* CreateWorker();
    bool OnEvent(DWORD index, HANDLE event) override;
    bool OnTimeout() override;

private:
    bool StartWorkers(const CPrinterInfoPtrList* printers, bool addRemove);
    // Under the lock.
    void SignalUpdate();

    CList<CPrinterObserverWorker*, CPrinterObserverWorker*> m_workers{10};
    CPrinterAllListener* m_listener = nullptr;
    CCriticalSection m_lock;
    CList<_tagPrinterChangeInfo, const _tagPrinterChangeInfo&> m_changes{10};
    bool m_addedPending = false;
    bool m_removedPending = false;

    // The thread base's update event, kept under the lock: workers signal it while the thread's
    // events may be made anew or closed.
    HANDLE m_updateEvent = nullptr;
    std::atomic<DWORD> m_quietPeriod{kQuietPeriod};
    // Every worker this controller made and that still exists.
    CObserverWorkerCount m_liveWorkers;
};
