/*
 * Shows the service's state in a notification-area icon and turns the icon's menu into callbacks.
 * Initialisation takes the single-instance mutex, fills the shared Proxy, makes the hidden window
 * and starts the reader thread. That thread copies the record out of the section about once a
 * second, leaves status and text in the Proxy and posts WM_SVC_STATUS; the window's thread then
 * updates the icon from there. Side::lock guards the thread, its flag and the mutex, Proxy::lock
 * what the window and the reader share.
 */
#include "shell/svc_status_notifier.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/log/DebugLog.h"
#include "platform/Error.h"
#include "platform/FileMapping.h"
#include "platform/MessageBox.h"
#include "platform/ShellNotify.h"
#include "platform/Sync.h"
#include "platform/System.h"
#include "shell/OrvclntStrings.h"
#include "shell/svc_status_notification.h"
#include "shell/svc_status_side.h"

namespace cln_svc_ipc {
namespace {

using detail::CKernelHandle;
using detail::CViewHandle;
using detail::kWaitMs;
using detail::Side;

// The proxy window's state: what 32770 loads and what 32771 shows.
struct Proxy {
    // Guards the members below, except loginRunning, which is atomic and is used without it.
    std::mutex lock;
    HWND window = nullptr;
    HINSTANCE instance = nullptr;
    NotificationIcons iconIds;
    NotifierCallbacks callbacks;
    std::u16string tip;
    HICON icons[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    WORD status = 0;
    std::u16string text;
    std::thread login;
    std::atomic<bool> loginRunning{false};
};

// Made on first use and never deleted, so a reader or login thread still running while the process
// exits does not meet a destroyed object.
Proxy& ProxyState()
{
    static Proxy* proxy = new Proxy;
    return *proxy;
}

// A copy of the record taken out of a view, so that what is checked is what is used even while
// someone who ignores the semaphore writes into the section.
bool CopyRecord(const void* view, std::vector<BYTE>& record)
{
    if (view == nullptr || platform::sections::ViewSize(view) < kRecordSize) return false;
    record.assign(static_cast<const BYTE*>(view), static_cast<const BYTE*>(view) + kRecordSize);
    return true;
}

// Cuts the tip to leave room for the terminator: in a field of 128 units, a tip of 200 keeps its
// first 127.
void FillTip(NOTIFYICONDATAW& data, const std::u16string& tip)
{
    const std::size_t count = std::min(tip.size(), std::size(data.szTip) - 1);
    std::memcpy(data.szTip, tip.data(), count * sizeof(char16_t));
    data.szTip[count] = 0;
}

NOTIFYICONDATAW IconData(HWND window)
{
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = window;
    data.uID = kIconId;
    return data;
}

BOOL AddIcon(HWND window)
{
    Proxy& proxy = ProxyState();
    NOTIFYICONDATAW data = IconData(window);
    // NIM_ADD fails for a window and id that already have an icon, and this runs again on
    // WM_DPICHANGED. The first time there is nothing to delete, so the result is ignored.
    Shell_NotifyIconW(NIM_DELETE, &data);
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    data.uCallbackMessage = WM_SVC_NOTIFYICON;
    std::u16string tip;
    {
        std::lock_guard<std::mutex> hold(proxy.lock);
        data.hIcon = proxy.icons[0];
        tip = proxy.tip;
    }
    FillTip(data, tip);
    if (!Shell_NotifyIconW(NIM_ADD, &data)) {
        QV_TRACE(QV_TRACE_ERROR, "WndProc", "Could not add notification icon to tray: %d", static_cast<int>(GetLastError()));
        return FALSE;
    }
    data.uVersion = NOTIFYICON_VERSION_4;
    // The version belongs to the icon just added and has to be set after each add. ShowMenu and
    // WndProc rely on version 4 for the point in wParam and the event in the low word of lParam.
    Shell_NotifyIconW(NIM_SETVERSION, &data);
    return TRUE;
}

void LoadIcons()
{
    Proxy& proxy = ProxyState();
    std::lock_guard<std::mutex> hold(proxy.lock);
    for (HICON& icon : proxy.icons) {
        if (icon != nullptr) DestroyIcon(icon);
        icon = nullptr;
    }
    for (int i = 0; i < 5; ++i) {
        const UINT id = proxy.iconIds.icons[i];
        // Resource numbers have 16 bits; an id of 0 or above 0xFFFF leaves its icon null.
        if (id != 0 && id <= 0xFFFF)
            LoadIconMetric(proxy.instance, MAKEINTRESOURCEW(static_cast<WORD>(id)), LIM_SMALL, &proxy.icons[i]);
    }
}

void ShowStatus(HWND window)
{
    Proxy& proxy = ProxyState();
    NOTIFYICONDATAW data = IconData(window);
    data.uFlags = NIF_ICON;
    std::u16string text;
    {
        std::lock_guard<std::mutex> hold(proxy.lock);
        // Statuses 1 to 3 pick the icon of the same index; 0 or 7, for example, picks icon 4. Icon
        // 0 is set by AddIcon alone and stays until the first status arrives.
        const int index = proxy.status >= 1 && proxy.status <= 3 ? proxy.status : 4;
        data.hIcon = proxy.icons[index];
        text = proxy.text;
    }
    // With an empty text NIF_TIP stays unset and the shell keeps the tip it has.
    if (!text.empty()) {
        data.uFlags |= NIF_TIP | NIF_SHOWTIP;
        FillTip(data, text);
    }
    Shell_NotifyIconW(NIM_MODIFY, &data);
}

// The callback is copied under the lock and called without it: the lock is not recursive, so a
// callback that asked GetProxyWindow would otherwise block itself.
void ShowMenu(HWND window, WPARAM wParam)
{
    Proxy& proxy = ProxyState();
    std::function<UINT()> menuId;
    HINSTANCE instance = nullptr;
    {
        std::lock_guard<std::mutex> hold(proxy.lock);
        menuId = proxy.callbacks.menuId;
        instance = proxy.instance;
    }
    if (!menuId) return;
    const UINT id = menuId();
    if (id == 0 || id > 0xFFFF) return;
    HMENU menu = LoadMenuW(instance, MAKEINTRESOURCEW(static_cast<WORD>(id)));
    if (menu == nullptr) return;
    if (HMENU popup = GetSubMenu(menu, 0)) {
        // The icon's version 4 callback gives the point in wParam: x in the low word, y in the high.
        const int x = static_cast<short>(LOWORD(static_cast<DWORD>(wParam)));
        // The cast to short keeps the sign, which monitors above or left of the primary one need:
        // a high word of 0xFF9C is y = -100.
        const int y = static_cast<short>(HIWORD(static_cast<DWORD>(wParam)));
        const UINT align = GetSystemMetrics(SM_MENUDROPALIGNMENT) != 0 ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
        // Without the foreground window the menu would not close when the user clicks elsewhere.
        SetForegroundWindow(window);
        TrackPopupMenu(popup, align | TPM_RIGHTBUTTON, x, y, 0, window, nullptr);
    }
    DestroyMenu(menu);
}

// The flag goes from false to true in one step, so a second click while a login runs is dropped.
// The login thread clears it as its last act, yet its thread object stays joinable; it is joined
// before the new one is assigned, since assigning over a joinable std::thread ends the program.
void StartLogin()
{
    Proxy& proxy = ProxyState();
    bool expected = false;
    if (!proxy.loginRunning.compare_exchange_strong(expected, true)) return;
    std::function<void()> login;
    std::thread finished;
    {
        std::lock_guard<std::mutex> hold(proxy.lock);
        login = proxy.callbacks.onLogin;
        finished = std::move(proxy.login);
    }
    if (finished.joinable()) finished.join();
    std::lock_guard<std::mutex> hold(proxy.lock);
    proxy.login = std::thread([login] {
        if (login) login();
        ProxyState().loginRunning = false;
    });
}

// Copies the chosen callback under the lock and runs it without, on the window's thread, so a slow
// callback holds up the icon and its menu.
void Call(std::function<void()> NotifierCallbacks::*which)
{
    std::function<void()> callback;
    {
        std::lock_guard<std::mutex> hold(ProxyState().lock);
        callback = ProxyState().callbacks.*which;
    }
    if (callback) callback();
}

}  // namespace

namespace detail {

Side& Notifier()
{
    static Side* side = new Side;
    return *side;
}

// The reader is stopped first, then a login is waited for, however long its callback takes. When
// the login callback itself gets here, its thread cannot join itself and stays in the Proxy.
void StopNotifier()
{
    StopSide(Notifier());
    Proxy& proxy = ProxyState();
    std::thread login;
    {
        std::lock_guard<std::mutex> hold(proxy.lock);
        if (proxy.login.joinable() && proxy.login.get_id() != std::this_thread::get_id()) login = std::move(proxy.login);
    }
    if (login.joinable()) login.join();
}

}  // namespace detail

using detail::Notifier;

BOOL InitializeServiceStatusNotifications(HINSTANCE instance, const NotificationIcons& icons,
                                          const NotifierCallbacks& callbacks, const std::u16string& tip)
{
    Side& side = Notifier();
    {
        std::lock_guard<std::mutex> hold(side.lock);
        // A mutex can be taken again by the thread that holds it, so the wait below would not
        // notice a second call on the same thread; this check does.
        if (side.mutex != nullptr) {
            QV_TRACE(QV_TRACE_WARNING, "InitializeServiceStatusNotifications",
                     "Could not create mutex '%s'. Probably another instance is running...", kMutexName);
            return FALSE;
        }
    }
    // The named mutex's file outlives its holders here, so "exists" says nothing: an instance is one
    // that holds the mutex, and one that is held elsewhere cannot be taken at once.
    CKernelHandle mutex(CreateMutexW(nullptr, FALSE, kMutexName));
    if (mutex == nullptr) {
        QV_TRACE(QV_TRACE_WARNING, "InitializeServiceStatusNotifications", "Could not create mutex '%s'. Last error: %d",
                 kMutexName, static_cast<int>(GetLastError()));
        return FALSE;
    }
    const DWORD taken = WaitForSingleObject(mutex, 0);
    // WAIT_ABANDONED means the last holder's thread ended without releasing; the mutex now belongs
    // to this thread, so starting goes on. Ownership is per thread, so only this thread can
    // release it later.
    if (taken != WAIT_OBJECT_0 && taken != WAIT_ABANDONED) {
        QV_TRACE(QV_TRACE_WARNING, "InitializeServiceStatusNotifications",
                 "Could not create mutex '%s'. Probably another instance is running...", kMutexName);
        return FALSE;
    }

    Proxy& proxy = ProxyState();
    {
        std::lock_guard<std::mutex> hold(proxy.lock);
        proxy.instance = instance;
        proxy.iconIds = icons;
        proxy.callbacks = callbacks;
        proxy.tip = tip;
        proxy.status = 0;
        proxy.text.clear();
    }
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = &WndProc;
    windowClass.hInstance = instance;
    if (icons.classIcon != 0 && icons.classIcon <= 0xFFFF)
        LoadIconMetric(instance, MAKEINTRESOURCEW(static_cast<WORD>(icons.classIcon)), LIM_LARGE, &windowClass.hIcon);
    windowClass.lpszClassName = kProxyClass;
    WNDCLASSW existing{};
    // The class outlives its windows, so a later start in the same process finds it registered. A
    // failed registration shows up as a null window below.
    if (!GetClassInfoW(instance, kProxyClass, &existing)) RegisterClassW(&windowClass);
    HWND window = CreateWindowExW(0, kProxyClass, kProxyTitle, WS_OVERLAPPED | WS_MINIMIZEBOX, 0, 0, 0, 0, nullptr,
                                  nullptr, instance, nullptr);
    if (window == nullptr) {
        ReleaseMutex(mutex);
        return FALSE;
    }
    ShowWindow(window, SW_SHOWMINIMIZED);
    ShowWindow(window, SW_HIDE);
    {
        std::lock_guard<std::mutex> hold(proxy.lock);
        proxy.window = window;
    }
    // Sent, not posted: the icons are loaded and the icon is added before the reader starts and
    // can post a status for it. LoadIcons takes proxy.lock, so it must not be held here.
    SendMessageW(window, WM_SVC_INIT, 0, 0);

    std::lock_guard<std::mutex> hold(side.lock);
    // The local holder leaves the chain under the side's lock, so that from here on the side's holder
    // alone owns the mutex and a stop on another thread never meets a chain in the middle of a change.
    side.mutex = mutex;
    mutex = nullptr;
    if (!side.thread.joinable()) {
        // Set before the thread starts, because Pause returns false, and ends the loop, while run
        // is false.
        side.run = true;
        side.thread = std::thread(&notifier_thread_run, window);
    }
    return TRUE;
}

HWND GetProxyWindow()
{
    std::lock_guard<std::mutex> hold(ProxyState().lock);
    return ProxyState().window;
}

// Pauses before each reading, so the first status comes about a second after the start. Each
// reading begins with status 0 and no text; a missing semaphore, section or valid record leaves
// them so, and the text for a service that is not running takes their place.
void notifier_thread_run(HWND window)
{
    Side& side = Notifier();
    Proxy& proxy = ProxyState();
    while (side.Pause()) {
        WORD status = 0;
        std::u16string text;
        // Opening the semaphore: the named semaphore of this platform is made when missing, and what
        // tells a running service is its section.
        const CKernelHandle semaphore(CreateSemaphoreW(nullptr, 1, 1, kSemaphoreName));
        const DWORD waited = semaphore != nullptr ? WaitForSingleObject(semaphore, kWaitMs) : WAIT_FAILED;
        if (waited == WAIT_OBJECT_0) {
            std::vector<BYTE> record;
            if (const CKernelHandle section(OpenFileMappingW(FILE_MAP_READ, FALSE, kSectionName)); section != nullptr) {
                const CViewHandle view(MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0));
                if (!CopyRecord(view, record)) record.clear();
            }
            ReleaseSemaphore(semaphore, 1, nullptr);
            ServiceStatus read;
            // Time stamp 0 is the blank record the provider writes when it makes the section; it
            // counts as no status yet.
            if (!record.empty() && ReadStatusRecord(record.data(), record.size(), read) && read.timeStamp != 0) {
                status = read.status;
                text = std::move(read.text);
            }
        } else {
            QV_TRACE(QV_TRACE_ERROR, "notifier_thread_run",
                     "Could not wait for semaphore. Can not read service status... Service might be offline or semaphore is in invalid state or blocked... (%d)",
                     static_cast<int>(waited));
        }
        if (status == 0 && text.empty()) text = ProgramString(IDS_STATUS_SERVICE_NOT_RUNNING).Str();
        {
            std::lock_guard<std::mutex> hold(proxy.lock);
            proxy.status = status;
            proxy.text = std::move(text);
        }
        // Posted, so this thread never waits for the window's thread. With SendMessageW, a stop on
        // the window's thread would join a thread that waits for that same window.
        PostMessageW(window, WM_SVC_STATUS, status, 0);
    }
}

LRESULT WndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_SVC_INIT:
        LoadIcons();
        AddIcon(window);
        return 0;
    case WM_SVC_STATUS:
        ShowStatus(window);
        return 0;
    case WM_SVC_NOTIFYICON:
        if (LOWORD(static_cast<DWORD>(lParam)) == WM_CONTEXTMENU) ShowMenu(window, wParam);
        else if (LOWORD(static_cast<DWORD>(lParam)) == NIN_BALLOONUSERCLICK)
            MessageBoxW(window, u"The user clicked on the balloon.", u"User click", MB_OK);
        return 0;
    case WM_COMMAND:
        switch (LOWORD(static_cast<DWORD>(wParam))) {
        case ID_SVC_STATUS:
            Call(&NotifierCallbacks::onStatus);
            break;
        case ID_SVC_LOGOUT:
            Call(&NotifierCallbacks::onLogout);
            break;
        case ID_SVC_CLOSE:
            Call(&NotifierCallbacks::onClose);
            DestroyWindow(window);
            break;
        case ID_SVC_LOGIN:
            StartLogin();
            break;
        default:
            break;
        }
        return 0;
    case WM_DPICHANGED:
        // The icon is added afresh with the starting icon and tip; the next WM_SVC_STATUS brings
        // the status back.
        AddIcon(window);
        return 0;
    case WM_DESTROY: {
        NOTIFYICONDATAW data = IconData(window);
        Shell_NotifyIconW(NIM_DELETE, &data);
        {
            std::lock_guard<std::mutex> hold(ProxyState().lock);
            // The comparison keeps the end of an older window from clearing the handle of a newer
            // one.
            if (ProxyState().window == window) ProxyState().window = nullptr;
        }
        PostQuitMessage(0);
        return 0;
    }
    case WM_QUIT:
        StopServiceStatusProviderOrNotifier();
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

}  // namespace cln_svc_ipc

