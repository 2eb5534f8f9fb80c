// The notification area, icons and menus in the Windows shape, without a desktop: nothing is shown.
// Shell_NotifyIconW keeps each icon's state (icon, tip, callback message) where tests read it;
// LoadIconMetric gives icon handles that stand for their resource number; LoadMenuW, GetSubMenu and
// TrackPopupMenu keep the menu last tracked, and a tracked menu chooses nothing.
#pragma once

#include <optional>
#include <string>

#include "platform/Resources.h"
#include "platform/Window.h"

constexpr DWORD NIM_ADD = 0x00000000;
constexpr DWORD NIM_MODIFY = 0x00000001;
constexpr DWORD NIM_DELETE = 0x00000002;
constexpr DWORD NIM_SETVERSION = 0x00000004;

constexpr UINT NIF_MESSAGE = 0x00000001;
constexpr UINT NIF_ICON = 0x00000002;
constexpr UINT NIF_TIP = 0x00000004;
constexpr UINT NIF_SHOWTIP = 0x00000080;

constexpr UINT NOTIFYICON_VERSION_4 = 4;

// Notifications an icon's callback message carries in the low word of lParam (version 4).
constexpr UINT WM_CONTEXTMENU = 0x007B;
constexpr UINT NIN_BALLOONUSERCLICK = WM_USER + 5;

constexpr UINT WM_DPICHANGED = 0x02E0;

struct NOTIFYICONDATAW {
    DWORD cbSize;
    HWND hWnd;
    UINT uID;
    UINT uFlags;
    UINT uCallbackMessage;
    HICON hIcon;
    WCHAR szTip[128];
    DWORD dwState;
    DWORD dwStateMask;
    WCHAR szInfo[256];
    UINT uVersion;
    WCHAR szInfoTitle[64];
    DWORD dwInfoFlags;
};
using PNOTIFYICONDATAW = NOTIFYICONDATAW*;

// NIM_ADD of an icon that is there, or NIM_MODIFY/NIM_DELETE/NIM_SETVERSION of one that is not: FALSE.
BOOL Shell_NotifyIconW(DWORD message, PNOTIFYICONDATAW data);

constexpr int LIM_SMALL = 0;
constexpr int LIM_LARGE = 1;
// Icons by resource number only (a name gives E_INVALIDARG, number 0 too).
HRESULT LoadIconMetric(HINSTANCE instance, LPCWSTR name, int metric, HICON* icon);
BOOL DestroyIcon(HICON icon);

constexpr UINT TPM_LEFTALIGN = 0x0000;
constexpr UINT TPM_RIGHTALIGN = 0x0008;
constexpr UINT TPM_RIGHTBUTTON = 0x0002;
constexpr int SM_MENUDROPALIGNMENT = 40;

// Menus by resource number only; a menu has one submenu (position 0) of the same number.
HMENU LoadMenuW(HINSTANCE instance, LPCWSTR name);
HMENU GetSubMenu(HMENU menu, int position);
BOOL DestroyMenu(HMENU menu);
// Chooses nothing (0); records the menu, the point and the flags.
BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND window, const void* rect);
BOOL SetForegroundWindow(HWND window);
// SM_MENUDROPALIGNMENT: 0 (menus open to the left of their point); other metrics 0.
int GetSystemMetrics(int index);

namespace platform::notifyicons {

struct IconState {
    UINT callbackMessage = 0;
    UINT iconResource = 0;  // the resource number of the icon shown, 0 for none
    std::u16string tip;
};

// The icon of that window and number, while it is in the notification area.
std::optional<IconState> Find(HWND window, UINT id);
// The resource number an icon handle stands for (0: not a live icon).
UINT IconResource(HICON icon);
// Icons loaded and not yet destroyed.
int LiveIcons();

struct TrackedMenu {
    UINT menuResource = 0;
    int x = 0;
    int y = 0;
    UINT flags = 0;
    HWND window = nullptr;
};
std::optional<TrackedMenu> LastTrackedMenu();
// Forgets icons, menus and what was tracked.
void Reset();

}  // namespace platform::notifyicons
