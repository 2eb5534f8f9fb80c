/*
 * Moves numbers between dialog fields and variables for the configuration pages and shows the
 * pages' messages through one box routine. While saving, ConfDDX_Number reads the field, parses it
 * and stages the result; the ConfDDV checks then test the staged number, so they have to follow
 * the exchange of the same value. Bad input ends in FailWith, which shows the box and doesn't
 * return, so the rest of the page's exchange is skipped. Message texts come from the string
 * resources first and from the built-in table otherwise.
 */
#include "shell/MyPropertyPage.h"

#include <cwchar>
#include <map>
#include <string>

#include "foundation/log/DebugLog.h"
#include "foundation/services/AppServices.h"
#include "platform/Format.h"
#include "platform/MessageBox.h"
#include "platform/Module.h"
#include "platform/System.h"
#include "printjobs/core/OrvclntAppImp.h"
#include "shell/ParameterProps.h"

namespace {

constexpr const char16_t* kServiceMarker = u"ChangeForService";
// Has to stay in lower case, since IsClientService lowers the module name before it compares.
constexpr const char16_t* kServiceProgram = u"orv32svc";
// What a numeric field reads of its text at most.
constexpr int kNumberCharacters = 32;

const std::map<UINT, std::u16string>& Texts()
{
    static const std::map<UINT, std::u16string> texts = {
        {IDS_INVALID_NET_ADDRESS, u"The network address is invalid."},
        {IDS_COLUMN_PRINTER, u"Printer"},
        {IDS_COLUMN_ID, u"ID"},
        {IDS_COLUMN_CLASS, u"Class"},
        {IDS_CLASS_NO_BLANKS, u"Blank spaces and commas are not allowed."},
        {IDS_CLASS_TOO_LONG, u"Max. 7 characters permitted."},
        {IDS_ENTER_INTEGER, u"Enter an integer."},
        {IDS_ENTER_RANGE, u"Enter an integer between %1 and %2."},
        {IDS_ENTER_POSITIVE, u"Enter a positive integer."},
    };
    return texts;
}

CString FieldText(HWND control)
{
    // The extra element is for the terminator, so a field gives at most 32 characters.
    char16_t text[kNumberCharacters + 1] = {};
    ::GetWindowTextW(control, text, kNumberCharacters + 1);
    return CString(text);
}

// The number of a field's text: blanks and tabs around it, base 10, a minus only when signed; FALSE
// for anything else (and for a value beyond 32 bits).
bool ParseNumber(const CString& text, bool isSigned, long long& value)
{
    std::u16string s(text.GetString());
    std::size_t at = 0;
    while (at < s.size() && (s[at] == u' ' || s[at] == u'\t')) ++at;
    // Stays on the sign, if there is one, so that the zero test further down sees it: 0 and 00
    // pass, +0 and -0 fail.
    const std::size_t start = at;
    bool negative = false;
    if (at < s.size() && (s[at] == u'-' || s[at] == u'+')) {
        if (s[at] == u'-' && !isSigned) return false;
        negative = s[at] == u'-';
        ++at;
    }
    const std::size_t digits = at;
    long long result = 0;
    while (at < s.size() && s[at] >= u'0' && s[at] <= u'9') {
        result = result * 10 + (s[at] - u'0');
        // Checked after each digit, so the 64-bit result can't overflow however many digits
        // follow: 4294967295 passes, 4294967296 ends here.
        if (result > 0xFFFFFFFFLL) return false;
        ++at;
    }
    // No digit was found: an empty field, blanks only or a lone sign.
    if (at == digits) return false;
    // A zero counts only when it was written as one.
    if (result == 0 && s[start] != u'0') return false;
    while (at < s.size() && (s[at] == u' ' || s[at] == u'\t')) ++at;
    if (at != s.size()) return false;
    value = negative ? -result : result;
    // The loop lets both kinds grow to 4294967295, so the signed range is applied here: 2147483648
    // fails, -2147483648 passes.
    if (isSigned) return value >= INT32_MIN && value <= INT32_MAX;
    return value >= 0 && value <= 0xFFFFFFFFLL;
}

[[noreturn]] void FailWith(CDataExchange* pDX, const CString& text, UINT type)
{
    // The box has to come first, because Fail doesn't return.
    ShowConfigMessageBox(text, type);
    pDX->Fail(CString());
}

template <typename T>
void ExchangeNumber(CDataExchange* pDX, int id, T& value, bool isSigned, UINT message)
{
    const HWND control = pDX->PrepareCtrl(id);
    if (!pDX->m_bSaveAndValidate) {
        ::SetWindowTextW(control, platform::WSprintf(isSigned ? "%d" : "%u", value).c_str());
        return;
    }
    long long parsed = 0;
    // FailWith doesn't return, so Stage gets only a parsed number, which already fits the 32 bits
    // of the variable.
    if (!ParseNumber(FieldText(control), isSigned, parsed)) FailWith(pDX, ConfigPageString(message), 0);
    pDX->Stage(value, static_cast<T>(parsed));
}

CString RangeText(long long minimum, long long maximum)
{
    // The bounds arrive as long long so that int and DWORD limits both fit; 1 and 10 turn the
    // built-in text into "Enter an integer between 1 and 10."
    CString text = ConfigPageString(IDS_ENTER_RANGE);
    text.Replace(u"%1", platform::WSprintf("%lld", minimum).c_str());
    text.Replace(u"%2", platform::WSprintf("%lld", maximum).c_str());
    return text;
}

}  // namespace

