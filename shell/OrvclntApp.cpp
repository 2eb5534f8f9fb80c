/*
 * Carries the program from its command line to a running core and back down again. InitInstance
 * prepares library search and resources, then DoService either finishes the job itself (usage,
 * installer, service dispatcher) and returns FALSE, or lets InitCommon start the application in
 * this thread. InitCommon works in a fixed order: window, mode fields, core, run-time options,
 * networking, timers, each step relying on those before it. ExitInstance takes the same parts
 * down, the core first and the window last. The parsed switches in m_CmdInfo and the core object
 * are shared by all these steps.
 */
#include "shell/OrvclntApp.h"

#include <clocale>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "classlib/ResourceHandle.h"
#include "platform/DesktopPage.h"
#include "foundation/config/Config.h"
#include "foundation/log/DebugLog.h"
#include "foundation/system/QVLocal.h"
#include "foundation/common/WinHandle.h"
#include "platform/DesktopPage.h"
#include "platform/MessageBox.h"
#include "platform/Module.h"
#include "platform/Resources.h"
#include "platform/System.h"
#include "platform/Text.h"
#include "printers/PrinterList.h"
#include "printjobs/core/OrvclntAppImp.h"
#include "printjobs/output/QVFilePrnt.h"
#include "shell/OrviWnd.h"
#include "shell/OrvclntStrings.h"
#include "shell/ServiceInstaller.h"

namespace {

// The longest path the wide Windows functions handle. InitCommon takes the buffer from the heap,
// as it comes to about 64 KB.
constexpr DWORD kModulePathCharacters = 32767;
constexpr const char16_t* kLocalTarget = u"127.0.0.1";

CString FileVersionString(LPCWSTR path)
{
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(path, &handle);
    if (size == 0) return CString(u"0.0.0.0");
    std::unique_ptr<BYTE[]> block(new (std::nothrow) BYTE[size]);
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    // The order of the tests matters: the query needs a filled block, and info points into that
    // block, which therefore has to live until the text is formatted.
    if (!block || !GetFileVersionInfoW(path, handle, size, block.get()) ||
        !VerQueryValueW(block.get(), u"\\", reinterpret_cast<LPVOID*>(&info), &length) || info == nullptr ||
        length < sizeof(VS_FIXEDFILEINFO)) {
        return CString(u"0.0.0.0");
    }
    // Each DWORD packs two 16-bit parts: 0x00050002 gives 5.2.
    return platform::WSprintf("%u.%u.%u.%u", info->dwFileVersionMS >> 16, info->dwFileVersionMS & 0xFFFF,
                              info->dwFileVersionLS >> 16, info->dwFileVersionLS & 0xFFFF);
}

// The leading decimal digits as a number, or -1 when there are none or they do not fit.
long long LeadingNumber(const CString& text)
{
    long long value = 0;
    int i = 0;
    for (; i < text.GetLength() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        value = value * 10 + (text[i] - u'0');
        // Tested after each digit, so a long run of digits can't overflow the value.
        if (value > 0xFFFFFFFFLL) return -1;
    }
    return i == 0 ? -1 : value;
}

}  // namespace

COrvclntApp::COrvclntApp(COrvclntAppImp& core) : CWinApp(u"Orv32svc"), m_Core(core) {}

// The window in m_pOrviWnd is destroyed before the base class destructor runs, so the base's plain
// pointer to it is cleared first.
COrvclntApp::~COrvclntApp() { m_pMainWnd = nullptr; }

void COrvclntApp::PreventBinaryPlanting()
{
    const CWinHandle<HMODULE, FreeLibrary> kernel(LoadLibraryW(u"Kernel32.dll"));
    if (kernel == nullptr) {
        QV_TRACE(1, "OrvclntApp", "Warning, no Prevention of Binary Planting. Could not load Kernel32.dll. Error: %d",
                 GetLastError());
        return;
    }
    using PFN_SetDllDirectoryW = BOOL (*)(LPCWSTR);
    // Looked up by name at run time, so a missing function costs only a warning and the start goes
    // on.
    auto setDllDirectory = reinterpret_cast<PFN_SetDllDirectoryW>(GetProcAddress(kernel, "SetDllDirectoryW"));
    if (setDllDirectory == nullptr) {
        QV_TRACE(2, "OrvclntApp",
                 "Warning, no Prevention of Binary Planting. Function SetDllDirectory() not found in Kernel32.dll. Error: %d",
                 GetLastError());
    } else {
        QV_TRACE(4, "OrvclntApp", "Prevent Binary Planting by SetDllDirectory(). Result: %d", setDllDirectory(u""));
    }
}

