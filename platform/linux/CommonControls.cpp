// The list view, the tab control and tool tips. Their data lives in the control records of the dialog
// table (tool tips, which are no template controls, in a table of their own); the lock is released
// before any notification is sent, so a handler may send the control messages again.
#include "platform/CommonControls.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "platform/linux/DialogState.h"

namespace platform::dialogs {
namespace {

DWORD StyleOf(HWND hwnd) { return static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE)); }
// Guards only the messages that stand for a person's input (kListClick, kListCheck, WM_KEYDOWN,
// kTabChoose). The LVM_ and TCM_ messages sent by program code skip it, so a disabled or hidden
// control can still be filled and changed.
bool TakesInput(HWND hwnd) { return (StyleOf(hwnd) & WS_DISABLED) == 0 && IsWindowVisible(hwnd); }

// Fills in the sender fields and sends WM_NOTIFY to the dialog that holds the control, returning
// the handler's answer. A control without a record yields 0, which the callers that ask for
// permission read as consent. Must be called without the table lock, since the handler may send
// control messages that take it.
LRESULT NotifyParent(HWND control, NMHDR& header)
{
    const auto record = FindControl(control);
    if (!record) return 0;
    header.hwndFrom = control;
    header.idFrom = static_cast<UINT_PTR>(record->id);
    return SendMessageW(record->dialog, WM_NOTIFY, header.idFrom, reinterpret_cast<LPARAM>(&header));
}

// Copies at most max - 1 units and always terminates when there is room for anything: with max 5,
// "abcdefg" becomes "abcd" and 4 is returned. A null buffer or a max of 0 or less writes nothing
// and returns 0.
std::size_t CopyOut(const std::u16string& text, LPWSTR out, int max)
{
    if (out == nullptr || max <= 0) return 0;
    const std::size_t n = std::min(text.size(), static_cast<std::size_t>(max - 1));
    std::copy_n(text.begin(), n, out);
    out[n] = 0;
    return n;
}

// LPSTR_TEXTCALLBACKW is a marker value and no readable pointer, so it must be compared before the
// string is built. Both it and null turn into an empty string.
std::u16string TextIn(LPCWSTR text) { return text != nullptr && text != LPSTR_TEXTCALLBACKW ? std::u16string(text) : std::u16string(); }

// ---- list view ----

std::unique_lock<std::mutex> Locked() { return std::unique_lock<std::mutex>(TheDialogTable().lock); }

// One item's state changed as a change of Windows would be: asked with LVN_ITEMCHANGING (TRUE
// refuses), then reported with LVN_ITEMCHANGED. False: refused, or the item is gone.
bool ChangeState(HWND hwnd, ControlRecord& list, int index, UINT state, UINT mask)
{
    NMLISTVIEW change{};
    {
        // The lock covers only the reading of the row. It is not recursive, so holding it across
        // NotifyParent would deadlock as soon as the handler queried the list.
        auto guard = Locked();
        if (index < 0 || static_cast<std::size_t>(index) >= list.rows.size()) return false;
        change.uOldState = list.rows[static_cast<std::size_t>(index)].state;
        change.lParam = list.rows[static_cast<std::size_t>(index)].param;
    }
    // Bits outside the mask keep their old value. With old state 2 (selected), state 1 (focused)
    // and mask 3 the result is 1: the selection goes and the focus comes.
    change.uNewState = (change.uOldState & ~mask) | (state & mask);
    // An unchanged state counts as success and sends nothing, so callers can set the same state
    // repeatedly without flooding the dialog with notifications.
    if (change.uNewState == change.uOldState) return true;
    change.iItem = index;
    change.uChanged = LVIF_STATE;
    change.hdr.code = LVN_ITEMCHANGING;
    if (NotifyParent(hwnd, change.hdr) != FALSE) return false;
    {
        auto guard = Locked();
        // The LVN_ITEMCHANGING handler ran without the lock and may have deleted rows, so the
        // index has to be checked again before the write.
        if (static_cast<std::size_t>(index) >= list.rows.size()) return false;
        list.rows[static_cast<std::size_t>(index)].state = change.uNewState;
    }
    change.hdr.code = LVN_ITEMCHANGED;
    NotifyParent(hwnd, change.hdr);
    return true;
}

std::size_t RowCount(ControlRecord& list)
{
    auto guard = Locked();
    return list.rows.size();
}

// An index past the end gives 0 rather than an error. A negative int cast to size_t becomes huge
// and lands there too, so callers need no check of their own.
UINT StateOf(ControlRecord& list, std::size_t index)
{
    auto guard = Locked();
    return index < list.rows.size() ? list.rows[index].state : 0;
}

