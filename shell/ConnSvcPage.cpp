/*
 * Edits the connection service settings in members of the page and writes them back when the sheet
 * applies. OnInitDialog loads them from the configuration, DoDataExchange moves them to and from
 * the controls and checks them, and OnKillActive marks them as pending once the checks pass.
 * ApplyPending then copies them a single time, while Forget cancels a waiting copy. The
 * configuration is read under the core's lock.
 */
#include "shell/ConnSvcPage.h"

#include "classlib/Sync.h"
#include "foundation/config/Config.h"
#include "foundation/log/DebugLog.h"
#include "foundation/services/AppServices.h"
#include "platform/Dialog.h"
#include "platform/MessageBox.h"
#include "platform/Window.h"
#include "printjobs/core/OrvclntAppImp.h"
#include "shell/OrvclntStrings.h"

namespace {

// The key field is a password field: the page shows its length only.
const char* const kTemplate = R"dlg(dialog "Connection Service" 0 0 250 150 WS_CHILD|WS_CAPTION
control 1097 Static "Connection &server address:" 7 10 110 8
control 1103 Edit "" 120 8 120 12 ES_AUTOHSCROLL|WS_BORDER|WS_TABSTOP
control 1101 Static "TCP &port:" 7 28 110 8
control 1077 Edit "" 120 26 40 12 ES_NUMBER|WS_BORDER|WS_TABSTOP
control 1098 Static "Client &ID:" 7 46 110 8
control 1080 Edit "" 120 44 60 12 ES_NUMBER|WS_BORDER|WS_TABSTOP
control 1100 Static "Authentication ke&y:" 7 64 110 8
control 1027 Edit "" 120 62 60 12 ES_NUMBER|ES_PASSWORD|WS_BORDER|WS_TABSTOP
control 1099 Static "Connection &retry interval (s):" 7 82 110 8
control 1079 Edit "" 120 80 40 12 ES_NUMBER|WS_BORDER|WS_TABSTOP
control 1102 Static "&Keep alive interval (s):" 7 100 110 8 HIDDEN
control 1078 Edit "" 120 98 60 12 ES_NUMBER|WS_BORDER|WS_TABSTOP|HIDDEN
control 1044 Static "Connection Mode disabled" 7 124 236 16
)dlg";

// The labels are listed with their fields so that a read-only page greys both. The status label is
// left out and stays readable.
constexpr int kInputs[] = {IDC_CONN_SERVER, IDC_CONN_PORT, IDC_CONN_UID, IDC_CONN_AUTHKEY, IDC_CONN_KEEPALIVE,
                           IDC_CONN_WAIT, IDC_CONN_SERVER_LABEL, IDC_CONN_PORT_LABEL, IDC_CONN_UID_LABEL,
                           IDC_CONN_AUTHKEY_LABEL, IDC_CONN_KEEPALIVE_LABEL, IDC_CONN_WAIT_LABEL};
// The largest value a signed 32-bit integer can hold.
constexpr DWORD kMaxDword31 = 2147483647;

int CurrentConnectionState()
{
    // Without main window services the state is 0, which the page treats as not connected, as it
    // does any value but 1.
    CMainWindowServices* window = GetMainWindowServices();
    return window != nullptr ? window->GetConnectionState() : 0;
}

}  // namespace

void RegisterConnSvcPageTemplate()
{
    platform::dialogs::RegisterDialogTemplateText(nullptr, static_cast<WORD>(IDD_CONNSVC_PAGE), kTemplate);
}

CConnSvcPage::CConnSvcPage() : CMyPropertyPage(IDD_CONNSVC_PAGE) {}

BOOL CConnSvcPage::OnInitDialog()
{
    CMyPropertyPage::OnInitDialog();
    COrvclntAppImp* core = COrvclntAppImp::Current();
    CFullConfiguration* config = core != nullptr ? core->GetConfig() : nullptr;
    if (config == nullptr) return TRUE;
    // Held until the method returns, so the values loaded below all belong to the same state of
    // the configuration.
    CSingleLock hold(&core->m_csConfig, TRUE);

    m_strStatus = config->GetConnectionStatusText(CurrentConnectionState() == 1 ? TRUE : FALSE);
    const CONNSVCINFO& info = config->m_ConnInfo.m_Info;
    m_nConnUID = info.m_nConnUID;
    m_nConnAuthKey = info.m_nConnAuthKey;
    m_nConnPort = info.m_nConnPort;
    m_nConnWait = info.m_nConnWait;
    m_strConnServer = info.m_strConnServer;
    m_nConnKeepAlive = info.m_nConnKeepAlive;
    // Freshly loaded values have not been through the page's checks, so there is nothing to apply
    // yet.
    m_bPending = FALSE;
    UpdateData(FALSE);
    UpdateWindow();

    // The text limits below suit the numbers: 5 digits hold port 65535 and 10 digits hold
    // 2147483647. The retry interval also gets 5 digits, so typing ends at 99999, well below its
    // checked maximum.
    const BOOL enabled = IsReadOnly() ? FALSE : TRUE;
    for (const int id : kInputs) ::EnableWindow(GetDlgItem(id), enabled);
    ::SendMessageW(GetDlgItem(IDC_CONN_PORT), EM_LIMITTEXT, 5, 0);
    ::SendMessageW(GetDlgItem(IDC_CONN_UID), EM_LIMITTEXT, 10, 0);
    ::SendMessageW(GetDlgItem(IDC_CONN_AUTHKEY), EM_LIMITTEXT, 10, 0);
    ::SendMessageW(GetDlgItem(IDC_CONN_WAIT), EM_LIMITTEXT, 5, 0);
    ::SendMessageW(GetDlgItem(IDC_CONN_KEEPALIVE), EM_LIMITTEXT, 10, 0);
    SetShown(TRUE);
    return TRUE;
}

