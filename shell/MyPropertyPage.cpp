#include "shell/MyPropertyPage.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "foundation/config/Config.h"
#include "foundation/services/AppServices.h"
#include "platform/Format.h"
#include "platform/MessageBox.h"
#include "platform/Window.h"
#include "printjobs/core/OrvclntAppImp.h"
#include "shell/OrvclntStrings.h"

BOOL CMyPropertyPage::IsReadOnly()
{
    COrvclntAppImp* core = COrvclntAppImp::Current();
    if (core == nullptr || core->GetConfig() == nullptr) return FALSE;
    if (core->GetConfig()->m_bAdminOnly == 0) return FALSE;
    return core->IsAdmin() ? FALSE : TRUE;
}

int ShowConfigMessageBox(LPCWSTR text, UINT type, UINT /*helpId*/)
{
    type |= MB_TOPMOST | MB_TASKMODAL;
    // The main window shows boxes only for a GUI target or in configuration mode; the marker makes
    // the box appear inside the service program too, for as long as it is open.
    CAppCoreServices* core = GetAppCore();
    const bool marked = core != nullptr && core->GetGUITarget().IsEmpty();
    if (marked) core->SetGUITarget(CString(QV_CHANGE_FOR_SERVICE));
    const int answer = ::QVMessageBox(text, nullptr, type, IDOK);
    if (marked && core->GetGUITarget() == CString(QV_CHANGE_FOR_SERVICE)) core->SetGUITarget(CString());
    return answer;
}

int ShowConfigMessageBoxById(UINT stringId, UINT type, UINT helpId)
{
    return ShowConfigMessageBox(ProgramString(stringId), type, helpId);
}

CString RangeMessage(const CString& minimum, const CString& maximum)
{
    CString text = ProgramString(IDS_ENTER_INTEGER_BETWEEN);
    text.Replace(u"%1", minimum);
    text.Replace(u"%2", maximum);
    return text;
}

namespace {

CString ControlText(HWND control)
{
    char16_t text[33] = {};
    ::GetWindowTextW(control, text, 33);
    return CString(text);
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The number of the text, parsed as the format's sscanf would, but with nothing but blanks after it.
bool ParseNumber(const CString& text, bool isSigned, long long& value)
{
    const std::string utf8 = text.Utf8();
    std::size_t at = 0;
    while (at < utf8.size() && IsBlank(utf8[at])) ++at;
    if (at == utf8.size()) return false;
    if (!isSigned && utf8[at] == '-') return false;
    const char* start = utf8.c_str() + at;
    char* end = nullptr;
    errno = 0;
    value = std::strtoll(start, &end, 10);
    if (end == start || errno == ERANGE) return false;
    // strtoll reads "0" and a failure alike as 0; only a text that starts with 0 means it.
    if (value == 0 && *start != '0') return false;
    for (const char* p = end; *p != 0; ++p) {
        if (!IsBlank(*p)) return false;
    }
    return true;
}

[[noreturn]] void FailWith(CDataExchange* pDX, UINT stringId, UINT type)
{
    ShowConfigMessageBoxById(stringId, type);
    pDX->Fail(CString());
}

}  // namespace

void ConfDDX_Number(CDataExchange* pDX, int id, int& value)
{
    const HWND control = pDX->PrepareCtrl(id);
    if (!pDX->m_bSaveAndValidate) {
        ::SetWindowTextW(control, platform::WSprintf("%d", value).c_str());
        return;
    }
    long long parsed = 0;
    if (!ParseNumber(ControlText(control), true, parsed) || parsed < INT_MIN || parsed > INT_MAX)
        FailWith(pDX, IDS_ENTER_INTEGER, 0);
    pDX->Stage(value, static_cast<int>(parsed));
}

void ConfDDX_Number(CDataExchange* pDX, int id, DWORD& value)
{
    const HWND control = pDX->PrepareCtrl(id);
    if (!pDX->m_bSaveAndValidate) {
        ::SetWindowTextW(control, platform::WSprintf("%lu", static_cast<unsigned long>(value)).c_str());
        return;
    }
    long long parsed = 0;
    if (!ParseNumber(ControlText(control), false, parsed) || parsed > UINT_MAX)
        FailWith(pDX, IDS_ENTER_POSITIVE_INTEGER, 0);
    pDX->Stage(value, static_cast<DWORD>(parsed));
}

void ConfDDX_String(CDataExchange* pDX, int id, CString& value) { DDX_Text(pDX, id, value); }

void ConfDDV_MinMaxInt(CDataExchange* pDX, const int& value, int minimum, int maximum)
{
    if (!pDX->m_bSaveAndValidate) return;
    const int staged = pDX->Staged(value);
    if (staged >= minimum && staged <= maximum) return;
    ShowConfigMessageBox(RangeMessage(platform::WSprintf("%ld", static_cast<long>(minimum)),
                                      platform::WSprintf("%ld", static_cast<long>(maximum))),
                         MB_ICONEXCLAMATION);
    pDX->Fail(CString());
}

void ConfDDV_MinMaxDWord(CDataExchange* pDX, const DWORD& value, DWORD minimum, DWORD maximum)
{
    if (!pDX->m_bSaveAndValidate) return;
    const DWORD staged = pDX->Staged(value);
    if (staged >= minimum && staged <= maximum) return;
    ShowConfigMessageBox(RangeMessage(platform::WSprintf("%lu", static_cast<unsigned long>(minimum)),
                                      platform::WSprintf("%lu", static_cast<unsigned long>(maximum))),
                         MB_ICONEXCLAMATION);
    pDX->Fail(CString());
}
