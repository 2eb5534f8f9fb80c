/*
 * Runs a thread that waits on a stop event, an update event and one handle per printer slot, and
 * turns spooler notifications into calls on the controller. Slot k is spread over three parallel
 * arrays: its record in m_slots[k], its printer handle in m_printers[k] and its wait handle in
 * m_handles[kControlHandles + k]. AddPrinters only fills in records and sets the update event; the
 * thread itself then opens the printers in UpdateEventList and answers their notifications in
 * HandlePrinterChanges. m_lock guards the slots and the handle count, and used slots stay
 * contiguous from 0.
 */
#include "printers/observation/PrinterObserverWorker.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <new>
#include <string>

#include "foundation/log/DebugLog.h"
#include "foundation/common/ArrayPtr.h"
#include "platform/Error.h"
#include "platform/Spooler.h"
#include "platform/Sync.h"
#include "platform/System.h"
#include "printers/PrinterInfo.h"

namespace {

// Positions in m_handles, and so also offsets of the wait result. When several handles are
// signalled at once, WaitForMultipleObjects returns the lowest index, so a stop wins over an
// update and both win over printer changes.
constexpr DWORD kStopEntry = 0;
constexpr DWORD kUpdateEntry = 1;

// A printer renamed between the size query and the data query makes the data query ask for more
// room; the name is then read again with the new size rather than given up.
constexpr int kMaxNameAttempts = 10;

}  // namespace

IMPLEMENT_DYNCREATE(CPrinterObserverWorker, CWinThread)

Orvalis::System::Types::CWorkerCounter CPrinterObserverWorker::s_running;

CPrinterObserverWorker::CPrinterObserverWorker() = default;

CPrinterObserverWorker::~CPrinterObserverWorker()
{
    QV_TRACE(4, "CPrinterObserverWorker::~CPrinterObserverWorker", "Observer worker destroyed.");
    // After a finished loop this finds the count already reset and the printer handles null, so it
    // closes nothing twice.
    CloseAllHandles();
    // CloseAllHandles leaves the control events open, so they are closed here. An entry is null
    // when Initialize could not create that event.
    for (DWORD i = 0; i < kControlHandles; ++i) {
        if (m_handles[i] != nullptr) CloseHandle(m_handles[i]);
        m_handles[i] = nullptr;
    }
    // The owner may be waiting for this to reach 0 and then go away: nothing of the owner is touched
    // after it.
    if (m_ownerCount) m_ownerCount->Done();
}

CPrinterObserverWorker* CPrinterObserverWorker::Initialize(CPrinterAllListener* controller,
                                                           CObserverWorkerFailureListener* failureListener,
                                                           const CObserverWorkerCount& ownerCount)
{
    if (controller == nullptr || failureListener == nullptr) return nullptr;
    // Suspended, because InitInstance reads fields and events that are only set below.
    CWinThread* const thread =
        AfxBeginThread(RUNTIME_CLASS(CPrinterObserverWorker), THREAD_PRIORITY_NORMAL, 0, CREATE_SUSPENDED);
    auto* const worker = dynamic_cast<CPrinterObserverWorker*>(thread);
    if (worker == nullptr) {
        QV_TRACE(1, "CPrinterObserverWorker::Initialize", "AfxBeginThread failed with error %u.", GetLastError());
        return nullptr;
    }
    // Counted before the thread is resumed: the destructor calls Done, and the worker may be gone
    // soon after ResumeThread.
    if (ownerCount) {
        worker->m_ownerCount = ownerCount;
        ownerCount->Add();
    }
    worker->m_controller = controller;
    worker->m_failureListener = failureListener;
    worker->m_handleCount = kControlHandles;
    for (DWORD i = 0; i < kControlHandles; ++i) {
        // Auto-reset and initially unsignalled: the wait that sees the signal also clears it.
        worker->m_handles[i] = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (worker->m_handles[i] == nullptr) {
            QV_TRACE(1, "CPrinterObserverWorker::Initialize", "CreateEvent failed with error %u.", GetLastError());
            // The suspended thread already holds the object: it is let go without its loop, and the
            // object is deleted on the way out, with nothing left waiting on it.
            worker->m_bAutoDelete = TRUE;
            worker->ResumeThread();
            return nullptr;
        }
    }
    worker->m_ready = true;
    worker->m_bAutoDelete = TRUE;
    // Both values are read before the resume, since from then on the worker may end and delete
    // itself, and the trace must not go through its pointer.
    const auto address = reinterpret_cast<std::uintptr_t>(worker);
    const DWORD threadId = worker->m_nThreadID;
    worker->ResumeThread();
    QV_TRACE(4, "CPrinterObserverWorker::Initialize", "New observer worker created (Obj=0x%X/Thread=%d)", address,
             threadId);
    return worker;
}

