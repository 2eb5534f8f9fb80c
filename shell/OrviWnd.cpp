/*
 * Turns the messages, timers and tray commands of one hidden window into calls on the run-time
 * core, the remote configuration client and the configuration sheet. OnWndMsg sorts what arrives
 * on the window's thread and hands it to a private handler; OnTimer drives the periodic passes.
 * The handlers share the open sheet, the port remembered for it and the two timer results, while
 * the configuration itself belongs to the core and is mostly read under its lock. A sheet goes
 * through OpenConfigSheet, then a closing message, then OnConfigSheetClosed, which saves locally
 * or to the GUI target. StartTimers and ShowTrayIcon need the window, so Create comes first.
 */
#include "shell/OrviWnd.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "classlib/WinThread.h"
#include "foundation/config/Config.h"
#include "foundation/log/DebugLog.h"
#include "platform/DesktopPage.h"
#include "platform/EventLog.h"
#include "platform/MessageBox.h"
#include "platform/ShellNotify.h"
#include "platform/System.h"
#include "printers/PrinterList.h"
#include "printjobs/core/OrvclntAppImp.h"
#include "printjobs/output/QVFilePrnt.h"
#include "printjobs/core/VuVoveHandler.h"
#include "shell/OrvclntStrings.h"
#include "shell/RemoteConfClient.h"

namespace {

// The loopback address: ReReadPrinterConf uses it to reach the service on this computer when no
// GUI target address is set.
constexpr const char16_t* kLocalService = u"127.0.0.1";

// The code of the quit that ends a configuration instance whose service cannot be reached; it does
// not change the program's exit code.
constexpr int QV_QUIT_SERVICE_UNREACHABLE = 30;

// Looked up anew at each use rather than kept, and it may be null, so the handlers check it before
// they use it.
COrvclntAppImp* Core() { return COrvclntAppImp::Current(); }

// The numbers must stay equal to the ID_CTX_ constants of the header, because a choice comes back
// as WM_COMMAND with that number and OnMenuCommand switches on it. The logout item is not listed
// here; ShowTrayMenu adds it when needed.
const char* const kTrayMenu = R"(item 32772 "Confi&gure"
item 32776 "&Reload Printers"
item 32771 "&About"
item 32780 "&Log in..."
item 32773 "&Close"
)";

}  // namespace

COrviWnd::COrviWnd()
{
    // From here on the lower layers reach QVMessageBox and the connection indicator through this
    // object, even before Create has made a window.
    SetMainWindowServices(this);
}

COrviWnd::~COrviWnd()
{
    // The registration is withdrawn only if it is still this object's, so a window registered
    // later keeps its own.
    if (GetMainWindowServices() == this) SetMainWindowServices(nullptr);
    // The handlers of this class are gone once the base destroys the window.
    if (m_hWnd != nullptr) DestroyWindow();
}

BOOL COrviWnd::Create()
{
    const CString title = ProgramString(IDS_WINDOW_TITLE);
    return CreateEx(0, nullptr, title, WS_OVERLAPPEDWINDOW, 2000, 2000, 0, 0, nullptr, nullptr);
}

// Does nothing before the window exists, while the icon is already shown, or where the desktop
// page is not allowed, so a repeated call adds no second icon.
void COrviWnd::ShowTrayIcon()
{
    if (m_hWnd != nullptr && !m_bTrayIcon && platform::ui::DesktopPageAllowed()) {
        NOTIFYICONDATAW icon{};
        icon.cbSize = sizeof icon;
        icon.hWnd = m_hWnd;
        icon.uID = 1;
        icon.uFlags = NIF_MESSAGE | NIF_TIP;
        icon.uCallbackMessage = WM_TRAY_CALLBACK;
        const CString tip = ProgramString(IDS_CLIENT_CAPTION);
        // The tip field holds 128 characters. At most 127 are copied, and the zeroed structure
        // supplies the terminator: a text of 200 characters is cut to 127, with the last place
        // still 0.
        std::copy_n(tip.GetString(), std::min<std::size_t>(static_cast<std::size_t>(tip.GetLength()), 127), icon.szTip);
        // The flag keeps the result of the call, so OnDestroy removes the icon only if it was
        // really added, and a failed attempt can be repeated.
        m_bTrayIcon = Shell_NotifyIconW(NIM_ADD, &icon);
    }
}

