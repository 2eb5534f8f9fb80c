// The About dialog: the program's name and the client's version text.
#pragma once

#include <functional>

#include "classlib/Dialog.h"

constexpr UINT IDD_ABOUTBOX = 196;
constexpr int IDC_ABOUT_VERSION = 1104;

class CAboutDlg : public CDialog {
public:
    // `versionText` gives the text of control 1104 when the dialog opens (the configuration's module
    // versions); it is asked on the dialog's thread.
    explicit CAboutDlg(std::function<CString()> versionText, CWnd* parent = nullptr);

protected:
    BOOL OnInitDialog() override;

private:
    std::function<CString()> m_versionText;
};

void RegisterAboutTemplate();