void COrvclntApp::UseLanguageResources()
{
    HMODULE current = AfxGetResourceHandle();
    // Without a resource handle set, the executable's own module is the starting point.
    if (current == nullptr) current = GetModuleHandleW(nullptr);
    HMODULE language = nullptr;
    if (CQVLocal::SetLocalResources(current, &language, u"Client") && language != nullptr) {
        AfxSetResourceHandle(language);
    }
}

void COrvclntApp::ParseCommandLine(const std::vector<std::u16string>& arguments)
{
    AfxParseCommandLine(m_CmdInfo, arguments);
}

// The library search path is set before UseLanguageResources, which may bring in a language
// module, and that module is in place before DoService shows its texts. When DoService returns
// FALSE the work is already done or has failed, and m_nExitCode holds the result.
BOOL COrvclntApp::InitInstance()
{
    PreventBinaryPlanting();
    UseLanguageResources();
    ParseCommandLine(AfxGetProgramArguments());
    if (!DoService()) return FALSE;
    return InitCommon();
}

void COrvclntApp::ShowUsage()
{
    // Shown also with /q: it is the answer to the command line itself.
    MessageBoxW(nullptr, ProgramString(IDS_USAGE), ProgramString(IDS_USAGE_CAPTION), MB_ICONINFORMATION);
}

std::unique_ptr<CServiceInstaller> COrvclntApp::MakeInstaller()
{
    return std::make_unique<CServiceInstaller>(m_CmdInfo, m_Core);
}

// The order of the tests decides when several switches are given: help wins over everything, then
// /clearCache, /GUI, removal, installation and /config. With /uninstall and /install together,
// only the removal runs.
BOOL COrvclntApp::DoService()
{
    QV_TRACE(4, "OrvclntApp", "DoService");
    if (m_CmdInfo.HasParam(u"h") || m_CmdInfo.HasParam(u"?")) {
        ShowUsage();
        m_nExitCode = QV_EXIT_USAGE;
        return FALSE;
    }
    // /clearCache ends after the clearing, whatever else is given.
    if (m_CmdInfo.HasParam(u"clearCache")) return TRUE;
    // Tested before the installer switches, so /GUI together with /install doesn't install.
    if (m_CmdInfo.HasParam(u"GUI")) return TRUE;
    QV_TRACE(4, "OrvclntApp", "creating");
    const BOOL quiet = m_CmdInfo.HasParam(u"q");
    if (m_CmdInfo.HasParam(u"uninstall") || m_CmdInfo.HasParam(u"deinstall")) {
        std::unique_ptr<CServiceInstaller> installer = MakeInstaller();
        installer->UninstallService(quiet);
        m_nExitCode = installer->GetExitCode();
        return FALSE;
    }
    if (m_CmdInfo.HasParam(u"install")) {
        // The service logon dialog is for a person, on the desktop page.
        if (!quiet) platform::ui::AllowDesktopPage();
        std::unique_ptr<CServiceInstaller> installer = MakeInstaller();
        installer->InstallService(quiet);
        m_nExitCode = installer->GetExitCode();
        return FALSE;
    }
    if (m_CmdInfo.HasParam(u"config")) return TRUE;
    // Switches were given but none names a mode, for example /q alone. Only an empty command line
    // gets past this point to the dispatcher.
    if (m_CmdInfo.GetCount() > 0) {
        ShowUsage();
        m_nExitCode = QV_EXIT_USAGE;
        return FALSE;
    }

    CString name = ProgramString(IDS_SERVICE_NAME);
    // The null entry ends the table. The name's buffer has to stay valid until the dispatcher
    // returns.
    SERVICE_TABLE_ENTRYW table[2] = {{name.GetBuffer(), &COrvclntApp::ServiceMain}, {nullptr, nullptr}};
    // ServiceMain is static and gets no object, so the application is published here before the
    // dispatcher can call it, and withdrawn once the dispatcher has returned.
    s_pServiceApp = this;
    const BOOL dispatched = StartServiceCtrlDispatcherW(table);
    // Read at once, before another call can overwrite the thread's last error.
    const DWORD error = GetLastError();
    name.ReleaseBuffer();
    s_pServiceApp = nullptr;
    if (!dispatched) {
        QV_TRACE(1, "OrvclntApp", "StartServiceCtrlDispatcher failed with error %u", error);
        const CString text = ProgramString(IDS_SERVICE_START_FAILED) + u"\n\n" + SystemErrorText(error);
        MessageBoxW(nullptr, text, ProgramString(IDS_SERVICE_NAME), MB_ICONERROR);
        m_nExitCode = QV_EXIT_START_FAILED;
    }
    // FALSE also after success: the dispatcher returns only when the service has ended, so no
    // application start may follow.
    return FALSE;
}