void COrviWnd::ShowTrayMenu()
{
    // The template must be registered before LoadMenuW asks for it by the same number.
    platform::notifyicons::RegisterMenuTemplateText(static_cast<WORD>(IDR_TRAY_MENU), kTrayMenu);
    HMENU menu = LoadMenuW(nullptr, MAKEINTRESOURCEW(static_cast<WORD>(IDR_TRAY_MENU)));
    if (menu == nullptr) return;
    if (HMENU popup = GetSubMenu(menu, 0)) {
        RemoveMenu(popup, ID_CTX_CLOSE, MF_BYCOMMAND);
        // This value means an access token is stored: the login item goes and a logout item is
        // appended at the end. Otherwise the template's login item stays as it is.
        if (GetLoginMenuId() == IDR_LOGOUT_MENU) {
            RemoveMenu(popup, ID_CTX_LOGIN, MF_BYCOMMAND);
            AppendMenuW(popup, MF_STRING, ID_CTX_LOGOUT, u"L&ogout");
        }
        // The default item is given by position, not by command: position 0 is the configure item
        // as long as it stays first in the template.
        SetMenuDefaultItem(popup, 0, TRUE);
        POINT point{};
        GetCursorPos(&point);
        // Windows closes a popup menu on a click elsewhere only if its owner is the foreground
        // window, so this must come before TrackPopupMenu.
        SetForegroundWindow(m_hWnd);
        TrackPopupMenu(popup, TPM_LEFTBUTTON, point.x, point.y, 0, m_hWnd, nullptr);
        SetForegroundWindow(m_hWnd);
        ::SetFocus(m_hWnd);
        // The usual companion of the foreground call: a posted message makes the thread turn to
        // its queue again, so that the menu closes properly and opens again at the next click.
        PostMessage(WM_TRAY_CALLBACK, 0, 0);
    }
    // Destroying the loaded menu also destroys its popup, so the popup needs no call of its own.
    DestroyMenu(menu);
}

BOOL COrviWnd::PreCreateWindow(CREATESTRUCTW& cs)
{
    cs.style &= ~static_cast<LONG>(WS_MAXIMIZEBOX | WS_DISABLED);
    cs.dwExStyle |= WS_EX_TOOLWINDOW;
    cs.x = 2000;
    cs.y = 2000;
    cs.cx = 0;
    cs.cy = 0;
    // Other processes of the user may post to any top-level window; this one takes messages that stop
    // the service and change its configuration, so it is reachable from this process only.
    cs.hwndParent = HWND_MESSAGE;
    // The base gets the structure last, after each change above, so it works on the final values.
    return CWnd::PreCreateWindow(cs);
}

int COrviWnd::QVMessageBox(LPCWSTR text, LPCWSTR caption, UINT type, int defaultResult, BOOL report)
{
    (void)report;
    QV_TRACE(2, "COrviWnd::QVMessageBox", "Messagebox text: %s", text);

    COrvclntAppImp* core = Core();
    // Without a core there is no interactive mode, so a text that comes before the core exists
    // takes the service branch. Past this branch the core is known to be non-null.
    bool interactive = core != nullptr && (!core->GetGUITarget().IsEmpty() || core->IsConfigurationMode());
    if (!interactive) {
        // A service has no desktop: what an administrator must see goes to the event log, and to the
        // standard error, which is the journal of a service started in the foreground.
        if ((type & MB_SERVICE_NOTIFICATION) != 0) {
            CDebugLog::LogEvent(EVENTLOG_ERROR_TYPE, "%s", text);
            std::fprintf(stderr, "Orv32svc: %s\n", CString(text).Utf8().c_str());
            std::fflush(stderr);
        }
        return defaultResult;
    }
    // The quiet setting is looked at only in the interactive modes; the caller then gets its
    // default answer as if the person had chosen it.
    if (core->m_bQuiet) return defaultResult;

    CString title;
    if (caption != nullptr)
        title = caption;
    else
        title = ProgramString(IDS_CLIENT_CAPTION);
    // A box may come before any dialog: the person sees it on the page all the same.
    platform::ui::StartDesktopPageIfAllowed();
    // Windows requires a null owner for a box with MB_SERVICE_NOTIFICATION; other boxes are owned
    // by the main window if there is one.
    HWND owner = nullptr;
    if ((type & MB_SERVICE_NOTIFICATION) == 0) {
        if (CWnd* main = AfxGetMainWnd()) owner = main->GetSafeHwnd();
    }
    return MessageBoxW(owner, text, title, type);
}

