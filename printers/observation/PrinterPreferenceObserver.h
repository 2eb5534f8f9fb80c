// Watches the user's printing preferences of local printers: one DEVMODE per printer, stored as the
// values of HKCU "Printers\DevModePerUser" and named after the printer. A printer whose DEVMODE
// appears or changes is reported to the printer list; a DEVMODE that disappears is not.
//
// The comparison part of a pass runs under the watcher's lock; the reports come after it is released,
// because the printer list handles them under its list lock, which it also holds while it starts
// and stops this watcher.
#pragma once

#include <atomic>
#include <vector>

#include "classlib/Collections.h"
#include "classlib/String.h"
#include "classlib/Sync.h"
#include "foundation/common/Buffer.h"
#include "foundation/common/QvThread.h"
#include "foundation/registry/QvRegKey.h"
#include "foundation/registry/QvRegValue.h"
#include "printers/observation/ObserverListeners.h"

// A printer's DEVMODE as last seen. The record owns its bytes: entries are never copied once they are
// in the snapshot, since copies of a buffer share its storage.
struct _tagDevModeEntry {
    CString strPrinterName;
    Orvalis::System::Types::CBuffer<unsigned char> DevMode;
};

class CPrinterPreferenceObserver : public CQvThread {
public:
    CPrinterPreferenceObserver() = default;
    ~CPrinterPreferenceObserver() override;

    // Takes the current DEVMODEs as the known ones and reports changes from now on. FALSE for a null
    // listener or when the key cannot be opened or watched, or the thread cannot start.
    BOOL StartObserve(CPreferenceListener* listener);
    // Ends the thread and forgets the snapshot; not from within a report.
    void StopObserve();

protected:
    bool OnEvent(DWORD index, HANDLE event) override;
    virtual BOOL CreateInitialSnapshot();
    virtual LPCWSTR GetKeyPath() const;
    virtual HKEY GetRootKey() const;
    virtual DWORD GetNotifyFilter() const;

    BOOL AddEntryToList(LPCWSTR name, const BYTE* bytes, DWORD size);
    // Compares the value with the printer's entry and brings the entry up to date; true when the
    // printer is to be reported.
    bool CheckForChangedDevmode(const CString& name, const CQvRegValue& value);
    // Arms the one-shot notification again; under the lock.
    bool Arm();
    // After the lock is released: each kept name to the listener, in order.
    void Report(const std::vector<CString>& names);
    bool IsStopping() const { return m_stopping.load() != 0; }

    CCriticalSection m_lock;
    CQvRegKey m_key;
    CList<_tagDevModeEntry, const _tagDevModeEntry&> m_snapshot{10};
    CPreferenceListener* m_pListener = nullptr;
    std::atomic<LONG> m_stopping{1};
};
