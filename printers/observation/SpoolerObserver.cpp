/*
 * Keeps a status notification registered for the spooler service from a loop on its own thread,
 * and rebuilds a printer list when the service comes back. Run opens the handles and then repeats
 * one pass: read the control state, register if a callback has used up the last registration,
 * sleep alertably. The callback arrives within that sleep and goes through ServiceNotifyCallback
 * to OnStatus, which marks the registration as used and stores the status that the next mask
 * leaves out. m_state links the loop, the callback and Stop, and a callback does not overwrite a
 * stop request in it.
 */
#include "printers/observation/SpoolerObserver.h"

#include <chrono>
#include <cstdint>

#include "foundation/log/DebugLog.h"
#include "foundation/common/WinHandle.h"
#include "platform/Apc.h"
#include "platform/Module.h"
#include "platform/System.h"
#include "printers/PrinterList.h"

namespace {

constexpr const char16_t* kSpoolerService = u"Spooler";
constexpr DWORD kWatchedStatuses = SERVICE_NOTIFY_STOPPED | SERVICE_NOTIFY_RUNNING | SERVICE_NOTIFY_PAUSED;
constexpr DWORD kPassSleep = 500;

// Plain functions returning bool, the form in which the two Win32 calls are handed to CWinHandle
// as its closing function.
bool CloseServiceManagerHandle(SC_HANDLE handle) { return CloseServiceHandle(handle) != FALSE; }
bool FreeModule(HMODULE module) { return FreeLibrary(module) != FALSE; }

using ServiceHandle = CWinHandle<SC_HANDLE, CloseServiceManagerHandle>;
using ModuleHandle = CWinHandle<HMODULE, FreeModule>;

}  // namespace

IMPLEMENT_DYNCREATE(CSpoolerObserver, CWinThread)

CSpoolerObserver::CSpoolerObserver() { m_bAutoDelete = FALSE; }

// The thread works on members of this object until Run returns, so destruction has to wait for it.
CSpoolerObserver::~CSpoolerObserver() { Stop(); }

BOOL CSpoolerObserver::InitInstance()
{
    m_state = kRegisterEachPass;
    return TRUE;
}

void CSpoolerObserver::Stop()
{
    // Set before the wait, because the loop ends only once it has read this value. It reads it at
    // the start of a pass and sleeps once more before it leaves, so a stop can take about two
    // sleeps of 500 ms, and longer while a rebuild runs.
    m_state = kStopRequested;
    // On the observer's own thread the wait would never end, as the thread would wait for itself;
    // there only the request is left behind.
    if (m_hThread == nullptr || GetThreadId(m_hThread) == GetCurrentThreadId()) return;
    if (WaitForSingleObject(m_hThread, kStopWait) == WAIT_TIMEOUT) {
        // A rebuild of the printer list may still be running on the thread; it is waited for, never
        // cut short, so the thread never outlives this object.
        QV_TRACE(1, "CSpoolerObserver::Stop", "Spooler observer did not end within %u ms; still waiting.", kStopWait);
        WaitForSingleObject(m_hThread, INFINITE);
    }
}

int CSpoolerObserver::Run()
{
    // An early return below ends the thread and with it the observation; the wrappers close
    // whatever was opened so far.
    ServiceHandle manager(OpenSCManagerW(nullptr, SERVICES_ACTIVE_DATABASEW, SC_MANAGER_ENUMERATE_SERVICE));
    if (manager.Get() == nullptr) {
        const DWORD error = GetLastError();
        QV_TRACE(1, "CSpoolerObserver::Run", "OpenSCManager failed with error: %d", error);
        return 0;
    }
    ServiceHandle service(OpenServiceW(manager, kSpoolerService, SERVICE_QUERY_STATUS));
    if (service.Get() == nullptr) {
        const DWORD error = GetLastError();
        QV_TRACE(1, "CSpoolerObserver::Run", "OpenService for %s failed with error: %d", kSpoolerService, error);
        return 0;
    }
    ModuleHandle advapi(LoadLibraryW(u"advapi32.dll"));
    QV_TRACE(4, "CSpoolerObserver::Run", "LoadLibrary <advapi32.dll>return 0x%x",
             reinterpret_cast<std::uintptr_t>(advapi.Get()));
    if (advapi.Get() == nullptr) return 0;
    // Looked up at run time, so that a system without this export loses only the observation.
    const auto notifyStatusChange =
        reinterpret_cast<PFN_NOTIFY_SERVICE_STATUS_CHANGE>(GetProcAddress(advapi, "NotifyServiceStatusChange"));
    if (notifyStatusChange == nullptr) {
        const DWORD error = GetLastError();
        QV_TRACE(1, "CSpoolerObserver::Run",
                 "Could not get proc address from NotifyServiceStatusChange. Error: %d (Hence, no spooler service observation)",
                 error);
        return 0;
    }

    // Lives as long as the loop: a queued callback writes into it.
    SERVICE_NOTIFYW notify{};
    notify.dwVersion = SERVICE_NOTIFY_STATUS_CHANGE;
    notify.pfnNotifyCallback = &CSpoolerObserver::ServiceNotifyCallback;
    // The callback receives nothing but a pointer to this structure, so the observer travels in
    // it.
    notify.pContext = this;
    for (;;) {
        // A failed exchange writes the actual state into found; a successful one leaves
        // kCallbackArrived there. Testing and changing the state in one step keeps a stop request
        // made at that moment from being overwritten. When found is kRegisteredAgain, the last
        // registration has not been answered yet and the pass only sleeps.
        LONG found = kCallbackArrived;
        m_state.compare_exchange_strong(found, kRegisteredAgain);
        if (found == kRegisterEachPass || found == kCallbackArrived) {
            QV_TRACE(4, "CSpoolerObserver::Run", "NotifyServiceStatusChange for Print Spooler is called...");
            const DWORD rc = notifyStatusChange(service, StatusesToWatch(found), &notify);
            if (rc != ERROR_SUCCESS) {
                QV_TRACE(1, "CSpoolerObserver::Run",
                         "NotifyServiceStatusChange for Print Spooler: Failed to listen with error: %d", rc);
                return 0;
            }
            QV_TRACE(4, "CSpoolerObserver::Run", "NotifyServiceStatusChange for Print Spooler: Started to listen.");
        }
        SleepPass();
        if (found == kStopRequested) {
            // The service handle goes first: it cancels a notification that is still pending.
            service = ServiceHandle();
            manager = ServiceHandle();
            advapi = ModuleHandle();
            QV_TRACE(4, "CSpoolerObserver::Run", "NotifyServiceStatusChange for Print Spooler: Stopped to listen.");
            m_state = kRegisterEachPass;
            return 0;
        }
    }
}

