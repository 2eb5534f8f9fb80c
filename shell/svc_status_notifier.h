// The user side of the status unit: a program of the logged-on user reads the service's state once a
// second and shows it in the notification-area icon of a hidden proxy window, from whose menu the user
// sends commands back (svc_status_notification.h describes the section and its record).
#pragma once

#include <functional>
#include <string>

#include "platform/WinTypes.h"
#include "platform/Window.h"

namespace cln_svc_ipc {

// Messages of the proxy window.
constexpr UINT WM_SVC_NOTIFYICON = 32769;  // the icon's callback
constexpr UINT WM_SVC_INIT = 32770;        // (re)load the icons and put the icon in the area
constexpr UINT WM_SVC_STATUS = 32771;      // show the status the notifier read last

// Menu commands and menus.
constexpr UINT ID_SVC_STATUS = 32771;
constexpr UINT ID_SVC_CLOSE = 32773;
constexpr UINT ID_SVC_LOGIN = 32780;
constexpr UINT ID_SVC_LOGOUT = 32781;
constexpr UINT IDR_MENU_LOGIN = 32783;   // "&Login", "&Close"
constexpr UINT IDR_MENU_LOGOUT = 32784;  // "L&ogout", "&Close"

constexpr UINT kIconId = 1;
inline constexpr const char16_t* kProxyClass = u"QV_clientservice_proxy";
inline constexpr const char16_t* kProxyTitle = u"QV_clientservice_proxy(window)";

// The icons by resource number: the class icon, then the five small ones: [0] shown at first,
// [1] [2] [3] for the statuses 1, 2, 3 and [4] for any other.
struct NotificationIcons {
    UINT classIcon = 0;
    UINT icons[5] = {0, 0, 0, 0, 0};
};

// What the user side's caller does for the menu; unset ones do nothing.
struct NotifierCallbacks {
    std::function<void()> onStatus;  // command 32771
    std::function<void()> onLogin;   // command 32780, on a thread of its own, one at a time
    std::function<void()> onLogout;  // command 32781
    std::function<void()> onClose;   // command 32773, before the window goes
    // The menu to show (IDR_MENU_LOGIN or IDR_MENU_LOGOUT).
    std::function<UINT()> menuId;
};

// User side, on a thread with a message loop: FALSE when another instance runs (the single-instance
// mutex is held) or the window cannot be made. The proxy window belongs to the calling thread.
BOOL InitializeServiceStatusNotifications(HINSTANCE instance, const NotificationIcons& icons,
                                          const NotifierCallbacks& callbacks, const std::u16string& tip);
// The proxy window while the user side runs, else null.
HWND GetProxyWindow();

// The notifier thread's body and the proxy's window procedure.
void notifier_thread_run(HWND window);
LRESULT WndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace cln_svc_ipc
