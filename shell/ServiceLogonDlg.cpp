/*
 * Asks under which account the service should run, checks the answer with a real logon, and grants
 * an account the right to log on as a service. The dialog ends with IDLOGON_SYSTEM_ACCOUNT or
 * IDLOGON_ACCOUNT_VERIFIED, and the caller then reads name and password from its members.
 * m_nAccountChoice is 0 for the system account and 1 for a named one, and decides which fields are
 * enabled. The password fields show asterisks while the values stay in separate members, so
 * exchange and change handling must agree on what counts as untouched.
 */
#include "shell/ServiceLogonDlg.h"

#include "foundation/log/DebugLog.h"
#include "foundation/security/AccountSid.h"
#include "platform/Dialog.h"
#include "platform/LogonUser.h"
#include "platform/LsaPolicy.h"
#include "platform/MessageBox.h"
#include "platform/Resources.h"
#include "platform/Sync.h"
#include "platform/System.h"
#include "platform/Text.h"
#include "shell/OrvclntStrings.h"

namespace {

// Both the text shown and the mark of an untouched field: DoDataExchange and OnPasswordChange
// compare with it, so they must share this constant.
constexpr const char16_t* kPlaceholder = u"************";
constexpr const char16_t* kLocalSystem = u"LocalSystem";

// WS_GROUP at "System account" opens the radio group and the one at the account field ends it, so
// DDX_Radio counts the two buttons as 0 and 1. Each label stands just before its edit field
// because its access key moves to the next control in order.
const char* const kTemplate = R"dlg(dialog "Service" 0 0 236 132 WS_POPUP|WS_CAPTION|WS_SYSMENU|DS_MODALFRAME
control 65535 Button "Log on as" 7 7 222 96 BS_GROUPBOX
control 1047 Button "&System account" 14 20 120 10 BS_AUTORADIOBUTTON|WS_GROUP|WS_TABSTOP
control 1048 Button "&This account:" 14 36 64 10 BS_AUTORADIOBUTTON
control 1051 Edit "" 82 34 120 12 ES_AUTOHSCROLL|WS_BORDER|WS_TABSTOP|WS_GROUP
control 1037 Button "..." 206 34 18 12 WS_TABSTOP
control 65535 Static "&Password:" 24 56 56 8
control 1027 Edit "" 82 54 120 12 ES_PASSWORD|ES_AUTOHSCROLL|WS_BORDER|WS_TABSTOP
control 65535 Static "&Confirm password:" 24 74 56 8
control 1050 Edit "" 82 72 120 12 ES_PASSWORD|ES_AUTOHSCROLL|WS_BORDER|WS_TABSTOP
control 1 Button "OK" 124 110 50 14 BS_DEFPUSHBUTTON|WS_TABSTOP|WS_GROUP
control 2 Button "Cancel" 179 110 50 14 WS_TABSTOP
)dlg";

// The list has no CBS_SORT, so entries keep the order in which they are added and a list index is
// also an index into m_accounts.
const char* const kPickerTemplate = R"dlg(dialog "Select User" 0 0 200 64 WS_POPUP|WS_CAPTION|WS_SYSMENU|DS_MODALFRAME
control 65535 Static "&Account of this computer:" 7 7 186 8
control 1001 ComboBox "" 7 19 186 80 CBS_DROPDOWNLIST|WS_TABSTOP
control 1 Button "OK" 88 42 50 14 BS_DEFPUSHBUTTON|WS_TABSTOP|WS_GROUP
control 2 Button "Cancel" 143 42 50 14 WS_TABSTOP
)dlg";

// The accounts of this computer in a drop-down list (a list of names is all a person needs to pick
// from here); the chosen one as DOMAIN\name.
class CAccountPickerDlg : public CDialog {
public:
    CAccountPickerDlg(std::vector<CString> accounts, CWnd* parent) : CDialog(IDD_ACCOUNT_PICKER, parent), m_accounts(std::move(accounts)) {}
    // The entry as listed; UseAccountPicker puts the computer name in front. It stays empty until
    // OK is pressed with an entry selected.
    CString m_strChosen;

protected:
    BOOL OnInitDialog() override
    {
        CDialog::OnInitDialog();
        for (const CString& account : m_accounts)
            ::SendDlgItemMessageW(m_hWnd, IDC_PICKER_ACCOUNTS, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(account.GetString()));
        ::SendDlgItemMessageW(m_hWnd, IDC_PICKER_ACCOUNTS, CB_SETCURSEL, 0, 0);
        return TRUE;
    }
    // Without a selection CB_GETCURSEL returns -1 and m_strChosen stays empty. The dialog still
    // ends with IDOK, so the caller has to test the string too.
    void OnOK() override
    {
        const LRESULT chosen = ::SendDlgItemMessageW(m_hWnd, IDC_PICKER_ACCOUNTS, CB_GETCURSEL, 0, 0);
        if (chosen >= 0 && static_cast<std::size_t>(chosen) < m_accounts.size()) {
            m_strChosen = m_accounts[static_cast<std::size_t>(chosen)];
        }
        EndDialog(IDOK);
    }

private:
    std::vector<CString> m_accounts;
};

}  // namespace

