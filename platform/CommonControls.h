// The common controls in the Windows shape, as dialog controls of platform/Dialog.h: the list view in
// report style ("SysListView32": columns, items with sub-items, check boxes as state images 1 and 2,
// several selected items), the tab control ("SysTabControl32") and tool tips ("tooltips_class32").
// They report to their dialog by WM_NOTIFY with an NMHDR (or a structure that starts with one).
//
// The program's own messages change a control without asking (LVM_SETITEMSTATE still reports
// LVN_ITEMCHANGED, as on Windows); a person's input, posted by the desktop page as the messages
// below, runs on the dialog's thread and reports what a click would: LVN_ITEMCHANGING/LVN_ITEMCHANGED
// per item whose state changes, then NM_CLICK, NM_DBLCLK or NM_RCLICK; a tab choice asks
// TCN_SELCHANGING (TRUE keeps the tab) and then reports TCN_SELCHANGE. A disabled or hidden control
// refuses input.
#pragma once

#include <string>

#include "platform/Dialog.h"

inline constexpr const char16_t* WC_LISTVIEWW = u"SysListView32";
inline constexpr const char16_t* WC_TABCONTROLW = u"SysTabControl32";
inline constexpr const char16_t* TOOLTIPS_CLASSW = u"tooltips_class32";

constexpr DWORD WS_VSCROLL = 0x00200000;
constexpr DWORD WS_HSCROLL = 0x00100000;

struct NMHDR {
    HWND hwndFrom;
    UINT_PTR idFrom;
    UINT code;
};
using LPNMHDR = NMHDR*;

constexpr UINT NM_CLICK = static_cast<UINT>(-2);
constexpr UINT NM_DBLCLK = static_cast<UINT>(-3);
constexpr UINT NM_RCLICK = static_cast<UINT>(-5);
constexpr UINT NM_SETFOCUS = static_cast<UINT>(-7);
constexpr UINT NM_KILLFOCUS = static_cast<UINT>(-8);

// ---- list view ----
constexpr DWORD LVS_REPORT = 0x0001;
constexpr DWORD LVS_SINGLESEL = 0x0004;
constexpr DWORD LVS_SHOWSELALWAYS = 0x0008;
constexpr DWORD LVS_NOSORTHEADER = 0x8000;
constexpr DWORD LVS_EX_CHECKBOXES = 0x00000004;
constexpr DWORD LVS_EX_FULLROWSELECT = 0x00000020;

constexpr UINT LVM_FIRST = 0x1000;
constexpr UINT LVM_SETBKCOLOR = LVM_FIRST + 1;
constexpr UINT LVM_GETITEMCOUNT = LVM_FIRST + 4;
constexpr UINT LVM_DELETEITEM = LVM_FIRST + 8;
constexpr UINT LVM_DELETEALLITEMS = LVM_FIRST + 9;
constexpr UINT LVM_GETNEXTITEM = LVM_FIRST + 12;
constexpr UINT LVM_ENSUREVISIBLE = LVM_FIRST + 19;
constexpr UINT LVM_DELETECOLUMN = LVM_FIRST + 28;
constexpr UINT LVM_GETCOLUMNWIDTH = LVM_FIRST + 29;
constexpr UINT LVM_SETCOLUMNWIDTH = LVM_FIRST + 30;
constexpr UINT LVM_SETTEXTBKCOLOR = LVM_FIRST + 38;
constexpr UINT LVM_SETITEMSTATE = LVM_FIRST + 43;
constexpr UINT LVM_GETITEMSTATE = LVM_FIRST + 44;
constexpr UINT LVM_GETSELECTEDCOUNT = LVM_FIRST + 50;
constexpr UINT LVM_SETEXTENDEDLISTVIEWSTYLE = LVM_FIRST + 54;
constexpr UINT LVM_GETEXTENDEDLISTVIEWSTYLE = LVM_FIRST + 55;
constexpr UINT LVM_GETSELECTIONMARK = LVM_FIRST + 66;
constexpr UINT LVM_SETSELECTIONMARK = LVM_FIRST + 67;
constexpr UINT LVM_GETITEMW = LVM_FIRST + 75;
constexpr UINT LVM_SETITEMW = LVM_FIRST + 76;
constexpr UINT LVM_INSERTITEMW = LVM_FIRST + 77;
constexpr UINT LVM_GETCOLUMNW = LVM_FIRST + 95;
constexpr UINT LVM_INSERTCOLUMNW = LVM_FIRST + 97;
constexpr UINT LVM_GETITEMTEXTW = LVM_FIRST + 115;
constexpr UINT LVM_SETITEMTEXTW = LVM_FIRST + 116;

