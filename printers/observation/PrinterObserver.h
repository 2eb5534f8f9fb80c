// Keeps the printer list current: holds a snapshot of the observed printers and turns the coarse
// reports of the notification workers (through the controller) and of the network printer watcher
// into exact ones for the printer list: a printer changed or was renamed, these printers were added,
// these were deleted.
//
// Neither pass changes the snapshot for added or deleted printers: the printer list restarts the
// observation once it has applied the lists, and the restart rebuilds the snapshot from its records.
// Every call to the listener is made without the observer's lock: the printer list handles it under
// its list lock, and while holding that lock it starts and stops this observation.
#pragma once

#include "classlib/Collections.h"
#include "classlib/Sync.h"
#include "printers/observation/NetworkPrinterObserver.h"
#include "printers/observation/ObserverListeners.h"
#include "printers/observation/PrinterObserverController.h"

class CPrinterObserver final : public CPrinterAllListener {
public:
    CPrinterObserver();
    ~CPrinterObserver();
    CPrinterObserver(const CPrinterObserver&) = delete;
    CPrinterObserver& operator=(const CPrinterObserver&) = delete;

    // Starts observing the records of the list (owned by the caller) for the listener: their changes
    // with `detectChange`, printers coming and going with `detectAddRemove`. Stops what ran before.
    bool StartObserve(const CPrinterInfoPtrList& printers, CPrinterObserverListener* listener, bool detectChange,
                      bool detectAddRemove);
    void StopObserve();

    // From the controller's thread: passed on unchanged; a rename also renames the snapshot's entry.
    void PrinterChanged(DWORD printerId, LPCWSTR printerName, LPCWSTR newName, DWORD rootCause) override;
    BOOL IsReady() override;
    // The add pass and the removal pass: the snapshot compared with the system's printers.
    void PrinterAdded() override;
    void PrinterRemoved() override;

    // For tests, which cannot wait 6 s for each delivery.
    void SetQuietPeriod(DWORD milliseconds) { m_controller.SetQuietPeriod(milliseconds); }
    CPrinterObserverController& Controller() { return m_controller; }
    // A copy of the snapshot, in its order.
    std::vector<_tagShortPrinterInfo> GetSnapshot();

private:
    CPrinterObserverListener* Listener();

    CList<_tagShortPrinterInfo, const _tagShortPrinterInfo&> m_snapshot{10};
    CCriticalSection m_lock;
    CPrinterObserverController m_controller;
    CNetworkPrinterObserver m_networkObserver;
    CPrinterObserverListener* m_listener = nullptr;
};
