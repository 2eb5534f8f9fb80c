// One thread that waits for the spooler's change notifications of up to 62 printers, or of the local
// print server and up to 61 printers, and reports what it sees to its controller. One wait covers at
// most MAXIMUM_WAIT_OBJECTS (64) handles: the stop event, the update event and 62 notification
// handles.
//
// A worker is made by Initialize, given its printers by AddPrinters and ended by Stop; it deletes
// itself when its thread ends. A worker that cannot go on tells its failure listener and ends. It
// releases its own lock before every report, since the controller calls AddPrinters while it holds
// its lock.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "classlib/Collections.h"
#include "classlib/Sync.h"
#include "classlib/WinThread.h"
#include "foundation/common/WorkerCounter.h"
#include "printers/observation/ObserverListeners.h"

class CPrinterInfo;

// Printer records handed to the observation; the caller owns the records.
using CPrinterInfoPtrList = CList<const CPrinterInfo*, const CPrinterInfo*>;

// How many of an owner's workers still exist. A worker holds a share from Initialize and counts
// itself off as the very last thing it does, so an owner that waits for 0 knows that no worker will
// call it again.
using CObserverWorkerCount = std::shared_ptr<Orvalis::System::Types::CWorkerCounter>;

class CPrinterObserverWorker : public CWinThread {
    DECLARE_DYNCREATE(CPrinterObserverWorker)

public:
    static constexpr DWORD kMaxHandles = MAXIMUM_WAIT_OBJECTS;
    static constexpr DWORD kControlHandles = 2;
    static constexpr DWORD kMaxSlots = kMaxHandles - kControlHandles;

    // What a slot holds, for owners and tests that want to see it.
    struct SlotState {
        _tagShortPrinterInfo printer;
        bool observed = false;  // the printer is open and its notification set up
    };

    CPrinterObserverWorker();
    ~CPrinterObserverWorker() override;

    // A started worker with no slots in use, or null. `ownerCount`, when given, counts the worker
    // until it is gone.
    static CPrinterObserverWorker* Initialize(CPrinterAllListener* controller, CObserverWorkerFailureListener* failureListener,
                                              const CObserverWorkerCount& ownerCount = nullptr);

    // Fills free slots from the list (the print server first when `printServer` is set), removing each
    // record it takes, and wakes the worker. Records that do not fit stay in the list. FALSE when
    // there is nothing to add or no slot is free.
    BOOL AddPrinters(CPrinterInfoPtrList* printers, BOOL printServer);
    // The worker ends on its own and deletes itself; after this call the caller forgets the pointer.
    void Stop();

    // The used slots in order.
    std::vector<SlotState> GetSlots();

    // Blocks until no observer worker of the process is running its loop.
    static void WaitForPendigWorkers();
    static LONG GetRunningCount() { return s_running.Count(); }

protected:
    BOOL InitInstance() override;

private:
    // Opens every used slot's printer that is not open yet and sets up its notification.
    bool UpdateEventList();
    void HandlePrinterChanges(DWORD slot);
    bool GetPrinterName(HANDLE printer, CString& name);
    void RemovePrinterFromList(DWORD slot);
    void RunLoop();
    // Closes every handle the worker holds; also from the loop's end, so that a worker the process
    // waits for at shut-down has let go of the spooler before it counts itself off.
    void CloseAllHandles();
    bool IsStopSignalled() const;
    DWORD UsedSlots() const;

    // Declared first so it is given back last.
    CObserverWorkerCount m_ownerCount;

    HANDLE m_handles[kMaxHandles] = {};
    HANDLE m_printers[kMaxSlots] = {};
    _tagShortPrinterInfo m_slots[kMaxSlots];
    DWORD m_handleCount = kControlHandles;
    CCriticalSection m_lock;
    CPrinterAllListener* m_controller = nullptr;
    CObserverWorkerFailureListener* m_failureListener = nullptr;
    // False when Initialize could not make the worker's events: its thread then ends at once.
    bool m_ready = false;

    static Orvalis::System::Types::CWorkerCounter s_running;
};