CString ThisComputerName()
{
    // A NetBIOS computer name has at most 15 characters, plus the terminator. On failure the
    // result is an empty string.
    char16_t name[16] = {};
    DWORD size = 16;
    return GetComputerNameW(name, &size) ? CString(name) : CString();
}

void RegisterServiceLogonTemplates()
{
    platform::dialogs::RegisterDialogTemplateText(nullptr, static_cast<WORD>(IDD_SERVICE_LOGON), kTemplate);
    platform::dialogs::RegisterDialogTemplateText(nullptr, static_cast<WORD>(IDD_ACCOUNT_PICKER), kPickerTemplate);
}

std::vector<CString> LocalAccountNames()
{
    std::vector<CString> names;
    for (const std::u16string& name : platform::security::LocalUserNames()) names.emplace_back(name);
    return names;
}

// Starts on the named account when a name other than LocalSystem is given, or when the system
// account is not allowed; otherwise choice, name and passwords keep their member defaults. Null
// name and password are accepted.
CServiceLogonDlg::CServiceLogonDlg(LPCWSTR accountName, LPCWSTR password, int allowSystemAccount, CWnd* parent)
    : CDialog(IDD_SERVICE_LOGON, parent), m_bAllowSystemAccount(allowSystemAccount)
{
    const bool named = accountName != nullptr && std::u16string_view(accountName) != kLocalSystem;
    if (named || !allowSystemAccount) {
        m_nAccountChoice = 1;
        m_strAccountName = accountName != nullptr ? accountName : u"";
        m_strPassword = password != nullptr ? password : u"";
        // Set equal so that pressing OK without touching either field passes the comparison.
        m_strConfirmPassword = m_strPassword;
    }
    m_hNetUI2 = LoadLibraryW(u"netui2.dll");
    if (m_hNetUI2 != nullptr) {
        m_pOpenUserBrowser = reinterpret_cast<OpenUserBrowserProc>(GetProcAddress(m_hNetUI2, "OpenUserBrowser"));
        m_pEnumUserBrowserSelection =
            reinterpret_cast<EnumUserBrowserSelectionProc>(GetProcAddress(m_hNetUI2, "EnumUserBrowserSelection"));
        m_pCloseUserBrowser = reinterpret_cast<CloseUserBrowserProc>(GetProcAddress(m_hNetUI2, "CloseUserBrowser"));
        // All three functions or none: a library lacking one is released at once, so a non-null
        // m_hNetUI2 means every pointer is usable.
        if (m_pOpenUserBrowser == nullptr || m_pEnumUserBrowserSelection == nullptr || m_pCloseUserBrowser == nullptr) {
            FreeLibrary(m_hNetUI2);
            m_hNetUI2 = nullptr;
            m_pOpenUserBrowser = nullptr;
            m_pEnumUserBrowserSelection = nullptr;
            m_pCloseUserBrowser = nullptr;
        }
    }
}

CServiceLogonDlg::~CServiceLogonDlg()
{
    if (m_hNetUI2 != nullptr) FreeLibrary(m_hNetUI2);
}

