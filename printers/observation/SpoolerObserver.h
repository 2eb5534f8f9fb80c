// Follows the print spooler service ("Spooler") through the service manager's status notifications.
// When the spooler runs again after the observer has seen it in another state, the service's printer
// list is rebuilt (CPrinterList::Initialize), which restarts its caching and observation.
//
// The notifications arrive as calls on the observer's own thread during its alertable sleeps, so the
// rebuild runs on this thread too and takes the printer list's lock there.
//
// The service manager answers a registration at once when the service already has one of the statuses
// asked for. So after the first answer the observer registers only for the watched statuses other than
// the one it last took, and sleeps until the status changes.
#pragma once

#include <atomic>

#include "classlib/WinThread.h"
#include "platform/ServiceControl.h"
#include "platform/WinTypes.h"

class CPrinterList;

class CSpoolerObserver : public CWinThread {
    DECLARE_DYNCREATE(CSpoolerObserver)
public:
    // The loop's control states.
    static constexpr LONG kRegisterEachPass = 0;
    static constexpr LONG kRegisteredAgain = 1;
    static constexpr LONG kCallbackArrived = 2;
    static constexpr LONG kStopRequested = 3;
    // How long Stop waits before it says so in the trace; it then goes on waiting, since the loop
    // always ends and the object must outlive its thread.
    static constexpr DWORD kStopWait = 10000;

    CSpoolerObserver();
    ~CSpoolerObserver() override;

    BOOL InitInstance() override;
    int Run() override;
    // Asks the loop to end and waits for the thread; at once when it has ended or never started.
    void Stop();
    // The list to rebuild; set before the thread is resumed. The list owns the observer and stops it
    // before it goes, so the list outlives every callback. Without one a restart is only traced.
    void SetPrinterList(CPrinterList* list) { m_pList = list; }

    static void ServiceNotifyCallback(LPVOID parameter);

private:
    // The mask of the next registration.
    DWORD StatusesToWatch(LONG found) const;
    // One pass's sleep; it ends early only after a callback that took a new status.
    void SleepPass();
    void OnStatus(const SERVICE_NOTIFYW& notify);

    std::atomic<LONG> m_state{kRegisterEachPass};
    std::atomic<DWORD> m_lastStatusMask{SERVICE_NOTIFY_STOPPED};
    // Only on the observer's thread, where the callbacks run.
    bool m_newStatusInPass = false;
    CPrinterList* m_pList = nullptr;
};
