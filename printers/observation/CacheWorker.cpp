/*
 * Runs one property fetch on a thread of its own. RequestProps creates the thread suspended, fills
 * in the worker and resumes it; InitInstance then makes the request, reports success or failure to
 * the listener and returns, after which the thread object deletes itself. A process-wide counter,
 * raised and lowered by a member of each worker, lets a caller wait until the worker objects are
 * gone.
 */
#include "printers/observation/CacheWorker.h"

#include <cstdint>

#include "foundation/log/DebugLog.h"
#include "foundation/common/WorkerCounter.h"
#include "platform/Error.h"
#include "platform/System.h"
#include "printers/PrinterInfo.h"
#include "printers/PropertyRequestOptions.h"
#include "printers/observation/ObserverListeners.h"

namespace {

Orvalis::System::Types::CWorkerCounter g_workers;

std::uintptr_t Address(const void* pointer) { return reinterpret_cast<std::uintptr_t>(pointer); }

}  // namespace

IMPLEMENT_DYNCREATE(CCacheWorker, CWinThread)

CCacheWorker::CCountedWorker::CCountedWorker() { g_workers.Add(); }

CCacheWorker::CCountedWorker::~CCountedWorker() { g_workers.Done(); }

CCacheWorker::CCacheWorker()
{
    QV_TRACE(4, "CCacheWorker::CCacheWorker", "CacheWorker %X created", Address(this));
}

CCacheWorker::~CCacheWorker()
{
    m_Properties.Close();
    QV_TRACE(4, "CCacheWorker::~CCacheWorker", "Cacheworker %X destroyed", Address(this));
}

CCacheWorker* CCacheWorker::RequestProps(const CPrinterInfo* printer, CCacheWorkerEventListener* listener,
                                        CPropertyRequestEnvironment* environment)
{
    if (printer == nullptr || listener == nullptr) {
        QV_TRACE(1, "CCacheWorker::RequestProps", "RequestProps failed: illegal null pointer among parameters.");
        return nullptr;
    }
    if (printer->m_strName.IsEmpty()) {
        QV_TRACE(1, "CCacheWorker::RequestProps", "RequestProps failed: illegal null pointer or empty printer name.");
        return nullptr;
    }
    QV_TRACE(4, "CCacheWorker::RequestProps", "Requesting properties for printer Id=%i Printer=%s ...",
             printer->m_nPrinterID, printer->m_strName);

    // Suspended, so the worker is filled in before its thread looks at it.
    CWinThread* const thread =
        AfxBeginThread(RUNTIME_CLASS(CCacheWorker), THREAD_PRIORITY_NORMAL, 0, CREATE_SUSPENDED);
    if (thread == nullptr) {
        QV_TRACE(1, "CCacheWorker::RequestProps", "Creating worker thread failed with error %u.",
                 static_cast<unsigned>(GetLastError()));
        return nullptr;
    }
    auto* const worker = static_cast<CCacheWorker*>(thread);
    // ID and name are copied, so the caller may drop its printer record after this call, as
    // StartNextWorker does with its queue entry.
    worker->m_nPrinterId = printer->m_nPrinterID;
    worker->m_strPrinterName = printer->m_strName;
    worker->m_bPostScript = printer->m_bPostScript != 0 ? TRUE : FALSE;
    worker->m_pListener = listener;
    worker->m_Properties.SetEnvironment(environment);
    worker->m_bAutoDelete = TRUE;
    // From here on the worker can finish and delete itself, so nothing below may read through the
    // pointer; whoever receives it needs a lock that holds the report back.
    worker->ResumeThread();
    return worker;
}

BOOL CCacheWorker::InitInstance()
{
    if (m_pListener == nullptr) {
        QV_TRACE(1, "CCacheWorker::InitInstance", "InitInstance failed: illegal null pointer callback.");
        return FALSE;
    }
    // The cancelled mark is not looked at here; sorting out unwanted results is left to the
    // listener.
    const BOOL fetched = m_Properties.Request(m_strPrinterName, static_cast<DWORD>(m_nPrinterId), m_bPostScript,
                                              PropertyRequestOptions::Everything());
    if (fetched) {
        // The blob goes by reference and dies with this worker, so a listener has to copy what it
        // wants to keep.
        m_pListener->CacheWorkerFinished(this, static_cast<DWORD>(m_nPrinterId), m_strPrinterName, m_Properties);
    } else {
        m_pListener->CacheWorkerFailed(this, static_cast<DWORD>(m_nPrinterId));
    }
    // The report was the last use of the controller; the thread now ends and deletes this object.
    return FALSE;
}

void CCacheWorker::WaitForPendigWorkers()
{
    QV_TRACE(4, "CCacheWorker::WaitForPendigWorkers", "Start waiting for pending cache worker...");
    // Goes further than the wait in the controller's destructor, which ends with the last report:
    // this one also covers the deletion afterwards. Called on a worker's own thread it would never
    // end, as that worker is counted too.
    g_workers.WaitUntilZero();
    QV_TRACE(4, "CCacheWorker::WaitForPendigWorkers", "Waiting for pending cache worker finished!");
}

LONG CCacheWorker::GetPendingWorkerCount() { return g_workers.Count(); }
