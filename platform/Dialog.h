// Dialogs and their controls in the Windows shape, as windows of platform/Window.h.
//
// A dialog is made from a template: the program registers its templates by number at start (the text
// form below, kept beside the code that uses it), and CreateDialogParamW/DialogBoxParamW make the
// dialog window and one child window per control, in template order, then send WM_INITDIALOG. Controls
// are windows of the classes "Static", "Button", "Edit" and "ComboBox" (a drop-down list or an editable
// one), and the common controls of platform/CommonControls.h, driven by the messages Windows defines
// for them; they report to their dialog by WM_COMMAND with the notification code in the high word, or
// by WM_NOTIFY.
//
// A person's input reaches a control as messages posted to it (WM_CHAR, WM_KEYDOWN, BM_CLICK), so it
// runs on the dialog's thread, in its loop, like any other message; a disabled control refuses input.
//
// Template text form, one item a line ('#' starts a comment line):
//   dialog <caption> <x> <y> <cx> <cy> [styles]
//   control <id> <class> <text> <x> <y> <cx> <cy> [styles]
// Texts are in double quotes (\" and \\ escape); styles are names joined by '|' (WS_TABSTOP|ES_PASSWORD)
// or hexadecimal numbers; places and sizes are dialog units. Controls are visible unless their styles
// say HIDDEN (as a resource script's NOT WS_VISIBLE).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Resources.h"
#include "platform/Window.h"

using INT_PTR = LONG_PTR;
using SHORT = short;

constexpr UINT WM_SETFOCUS = 0x0007;
constexpr UINT WM_KILLFOCUS = 0x0008;
constexpr UINT WM_ENABLE = 0x000A;
constexpr UINT WM_NOTIFY = 0x004E;
constexpr UINT WM_KEYDOWN = 0x0100;
constexpr UINT WM_CHAR = 0x0102;
constexpr UINT WM_INITDIALOG = 0x0110;

constexpr UINT WM_ERASEBKGND = 0x0014;
constexpr UINT WM_SETCURSOR = 0x0020;
constexpr UINT WM_MOUSEMOVE = 0x0200;

using COLORREF = DWORD;
constexpr COLORREF RGB(BYTE r, BYTE g, BYTE b) { return static_cast<COLORREF>(r | (g << 8) | (b << 16)); }
constexpr int COLOR_HIGHLIGHT = 13;
// The system colours of the page's look; COLOR_HIGHLIGHT is the selection blue.
COLORREF GetSysColor(int index);
constexpr WORD STN_CLICKED = 0;

constexpr WORD VK_BACK = 0x08;
constexpr int VK_SHIFT = 0x10;
constexpr int VK_CONTROL = 0x11;
constexpr WORD VK_RETURN = 0x0D;
constexpr WORD VK_ESCAPE = 0x1B;

constexpr DWORD WS_GROUP = 0x00020000;
constexpr DWORD WS_TABSTOP = 0x00010000;
constexpr DWORD WS_BORDER = 0x00800000;
constexpr DWORD DS_MODALFRAME = 0x00000080;
constexpr DWORD DS_CENTER = 0x00000800;

constexpr DWORD SS_LEFT = 0x00000000;
constexpr DWORD SS_CENTER = 0x00000001;
constexpr DWORD SS_RIGHT = 0x00000002;
constexpr DWORD SS_ICON = 0x00000003;
constexpr DWORD SS_TYPEMASK = 0x0000001F;
constexpr DWORD SS_NOTIFY = 0x00000100;
constexpr DWORD SS_CENTERIMAGE = 0x00000200;

constexpr DWORD BS_PUSHBUTTON = 0x00000000;
constexpr DWORD BS_DEFPUSHBUTTON = 0x00000001;
constexpr DWORD BS_CHECKBOX = 0x00000002;
constexpr DWORD BS_AUTOCHECKBOX = 0x00000003;
constexpr DWORD BS_RADIOBUTTON = 0x00000004;
constexpr DWORD BS_GROUPBOX = 0x00000007;
constexpr DWORD BS_AUTORADIOBUTTON = 0x00000009;
constexpr DWORD BS_TYPEMASK = 0x0000000F;

constexpr DWORD ES_LEFT = 0x00000000;
constexpr DWORD ES_PASSWORD = 0x00000020;
constexpr DWORD ES_AUTOHSCROLL = 0x00000080;
constexpr DWORD ES_READONLY = 0x00000800;
constexpr DWORD ES_NUMBER = 0x00002000;

