// The service run in this process under the service manager stand-in: start, stop by the control
// handler (also during the start), a start that fails, and the shut-down that runs once. The
// dispatcher runs on a thread of its own, as on the program's main thread.
#include "shell/OrvclntApp.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/Service.h"
#include "platform/System.h"
#include "platform/Winsock.h"
#include "printjobs/core/OrvclntAppImp.h"
#include "tests/printjobs/NetTestSupport.h"
#include "tests/shell/ShellTestSupport.h"
#include "tests/support/TestStateDir.h"

namespace {

using shelltest::SetMachineValue;

class ServiceRunTest : public testsupport::StateDirTest {
protected:
    void SetUp() override
    {
        WSADATA data{};
        ASSERT_EQ(WSAStartup(0x0202, &data), 0);
        m_port = nettest::FreePort();
        ASSERT_NE(m_port, 0u);
        SetMachineValue(u"Port", m_port);
    }
    void TearDown() override
    {
        platform::service::SendControl(SERVICE_CONTROL_STOP);
        if (m_dispatcher.joinable()) m_dispatcher.join();
        WSACleanup();
    }
    void StartService()
    {
        m_app.ParseCommandLine({});
        m_dispatcher = std::thread([this] { m_goesOn = m_app.DoService(); });
    }
    // Until this run's handler answers (the reports of an earlier run are gone then).
    bool WaitForHandler()
    {
        const ULONGLONG giveUp = GetTickCount64() + 30000;
        while (GetTickCount64() < giveUp) {
            if (platform::service::SendControl(SERVICE_CONTROL_INTERROGATE) == NO_ERROR) return true;
            Sleep(5);
        }
        return false;
    }
    bool WaitForLastState(DWORD state)
    {
        const ULONGLONG giveUp = GetTickCount64() + 30000;
        while (GetTickCount64() < giveUp) {
            const auto reports = platform::service::ReportedStatuses();
            if (!reports.empty() && reports.back().dwCurrentState == state) return true;
            Sleep(5);
        }
        return false;
    }
    void Join()
    {
        m_dispatcher.join();
        EXPECT_FALSE(m_goesOn) << "after the service the program ends";
    }
    // The states reported, a state repeated at once (an answer to an interrogation) counted once.
    std::vector<DWORD> States()
    {
        std::vector<DWORD> states;
        for (const SERVICE_STATUS& status : platform::service::ReportedStatuses()) {
            if (states.empty() || states.back() != status.dwCurrentState) states.push_back(status.dwCurrentState);
        }
        return states;
    }

    COrvclntAppImp m_core;
    COrvclntApp m_app{m_core};
    UINT m_port = 0;
    std::thread m_dispatcher;
    BOOL m_goesOn = TRUE;
};

TEST_F(ServiceRunTest, RunsUntilTheStopAndShutsDownOnce)
{
    StartService();
    ASSERT_TRUE(WaitForHandler());
    ASSERT_TRUE(WaitForLastState(SERVICE_RUNNING));

    nettest::Peer server;
    ASSERT_TRUE(server.Connect(u"127.0.0.1", m_port));
    EXPECT_EQ(server.Receive(1), nettest::Bytes{0}) << "the start byte";
    EXPECT_EQ(platform::service::SendControl(SERVICE_CONTROL_INTERROGATE), NO_ERROR);

    EXPECT_EQ(platform::service::SendControl(SERVICE_CONTROL_STOP), NO_ERROR);
    Join();
    EXPECT_TRUE(server.SeesEndOfStream()) << "the listeners and their connections are gone";
    EXPECT_EQ(States(), (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_STOP_PENDING, SERVICE_STOPPED}));
    const SERVICE_STATUS last = platform::service::ReportedStatuses().back();
    EXPECT_EQ(last.dwWin32ExitCode, NO_ERROR);
    EXPECT_EQ(m_app.GetOrviWnd(), nullptr);
    EXPECT_EQ(m_core.GetListenerCount(), 0);
    // The framework's second call only returns the exit code.
    EXPECT_EQ(m_app.ExitInstance(), QV_EXIT_OK);
}

TEST_F(ServiceRunTest, AStartThatFailsReportsAServiceSpecificError)
{
    // No listener can start on port 0.
    SetMachineValue(u"Port", 0);
    StartService();
    Join();
    EXPECT_EQ(States(), (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_STOPPED}));
    const SERVICE_STATUS last = platform::service::ReportedStatuses().back();
    EXPECT_EQ(last.dwWin32ExitCode, ERROR_SERVICE_SPECIFIC_ERROR);
    EXPECT_EQ(last.dwServiceSpecificExitCode, static_cast<DWORD>(QV_EXIT_START_FAILED));
    EXPECT_EQ(m_app.ExitInstance(), QV_EXIT_START_FAILED);
}

TEST_F(ServiceRunTest, AStopDuringTheStartEndsTheServiceWithoutRunning)
{
    // The start waits a second before it makes the printer list and the listeners.
    SetMachineValue(u"StartDelay", 1);
    StartService();
    ASSERT_TRUE(WaitForHandler());
    EXPECT_EQ(platform::service::SendControl(SERVICE_CONTROL_STOP), NO_ERROR);
    Join();
    EXPECT_EQ(States(), (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_STOP_PENDING, SERVICE_STOPPED}));
    EXPECT_EQ(platform::service::ReportedStatuses().back().dwWin32ExitCode, NO_ERROR);
    EXPECT_EQ(m_app.ExitInstance(), QV_EXIT_OK);
}

}  // namespace
