/*
 * Fills the Win32 structures and text buffers that the combo box, list view, tab and tool tip
 * messages need, and turns the replies into return values. Nothing is cached: counts, texts and
 * selections are asked of the control at each call. The tool tip makes its window in Create, which
 * must run before tools are added; the other wrappers here send to the window already in m_hWnd.
 */
#include "classlib/Controls.h"

IMPLEMENT_DYNAMIC(CStatic, CWnd)
IMPLEMENT_DYNAMIC(CButton, CWnd)
IMPLEMENT_DYNAMIC(CEdit, CWnd)
IMPLEMENT_DYNAMIC(CComboBox, CWnd)
IMPLEMENT_DYNAMIC(CListCtrl, CWnd)
IMPLEMENT_DYNAMIC(CTabCtrl, CWnd)
IMPLEMENT_DYNAMIC(CToolTipCtrl, CWnd)

void CComboBox::GetLBText(int index, CString& text) const
{
    const int length = GetLBTextLen(index);
    // CB_ERR is negative, so a bad index ends here with an empty text and never becomes a buffer
    // size.
    if (length < 0) {
        text = CString();
        return;
    }
    // One unit more than the length, because the control also writes the terminating null; the
    // resize below drops it again.
    std::u16string buffer(static_cast<std::size_t>(length) + 1, u'\0');
    ::SendMessageW(m_hWnd, CB_GETLBTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(buffer.data()));
    buffer.resize(static_cast<std::size_t>(length));
    text = CString(std::move(buffer));
}

int CListCtrl::InsertColumn(int index, LPCWSTR heading, int format, int width, int subItem)
{
    LVCOLUMNW column{};
    // A negative width or sub-item leaves its flag out of the mask, so the control ignores that
    // field and uses its own default.
    column.mask = LVCF_TEXT | LVCF_FMT | (width >= 0 ? LVCF_WIDTH : 0) | (subItem >= 0 ? LVCF_SUBITEM : 0);
    column.fmt = format;
    column.cx = width;
    column.pszText = const_cast<LPWSTR>(heading);
    column.iSubItem = subItem;
    return ListView_InsertColumn(m_hWnd, index, &column);
}

int CListCtrl::InsertItem(int index, LPCWSTR text)
{
    LVITEMW item{};
    item.mask = LVIF_TEXT;
    item.iItem = index;
    item.pszText = const_cast<LPWSTR>(text);
    return ListView_InsertItem(m_hWnd, &item);
}

BOOL CListCtrl::SetItemText(int index, int subItem, LPCWSTR text)
{
    if (index < 0 || index >= GetItemCount()) return FALSE;
    ListView_SetItemText(m_hWnd, index, subItem, text);
    return TRUE;
}

CString CListCtrl::GetItemText(int index, int subItem) const
{
    // Grown until the text fits, as a sub-item's text has no length message of its own.
    for (int size = 256;; size *= 4) {
        std::u16string buffer(static_cast<std::size_t>(size), u'\0');
        const int copied = ListView_GetItemText(m_hWnd, index, subItem, buffer.data(), size);
        // A full buffer may mean a cut text, so only a shorter copy is accepted. A text of 255
        // characters fills the first buffer of 256 and is read again with 1024. The growth ends at
        // 1048576, where the text is taken as it is.
        if (copied < size - 1 || size >= (1 << 20)) {
            buffer.resize(static_cast<std::size_t>(copied));
            return CString(std::move(buffer));
        }
    }
}

BOOL CListCtrl::SetItemState(int index, UINT state, UINT mask)
{
    // Only the upper end is checked, because index -1 tells the list view to change the state of
    // all items.
    if (index >= GetItemCount()) return FALSE;
    ListView_SetItemState(m_hWnd, index, state, mask);
    return TRUE;
}