// LVM_SETITEMSTATE: one item or all (-1); the focus and, with LVS_SINGLESEL, the selection are one
// item's only, so the others lose them first.
void SetState(HWND hwnd, ControlRecord& list, int index, UINT state, UINT mask)
{
    if (index < 0) {
        // The row count is read afresh on every pass because the handlers called by ChangeState
        // may insert or delete items while the loop runs.
        for (std::size_t i = 0; i < RowCount(list); ++i) ChangeState(hwnd, list, static_cast<int>(i), state, mask);
        return;
    }
    // Collects the bits the other rows must give up. Only bits being switched on count (in both
    // mask and state), so clearing the focus or the selection of one item leaves the others alone.
    UINT exclusive = 0;
    if ((mask & state & LVIS_FOCUSED) != 0) exclusive |= LVIS_FOCUSED;
    if ((mask & state & LVIS_SELECTED) != 0 && (StyleOf(hwnd) & LVS_SINGLESEL) != 0) exclusive |= LVIS_SELECTED;
    if (exclusive != 0) {
        for (std::size_t i = 0; i < RowCount(list); ++i) {
            // Only rows that hold one of the exclusive bits are touched. The call passes state 0
            // with those bits as the mask, so the check image and other state bits of that row
            // survive.
            if (static_cast<int>(i) != index && (StateOf(list, i) & exclusive) != 0) {
                ChangeState(hwnd, list, static_cast<int>(i), 0, exclusive);
            }
        }
    }
    ChangeState(hwnd, list, index, state, mask);
}

void SendActivate(HWND hwnd, UINT code, int index, LPARAM held)
{
    NMITEMACTIVATE activate{};
    activate.hdr.code = code;
    activate.iItem = index;
    activate.uKeyFlags = ((held & kListControl) != 0 ? LVKF_CONTROL : 0) | ((held & kListShift) != 0 ? LVKF_SHIFT : 0);
    NotifyParent(hwnd, activate.hdr);
}

