/*
 * Lets the user edit the bandwidth limit, the listener port and the use of the Connection Service.
 * Opening the page copies the running configuration into members under the core's lock, and the
 * data exchange then moves them to the controls. On the way back the exchange checks the staged
 * values, and ApplyToConfiguration later writes the members out and rebuilds connections where
 * port or mode changed. The Connection Service box also decides, while the page is open, whether
 * the sheet carries that service's own page.
 */
#include "shell/Advanced.h"

#include "classlib/PropertySheet.h"
#include "classlib/Sync.h"
#include "foundation/config/Config.h"
#include "foundation/config/QVModVer.h"
#include "platform/Dialog.h"
#include "platform/Format.h"
#include "platform/MessageBox.h"
#include "platform/Window.h"
#include "printjobs/core/OrvclntAppImp.h"
#include "shell/ConnSvcPage.h"
#include "shell/OrvclntStrings.h"
#include "shell/ParameterProps.h"

namespace {

// The Connection Service box starts disabled; UpdateConnServicePage enables it when the
// configuration supports the service and the page is not read-only.
const char* const kTemplate = R"dlg(dialog "Advanced" 0 0 250 150 WS_CHILD|WS_CAPTION
control 1042 Button "&Bandwidth (kbit/s (kbps)):" 7 10 110 10 BS_AUTOCHECKBOX|WS_TABSTOP
control 1041 Edit "" 120 8 50 12 ES_NUMBER|WS_BORDER|WS_TABSTOP
control 1040 Static "TCP &port:" 7 28 110 8
control 1004 Edit "" 120 26 40 12 ES_NUMBER|WS_BORDER|WS_TABSTOP
control 1074 Button "&Use Connection Service" 7 46 150 10 BS_AUTOCHECKBOX|WS_TABSTOP|WS_DISABLED
control 8 Button "&Close" 193 8 50 14 WS_TABSTOP|WS_DISABLED
control 1096 Static "Client found" 7 90 236 8
control 1046 Static "VUVove found" 7 102 236 8
control 1047 Static "QVPrintTicket found" 7 114 236 8
)dlg";

// The Close button is not listed because OnInitDialog disables it on writable pages too.
constexpr int kReadOnlyControls[] = {IDC_BANDWIDTH, IDC_PORT, IDC_PORT_LABEL, IDC_BANDWIDTH_ON, IDC_USE_CONNSERVICE};

// Hands back the core as well, because callers need its m_csConfig to read the configuration. A
// non-null result implies a non-null core.
CFullConfiguration* RunningConfig(COrvclntAppImp*& core)
{
    core = COrvclntAppImp::Current();
    return core != nullptr ? core->GetConfig() : nullptr;
}

}  // namespace

void RegisterAdvancedPageTemplate()
{
    platform::dialogs::RegisterDialogTemplateText(nullptr, static_cast<WORD>(IDD_ADVANCED_PAGE), kTemplate);
}

// The second replacement also scans the inserted minimum, so a minimum must not contain "%2"; the
// callers here pass plain digits.
CString RangeMessage(const std::u16string& minimum, const std::u16string& maximum)
{
    CString text = ConfigPageString(IDS_ENTER_RANGE);
    text.Replace(u"%1", minimum.c_str());
    text.Replace(u"%2", maximum.c_str());
    return text;
}

void ShowBandwidthRangeMessage()
{
    ShowConfigMessageBox(RangeMessage(platform::WSprintf("%u", 1u), platform::WSprintf("%u", QV_MAX_BANDWIDTH_KBPS)),
                         MB_ICONWARNING);
}

CAdvanced::CAdvanced() : CMyPropertyPage(IDD_ADVANCED_PAGE) {}

BOOL CAdvanced::OnInitDialog()
{
    CMyPropertyPage::OnInitDialog();
    COrvclntAppImp* core = nullptr;
    CFullConfiguration* config = RunningConfig(core);
    if (config == nullptr) return TRUE;
    CSingleLock hold(&core->m_csConfig, TRUE);

    m_bAdminOnly = static_cast<int>(config->m_bAdminOnly);
    // Whole thousands are shown: 256000 becomes 256, while a value below 1000 becomes 0 and leaves
    // the box unchecked.
    m_nBandwidth = config->m_nBandwidth / 1000;
    m_bBandwidthOn = m_nBandwidth != 0 ? 1 : 0;
    ::SendMessageW(GetDlgItem(IDC_BANDWIDTH_ON), BM_SETCHECK, m_bBandwidthOn ? BST_CHECKED : BST_UNCHECKED, 0);
    ::EnableWindow(GetDlgItem(IDC_BANDWIDTH), m_bBandwidthOn);
    m_nPort = static_cast<int>(config->m_nPort);
    ::EnableWindow(GetDlgItem(IDC_CLOSE_BUTTON), FALSE);

    // In GUI mode the record is the target service's.
    if (config->m_pModVer != nullptr) {
        m_strClientVersion = config->m_pModVer->GetClientVersionText();
        m_strModuleVersions = config->m_pModVer->GetModuleVersionsText();
        m_strPrintTicketDll = config->m_pModVer->GetPrintTicketDllText();
    }

    // Must precede UpdateConnServicePage, which reads this box to add or remove the service's
    // page. That call locks m_csConfig again while it is held here, so the lock has to be
    // re-entrant for its owning thread.
    m_btnUseConnService.SetCheck(config->m_ConnInfo.UsesConnService() ? 1 : 0);
    UpdateConnServicePage();
    UpdateData(FALSE);
    SetShown(TRUE);

    ::SendMessageW(GetDlgItem(IDC_BANDWIDTH), EM_LIMITTEXT, 7, 0);
    ::SendMessageW(GetDlgItem(IDC_PORT), EM_LIMITTEXT, 5, 0);
    // Comes last, since the steps above enable some of these controls again.
    if (IsReadOnly()) {
        for (const int id : kReadOnlyControls) ::EnableWindow(GetDlgItem(id), FALSE);
    }
    return TRUE;
}

