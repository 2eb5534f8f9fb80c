/*
 * Runs a property page that copies the default printer choice and the server default flag out of
 * the shared configuration, lets the user edit the copies and writes them back on apply.
 * OnInitDialog reads the configuration under its lock and fills the controls, DoDataExchange moves
 * values between controls and members, and ApplyToConfiguration stores the members and passes the
 * default on to the printer list. The printer name reaches the page's member only in a saving
 * exchange, so that exchange has to come before an apply.
 */
#include "shell/Setup.h"

#include <algorithm>

#include "classlib/Sync.h"
#include "foundation/config/Config.h"
#include "platform/CommonControls.h"
#include "platform/Dialog.h"
#include "platform/Paint.h"
#include "printers/PrinterList.h"
#include "printjobs/core/OrvclntAppImp.h"
#include "shell/PrinterListSnapshot.h"

namespace {

constexpr WORD IDI_LOGO = 221;

// WS_GROUP on the first radio button opens the group and on the combo box ends it, which lets the
// exchange number the two buttons 0 and 1. The control IDs repeat the IDC_SETUP_ constants and
// must change together with them.
const char* const kTemplate = R"dlg(dialog "Setup" 0 0 250 150 WS_CHILD|WS_CAPTION
control 65535 Button "Current printer" 7 7 236 70 BS_GROUPBOX
control 1064 Button "&Inherit system's default printer" 14 20 200 12 BS_AUTORADIOBUTTON|WS_GROUP|WS_TABSTOP
control 1065 Button "Use &this printer:" 14 36 200 12 BS_AUTORADIOBUTTON
control 1030 ComboBox "" 24 50 212 80 CBS_DROPDOWNLIST|WS_VSCROLL|WS_TABSTOP|WS_GROUP
control 1009 Button "&Default at server" 14 86 200 12 BS_AUTOCHECKBOX|WS_TABSTOP
control 1000 Button "placeholder logo" 7 104 120 40 BS_GROUPBOX|HIDDEN
control 1092 Static "Powered by Orvalis" 140 130 100 8 SS_NOTIFY|HIDDEN
)dlg";

constexpr COLORREF kLinkColour = RGB(247, 149, 0);
constexpr COLORREF kHoverColour = RGB(0, 0, 255);

}  // namespace

CSetup::CSetup() : CMyPropertyPage(IDD_SETUP) {}

void CSetup::RegisterTemplate() { platform::dialogs::RegisterDialogTemplateText(nullptr, static_cast<WORD>(IDD_SETUP), kTemplate); }

BOOL CSetup::OnInitDialog()
{
    CMyPropertyPage::OnInitDialog();
    m_Printers.SubclassDlgItem(IDC_SETUP_PRINTER, this);
    // The link stays hidden and its click does nothing: the pages open nothing.
    m_Link.SubclassDlgItem(IDC_SETUP_LINK, this);
    m_Link.SetLink(kMakerWebAddress);
    m_Link.SetLinkColors(kLinkColour, kLinkColour, kHoverColour);

    COrvclntAppImp* core = COrvclntAppImp::Current();
    CString defaultName;
    {
        // Without a core nothing is locked, both members keep their initial 1 and the default name
        // stays empty.
        CSingleLock lock(core != nullptr ? &core->m_csConfig : nullptr, core != nullptr);
        if (const CFullConfiguration* config = core != nullptr ? core->GetConfig() : nullptr) {
            m_nUseWDefault = config->m_nUseWDefault != 0 ? 1 : 0;
            m_nDefaultState = config->m_nDefaultState != 0 ? 1 : 0;
            defaultName = config->GetDefaultPrinterName();
        }
    }
    // The list's records are copied and the list's lock is let go before any control is filled.
    const std::vector<CPrinterInfo> printers =
        CPrinterListSnapshot::Take(core != nullptr ? core->GetConnectionContext().Printers() : nullptr);
    int selected = 0;
    for (std::size_t i = 0; i < printers.size(); ++i) {
        m_Printers.AddString(printers[i].m_strName);
        // No match leaves the first printer selected; if several names match, the last one wins.
        if (CPrinterList::ComparePrinterNames(printers[i].m_strName, defaultName)) selected = static_cast<int>(i);
    }
    if (m_Printers.GetCount() > 0) m_Printers.SetCurSel(selected);
    // Needed besides the exchange below, which sets the radio buttons but does not enable or grey
    // the printer list.
    ChoosePrinterMode(m_nUseWDefault);
    UpdateData(FALSE);
    if (IsReadOnly()) ::EnableWindow(GetDlgItem(IDC_SETUP_DEFAULT_AT_SERVER), FALSE);
    SetShown(TRUE);
    EnableToolTips(TRUE);
    return TRUE;
}