constexpr UINT LVIF_TEXT = 0x0001;
constexpr UINT LVIF_IMAGE = 0x0002;
constexpr UINT LVIF_PARAM = 0x0004;
constexpr UINT LVIF_STATE = 0x0008;
constexpr UINT LVIS_FOCUSED = 0x0001;
constexpr UINT LVIS_SELECTED = 0x0002;
constexpr UINT LVIS_STATEIMAGEMASK = 0xF000;
constexpr UINT INDEXTOSTATEIMAGEMASK(UINT index) { return index << 12; }
constexpr int LVNI_ALL = 0x0000;
constexpr int LVNI_FOCUSED = 0x0001;
constexpr int LVNI_SELECTED = 0x0002;

constexpr UINT LVCF_FMT = 0x0001;
constexpr UINT LVCF_WIDTH = 0x0002;
constexpr UINT LVCF_TEXT = 0x0004;
constexpr UINT LVCF_SUBITEM = 0x0008;
constexpr int LVCFMT_LEFT = 0;

constexpr UINT LVN_ITEMCHANGING = static_cast<UINT>(-100);
constexpr UINT LVN_ITEMCHANGED = static_cast<UINT>(-101);
constexpr UINT LVN_KEYDOWN = static_cast<UINT>(-155);

struct LVITEMW {
    UINT mask;
    int iItem;
    int iSubItem;
    UINT state;
    UINT stateMask;
    LPWSTR pszText;
    int cchTextMax;
    int iImage;
    LPARAM lParam;
    int iIndent;
};
using LVITEM = LVITEMW;

struct LVCOLUMNW {
    UINT mask;
    int fmt;
    int cx;
    LPWSTR pszText;
    int cchTextMax;
    int iSubItem;
};
using LVCOLUMN = LVCOLUMNW;

struct NMLISTVIEW {
    NMHDR hdr;
    int iItem;
    int iSubItem;
    UINT uNewState;
    UINT uOldState;
    UINT uChanged;
    POINT ptAction;
    LPARAM lParam;
};
using LPNMLISTVIEW = NMLISTVIEW*;

struct NMITEMACTIVATE {
    NMHDR hdr;
    int iItem;
    int iSubItem;
    UINT uNewState;
    UINT uOldState;
    UINT uChanged;
    POINT ptAction;
    LPARAM lParam;
    UINT uKeyFlags;
};
using LPNMITEMACTIVATE = NMITEMACTIVATE*;
constexpr UINT LVKF_CONTROL = 0x0002;
constexpr UINT LVKF_SHIFT = 0x0004;

struct NMLVKEYDOWN {
    NMHDR hdr;
    WORD wVKey;
    UINT flags;
};
using LPNMLVKEYDOWN = NMLVKEYDOWN*;

// ---- tab control ----
constexpr UINT TCM_FIRST = 0x1300;
constexpr UINT TCM_GETITEMCOUNT = TCM_FIRST + 4;
constexpr UINT TCM_DELETEITEM = TCM_FIRST + 8;
constexpr UINT TCM_DELETEALLITEMS = TCM_FIRST + 9;
constexpr UINT TCM_GETCURSEL = TCM_FIRST + 11;
constexpr UINT TCM_SETCURSEL = TCM_FIRST + 12;
constexpr UINT TCM_ADJUSTRECT = TCM_FIRST + 40;
constexpr UINT TCM_GETITEMW = TCM_FIRST + 60;
constexpr UINT TCM_SETITEMW = TCM_FIRST + 61;
constexpr UINT TCM_INSERTITEMW = TCM_FIRST + 62;
constexpr UINT TCIF_TEXT = 0x0001;
constexpr UINT TCIF_PARAM = 0x0008;
constexpr UINT TCN_SELCHANGE = static_cast<UINT>(-551);
constexpr UINT TCN_SELCHANGING = static_cast<UINT>(-552);

struct TCITEMW {
    UINT mask;
    DWORD dwState;
    DWORD dwStateMask;
    LPWSTR pszText;
    int cchTextMax;
    int iImage;
    LPARAM lParam;
};
using TCITEM = TCITEMW;

// ---- tool tips ----
constexpr DWORD TTS_ALWAYSTIP = 0x01;
constexpr UINT TTM_ACTIVATE = WM_USER + 1;
constexpr UINT TTM_GETTOOLCOUNT = WM_USER + 13;
constexpr UINT TTM_SETMAXTIPWIDTH = WM_USER + 24;
constexpr UINT TTM_ADDTOOLW = WM_USER + 50;
constexpr UINT TTM_DELTOOLW = WM_USER + 51;
constexpr UINT TTM_GETTEXTW = WM_USER + 56;
constexpr UINT TTM_UPDATETIPTEXTW = WM_USER + 57;
constexpr UINT TTF_IDISHWND = 0x0001;
constexpr UINT TTF_SUBCLASS = 0x0010;
constexpr UINT TTN_GETDISPINFOW = static_cast<UINT>(-530);
constexpr UINT TTN_NEEDTEXTW = TTN_GETDISPINFOW;
inline LPWSTR const LPSTR_TEXTCALLBACKW = reinterpret_cast<LPWSTR>(static_cast<LONG_PTR>(-1));

