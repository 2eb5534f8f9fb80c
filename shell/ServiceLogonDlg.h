// The service logon dialog: which account the installed service runs under, the system account or a
// named account whose password is proved with a logon before the dialog accepts it. Its "..." button
// picks an account of this computer. GrantServiceLogonRight gives the chosen account the right to run
// a service.
//
// The password is user input held in memory for the installer only: the password fields show twelve
// asterisks in place of it, and it is never traced.
#pragma once

#include <vector>

#include "classlib/Controls.h"
#include "classlib/Dialog.h"
#include "platform/Module.h"

constexpr UINT IDD_SERVICE_LOGON = 177;
constexpr int IDC_LOGON_PASSWORD = 1027;
constexpr int IDC_LOGON_LOOKUP = 1037;
constexpr int IDC_LOGON_SYSTEM_ACCOUNT = 1047;
constexpr int IDC_LOGON_THIS_ACCOUNT = 1048;
constexpr int IDC_LOGON_CONFIRM_PASSWORD = 1050;
constexpr int IDC_LOGON_ACCOUNT = 1051;

// The picker of this computer's accounts that the "..." button opens.
constexpr UINT IDD_ACCOUNT_PICKER = 178;
constexpr int IDC_PICKER_ACCOUNTS = 1001;

// Results of the modal dialog besides IDCANCEL.
constexpr INT_PTR IDLOGON_SYSTEM_ACCOUNT = 256;
constexpr INT_PTR IDLOGON_ACCOUNT_VERIFIED = 260;

class CServiceLogonDlg : public CDialog {
public:
    // The account and password may be null. The dialog starts on "This account" when an account other
    // than "LocalSystem" is given or the system account is not allowed.
    CServiceLogonDlg(LPCWSTR accountName, LPCWSTR password, int allowSystemAccount, CWnd* parent = nullptr);
    ~CServiceLogonDlg() override;
    CServiceLogonDlg(const CServiceLogonDlg&) = delete;
    CServiceLogonDlg& operator=(const CServiceLogonDlg&) = delete;

    // 0 the system account, 1 the account below.
    int m_nAccountChoice = 0;
    CString m_strConfirmPassword;
    CString m_strPassword;
    // After IDLOGON_ACCOUNT_VERIFIED: DOMAIN\name.
    CString m_strAccountName;

    // Whether the user browser library was found (it never is here; the account picker stands in).
    bool HasUserBrowser() const { return m_hNetUI2 != nullptr; }

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    void OnOK() override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;

    void OnButtonLookup();
    void OnSystemAccount();
    void OnThisAccount();
    // Whether the account logs on with the password (the system account always does; a named
    // built-in service account never does).
    virtual BOOL VerifyAccount();
    // Offers this computer's accounts; a chosen one becomes the account name. FALSE when none could
    // be listed.
    virtual BOOL UseAccountPicker();

private:
    using OpenUserBrowserProc = HANDLE (*)(LPVOID);
    using EnumUserBrowserSelectionProc = BOOL (*)(HANDLE, LPVOID, LPDWORD);
    using CloseUserBrowserProc = BOOL (*)(HANDLE);

    void ApplyChoice();
    // A password field still showing the asterisks loses them at the person's first key.
    void OnPasswordChange(int id);

    HMODULE m_hNetUI2 = nullptr;
    OpenUserBrowserProc m_pOpenUserBrowser = nullptr;
    EnumUserBrowserSelectionProc m_pEnumUserBrowserSelection = nullptr;
    CloseUserBrowserProc m_pCloseUserBrowser = nullptr;
    int m_bAllowSystemAccount = 0;

    // What the password fields show: the asterisks until the person types.
    CString m_strPasswordField;
    CString m_strConfirmField;
    bool m_bPasswordPlaceholder = false;
    bool m_bConfirmPlaceholder = false;
    bool m_bSettingField = false;
};

// This computer's name as account names carry it (at most 15 characters).
CString ThisComputerName();

// The user names of this computer's accounts, in the account table's order.
std::vector<CString> LocalAccountNames();

// Registers the templates of the logon dialog and the account picker with the executable.
void RegisterServiceLogonTemplates();

// TRUE when the account ("name", "DOMAIN\name" or ".\name") was given the right to log on as a
// service; FALSE for an empty name, an account that cannot be looked up, or a right not added.
BOOL GrantServiceLogonRight(LPCWSTR accountName);
