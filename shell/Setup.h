// The Setup page: the printer the print server takes as this client's default (the system's default
// or one named printer) and "Default at server". Read-only users may still choose the printer.
#pragma once

#include "classlib/Controls.h"
#include "foundation/ui/QVLogo.h"
#include "shell/MyPropertyPage.h"
#include "shell/XHyperLink.h"

constexpr int IDC_SETUP_INHERIT_DEFAULT = 1064;
constexpr int IDC_SETUP_USE_THIS_PRINTER = 1065;
constexpr int IDC_SETUP_PRINTER = 1030;
constexpr int IDC_SETUP_DEFAULT_AT_SERVER = 1009;
constexpr int IDC_SETUP_LOGO_FRAME = 1000;
constexpr int IDC_SETUP_LINK = 1092;
// The maker's web address, the target of the page's (hidden) link.
constexpr const char16_t* kMakerWebAddress = u"https://www.orvalis.example/";

class CSetup : public CMyPropertyPage {
public:
    CSetup();
    static void RegisterTemplate();

    BOOL AppliesWhenReadOnly() const override { return TRUE; }
    void ApplyToConfiguration(CConfigApply& apply) override;

    // The page's copies: 1 inherit the system's default printer, 0 the chosen one; the check box.
    int m_nUseWDefault = 1;
    // The radio group's index during an exchange: a member, since the exchange writes it back after
    // DoDataExchange has returned.
    int m_nDefaultChoice = 0;
    int m_nDefaultState = 1;
    // The printer chosen in the list when the fields were last saved.
    CString m_strPrinter;

    const CXHyperLink& GetLink() const { return m_Link; }

protected:
    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) override;
    BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;

private:
    void ChoosePrinterMode(int useWindowsDefault);
    void OnPaint();

    CComboBox m_Printers;
    CXHyperLink m_Link;
    CQVLogo m_Logo;
    // Shared by every tool tip request, as the tip reads it after the answer.
    CString m_strTip;
};
