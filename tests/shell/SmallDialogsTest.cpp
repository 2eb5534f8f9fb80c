/*
 * Runs the device password dialog and the about dialog without a person and checks what they show
 * and return. Each is derived from once more, and its OnInitDialog posts the keys or clicks to
 * itself; they wait in the queue until DoModal starts its message loop. What the dialog shows is
 * copied into members while the window exists, because the tests compare it after DoModal has
 * returned.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "platform/Dialog.h"
#include "platform/MessageBox.h"
#include "shell/AboutDlg.h"
#include "shell/BBPwDlg.h"
#include "shell/OrvclntStrings.h"
#include "tests/support/CaseName.h"
#include "tests/support/TestStateDir.h"

namespace {

// A message of the test's own, in the range Windows leaves to applications, so it can't be
// mistaken for one the dialog handles itself.
constexpr UINT kProbe = WM_APP + 9;

// The device password dialog with a person's keys posted to it once it is open.
class DrivenPwDlg : public CBBPwDlg {
public:
    using CBBPwDlg::CBBPwDlg;
    std::u16string typed;
    int press = IDOK;
    std::u16string attemptShown;
    bool topmost = false;
    int focusId = 0;

protected:
    BOOL OnInitDialog() override
    {
        const BOOL result = CBBPwDlg::OnInitDialog();
        // Posted messages are handled in order: the probe first sees the dialog as it opened, then
        // the keys arrive, and the button comes last and closes it.
        PostMessage(kProbe);
        for (char16_t ch : typed) ::PostMessageW(GetDlgItem(IDC_PW_EDIT), WM_CHAR, ch, 0);
        ::PostMessageW(GetDlgItem(press), BM_CLICK, 0, 0);
        return result;
    }
    BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override
    {
        // Everything but the probe goes on to the real dialog.
        if (message != kProbe) return CBBPwDlg::OnWndMsg(message, wParam, lParam, result);
        char16_t text[64] = {};
        ::GetDlgItemTextW(m_hWnd, IDC_PW_ATTEMPT, text, 64);
        attemptShown = text;
        focusId = ::GetDlgCtrlID(::GetFocus());
        for (const auto& view : platform::dialogs::VisibleDialogs()) {
            if (view.hwnd == m_hWnd) topmost = view.topmost;
        }
        return TRUE;
    }
};

class SmallDialogs : public testsupport::StateDirTest {
protected:
    void SetUp() override
    {
        RegisterProgramStrings();
        RegisterDevicePasswordTemplate();
        RegisterAboutTemplate();
    }
};

struct PasswordCase {
    const char* what;
    // The attempt shown is maximum - left + 1: 10 left of 10 gives 1/10, and 5 left of 10 gives
    // 6/10.
    UINT left, maximum;
    std::u16string typed;
    int press;
    const char16_t* attempt;
    INT_PTR result;
    const char16_t* password;
    friend void PrintTo(const PasswordCase& c, std::ostream* os) { *os << c.what; }
};
class DevicePassword : public SmallDialogs, public ::testing::WithParamInterface<PasswordCase> {};

TEST_P(DevicePassword, ShowsTheAttemptAndHandsBackWhatWasTyped)
{
    const PasswordCase& c = GetParam();
    DrivenPwDlg dialog(c.left, c.maximum);
    dialog.typed = c.typed;
    dialog.press = c.press;
    EXPECT_EQ(dialog.DoModal(), c.result);
    EXPECT_EQ(dialog.attemptShown, c.attempt);
    EXPECT_EQ(dialog.m_strPassword, CString(c.password));
    EXPECT_TRUE(dialog.topmost);
    EXPECT_EQ(dialog.focusId, IDC_PW_EDIT);
}

// The field takes fourteen characters, so 0123456789abcdefgh comes back as 0123456789abcd. After a
// cancel the typed text is dropped.
INSTANTIATE_TEST_SUITE_P(
    Dialogs, DevicePassword,
    ::testing::Values(PasswordCase{"first of ten", 10, 10, u"pin", IDOK, u"(1/10).", IDOK, u"pin"},
                      PasswordCase{"last of ten", 1, 10, u"pin", IDOK, u"(10/10).", IDOK, u"pin"},
                      PasswordCase{"cut at fourteen", 3, 3, u"0123456789abcdefgh", IDOK, u"(1/3).", IDOK,
                                   u"0123456789abcd"},
                      PasswordCase{"cancel keeps nothing", 5, 10, u"secret", IDCANCEL, u"(6/10).", IDCANCEL, u""}),
    testsupport::CaseName{});

class DrivenAbout : public CAboutDlg {
public:
    using CAboutDlg::CAboutDlg;
    std::u16string versionShown;

protected:
    BOOL OnInitDialog() override
    {
        // The base class fills in the version, so it has to run before the text is read.
        const BOOL result = CAboutDlg::OnInitDialog();
        char16_t text[128] = {};
        ::GetDlgItemTextW(m_hWnd, IDC_ABOUT_VERSION, text, 128);
        versionShown = text;
        ::PostMessageW(m_hWnd, WM_KEYDOWN, VK_RETURN, 0);
        return result;
    }
};

TEST_F(SmallDialogs, AboutShowsTheVersionTextAndEnterCloses)
{
    DrivenAbout about([] { return CString(u"Orvalis Client for TCP/IP 1.0.0.0"); });
    EXPECT_EQ(about.DoModal(), IDOK);
    EXPECT_EQ(about.versionShown, u"Orvalis Client for TCP/IP 1.0.0.0");
}

}  // namespace