DWORD CSpoolerObserver::StatusesToWatch(LONG found) const
{
    // The first registration takes the status the service has now.
    if (found == kRegisterEachPass) return kWatchedStatuses;
    // After RUNNING (0x8) was taken, 0x49 & ~0x8 leaves 0x41, which is STOPPED and PAUSED.
    const DWORD others = kWatchedStatuses & ~m_lastStatusMask.load();
    return others != 0 ? others : kWatchedStatuses;
}

void CSpoolerObserver::SleepPass()
{
    // A callback that took nothing new (a failed notification, the status already taken) does not
    // start the next registration at once: the manager could answer it at once again, and so on.
    using Clock = std::chrono::steady_clock;
    // A fixed end time keeps interrupted sleeps from lengthening the pass: after a callback at 120
    // ms that took nothing new, 380 ms are left.
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(kPassSleep);
    m_newStatusInPass = false;
    for (;;) {
        // Rounded up, since 0.4 ms cut to 0 would end the pass early. A rebuild that outlasts the
        // pass makes this negative, which must not reach the cast to DWORD.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return;
        if (SleepEx(static_cast<DWORD>(left), TRUE) != WAIT_IO_COMPLETION || m_newStatusInPass) return;
    }
}

void CSpoolerObserver::ServiceNotifyCallback(LPVOID parameter)
{
    QV_TRACE(4, "CSpoolerObserver::ServiceNotifyCallback", "ServiceNotifyCallback is called for Print Spooler");
    const auto* const notify = static_cast<const SERVICE_NOTIFYW*>(parameter);
    if (notify == nullptr) return;
    auto* const observer = static_cast<CSpoolerObserver*>(notify->pContext);
    if (observer == nullptr) {
        QV_TRACE(1, "CSpoolerObserver::ServiceNotifyCallback",
                 "Service Notify NotificationStatus for Print Spooler: no pointer to observer object");
        return;
    }
    observer->OnStatus(*notify);
}

void CSpoolerObserver::OnStatus(const SERVICE_NOTIFYW& notify)
{
    // A stop request stays.
    LONG found = m_state.load();
    // A failed exchange reloads found, so a stop request made meanwhile ends this loop. Afterwards
    // found holds the state from before this callback, which the rebuild test below relies on.
    while (found != kStopRequested && !m_state.compare_exchange_weak(found, kCallbackArrived)) {
    }
    // The state has already moved on, so the next pass registers again after a failed notification
    // too.
    if (notify.dwNotificationStatus != ERROR_SUCCESS) {
        QV_TRACE(1, "CSpoolerObserver::OnStatus", "Service Notify NotificationStatus for Print Spooler: failed");
        return;
    }
    const DWORD triggered = notify.dwNotificationTriggered;
    if ((triggered & m_lastStatusMask.load()) != 0) return;
    QV_TRACE(4, "CSpoolerObserver::OnStatus", "Spooler state change detected. New state: 0x%08X", triggered);
    m_lastStatusMask = triggered;
    m_newStatusInPass = true;
    if ((triggered & SERVICE_NOTIFY_RUNNING) == 0) return;
    QV_TRACE(4, "CSpoolerObserver::OnStatus", "start of Print Spooler Service detected");
    // With kRegisterEachPass this is an answer to the first registration: the spooler was already
    // running, and its status is only recorded. After a stop request the rebuild is skipped as
    // well.
    if (found != kRegisteredAgain) return;
    QV_TRACE(4, "CSpoolerObserver::OnStatus", "updating printer list because of Print Spooler Service start");
    if (m_pList == nullptr) {
        QV_TRACE(1, "CSpoolerObserver::OnStatus", "No printer list to update.");
        return;
    }
    m_pList->Initialize(nullptr, FALSE);
}
