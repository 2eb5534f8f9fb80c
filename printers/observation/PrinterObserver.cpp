/*
 * Compares a stored list of printers with what the system reports and passes the differences to
 * one listener. A start fills the snapshot, then starts the controller's workers and, if wanted,
 * the network connection watcher; both report back into this object on their own threads. A change
 * report goes straight through, while an add or removal report triggers a full comparison. The
 * lock guards the snapshot and the listener pointer, and results are copied out under it before
 * the listener is called.
 */
#include "printers/observation/PrinterObserver.h"

#include <vector>

#include "foundation/log/DebugLog.h"
#include "printers/PrinterInfo.h"
#include "printers/PrinterIter.h"

CPrinterObserver::CPrinterObserver() : m_networkObserver(this) {}

CPrinterObserver::~CPrinterObserver()
{
    StopObserve();
    // The passes run on these two threads and use the snapshot and the listener: both threads end
    // before anything of the observer goes.
    m_networkObserver.StopThread();
    m_controller.StopControllerThread();
}

CPrinterObserverListener* CPrinterObserver::Listener()
{
    CSingleLock lock(&m_lock, TRUE);
    return m_listener;
}

bool CPrinterObserver::StartObserve(const CPrinterInfoPtrList& printers, CPrinterObserverListener* listener,
                                    bool detectChange, bool detectAddRemove)
{
    QV_TRACE(4, "CPrinterObserver::StartObserve", "Starting observer (PrinterCount=%d, DetectChange=%i, DetectAddRemove=%i)...",
             printers.GetCount(), detectChange ? 1 : 0, detectAddRemove ? 1 : 0);
    // Refused before the stop below, so a call with bad arguments leaves a running observation as
    // it was.
    if (listener == nullptr || (!detectChange && !detectAddRemove)) return false;
    StopObserve();
    {
        // The snapshot and listener are in place before any source starts, so the first report
        // already has something to compare with.
        CSingleLock lock(&m_lock, TRUE);
        POSITION pos = printers.GetHeadPosition();
        while (pos != nullptr) {
            const CPrinterInfo* const record = printers.GetNext(pos);
            if (record == nullptr) continue;
            m_snapshot.AddTail(
                _tagShortPrinterInfo{static_cast<DWORD>(record->m_nPrinterID), record->m_strName, record->m_strDriver});
        }
        m_listener = listener;
    }

    bool started = false;
    if (detectChange) {
        // The controller refuses an empty list but accepts null. With no printers and
        // detectAddRemove set, it runs one worker for the print server; without detectAddRemove it
        // starts none and still returns true.
        started = m_controller.StartObserve(printers.IsEmpty() ? nullptr : &printers, detectAddRemove, this);
        QV_TRACE(4, "CPrinterObserver::StartObserve", "Starting change/add/remove observer returned %i.", started ? 1 : 0);
    } else {
        started = m_controller.StartObserve(nullptr, true, this);
        QV_TRACE(4, "CPrinterObserver::StartObserve", "Starting add/remove observer returned %i.", started ? 1 : 0);
    }
    if (!started) {
        // Undoes a partial start: workers are told to stop and the snapshot is emptied, but the
        // controller's thread stays for the next start.
        StopObserve();
        return false;
    }
    if (detectAddRemove) {
        const BOOL network = m_networkObserver.StartObserve(this);
        QV_TRACE(4, "CPrinterObserver::StartObserve", "Starting network observer returned %i.", network);
        if (!network) {
            StopObserve();
            return false;
        }
    }
    return true;
}

void CPrinterObserver::StopObserve()
{
    QV_TRACE(4, "CPrinterObserver::StopObserve", "Stopping observer...");
    // Both sources are stopped before the lock is taken, so their locks are not requested while
    // this one is held.
    m_controller.StopObserve();
    m_networkObserver.StopObserve();
    CSingleLock lock(&m_lock, TRUE);
    m_snapshot.RemoveAll();
}

void CPrinterObserver::PrinterChanged(DWORD printerId, LPCWSTR printerName, LPCWSTR newName, DWORD rootCause)
{
    QV_TRACE(4, "CPrinterObserver::PrinterChanged", "Printer has changed.");
    // The listener may restart the observation inside this call. The snapshot is then rebuilt, and
    // if it already holds the new name, the search below finds no match and changes nothing.
    if (CPrinterObserverListener* const listener = Listener(); listener != nullptr) {
        listener->PrinterChanged(printerId, printerName, newName, rootCause);
    }
    if (newName == nullptr || *newName == 0 || printerName == nullptr) return;
    CSingleLock lock(&m_lock, TRUE);
    POSITION pos = m_snapshot.GetHeadPosition();
    while (pos != nullptr) {
        _tagShortPrinterInfo& entry = m_snapshot.GetNext(pos);
        if (entry.dwPrinterId == printerId && entry.strPrinterName == printerName) {
            QV_TRACE(4, "CPrinterObserver::PrinterChanged", "Snapshot list updated '%s' -> '%s'.", printerName, newName);
            entry.strPrinterName = newName;
            break;
        }
    }
}