// Runs in both directions. Towards the screen it fills the password fields with asterisks; back
// from it, a field that differs from the asterisks replaces the stored password or confirmation.
void CServiceLogonDlg::DoDataExchange(CDataExchange* pDX)
{
    CDialog::DoDataExchange(pDX);
    if (!pDX->m_bSaveAndValidate) {
        // The fields never show the password itself.
        m_strPasswordField = kPlaceholder;
        m_strConfirmField = kPlaceholder;
        m_bPasswordPlaceholder = true;
        m_bConfirmPlaceholder = true;
        // Setting the texts raises EN_CHANGE; the flag makes OnPasswordChange ignore these, or it
        // would take them for typing.
        m_bSettingField = true;
    }
    DDX_Radio(pDX, IDC_LOGON_SYSTEM_ACCOUNT, m_nAccountChoice);
    DDX_Text(pDX, IDC_LOGON_CONFIRM_PASSWORD, m_strConfirmField);
    DDX_Text(pDX, IDC_LOGON_PASSWORD, m_strPasswordField);
    DDX_Text(pDX, IDC_LOGON_ACCOUNT, m_strAccountName);
    if (pDX->m_bSaveAndValidate) {
        // A field the person did not change still holds the asterisks and keeps the stored value.
        const CString& password = pDX->Staged(m_strPasswordField);
        // Compares the text just read from the field and hands the new password on through the
        // exchange object, as the DDX calls do with their values.
        if (password != kPlaceholder) pDX->Stage(m_strPassword, CString(password));
        const CString& confirmation = pDX->Staged(m_strConfirmField);
        if (confirmation != kPlaceholder) pDX->Stage(m_strConfirmPassword, CString(confirmation));
    } else {
        m_bSettingField = false;
        // The choice may have changed along with the members, so the fields are enabled or
        // disabled to match.
        ApplyChoice();
    }
}

BOOL CServiceLogonDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    // ApplyChoice does not touch this button, so it stays disabled when the choice changes.
    if (!m_bAllowSystemAccount) ::EnableWindow(GetDlgItem(IDC_LOGON_SYSTEM_ACCOUNT), FALSE);
    return TRUE;
}

// Enables name, lookup button and both password fields together for choice 1, and disables them
// for choice 0. Their contents are kept either way.
void CServiceLogonDlg::ApplyChoice()
{
    const BOOL enable = m_nAccountChoice == 1 ? TRUE : FALSE;
    for (int id : {IDC_LOGON_ACCOUNT, IDC_LOGON_LOOKUP, IDC_LOGON_PASSWORD, IDC_LOGON_CONFIRM_PASSWORD}) {
        ::EnableWindow(GetDlgItem(id), enable);
    }
}

void CServiceLogonDlg::OnSystemAccount()
{
    m_nAccountChoice = 0;
    ApplyChoice();
}

void CServiceLogonDlg::OnThisAccount()
{
    m_nAccountChoice = 1;
    ApplyChoice();
}

// Turns the first edit of an untouched field into a fresh start. Each of the two fields has its
// own flag, and once it is cleared, later changes pass through unhandled.
void CServiceLogonDlg::OnPasswordChange(int id)
{
    bool& placeholder = id == IDC_LOGON_PASSWORD ? m_bPasswordPlaceholder : m_bConfirmPlaceholder;
    if (m_bSettingField || !placeholder) return;
    placeholder = false;
    char16_t text[256] = {};
    ::GetDlgItemTextW(m_hWnd, id, text, 256);
    const std::u16string_view now(text);
    const std::u16string_view stars(kPlaceholder);
    // A key typed after the asterisks starts the new password; a backspace clears the field.
    std::u16string typed;
    // With twelve asterisks in place, typing "a" at the end gives thirteen characters, and
    // substr(12) leaves "a" as the new text.
    if (now.size() > stars.size() && now.substr(0, stars.size()) == stars) typed = now.substr(stars.size());
    if (now == stars) {
        // The text is still the placeholder, so nothing was edited and the field goes on counting
        // as untouched.
        placeholder = true;
        return;
    }
    // SetDlgItemTextW sends EN_CHANGE before it returns, which would come straight back into this
    // method.
    m_bSettingField = true;
    ::SetDlgItemTextW(m_hWnd, id, typed.c_str());
    m_bSettingField = false;
}

// Change notifications of the password fields are taken first, then clicks on the dialog's own
// buttons. OK and Cancel reach the default case and are left to CDialog.
BOOL CServiceLogonDlg::OnCommand(WPARAM wParam, LPARAM lParam)
{
    const int id = LOWORD(static_cast<DWORD>(wParam));
    const WORD code = HIWORD(static_cast<DWORD>(wParam));
    if (code == EN_CHANGE && (id == IDC_LOGON_PASSWORD || id == IDC_LOGON_CONFIRM_PASSWORD)) {
        OnPasswordChange(id);
        return TRUE;
    }
    if (code != BN_CLICKED) return CDialog::OnCommand(wParam, lParam);
    switch (id) {
    case IDC_LOGON_LOOKUP: OnButtonLookup(); return TRUE;
    case IDC_LOGON_SYSTEM_ACCOUNT: OnSystemAccount(); return TRUE;
    case IDC_LOGON_THIS_ACCOUNT: OnThisAccount(); return TRUE;
    default: return CDialog::OnCommand(wParam, lParam);
    }
}