// Serves both directions: it fills the controls when m_bSaveAndValidate is false and reads and
// checks them when it is true. Each number is followed directly by its range check, so a complaint
// concerns the field just handled.
void CConnSvcPage::DoDataExchange(CDataExchange* pDX)
{
    CMyPropertyPage::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_CONN_SERVER, m_editServer);
    // A read-only page keeps what it loaded: nothing of it is checked or applied.
    if (pDX->m_bSaveAndValidate && IsReadOnly()) return;
    ConfDDX_Number(pDX, IDC_CONN_PORT, m_nConnPort);
    ConfDDV_MinMaxDWord(pDX, m_nConnPort, 1, 65535);
    ConfDDX_String(pDX, IDC_CONN_SERVER, m_strConnServer);
    ConfDDX_Number(pDX, IDC_CONN_UID, m_nConnUID);
    ConfDDV_MinMaxDWord(pDX, m_nConnUID, 0, kMaxDword31);
    ConfDDX_Number(pDX, IDC_CONN_KEEPALIVE, m_nConnKeepAlive);
    ConfDDV_MinMaxDWord(pDX, m_nConnKeepAlive, 0, kMaxDword31);
    ConfDDX_Number(pDX, IDC_CONN_AUTHKEY, m_nConnAuthKey);
    ConfDDV_MinMaxDWord(pDX, m_nConnAuthKey, 0, kMaxDword31);
    ConfDDX_Number(pDX, IDC_CONN_WAIT, m_nConnWait);
    ConfDDV_MinMaxDWord(pDX, m_nConnWait, 0, kMaxDword31);
    if (pDX->m_bSaveAndValidate) {
        const CString& server = pDX->Staged(m_strConnServer);
        // An empty address is accepted without a syntax check.
        if (!server.IsEmpty()) {
            CLibraryHandle& dns = m_pDnsLibrary != nullptr ? *m_pDnsLibrary : m_OwnDnsLibrary;
            if (CNetTools::ValidateNetAddrSyntax(dns, server) != 0) {
                ShowConfigMessageBoxById(IDS_INVALID_NET_ADDRESS, MB_OK);
                // Marks the server field as the one at fault; its whole text is then selected so
                // that it can be typed over. The message box has already told the person, so Fail
                // gets an empty text.
                pDX->PrepareCtrl(IDC_CONN_SERVER);
                ::SendMessageW(m_editServer.m_hWnd, EM_SETSEL, 0, -1);
                ::SendMessageW(m_editServer.m_hWnd, EM_SCROLLCARET, 0, 0);
                pDX->Fail(CString());
            }
        }
    } else {
        ::SetWindowTextW(GetDlgItem(IDC_CONN_STATUS), m_strStatus);
    }
}

BOOL CConnSvcPage::OnKillActive()
{
    // If the base class refuses to leave the page, m_bPending keeps its value and the new input is
    // not marked for applying.
    if (!CMyPropertyPage::OnKillActive()) return FALSE;
    m_bPending = IsReadOnly() ? FALSE : TRUE;
    return TRUE;
}

void CConnSvcPage::ApplyPending(CConfigApply& apply)
{
    if (!m_bPending) return;
    // Cleared first, so a second call during the same OK does nothing.
    m_bPending = FALSE;
    CConfiguration& config = apply.config;
    // The proxy server, the connection counts and whatever else the page does not show stay.
    CQVConnInfo updated(config.m_ConnInfo);
    // Set for the comparison alone: IsDifferent sees the values as a connection service setup. The
    // configuration's own mode is put back before the copy is stored, so this page does not change
    // it.
    updated.m_nConnMode = CONNMODE_USE_CONNSERVICE;
    updated.m_Info.m_nConnUID = m_nConnUID;
    updated.m_Info.m_nConnAuthKey = m_nConnAuthKey;
    updated.m_Info.m_nConnPort = m_nConnPort;
    updated.m_Info.m_nConnWait = m_nConnWait;
    updated.m_Info.m_strConnServer = m_strConnServer;
    updated.m_Info.m_nConnKeepAlive = m_nConnKeepAlive;
    // Set to TRUE but not reset otherwise, so a change noted earlier in the same apply is kept.
    if (CQVConnInfo::IsDifferent(updated, config.m_ConnInfo)) apply.valuesChanged = TRUE;
    updated.m_nConnMode = config.m_ConnInfo.m_nConnMode;
    config.m_ConnInfo = updated;
}

void CConnSvcPage::Forget()
{
    SetShown(FALSE);
    // With the flag cleared, a later ApplyPending returns at once. The typed values stay in the
    // members until OnInitDialog loads them anew.
    m_bPending = FALSE;
}

void CConnSvcPage::UpdateStatus(int connectionState)
{
    if (m_hWnd == nullptr) return;
    COrvclntAppImp* core = COrvclntAppImp::Current();
    CFullConfiguration* config = core != nullptr ? core->GetConfig() : nullptr;
    if (config == nullptr) return;
    {
        // The lock covers just the making of the text and is released before the label is updated,
        // because window calls can run other message handlers.
        CSingleLock hold(&core->m_csConfig, TRUE);
        m_strStatus = config->GetConnectionStatusText(connectionState == 1 ? TRUE : FALSE);
    }
    const HWND label = GetDlgItem(IDC_CONN_STATUS);
    ::SetWindowTextW(label, m_strStatus);
    ::UpdateWindow(label);
}