BOOL CPrinterObserver::IsReady()
{
    CPrinterObserverListener* const listener = Listener();
    // Without a listener the answer is TRUE, so the controller empties its queue instead of
    // holding the reports back.
    return listener != nullptr ? listener->IsReady() : TRUE;
}

void CPrinterObserver::PrinterAdded()
{
    QV_TRACE(4, "CPrinterObserver::PrinterAdded", "Printer was added.");
    CSingleLock lock(&m_lock, TRUE);
    CPrinterIter printers;
    // An empty result from a failed listing would make every snapshot entry look deleted, so the
    // pass ends here.
    if (!printers.Initialize()) return;

    CDeletedPrinterList deleted;
    std::vector<_tagShortPrinterInfo> driverChanges;
    POSITION pos = m_snapshot.GetHeadPosition();
    while (pos != nullptr) {
        _tagShortPrinterInfo& entry = m_snapshot.GetNext(pos);
        CString driver;
        // Each printer found leaves the iterator, so what remains is new. With snapshot A, B and
        // system B, C, A goes to the deleted list, B drops out and C is left as added.
        if (!printers.FindAndRemoveFromIterScope(entry.strPrinterName, &driver)) {
            deleted.AddTail(entry);
        } else if (!driver.IsEmpty() && driver != entry.strDriverName) {
            // Stored at once so that the next pass does not report the same driver change again.
            // An empty driver name does not count as a change.
            entry.strDriverName = driver;
            driverChanges.push_back(entry);
        }
    }
    CPrinterObserverListener* const listener = m_listener;
    lock.Unlock();

    if (listener != nullptr) {
        for (const _tagShortPrinterInfo& changed : driverChanges) {
            listener->PrinterChanged(changed.dwPrinterId, changed.strPrinterName, nullptr, QV_ROOT_CAUSE_NONE);
        }
    }
    CAddedPrinterList added;
    CString name;
    for (bool more = printers.First(&name); more; more = printers.Next(&name)) {
        CString driver;
        printers.GetDriverName(&driver);
        added.AddTail(name + u"," + driver);
    }
    QV_TRACE(4, "CPrinterObserver::PrinterAdded", "Found %d new printers...", added.GetCount());
    if (listener == nullptr) return;
    // Both lists may be empty here, and the listener still gets the call.
    if (deleted.IsEmpty()) {
        listener->PrinterAdded(added);
        return;
    }
    QV_TRACE(4, "CPrinterObserver::PrinterAdded", "Additionally found %d deleted printers...", deleted.GetCount());
    listener->PrinterAddedAndDeleted(added, deleted);
}

// Mirrors the add pass without comparing drivers. With snapshot A, B and system B, only A is
// reported, through PrinterDeleted; a new printer C as well would turn that into the combined
// call.
void CPrinterObserver::PrinterRemoved()
{
    QV_TRACE(4, "CPrinterObserver::PrinterRemoved", "Printer was removed.");
    CSingleLock lock(&m_lock, TRUE);
    CPrinterIter printers;
    if (!printers.Initialize()) return;

    CDeletedPrinterList deleted;
    POSITION pos = m_snapshot.GetHeadPosition();
    while (pos != nullptr) {
        const _tagShortPrinterInfo& entry = m_snapshot.GetNext(pos);
        if (!printers.FindAndRemoveFromIterScope(entry.strPrinterName, nullptr)) deleted.AddTail(entry);
    }
    CAddedPrinterList added;
    CString name;
    for (bool more = printers.First(&name); more; more = printers.Next(&name)) added.AddTail(name);
    CPrinterObserverListener* const listener = m_listener;
    lock.Unlock();

    QV_TRACE(4, "CPrinterObserver::PrinterRemoved", "Found %d deleted printers...", deleted.GetCount());
    if (listener == nullptr) return;
    if (added.IsEmpty()) {
        listener->PrinterDeleted(deleted);
        return;
    }
    QV_TRACE(4, "CPrinterObserver::PrinterRemoved", "Additionally found %d added printers...", added.GetCount());
    listener->PrinterAddedAndDeleted(added, deleted);
}

std::vector<_tagShortPrinterInfo> CPrinterObserver::GetSnapshot()
{
    CSingleLock lock(&m_lock, TRUE);
    std::vector<_tagShortPrinterInfo> snapshot;
    POSITION pos = m_snapshot.GetHeadPosition();
    while (pos != nullptr) snapshot.push_back(m_snapshot.GetNext(pos));
    return snapshot;
}