BOOL COrviWnd::SetStatus(int indicator, LPCWSTR stateText, LPCWSTR /*connectionText*/)
{
    UpdateConnStatus(indicator, stateText);
    return TRUE;
}

void COrviWnd::UpdateConnStatus(int indicator, LPCWSTR stateText)
{
    // The indicator is stored before the thread check, so GetConnectionState gives the new value
    // even when the report comes from a thread that may not touch the page.
    m_nConnState.store(indicator);
    if (stateText != nullptr) QV_TRACE(4, "COrviWnd::UpdateConnStatus", "State change to : %s", stateText);
    // The sheet's windows belong to this window's thread; a state change reported on another (a
    // cloud connection's) is shown the next time the page is made.
    if (m_pSheet && m_hWnd != nullptr && GetWindowThreadProcessId(m_hWnd, nullptr) == GetCurrentThreadId())
        m_pSheet->GetConnSvcPage().UpdateStatus(indicator);
}

UINT COrviWnd::TimerPeriod(DWORD seconds)
{
    // The product is made in 64 bits because in 32 bits 4294968 seconds would wrap to 704
    // milliseconds. With it, 0 gives 1000, 10 gives 10000, and values from 2147484 seconds up are
    // held at the timer maximum.
    const std::uint64_t period = static_cast<std::uint64_t>(seconds == 0 ? 1 : seconds) * 1000;
    return period > USER_TIMER_MAXIMUM ? USER_TIMER_MAXIMUM : static_cast<UINT>(period);
}

BOOL COrviWnd::StartTimers()
{
    // These defaults apply when there is no core or no configuration: one second for timer 1, and
    // no timer 2.
    DWORD trashInterval = 1;
    DWORD cleanupInterval = 10;
    BOOL connService = FALSE;
    if (COrvclntAppImp* core = Core()) {
        // The lock covers only the copying of the three values; the timers are set after it is
        // released.
        CSingleLock lock(&core->m_csConfig, TRUE);
        if (CFullConfiguration* config = core->GetConfig()) {
            trashInterval = config->m_nTrashInterval;
            cleanupInterval = config->m_nConnectionCleanupInterval;
            connService = config->m_ConnInfo.UsesConnService();
        }
    }
    if (trashInterval == 0) QV_TRACE(2, "COrviWnd::StartTimers", "TrashInterval 0 is taken as 1 second");
    m_nTrashTicks = 0;
    m_nTimer1 = SetTimer(QV_TIMER_TRASH, TimerPeriod(trashInterval));
    m_nTimer2 = 0;
    if (connService) {
        if (cleanupInterval == 0) QV_TRACE(2, "COrviWnd::StartTimers", "ConnectionCleanupInterval 0 is taken as 1 second");
        m_nTimer2 = SetTimer(QV_TIMER_CONNECTIONS, TimerPeriod(cleanupInterval));
    }
    // A timer 2 that was not asked for does not count as a failure; one that was asked for and not
    // set gives FALSE even if timer 1 runs.
    return m_nTimer1 != 0 && (!connService || m_nTimer2 != 0) ? TRUE : FALSE;
}

void COrviWnd::RunPrintQueueStep(BOOL deleteTempFiles)
{
    if (deleteTempFiles) {
        CQVFilePrinter::DeleteTempFiles();
    } else {
        CQVFilePrinter::ProcessPrintQueue();
    }
}

