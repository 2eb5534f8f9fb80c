// The service manager's client side: the database with the spooler, status queries, and status
// notifications that arrive as calls on the asking thread during its alertable waits.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/Apc.h"
#include "platform/Module.h"
#include "platform/ServiceControl.h"
#include "platform/System.h"

namespace {

// One element is added to each vector per callback, so equal indexes belong to the same
// notification.
struct Seen {
    std::vector<DWORD> triggered;
    std::vector<DWORD> statuses;
    std::vector<DWORD> threads;
};

// The callback receives the notification record itself, and pContext leads from there to the
// test's log. The thread id is kept to prove on which thread the call arrived.
void Record(LPVOID parameter)
{
    auto* const notify = static_cast<SERVICE_NOTIFYW*>(parameter);
    auto* const seen = static_cast<Seen*>(notify->pContext);
    seen->triggered.push_back(notify->dwNotificationTriggered);
    seen->statuses.push_back(notify->dwNotificationStatus);
    seen->threads.push_back(GetCurrentThreadId());
}

class ServiceControlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The database is shared by the tests, so states and injected failures are cleared before
        // the handles are opened and again after they are closed.
        platform::service::ResetServiceDatabase();
        m_manager = OpenSCManagerW(nullptr, SERVICES_ACTIVE_DATABASEW, SC_MANAGER_ENUMERATE_SERVICE);
        ASSERT_NE(m_manager, nullptr);
        // Found although the tests below change its state under the name Spooler: service names
        // ignore case.
        m_spooler = OpenServiceW(m_manager, u"spooler", SERVICE_QUERY_STATUS);
        ASSERT_NE(m_spooler, nullptr);
        m_notify.dwVersion = SERVICE_NOTIFY_STATUS_CHANGE;
        m_notify.pfnNotifyCallback = &Record;
        m_notify.pContext = &m_seen;
    }
    void TearDown() override
    {
        // Tests that close the handle themselves set it to null, so it is not closed twice.
        if (m_spooler != nullptr) CloseServiceHandle(m_spooler);
        if (m_manager != nullptr) CloseServiceHandle(m_manager);
        platform::service::ResetServiceDatabase();
    }
    // Asks with the fixture's one record. The answer is the error code itself, not a BOOL with a
    // last error.
    DWORD Notify(DWORD mask) { return NotifyServiceStatusChangeW(m_spooler, mask, &m_notify); }

    SC_HANDLE m_manager = nullptr;
    SC_HANDLE m_spooler = nullptr;
    // The manager writes the result into this record later, so it must stay in place while a
    // request is pending. As a member it outlives the closing of the service in TearDown.
    SERVICE_NOTIFYW m_notify{};
    Seen m_seen;
};

