// The device password dialog: asks for a device's password and says which attempt of how many this is.
#pragma once

#include "classlib/Controls.h"
#include "classlib/Dialog.h"

constexpr UINT IDD_DEVICE_PASSWORD = 207;
constexpr int IDC_PW_PROMPT = 1088;
constexpr int IDC_PW_EDIT = 1089;
constexpr int IDC_PW_LABEL = 1090;
constexpr int IDC_PW_ATTEMPT = 1091;
constexpr UINT kDevicePasswordMaxChars = 14;

class CBBPwDlg : public CDialog {
public:
    CBBPwDlg(UINT attemptsLeft, UINT maxAttempts, CWnd* parent = nullptr);

    CStatic m_attemptLabel;
    CEdit m_passwordEdit;
    // After IDOK: what the person typed.
    CString m_strPassword;
    CString m_strAttempt;

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    void OnOK() override;
};

// Registers the dialog's template with the executable.
void RegisterDevicePasswordTemplate();