// Finds the first slot with ID 0, which works only while used slots have no gaps; a full table
// gives kMaxSlots. The caller holds m_lock.
DWORD CPrinterObserverWorker::UsedSlots() const
{
    DWORD used = 0;
    while (used < kMaxSlots && m_slots[used].dwPrinterId != 0) ++used;
    return used;
}

// Writes slot records only; no printer is opened on the caller's thread. With an empty worker, the
// print server and 70 valid records, the server takes slot 0, 61 records take slots 1 to 61, and 9
// stay in the list.
BOOL CPrinterObserverWorker::AddPrinters(CPrinterInfoPtrList* printers, BOOL printServer)
{
    const bool havePrinters = printers != nullptr && !printers->IsEmpty();
    if (!havePrinters && !printServer) return FALSE;

    CSingleLock lock(&m_lock, TRUE);
    // Free slots follow the used ones; counting the used slots (rather than the handles already set
    // up) keeps a second call before the worker has woken from overwriting the first call's printers.
    DWORD slot = UsedSlots();
    // Returns before any record is removed, so the caller's list is unchanged.
    if (slot >= kMaxSlots) return FALSE;
    if (printServer) {
        m_slots[slot] = _tagShortPrinterInfo{QV_PRINT_SERVER_SLOT_ID, CString(), CString()};
        ++slot;
    }
    // Null records and records without a valid ID leave the list too, but take no slot.
    while (havePrinters && !printers->IsEmpty() && slot < kMaxSlots) {
        const CPrinterInfo* const record = printers->RemoveHead();
        if (record == nullptr) continue;
        const auto id = static_cast<DWORD>(record->m_nPrinterID);
        // ID 0 marks a free slot and the print server's mark a slot of its own: a record with either
        // would break the slot layout, and no record of the printer list carries them.
        if (record->m_nPrinterID <= 0 || id == QV_PRINT_SERVER_SLOT_ID) {
            QV_TRACE(1, "CPrinterObserverWorker::AddPrinters", "Printer '%s' has no valid ID (%d); not observed.",
                     record->m_strName, record->m_nPrinterID);
            continue;
        }
        m_slots[slot] = _tagShortPrinterInfo{id, record->m_strName, record->m_strDriver};
        ++slot;
    }
    // Two calls before the worker wakes merge into one signal. That is enough, because
    // UpdateEventList goes through all used slots.
    SetEvent(m_handles[kUpdateEntry]);
    return TRUE;
}

void CPrinterObserverWorker::Stop()
{
    // Only signals. The thread sees it at its next wait or at a check inside UpdateEventList, so
    // an open or a report in progress finishes first.
    SetEvent(m_handles[kStopEntry]);
}

std::vector<CPrinterObserverWorker::SlotState> CPrinterObserverWorker::GetSlots()
{
    CSingleLock lock(&m_lock, TRUE);
    std::vector<SlotState> slots;
    const DWORD used = UsedSlots();
    // A slot counts as observed once its printer handle is stored; one still waiting for the
    // worker, or whose printer could not be opened, shows false.
    for (DWORD k = 0; k < used; ++k) slots.push_back(SlotState{m_slots[k], m_printers[k] != nullptr});
    return slots;
}

