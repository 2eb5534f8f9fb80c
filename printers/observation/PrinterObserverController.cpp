#include "printers/observation/PrinterObserverController.h"

#include <vector>

#include "foundation/log/DebugLog.h"
#include "platform/Sync.h"
#include "platform/System.h"

CPrinterObserverController::CPrinterObserverController() : m_liveWorkers(std::make_shared<Orvalis::System::Types::CWorkerCounter>()) {}

CPrinterObserverController::~CPrinterObserverController()
{
    StopObserve();
    StopControllerThread();
    // A stopped worker may still be on its way out, and a failing one may be about to report: the
    // controller stays until none of them can reach it any more.
    m_liveWorkers->WaitUntilZero();
}

void CPrinterObserverController::StopControllerThread()
{
    {
        CSingleLock lock(&m_lock, TRUE);
        m_updateEvent = nullptr;
    }
    StopThread();
    // Refused on the controller's own thread (a start that failed inside a delivery): the thread and
    // its events go on, and so must the reports' way to wake it.
    if (IsRunning()) {
        CSingleLock lock(&m_lock, TRUE);
        m_updateEvent = GetEvent(0);
    }
}

bool CPrinterObserverController::StartObserve(const CPrinterInfoPtrList* printers, bool addRemove,
                                              CPrinterAllListener* listener)
{
    QV_TRACE(4, "CPrinterObserverController::StartObserve", "Start observing ...");
    if (listener == nullptr) return false;
    if (printers != nullptr && printers->IsEmpty()) return false;
    if (printers == nullptr && !addRemove) return true;

    StopObserve();
    {
        CSingleLock lock(&m_lock, TRUE);
        m_listener = listener;
    }
    if (!IsRunning()) {
        // A thread that ended by itself (a failed wait) is collected before a new one starts.
        StopControllerThread();
        if (!CreateEvents(1)) return false;
        {
            CSingleLock lock(&m_lock, TRUE);
            m_updateEvent = GetEvent(0);
        }
        if (!StartThread()) return false;
    }
    if (StartWorkers(printers, addRemove)) return true;
    // The thread stays: the printer list starts the observation while it holds its list lock, and
    // the thread may be inside a delivery that waits for that lock, so waiting for it here could
    // never end. With no workers and an empty queue it only waits; the next start reuses it.
    StopObserve();
    return false;
}

CPrinterObserverWorker* CPrinterObserverController::CreateWorker()
{
    return CPrinterObserverWorker::Initialize(this, this, m_liveWorkers);
}

bool CPrinterObserverController::StartWorkers(const CPrinterInfoPtrList* printers, bool addRemove)
{
    CSingleLock lock(&m_lock, TRUE);
    if (printers == nullptr) {
        CPrinterObserverWorker* const worker = CreateWorker();
        if (worker == nullptr) return false;
        worker->AddPrinters(nullptr, TRUE);
        m_workers.AddTail(worker);
        QV_TRACE(4, "CPrinterObserverController::StartObserve", "Printserver observation started.");
        return true;
    }

    CPrinterInfoPtrList remaining;
    remaining.AddTail(*printers);
    bool first = true;
    while (!remaining.IsEmpty()) {
        CPrinterObserverWorker* const worker = CreateWorker();
        if (worker == nullptr) return false;
        if (!worker->AddPrinters(&remaining, first && addRemove ? TRUE : FALSE)) {
            QV_TRACE(1, "CPrinterObserverController::StartObserve", "Adding printers for observation failed.");
            worker->Stop();
            return false;
        }
        m_workers.AddTail(worker);
        first = false;
    }
    return true;
}

void CPrinterObserverController::StopObserve()
{
    QV_TRACE(4, "CPrinterObserverController::StopObserve", "Stop observing ...");
    CSingleLock lock(&m_lock, TRUE);
    POSITION pos = m_workers.GetHeadPosition();
    while (pos != nullptr) m_workers.GetNext(pos)->Stop();
    m_workers.RemoveAll();
    m_changes.RemoveAll();
    m_addedPending = false;
    m_removedPending = false;
}

