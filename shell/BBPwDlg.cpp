/*
 * Asks for a device password in a topmost modal dialog. The constructor prepares the attempt text,
 * OnInitDialog puts it into the label once the controls are bound, and OnOK copies the typed text
 * into m_strPassword before the dialog ends. After a cancel that member stays empty.
 */
#include "shell/BBPwDlg.h"

#include "foundation/log/DebugLog.h"
#include "platform/Format.h"
#include "platform/Resources.h"
#include "shell/OrvclntStrings.h"

namespace {

const char* const kTemplate = R"dlg(dialog "Device password required" 0 0 186 82 WS_POPUP|WS_CAPTION|WS_SYSMENU|DS_MODALFRAME
control 1088 Static "Please enter your device password" 7 7 150 8
control 1091 Static "(1/10)" 7 17 60 8
control 1090 Static "&Password: " 7 37 45 8
control 1089 Edit "" 55 35 124 12 ES_PASSWORD|ES_AUTOHSCROLL|WS_BORDER|WS_TABSTOP
control 1 Button "OK" 74 60 50 14 BS_DEFPUSHBUTTON|WS_TABSTOP|WS_GROUP
control 2 Button "Cancel" 129 60 50 14 WS_TABSTOP
)dlg";

}  // namespace

void RegisterDevicePasswordTemplate()
{
    platform::dialogs::RegisterDialogTemplateText(nullptr, static_cast<WORD>(IDD_DEVICE_PASSWORD), kTemplate);
}

CBBPwDlg::CBBPwDlg(UINT attemptsLeft, UINT maxAttempts, CWnd* parent) : CDialog(IDD_DEVICE_PASSWORD, parent)
{
    // The attempt counts up: the first of ten has ten left.
    const long attempt = static_cast<long>(maxAttempts) - static_cast<long>(attemptsLeft) + 1;
    m_strAttempt = CString(platform::WSprintf(ProgramString(IDS_DEVICE_PASSWORD_ATTEMPT).Utf8(), attempt,
                                              static_cast<long>(maxAttempts)));
}

void CBBPwDlg::DoDataExchange(CDataExchange* pDX)
{
    CDialog::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_PW_ATTEMPT, m_attemptLabel);
    DDX_Control(pDX, IDC_PW_EDIT, m_passwordEdit);
}

BOOL CBBPwDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    // The flags make the zero position and size ignored, so just the stacking order changes.
    SetWindowPos(HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    m_attemptLabel.SetWindowText(m_strAttempt);
    m_passwordEdit.SetLimitText(kDevicePasswordMaxChars);
    m_passwordEdit.SetFocus();
    // The focus is set here, so the dialog manager is told not to set it.
    return FALSE;
}

void CBBPwDlg::OnOK()
{
    // Read while the edit control still exists; after the dialog closes its text is gone.
    m_passwordEdit.GetWindowText(m_strPassword);
    EndDialog(IDOK);
}