// The thread's whole work happens in here; returning FALSE ends the thread instead of entering a
// message loop.
BOOL CPrinterObserverWorker::InitInstance()
{
    if (!m_ready) return FALSE;
    s_running.Add();
    QV_TRACE(4, "CPrinterObserverWorker::InitInstance", "Observer worker started.");
    bool failed = false;
    // Exceptions from the loop stop here so that the clean-up below still runs. Without it
    // s_running would keep its count and WaitForPendigWorkers would go on blocking.
    try {
        RunLoop();
    } catch (const std::exception& e) {
        QV_TRACE(1, "CPrinterObserverWorker::InitInstance", "Observer worker ended by an exception: %s", e.what());
        failed = true;
    } catch (...) {
        QV_TRACE(1, "CPrinterObserverWorker::InitInstance", "Observer worker ended by an exception.");
        failed = true;
    }
    // A worker that leaves without a word would stay in its controller's list after it is gone.
    if (failed) m_failureListener->ObserverFailed(this);
    QV_TRACE(4, "CPrinterObserverWorker::InitInstance", "Observer worker stopped.");
    CloseAllHandles();
    s_running.Done();
    return FALSE;
}

void CPrinterObserverWorker::RunLoop()
{
    for (;;) {
        HANDLE handles[kMaxHandles] = {};
        DWORD count = 0;
        {
            // The wait works on a copy because it cannot hold the lock, which AddPrinters and
            // GetSlots need. The copied handles stay valid meanwhile, since only this thread
            // closes or moves them.
            CSingleLock lock(&m_lock, TRUE);
            count = m_handleCount;
            std::copy(m_handles, m_handles + count, handles);
        }
        const DWORD result = WaitForMultipleObjects(count, handles, FALSE, INFINITE);
        if (result == WAIT_OBJECT_0 + kStopEntry) return;
        if (result == WAIT_OBJECT_0 + kUpdateEntry) {
            // False means that a placeholder could not be made or that a stop was seen midway; the
            // loop ends in both cases.
            if (!UpdateEventList()) {
                m_failureListener->ObserverFailed(this);
                return;
            }
            continue;
        }
        // Maps the result back to a slot: with 8 handles, result 5 is slot 3.
        if (result >= WAIT_OBJECT_0 + kControlHandles && result < WAIT_OBJECT_0 + count) {
            HandlePrinterChanges(result - WAIT_OBJECT_0 - kControlHandles);
            continue;
        }
        // WAIT_FAILED lies above the accepted range and lands here; the wait is not tried again.
        const DWORD error = GetLastError();
        QV_TRACE(1, "CPrinterObserverWorker::RunLoop", "WaitForMultipleObjects failed (Result=%u  Error=%u)!", result,
                 error);
        m_failureListener->ObserverFailed(this);
        return;
    }
}

// A true result consumes the stop signal, because the event is auto-reset. The caller must
// therefore end the worker itself, as the next wait would no longer see the stop.
bool CPrinterObserverWorker::IsStopSignalled() const
{
    return WaitForSingleObject(m_handles[kStopEntry], 0) == WAIT_OBJECT_0;
}

