/*
 * Moves values between a dialog's controls and its member variables, checking them on the way. The
 * DDX functions for text, checks and radio groups find their control through PrepareCtrl, then
 * stage what it holds or show the member's value, depending on m_bSaveAndValidate. A DDV function
 * looks at the value just staged, so it has to follow the DDX call for the same member. A refusal
 * goes through Fail, whose exception skips the remaining fields; members bound to values change
 * only in Commit.
 */
#include "classlib/DataExchange.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "classlib/Wnd.h"
#include "platform/Format.h"
#include "platform/MessageBox.h"
#include "platform/Text.h"

namespace {

CString TextOf(HWND control)
{
    // The extra unit is room for the terminator GetWindowTextW writes; resizing to the count it
    // returns drops that again. For "abc" the buffer has 4 units and the result 3.
    std::u16string text(static_cast<std::size_t>(GetWindowTextLengthW(control)) + 1, u'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(control, text.data(), static_cast<int>(text.size()))));
    return CString(std::move(text));
}

// A whole number with optional blanks around it and a sign; nothing else may follow.
bool ParseLong(const CString& text, long long& value)
{
    const std::string narrow = text.Utf8();
    const char* begin = narrow.c_str();
    while (*begin == ' ' || *begin == '\t') ++begin;
    if (*begin == 0) return false;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // refuse a good number.
    errno = 0;
    value = std::strtoll(begin, &end, 10);
    if (end == begin || errno == ERANGE) return false;
    while (*end == ' ' || *end == '\t') ++end;
    // "12 " ends here at the terminator and passes; "12x" stops at the x and fails.
    return *end == 0;
}

CString Say(const char* format, long long a = 0, long long b = 0)
{
    return CString(platform::Utf8ToUtf16(platform::Sprintf(format, a, b)));
}

}  // namespace

CDataExchange::CDataExchange(CWnd* dialog, BOOL saveAndValidate)
    : m_bSaveAndValidate(saveAndValidate), m_pDlgWnd(dialog)
{
}

HWND CDataExchange::PrepareCtrl(int id)
{
    m_lastControl = ::GetDlgItem(m_pDlgWnd->m_hWnd, id);
    if (m_lastControl == nullptr) {
        // A member bound to a control the template lacks is the program's fault, not the person's.
        throw std::logic_error(platform::Sprintf("the dialog has no control %d", id));
    }
    return m_lastControl;
}

void CDataExchange::Fail(const CString& text)
{
    if (!text.IsEmpty()) MessageBoxW(m_pDlgWnd->m_hWnd, text, nullptr, MB_OK | MB_ICONEXCLAMATION);
    // The focus is set after the box has closed, so the person lands in the refused field.
    if (m_lastControl != nullptr) ::SetFocus(m_lastControl);
    throw CUserException();
}

void CDataExchange::Commit()
{
    // Runs in staging order, so the last value staged for a member wins, which is also the one
    // Staged finds by searching backwards.
    for (auto& commit : m_commits) commit();
    m_commits.clear();
    m_staged.clear();
}

void DDX_Text(CDataExchange* pDX, int id, CString& value)
{
    const HWND control = pDX->PrepareCtrl(id);
    if (pDX->m_bSaveAndValidate) {
        pDX->Stage(value, TextOf(control));
    } else {
        SetWindowTextW(control, value);
    }
}

void DDX_Text(CDataExchange* pDX, int id, int& value)
{
    const HWND control = pDX->PrepareCtrl(id);
    if (pDX->m_bSaveAndValidate) {
        long long parsed = 0;
        // Parsing in long long lets 2147483648 be read exactly and refused here rather than
        // altered by the cast below. Fail does not return, so that cast sees only values in range.
        if (!ParseLong(TextOf(control), parsed) || parsed < INT_MIN || parsed > INT_MAX) {
            pDX->Fail(CString(u"Please enter an integer."));
        }
        pDX->Stage(value, static_cast<int>(parsed));
    } else {
        SetWindowTextW(control, platform::Utf8ToUtf16(std::to_string(value)).c_str());
    }
}

void DDX_Text(CDataExchange* pDX, int id, UINT& value)
{
    const HWND control = pDX->PrepareCtrl(id);
    if (pDX->m_bSaveAndValidate) {
        long long parsed = 0;
        // "-1" is refused here, where the cast would have turned it into 4294967295; 0 is
        // accepted.
        if (!ParseLong(TextOf(control), parsed) || parsed < 0 || parsed > UINT_MAX) {
            pDX->Fail(CString(u"Please enter a positive integer."));
        }
        pDX->Stage(value, static_cast<UINT>(parsed));
    } else {
        SetWindowTextW(control, platform::Utf8ToUtf16(std::to_string(value)).c_str());
    }
}

void DDX_Check(CDataExchange* pDX, int id, int& value)
{
    const HWND control = pDX->PrepareCtrl(id);
    if (pDX->m_bSaveAndValidate) {
        pDX->Stage(value, static_cast<int>(SendMessageW(control, BM_GETCHECK, 0, 0)));
    } else {
        SendMessageW(control, BM_SETCHECK, value == 1 ? BST_CHECKED : BST_UNCHECKED, 0);
    }
}

// Walks consecutive ids, so a gap in the numbering ends the group. With radio buttons 100, 101 and
// 102 and 101 checked, a save stages 1; loading -1 matches no index and clears them all.
void DDX_Radio(CDataExchange* pDX, int id, int& value)
{
    const HWND first = pDX->PrepareCtrl(id);
    // The group runs in id order from the first button up to the next control that starts a group.
    int index = 0;
    int checked = -1;
    for (int next = id;; ++next, ++index) {
        const HWND button = ::GetDlgItem(pDX->m_pDlgWnd->m_hWnd, next);
        if (button == nullptr) break;
        const auto style = static_cast<DWORD>(GetWindowLongPtrW(button, GWL_STYLE));
        // The first button may carry WS_GROUP itself, as the start of its group, so it is exempt
        // from this test.
        if (button != first && (style & WS_GROUP) != 0) break;
        const DWORD type = style & BS_TYPEMASK;
        if (type != BS_AUTORADIOBUTTON && type != BS_RADIOBUTTON) break;
        if (pDX->m_bSaveAndValidate) {
            if (checked < 0 && SendMessageW(button, BM_GETCHECK, 0, 0) == BST_CHECKED) checked = index;
        } else {
            SendMessageW(button, BM_SETCHECK, index == value ? BST_CHECKED : BST_UNCHECKED, 0);
        }
    }
    if (pDX->m_bSaveAndValidate) pDX->Stage(value, checked);
}

void DDX_Control(CDataExchange* pDX, int id, CWnd& control)
{
    // An exchange runs for every load and save, so a control that is already attached must be left
    // alone.
    if (control.m_hWnd != nullptr) return;
    const HWND window = pDX->PrepareCtrl(id);
    if (!control.SubclassWindow(window)) throw std::logic_error(platform::Sprintf("control %d cannot be attached", id));
}

void DDV_MaxChars(CDataExchange* pDX, const CString& value, int maxChars)
{
    if (pDX->m_bSaveAndValidate) {
        // Staged looks the value up by address: `value` has to be the very member given to
        // DDX_Text, since a copy would be checked with its own contents.
        if (pDX->Staged(value).GetLength() > maxChars) pDX->Fail(Say("Enter no more than %lld characters.", maxChars));
    } else if (HWND control = pDX->PrepareCtrlLast()) {
        SendMessageW(control, EM_LIMITTEXT, static_cast<WPARAM>(maxChars), 0);
    }
}

void DDV_MinMaxInt(CDataExchange* pDX, const int& value, int minimum, int maximum)
{
    if (!pDX->m_bSaveAndValidate) return;
    const int staged = pDX->Staged(value);
    if (staged < minimum || staged > maximum) pDX->Fail(Say("Please enter an integer between %lld and %lld.", minimum, maximum));
}

void DDV_MinMaxUInt(CDataExchange* pDX, const UINT& value, UINT minimum, UINT maximum)
{
    if (!pDX->m_bSaveAndValidate) return;
    const UINT staged = pDX->Staged(value);
    // Both limits are widened to long long for the message, so a maximum of 4294967295 is not
    // printed as a negative number.
    if (staged < minimum || staged > maximum) pDX->Fail(Say("Please enter an integer between %lld and %lld.", minimum, maximum));
}
