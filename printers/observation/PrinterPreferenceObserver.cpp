/*
 * Keeps a copy of every usable DEVMODE found under one registry key and, when the key changes,
 * reports the printers whose bytes differ from that copy. StartObserve opens the key, arms the
 * notification, takes the snapshot and then starts the thread. Each OnEvent pass arms again,
 * compares the values with the snapshot under m_lock, and reports the collected names after
 * unlocking. StopObserve ends the thread before it drops the key and the snapshot.
 */
#include "printers/observation/PrinterPreferenceObserver.h"

#include <cstring>

#include "foundation/log/DebugLog.h"

// The thread must end while this class's members still exist, since a pass uses them.
CPrinterPreferenceObserver::~CPrinterPreferenceObserver() { StopObserve(); }

LPCWSTR CPrinterPreferenceObserver::GetKeyPath() const { return u"Printers\\DevModePerUser"; }
HKEY CPrinterPreferenceObserver::GetRootKey() const { return HKEY_CURRENT_USER; }
// Covers values being added, changed or deleted; a deletion therefore starts a pass too, but
// yields no report.
DWORD CPrinterPreferenceObserver::GetNotifyFilter() const { return REG_NOTIFY_CHANGE_LAST_SET; }

bool CPrinterPreferenceObserver::Arm() { return m_key.NotifyChanges(TRUE, GetNotifyFilter(), GetEvent(0)) != FALSE; }

BOOL CPrinterPreferenceObserver::StartObserve(CPreferenceListener* listener)
{
    if (listener == nullptr) return FALSE;
    QV_TRACE(4, "CPrinterPreferenceObserver::StartObserve", "Starting printer preference observer ...");
    // Called before the lock is taken: it waits for the thread, whose pass may itself need m_lock.
    StopObserve();
    CSingleLock lock(&m_lock, TRUE);
    // Armed before the snapshot is read, so a change made during the reading still triggers a
    // pass. The event of an earlier start is used again.
    BOOL started = (GetEventCount() == 1 || CreateEvents(1)) && m_key.Open(TRUE, KEY_READ, GetRootKey(), GetKeyPath()) &&
                   Arm() && CreateInitialSnapshot();
    if (started) {
        // Set before the thread starts, because its first pass reads both.
        m_pListener = listener;
        m_stopping = 0;
        if (!StartThread()) {
            m_stopping = 1;
            started = FALSE;
        }
    }
    return started;
}

void CPrinterPreferenceObserver::StopObserve()
{
    QV_TRACE(4, "CPrinterPreferenceObserver::StopObserve", "Stopping Printing Preference Observer ...");
    // Raised first, so that a running pass leaves its enumeration early.
    m_stopping = 1;
    // Not under the lock: a running pass takes it before it can see the stopping flag.
    StopThread();
    CSingleLock lock(&m_lock, TRUE);
    m_key = CQvRegKey(GetRootKey(), GetKeyPath());  // lets go of the open key
    m_snapshot.RemoveAll();
}

BOOL CPrinterPreferenceObserver::CreateInitialSnapshot()
{
    QV_TRACE(4, "CPrinterPreferenceObserver::CreateInitialSnapshot", "Creating initial devmode snapshot...");
    CQvRegValue value(m_key, nullptr);
    for (DWORD index = 0; value.EnumValue(index); ++index) {
        // A value that cannot be added does not prevent the start. It has no entry, so the first
        // pass that meets it treats it as new.
        if (!AddEntryToList(value.GetName(), value.GetData(), value.GetSize())) {
            QV_TRACE(1, "CPrinterPreferenceObserver::CreateInitialSnapshot",
                     "CreateInitialSnapshot: Adding DevModePerUser for printer %s failed; ignoring devmode.", value.GetName());
        }
    }
    return TRUE;
}