// Closes the dialog only for the system account or a verified logon. Differing passwords or a
// failed logon show a message and leave it open for another try.
void CServiceLogonDlg::OnOK()
{
    if (!UpdateData(TRUE)) return;
    // Typing LocalSystem as the account is the same as choosing the system account, so no password
    // is compared or checked.
    if (m_nAccountChoice == 1 && m_strAccountName == kLocalSystem) m_nAccountChoice = 0;
    if (m_nAccountChoice == 0) {
        EndDialog(static_cast<int>(IDLOGON_SYSTEM_ACCOUNT));
        return;
    }
    CString caption;
    GetWindowText(caption);
    if (m_strPassword != m_strConfirmPassword) {
        MessageBoxW(m_hWnd, ProgramString(IDS_PASSWORDS_DIFFER), caption, MB_ICONERROR);
        return;
    }
    // Completes a bare name before the check, so that the caller receives the same full name that
    // was verified: "svc" on BOX becomes "BOX\svc".
    if (m_strAccountName.Find(u'\\') < 0) m_strAccountName = ThisComputerName() + u"\\" + m_strAccountName;
    if (VerifyAccount()) {
        EndDialog(static_cast<int>(IDLOGON_ACCOUNT_VERIFIED));
        return;
    }
    MessageBoxW(m_hWnd, ProgramString(IDS_INVALID_LOGON), caption, MB_ICONERROR);
}

// Looks the name up, then logs on with the parts the lookup found, not with the typed text. A
// lookup that throws counts as a failed check.
BOOL CServiceLogonDlg::VerifyAccount()
{
    if (m_nAccountChoice == 0) return TRUE;
    if (m_strPassword != m_strConfirmPassword) return FALSE;
    try {
        CAccountSid account(m_strAccountName);
        // A named service account is refused here; the way to the system account is choice 0.
        if (account.IsServiceAccount()) return m_strAccountName.IsEmpty() ? TRUE : FALSE;
        LPCWSTR name = account.GetAccountName();
        LPCWSTR domain = account.GetDomain();
        if (name == nullptr) return FALSE;
        HANDLE token = nullptr;
        // The logon only proves that name and password belong together, so the token is closed
        // again at once.
        if (!LogonUserW(name, domain, m_strPassword, LOGON32_LOGON_INTERACTIVE, LOGON32_PROVIDER_DEFAULT, &token)) {
            QV_TRACE(2, "CServiceLogonDlg", "the logon of '%s' failed with error %u", m_strAccountName, GetLastError());
            return FALSE;
        }
        CloseHandle(token);
        return TRUE;
    } catch (const _com_error& e) {
        QV_TRACE(2, "CServiceLogonDlg", "the account '%s' could not be looked up (0x%x)", m_strAccountName,
                 static_cast<unsigned>(e.Error()));
        return FALSE;
    }
}

// Whether or not the browser library was loaded, the lookup goes through the account picker; only
// the trace differs.
void CServiceLogonDlg::OnButtonLookup()
{
    if (m_hNetUI2 == nullptr) {
        QV_TRACE(4, "CServiceLogonDlg", "No NetUI2DLL available, trying COM service");
        UseAccountPicker();
        return;
    }
    // The user browser's record layout is the platform's; a library that offers it is never found
    // here, so only its absence is handled.
    QV_TRACE(4, "CServiceLogonDlg", "the user browser is not used on this system");
    UseAccountPicker();
}

// FALSE means that there was no list to show. Cancelling, or a field exchange that fails, returns
// TRUE and leaves the account name unpicked.
BOOL CServiceLogonDlg::UseAccountPicker()
{
    std::vector<CString> accounts = LocalAccountNames();
    if (accounts.empty()) {
        QV_TRACE(1, "CServiceLogonDlg", "the accounts of this computer could not be listed");
        return FALSE;
    }
    CAccountPickerDlg picker(std::move(accounts), this);
    if (picker.DoModal() != IDOK || picker.m_strChosen.IsEmpty()) {
        QV_TRACE(1, "CServiceLogonDlg", "the account picker was cancelled");
        return TRUE;
    }
    // Saves what was typed before the name is replaced. UpdateData(FALSE) below puts asterisks
    // back into both password fields, so a new password not yet stored in the members would be
    // lost.
    if (!UpdateData(TRUE)) return TRUE;
    m_strAccountName = ThisComputerName() + u"\\" + picker.m_strChosen;
    UpdateData(FALSE);
    return TRUE;
}