void COrviWnd::OnTimer(UINT_PTR id)
{
    COrvclntAppImp* core = Core();
    if (id == QV_TIMER_TRASH) {
        if (core != nullptr) core->TrashAndReconnect();
        // Counted ticks, not the clock's seconds: with an interval of 5 or 60 seconds every tick would
        // fall on a multiple of 5 and the queue would never print.
        ++m_nTrashTicks;
        // The count is raised first, so ticks 1 to 4 print, tick 5 deletes (5 % 5 is 0), ticks 6
        // to 9 print and tick 10 deletes. This step runs even without a core.
        RunPrintQueueStep(m_nTrashTicks % QV_DELETE_TICK_PERIOD == 0 ? TRUE : FALSE);
    } else if (id == QV_TIMER_CONNECTIONS) {
        QV_TRACE(8, "COrviWnd::OnTimer", "Checking connection states for cleanup and reconnect...");
        if (core != nullptr) {
            core->CleanupClosedConnections();
            core->CreateNewConnectionIfPossible(TRUE);
        }
    } else if (core != nullptr && id <= std::numeric_limits<UINT>::max() &&
               core->NotifyPropertyRequestTimeout(static_cast<UINT>(id))) {
        // A window timer repeats until it is killed, while a request's time-out is needed once.
        // The ID is checked against the range of UINT before it is narrowed, so a larger one
        // cannot be taken for another request.
        KillTimer(id);
        return;
    }
    Default();
}

void COrviWnd::OnDestroy()
{
    QV_TRACE(4, "COrviWnd::OnDestroy", "stopping thread");
    // The members hold the results of SetTimer and only tell whether a timer was set; the timers
    // are killed by the IDs they were set with.
    if (m_nTimer1 != 0) KillTimer(QV_TIMER_TRASH);
    if (m_nTimer2 != 0) KillTimer(QV_TIMER_CONNECTIONS);
    m_nTimer1 = 0;
    m_nTimer2 = 0;
    SetStatus(1, nullptr);
    if (m_bTrayIcon) {
        NOTIFYICONDATAW icon{};
        icon.cbSize = sizeof icon;
        // Windows knows the icon by window handle and ID together, so both must match those given
        // in ShowTrayIcon, and the icon must go while the handle is still valid.
        icon.hWnd = m_hWnd;
        icon.uID = 1;
        Shell_NotifyIconW(NIM_DELETE, &icon);
        m_bTrayIcon = FALSE;
    }
    Default();
}

void COrviWnd::OnClose()
{
    // Closing the main window ends the program in order: the loop ends and the shut-down destroys
    // the window.
    PostQuitMessage(0);
}

BOOL COrviWnd::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    switch (message) {
    case WM_PREVIEW_JOB_EVENT:
        // Only these six events are handled here; another value under the same message number goes
        // on to the base class.
        if (wParam != QVEMF_EVENT_STOP_PRESSED && wParam != QVEMF_EVENT_WRITE_COMPLETE &&
            wParam != QVEMF_EVENT_WRITE_ERROR && wParam != QVEMF_EVENT_PRINTED && wParam != QVEMF_EVENT_FAILED &&
            wParam != QVEMF_EVENT_VIEW_CLOSED) {
            break;
        }
        OnPreviewJobEvent(wParam, lParam);
        if (result != nullptr) *result = 0;
        return TRUE;
    case WM_CONFIG_SHEET_RELOAD:
        // A new sheet at the same page reads the values afresh; edits not confirmed are dropped.
        if (m_pSheet) {
            const int page = m_pSheet->GetActiveIndex();
            // The old sheet must be gone first: OpenConfigSheet returns at once while one is held.
            // The page index is read before that, and a negative one becomes the first page.
            m_pSheet.reset();
            OpenConfigSheet(page < 0 ? 0 : page);
        }
        if (result != nullptr) *result = 0;
        return TRUE;
    case WM_TRAY_CALLBACK:
        OnTrayCallback(lParam);
        if (result != nullptr) *result = 0;
        return TRUE;
    case WM_CONFIG_SHEET_CLOSED:
        OnConfigSheetClosed(wParam);
        break;
    case WM_PROPERTY_REQUEST_DONE:
        if (COrvclntAppImp* core = Core()) core->NotifyPropertyRequestFinished(static_cast<int>(lParam));
        break;
    case WM_COMMAND:
        // The low word of wParam carries the command number. A command that OnMenuCommand does not
        // know is left to the base class.
        if (OnMenuCommand(LOWORD(static_cast<DWORD>(wParam)))) {
            if (result != nullptr) *result = 0;
            return TRUE;
        }
        break;
    case WM_SYSCOMMAND:
        if (OnSysCommand(wParam)) {
            if (result != nullptr) *result = 0;
            return TRUE;
        }
        break;
    default: break;
    }
    return CWnd::OnWndMsg(message, wParam, lParam, result);
}

