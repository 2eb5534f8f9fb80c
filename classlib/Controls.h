// Wrappers of the dialog controls: the messages of each kind as member functions.
#pragma once

#include "classlib/Collections.h"
#include "classlib/Wnd.h"
#include "platform/CommonControls.h"
#include "platform/Dialog.h"

// Adds no messages of its own; it gives static controls a runtime class.
class CStatic : public CWnd {
    DECLARE_DYNAMIC(CStatic)
};

class CButton : public CWnd {
    DECLARE_DYNAMIC(CButton)
public:
    // The result is BST_UNCHECKED, BST_CHECKED or, for three-state buttons, BST_INDETERMINATE, so
    // it is not a plain yes or no.
    int GetCheck() const { return static_cast<int>(::SendMessageW(m_hWnd, BM_GETCHECK, 0, 0)); }
    void SetCheck(int check) { ::SendMessageW(m_hWnd, BM_SETCHECK, static_cast<WPARAM>(check), 0); }
};

class CEdit : public CWnd {
    DECLARE_DYNAMIC(CEdit)
public:
    // The limit holds for what the user types, not for text the program sets. A limit of 0, the
    // default of LimitText, selects the control's largest size.
    void SetLimitText(UINT maxChars) { ::SendMessageW(m_hWnd, EM_LIMITTEXT, maxChars, 0); }
    void LimitText(int maxChars = 0) { SetLimitText(static_cast<UINT>(maxChars)); }
    UINT GetLimitText() const { return static_cast<UINT>(::SendMessageW(m_hWnd, EM_GETLIMITTEXT, 0, 0)); }
};

// An editable or drop-down-list combo box.
class CComboBox : public CWnd {
    DECLARE_DYNAMIC(CComboBox)
public:
    // Returns the new item's index, or a negative CB_ERR or CB_ERRSPACE. A combo box with CBS_SORT
    // places the text by order, so use the returned index and do not assume the end.
    int AddString(LPCWSTR text) { return Send(CB_ADDSTRING, 0, text); }
    // Unlike AddString this does not sort; index -1 appends.
    int InsertString(int index, LPCWSTR text) { return Send(CB_INSERTSTRING, static_cast<WPARAM>(index), text); }
    int DeleteString(UINT index) { return Send(CB_DELETESTRING, index, nullptr); }
    void ResetContent() { Send(CB_RESETCONTENT, 0, nullptr); }
    int GetCount() const { return Send(CB_GETCOUNT, 0, nullptr); }
    int GetCurSel() const { return Send(CB_GETCURSEL, 0, nullptr); }
    // Index -1 clears the selection and also returns CB_ERR, so that result is not a failure then.
    // The parent gets no CBN_SELCHANGE for a change made this way.
    int SetCurSel(int index) { return Send(CB_SETCURSEL, static_cast<WPARAM>(index), nullptr); }
    int GetLBTextLen(int index) const { return Send(CB_GETLBTEXTLEN, static_cast<WPARAM>(index), nullptr); }
    void GetLBText(int index, CString& text) const;
    // The search starts behind `after` and wraps round; -1 searches from the top. This one needs
    // the whole text to match, ignoring case, while SelectString accepts an item that merely
    // begins with the text.
    int FindStringExact(int after, LPCWSTR text) const { return Send(CB_FINDSTRINGEXACT, static_cast<WPARAM>(after), text); }
    int SelectString(int after, LPCWSTR text) { return Send(CB_SELECTSTRING, static_cast<WPARAM>(after), text); }
    BOOL LimitText(int maxChars) { return Send(CB_LIMITTEXT, static_cast<WPARAM>(maxChars), nullptr); }
    BOOL SetEditSel(int start, int end)
    {
        // Start goes in the low word and end in the high word, which Send's pointer parameter does
        // not suit. For 0 and -1 the packed value is 0xFFFF0000, which selects the whole text.
        return static_cast<BOOL>(::SendMessageW(m_hWnd, CB_SETEDITSEL, 0, MAKELONG(static_cast<WORD>(start), static_cast<WORD>(end))));
    }
    // Calls the API directly because Send narrows its result to int, which would cut item data
    // holding a pointer in a 64-bit program. CB_ERR is -1, so stored data of -1 cannot be told
    // from a bad index.
    LPARAM GetItemData(int index) const { return ::SendMessageW(m_hWnd, CB_GETITEMDATA, static_cast<WPARAM>(index), 0); }
    int SetItemData(int index, LPARAM data) { return static_cast<int>(::SendMessageW(m_hWnd, CB_SETITEMDATA, static_cast<WPARAM>(index), data)); }

private:
    // Const so that the reading members can share it. Only results that fit an int may come
    // through here: counts, indices, lengths and error codes.
    int Send(UINT message, WPARAM wParam, const void* lParam) const
    {
        return static_cast<int>(::SendMessageW(m_hWnd, message, wParam, reinterpret_cast<LPARAM>(lParam)));
    }
};

