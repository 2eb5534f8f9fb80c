// The program's hidden main window. It is the target of the messages that the run-time core, the
// protocol objects, the property-request workers and the preview component send to the thread of the
// message loop; it owns the two timers that drive the connection passes and the print-to-format
// queue; and it offers the lower layers the message box routine and the connection indicator.
//
// The window is a message-only window: no other process can find it or post to it, so the messages
// that stop the program, save the configuration or open the configuration pages come only from this
// process. All handlers run on the thread that created the window.
#pragma once

#include <atomic>
#include <memory>

#include "classlib/Wnd.h"
#include "foundation/services/AppServices.h"
#include "foundation/ui/MainWindowMessages.h"
#include "shell/AboutDlg.h"
#include "shell/ParameterProps.h"
#include "shell/RemoteConfClient.h"

// Timer IDs: the trash-and-reconnect pass with the print-to-format queue, and the pool's clean-up and
// refill (only with the connection service). Other IDs are the property requests' time-outs.
constexpr UINT_PTR QV_TIMER_TRASH = 1;
constexpr UINT_PTR QV_TIMER_CONNECTIONS = 2;
// Every fifth tick of timer 1 deletes the temporary files of printed jobs; the others print.
constexpr unsigned QV_DELETE_TICK_PERIOD = 5;

// System-menu commands.
constexpr WPARAM IDM_CONFIGURE = 101;
constexpr WPARAM IDM_ABOUTBOX = 0xE140;
constexpr WPARAM SC_CLOSE = 0xF060;

// Commands of the tray menu (menu 197).
constexpr WORD ID_CTX_ABOUT = 32771;
constexpr WORD ID_CTX_CONFIGURE = 32772;
constexpr WORD ID_CTX_CLOSE = 32773;
constexpr WORD ID_CTX_RELOAD_PRINTERS = 32776;
constexpr WORD ID_CTX_LOGIN = 32780;
constexpr WORD ID_CTX_LOGOUT = 32781;
constexpr UINT IDR_TRAY_MENU = 197;
// The cloud login's menus, as GetLoginMenuId names them: login offered, or logout.
constexpr UINT IDR_LOGIN_MENU = 32783;
constexpr UINT IDR_LOGOUT_MENU = 32784;

class COrviWnd : public CWnd, public CMainWindowServices {
public:
    // The window serves the process from construction to destruction.
    COrviWnd();
    COrviWnd(const COrviWnd&) = delete;
    COrviWnd& operator=(const COrviWnd&) = delete;
    ~COrviWnd() override;

    // Creates the hidden window on the calling thread. FALSE when it cannot be created.
    BOOL Create();
    // In a process that shows its dialogs on the desktop page: the tray icon there, whose menu (197)
    // a person opens with a right click; the service has no desktop and no icon.
    void ShowTrayIcon();

    // Every text reaches the trace log. A box is shown only in the interactive modes (configuration,
    // /GUI, or while the pages ask about a change for the service) and not with /q; outside them a text
    // marked MB_SERVICE_NOTIFICATION goes to the event log and to the standard error of the service.
    // Without a box the default result comes back. The report flag is kept for the callers' sake.
    int QVMessageBox(LPCWSTR text, LPCWSTR caption, UINT type, int defaultResult, BOOL report = TRUE) override;
    int GetConnectionState() const override { return m_nConnState.load(); }

    // Indicator 1 = connected to the connection service. The connection text belongs to a notification
    // icon, which this window does not show. TRUE.
    BOOL SetStatus(int indicator, LPCWSTR stateText = nullptr, LPCWSTR connectionText = nullptr) override;
    void UpdateConnStatus(int indicator, LPCWSTR stateText);

    // Timer 1 every TrashInterval seconds and, with the connection service, timer 2 every
    // ConnectionCleanupInterval seconds; an interval of 0 counts as one second. TRUE when every timer
    // asked for is set.
    BOOL StartTimers();
    // The timer period for a configured number of seconds: at least one second, at most what a timer
    // takes.
    static UINT TimerPeriod(DWORD seconds);