void COrviWnd::OnPreviewJobEvent(WPARAM event, LPARAM job)
{
    COrvclntAppImp* core = Core();
    const auto handle = static_cast<UINT_PTR>(job);
    CVuVove* preview = core != nullptr ? core->GetConnectionContext().Preview() : nullptr;
    // The connection that shows the job gets the first chance to stop it. Only if the core finds
    // none, or there is no core, is the job closed directly in the preview component.
    auto stopOrClose = [&](int code) {
        if (core != nullptr && core->StopPrintPressed(handle, code)) return;
        // No connection shows that job any more: the component still holds it.
        if (preview != nullptr) preview->QVEMFCloseJob(reinterpret_cast<HANDLE>(handle));
    };
    switch (event) {
    case QVEMF_EVENT_STOP_PRESSED:
        stopOrClose(static_cast<int>(QVEMF_EVENT_STOP_PRESSED));
        // Posted rather than called, so the stop is finished first. The message comes back through
        // OnWndMsg and reaches the default branch, which reports the job to the core as a failed
        // write.
        PostMessage(WM_PREVIEW_JOB_EVENT, QVEMF_EVENT_WRITE_ERROR, job);
        break;
    case QVEMF_EVENT_VIEW_CLOSED:
        QV_TRACE(4, "COrviWnd::OnWndMsg", "Got WM_QUIT. closing CloseVuVoveJobView %p", reinterpret_cast<void*>(handle));
        // The view is closed before the job it shows. The follow-up message then reports the write
        // as complete, unlike a pressed stop, which reports an error.
        if (preview != nullptr) preview->QVEMFCloseView(reinterpret_cast<HANDLE>(handle));
        stopOrClose(static_cast<int>(QVEMF_EVENT_VIEW_CLOSED));
        PostMessage(WM_PREVIEW_JOB_EVENT, QVEMF_EVENT_WRITE_COMPLETE, job);
        break;
    default:
        if (core != nullptr) core->ProcessAsynchronousWriteResult(handle, static_cast<UINT>(event));
        break;
    }
}

void COrviWnd::OnTrayCallback(LPARAM what)
{
    if (what == QV_TRAY_OPEN_CONFIG) {
        // A sheet that is already open is shown and brought forward instead of being made again,
        // so unconfirmed edits in it stay.
        if (m_pSheet) {
            m_pSheet->ShowWindow(SW_SHOWNORMAL);
            SetForegroundWindow(m_pSheet->m_hWnd);
            return;
        }
        if (!ReadRmtConf(nullptr)) {
            QVMessageBox(ProgramString(IDS_SERVICE_NOT_RUNNING),
                         nullptr, MB_SYSTEMMODAL | MB_ICONERROR, IDOK, TRUE);
            PostQuitMessage(QV_QUIT_SERVICE_UNREACHABLE);
        }
        OpenConfigSheet(0);
    } else if (what == QV_TRAY_SHOW_MENU) {
        ShowTrayMenu();
    }
}

// With OK and no GUI target the configuration is saved on this computer; with OK and a target it
// is sent there; any other way of closing saves nothing. The sheet is then taken down in each of
// these cases.
void COrviWnd::OnConfigSheetClosed(WPARAM how)
{
    COrvclntAppImp* core = Core();
    if (core == nullptr) return;
    if (how == QV_SHEET_OK && core->GetGUITarget().IsEmpty()) {
        BOOL saved = FALSE;
        {
            CSingleLock lock(&core->m_csConfig, TRUE);
            CFullConfiguration* config = core->GetConfig();
            CPrinterList* printers = core->GetConnectionContext().Printers();
            // The order matters: the printers are saved only after the configuration was saved. A
            // missing printer list counts as success, a missing configuration as failure.
            saved = config != nullptr && config->Save() && (printers == nullptr || printers->SaveToRegistryAndNotify());
        }
        // The box runs a loop of its own: the configuration lock is let go first.
        if (!saved) {
            QVMessageBox(ProgramString(IDS_COULD_NOT_WRITE_CONFIG), ProgramString(IDS_ERROR), MB_ICONERROR, IDOK, TRUE);
        }
    } else if (how == QV_SHEET_OK) {
        SaveConfiguration();
    }
    if (m_pSheet) {
        if (m_pSheet->m_hWnd != nullptr) {
            m_pSheet->ShowWindow(SW_HIDE);
            m_pSheet->ShowWindow(SW_MINIMIZE);
            m_pSheet->DestroyWindow();
        }
        m_pSheet.reset();
    }
    // A configuration instance exists for its sheet, so the message loop ends with it; other modes
    // keep running.
    if (core->IsConfigurationMode()) PostQuitMessage(0);
}