// Gives each used slot exactly one wait entry, either its notification handle or a placeholder
// event, so that slot k stays at kControlHandles + k. A printer that fails does not end the pass;
// it is tried again at the next update signal. The lock is held throughout, so AddPrinters and
// GetSlots wait for the pass to finish.
bool CPrinterObserverWorker::UpdateEventList()
{
    CSingleLock lock(&m_lock, TRUE);
    DWORD failures = 0;
    for (DWORD k = 0; k < kMaxSlots && m_slots[k].dwPrinterId != 0; ++k) {
        if (m_printers[k] != nullptr) continue;
        const bool server = m_slots[k].dwPrinterId == QV_PRINT_SERVER_SLOT_ID;
        HANDLE& entry = m_handles[kControlHandles + k];
        // Slots come in order, so an entry is either inside the wait already or the next one after
        // it. With a count of 4, slot 1 (entry 3) is replaced, while slot 2 (entry 4) raises the
        // count to 5.
        if (kControlHandles + k < m_handleCount) {
            // The placeholder of an earlier attempt that failed.
            if (entry != nullptr) CloseHandle(entry);
            entry = nullptr;
        } else {
            ++m_handleCount;
        }
        auto placeholder = [&entry] {
            // Never signalled: it only holds the slot's place in the wait until the printer opens.
            entry = CreateEventW(nullptr, FALSE, FALSE, nullptr);
            if (entry != nullptr) return true;
            QV_TRACE(1, "CPrinterObserverWorker::UpdateEventList", "Creating dummy event failed with error %u.",
                     GetLastError());
            return false;
        };

        std::u16string name = server ? std::u16string() : m_slots[k].strPrinterName.Str();
        QV_TRACE(4, "CPrinterObserverWorker::UpdateEventList", "Opening printer '%s'...", name);
        HANDLE printer = nullptr;
        // A null name opens the local print server.
        if (!OpenPrinterW(server ? nullptr : name.data(), &printer, nullptr)) {
            QV_TRACE(1, "CPrinterObserverWorker::UpdateEventList", "OpenPrinter '%s' failed with error %u.", name,
                     GetLastError());
            // Without a placeholder the entry would stay null and the next wait would fail, so the
            // pass gives up.
            if (!placeholder()) return false;
            ++failures;
            continue;
        }
        // Opening can take long, so a stop is looked for right after it. The printer is not in
        // m_printers yet, which is why it is closed here.
        if (IsStopSignalled()) {
            QV_TRACE(4, "CPrinterObserverWorker::UpdateEventList", "Printer observation canceled.");
            ClosePrinter(printer);
            return false;
        }
        // Detailed change data is requested for the DEVMODE field only; other changes show just as
        // flags from the PRINTER_CHANGE_PRINTER filter.
        WORD fields[] = {PRINTER_NOTIFY_FIELD_DEVMODE};
        PRINTER_NOTIFY_OPTIONS_TYPE type{PRINTER_NOTIFY_TYPE, 0, 0, 0, 1, fields};
        PRINTER_NOTIFY_OPTIONS options{2, 0, 1, &type};
        HANDLE const change = FindFirstPrinterChangeNotification(printer, PRINTER_CHANGE_PRINTER, 0, &options);
        if (change == nullptr || change == INVALID_HANDLE_VALUE) {
            QV_TRACE(1, "CPrinterObserverWorker::UpdateEventList",
                     "FindFirstPrinterChangeNotification '%s' failed with error %u.", name, GetLastError());
            ClosePrinter(printer);
            if (!placeholder()) return false;
            ++failures;
            continue;
        }
        // Stored together with the notification handle: a non-null printer tells CloseAllHandles
        // that the entry is a notification and not a placeholder event.
        m_printers[k] = printer;
        entry = change;
        // Both handles are stored by now, so CloseAllHandles releases them at the loop's end.
        if (IsStopSignalled()) {
            QV_TRACE(4, "CPrinterObserverWorker::UpdateEventList", "Printer observation canceled.");
            return false;
        }
        QV_TRACE(4, "CPrinterObserverWorker::UpdateEventList", "Printer observation for '%s' started.", name);
    }
    QV_TRACE(4, "CPrinterObserverWorker::UpdateEventList", "Now observing %u printers.",
             m_handleCount - kControlHandles - failures);
    return true;
}