// The button is attached before the read-only return, so that both directions have it. The range
// checks look at the staged values, not at the members.
void CAdvanced::DoDataExchange(CDataExchange* pDX)
{
    CMyPropertyPage::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_USE_CONNSERVICE, m_btnUseConnService);
    // A read-only page keeps what it loaded: nothing of it is checked or applied.
    if (pDX->m_bSaveAndValidate && IsReadOnly()) return;
    DDX_Check(pDX, IDC_BANDWIDTH_ON, m_bBandwidthOn);
    ConfDDX_Number(pDX, IDC_BANDWIDTH, m_nBandwidth);
    ConfDDX_Number(pDX, IDC_PORT, m_nPort);
    if (pDX->m_bSaveAndValidate) {
        if (pDX->Staged(m_bBandwidthOn) != 0) {
            const DWORD bandwidth = pDX->Staged(m_nBandwidth);
            // Unsigned wrap-around covers both ends in one test: 0 - 1 becomes 4294967295 and is
            // refused, 1 gives 0 and passes, and the maximum itself still passes.
            if (bandwidth - 1 > QV_MAX_BANDWIDTH_KBPS - 1) {
                ShowBandwidthRangeMessage();
                ::SetWindowTextW(GetDlgItem(IDC_BANDWIDTH), u"0");
                pDX->PrepareCtrl(IDC_BANDWIDTH);
                pDX->Fail(CString());
            }
        }
        // The listener cannot open a port outside 1..65534: the field gets the running port back.
        const int port = pDX->Staged(m_nPort);
        // Same one-comparison test: port 0 wraps to 4294967295 and fails, 65534 gives 65533 and
        // passes, 65535 gives 65534 and fails.
        if (static_cast<unsigned>(port - 1) > static_cast<unsigned>(QV_MAX_LISTENER_PORT - 1)) {
            ShowConfigMessageBox(RangeMessage(platform::WSprintf("%ld", 1L),
                                              platform::WSprintf("%ld", static_cast<long>(QV_MAX_LISTENER_PORT))),
                                 MB_ICONEXCLAMATION);
            COrvclntAppImp* core = nullptr;
            if (CFullConfiguration* config = RunningConfig(core)) {
                // Locked after the message call has returned, and just long enough to read the
                // port.
                CSingleLock hold(&core->m_csConfig, TRUE);
                ::SetWindowTextW(GetDlgItem(IDC_PORT), platform::WSprintf("%lu", static_cast<unsigned long>(config->m_nPort)).c_str());
            }
            pDX->PrepareCtrl(IDC_PORT);
            pDX->Fail(CString());
        }
    } else {
        ::SetWindowTextW(GetDlgItem(IDC_CLIENT_VERSION), m_strClientVersion);
        ::SetWindowTextW(GetDlgItem(IDC_MODULE_VERSIONS), m_strModuleVersions);
        ::SetWindowTextW(GetDlgItem(IDC_PRINTTICKET_VERSION), m_strPrintTicketDll);
    }
}