struct TTTOOLINFOW {
    UINT cbSize;
    UINT uFlags;
    HWND hwnd;       // the window that gets TTN_NEEDTEXTW for a callback text
    UINT_PTR uId;    // with TTF_IDISHWND the tool's window
    RECT rect;
    HINSTANCE hinst;
    LPWSTR lpszText;  // a text, or LPSTR_TEXTCALLBACKW
    LPARAM lParam;
};
using TOOLINFOW = TTTOOLINFOW;

struct NMTTDISPINFOW {
    NMHDR hdr;
    LPWSTR lpszText;
    WCHAR szText[80];
    HINSTANCE hinst;
    UINT uFlags;
    LPARAM lParam;
};
using TOOLTIPTEXTW = NMTTDISPINFOW;

// ---- editable combo box (CBS_DROPDOWN): its edit part is the window text ----
constexpr UINT CB_LIMITTEXT = 0x0141;
constexpr UINT CB_SETEDITSEL = 0x0142;
constexpr UINT CB_INSERTSTRING = 0x014A;
constexpr UINT CB_SELECTSTRING = 0x014D;
constexpr UINT CB_GETITEMDATA = 0x0150;
constexpr UINT CB_SETITEMDATA = 0x0151;
constexpr UINT CB_FINDSTRINGEXACT = 0x0158;
constexpr WORD CBN_EDITCHANGE = 5;
constexpr WORD CBN_EDITUPDATE = 6;

// ---- helpers ----
inline LRESULT CcSend(HWND w, UINT m, WPARAM wp, const void* lp)
{
    return SendMessageW(w, m, wp, reinterpret_cast<LPARAM>(lp));
}
inline int ListView_GetItemCount(HWND w) { return static_cast<int>(SendMessageW(w, LVM_GETITEMCOUNT, 0, 0)); }
inline int ListView_InsertItem(HWND w, const LVITEMW* item) { return static_cast<int>(CcSend(w, LVM_INSERTITEMW, 0, item)); }
inline BOOL ListView_SetItem(HWND w, const LVITEMW* item) { return static_cast<BOOL>(CcSend(w, LVM_SETITEMW, 0, item)); }
inline BOOL ListView_GetItem(HWND w, LVITEMW* item) { return static_cast<BOOL>(CcSend(w, LVM_GETITEMW, 0, item)); }
inline BOOL ListView_DeleteItem(HWND w, int i) { return static_cast<BOOL>(SendMessageW(w, LVM_DELETEITEM, static_cast<WPARAM>(i), 0)); }
inline BOOL ListView_DeleteAllItems(HWND w) { return static_cast<BOOL>(SendMessageW(w, LVM_DELETEALLITEMS, 0, 0)); }
inline int ListView_InsertColumn(HWND w, int i, const LVCOLUMNW* column)
{
    return static_cast<int>(CcSend(w, LVM_INSERTCOLUMNW, static_cast<WPARAM>(i), column));
}
inline BOOL ListView_DeleteColumn(HWND w, int i) { return static_cast<BOOL>(SendMessageW(w, LVM_DELETECOLUMN, static_cast<WPARAM>(i), 0)); }
inline int ListView_GetColumnWidth(HWND w, int i) { return static_cast<int>(SendMessageW(w, LVM_GETCOLUMNWIDTH, static_cast<WPARAM>(i), 0)); }
inline void ListView_SetItemText(HWND w, int i, int sub, LPCWSTR text)
{
    LVITEMW item{};
    item.iSubItem = sub;
    item.pszText = const_cast<LPWSTR>(text);
    CcSend(w, LVM_SETITEMTEXTW, static_cast<WPARAM>(i), &item);
}
inline int ListView_GetItemText(HWND w, int i, int sub, LPWSTR text, int max)
{
    LVITEMW item{};
    item.iSubItem = sub;
    item.pszText = text;
    item.cchTextMax = max;
    return static_cast<int>(CcSend(w, LVM_GETITEMTEXTW, static_cast<WPARAM>(i), &item));
}
inline void ListView_SetItemState(HWND w, int i, UINT state, UINT mask)
{
    LVITEMW item{};
    item.state = state;
    item.stateMask = mask;
    CcSend(w, LVM_SETITEMSTATE, static_cast<WPARAM>(i), &item);
}
inline UINT ListView_GetItemState(HWND w, int i, UINT mask)
{
    return static_cast<UINT>(SendMessageW(w, LVM_GETITEMSTATE, static_cast<WPARAM>(i), static_cast<LPARAM>(mask)));
}
inline void ListView_SetCheckState(HWND w, int i, BOOL check)
{
    ListView_SetItemState(w, i, INDEXTOSTATEIMAGEMASK(check ? 2U : 1U), LVIS_STATEIMAGEMASK);
}
inline BOOL ListView_GetCheckState(HWND w, int i)
{
    return ((ListView_GetItemState(w, i, LVIS_STATEIMAGEMASK) >> 12) - 1) == 1 ? TRUE : FALSE;
}
inline int ListView_GetNextItem(HWND w, int start, int flags)
{
    return static_cast<int>(SendMessageW(w, LVM_GETNEXTITEM, static_cast<WPARAM>(start), static_cast<LPARAM>(flags)));
}
inline UINT ListView_GetSelectedCount(HWND w) { return static_cast<UINT>(SendMessageW(w, LVM_GETSELECTEDCOUNT, 0, 0)); }
inline int ListView_GetSelectionMark(HWND w) { return static_cast<int>(SendMessageW(w, LVM_GETSELECTIONMARK, 0, 0)); }
inline int ListView_SetSelectionMark(HWND w, int i) { return static_cast<int>(SendMessageW(w, LVM_SETSELECTIONMARK, 0, i)); }
inline BOOL ListView_EnsureVisible(HWND w, int i, BOOL partial)
{
    return static_cast<BOOL>(SendMessageW(w, LVM_ENSUREVISIBLE, static_cast<WPARAM>(i), partial));
}
inline DWORD ListView_SetExtendedListViewStyle(HWND w, DWORD style)
{
    return static_cast<DWORD>(SendMessageW(w, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, static_cast<LPARAM>(style)));
}
inline DWORD ListView_GetExtendedListViewStyle(HWND w) { return static_cast<DWORD>(SendMessageW(w, LVM_GETEXTENDEDLISTVIEWSTYLE, 0, 0)); }
inline BOOL ListView_SetBkColor(HWND w, COLORREF c) { return static_cast<BOOL>(SendMessageW(w, LVM_SETBKCOLOR, 0, static_cast<LPARAM>(c))); }
inline BOOL ListView_SetTextBkColor(HWND w, COLORREF c)
{
    return static_cast<BOOL>(SendMessageW(w, LVM_SETTEXTBKCOLOR, 0, static_cast<LPARAM>(c)));
}