// Answers one notification with at most one report; when several flags are set, an added printer
// goes before a deleted one, and that before a changed one. What the report needs is copied under
// the lock first.
void CPrinterObserverWorker::HandlePrinterChanges(DWORD slot)
{
    if (slot >= kMaxSlots) return;
    CSingleLock lock(&m_lock, TRUE);
    if (m_printers[slot] == nullptr) return;

    DWORD change = 0;
    PRINTER_NOTIFY_INFO* info = nullptr;
    // This call also resets the notification handle; without it the handle would stay signalled
    // and the wait would return at once again and again.
    if (!FindNextPrinterChangeNotification(m_handles[kControlHandles + slot], &change, nullptr,
                                           reinterpret_cast<LPVOID*>(&info))) {
        QV_TRACE(1, "CPrinterObserverWorker::HandlePrinterChanges", "FindNextPrinterChangeNotification failed with error %u.",
                 GetLastError());
        return;
    }
    // Copied now, because removing the slot moves the next printer's record into it.
    const DWORD id = m_slots[slot].dwPrinterId;
    const CString name = m_slots[slot].strPrinterName;
    const bool server = id == QV_PRINT_SERVER_SLOT_ID;

    DWORD rootCause = QV_ROOT_CAUSE_NONE;
    if ((change & PRINTER_CHANGE_SET_PRINTER) != 0 && !server && info != nullptr && info->Count > 0) {
        const PRINTER_NOTIFY_INFO_DATA* const data = info->aData;
        const bool printerData =
            std::any_of(data, data + info->Count, [](const PRINTER_NOTIFY_INFO_DATA& d) { return d.Type == PRINTER_NOTIFY_TYPE; });
        if (printerData) {
            rootCause = data[0].Field;
            QV_TRACE(4, "CPrinterObserverWorker::HandlePrinterChanges", "%s (%d):  PRINTER_NOTIFY_TYPE, rootCause=%u ",
                     name, slot, rootCause);
        }
    }
    // Freed before the branches below, so that none of their returns has to do it; rootCause is
    // already taken out.
    if (info != nullptr) FreePrinterNotifyInfo(info);

    if ((change & PRINTER_CHANGE_ADD_PRINTER) != 0) {
        lock.Unlock();
        m_controller->PrinterAdded();
        return;
    }
    if ((change & PRINTER_CHANGE_DELETE_PRINTER) != 0) {
        // On the print server's slot the deleted printer is some other one, so that slot stays.
        if (!server) {
            QV_TRACE(4, "CPrinterObserverWorker::HandlePrinterChanges", "Printer '%s' deleted.", name);
            RemovePrinterFromList(slot);
        }
        lock.Unlock();
        m_controller->PrinterRemoved();
        return;
    }
    if (server) return;
    if ((change & PRINTER_CHANGE_SET_PRINTER) != 0) {
        // A rename also arrives as a set-printer change, so the current name is compared with the
        // slot's. If the slot has "A" and the spooler says "B", the report carries both names and
        // the slot then becomes "B". If the name cannot be read, nothing is reported.
        CString current;
        if (!GetPrinterName(m_printers[slot], current)) return;
        lock.Unlock();
        if (current == name) {
            m_controller->PrinterChanged(id, name, nullptr, rootCause);
            return;
        }
        m_controller->PrinterChanged(id, name, current, rootCause);
        // The slot keeps the name last seen, so the next report names the printer as it is now. Only
        // this thread moves slots, so the slot still holds the printer.
        lock.Lock();
        if (m_slots[slot].dwPrinterId == id) m_slots[slot].strPrinterName = current;
        return;
    }
    // Other changes, such as a failed connection, are reported without a new name or cause.
    lock.Unlock();
    m_controller->PrinterChanged(id, name, nullptr, QV_ROOT_CAUSE_NONE);
}

bool CPrinterObserverWorker::GetPrinterName(HANDLE printer, CString& name)
{
    DWORD needed = 0;
    // This size query is expected to fail for lack of a buffer and to fill in `needed`; other
    // errors, or a size of 0, end the attempt.
    const BOOL sized = GetPrinterW(printer, 1, nullptr, 0, &needed);
    const DWORD error = sized ? ERROR_SUCCESS : GetLastError();
    if (needed == 0 || (error != ERROR_SUCCESS && error != ERROR_INSUFFICIENT_BUFFER && error != ERROR_MORE_DATA)) {
        QV_TRACE(1, "CPrinterObserverWorker::GetPrinterName", "GetPrinter failed with error %u.", error);
        return false;
    }
    for (int attempt = 1;; ++attempt) {
        Orvalis::System::Types::CArrayPtr<BYTE> buffer(new (std::nothrow) BYTE[needed]());
        if (buffer == nullptr) return false;
        DWORD nowNeeded = 0;
        if (GetPrinterW(printer, 1, buffer, needed, &nowNeeded)) {
            const auto* const info = reinterpret_cast<const PRINTER_INFO_1W*>(buffer.Get());
            if (needed < sizeof(PRINTER_INFO_1W) || info->pName == nullptr) {
                QV_TRACE(1, "CPrinterObserverWorker::GetPrinterName", "GetPrinter failed with error %u.",
                         static_cast<DWORD>(ERROR_INVALID_DATA));
                return false;
            }
            // pName points into the buffer, so the text is taken while the buffer exists.
            name = info->pName;
            return true;
        }
        const DWORD failure = GetLastError();
        // Retries only when the size has grown: if 120 bytes were offered and 140 are needed, the
        // next attempt offers 140. The tenth failure is final.
        if (failure == ERROR_INSUFFICIENT_BUFFER && nowNeeded > needed && attempt < kMaxNameAttempts) {
            needed = nowNeeded;
            continue;
        }
        QV_TRACE(1, "CPrinterObserverWorker::GetPrinterName", "GetPrinter failed with error %u.", failure);
        return false;
    }
}

