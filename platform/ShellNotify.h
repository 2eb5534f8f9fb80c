// The notification area, icons and menus in the Windows shape, without a desktop: nothing is shown.
// Shell_NotifyIconW keeps each icon's state (icon, tip, callback message) where tests read it;
// LoadIconMetric gives icon handles that stand for their resource number. Menus come from menu
// templates registered by number (RegisterMenuTemplateText); TrackPopupMenu keeps the menu last
// tracked and, while the desktop page serves (or a test asks for it), shows the menu there and runs
// the calling thread's messages until the person chose an item or none; otherwise it chooses nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Notifications an icon's callback message carries in the low word of lParam (version 4), or in
// lParam with the icon's number in wParam (earlier versions).
constexpr UINT WM_CONTEXTMENU = 0x007B;
constexpr UINT WM_LBUTTONDBLCLK = 0x0203;
constexpr UINT WM_RBUTTONUP = 0x0205;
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
constexpr int SM_CXEDGE = 45;

// Sent to the window of TrackPopupMenu before the menu shows (wParam the menu).
constexpr UINT WM_INITMENUPOPUP = 0x0117;
constexpr UINT TPM_LEFTBUTTON = 0x0000;
constexpr UINT TPM_NONOTIFY = 0x0080;
constexpr UINT TPM_RETURNCMD = 0x0100;
constexpr UINT MF_BYCOMMAND = 0x0000;
constexpr UINT MF_STRING = 0x0000;
constexpr UINT MF_ENABLED = 0x0000;
constexpr UINT MF_GRAYED = 0x0001;
constexpr UINT MF_DISABLED = 0x0002;
constexpr UINT MF_CHECKED = 0x0008;
constexpr UINT MF_BYPOSITION = 0x0400;
constexpr UINT MF_SEPARATOR = 0x0800;

// Menus by resource number only; a menu has one submenu (position 0) of the same number, holding the
// items of the template of that number (none when there is no template).
HMENU LoadMenuW(HINSTANCE instance, LPCWSTR name);
HMENU GetSubMenu(HMENU menu, int position);
BOOL DestroyMenu(HMENU menu);
HMENU CreatePopupMenu();
BOOL AppendMenuW(HMENU menu, UINT flags, UINT_PTR id, LPCWSTR text);
BOOL RemoveMenu(HMENU menu, UINT item, UINT flags);
int GetMenuItemCount(HMENU menu);
UINT GetMenuItemID(HMENU menu, int position);
BOOL SetMenuDefaultItem(HMENU menu, UINT item, UINT byPosition);
// The previous state (MF_GRAYED/MF_DISABLED), -1 for no such item.
UINT EnableMenuItem(HMENU menu, UINT item, UINT flags);
// Records the menu, the point and the flags, and waits for a choice as said above: the command with
// TPM_RETURNCMD (0 for none), else TRUE with WM_COMMAND posted to `window` for a choice, FALSE for none.
BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND window, const void* rect);
// The pointer is nowhere on a desktop that has none: (0, 0).
BOOL GetCursorPos(POINT* point);
BOOL SetForegroundWindow(HWND window);
// SM_MENUDROPALIGNMENT: 0 (menus open to the left of their point); SM_CXEDGE: 2 (a sunken edge's
// width in pixels); other metrics 0.
int GetSystemMetrics(int index);

namespace platform::notifyicons {

struct IconState {
    UINT callbackMessage = 0;
    UINT iconResource = 0;  // the resource number of the icon shown, 0 for none
    std::u16string tip;
    UINT version = 0;  // NOTIFYICON_VERSION_4: the callback carries the event in lParam's low word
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

// Menu templates, one item a line: `item <command> "text" [DEFAULT|GRAYED]` or `separator`.
// A fault in the text (the program's own) throws std::invalid_argument.
void RegisterMenuTemplateText(WORD id, std::string_view text);

struct MenuItemView {
    UINT id = 0;
    std::u16string text;
    bool separator = false;
    bool disabled = false;
    bool isDefault = false;
};
struct ShownMenuView {
    std::vector<MenuItemView> items;
    int x = 0, y = 0;
};
// The menu a TrackPopupMenu waits on, from any thread.
std::optional<ShownMenuView> ShownMenu();
// The person's choice in the shown menu (0: none, the menu closes); false when no menu waits or the
// command is no enabled item of it.
bool ChooseFromShownMenu(UINT command);
// Tests: TrackPopupMenu waits for ChooseFromShownMenu as it does while the desktop page serves.
void SetMenusWaitForChoice(bool wait);

struct IconView {
    HWND window = nullptr;
    UINT id = 0;
    UINT callbackMessage = 0;
    std::u16string tip;
    UINT version = 0;
};
// The icons in the notification area, from any thread.
std::vector<IconView> Icons();
// Forgets icons, menus and what was tracked.
void Reset();

}  // namespace platform::notifyicons