BOOL COrviWnd::OnSysCommand(WPARAM command)
{
    // Windows uses the low four bits of a system command for itself, so they are masked off before
    // the comparison: 0xF063 still counts as SC_CLOSE. The program's own two commands are compared
    // whole.
    switch (command & 0xFFF0) {
    case SC_CLOSE:
        PostQuitMessage(0);
        return TRUE;
    default: break;
    }
    if (command == IDM_CONFIGURE) {
        OpenConfigSheet(0);
        return TRUE;
    }
    if (command == IDM_ABOUTBOX) {
        CAboutDlg about(&COrviWnd::AboutVersionText, this);
        about.DoModal();
        return TRUE;
    }
    return FALSE;
}

// Gives an empty text when there is no core, no configuration or no version information in it.
CString COrviWnd::AboutVersionText()
{
    COrvclntAppImp* core = Core();
    CFullConfiguration* config = core != nullptr ? core->CreateConfiguration() : nullptr;
    if (config == nullptr || !config->m_pModVer) return CString();
    return config->m_pModVer->GetClientVersionText();
}

void COrviWnd::OnCtxAbout()
{
    if (!m_pAboutDlg) {
        auto about = std::make_unique<CAboutDlg>(&COrviWnd::AboutVersionText, this);
        if (!about->Create(IDD_ABOUTBOX, this)) return;
        // The dialog is kept only once its window exists, so after a failed creation the next
        // command tries again.
        m_pAboutDlg = std::move(about);
    }
    // The zeros for place and size are ignored because of the flags; the call only puts the dialog
    // above other windows without activating it.
    m_pAboutDlg->SetWindowPos(HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    m_pAboutDlg->ShowWindow(SW_SHOW);
    ::SetFocus(m_pAboutDlg->GetDlgItem(IDOK));
}

BOOL COrviWnd::OnMenuCommand(WORD command)
{
    switch (command) {
    case ID_CTX_ABOUT: OnCtxAbout(); return TRUE;
    case ID_CTX_CONFIGURE:
        if (!ReadRmtConf(nullptr)) {
            QVMessageBox(ProgramString(IDS_SERVICE_NOT_RUNNING), nullptr, MB_SYSTEMMODAL | MB_ICONERROR, IDOK, TRUE);
            PostQuitMessage(0);
        }
        OpenConfigSheet(0);
        return TRUE;
    case ID_CTX_RELOAD_PRINTERS:
        if (!ReReadPrinterConf()) QVMessageBox(ProgramString(IDS_RELOAD_PRINTERS_FAILED), nullptr, MB_OK, IDOK, TRUE);
        return TRUE;
    case ID_CTX_LOGIN: OnCtxLogin(); return TRUE;
    case ID_CTX_LOGOUT: OnCtxLogout(); return TRUE;
    // Taken without any effect; ShowTrayMenu removes this item before the menu is shown.
    case ID_CTX_CLOSE: return TRUE;
    default: return FALSE;
    }
}

// Returns TRUE on each path, even when the sheet could not be created, so a caller that needs to
// know must ask GetConfigSheet.
BOOL COrviWnd::OpenConfigSheet(int page)
{
    if (m_pSheet) return TRUE;
    CString caption = ProgramString(IDS_SHEET_CAPTION);
    COrvclntAppImp* core = Core();
    if (core != nullptr && core->m_bGUIMode) {
        caption += u": " + core->GetGUITarget();
    } else if (core != nullptr) {
        CString client;
        {
            // The text is copied out under the lock, which is released before the sheet is built.
            CSingleLock lock(&core->m_csConfig, TRUE);
            if (CFullConfiguration* config = core->GetConfig(); config != nullptr && config->m_pModVer) {
                client = config->m_pModVer->GetClientTypeText();
            }
        }
        if (!client.IsEmpty()) caption += u" " + ProgramString(IDS_FOR) + u" " + client;
    }
    auto sheet = std::make_unique<CParameterProps>(caption, this, 0);
    if (!sheet->Create(this)) {
        QV_TRACE(1, "COrviWnd::OpenConfigSheet", "the configuration sheet could not be created (error %u)", GetLastError());
        return TRUE;
    }
    // Remembered before anyone can edit the pages. If the sheet opens with port 4000 and the
    // person changes it to 5000, SaveConfiguration still writes to 4000, where the service was set
    // to listen.
    m_nSheetPort = sheet->GetTargetPort();
    if (page > 0) sheet->SetActivePage(page);
    m_pSheet = std::move(sheet);
    return TRUE;
}

CRemoteConfClient* COrviWnd::RemoteConf()
{
    COrvclntAppImp* core = Core();
    if (core == nullptr) return nullptr;
    // Made at first need and kept for later exchanges. It is built on the core's connection
    // context, so there is none without a core.
    if (!m_pRemoteConf) m_pRemoteConf = std::make_unique<CRemoteConfClient>(core->GetConnectionContext());
    return m_pRemoteConf.get();
}

BOOL COrviWnd::ReadRmtConf(LPCWSTR address)
{
    COrvclntAppImp* core = Core();
    CString target = address != nullptr ? CString(address) : CString();
    // A given address wins over the GUI target; the target's port is used for either. With neither
    // address there is nothing to read, and that counts as success.
    if (target.IsEmpty() && core != nullptr) target = core->m_strGUITargetAddress;
    if (target.IsEmpty()) return TRUE;
    CRemoteConfClient* client = RemoteConf();
    return client != nullptr && client->ReadRmtConf(target, core->m_nGUITargetPort) ? TRUE : FALSE;
}

void COrviWnd::SaveConfiguration()
{
    COrvclntAppImp* core = Core();
    CRemoteConfClient* client = RemoteConf();
    // RemoteConf gives null when there is no core, so the first test also guards the use of the
    // core in the second.
    if (client == nullptr || !client->WriteRmtConf(core->m_strGUITargetAddress, m_nSheetPort)) {
        QVMessageBox(ProgramString(IDS_COULD_NOT_SAVE_CONFIG), nullptr, MB_SYSTEMMODAL | MB_ICONERROR, IDOK, TRUE);
    }
}

BOOL COrviWnd::SendReReadPrinterConf(LPCWSTR address, DWORD port)
{
    CRemoteConfClient* client = RemoteConf();
    return client != nullptr && client->SendReReadPrinterConf(CString(address), port) ? TRUE : FALSE;
}

// The result tells whether the request could be sent, not whether the configuration was read back
// afterwards.
BOOL COrviWnd::ReReadPrinterConf()
{
    COrvclntAppImp* core = Core();
    if (core == nullptr) return FALSE;
    // Copied before any network exchange, so the configuration lock is not held while the request
    // is sent.
    const DWORD port = ConfiguredPort();
    if (!core->m_strGUITargetAddress.IsEmpty()) {
        if (!SendReReadPrinterConf(core->m_strGUITargetAddress, port)) return FALSE;
        ReadRmtConf(nullptr);
        return TRUE;
    }
    const BOOL sent = SendReReadPrinterConf(kLocalService, port);
    // Only a configuration instance reads the local service's configuration back. If that fails,
    // its own printer list is initialized again instead, so it does not depend on the service's
    // answer.
    if (sent && core->IsConfigurationMode() && !ReadRmtConf(kLocalService)) {
        if (CPrinterList* printers = core->GetConnectionContext().Printers()) printers->Initialize(nullptr, FALSE);
    }
    return sent;
}

DWORD COrviWnd::ConfiguredPort()
{
    COrvclntAppImp* core = Core();
    if (core == nullptr) return 0;
    CConnectionContext& context = core->GetConnectionContext();
    // The configuration is looked up and its port read under one lock; 0 stands for a missing core
    // or configuration.
    CSingleLock lock(&context.ConfigLock(), TRUE);
    const CFullConfiguration* config = context.Config();
    return config != nullptr ? config->m_nPort : 0;
}
