// The application object of Orv32svc. Its command line chooses how the program runs:
//   no switch       the service: the service manager's dispatcher runs ServiceMain on the service
//                   thread, which starts the run-time core, the main window, the listeners, the
//                   out-connection pool and the timers, and runs the message loop until the stop;
//   /clearCache     clears the cached printer IDs and ends;
//   /h, /?          the usage text;
//   /install, /uninstall (/deinstall)
//                   registers the service as a systemd unit or removes it (CServiceInstaller);
//   /config, /GUI   modes this program does not offer: it says so and ends with their exit code.
//
// Shut-down runs once, on the service thread (ExitInstance: the core's shut-down, the printer list's
// workers, the main window), before the service reports that it has stopped; the framework's second
// call on the main thread only returns the exit code.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "classlib/WinThread.h"
#include "platform/Service.h"
#include "shell/QVCmdArgs.h"
#include "shell/ServiceInstaller.h"

class COrvclntAppImp;
class COrviWnd;

// Process exit codes.
constexpr int QV_EXIT_OK = 0;
// The usage text was shown (/h, /?, or switches without a mode).
constexpr int QV_EXIT_USAGE = 1;
// The service could not start (also reported to the service manager as its service-specific error),
// or the mode asked for is not available in this program.
constexpr int QV_EXIT_START_FAILED = 3;

class COrvclntApp : public CWinApp {
public:
    explicit COrvclntApp(COrvclntAppImp& core);
    ~COrvclntApp() override;

    // The program's arguments, then the mode; TRUE only where a message loop follows on this thread.
    BOOL InitInstance() override;
    // The first call shuts down; every call returns the exit code.
    int ExitInstance() override;
    // The framework's idle work, then the core's (left-over job files, the connection pass).
    BOOL OnIdle(LONG count) override;

    void ParseCommandLine(const std::vector<std::u16string>& arguments);
    // TRUE: go on in this process as an application (InitCommon follows).
    BOOL DoService();
    // The common start of the service and the application modes.
    BOOL InitCommon();
    // Mode fields of the core from the switches (before the core starts).
    void ApplyModeOptions();
    void ReportWhereServing();
    // Switches that act on the started core. TRUE.
    BOOL ApplyRuntimeOptions();
    // The current directory leaves the library search path.
    static void PreventBinaryPlanting();
    // A language library beside the executable whose version matches becomes the resource module.
    static void UseLanguageResources();
    void ShowUsage();
    // With TRUE, and on a thread of the framework, the main window closes and rebuilds the outgoing
    // connections (after a change of the cloud login).
    void ReconnectOut(BOOL reconnect);

    const CCmdLineHelper& GetCommandLine() const { return m_CmdInfo; }
    int GetExitCode() const { return m_nExitCode; }
    COrviWnd* GetOrviWnd() const { return m_pOrviWnd.get(); }
    COrvclntAppImp& GetCore() const { return m_Core; }

private:
    // ServiceMain.cpp: the service on the service thread, and its control handler on the dispatcher's.
    static void ServiceMain(DWORD argc, LPWSTR* argv);
    static DWORD ServiceCtrlHandler(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context);
    void RunService();
protected:
    // The installer of /install and /uninstall; tests give one whose logon dialog they drive.
    virtual std::unique_ptr<CServiceInstaller> MakeInstaller();

private:
    // The application whose service the dispatcher runs.
    inline static std::atomic<COrvclntApp*> s_pServiceApp{nullptr};

    COrvclntAppImp& m_Core;
    CCmdLineHelper m_CmdInfo;
    int m_nExitCode = QV_EXIT_OK;
    // The thread that created the main window; only it may destroy the window.
    DWORD m_nCreatorThread = 0;
    std::unique_ptr<COrviWnd> m_pOrviWnd;
    std::atomic<bool> m_bShutDown{false};
    int m_nCoreResult = 0;
};