void CPrinterObserverController::SignalUpdate()
{
    if (m_updateEvent != nullptr) SetEvent(m_updateEvent);
}

void CPrinterObserverController::PrinterChanged(DWORD printerId, LPCWSTR printerName, LPCWSTR newName, DWORD rootCause)
{
    if (printerName == nullptr) return;
    QV_TRACE(4, "CPrinterObserverController::PrinterChanged", "PrinterChanged: Id=%i Name='%s' NewName='%s'.", printerId,
             printerName, newName != nullptr ? newName : u"");
    const bool renamed = newName != nullptr && *newName != 0;
    CSingleLock lock(&m_lock, TRUE);
    POSITION pos = m_changes.GetHeadPosition();
    while (pos != nullptr) {
        _tagPrinterChangeInfo& waiting = m_changes.GetNext(pos);
        if (waiting.dwPrinterId == printerId && waiting.strPrinterName == printerName) {
            // Merged into the waiting report, which keeps its root cause and its place; the quiet
            // period goes on as it was.
            if (renamed) waiting.strNewName = newName;
            return;
        }
    }
    m_changes.AddTail(_tagPrinterChangeInfo{printerId, printerName, renamed ? CString(newName) : CString(), rootCause});
    SignalUpdate();
}

void CPrinterObserverController::PrinterAdded()
{
    QV_TRACE(4, "CPrinterObserverController::PrinterAdded", "Printer was created.");
    CSingleLock lock(&m_lock, TRUE);
    m_addedPending = true;
    SignalUpdate();
}

void CPrinterObserverController::PrinterRemoved()
{
    QV_TRACE(4, "CPrinterObserverController::PrinterRemoved", "Printer was removed.");
    CSingleLock lock(&m_lock, TRUE);
    m_removedPending = true;
    SignalUpdate();
}

void CPrinterObserverController::ObserverFailed(CPrinterObserverWorker* worker)
{
    QV_TRACE(4, "CPrinterObserverController::ObserverFailed", "Observer worker failed.");
    CSingleLock lock(&m_lock, TRUE);
    POSITION pos = m_workers.Find(worker);
    if (pos != nullptr) m_workers.RemoveAt(pos);
}

bool CPrinterObserverController::OnEvent(DWORD, HANDLE)
{
    // Each new report sets the update event again and so starts the quiet period anew.
    SetWaitTimeout(m_quietPeriod);
    return true;
}

bool CPrinterObserverController::OnTimeout()
{
    CPrinterAllListener* listener = nullptr;
    {
        CSingleLock lock(&m_lock, TRUE);
        listener = m_listener;
    }
    if (listener != nullptr && listener->IsReady()) {
        std::vector<_tagPrinterChangeInfo> changes;
        bool added = false;
        bool removed = false;
        {
            CSingleLock lock(&m_lock, TRUE);
            while (!m_changes.IsEmpty()) changes.push_back(m_changes.RemoveHead());
            added = m_addedPending;
            removed = m_removedPending;
            m_addedPending = false;
            m_removedPending = false;
        }
        // Reports that arrive from here on wait in the queue for the next delivery.
        for (const _tagPrinterChangeInfo& change : changes) {
            listener->PrinterChanged(change.dwPrinterId, change.strPrinterName,
                                     change.strNewName.IsEmpty() ? nullptr : change.strNewName.GetString(),
                                     change.dwRootCause);
        }
        if (added) listener->PrinterAdded();
        if (removed) listener->PrinterRemoved();
    }
    SetWaitTimeout(INFINITE);
    return true;
}

std::vector<std::vector<CPrinterObserverWorker::SlotState>> CPrinterObserverController::GetWorkerSlots()
{
    CSingleLock lock(&m_lock, TRUE);
    std::vector<std::vector<CPrinterObserverWorker::SlotState>> slots;
    POSITION pos = m_workers.GetHeadPosition();
    while (pos != nullptr) slots.push_back(m_workers.GetNext(pos)->GetSlots());
    return slots;
}

int CPrinterObserverController::GetWorkerCount()
{
    CSingleLock lock(&m_lock, TRUE);
    return m_workers.GetCount();
}