constexpr UINT BM_GETCHECK = 0x00F0;
constexpr UINT BM_SETCHECK = 0x00F1;
constexpr UINT BM_CLICK = 0x00F5;
constexpr WPARAM BST_UNCHECKED = 0;
constexpr WPARAM BST_CHECKED = 1;
constexpr WORD BN_CLICKED = 0;

constexpr UINT EM_SETSEL = 0x00B1;
constexpr UINT EM_SCROLLCARET = 0x00B7;
constexpr UINT EM_LIMITTEXT = 0x00C5;
constexpr UINT EM_SETLIMITTEXT = EM_LIMITTEXT;
constexpr UINT EM_GETLIMITTEXT = 0x00D5;
constexpr WORD EN_CHANGE = 0x0300;
constexpr WORD EN_MAXTEXT = 0x0501;

constexpr DWORD CBS_DROPDOWN = 0x0002;
constexpr DWORD CBS_DROPDOWNLIST = 0x0003;
constexpr UINT CB_ADDSTRING = 0x0143;
constexpr UINT CB_DELETESTRING = 0x0144;
constexpr UINT CB_GETCOUNT = 0x0146;
constexpr UINT CB_GETCURSEL = 0x0147;
constexpr UINT CB_GETLBTEXT = 0x0148;
constexpr UINT CB_GETLBTEXTLEN = 0x0149;
constexpr UINT CB_RESETCONTENT = 0x014B;
constexpr UINT CB_SETCURSEL = 0x014E;
constexpr LRESULT CB_ERR = -1;
constexpr WORD CBN_SELCHANGE = 1;

constexpr UINT SWP_NOSIZE = 0x0001;
constexpr UINT SWP_NOMOVE = 0x0002;
constexpr UINT SWP_NOACTIVATE = 0x0010;
inline HWND const HWND_TOP = nullptr;
inline HWND const HWND_TOPMOST = reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1));
inline HWND const HWND_NOTOPMOST = reinterpret_cast<HWND>(static_cast<LONG_PTR>(-2));

constexpr WPARAM MAKEWPARAM(WORD low, WORD high) { return static_cast<WPARAM>(static_cast<DWORD>(low) | (static_cast<DWORD>(high) << 16)); }

struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};
using LPRECT = RECT*;

using DLGPROC = INT_PTR (*)(HWND, UINT, WPARAM, LPARAM);

struct ListColumn {
    std::u16string text;
    int width = 0;
    int format = 0;
};
struct ListRow {
    std::vector<std::u16string> texts;  // the item, then its sub-items
    UINT state = 0;                     // LVIS_* and the state image (check box) in bits 12..15
    LPARAM param = 0;
};

struct DialogControlTemplate {
    WORD id = 0;
    std::u16string className;  // "Static", "Button", "Edit"
    std::u16string text;
    DWORD style = WS_VISIBLE;
    short x = 0, y = 0, cx = 0, cy = 0;
};

struct DialogTemplate {
    std::u16string caption;
    DWORD style = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    std::vector<DialogControlTemplate> controls;
};

namespace platform::dialogs {

// The text form above; on a fault nothing and `error` says which line and why.
std::optional<DialogTemplate> ParseDialogTemplate(std::string_view text, std::string& error);
// Gives a module its template of that number, replacing one it had; a null module is the executable.
void RegisterDialogTemplate(HINSTANCE module, WORD id, DialogTemplate dialogTemplate);
// The text form parsed and registered; a fault in it (the program's own text) throws
// std::invalid_argument with the line and the reason.
void RegisterDialogTemplateText(HINSTANCE module, WORD id, std::string_view text);
// As registered; nothing when the module has none of that number.
std::optional<DialogTemplate> FindDialogTemplate(HINSTANCE module, WORD id);

}  // namespace platform::dialogs

// The template is MAKEINTRESOURCEW(number) of a registered template (ERROR_RESOURCE_NAME_NOT_FOUND
// else). A modeless dialog is visible when its template has WS_VISIBLE; DialogBoxParamW shows it, turns
// the owner off, and runs the calling thread's messages until EndDialog, then destroys the dialog, turns
// the owner on again and returns what EndDialog was given (-1 when the dialog could not be made). A
// WM_QUIT retrieved in the loop ends it with 0 and is posted again for the outer loop.
HWND CreateDialogParamW(HINSTANCE instance, LPCWSTR templateName, HWND parent, DLGPROC proc, LPARAM param);
INT_PTR DialogBoxParamW(HINSTANCE instance, LPCWSTR templateName, HWND parent, DLGPROC proc, LPARAM param);
// The same from a template the caller built. A template with WS_CHILD makes a child dialog of
// `parent` (a property page): it is no top-level window, and the page draws it inside its parent at
// its place, while it is visible.
HWND CreateDialogIndirectParamW(HINSTANCE instance, const DialogTemplate* dialogTemplate, HWND parent, DLGPROC proc,
                                LPARAM param);