// A person's click on an item (or on no item, -1), with the keys held.
void Click(HWND hwnd, ControlRecord& list, int index, LPARAM how)
{
    SetFocus(hwnd);
    const int count = static_cast<int>(RowCount(list));
    const bool onItem = index >= 0 && index < count;
    // A double click only reports NM_DBLCLK and leaves selection, focus and mark as they are.
    if ((how & kListDouble) != 0) {
        SendActivate(hwnd, NM_DBLCLK, onItem ? index : -1, how);
        return;
    }
    const bool single = (StyleOf(hwnd) & LVS_SINGLESEL) != 0;
    const bool right = (how & kListRight) != 0;
    int mark = -1;
    {
        auto guard = Locked();
        mark = list.selectionMark;
    }
    if (!onItem) {
        // A left click on the empty area clears the selection; a right click there keeps it. The
        // mark is unchanged in both cases.
        if (!right) SetState(hwnd, list, -1, 0, LVIS_SELECTED);
    } else if (!single && !right && (how & kListControl) != 0) {
        // A Ctrl click flips this one item and leaves the other selected items alone. The focus is
        // set in either case, and the item becomes the mark from which a later Shift click
        // extends.
        const bool selected = (StateOf(list, static_cast<std::size_t>(index)) & LVIS_SELECTED) != 0;
        SetState(hwnd, list, index, (selected ? 0 : LVIS_SELECTED) | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
        mark = index;
    } else if (!single && !right && (how & kListShift) != 0) {
        // A Shift click selects the range between mark and item, in either direction; without a
        // mark the range starts at item 0. The mark itself stays, so with mark 2 a Shift click on
        // 5 selects 2 to 5, and a following one on 1 selects 1 to 2.
        const int from = std::min(mark < 0 ? 0 : mark, index), to = std::max(mark < 0 ? 0 : mark, index);
        for (int i = 0; i < count; ++i) {
            if (i < from || i > to) ChangeState(hwnd, list, i, 0, LVIS_SELECTED);
        }
        for (int i = from; i <= to; ++i) ChangeState(hwnd, list, i, LVIS_SELECTED, LVIS_SELECTED);
        SetState(hwnd, list, index, LVIS_FOCUSED, LVIS_FOCUSED);
    } else if (right && (StateOf(list, static_cast<std::size_t>(index)) & LVIS_SELECTED) != 0) {
        SetState(hwnd, list, index, LVIS_FOCUSED, LVIS_FOCUSED);
    } else {
        // A plain click, or any click on an item in a single selection list that reaches this
        // point, deselects the others first and then selects and focuses the item. ChangeState
        // checks each index again, so rows deleted by a handler meanwhile do no harm.
        for (int i = 0; i < count; ++i) {
            if (i != index) ChangeState(hwnd, list, i, 0, LVIS_SELECTED);
        }
        SetState(hwnd, list, index, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
        mark = index;
    }
    {
        auto guard = Locked();
        list.selectionMark = mark;
    }
    // The click is reported last, so a handler that asks for the selection or the mark already
    // sees the result of the click.
    SendActivate(hwnd, right ? NM_RCLICK : NM_CLICK, onItem ? index : -1, how);
}

// The image number sits in bits 12 to 15 of the state: 0x2000 gives 2. In a list with check boxes
// 1 is an empty box, 2 a checked one, and 0 means the row has no image yet.
UINT CheckImage(UINT state) { return (state & LVIS_STATEIMAGEMASK) >> 12; }

void ToggleCheck(HWND hwnd, ControlRecord& list, int index, bool checked)
{
    // The mask limits the change to the image bits, so selection and focus stay. As it goes
    // through ChangeState, the dialog can refuse the check and is told when it changed.
    ChangeState(hwnd, list, index, INDEXTOSTATEIMAGEMASK(checked ? 2U : 1U), LVIS_STATEIMAGEMASK);
}

void KeyDown(HWND hwnd, ControlRecord& list, WORD key)
{
    NMLVKEYDOWN down{};
    down.hdr.code = LVN_KEYDOWN;
    down.wVKey = key;
    // The key is announced before the count and the focused row are read, so the steps below work
    // on whatever the handler has left in the list.
    NotifyParent(hwnd, down.hdr);
    const int count = static_cast<int>(RowCount(list));
    int focused = -1;
    for (int i = 0; i < count && focused < 0; ++i) {
        if ((StateOf(list, static_cast<std::size_t>(i)) & LVIS_FOCUSED) != 0) focused = i;
    }
    DWORD extended = 0;
    {
        auto guard = Locked();
        extended = list.extendedStyle;
    }
    if (key == 0x20 && (extended & LVS_EX_CHECKBOXES) != 0 && focused >= 0) {
        // Space gives every selected item (and the focused one) the opposite of the focused item's check.
        const bool check = CheckImage(StateOf(list, static_cast<std::size_t>(focused))) != 2;
        for (int i = 0; i < count; ++i) {
            if (i == focused || (StateOf(list, static_cast<std::size_t>(i)) & LVIS_SELECTED) != 0) ToggleCheck(hwnd, list, i, check);
        }
    } else if ((key == 0x26 || key == 0x28) && count > 0) {
        // 0x28 steps to the next row and 0x26 to the previous one, held within the list: with 5
        // rows, focus 4 and 0x28 the result stays 4. Without a focused row either key goes to row
        // 0.
        const int next = std::clamp(focused < 0 ? 0 : focused + (key == 0x28 ? 1 : -1), 0, count - 1);
        for (int i = 0; i < count; ++i) {
            if (i != next) ChangeState(hwnd, list, i, 0, LVIS_SELECTED);
        }
        SetState(hwnd, list, next, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
        // The lock is taken only after SetState has returned, since SetState locks the same mutex
        // itself.
        auto guard = Locked();
        list.selectionMark = next;
    }
}

// Handles the messages of one list. The record is held in a local for the whole call, so the
// reference stays usable while notifications run handlers. Cases that only touch data keep the
// lock until they return; cases that go through ChangeState must release it first.
LRESULT ListProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    const auto record = FindControl(hwnd);
    if (!record) return DefWindowProcW(hwnd, message, wParam, lParam);
    ControlRecord& list = *record;
    // Going through LONG_PTR keeps the sign, so a wParam of -1 arrives as index -1, which means
    // "all items" for LVM_SETITEMSTATE and "from the start" for LVM_GETNEXTITEM.
    const auto index = static_cast<int>(static_cast<LONG_PTR>(wParam));
    switch (message) {
    case LVM_GETITEMCOUNT: return static_cast<LRESULT>(RowCount(list));
    case LVM_INSERTITEMW: {
        const auto* item = reinterpret_cast<const LVITEMW*>(lParam);
        if (item == nullptr || item->iItem < 0) return -1;
        auto guard = Locked();
        ListRow row;
        // A row has at least one text even when no columns exist yet, because the item's own text
        // is stored in slot 0.
        row.texts.resize(std::max<std::size_t>(list.columns.size(), 1));
        if ((item->mask & LVIF_TEXT) != 0) row.texts[0] = TextIn(item->pszText);
        if ((item->mask & LVIF_PARAM) != 0) row.param = item->lParam;
        if ((item->mask & LVIF_STATE) != 0) row.state = item->state & item->stateMask;
        // In a list with check boxes a row without an image gets the empty box, unless the caller
        // already chose an image in the state.
        if ((list.extendedStyle & LVS_EX_CHECKBOXES) != 0 && CheckImage(row.state) == 0) row.state |= INDEXTOSTATEIMAGEMASK(1);
        // A position past the end appends, and the position actually used is returned: inserting
        // at 100 into 3 rows returns 3.
        const std::size_t at = std::min(static_cast<std::size_t>(item->iItem), list.rows.size());
        list.rows.insert(list.rows.begin() + static_cast<std::ptrdiff_t>(at), std::move(row));
        // Keeps the mark on the same item as the rows shift: with mark 2, an insertion at 1 makes
        // it 3. A mark of -1 is below any position and stays.
        if (list.selectionMark >= static_cast<int>(at)) ++list.selectionMark;
        return static_cast<LRESULT>(at);
    }
    case LVM_DELETEITEM: {
        auto guard = Locked();
        if (index < 0 || static_cast<std::size_t>(index) >= list.rows.size()) return FALSE;
        list.rows.erase(list.rows.begin() + index);
        // Deleting the marked item drops the mark; deleting one above it moves the mark up by one.
        if (list.selectionMark == index) list.selectionMark = -1;
        else if (list.selectionMark > index) --list.selectionMark;
        return TRUE;
    }
    case LVM_DELETEALLITEMS: {
        auto guard = Locked();
        list.rows.clear();
        list.selectionMark = -1;
        return TRUE;
    }
    case LVM_SETITEMW:
    case LVM_SETITEMTEXTW: {
        const auto* item = reinterpret_cast<const LVITEMW*>(lParam);
        if (item == nullptr) return FALSE;
        const int at = message == LVM_SETITEMW ? item->iItem : index;
        // LVM_SETITEMTEXTW takes the row from wParam and always means text, so the iItem and mask
        // of its structure are ignored. LVM_SETITEMW uses both.
        const UINT mask = message == LVM_SETITEMW ? item->mask : LVIF_TEXT;
        {
            auto guard = Locked();
            if (at < 0 || static_cast<std::size_t>(at) >= list.rows.size() || item->iSubItem < 0) return FALSE;
            ListRow& row = list.rows[static_cast<std::size_t>(at)];
            if ((mask & LVIF_TEXT) != 0) {
                // Rows grow only when a further column is written: text for sub-item 3 of a row
                // with one text extends it to four, with empty ones between.
                if (row.texts.size() <= static_cast<std::size_t>(item->iSubItem)) row.texts.resize(static_cast<std::size_t>(item->iSubItem) + 1);
                row.texts[static_cast<std::size_t>(item->iSubItem)] = TextIn(item->pszText);
            }
            if ((mask & LVIF_PARAM) != 0) row.param = item->lParam;
        }
        // Runs after the block above has released the lock, because SetState locks and notifies.
        // Text and param are therefore already stored when the handlers run.
        if ((mask & LVIF_STATE) != 0) SetState(hwnd, list, at, item->state, item->stateMask);
        return TRUE;
    }
    case LVM_GETITEMW:
    case LVM_GETITEMTEXTW: {
        auto* item = reinterpret_cast<LVITEMW*>(lParam);
        if (item == nullptr) return message == LVM_GETITEMW ? FALSE : 0;
        const int at = message == LVM_GETITEMW ? item->iItem : index;
        const UINT mask = message == LVM_GETITEMW ? item->mask : LVIF_TEXT;
        auto guard = Locked();
        if (at < 0 || static_cast<std::size_t>(at) >= list.rows.size() || item->iSubItem < 0) {
            // Even on failure the caller's buffer is made an empty string, so it never reads stale
            // text from it.
            if ((mask & LVIF_TEXT) != 0) CopyOut(u"", item->pszText, item->cchTextMax);
            return message == LVM_GETITEMW ? FALSE : 0;
        }
        const ListRow& row = list.rows[static_cast<std::size_t>(at)];
        std::size_t copied = 0;
        if ((mask & LVIF_TEXT) != 0) {
            const auto sub = static_cast<std::size_t>(item->iSubItem);
            copied = CopyOut(sub < row.texts.size() ? row.texts[sub] : u"", item->pszText, item->cchTextMax);
        }
        if ((mask & LVIF_STATE) != 0) item->state = row.state & item->stateMask;
        if ((mask & LVIF_PARAM) != 0) item->lParam = row.param;
        return message == LVM_GETITEMW ? TRUE : static_cast<LRESULT>(copied);
    }
    case LVM_SETITEMSTATE: {
        const auto* item = reinterpret_cast<const LVITEMW*>(lParam);
        if (item == nullptr) return FALSE;
        SetState(hwnd, list, index, item->state, item->stateMask);
        return TRUE;
    }
    case LVM_GETITEMSTATE: return static_cast<LRESULT>(StateOf(list, static_cast<std::size_t>(index)) & static_cast<UINT>(lParam));
    case LVM_GETNEXTITEM: {
        auto guard = Locked();
        const auto flags = static_cast<UINT>(lParam);
        // The search begins behind the given row and does not wrap. With both flags set a row must
        // be selected and focused; with neither, the next row is returned. Passing each result
        // back in walks through all selected items until -1.
        for (std::size_t i = index < 0 ? 0 : static_cast<std::size_t>(index) + 1; i < list.rows.size(); ++i) {
            const UINT state = list.rows[i].state;
            if ((flags & LVNI_SELECTED) != 0 && (state & LVIS_SELECTED) == 0) continue;
            if ((flags & LVNI_FOCUSED) != 0 && (state & LVIS_FOCUSED) == 0) continue;
            return static_cast<LRESULT>(i);
        }
        return -1;
    }
    case LVM_GETSELECTEDCOUNT: {
        auto guard = Locked();
        return std::count_if(list.rows.begin(), list.rows.end(), [](const ListRow& row) { return (row.state & LVIS_SELECTED) != 0; });
    }
    case LVM_GETSELECTIONMARK: {
        auto guard = Locked();
        return list.selectionMark;
    }
    case LVM_SETSELECTIONMARK: {
        auto guard = Locked();
        const int previous = list.selectionMark;
        list.selectionMark = static_cast<int>(lParam);
        return previous;
    }
    case LVM_ENSUREVISIBLE: return index >= 0 && static_cast<std::size_t>(index) < RowCount(list) ? TRUE : FALSE;
    case LVM_SETEXTENDEDLISTVIEWSTYLE: {
        auto guard = Locked();
        const DWORD previous = list.extendedStyle;
        // A wParam of 0 means that all bits are replaced. Otherwise only the masked bits change:
        // previous 0x24 with mask 4 and value 0 leaves 0x20.
        const DWORD mask = wParam == 0 ? 0xFFFFFFFF : static_cast<DWORD>(wParam);
        list.extendedStyle = (previous & ~mask) | (static_cast<DWORD>(lParam) & mask);
        if ((list.extendedStyle & LVS_EX_CHECKBOXES) != 0) {
            // When check boxes are on, rows that were inserted without an image receive the empty
            // box; existing checks are kept.
            for (ListRow& row : list.rows) {
                if (CheckImage(row.state) == 0) row.state |= INDEXTOSTATEIMAGEMASK(1);
            }
        }
        return previous;
    }
    case LVM_GETEXTENDEDLISTVIEWSTYLE: {
        auto guard = Locked();
        return list.extendedStyle;
    }
    case LVM_SETBKCOLOR:
    case LVM_SETTEXTBKCOLOR: {
        auto guard = Locked();
        list.background = static_cast<COLORREF>(lParam);
        return TRUE;
    }
    case LVM_INSERTCOLUMNW: {
        const auto* column = reinterpret_cast<const LVCOLUMNW*>(lParam);
        if (column == nullptr || index < 0) return -1;
        auto guard = Locked();
        const std::size_t at = std::min(static_cast<std::size_t>(index), list.columns.size());
        ListColumn added{(column->mask & LVCF_TEXT) != 0 ? TextIn(column->pszText) : u"",
                         (column->mask & LVCF_WIDTH) != 0 ? column->cx : 0, (column->mask & LVCF_FMT) != 0 ? column->fmt : 0};
        list.columns.insert(list.columns.begin() + static_cast<std::ptrdiff_t>(at), std::move(added));
        for (ListRow& row : list.rows) {
            // Rows shorter than the new position need no gap, because a missing text reads as
            // empty.
            if (at > 0 && at <= row.texts.size()) row.texts.insert(row.texts.begin() + static_cast<std::ptrdiff_t>(at), u"");
        }
        return static_cast<LRESULT>(at);
    }
    case LVM_DELETECOLUMN: {
        auto guard = Locked();
        if (index < 0 || static_cast<std::size_t>(index) >= list.columns.size()) return FALSE;
        list.columns.erase(list.columns.begin() + index);
        for (ListRow& row : list.rows) {
            // The last remaining text is cleared instead of erased, so a row keeps its slot 0.
            // Rows too short to have a text in this column are left as they are.
            if (static_cast<std::size_t>(index) < row.texts.size() && row.texts.size() > 1) row.texts.erase(row.texts.begin() + index);
            else if (index == 0 && !row.texts.empty()) row.texts[0].clear();
        }
        return TRUE;
    }
    case LVM_GETCOLUMNW: {
        auto* column = reinterpret_cast<LVCOLUMNW*>(lParam);
        auto guard = Locked();
        if (column == nullptr || index < 0 || static_cast<std::size_t>(index) >= list.columns.size()) return FALSE;
        const ListColumn& found = list.columns[static_cast<std::size_t>(index)];
        if ((column->mask & LVCF_TEXT) != 0) CopyOut(found.text, column->pszText, column->cchTextMax);
        if ((column->mask & LVCF_WIDTH) != 0) column->cx = found.width;
        if ((column->mask & LVCF_FMT) != 0) column->fmt = found.format;
        return TRUE;
    }
    case LVM_GETCOLUMNWIDTH:
    case LVM_SETCOLUMNWIDTH: {
        auto guard = Locked();
        if (index < 0 || static_cast<std::size_t>(index) >= list.columns.size()) return message == LVM_GETCOLUMNWIDTH ? 0 : FALSE;
        if (message == LVM_GETCOLUMNWIDTH) return list.columns[static_cast<std::size_t>(index)].width;
        // The width is the signed low word of lParam, so 0xFFFF is stored as -1 and not as 65535.
        list.columns[static_cast<std::size_t>(index)].width = static_cast<int>(static_cast<short>(LOWORD(static_cast<DWORD>(lParam))));
        return TRUE;
    }
    case kListClick:
        if (TakesInput(hwnd)) Click(hwnd, list, index, lParam);
        return 0;
    case kListCheck: {
        bool boxes = false;
        {
            auto guard = Locked();
            boxes = (list.extendedStyle & LVS_EX_CHECKBOXES) != 0;
        }
        // The lock taken for the style is released by now; TakesInput, RowCount and the calls
        // below run without it.
        if (!TakesInput(hwnd) || !boxes || index < 0 || static_cast<std::size_t>(index) >= RowCount(list)) return 0;
        SetFocus(hwnd);
        ToggleCheck(hwnd, list, index, CheckImage(StateOf(list, static_cast<std::size_t>(index))) != 2);
        SendActivate(hwnd, NM_CLICK, index, 0);
        return 0;
    }
    case WM_KEYDOWN:
        if (TakesInput(hwnd)) KeyDown(hwnd, list, static_cast<WORD>(wParam));
        return 0;
    default: return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

// ---- tab control ----

LRESULT TabProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    const auto record = FindControl(hwnd);
    if (!record) return DefWindowProcW(hwnd, message, wParam, lParam);
    ControlRecord& tabs = *record;
    const auto index = static_cast<int>(static_cast<LONG_PTR>(wParam));
    // Held for every case by default; kTabChoose and the default branch release it before they
    // call out.
    auto guard = Locked();
    // Keeps itemData as long as items, so that the cases below can use one index for both.
    tabs.itemData.resize(tabs.items.size());
    const auto valid = [&tabs](int i) { return i >= 0 && static_cast<std::size_t>(i) < tabs.items.size(); };
    switch (message) {
    case TCM_GETITEMCOUNT: return static_cast<LRESULT>(tabs.items.size());
    case TCM_INSERTITEMW: {
        const auto* item = reinterpret_cast<const TCITEMW*>(lParam);
        if (item == nullptr || index < 0) return -1;
        const std::size_t at = std::min(static_cast<std::size_t>(index), tabs.items.size());
        tabs.items.insert(tabs.items.begin() + static_cast<std::ptrdiff_t>(at), (item->mask & TCIF_TEXT) != 0 ? TextIn(item->pszText) : u"");
        tabs.itemData.insert(tabs.itemData.begin() + static_cast<std::ptrdiff_t>(at), (item->mask & TCIF_PARAM) != 0 ? item->lParam : 0);
        // The first tab inserted becomes the selected one. Later insertions at or before the
        // selection shift it: with selection 1, an insertion at 0 makes it 2.
        if (tabs.items.size() == 1) tabs.selection = 0;
        else if (tabs.selection >= static_cast<int>(at)) ++tabs.selection;
        return static_cast<LRESULT>(at);
    }
    case TCM_DELETEITEM:
        if (!valid(index)) return FALSE;
        tabs.items.erase(tabs.items.begin() + index);
        tabs.itemData.erase(tabs.itemData.begin() + index);
        // Deleting the selected tab leaves none selected; no neighbour takes its place.
        if (tabs.selection == index) tabs.selection = -1;
        else if (tabs.selection > index) --tabs.selection;
        return TRUE;
    case TCM_DELETEALLITEMS:
        tabs.items.clear();
        tabs.itemData.clear();
        tabs.selection = -1;
        return TRUE;
    case TCM_GETCURSEL: return tabs.selection;
    case TCM_SETCURSEL: {
        if (!valid(index)) return -1;
        const int previous = tabs.selection;
        // Choosing a tab by message sends no notification, unlike kTabChoose, which stands for a
        // person's choice.
        tabs.selection = index;
        return previous;
    }
    case TCM_GETITEMW: {
        auto* item = reinterpret_cast<TCITEMW*>(lParam);
        if (item == nullptr || !valid(index)) return FALSE;
        if ((item->mask & TCIF_TEXT) != 0) CopyOut(tabs.items[static_cast<std::size_t>(index)], item->pszText, item->cchTextMax);
        if ((item->mask & TCIF_PARAM) != 0) item->lParam = tabs.itemData[static_cast<std::size_t>(index)];
        return TRUE;
    }
    case TCM_SETITEMW: {
        const auto* item = reinterpret_cast<const TCITEMW*>(lParam);
        if (item == nullptr || !valid(index)) return FALSE;
        if ((item->mask & TCIF_TEXT) != 0) tabs.items[static_cast<std::size_t>(index)] = TextIn(item->pszText);
        if ((item->mask & TCIF_PARAM) != 0) tabs.itemData[static_cast<std::size_t>(index)] = item->lParam;
        return TRUE;
    }
    case TCM_ADJUSTRECT: {
        // The pages' area: inside the frame and below the row of tabs (20 pixels).
        auto* rect = reinterpret_cast<RECT*>(lParam);
        if (rect == nullptr) return 0;
        // With wParam 0 the control's rectangle shrinks to the page area: 0,0,200,100 becomes
        // 4,24,196,96. Any other wParam does the reverse and returns the control's rectangle for a
        // page area.
        const LONG sign = wParam != 0 ? -1 : 1;
        rect->left += sign * 4;
        rect->right -= sign * 4;
        rect->top += sign * 24;
        rect->bottom -= sign * 4;
        return 0;
    }
    case kTabChoose: {
        if (!valid(index) || index == tabs.selection) return 0;
        guard.unlock();
        if (!TakesInput(hwnd)) return 0;
        NMHDR header{};
        header.code = TCN_SELCHANGING;
        if (NotifyParent(hwnd, header) != FALSE) return 0;
        guard.lock();
        // The TCN_SELCHANGING handler may have deleted tabs while the lock was free, so the index
        // is tested again before it is stored.
        if (!valid(index)) return 0;
        tabs.selection = index;
        guard.unlock();
        header.code = TCN_SELCHANGE;
        NotifyParent(hwnd, header);
        return 0;
    }
    default:
        guard.unlock();
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

// ---- tool tips ----

struct Tool {
    HWND owner = nullptr;
    UINT_PTR id = 0;
    UINT flags = 0;
    LPARAM param = 0;
    bool callback = false;
    std::u16string text;  // for a callback: what the owner answered last
};
struct ToolTipRecord {
    bool active = true;
    int maxWidth = -1;
    std::vector<Tool> tools;
};
struct ToolTipTable {
    std::mutex lock;
    std::map<HWND, ToolTipRecord> tips;
};
ToolTipTable& TheToolTips()
{
    static ToolTipTable* const table = new ToolTipTable;  // the page's thread reads it until the process ends
    return *table;
}

// The pointer leads into the vector, so it is good only while the table lock is held and until a
// tool is added or removed.
Tool* FindTool(ToolTipRecord& record, HWND owner, UINT_PTR id)
{
    for (Tool& tool : record.tools) {
        if (tool.owner == owner && tool.id == id) return &tool;
    }
    return nullptr;
}

LRESULT ToolTipProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    ToolTipTable& table = TheToolTips();
    std::unique_lock<std::mutex> guard(table.lock);
    const auto* info = reinterpret_cast<const TTTOOLINFOW*>(lParam);
    switch (message) {
    // Both cases break instead of returning, so that DefWindowProcW still gets the message once
    // the lock is released.
    case WM_NCCREATE: table.tips[hwnd]; break;
    case WM_NCDESTROY: table.tips.erase(hwnd); break;
    case TTM_ADDTOOLW: {
        if (info == nullptr) return FALSE;
        ToolTipRecord& record = table.tips[hwnd];
        // A second tool with the same owner and id is refused and the first one stays unchanged.
        if (FindTool(record, info->hwnd, info->uId) != nullptr) return FALSE;
        // For a callback tool the stored text starts empty; kToolTipAsk fills it with the owner's
        // answer.
        Tool tool{info->hwnd, info->uId, info->uFlags, info->lParam, info->lpszText == LPSTR_TEXTCALLBACKW, TextIn(info->lpszText)};
        record.tools.push_back(std::move(tool));
        return TRUE;
    }
    case TTM_DELTOOLW:
        if (info != nullptr) {
            auto& tools = table.tips[hwnd].tools;
            tools.erase(std::remove_if(tools.begin(), tools.end(), [info](const Tool& t) { return t.owner == info->hwnd && t.id == info->uId; }),
                        tools.end());
        }
        return 0;
    case TTM_UPDATETIPTEXTW:
        if (info != nullptr) {
            if (Tool* tool = FindTool(table.tips[hwnd], info->hwnd, info->uId)) {
                tool->callback = info->lpszText == LPSTR_TEXTCALLBACKW;
                tool->text = TextIn(info->lpszText);
            }
        }
        return 0;
    case TTM_GETTEXTW:
        if (info != nullptr) {
            const Tool* tool = FindTool(table.tips[hwnd], info->hwnd, info->uId);
            // The buffer size comes from wParam, with 80 when it is 0, that is up to 79 units and
            // the terminator. An unknown tool gives an empty string.
            CopyOut(tool != nullptr ? tool->text : u"", info->lpszText, wParam != 0 ? static_cast<int>(wParam) : 80);
        }
        return 0;
    case TTM_GETTOOLCOUNT: return static_cast<LRESULT>(table.tips[hwnd].tools.size());
    case TTM_ACTIVATE: table.tips[hwnd].active = wParam != 0; return 0;
    case TTM_SETMAXTIPWIDTH: return std::exchange(table.tips[hwnd].maxWidth, static_cast<int>(lParam));
    // Refreshes the text of a callback tool by asking its owner with TTN_NEEDTEXTW. It works on a
    // copy of the tool, as the lock must be free while the owner's handler runs. A control without
    // a callback tool causes no notification.
    case kToolTipAsk: {
        const auto control = reinterpret_cast<HWND>(wParam);
        Tool asked;
        bool found = false;
        for (const Tool& tool : table.tips[hwnd].tools) {
            if ((tool.flags & TTF_IDISHWND) != 0 && reinterpret_cast<HWND>(tool.id) == control && tool.callback) {
                asked = tool;
                found = true;
            }
        }
        guard.unlock();
        if (!found) return 0;
        NMTTDISPINFOW need{};
        need.hdr.hwndFrom = hwnd;
        need.hdr.idFrom = asked.id;
        need.hdr.code = TTN_NEEDTEXTW;
        need.uFlags = asked.flags;
        need.lParam = asked.param;
        SendMessageW(asked.owner, WM_NOTIFY, asked.id, reinterpret_cast<LPARAM>(&need));
        // The handler may have filled the 80 units of szText completely, so the last is set to
        // zero before it is read as a string.
        need.szText[79] = 0;
        // lpszText starts null, so it counts only if the handler set it to a string; otherwise the
        // text is taken from szText.
        const std::u16string text = need.lpszText != nullptr && need.lpszText != LPSTR_TEXTCALLBACKW ? std::u16string(need.lpszText)
                                                                                                    : std::u16string(need.szText);
        guard.lock();
        // The tool is looked up again, since the handler may have removed it or caused the vector
        // to move. If it is gone the answer is dropped.
        if (Tool* tool = FindTool(table.tips[hwnd], asked.owner, asked.id)) tool->text = text;
        return 0;
    }
    default: break;
    }
    guard.unlock();
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

}  // namespace

// Returns the first active tip that has a tool for this control, along with the stored text. For a
// callback tool that is the last answer, so kToolTipAsk has to be sent beforehand to have a
// current one. Without a match it returns null and leaves text untouched.
HWND ToolTipOf(HWND control, std::u16string& text)
{
    ToolTipTable& table = TheToolTips();
    std::lock_guard<std::mutex> guard(table.lock);
    for (const auto& [tip, record] : table.tips) {
        if (!record.active) continue;
        for (const Tool& tool : record.tools) {
            if ((tool.flags & TTF_IDISHWND) != 0 && reinterpret_cast<HWND>(tool.id) == control) {
                text = tool.text;
                return tip;
            }
        }
    }
    return nullptr;
}

void RegisterCommonControlClasses()
{
    static std::once_flag once;
    // Later calls, from any thread, do nothing, so each class is registered once.
    std::call_once(once, [] {
        const std::pair<LPCWSTR, WNDPROC> classes[] = {
            {WC_LISTVIEWW, &ListProc}, {WC_TABCONTROLW, &TabProc}, {TOOLTIPS_CLASSW, &ToolTipProc}};
        for (const auto& [name, proc] : classes) {
            WNDCLASSW windowClass{};
            windowClass.lpfnWndProc = proc;
            windowClass.lpszClassName = name;
            RegisterClassW(&windowClass);
        }
    });
}

}  // namespace platform::dialogs

void InitCommonControls() { platform::dialogs::RegisterControlClasses(); }