TEST_F(ServiceControlTest, TheSpoolerRunsAndItsStatusFollowsTheDatabase)
{
    SERVICE_STATUS status{};
    ASSERT_TRUE(QueryServiceStatus(m_spooler, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
    // The handle is not a snapshot: a query through the one opened earlier sees the new state.
    platform::service::SetServiceState(u"Spooler", SERVICE_START_PENDING);
    ASSERT_TRUE(QueryServiceStatus(m_spooler, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_START_PENDING);
}

TEST_F(ServiceControlTest, OpeningFailsWithTheManagersErrors)
{
    EXPECT_EQ(OpenServiceW(m_manager, u"NoSuchService", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    // A valid handle of the wrong kind: a service cannot be opened through another service.
    EXPECT_EQ(OpenServiceW(m_spooler, u"Spooler", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(OpenSCManagerW(nullptr, u"ServicesFailed", SC_MANAGER_CONNECT), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_DATABASE_DOES_NOT_EXIST);
    // Makes the manager fail with the given error until the reset in TearDown.
    platform::service::SetManagerUnavailable(ERROR_ACCESS_DENIED);
    EXPECT_EQ(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(ServiceControlTest, AStatusAlreadyReachedIsDeliveredAtTheNextAlertableWait)
{
    // The service is already running, so the request is met at once. The callback still waits for
    // an alertable wait, which the empty log below confirms.
    ASSERT_EQ(Notify(SERVICE_NOTIFY_STOPPED | SERVICE_NOTIFY_RUNNING), ERROR_SUCCESS);
    EXPECT_TRUE(m_seen.triggered.empty());
    // WAIT_IO_COMPLETION says that a queued call ran; a zero timeout is enough for it.
    EXPECT_EQ(SleepEx(0, TRUE), WAIT_IO_COMPLETION);
    EXPECT_EQ(m_seen.triggered, std::vector<DWORD>{SERVICE_NOTIFY_RUNNING});
    EXPECT_EQ(m_seen.statuses, std::vector<DWORD>{ERROR_SUCCESS});
    EXPECT_EQ(m_notify.ServiceStatus.dwCurrentState, SERVICE_RUNNING);
    // One notification per request.
    platform::service::SetServiceState(u"Spooler", SERVICE_STOPPED);
    // The mask had included STOPPED, but the request was used up by the first delivery. Hearing of
    // further changes takes a new request.
    EXPECT_EQ(SleepEx(0, TRUE), 0u);
    EXPECT_EQ(m_seen.triggered.size(), 1u);
}

TEST_F(ServiceControlTest, ALaterStatusIsDeliveredToTheAskingThreadOnly)
{
    ASSERT_EQ(Notify(SERVICE_NOTIFY_STOPPED), ERROR_SUCCESS);
    std::thread([] {
        // STOP_PENDING is not in the mask and must pass without using up the request; STOPPED then
        // triggers it.
        platform::service::SetServiceState(u"Spooler", SERVICE_STOP_PENDING);
        platform::service::SetServiceState(u"Spooler", SERVICE_STOPPED);
        // Not this thread's notification.
        EXPECT_EQ(SleepEx(0, TRUE), 0u);
    }).join();
    // A wait that is not alertable leaves the queued call alone, so the log stays empty.
    EXPECT_EQ(SleepEx(0, FALSE), 0u);
    EXPECT_TRUE(m_seen.triggered.empty());
    // Does not block, because the call was queued before the other thread was joined.
    EXPECT_EQ(SleepEx(INFINITE, TRUE), WAIT_IO_COMPLETION);
    EXPECT_EQ(m_seen.triggered, std::vector<DWORD>{SERVICE_NOTIFY_STOPPED});
    EXPECT_EQ(m_seen.threads, std::vector<DWORD>{GetCurrentThreadId()});
}

TEST_F(ServiceControlTest, AskingAgainWithTheSameRecordReplacesThePendingRequest)
{
    ASSERT_EQ(Notify(SERVICE_NOTIFY_STOPPED), ERROR_SUCCESS);
    // The record identifies the request, so this call changes the mask instead of adding a second
    // request. The pause then fires it, and the stop that follows finds nothing pending; the log
    // holds PAUSED once.
    ASSERT_EQ(Notify(SERVICE_NOTIFY_STOPPED | SERVICE_NOTIFY_PAUSED), ERROR_SUCCESS);
    platform::service::SetServiceState(u"Spooler", SERVICE_PAUSED);
    platform::service::SetServiceState(u"Spooler", SERVICE_STOPPED);
    EXPECT_EQ(SleepEx(0, TRUE), WAIT_IO_COMPLETION);
    EXPECT_EQ(m_seen.triggered, std::vector<DWORD>{SERVICE_NOTIFY_PAUSED});
}

TEST_F(ServiceControlTest, ClosingTheServiceCancelsPendingAndQueuedNotifications)
{
    ASSERT_EQ(Notify(SERVICE_NOTIFY_RUNNING), ERROR_SUCCESS);  // queued at once
    // A copy has its own address and so makes a separate request. Its context still points at
    // m_seen, so a delivery for either would show up in the log.
    SERVICE_NOTIFYW second = m_notify;
    ASSERT_EQ(NotifyServiceStatusChangeW(m_spooler, SERVICE_NOTIFY_STOPPED, &second), ERROR_SUCCESS);
    ASSERT_TRUE(CloseServiceHandle(m_spooler));
    m_spooler = nullptr;
    platform::service::SetServiceState(u"Spooler", SERVICE_STOPPED);
    EXPECT_EQ(SleepEx(0, TRUE), WAIT_IO_COMPLETION);  // the cancelled call is taken off the queue
    EXPECT_TRUE(m_seen.triggered.empty());
}

TEST_F(ServiceControlTest, FailedNotificationsCarryTheirStatus)
{
    // The failure applies to the next notification only: the first request delivers the error as
    // its status, and the second delivers ERROR_SUCCESS.
    platform::service::FailNextNotifications(1, ERROR_SERVICE_MARKED_FOR_DELETE);
    ASSERT_EQ(Notify(SERVICE_NOTIFY_RUNNING), ERROR_SUCCESS);
    SleepEx(0, TRUE);
    // Each delivery ends its request, so the record has to be handed in again.
    ASSERT_EQ(Notify(SERVICE_NOTIFY_RUNNING), ERROR_SUCCESS);
    SleepEx(0, TRUE);
    EXPECT_EQ(m_seen.statuses, (std::vector<DWORD>{ERROR_SERVICE_MARKED_FOR_DELETE, ERROR_SUCCESS}));
}

TEST_F(ServiceControlTest, BadRequestsAreRefused)
{
    // A manager handle is refused because notifications here need a service handle.
    EXPECT_EQ(NotifyServiceStatusChangeW(m_manager, SERVICE_NOTIFY_RUNNING, &m_notify), ERROR_INVALID_HANDLE);
    EXPECT_EQ(NotifyServiceStatusChangeW(m_spooler, SERVICE_NOTIFY_RUNNING, nullptr), ERROR_INVALID_PARAMETER);
    m_notify.dwVersion = 1;
    EXPECT_EQ(Notify(SERVICE_NOTIFY_RUNNING), ERROR_INVALID_PARAMETER);
}

TEST_F(ServiceControlTest, TheNotificationIsBoundFromAdvapi32)
{
    HMODULE const advapi = LoadLibraryW(u"advapi32.dll");
    ASSERT_NE(advapi, nullptr);
    // Exported without the W suffix, and the address is that of the wide function. Callers that
    // bind at run time therefore reach the same code as those that link to it.
    EXPECT_EQ(reinterpret_cast<PFN_NOTIFY_SERVICE_STATUS_CHANGE>(GetProcAddress(advapi, "NotifyServiceStatusChange")),
              &NotifyServiceStatusChangeW);
    EXPECT_TRUE(FreeLibrary(advapi));
}

}  // namespace