BOOL COrvclntApp::InitCommon()
{
    CString program;
    {
        std::unique_ptr<char16_t[]> path(new (std::nothrow) char16_t[kModulePathCharacters]);
        if (!path) {
            QV_TRACE(1, "OrvclntApp", "Allocating %u characters failed (2)", kModulePathCharacters);
        } else if (GetModuleFileNameW(nullptr, path.get(), kModulePathCharacters) == 0) {
            QV_TRACE(1, "OrvclntApp", "GetModuleFileName failed with error %u", GetLastError());
        } else {
            program = path.get();
        }
    }
    QV_TRACE(4, "OrvclntApp", "OrviClient v%s", FileVersionString(program.IsEmpty() ? nullptr : program.GetString()));
    if (!program.IsEmpty()) QV_TRACE(4, "OrvclntApp", "Started from: %s", program);

    m_pOrviWnd.reset(new (std::nothrow) COrviWnd);
    if (!m_pOrviWnd) return FALSE;
    // A plain pointer for the framework; m_pOrviWnd stays the owner.
    m_pMainWnd = m_pOrviWnd.get();
    // ExitInstance compares against this thread before it destroys the window.
    m_nCreatorThread = GetCurrentThreadId();
    if (!m_pOrviWnd->Create()) {
        QV_TRACE(1, "OrvclntApp", "the main window could not be created (error %u)", GetLastError());
        return FALSE;
    }
    m_pOrviWnd->ShowWindow(SW_HIDE);
    // The core gets the window handle before its own InitInstance runs.
    m_Core.m_hMainWnd = m_pOrviWnd->GetSafeHwnd();

    // Only the character category is set, so number formatting keeps its locale.
    const char* locale = std::setlocale(LC_CTYPE, "");
    QV_TRACE(4, "OrvclntApp", "locale: %s", locale != nullptr ? locale : "(null)");

    // Has to come before the first IsConfigurationMode call and before the core starts, because it
    // fills the core's mode fields.
    ApplyModeOptions();
    // The modes that show dialogs to a person show them on the desktop page; the service never does.
    if (m_Core.IsConfigurationMode()) {
        platform::ui::AllowDesktopPage();
        m_pOrviWnd->ShowTrayIcon();
    }
    if (!m_Core.InitInstance()) return FALSE;
    if (!ApplyRuntimeOptions()) return FALSE;
    // The result is kept and tested only after the report, so that addresses which couldn't be
    // listened on are still named when networking fails.
    const BOOL networking = m_Core.StartNetworking();
    if (!m_Core.IsConfigurationMode()) ReportWhereServing();
    if (!networking) return FALSE;
    // The timers drive the passes over the listeners, so they start once networking stands.
    if (!m_Core.IsConfigurationMode() && !m_pOrviWnd->StartTimers()) {
        QV_TRACE(1, "OrvclntApp", "the main window's timers could not be set (error %u)", GetLastError());
        return FALSE;
    }
    return TRUE;
}

void COrvclntApp::ReportWhereServing()
{
    // One line for the person who started the service (under the service manager it lands in the
    // journal): where print servers reach it, where its state and its trace are.
    std::vector<std::string> listening;
    std::vector<std::string> failed;
    m_Core.DescribeListeners(listening, failed);
    auto join = [](const std::vector<std::string>& parts) {
        std::string text;
        // A blank goes before each part but the first: two parts A and B give "A B".
        for (const auto& part : parts) text += (text.empty() ? "" : " ") + part;
        return text;
    };
    // With one listener A, no failures and tracing off, the line reads "Orv32svc: listening on A;
    // state directory D; tracing off".
    std::string line = "Orv32svc: ";
    line += listening.empty() ? "not listening" : "listening on " + join(listening);
    if (!failed.empty()) line += "; could not listen on " + join(failed);
    line += "; state directory " + platform::StateDirectory();
    const std::u16string trace = CDebugLog::TraceFile();
    line += trace.empty() ? "; tracing off"
                          : "; trace file " + platform::Utf16ToUtf8(trace) +
                                platform::Sprintf(" (DebugLevel 0x%x)", CDebugLog::Level());
    std::fprintf(stderr, "%s\n", line.c_str());
    // A registry file that others could read was made private on the way here; say so once.
    for (const std::string& notice : platform::TakeStateNotices()) {
        QV_TRACE(QV_TRACE_WARNING, "COrvclntApp::ReportWhereServing", "%s", notice);
        std::fprintf(stderr, "Orv32svc: %s\n", notice.c_str());
    }
    std::fflush(stderr);
}

