// The control classes: "Static", "Button" and "Edit".
#include <algorithm>
#include <mutex>

#include "platform/linux/DialogState.h"

namespace platform::dialogs {
namespace {

DWORD StyleOf(HWND hwnd) { return static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE)); }

void Notify(HWND control, WORD code)
{
    const auto record = FindControl(control);
    if (!record) return;
    SendMessageW(record->dialog, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(record->id), code),
                 reinterpret_cast<LPARAM>(control));
}

std::u16string TextOf(HWND hwnd)
{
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
        if ((style & WS_GROUP) != 0) {
            if (inGroup) break;
            group.clear();
        }
        const DWORD type = style & BS_TYPEMASK;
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
    case BM_SETCHECK: SetChecked(hwnd, wParam == BST_CHECKED); return 0;
    case BM_CLICK: {
        const DWORD style = StyleOf(hwnd);
        if ((style & WS_DISABLED) != 0 || !IsWindowVisible(hwnd)) return 0;
        const DWORD type = style & BS_TYPEMASK;
        if (type == BS_GROUPBOX) return 0;
        if (type == BS_AUTOCHECKBOX) SetChecked(hwnd, ButtonProc(hwnd, BM_GETCHECK, 0, 0) != BST_CHECKED);
        if (type == BS_AUTORADIOBUTTON) {
            for (HWND member : RadioGroupOf(hwnd)) SetChecked(member, member == hwnd);
        }
        Notify(hwnd, BN_CLICKED);
        return 0;
    }
    default: return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

LRESULT EditProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case EM_LIMITTEXT: {
        const auto record = FindControl(hwnd);
        if (!record) return 0;
        std::lock_guard<std::mutex> guard(TheDialogTable().lock);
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
        std::u16string text = TextOf(hwnd);
        if (ch == VK_BACK) {
            if (text.empty()) return 0;
            text.pop_back();
        } else {
            if (ch < 0x20) return 0;
            if ((style & ES_NUMBER) != 0 && (ch < u'0' || ch > u'9')) return 0;
            const auto record = FindControl(hwnd);
            UINT limit = 0x7FFFFFFE;
            if (record) {
                std::lock_guard<std::mutex> guard(TheDialogTable().lock);
                limit = record->limit;
            }
            if (text.size() >= limit) {
                Notify(hwnd, EN_MAXTEXT);
                return 0;
            }
            text.push_back(ch);
        }
        DefWindowProcW(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
        Notify(hwnd, EN_CHANGE);
        return 0;
    }
    default: return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

LRESULT ComboProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    const auto record = FindControl(hwnd);
    if (!record) return DefWindowProcW(hwnd, message, wParam, lParam);
    DialogTable& table = TheDialogTable();
    std::unique_lock<std::mutex> guard(table.lock);
    auto& items = record->items;
    const auto valid = [&items](WPARAM index) { return index < items.size(); };
    switch (message) {
    case CB_ADDSTRING:
        if (lParam == 0) return CB_ERR;
        items.emplace_back(reinterpret_cast<LPCWSTR>(lParam));
        return static_cast<LRESULT>(items.size() - 1);
    case CB_DELETESTRING:
        if (!valid(wParam)) return CB_ERR;
        items.erase(items.begin() + static_cast<std::ptrdiff_t>(wParam));
        if (record->selection == static_cast<int>(wParam)) record->selection = -1;
        else if (record->selection > static_cast<int>(wParam)) --record->selection;
        return static_cast<LRESULT>(items.size());
    case CB_GETCOUNT: return static_cast<LRESULT>(items.size());
    case CB_GETCURSEL: return record->selection;
    case CB_GETLBTEXTLEN: return valid(wParam) ? static_cast<LRESULT>(items[wParam].size()) : CB_ERR;
    case CB_GETLBTEXT: {
        if (!valid(wParam) || lParam == 0) return CB_ERR;
        const std::u16string item = items[wParam];
        std::copy(item.begin(), item.end(), reinterpret_cast<LPWSTR>(lParam));
        reinterpret_cast<LPWSTR>(lParam)[item.size()] = 0;
        return static_cast<LRESULT>(item.size());
    }
    case CB_RESETCONTENT:
        items.clear();
        record->selection = -1;
        return 0;
    case CB_SETCURSEL:
        record->selection = valid(wParam) ? static_cast<int>(wParam) : -1;
        return valid(wParam) ? static_cast<LRESULT>(wParam) : CB_ERR;
    case kComboChoose: {
        const DWORD style = StyleOf(hwnd);
        if (!valid(wParam) || (style & WS_DISABLED) != 0) return 0;
        record->selection = static_cast<int>(wParam);
        guard.unlock();
        Notify(hwnd, CBN_SELCHANGE);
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
}

}  // namespace platform::dialogs