void CAdvanced::ApplyToConfiguration(CConfigApply& apply)
{
    CConfiguration& config = apply.config;
    COrvclntAppImp* core = COrvclntAppImp::Current();
    // The Connection Service page's values go in first, so that connections built below use them.
    if (m_pConnSvcPage != nullptr && m_pConnSvcPresent != nullptr && *m_pConnSvcPresent != 0)
        m_pConnSvcPage->ApplyPending(apply);

    // Back to the stored unit: 256 becomes 256000. An unchecked box is stored as 0, which
    // OnInitDialog turns into an unchecked box again.
    config.m_nBandwidth = m_bBandwidthOn ? m_nBandwidth * 1000 : 0;

    const DWORD port = static_cast<DWORD>(m_nPort);
    // An unchanged port skips the rebuild, so applying other settings does not reopen the
    // listeners.
    if (port != config.m_nPort) {
        config.m_nPort = port;
        if (core != nullptr) {
            if (!core->GetGUITarget().IsEmpty()) core->m_nGUITargetPort = port;
            // The listeners open the new port.
            if (core->GetListenerCount() > 0) core->BuildConnections(FALSE);
        }
    }
    config.m_bAdminOnly = static_cast<DWORD>(m_bAdminOnly);

    // Bandwidth, port and the admin flag are already applied by now; without support the
    // connection mode stays untouched.
    if (!config.IsConnServiceSupported()) return;
    const bool wanted = m_btnUseConnService.GetCheck() != 0;
    DWORD& mode = config.m_ConnInfo.m_nConnMode;
    // Acts on a change of the box; when the mode bit already agrees with it, mode and connections
    // are left alone.
    if (wanted && (mode & CONNMODE_USE_CONNSERVICE) == 0) {
        mode |= CONNMODE_USE_CONNSERVICE;
        // The out-connections are built here with the new values; the listeners stay.
        if (apply.serviceMode && core != nullptr) core->BuildConnections(TRUE);
        apply.valuesChanged = FALSE;
    } else if (!wanted && (mode & CONNMODE_USE_CONNSERVICE) != 0) {
        // Both bits go together, so that listeners are not left suppressed once the service is
        // off.
        mode &= ~(CONNMODE_USE_CONNSERVICE | CONNMODE_NO_LISTENERS);
        if (apply.serviceMode && core != nullptr) core->BuildConnections(FALSE);
    }
}

BOOL CAdvanced::OnCommand(WPARAM wParam, LPARAM lParam)
{
    const int id = LOWORD(wParam);
    if (HIWORD(wParam) == BN_CLICKED) {
        switch (id) {
        // Swallowed here: the click does nothing and does not reach the base class.
        case IDC_CLOSE_BUTTON:
            return TRUE;
        case IDC_BANDWIDTH_ON:
            OnBandwidthCheck();
            return TRUE;
        case IDC_USE_CONNSERVICE:
            OnUseConnService();
            return TRUE;
        default:
            break;
        }
    }
    return CMyPropertyPage::OnCommand(wParam, lParam);
}

// Either click resets the field to 0. With the box checked, 0 fails the range check, so the user
// has to enter a limit before the page validates.
void CAdvanced::OnBandwidthCheck()
{
    const BOOL on = ::SendMessageW(GetDlgItem(IDC_BANDWIDTH_ON), BM_GETCHECK, 0, 0) == BST_CHECKED ? TRUE : FALSE;
    ::SetWindowTextW(GetDlgItem(IDC_BANDWIDTH), u"0");
    ::EnableWindow(GetDlgItem(IDC_BANDWIDTH), on);
}

void CAdvanced::OnUseConnService()
{
    // Has to run before the buttons are arranged, as it is what adds or removes the page.
    UpdateConnServicePage();
    // A page that came or went may have moved the sheet's buttons: they go back to their places.
    if (auto* sheet = dynamic_cast<CParameterProps*>(GetSheet())) sheet->ArrangeButtons(FALSE);
}

// Brings the sheet into line with the box. The flag behind m_pConnSvcPresent records whether the
// page is in, which makes repeated calls harmless: a page already added is not added twice.
// ApplyToConfiguration reads the same flag to decide whether that page's values count.
void CAdvanced::UpdateConnServicePage()
{
    COrvclntAppImp* core = nullptr;
    CFullConfiguration* config = RunningConfig(core);
    BOOL supported = FALSE;
    if (config != nullptr) {
        CSingleLock hold(&core->m_csConfig, TRUE);
        supported = config->IsConnServiceSupported();
    }
    // No running configuration counts as unsupported, too.
    if (!supported) {
        ::EnableWindow(GetDlgItem(IDC_USE_CONNSERVICE), FALSE);
        return;
    }
    ::EnableWindow(GetDlgItem(IDC_USE_CONNSERVICE), IsReadOnly() ? FALSE : TRUE);
    CPropertySheet* sheet = GetSheet();
    if (sheet == nullptr || m_pConnSvcPage == nullptr || m_pConnSvcPresent == nullptr) return;
    if (m_btnUseConnService.GetCheck() != 0) {
        if (*m_pConnSvcPresent == 0) {
            *m_pConnSvcPresent = 1;
            sheet->AddPage(m_pConnSvcPage);
        }
    } else {
        // The index is checked as well because the flag alone does not prove that this sheet holds
        // the page; the flag is cleared either way.
        if (*m_pConnSvcPresent != 0 && sheet->GetPageIndex(m_pConnSvcPage) >= 0) sheet->RemovePage(m_pConnSvcPage);
        m_pConnSvcPage->Forget();
        *m_pConnSvcPresent = 0;
    }
}
