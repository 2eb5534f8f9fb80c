// The service logon dialog worked as a person would: each time it opens, the next script of clicks and
// typed keys is posted to it, and it notes what its fields show then.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "platform/Dialog.h"
#include "shell/ServiceLogonDlg.h"

namespace shelltest {

// A Click step leaves text empty, and only Type steps have their text read. The id is looked up in
// the dialog when the script is posted, so it must name a control that exists at opening.
struct LogonStep {
    enum Kind { Click, Type } kind;
    int id;
    std::u16string text;
};
using LogonScript = std::vector<LogonStep>;

inline LogonStep Click(int id) { return {LogonStep::Click, id, {}}; }
inline LogonStep Type(int id, std::u16string text) { return {LogonStep::Type, id, std::move(text)}; }

// What the dialog showed when it opened.
struct LogonShown {
    std::u16string account, password, confirmation;
    bool systemChecked = false;
    bool systemEnabled = false;
    bool accountEnabled = false;
};

// One object can be opened several times: each opening takes the front script off m_scripts and
// adds one entry to shown, so shown[1] holds what the second opening displayed.
class DrivenLogonDlg : public CServiceLogonDlg {
public:
    DrivenLogonDlg(LPCWSTR account, LPCWSTR password, int allowSystem, std::deque<LogonScript> scripts)
        : CServiceLogonDlg(account, password, allowSystem), m_scripts(std::move(scripts))
    {
    }
    std::vector<LogonShown> shown;

protected:
    BOOL OnInitDialog() override
    {
        // The base class must fill and enable the controls before Read looks at them. The snapshot
        // then shows the dialog as opened, since the script's messages are still waiting in the
        // queue.
        const BOOL result = CServiceLogonDlg::OnInitDialog();
        shown.push_back(Read());
        LogonScript script;
        if (!m_scripts.empty()) {
            script = std::move(m_scripts.front());
            m_scripts.pop_front();
        } else {
            // With no script left, an unexpected further opening is cancelled instead of waiting
            // for input that nobody will give.
            script = {Click(IDCANCEL)};
        }
        // The steps are posted, not sent, so they run in order once this function has returned and
        // the dialog fetches messages. A closing click therefore cannot end the dialog halfway
        // through its initialization. A script should end with such a click, because nothing here
        // adds one.
        for (const LogonStep& step : script) {
            const HWND control = GetDlgItem(step.id);
            if (step.kind == LogonStep::Click) {
                ::PostMessageW(control, BM_CLICK, 0, 0);
            } else {
                // Each UTF-16 unit becomes its own key message, so "ab" posts two.
                for (char16_t ch : step.text) ::PostMessageW(control, WM_CHAR, ch, 0);
            }
        }
        return result;
    }

private:
    LogonShown Read()
    {
        LogonShown now;
        // One buffer serves all three fields, and each is copied out before the next read. Text
        // beyond 255 characters is cut, as the last place holds the terminator.
        char16_t text[256] = {};
        ::GetDlgItemTextW(m_hWnd, IDC_LOGON_ACCOUNT, text, 256);
        now.account = text;
        ::GetDlgItemTextW(m_hWnd, IDC_LOGON_PASSWORD, text, 256);
        now.password = text;
        ::GetDlgItemTextW(m_hWnd, IDC_LOGON_CONFIRM_PASSWORD, text, 256);
        now.confirmation = text;
        now.systemChecked = ::SendMessageW(GetDlgItem(IDC_LOGON_SYSTEM_ACCOUNT), BM_GETCHECK, 0, 0) == BST_CHECKED;
        now.systemEnabled = ::IsWindowEnabled(GetDlgItem(IDC_LOGON_SYSTEM_ACCOUNT)) != FALSE;
        now.accountEnabled = ::IsWindowEnabled(GetDlgItem(IDC_LOGON_ACCOUNT)) != FALSE;
        return now;
    }

    std::deque<LogonScript> m_scripts;
};

}  // namespace shelltest