    // Opens the configuration pages once, at that page. TRUE.
    BOOL OpenConfigSheet(int page);
    // The open configuration sheet, or null.
    CParameterProps* GetConfigSheet() const { return m_pSheet.get(); }
    // The configuration of the GUI target (or of `address`) read over TCP at the GUI target port into
    // the core's configuration; TRUE at once without a target.
    BOOL ReadRmtConf(LPCWSTR address);
    // The core's configuration written to the GUI target at the port the configuration held when the
    // pages opened; a failure shows its box.
    void SaveConfiguration();
    // Asks the service at address and port to re-read its printers, without waiting for its answer.
    BOOL SendReReadPrinterConf(LPCWSTR address, DWORD port);
    // Asks the GUI target's service (or this computer's) to re-read its printers and reads its
    // configuration again.
    BOOL ReReadPrinterConf();
    // The remote configuration exchanges (made with the core's context when first needed), for tests
    // to set their time limits; null without a core.
    CRemoteConfClient* RemoteConf();

    // ---- The cloud print service (OrviWndCloud.cpp)

    // Closes the outgoing connections and builds them again.
    BOOL ReconnectOutConnection();
    // 0 without a current thread or while another indicator than 1 or 0 is set, 2 connected
    // (indicator 1); else from the cloud connections: 1 when one of them reports a client error (an
    // HTTP status 400-499), 3 otherwise.
    int GetCloudConnectionState();
    // The state as text: "Connected: " and the cloud environment, "Not connected" (with the
    // connections' error texts, at most 64 characters), or "Connecting...".
    CString GetCloudStatusText();
    // The menu to show: 32783 (Login, Close) without a stored access token, else 32784 (Logout, Close).
    UINT GetLoginMenuId();
    // The login tool's login or logout, then the user side is told (command 1).
    void ExternalLoginAndNotify();
    void ExternalLogoutAndNotify();

    UINT_PTR GetTimer1() const { return m_nTimer1; }
    UINT_PTR GetTimer2() const { return m_nTimer2; }

protected:
    BOOL PreCreateWindow(CREATESTRUCTW& cs) override;
    BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
    void OnTimer(UINT_PTR id) override;
    void OnDestroy() override;
    void OnClose() override;

    // One step of the print-to-format queue: the deletion of printed jobs' temporary files, or the
    // printing of the next queued file.
    virtual void RunPrintQueueStep(BOOL deleteTempFiles);

private:
    void OnPreviewJobEvent(WPARAM event, LPARAM job);
    void OnTrayCallback(LPARAM what);
    void OnConfigSheetClosed(WPARAM how);
    BOOL OnSysCommand(WPARAM command);
    // The tray menu's commands; FALSE for another command.
    BOOL OnMenuCommand(WORD command);
    void OnCtxAbout();
    // Menu 197 without its close item, at the pointer, its login item replaced by "L&ogout" while an
    // access token is stored (GetLoginMenuId); a choice comes as WM_COMMAND.
    void ShowTrayMenu();
    // The cloud login tool's login or logout, and the service is told (OrviWndCloud.cpp).
    void OnCtxLogin();
    void OnCtxLogout();
    // The core's configuration's Port (0 without one).
    static DWORD ConfiguredPort();
    // The client's version text of the core's configuration, for the About dialog.
    static CString AboutVersionText();

    // The modeless About dialog, made once.
    std::unique_ptr<CAboutDlg> m_pAboutDlg;
    std::unique_ptr<CRemoteConfClient> m_pRemoteConf;
    // The modeless configuration sheet while it is open.
    std::unique_ptr<CParameterProps> m_pSheet;
    // The configuration's Port when the pages opened: where their result is saved.
    DWORD m_nSheetPort = 0;

    // Cloud connection threads set it while the archive writer reads it.
    std::atomic<int> m_nConnState{0};
    UINT_PTR m_nTimer1 = 0;
    UINT_PTR m_nTimer2 = 0;
    // Ticks of timer 1 since the timers started.
    unsigned m_nTrashTicks = 0;
    // The icon shown on the desktop page, in the modes that show dialogs.
    BOOL m_bTrayIcon = FALSE;
};
