// The service status notification unit: the service publishes its state in a named shared section
// once a second and carries out the commands it finds there; a program of the logged-on user reads
// the state once a second and shows it in the notification-area icon of a hidden proxy window, from
// whose menu the user sends commands back. Nothing in the program starts either side yet.
//
// The record in the section is written by one process and read by others, so each side copies it out
// of the section under the semaphore and checks every field it uses before it believes it: the size
// of the view, the status text's terminator within its field, and the command against the commands
// this unit knows. Window messages of the proxy carry no pointers: any process of the user can post
// to the window, so what a message stands for is read from this process's own state.
#pragma once

#include <functional>
#include <string>

#include "platform/WinTypes.h"
#include "platform/Window.h"

namespace cln_svc_ipc {

inline constexpr const char16_t* kMutexName = u"Global\\orv32svc-E5399FB4-1124-44B9-B174-75B2F79FDDDB-mut";
inline constexpr const char16_t* kSemaphoreName = u"Global\\orv32svc-E5399FB4-1124-44B9-B174-75B2F79FDDDB-sem";
inline constexpr const char16_t* kSectionName = u"Global\\orv32svc-E5399FB4-1124-44B9-B174-75B2F79FDDDB";

// The status record, little-endian, at the start of the section.
constexpr SIZE_T kRecordSize = 4384;
constexpr SIZE_T kTimeStampOffset = 8;
constexpr SIZE_T kStatusOffset = 16;
constexpr SIZE_T kVersionOffset = 18;
constexpr SIZE_T kVersionChars = 20;
constexpr SIZE_T kTextOffset = 58;
constexpr SIZE_T kTextChars = 2048;
constexpr SIZE_T kCommandOffset = 4154;

// Commands the user side posts. 1: the user's cloud login changed (logged in or out).
constexpr BYTE kCommandLoginChanged = 1;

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

struct ServiceStatus {
    ULONGLONG timeStamp = 0;  // microseconds since 1601 of the last write; 0: never written
    WORD status = 0;
    std::u16string text;
    BYTE command = 0;
};

// FALSE for a record that is too short or whose status text has no terminator in its field.
BOOL ReadStatusRecord(const BYTE* data, SIZE_T size, ServiceStatus& status);
// The whole record; a text longer than its field is cut so that its terminator fits. FALSE when the
// buffer is smaller than a record.
BOOL WriteStatusRecord(BYTE* data, SIZE_T size, const ServiceStatus& status);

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

// Service side.
using StatusCallback = std::function<WORD()>;
using StatusTextCallback = std::function<std::u16string()>;
using CommandCallback = std::function<void(BYTE)>;
void StartServiceStatusProvider(StatusCallback status, StatusTextCallback text, CommandCallback command);

// Any process: hands a command to the service side (only the commands this unit knows).
void PostServiceControlCommand(BYTE command);

// Stops whichever side runs in this process and waits for its thread.
void StopServiceStatusProviderOrNotifier();

// Thread bodies and the proxy's window procedure.
void notification_provider_thread_run(StatusCallback status, StatusTextCallback text, CommandCallback command);
void notifier_thread_run(HWND window);
LRESULT WndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace cln_svc_ipc
