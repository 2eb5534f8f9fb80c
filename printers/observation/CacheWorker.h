// One background fetch of a printer's property blob: a thread of its own that gathers the blob, reports
// it (or the failure) once to its controller and then ends, deleting itself and the blob.
//
// The process counts its cache workers from the moment a worker object exists until it is gone, not
// only while the fetch runs: an owner that waits at shut-down (WaitForPendigWorkers) must also see a
// worker that was started but has not reached its work yet, or that has reported and is still being
// deleted, since either would otherwise outlive the objects it reports to or write to the trace log
// after the owner believed every worker gone.
#pragma once

#include <atomic>

#include "classlib/String.h"
#include "classlib/WinThread.h"
#include "platform/WinTypes.h"
#include "printers/PrinterProperty.h"

class CPrinterInfo;
class CCacheWorkerEventListener;

class CCacheWorker : public CWinThread {
    DECLARE_DYNCREATE(CCacheWorker)

public:
    ~CCacheWorker() override;

    // Creates and starts a worker for the printer, reporting to `listener`. Null, with an error line,
    // when an argument is null, the printer has no name or the thread cannot be made. The worker may
    // have reported and be gone by the time this returns, unless the listener keeps it from finishing
    // its report (the controller calls this under the lock its report takes).
    // The worker's request reads `environment` (may be null).
    static CCacheWorker* RequestProps(const CPrinterInfo* printer, CCacheWorkerEventListener* listener,
                                      CPropertyRequestEnvironment* environment = nullptr);

    // The whole work of the thread: fetch, report once, end. FALSE, so the thread ends at once.
    BOOL InitInstance() override;

    // Blocks until no cache worker of the process exists; polls every 50 ms, without a time limit.
    static void WaitForPendigWorkers();
    // How many cache workers exist now.
    static LONG GetPendingWorkerCount();

    // Set by the controller (under its lock) when it no longer wants the result; the fetch still runs
    // to its end and reports.
    void MarkCancelled() { m_bCancelled.store(1); }
    BOOL IsCancelled() const { return m_bCancelled.load() != 0 ? TRUE : FALSE; }
    int GetPrinterId() const { return m_nPrinterId; }

protected:
    CCacheWorker();

private:
    // Holds one place in the process-wide count for as long as it lives. The first member, so it is
    // given up after the blob and the other members are gone.
    class CCountedWorker {
    public:
        CCountedWorker();
        ~CCountedWorker();
        CCountedWorker(const CCountedWorker&) = delete;
        CCountedWorker& operator=(const CCountedWorker&) = delete;
    };

    CCountedWorker m_counted;
    int m_nPrinterId = 0;
    CString m_strPrinterName;
    BOOL m_bPostScript = FALSE;
    CCacheWorkerEventListener* m_pListener = nullptr;
    std::atomic<LONG> m_bCancelled{0};
    CPrinterProperty m_Properties;
};