// Does not look for an existing entry of that name: the snapshot starts out empty, and
// CheckForChangedDevmode searches before it adds.
BOOL CPrinterPreferenceObserver::AddEntryToList(LPCWSTR name, const BYTE* bytes, DWORD size)
{
    if (name == nullptr || bytes == nullptr || size == 0) {
        QV_TRACE(1, "CPrinterPreferenceObserver::AddEntryToList",
                 "AddEntryToList: DevModePerUser has size %u for printer %s; devmode is %s. ", size,
                 name != nullptr ? name : u"", bytes != nullptr ? "not NULL" : "NULL");
        return FALSE;
    }
    // Added empty and filled in place, so that no buffer holding data is ever copied.
    POSITION pos = m_snapshot.AddTail(_tagDevModeEntry{CString(name), {}});
    _tagDevModeEntry& entry = m_snapshot.GetAt(pos);
    if (!entry.DevMode.Allocate(size)) {
        // An entry without bytes must not stay behind.
        m_snapshot.RemoveAt(pos);
        return FALSE;
    }
    std::memcpy(entry.DevMode.GetData(), bytes, size);
    return TRUE;
}

// Finds the entry by exact, case-sensitive name. A difference is reported even when the snapshot
// cannot be updated.
bool CPrinterPreferenceObserver::CheckForChangedDevmode(const CString& name, const CQvRegValue& value)
{
    _tagDevModeEntry* entry = nullptr;
    for (POSITION pos = m_snapshot.GetHeadPosition(); pos != nullptr && entry == nullptr;) {
        _tagDevModeEntry& candidate = m_snapshot.GetNext(pos);
        if (candidate.strPrinterName.Str() == name.Str()) entry = &candidate;
    }
    const DWORD size = value.GetSize();
    const BYTE* const bytes = value.GetData();
    if (entry == nullptr) {
        if (!AddEntryToList(name, bytes, size)) {
            QV_TRACE(1, "CPrinterPreferenceObserver::CheckForChangedDevmode", "Can't update snapshotmap!");
        }
        return true;
    }
    Orvalis::System::Types::CBuffer<unsigned char>& known = entry->DevMode;
    // Equal sizes are required first, so memcmp stays within both buffers; 220 known bytes against
    // 224 new ones count as a change without a comparison.
    if (known.GetSize() == size && size != 0 && known.GetData() != nullptr && bytes != nullptr &&
        std::memcmp(known.GetData(), bytes, size) == 0) {
        return false;
    }
    // An emptied value is reported, while the entry keeps its earlier bytes.
    if (size == 0 || bytes == nullptr) {
        QV_TRACE(1, "CPrinterPreferenceObserver::CheckForChangedDevmode", "Can't update snapshotmap!");
        return true;
    }
    // Within the capacity the storage is reused and zeroed; beyond it a new one is made.
    if (!known.Allocate(size)) {
        QV_TRACE(1, "CPrinterPreferenceObserver::CheckForChangedDevmode", "Can't update snapshotmap!");
        return true;
    }
    std::memcpy(known.GetData(), bytes, size);
    return true;
}

bool CPrinterPreferenceObserver::OnEvent(DWORD, HANDLE)
{
    QV_TRACE(4, "CPrinterPreferenceObserver::OnEvent", "Got change event for printer preferences...");
    std::vector<CString> changed;
    CSingleLock lock(&m_lock, TRUE);
    // Armed again before the values are read, so a change made while they are read is not lost.
    const bool armed = Arm();
    CQvRegValue value(m_key, nullptr);
    // The flag is checked before each value so that StopObserve need not wait for the whole key.
    // Entries of vanished values stay, so a DEVMODE that returns unchanged is not reported.
    for (DWORD index = 0; !IsStopping() && value.EnumValue(index); ++index) {
        const CString name(value.GetName());
        if (CheckForChangedDevmode(name, value)) changed.push_back(name);
    }
    // False when arming failed or a stop was requested; names found until then are still reported.
    const bool goOn = armed && !IsStopping();
    lock.Unlock();
    Report(changed);
    return goOn;
}

void CPrinterPreferenceObserver::Report(const std::vector<CString>& names)
{
    CPreferenceListener* const listener = m_pListener;
    if (listener == nullptr) return;
    for (const CString& name : names) listener->PrinterPreferenceChanged(name);
}
