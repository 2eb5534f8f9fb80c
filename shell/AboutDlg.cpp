/*
 * Shows the About box from a text template that registration files under IDD_ABOUTBOX, the id the
 * constructor hands to CDialog.
 */
#include "shell/AboutDlg.h"

#include <stdexcept>

namespace {

const char* const kTemplate = R"dlg(dialog "About Orvalis Client" 0 0 235 62 WS_POPUP|WS_CAPTION|WS_SYSMENU|DS_MODALFRAME
control 65535 Static "" 11 17 20 20 SS_ICON
control 1104 Static "Orvalis Client" 40 10 180 8
control 65535 Static "Copyright (C) Orvalis" 40 25 180 8
control 1 Button "OK" 178 41 50 14 BS_DEFPUSHBUTTON|WS_TABSTOP|WS_GROUP
)dlg";

}  // namespace

void RegisterAboutTemplate()
{
    platform::dialogs::RegisterDialogTemplateText(nullptr, static_cast<WORD>(IDD_ABOUTBOX), kTemplate);
}

CAboutDlg::CAboutDlg(std::function<CString()> versionText, CWnd* parent)
    : CDialog(IDD_ABOUTBOX, parent), m_versionText(std::move(versionText))
{
}

BOOL CAboutDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    // Calling an empty std::function would throw, so without a callback the line keeps the
    // template's "Orvalis Client".
    if (GetDlgItem(IDC_ABOUT_VERSION) != nullptr && m_versionText) {
        ::SetDlgItemTextW(m_hWnd, IDC_ABOUT_VERSION, m_versionText());
    }
    // Centring needs a screen; the dialog is drawn where the page puts it.
    return TRUE;
}