// Closes the slot's handles and moves all later slots down by one, keeping the used slots
// contiguous and the arrays in step. For example, with 5 used slots, 4 of them with wait entries,
// removing slot 1 moves records 2 to 4 and entries 2 and 3 down. The former slot 4 becomes slot 3,
// still without an entry, and the next update pass adds one for it.
void CPrinterObserverWorker::RemovePrinterFromList(DWORD slot)
{
    if (slot >= kMaxSlots) return;
    CSingleLock lock(&m_lock, TRUE);
    if (m_printers[slot] == nullptr) return;

    HANDLE& entry = m_handles[kControlHandles + slot];
    // A failed close is only traced; the slot is given up regardless.
    if (!FindClosePrinterChangeNotification(entry)) {
        QV_TRACE(2, "CPrinterObserverWorker::RemovePrinterFromList", "FindClosePrinterChangeNotification failed with error %u.",
                 GetLastError());
    }
    if (!ClosePrinter(m_printers[slot])) {
        QV_TRACE(2, "CPrinterObserverWorker::RemovePrinterFromList", "ClosePrinter failed with error %u.", GetLastError());
    }
    // The record keeps its ID until the shift, so UsedSlots still counts this slot and used - 1 is
    // the last one.
    entry = nullptr;
    m_printers[slot] = nullptr;

    // Slots added since the last update may not have a wait entry yet; they move down all the same.
    const DWORD used = UsedSlots();
    const DWORD withEntry = m_handleCount - kControlHandles;
    for (DWORD j = slot + 1; j < used; ++j) {
        m_slots[j - 1] = m_slots[j];
        m_printers[j - 1] = m_printers[j];
    }
    for (DWORD j = slot + 1; j < withEntry; ++j) m_handles[kControlHandles + j - 1] = m_handles[kControlHandles + j];
    // Restores the ID 0 that marks the end of the used slots.
    m_slots[used - 1] = _tagShortPrinterInfo{};
    m_printers[used - 1] = nullptr;
    m_handles[kControlHandles + withEntry - 1] = nullptr;
    --m_handleCount;
}

// Releases the slots' handles but not the control events. The records in m_slots stay, so GetSlots
// still lists them, as not observed.
void CPrinterObserverWorker::CloseAllHandles()
{
    CSingleLock lock(&m_lock, TRUE);
    for (DWORD k = 0; k + kControlHandles < m_handleCount; ++k) {
        HANDLE& entry = m_handles[kControlHandles + k];
        if (entry == nullptr) continue;
        // m_printers decides how an entry must be closed, so the printers themselves are closed
        // only after this loop.
        if (m_printers[k] != nullptr) {
            FindClosePrinterChangeNotification(entry);
        } else {
            CloseHandle(entry);
        }
        entry = nullptr;
    }
    for (HANDLE& printer : m_printers) {
        if (printer != nullptr) ClosePrinter(printer);
        printer = nullptr;
    }
    m_handleCount = kControlHandles;
}

// Waits on the count kept between the start and end of InitInstance; the life of the object itself
// is tracked by the owner's count.
void CPrinterObserverWorker::WaitForPendigWorkers()
{
    QV_TRACE(4, "CPrinterObserverWorker::WaitForPendigWorkers", "Start waiting for pending observer worker...");
    s_running.WaitUntilZero();
    QV_TRACE(4, "CPrinterObserverWorker::WaitForPendigWorkers", "Waiting for pending observer worker finished!");
}