void COrvclntApp::ApplyModeOptions()
{
    if (const CString* target = m_CmdInfo.FindParam(u"GUI")) {
        m_Core.m_bGUIMode = 1;
        // /GUI without an address means this computer, 127.0.0.1.
        m_Core.m_strGUITargetAddress = target->IsEmpty() ? CString(kLocalTarget) : *target;
        m_Core.SetGUITarget(m_Core.m_strGUITargetAddress);
    }
    if (m_CmdInfo.HasParam(u"config")) m_Core.m_bConfigMode = 1;
    if (m_CmdInfo.HasParam(u"e1") || m_CmdInfo.HasParam(u"e0")) {
        CFullConfiguration config(TRUE);
        // /e1 wins when /e0 is given as well.
        config.SetDefPrinterStateInRegistry(m_CmdInfo.HasParam(u"e1") ? 1 : 0, FALSE);
    }
    if (const CString* port = m_CmdInfo.FindParam(u"p")) {
        const long long value = LeadingNumber(*port);
        // Both limits are allowed. 8080x counts as 8080, while 70000, and abc with its -1, are
        // refused; then a message is printed and the start goes on with the port unchanged.
        if (value >= 2 && value <= 65534) {
            m_Core.m_nGUITargetPort = static_cast<DWORD>(value);
        } else {
            std::fprintf(stdout, "%s\n", ProgramString(IDS_INVALID_PORT).Utf8().c_str());
            std::fflush(stdout);
        }
    }
    if (m_CmdInfo.HasParam(u"q")) m_Core.m_bQuiet = 1;
    if (m_CmdInfo.HasParam(u"clearCache")) m_Core.m_bClearCache = 1;
}

// These switches need the started core: its printer list, its configuration and the main window.
// /e1 therefore acts twice, on the stored default in ApplyModeOptions and on the printers of the
// live list here.
BOOL COrvclntApp::ApplyRuntimeOptions()
{
    if (m_CmdInfo.HasParam(u"rr") && m_pOrviWnd) m_pOrviWnd->ReReadPrinterConf();
    if (m_CmdInfo.HasParam(u"e1")) {
        if (CPrinterList* printers = m_Core.GetConnectionContext().Printers()) printers->EnableAllPrinters(true);
    }
    if (const CString* connection = m_CmdInfo.FindParam(u"cs"); connection != nullptr && !connection->IsEmpty()) {
        // The lock is taken before GetConfig and held to the end of the block, so the pointer is
        // fetched and used under it.
        CSingleLock lock(&m_Core.m_csConfig, TRUE);
        if (CFullConfiguration* config = m_Core.GetConfig()) config->SetConnectionString(*connection);
    }
    return TRUE;
}

BOOL COrvclntApp::OnIdle(LONG count)
{
    // While the framework still has idle work the core isn't called; once it has none, the core's
    // answer decides whether idling goes on.
    if (CWinApp::OnIdle(count)) return TRUE;
    return m_Core.OnIdle(count);
}

void COrvclntApp::ReconnectOut(BOOL reconnect)
{
    if (!reconnect || AfxGetThread() == nullptr || !m_pOrviWnd) return;
    m_pOrviWnd->ReconnectOutConnection();
}

int COrvclntApp::ExitInstance()
{
    // exchange returns the former value, so just one caller gets in, even if two threads arrive
    // together.
    if (!m_bShutDown.exchange(true)) {
        QV_TRACE(4, "OrvclntApp", "shutting down");
        m_nCoreResult = m_Core.ExitInstance();
        // The print-to-format files still queued or waiting for deletion go with the service.
        QV_TRACE(4, "OrvclntApp", "deleting the print-to-format files left...");
        CQVFilePrinter::Cleanup();
        if (CPrinterList* printers = m_Core.GetConnectionContext().Printers()) {
            // Before the service reports that it has stopped, no worker of the printer list may run.
            QV_TRACE(4, "OrvclntApp", "stopping the printer list's workers...");
            printers->StopAll(TRUE);
            QV_TRACE(4, "OrvclntApp", "the printer list's workers have stopped");
        }
        // Windows lets only the creating thread destroy a window, so a call from another thread
        // leaves it to its owner here.
        if (m_pOrviWnd && m_nCreatorThread == GetCurrentThreadId()) {
            m_pOrviWnd->DestroyWindow();
            m_pOrviWnd.reset();
        }
        m_Core.m_hMainWnd = nullptr;
        m_pMainWnd = nullptr;
        QV_TRACE(4, "OrvclntApp", "shut down");
    }
    // A core result other than 0 takes precedence: core 0 and exit code 1 return 1, core 5 and
    // exit code 1 return 5.
    return m_nCoreResult != 0 ? m_nCoreResult : m_nExitCode;
}
