// Watches the user's network printer connections (HKCU "Printers\Connections", one sub-key per
// connection) and tells the printer observer that a printer may have been added or removed; the
// observer finds out which by comparing its own snapshot with the system's printers.
//
// Unlike the other registry watchers, a stop leaves the thread running with the key open: the
// observer restarts this watcher from within its add and removal passes, which run on this very
// thread, and a thread cannot wait for itself to end. Only the destructor ends the thread.
#pragma once

#include "classlib/Collections.h"
#include "classlib/String.h"
#include "classlib/Sync.h"
#include "foundation/common/QvThread.h"
#include "foundation/registry/QvRegKey.h"
#include "printers/observation/ObserverListeners.h"

class CNetworkPrinterObserver : public CQvThread {
public:
    // The listener given here is the one StartObserve() without an argument reports to.
    explicit CNetworkPrinterObserver(CPrinterAddRemoveListener* listener = nullptr);
    ~CNetworkPrinterObserver() override;

    // Takes the current connections as the known ones and reports changes against them from now on.
    // FALSE for a null listener, a key that cannot be opened or a notification that cannot be armed.
    BOOL StartObserve(CPrinterAddRemoveListener* listener);
    BOOL StartObserve() { return StartObserve(m_pDefaultListener); }
    // Forgets the known connections and stops reporting; callable from within a report.
    void StopObserve();

protected:
    bool OnEvent(DWORD index, HANDLE event) override;

private:
    // Under the lock.
    BOOL Arm();

    CQvRegKey m_key;
    CCriticalSection m_lock;
    CMap<CString, const CString&, void*, void*> m_names{10};
    bool m_bStarted = false;
    // Whether a notification is armed; a change that arrives while stopped is consumed without arming
    // again, so the next start arms.
    bool m_bArmed = false;
    CPrinterAddRemoveListener* m_pListener = nullptr;
    CPrinterAddRemoveListener* m_pDefaultListener;
};