CString ConfigPageString(UINT id)
{
    CString text;
    if (text.LoadString(id) && !text.IsEmpty()) return text;
    // An id that neither source knows gives an empty string, not an error.
    const auto found = Texts().find(id);
    return found != Texts().end() ? CString(found->second) : CString();
}

CMyPropertyPage::CMyPropertyPage(UINT templateId) : CPropertyPage(templateId, 0, 104) {}

// The cast is unchecked, so a page may only be placed in a CParameterProps sheet. A null sheet
// stays null, which IsReadOnly tests for.
CParameterProps* CMyPropertyPage::Sheet() const { return static_cast<CParameterProps*>(GetSheet()); }

BOOL CMyPropertyPage::IsReadOnly() const
{
    const CParameterProps* sheet = Sheet();
    return sheet != nullptr && sheet->IsReadOnly();
}

BOOL CMyPropertyPage::OnApply()
{
    SetShown(TRUE);
    return CPropertyPage::OnApply();
}

BOOL CMyPropertyPage::IsClientService(DWORD processId)
{
    // Only this process's own executable can be named here.
    if (processId != GetCurrentProcessId()) {
        QV_TRACE(1, "CMyPropertyPage::IsClientService", "OpenProcess failed with error %u.", 5u);
        return FALSE;
    }
    char16_t path[1024] = {};
    if (GetModuleFileNameW(nullptr, path, 1024) == 0) {
        QV_TRACE(1, "CMyPropertyPage::IsClientService", "GetModuleBaseName failed with error %u.", GetLastError());
        return FALSE;
    }
    // The path is cut to its bare name, with the .exe ending optional: /opt/Orv32svc.exe becomes
    // orv32svc and matches.
    CString name(path);
    const int slash = name.ReverseFind(u'/');
    if (slash >= 0) name = name.Mid(slash + 1);
    QV_TRACE(4, "CMyPropertyPage::IsClientService", "Process(0x%x) was started with module '%s'.", processId, name);
    name.MakeLower();
    if (name.Right(4) == u".exe") name = name.Left(name.GetLength() - 4);
    return name == kServiceProgram ? TRUE : FALSE;
}

int ShowConfigMessageBox(LPCWSTR text, UINT type, UINT helpId)
{
    (void)helpId;
    type |= MB_TOPMOST | MB_TASKMODAL;
    COrvclntAppImp* core = COrvclntAppImp::Current();
    bool marked = false;
    // The marker is set only while the target is empty, so a target already in use isn't replaced.
    if (core != nullptr && core->GetGUITarget().IsEmpty() && CMyPropertyPage::IsClientService(GetCurrentProcessId())) {
        core->SetGUITarget(CString(kServiceMarker));
        marked = true;
    }
    const int result = ::QVMessageBox(text, nullptr, type, IDOK, TRUE);
    // Cleared only if it is still the marker: a target that other code set while the box was open
    // stays.
    if (marked && core->GetGUITarget() == kServiceMarker) core->SetGUITarget(CString());
    return result;
}

int ShowConfigMessageBoxById(UINT stringId, UINT type, UINT helpId)
{
    return ShowConfigMessageBox(ConfigPageString(stringId), type, helpId);
}

void ConfDDX_Number(CDataExchange* pDX, int id, int& value) { ExchangeNumber(pDX, id, value, true, IDS_ENTER_INTEGER); }

void ConfDDX_Number(CDataExchange* pDX, int id, DWORD& value) { ExchangeNumber(pDX, id, value, false, IDS_ENTER_POSITIVE); }

void ConfDDX_String(CDataExchange* pDX, int id, CString& value) { DDX_Text(pDX, id, value); }

void ConfDDV_MinMaxInt(CDataExchange* pDX, const int& value, int minimum, int maximum)
{
    if (!pDX->m_bSaveAndValidate) return;
    // Reads the staged number, since the exchange passes its result to Stage and doesn't assign
    // the variable itself.
    const int staged = pDX->Staged(value);
    if (staged < minimum || staged > maximum) FailWith(pDX, RangeText(minimum, maximum), MB_ICONEXCLAMATION);
}

void ConfDDV_MinMaxDWord(CDataExchange* pDX, const DWORD& value, DWORD minimum, DWORD maximum)
{
    if (!pDX->m_bSaveAndValidate) return;
    const DWORD staged = pDX->Staged(value);
    if (staged < minimum || staged > maximum) FailWith(pDX, RangeText(minimum, maximum), MB_ICONEXCLAMATION);
}