// A list view in report style.
class CListCtrl : public CWnd {
    DECLARE_DYNAMIC(CListCtrl)
public:
    // The default -1 for width and subItem means not given.
    int InsertColumn(int index, LPCWSTR heading, int format = LVCFMT_LEFT, int width = -1, int subItem = -1);
    BOOL DeleteColumn(int index) { return ListView_DeleteColumn(m_hWnd, index); }
    int GetColumnWidth(int index) const { return ListView_GetColumnWidth(m_hWnd, index); }
    int InsertItem(const LVITEMW* item) { return ListView_InsertItem(m_hWnd, item); }
    int InsertItem(int index, LPCWSTR text);
    // The row must exist already: make it with InsertItem, which sets column 0, then fill the
    // other columns from sub-item 1.
    BOOL SetItemText(int index, int subItem, LPCWSTR text);
    CString GetItemText(int index, int subItem) const;
    BOOL DeleteItem(int index) { return ListView_DeleteItem(m_hWnd, index); }
    BOOL DeleteAllItems() { return ListView_DeleteAllItems(m_hWnd); }
    int GetItemCount() const { return ListView_GetItemCount(m_hWnd); }
    BOOL SetItemState(int index, UINT state, UINT mask);
    UINT GetItemState(int index, UINT mask) const { return ListView_GetItemState(m_hWnd, index, mask); }
    BOOL SetCheck(int index, BOOL check = TRUE);
    BOOL GetCheck(int index) const { return ListView_GetCheckState(m_hWnd, index); }
    BOOL SetItemData(int index, DWORD_PTR data);
    DWORD_PTR GetItemData(int index) const;
    // The search leaves out `start` itself, so -1 begins with item 0. It returns -1 when no
    // further item matches.
    int GetNextItem(int start, int flags) const { return ListView_GetNextItem(m_hWnd, start, flags); }
    UINT GetSelectedCount() const { return ListView_GetSelectedCount(m_hWnd); }
    // The selected items in index order: the position stands for the next one's index + 1.
    POSITION GetFirstSelectedItemPosition() const;
    // Returns the item the position stands for and moves the position to the next selected one, or
    // to null after the last. The position must not be null on entry.
    int GetNextSelectedItem(POSITION& position) const;
    int GetSelectionMark() const { return ListView_GetSelectionMark(m_hWnd); }
    int SetSelectionMark(int index) { return ListView_SetSelectionMark(m_hWnd, index); }
    BOOL EnsureVisible(int index, BOOL partialOk) { return ListView_EnsureVisible(m_hWnd, index, partialOk); }
    // Replaces the whole set of extended styles and returns the former one. To add a style,
    // combine it with GetExtendedStyle first, or the others are lost.
    DWORD SetExtendedStyle(DWORD style) { return ListView_SetExtendedListViewStyle(m_hWnd, style); }
    DWORD GetExtendedStyle() const { return ListView_GetExtendedListViewStyle(m_hWnd); }
    BOOL SetBkColor(COLORREF colour) { return ListView_SetBkColor(m_hWnd, colour); }
    // The colour behind item text is kept apart from the control's background, so an even
    // background needs both calls.
    BOOL SetTextBkColor(COLORREF colour) { return ListView_SetTextBkColor(m_hWnd, colour); }
};

class CTabCtrl : public CWnd {
    DECLARE_DYNAMIC(CTabCtrl)
public:
    int InsertItem(int index, LPCWSTR text, LPARAM param = 0);
    BOOL DeleteItem(int index) { return TabCtrl_DeleteItem(m_hWnd, index); }
    int GetItemCount() const { return TabCtrl_GetItemCount(m_hWnd); }
    int GetCurSel() const { return TabCtrl_GetCurSel(m_hWnd); }
    // Returns the formerly selected tab, or -1. The parent gets no TCN_SELCHANGE, so the caller
    // has to switch the page shown itself.
    int SetCurSel(int index) { return TabCtrl_SetCurSel(m_hWnd, index); }
    // The caller sets item->mask first to say what is wanted; for TCIF_TEXT it also supplies
    // pszText and cchTextMax.
    BOOL GetItem(int index, TCITEMW* item) const { return TabCtrl_GetItem(m_hWnd, index, item); }
};

// Tool tips over other windows: each tool is a window (TTF_IDISHWND), with its text or with
// LPSTR_TEXTCALLBACKW, when the window that owns the tool tip gives the text on TTN_NEEDTEXTW.
class CToolTipCtrl : public CWnd {
    DECLARE_DYNAMIC(CToolTipCtrl)
public:
    BOOL Create(CWnd* parent, DWORD style = 0);
    // Refuses a null tool or one without a window, as the window handle is the tool's id. With the
    // default text, TTN_NEEDTEXTW goes to the tool's parent.
    BOOL AddTool(CWnd* tool, LPCWSTR text = LPSTR_TEXTCALLBACKW);
    void DelTool(CWnd* tool);
    void UpdateTipText(LPCWSTR text, CWnd* tool);
    void Activate(BOOL activate) { ::SendMessageW(m_hWnd, TTM_ACTIVATE, activate ? TRUE : FALSE, 0); }
    // Setting a width also lets tips break into several lines; -1 removes the limit. The former
    // width is returned.
    int SetMaxTipWidth(int width) { return static_cast<int>(::SendMessageW(m_hWnd, TTM_SETMAXTIPWIDTH, 0, width)); }
    int GetToolCount() const { return static_cast<int>(::SendMessageW(m_hWnd, TTM_GETTOOLCOUNT, 0, 0)); }

private:
    TTTOOLINFOW Info(CWnd* tool, LPCWSTR text) const;
};