void CSetup::DoDataExchange(CDataExchange* pDX)
{
    // The radio order is inherit (index 0), this printer (1): the opposite of UseWDefault.
    m_nDefaultChoice = m_nUseWDefault != 0 ? 0 : 1;
    DDX_Radio(pDX, IDC_SETUP_INHERIT_DEFAULT, m_nDefaultChoice);
    DDX_Check(pDX, IDC_SETUP_DEFAULT_AT_SERVER, m_nDefaultState);
    if (pDX->m_bSaveAndValidate) {
        CString printer;
        if (m_Printers.m_hWnd != nullptr) m_Printers.GetWindowText(printer);
        pDX->Stage(m_strPrinter, printer);
        // Staged values reach the members only later, so the mode is worked out from the staged
        // index, not from m_nDefaultChoice, which still holds the old one. Picking "Use this
        // printer" stages index 1 and therefore a m_nUseWDefault of 0.
        pDX->Stage(m_nUseWDefault, pDX->Staged(m_nDefaultChoice) == 1 ? 0 : 1);
    }
}

void CSetup::ChoosePrinterMode(int useWindowsDefault)
{
    ::CheckRadioButton(m_hWnd, IDC_SETUP_INHERIT_DEFAULT, IDC_SETUP_USE_THIS_PRINTER,
                       useWindowsDefault != 0 ? IDC_SETUP_INHERIT_DEFAULT : IDC_SETUP_USE_THIS_PRINTER);
    ::EnableWindow(GetDlgItem(IDC_SETUP_PRINTER), useWindowsDefault != 0 ? FALSE : TRUE);
}

BOOL CSetup::OnCommand(WPARAM wParam, LPARAM lParam)
{
    const int id = LOWORD(static_cast<DWORD>(wParam));
    if (HIWORD(static_cast<DWORD>(wParam)) == BN_CLICKED &&
        (id == IDC_SETUP_INHERIT_DEFAULT || id == IDC_SETUP_USE_THIS_PRINTER)) {
        // Only the controls change here; m_nUseWDefault waits for the next saving exchange.
        ChoosePrinterMode(id == IDC_SETUP_INHERIT_DEFAULT ? 1 : 0);
        return TRUE;
    }
    return CMyPropertyPage::OnCommand(wParam, lParam);
}

BOOL CSetup::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    const auto* header = reinterpret_cast<const NMHDR*>(lParam);
    if (header != nullptr && header->code == TTN_NEEDTEXTW) {
        auto* need = reinterpret_cast<NMTTDISPINFOW*>(lParam);
        // Long printer names in full.
        if (m_Printers.m_hWnd != nullptr) m_Printers.GetWindowText(m_strTip);
        const auto tool = reinterpret_cast<HWND>(header->idFrom);
        // idFrom holds a window handle only when TTF_IDISHWND is set, so the flag is tested before
        // the handle is used.
        if ((need->uFlags & TTF_IDISHWND) != 0 && ::GetDlgCtrlID(tool) == IDC_SETUP_PRINTER) {
            const std::u16string text(m_strTip.GetString());
            // Cut to leave room for the terminating zero: a buffer of 80 characters takes at most
            // 79 of the name.
            const std::size_t length = std::min<std::size_t>(text.size(), std::size(need->szText) - 1);
            text.copy(need->szText, length);
            need->szText[length] = 0;
            if (result != nullptr) *result = TRUE;
            return TRUE;
        }
        return FALSE;
    }
    return CMyPropertyPage::OnNotify(wParam, lParam, result);
}

BOOL CSetup::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    if (message == WM_PAINT) {
        OnPaint();
        if (result != nullptr) *result = 0;
        return TRUE;
    }
    return CMyPropertyPage::OnWndMsg(message, wParam, lParam, result);
}

void CSetup::OnPaint()
{
    PAINTSTRUCT paint{};
    HDC dc = BeginPaint(m_hWnd, &paint);
    if (dc != nullptr) m_Logo.DrawIcon(m_hWnd, dc, IDI_LOGO, GetDlgItem(IDC_SETUP_LOGO_FRAME), false);
    // Paired with BeginPaint even when no device context came back; the pair marks the area as
    // painted, without which WM_PAINT would keep coming.
    EndPaint(m_hWnd, &paint);
}

void CSetup::ApplyToConfiguration(CConfigApply& apply)
{
    CConfiguration& config = apply.config;
    config.m_strSelectedPrinter = m_strPrinter;
    config.m_nUseWDefault = m_nUseWDefault != 0 ? 1 : 0;
    const DWORD defaultState = m_nDefaultState != 0 ? 1 : 0;
    if (defaultState != config.m_nDefaultState) {
        config.m_nDefaultState = defaultState;
        // The revision moves only when the flag really changed and the list still has the revision
        // this apply carries. If both are 7, it is updated; if the list has already moved on to 8,
        // it is left alone.
        if (apply.printers != nullptr && apply.printers->GetRevision() == apply.revision) apply.printers->UpdateRevision();
    }
    if (apply.printers != nullptr) {
        // An empty name stands for inheriting the system's default. The chosen name stays in the
        // configuration all the same.
        apply.printers->SetDefaultPrinterW(config.m_nUseWDefault != 0 ? u"" : config.m_strSelectedPrinter.GetString());
    }
}