INT_PTR DialogBoxIndirectParamW(HINSTANCE instance, const DialogTemplate* dialogTemplate, HWND parent, DLGPROC proc,
                                LPARAM param);
// Also from another thread: the loop sees it at its next message.
BOOL EndDialog(HWND dialog, INT_PTR result);
// Keys for a dialog: Enter presses the default button (IDOK when there is none), Escape IDCANCEL.
BOOL IsDialogMessageW(HWND dialog, LPMSG message);

HWND GetDlgItem(HWND dialog, int id);
int GetDlgCtrlID(HWND control);
LRESULT SendDlgItemMessageW(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam);
BOOL SetDlgItemTextW(HWND dialog, int id, LPCWSTR text);
UINT GetDlgItemTextW(HWND dialog, int id, LPWSTR text, int maxCount);
BOOL CheckDlgButton(HWND dialog, int id, UINT check);
UINT IsDlgButtonChecked(HWND dialog, int id);
BOOL CheckRadioButton(HWND dialog, int first, int last, int check);

// Focus is the calling thread's: SetFocus of a window of another thread fails.
HWND SetFocus(HWND window);
HWND GetFocus();
BOOL EnableWindow(HWND window, BOOL enable);
BOOL IsWindowEnabled(HWND window);
// Only the topmost flag and the place are kept; nothing is drawn.
BOOL SetWindowPos(HWND window, HWND insertAfter, int x, int y, int cx, int cy, UINT flags);
BOOL GetWindowRect(HWND window, LPRECT rect);
BOOL ScreenToClient(HWND window, POINT* point);
// The window's size at (0, 0).
BOOL GetClientRect(HWND window, LPRECT rect);
BOOL MoveWindow(HWND window, int x, int y, int cx, int cy, BOOL repaint);
// Nothing is drawn: TRUE for a window.
BOOL InvalidateRect(HWND window, const RECT* rect, BOOL erase);
// Ctrl and Shift as the person held them with the key being handled (the high bit set: down).
SHORT GetKeyState(int key);

namespace platform::dialogs {

// A nested loop of the calling thread's messages until `ended` says so; each message goes to `take`
// first (TRUE: taken), else it is dispatched. A WM_QUIT ends the loop and is posted again for the
// outer loop. No lock of the caller may be held: the loop runs for as long as a person takes.
void RunModalLoop(const std::function<bool()>& ended, const std::function<bool(MSG&)>& take);
// A filter every nested loop (modal dialogs, popup menus) offers each message first, as a message
// filter hook on Windows; TRUE: taken. The framework sets one for its windows' PreTranslateMessage.
using MessageFilter = BOOL (*)(MSG* message);
void SetMessageFilter(MessageFilter filter);

// What the desktop page shows of one control or dialog; a password field's text is never in it.
struct ControlView {
    HWND hwnd = nullptr;
    int id = 0;
    std::u16string className;
    std::u16string text;
    DWORD style = 0;
    bool checked = false;
    bool enabled = true;
    bool visible = true;
    bool focused = false;
    std::size_t passwordLength = 0;
    std::vector<std::u16string> items;  // a combo box's list, a tab control's tabs
    int selection = -1;
    std::vector<ListColumn> columns;  // a list view's
    std::vector<ListRow> rows;
    DWORD extendedStyle = 0;
    COLORREF background = 0xFFFFFFFF;
    std::u16string tip;  // the text of its tool tip, if any
    bool hasTip = false;
    short x = 0, y = 0, cx = 0, cy = 0;
};
struct DialogView {
    HWND hwnd = nullptr;
    std::u16string caption;
    bool topmost = false;
    short x = 0, y = 0, cx = 0, cy = 0;
    std::vector<ControlView> controls;
};
// The visible dialogs of this process, from any thread.
std::vector<DialogView> VisibleDialogs();
// What a person's choice of item `index` in a combo box's list posts to it (wParam the index): the
// selection changes and the dialog gets CBN_SELCHANGE, which CB_SETCURSEL does not send.
constexpr UINT kComboChoose = WM_USER + 0x7F0;
// The controls of a dialog in template order (empty for a window that is no dialog).
std::vector<HWND> ControlsOf(HWND dialog);
// The keys the person holds with the input the desktop page posts now (kHeld... bits), for GetKeyState.
constexpr int kHeldControl = 1, kHeldShift = 2;
void SetHeldKeys(int held);
// Whether `control` is a control of a live dialog of this process (input from the page goes only there).
bool IsDialogControl(HWND control);

}  // namespace platform::dialogs