BOOL CListCtrl::SetCheck(int index, BOOL check)
{
    if (index < 0 || index >= GetItemCount()) return FALSE;
    ListView_SetCheckState(m_hWnd, index, check);
    return TRUE;
}

BOOL CListCtrl::SetItemData(int index, DWORD_PTR data)
{
    LVITEMW item{};
    item.mask = LVIF_PARAM;
    item.iItem = index;
    item.lParam = static_cast<LPARAM>(data);
    return ListView_SetItem(m_hWnd, &item);
}

DWORD_PTR CListCtrl::GetItemData(int index) const
{
    LVITEMW item{};
    item.mask = LVIF_PARAM;
    item.iItem = index;
    // A failed read gives 0, which looks the same as an item whose data is 0.
    return ListView_GetItem(m_hWnd, &item) ? static_cast<DWORD_PTR>(item.lParam) : 0;
}

POSITION CListCtrl::GetFirstSelectedItemPosition() const
{
    const int first = GetNextItem(-1, LVNI_SELECTED);
    // The added 1 keeps item 0 apart from the null that means no selection.
    return first < 0 ? nullptr : reinterpret_cast<POSITION>(static_cast<std::uintptr_t>(first) + 1);
}

int CListCtrl::GetNextSelectedItem(POSITION& position) const
{
    // Position 1 stands for item 0. With items 0 and 3 selected, the first call returns 0 and
    // leaves position 4, the second returns 3 and leaves null. Deleting rows during the walk
    // shifts the indices that positions stand for.
    const int index = static_cast<int>(reinterpret_cast<std::uintptr_t>(position)) - 1;
    const int next = GetNextItem(index, LVNI_SELECTED);
    position = next < 0 ? nullptr : reinterpret_cast<POSITION>(static_cast<std::uintptr_t>(next) + 1);
    return index;
}

int CTabCtrl::InsertItem(int index, LPCWSTR text, LPARAM param)
{
    TCITEMW item{TCIF_TEXT | TCIF_PARAM, 0, 0, const_cast<LPWSTR>(text), 0, -1, param};
    return TabCtrl_InsertItem(m_hWnd, index, &item);
}

BOOL CToolTipCtrl::Create(CWnd* parent, DWORD style)
{
    // Registers the common control classes, without which the tool tip class name might be unknown
    // to CreateEx.
    InitCommonControls();
    return CreateEx(0, TOOLTIPS_CLASSW, nullptr, WS_POPUP | style, 0, 0, 0, 0, parent != nullptr ? parent->m_hWnd : nullptr, nullptr);
}

// The control knows a tool by its owner and id together, so adding, deleting and updating must all
// build them here in the same way. The owner is the tool's parent at the time of the call; moving
// the tool to another parent in between would break the match.
TTTOOLINFOW CToolTipCtrl::Info(CWnd* tool, LPCWSTR text) const
{
    const HWND window = tool != nullptr ? tool->m_hWnd : nullptr;
    const HWND owner = window != nullptr ? ::GetParent(window) : nullptr;
    return TTTOOLINFOW{sizeof(TTTOOLINFOW), TTF_IDISHWND, owner, reinterpret_cast<UINT_PTR>(window), {}, nullptr,
                       const_cast<LPWSTR>(text), 0};
}

BOOL CToolTipCtrl::AddTool(CWnd* tool, LPCWSTR text)
{
    if (tool == nullptr || tool->m_hWnd == nullptr) return FALSE;
    TTTOOLINFOW info = Info(tool, text);
    return static_cast<BOOL>(::SendMessageW(m_hWnd, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&info)));
}

void CToolTipCtrl::DelTool(CWnd* tool)
{
    TTTOOLINFOW info = Info(tool, nullptr);
    ::SendMessageW(m_hWnd, TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&info));
}

void CToolTipCtrl::UpdateTipText(LPCWSTR text, CWnd* tool)
{
    TTTOOLINFOW info = Info(tool, text);
    ::SendMessageW(m_hWnd, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&info));
}