namespace {

// The SID of the account with the two-call size rule, the buffers grown as the lookup asks.
bool AccountSid(LPCWSTR system, LPCWSTR name, std::vector<BYTE>& sid)
{
    // Starting sizes only. If the domain needs 21 characters, the first call fails and sets
    // domainSize to 21, the buffer grows to that, and the second call succeeds.
    sid.assign(128, 0);
    std::vector<char16_t> domain(16);
    // Both sizes are taken from the buffers again on each pass because the call overwrites them.
    // The limit of four keeps a lookup that goes on asking for more from looping forever.
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD sidSize = static_cast<DWORD>(sid.size());
        DWORD domainSize = static_cast<DWORD>(domain.size());
        SID_NAME_USE use{};
        if (LookupAccountNameW(system, name, sid.data(), &sidSize, domain.data(), &domainSize, &use)) return true;
        // Any other error will not be cured by a larger buffer, so it ends the lookup and stays
        // readable through GetLastError.
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;
        if (sidSize > sid.size()) sid.resize(sidSize);
        if (domainSize > domain.size()) domain.resize(domainSize);
    }
    return false;
}

// A null system means the policy of this computer. The SID is only read through its pointer and
// remains the caller's.
bool AddLogonRight(LPCWSTR system, PSID sid)
{
    std::u16string systemText = system != nullptr ? system : u"";
    // Lengths in LSA strings are bytes without the terminator, and the buffer pointer is writable,
    // hence the local copy of the name. It must outlive the LsaOpenPolicy call.
    LSA_UNICODE_STRING systemName{static_cast<USHORT>(systemText.size() * sizeof(char16_t)),
                                  static_cast<USHORT>(systemText.size() * sizeof(char16_t)), systemText.data()};
    LSA_OBJECT_ATTRIBUTES attributes{};
    LSA_HANDLE policy = nullptr;
    // POLICY_CREATE_ACCOUNT is needed because LsaAddAccountRights creates the account's entry in
    // the policy when it has none yet.
    NTSTATUS status = LsaOpenPolicy(systemText.empty() ? nullptr : &systemName, &attributes,
                                    POLICY_LOOKUP_NAMES | POLICY_CREATE_ACCOUNT, &policy);
    if (status != STATUS_SUCCESS) {
        QV_TRACE(2, "CServiceLogonDlg", "LsaOpenPolicy failed with error %u", LsaNtStatusToWinError(status));
        return false;
    }
    std::u16string right = u"SeServiceLogonRight";
    // Nineteen characters of two bytes each give a length of 38.
    LSA_UNICODE_STRING rights{static_cast<USHORT>(right.size() * sizeof(char16_t)),
                              static_cast<USHORT>(right.size() * sizeof(char16_t)), right.data()};
    status = LsaAddAccountRights(policy, sid, &rights, 1);
    // Closed before the status is looked at, so success and failure both release the policy.
    LsaClose(policy);
    if (status != STATUS_SUCCESS) {
        QV_TRACE(2, "CServiceLogonDlg", "LsaAddAccountRights failed with error %u", LsaNtStatusToWinError(status));
        return false;
    }
    return true;
}

}  // namespace

// Resolves the account to its SID, then adds the right to the local policy. A null or empty name
// is refused. The caller gets only TRUE or FALSE; the reasons go to the trace.
BOOL GrantServiceLogonRight(LPCWSTR accountName)
{
    if (accountName == nullptr || *accountName == 0) return FALSE;
    std::u16string name(accountName);
    CString system;
    // The prefix ".\" stands for this computer: ".\svc" is looked up as "svc" on the system named
    // by ThisComputerName. Other names are looked up whole, with no system given.
    if (name.rfind(u".\\", 0) == 0) {
        name = name.substr(2);
        system = ThisComputerName();
    }
    std::vector<BYTE> sid;
    if (!AccountSid(system.IsEmpty() ? nullptr : system.GetString(), name.c_str(), sid)) {
        QV_TRACE(2, "CServiceLogonDlg", "the account '%s' could not be looked up (error %u)", CString(accountName), GetLastError());
        return FALSE;
    }
    bool granted = AddLogonRight(nullptr, sid.data());
    // Only when the local policy refuses is the domain controller's tried, with the same SID. If
    // no controller is found, the result stays FALSE.
    if (!granted) {
        LPBYTE controller = nullptr;
        if (NetGetDCName(nullptr, nullptr, &controller) == NERR_Success && controller != nullptr) {
            granted = AddLogonRight(reinterpret_cast<LPCWSTR>(controller), sid.data());
            // NetGetDCName allocates the name, so it is released here, after AddLogonRight has
            // finished with it.
            NetApiBufferFree(controller);
        }
    }
    return granted ? TRUE : FALSE;
}