inline int TabCtrl_GetItemCount(HWND w) { return static_cast<int>(SendMessageW(w, TCM_GETITEMCOUNT, 0, 0)); }
inline int TabCtrl_InsertItem(HWND w, int i, const TCITEMW* item) { return static_cast<int>(CcSend(w, TCM_INSERTITEMW, static_cast<WPARAM>(i), item)); }
inline BOOL TabCtrl_GetItem(HWND w, int i, TCITEMW* item) { return static_cast<BOOL>(CcSend(w, TCM_GETITEMW, static_cast<WPARAM>(i), item)); }
inline BOOL TabCtrl_DeleteItem(HWND w, int i) { return static_cast<BOOL>(SendMessageW(w, TCM_DELETEITEM, static_cast<WPARAM>(i), 0)); }
inline int TabCtrl_GetCurSel(HWND w) { return static_cast<int>(SendMessageW(w, TCM_GETCURSEL, 0, 0)); }
inline int TabCtrl_SetCurSel(HWND w, int i) { return static_cast<int>(SendMessageW(w, TCM_SETCURSEL, static_cast<WPARAM>(i), 0)); }

constexpr COLORREF CLR_NONE = 0xFFFFFFFF;
constexpr int COLOR_BTNFACE = 15;

// Registers the control classes (a dialog does so itself); for a tool tip made before any dialog.
void InitCommonControls();

namespace platform::dialogs {

// What the desktop page posts for a person's input to these controls.
// A click on list item wParam; lParam: kListControl, kListShift (held keys), kListDouble, kListRight.
constexpr UINT kListClick = WM_USER + 0x7F1;
constexpr LPARAM kListControl = 1, kListShift = 2, kListDouble = 4, kListRight = 8;
// A click on list item wParam's check box.
constexpr UINT kListCheck = WM_USER + 0x7F2;
// A click on tab wParam.
constexpr UINT kTabChoose = WM_USER + 0x7F3;
// The pointer rests on control wParam: a tool tip with a callback text asks its owner now (posted to
// the tool tip window that holds the control as a tool).
constexpr UINT kToolTipAsk = WM_USER + 0x7F4;

// The tool tip that holds `control` as a tool (TTF_IDISHWND) and its text as last known; the text is
// empty for a callback text never asked yet. Null when no active tool tip has it.
HWND ToolTipOf(HWND control, std::u16string& text);

}  // namespace platform::dialogs
