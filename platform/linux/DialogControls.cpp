// The control classes: "Static", "Button", "Edit" and "ComboBox".
#include <algorithm>
#include <mutex>

#include "platform/CommonControls.h"
#include "platform/linux/DialogState.h"

namespace platform::dialogs {
namespace {

DWORD StyleOf(HWND hwnd) { return static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE)); }

// Sends WM_COMMAND to the control's dialog with the id in the low word and the code in the high
// word: id 5 with EN_CHANGE (0x0300) gives 0x03000005. SendMessageW returns after the dialog has
// handled it, and that handler may send messages back that take the table lock, so call this with
// the lock released. A window without a record notifies nobody.
void Notify(HWND control, WORD code)
{
    const auto record = FindControl(control);
    if (!record) return;
    SendMessageW(record->dialog, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(record->id), code),
                 reinterpret_cast<LPARAM>(control));
}

std::u16string TextOf(HWND hwnd)
{
    // The extra unit is room for the terminator. The resize to the copied count then drops it
    // again, and also fits the string if the text became shorter between the two calls.
    std::u16string text(static_cast<std::size_t>(GetWindowTextLengthW(hwnd)) + 1, u'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(hwnd, text.data(), static_cast<int>(text.size()))));
    return text;
}

LRESULT StaticProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

void SetChecked(HWND hwnd, bool checked)
{
    const auto record = FindControl(hwnd);
    if (!record) return;
    // Takes the table lock itself, and std::mutex is not recursive, so a caller must not already
    // hold it.
    std::lock_guard<std::mutex> guard(TheDialogTable().lock);
    record->checked = checked;
}

// The radio buttons of hwnd's group: from the control with WS_GROUP at or before it up to the next one.
std::vector<HWND> RadioGroupOf(HWND hwnd)
{
    const auto siblings = SiblingsOf(hwnd);
    std::vector<HWND> group;
    bool inGroup = false;
    for (const auto& sibling : siblings) {
        const DWORD style = StyleOf(sibling->hwnd);
        // A WS_GROUP control closes the group if hwnd has been passed, otherwise it discards what
        // was collected so far. With siblings A (WS_GROUP), B, C (WS_GROUP), D, asking for B stops
        // at C and gives A and B; asking for D clears at C and gives C and D.
        if ((style & WS_GROUP) != 0) {
            if (inGroup) break;
            group.clear();
        }
        const DWORD type = style & BS_TYPEMASK;
        // Other controls between the radio buttons are skipped without ending the group. The class
        // name is checked because the low style bits mean something else for other classes.
        if (sibling->className == u"Button" && (type == BS_AUTORADIOBUTTON || type == BS_RADIOBUTTON)) {
            group.push_back(sibling->hwnd);
        }
        if (sibling->hwnd == hwnd) inGroup = true;
    }
    return inGroup ? group : std::vector<HWND>{};
}

LRESULT ButtonProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case BM_GETCHECK: {
        const auto record = FindControl(hwnd);
        if (!record) return BST_UNCHECKED;
        std::lock_guard<std::mutex> guard(TheDialogTable().lock);
        return record->checked ? BST_CHECKED : BST_UNCHECKED;
    }
    // Any value other than BST_CHECKED, BST_INDETERMINATE included, is stored as unchecked. The
    // dialog gets no notification, unlike with BM_CLICK.
    case BM_SETCHECK: SetChecked(hwnd, wParam == BST_CHECKED); return 0;
    case BM_CLICK: {
        const DWORD style = StyleOf(hwnd);
        if ((style & WS_DISABLED) != 0 || !IsWindowVisible(hwnd)) return 0;
        const DWORD type = style & BS_TYPEMASK;
        if (type == BS_GROUPBOX) return 0;
        // The auto types change their own state here; a plain check box or radio button is left as
        // it is and the dialog just hears of the click.
        if (type == BS_AUTOCHECKBOX) SetChecked(hwnd, ButtonProc(hwnd, BM_GETCHECK, 0, 0) != BST_CHECKED);
        if (type == BS_AUTORADIOBUTTON) {
            for (HWND member : RadioGroupOf(hwnd)) SetChecked(member, member == hwnd);
        }
        // Comes after the state change, so a dialog that asks for BM_GETCHECK while handling
        // BN_CLICKED sees the new state.
        Notify(hwnd, BN_CLICKED);
        return 0;
    }
    default: return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

// Full is kept apart from Ignored so that an edit field can report EN_MAXTEXT; the combo box
// treats both as no change.
enum class Typed { Changed, Ignored, Full };

// A typed character's effect on an edit field's text: a backspace takes the last character, a
// printable one is added while the text is shorter than the limit.
Typed Type(std::u16string& text, char16_t ch, UINT limit)
{
    // Backspace is 0x08, so it has to be tested before the control character filter below. Being
    // ahead of the limit test too, it still works in a full field.
    if (ch == VK_BACK) {
        if (text.empty()) return Typed::Ignored;
        text.pop_back();
        return Typed::Changed;
    }
    if (ch < 0x20) return Typed::Ignored;
    // Text already longer than the limit is kept but cannot grow: with limit 3, a text of 3 or 5
    // characters gives Full.
    if (text.size() >= limit) return Typed::Full;
    text.push_back(ch);
    return Typed::Changed;
}

LRESULT EditProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case EM_LIMITTEXT: {
        const auto record = FindControl(hwnd);
        if (!record) return 0;
        std::lock_guard<std::mutex> guard(TheDialogTable().lock);
        // Zero asks for the largest limit, not for an empty field; larger values are capped to the
        // same number.
        record->limit = wParam == 0 || wParam > 0x7FFFFFFE ? 0x7FFFFFFE : static_cast<UINT>(wParam);
        return 0;
    }
    case EM_GETLIMITTEXT: {
        const auto record = FindControl(hwnd);
        if (!record) return 0;
        std::lock_guard<std::mutex> guard(TheDialogTable().lock);
        return record->limit;
    }
    case WM_SETTEXT: {
        const LRESULT result = DefWindowProcW(hwnd, message, wParam, lParam);
        Notify(hwnd, EN_CHANGE);
        return result;
    }
    case WM_CHAR: {
        const DWORD style = StyleOf(hwnd);
        if ((style & (WS_DISABLED | ES_READONLY)) != 0 || !IsWindowVisible(hwnd)) return 0;
        const auto ch = static_cast<char16_t>(wParam);
        // Backspace must pass the digit filter, or a number field could not be corrected.
        if ((style & ES_NUMBER) != 0 && ch != VK_BACK && (ch < u'0' || ch > u'9')) return 0;
        const auto record = FindControl(hwnd);
        UINT limit = 0x7FFFFFFE;
        if (record) {
            // The lock covers just the read of the limit, as TextOf and Notify below can lead to
            // messages that need the table again.
            std::lock_guard<std::mutex> guard(TheDialogTable().lock);
            limit = record->limit;
        }
        std::u16string text = TextOf(hwnd);
        const Typed typed = Type(text, ch, limit);
        if (typed == Typed::Full) Notify(hwnd, EN_MAXTEXT);
        if (typed != Typed::Changed) return 0;
        // Goes straight to the default procedure because this class's own WM_SETTEXT case would
        // send a second EN_CHANGE.
        DefWindowProcW(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
        Notify(hwnd, EN_CHANGE);
        return 0;
    }
    default: return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

// With prefix set, b is the beginning looked for in a, so an empty b matches everything. Case is
// folded for A to Z alone; accented letters must match exactly.
bool SameTextIgnoringCase(const std::u16string& a, const std::u16string& b, bool prefix)
{
    // This also keeps a[i] in range in the loop, which runs over the length of b.
    if (prefix ? a.size() < b.size() : a.size() != b.size()) return false;
    for (std::size_t i = 0; i < b.size(); ++i) {
        const auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The list's item from `after` + 1 on (wrapping) whose text equals `text` (or starts with it).
LRESULT FindItem(const std::vector<std::u16string>& items, WPARAM after, const std::u16string& text, bool prefix)
{
    const std::size_t count = items.size();
    // An index of -1 arrives as a huge unsigned value and so starts at item 0. With 3 items and
    // after = 1 the order is 2, 0, 1, so the item at `after` is tried last. An empty list never
    // enters the loop, which avoids a remainder by zero.
    const std::size_t start = after >= count ? 0 : after + 1;
    for (std::size_t n = 0; n < count; ++n) {
        const std::size_t i = (start + n) % count;
        if (SameTextIgnoringCase(items[i], text, prefix)) return static_cast<LRESULT>(i);
    }
    return CB_ERR;
}

// A combo box: a drop-down list, or with CBS_DROPDOWN an editable one whose edit part is the window
// text. Choosing an item puts its text into the edit part; typing clears the list's selection.
LRESULT ComboProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    const auto record = FindControl(hwnd);
    if (!record) return DefWindowProcW(hwnd, message, wParam, lParam);
    const DWORD style = StyleOf(hwnd);
    // The type is a two-bit value, not a flag: CBS_DROPDOWNLIST (3) contains the bit of
    // CBS_DROPDOWN (2), so both bits must be compared.
    const bool editable = (style & 3) == CBS_DROPDOWN;
    DialogTable& table = TheDialogTable();
    // Held across the switch and released by each return. Branches that set the window text or
    // notify the dialog must unlock first.
    std::unique_lock<std::mutex> guard(table.lock);
    auto& items = record->items;
    auto& data = record->itemData;
    // Keeps one data entry per item, so that an index accepted by `valid` can be used on both
    // vectors.
    data.resize(items.size());
    const auto valid = [&items](WPARAM index) { return index < items.size(); };
    // Sets the edit part (or the shown text of a drop-down list) to the selected item, outside the lock.
    const auto showSelection = [&] {
        // The text is copied while the lock is held, since the list may change once it is
        // released. The lock stays released afterwards, so callers must update the record before
        // calling this.
        const std::u16string text = record->selection >= 0 ? items[static_cast<std::size_t>(record->selection)] : u"";
        guard.unlock();
        DefWindowProcW(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
    };
    switch (message) {
    case CB_ADDSTRING:
    case CB_INSERTSTRING: {
        if (lParam == 0) return CB_ERR;
        // A negative insert position appends, and a position equal to the item count is accepted
        // as well.
        std::size_t at = message == CB_ADDSTRING || static_cast<LONG_PTR>(wParam) < 0 ? items.size() : wParam;
        if (at > items.size()) return CB_ERR;
        items.emplace(items.begin() + static_cast<std::ptrdiff_t>(at), reinterpret_cast<LPCWSTR>(lParam));
        data.emplace(data.begin() + static_cast<std::ptrdiff_t>(at), 0);
        // Keeps the same item selected: with selection 2, inserting at 1 moves it to 3. No
        // selection (-1) is below every position and stays.
        if (record->selection >= static_cast<int>(at)) ++record->selection;
        return static_cast<LRESULT>(at);
    }
    case CB_DELETESTRING:
        if (!valid(wParam)) return CB_ERR;
        items.erase(items.begin() + static_cast<std::ptrdiff_t>(wParam));
        data.erase(data.begin() + static_cast<std::ptrdiff_t>(wParam));
        // Deleting the selected item clears the selection; deleting one before it shifts it down,
        // so selection 3 becomes 2 when item 1 goes.
        if (record->selection == static_cast<int>(wParam)) record->selection = -1;
        else if (record->selection > static_cast<int>(wParam)) --record->selection;
        return static_cast<LRESULT>(items.size());
    case CB_GETCOUNT: return static_cast<LRESULT>(items.size());
    case CB_GETCURSEL: return record->selection;
    case CB_GETLBTEXTLEN: return valid(wParam) ? static_cast<LRESULT>(items[wParam].size()) : CB_ERR;
    case CB_GETLBTEXT: {
        if (!valid(wParam) || lParam == 0) return CB_ERR;
        const std::u16string item = items[wParam];
        // The caller's buffer must hold the item and a terminator, one more than CB_GETLBTEXTLEN
        // returns.
        std::copy(item.begin(), item.end(), reinterpret_cast<LPWSTR>(lParam));
        reinterpret_cast<LPWSTR>(lParam)[item.size()] = 0;
        return static_cast<LRESULT>(item.size());
    }
    case CB_GETITEMDATA: return valid(wParam) ? data[wParam] : CB_ERR;
    case CB_SETITEMDATA:
        if (!valid(wParam)) return CB_ERR;
        data[wParam] = lParam;
        return TRUE;
    case CB_FINDSTRINGEXACT:
        return lParam == 0 ? CB_ERR : FindItem(items, wParam, reinterpret_cast<LPCWSTR>(lParam), false);
    case CB_SELECTSTRING: {
        const LRESULT found = lParam == 0 ? CB_ERR : FindItem(items, wParam, reinterpret_cast<LPCWSTR>(lParam), true);
        if (found == CB_ERR) return CB_ERR;
        record->selection = static_cast<int>(found);
        showSelection();
        return found;
    }
    case CB_RESETCONTENT:
        items.clear();
        data.clear();
        record->selection = -1;
        // An editable box keeps the text in its edit part; a drop-down list is blanked, as its
        // selection is now -1.
        if (!editable) showSelection();
        return 0;
    case CB_SETCURSEL: {
        // An invalid index such as -1 clears the selection and the shown text, and returns CB_ERR.
        const bool ok = valid(wParam);
        record->selection = ok ? static_cast<int>(wParam) : -1;
        showSelection();
        return ok ? static_cast<LRESULT>(wParam) : CB_ERR;
    }
    case CB_LIMITTEXT:
        record->limit = wParam == 0 || wParam > 0x7FFFFFFE ? 0x7FFFFFFE : static_cast<UINT>(wParam);
        return TRUE;
    case CB_SETEDITSEL: return editable ? TRUE : CB_ERR;
    case kComboChoose: {
        if (!valid(wParam) || (style & WS_DISABLED) != 0 || !IsWindowVisible(hwnd)) return 0;
        record->selection = static_cast<int>(wParam);
        showSelection();
        // Sent for this message but not for CB_SETCURSEL or CB_SELECTSTRING. It relies on
        // showSelection having released the lock, so the dialog can ask for CB_GETCURSEL in its
        // handler.
        Notify(hwnd, CBN_SELCHANGE);
        return 0;
    }
    case WM_CHAR: {
        if (!editable || (style & WS_DISABLED) != 0 || !IsWindowVisible(hwnd)) return 0;
        const UINT limit = record->limit;
        // Reading the window text may send a message back to this procedure, which would wait
        // forever on a lock still held here. The limit is therefore copied first.
        guard.unlock();
        std::u16string text = TextOf(hwnd);
        if (Type(text, static_cast<char16_t>(wParam), limit) != Typed::Changed) return 0;
        // Locked again just to clear the selection, then released before the text is set and the
        // dialog is told.
        guard.lock();
        record->selection = -1;
        guard.unlock();
        DefWindowProcW(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
        Notify(hwnd, CBN_EDITUPDATE);
        Notify(hwnd, CBN_EDITCHANGE);
        return 0;
    }
    default:
        guard.unlock();
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

}  // namespace

void RegisterControlClasses()
{
    static std::once_flag once;
    // Later or concurrent calls skip the four registrations, and a concurrent one waits until they
    // are done. The common control registration below is outside this guard and runs on each call.
    std::call_once(once, [] {
        const std::pair<LPCWSTR, WNDPROC> classes[] = {
            {u"Static", &StaticProc}, {u"Button", &ButtonProc}, {u"Edit", &EditProc}, {u"ComboBox", &ComboProc}};
        for (const auto& [name, proc] : classes) {
            WNDCLASSW windowClass{};
            windowClass.lpfnWndProc = proc;
            windowClass.lpszClassName = name;
            RegisterClassW(&windowClass);
        }
    });
    RegisterCommonControlClasses();
}

}  // namespace platform::dialogs
