/*
 * Builds the configuration sheet, lays out its buttons and carries the edited values from the
 * pages into the configuration. The constructor registers the page templates, works out the
 * read-only state and adds the pages; OnInitDialog then does the work that needs a window. On OK,
 * one CConfigApply record goes through the shown pages while m_csConfig is held, and the
 * connections are rebuilt at most once, after the last page. OK, Cancel and close all report
 * through TellParent.
 */
#include "shell/ParameterProps.h"

#include "foundation/config/Config.h"
#include "foundation/log/DebugLog.h"
#include "foundation/ui/MainWindowMessages.h"
#include "platform/Dialog.h"
#include "platform/Paint.h"
#include "platform/ShellNotify.h"
#include "platform/Window.h"
#include "printers/PrinterList.h"
#include "printjobs/core/OrvclntAppImp.h"

IMPLEMENT_DYNAMIC(CParameterProps, CPropertySheet)

namespace {

constexpr UINT IDI_SHEET = 103;
constexpr int kIconSize = 16;
// A button's slot is its width and this much more; OK keeps this gap to Cancel.
constexpr int kSlotExtra = 20;
constexpr int kButtonGap = 10;

bool TemplateExists(UINT id) { return platform::dialogs::FindDialogTemplate(nullptr, static_cast<WORD>(id)).has_value(); }

}  // namespace

CParameterProps::CParameterProps(LPCWSTR caption, CWnd* parent, UINT startPage)
    : CPropertySheet(caption, parent, startPage)
{
    // The templates must be registered before the TemplateExists checks below, or those checks
    // would leave the pages out.
    CSetup::RegisterTemplate();
    CAssignment::RegisterTemplates();
    RegisterAdvancedPageTemplate();
    RegisterConnSvcPageTemplate();
    if (COrvclntAppImp* core = COrvclntAppImp::Current()) {
        BOOL adminOnly = FALSE;
        {
            // The inner block gives the lock back before IsAdmin is asked. Without a configuration
            // adminOnly stays FALSE and the sheet can be edited.
            CSingleLock lock(&core->m_csConfig, TRUE);
            if (const CFullConfiguration* config = core->GetConfig()) adminOnly = config->m_bAdminOnly != 0;
        }
        m_bReadOnly = adminOnly && !core->IsAdmin();
    }
    m_psh.dwFlags |= PSH_USEHICON | PSH_NOAPPLYNOW | PSH_HASHELP;
    // Loaded without LR_SHARED, so the sheet owns this icon and the destructor has to destroy it.
    m_hIcon = static_cast<HICON>(LoadImageW(nullptr, MAKEINTRESOURCEW(IDI_SHEET), IMAGE_ICON, kIconSize, kIconSize, 0));
    m_psh.hIcon = m_hIcon;

    // The pages in their order on the sheet; a page whose template is missing is left out.
    if (TemplateExists(IDD_SETUP)) AddPage(&m_Setup);
    if (TemplateExists(IDD_ASSIGNMENT)) AddPage(&m_Assignment);
    // The Advanced page gets the addresses of the Connection Service page and of the presence flag
    // even when that page is not added below, because its check box can bring the page in later.
    m_Advanced.AttachConnServicePage(&m_ConnSvc, &m_bConnSvcPresent);
    m_ConnSvc.SetDnsLibrary(&m_DnsApi);
    if (TemplateExists(IDD_ADVANCED_PAGE)) AddPage(&m_Advanced);
    BOOL connService = FALSE;
    if (COrvclntAppImp* core = COrvclntAppImp::Current()) {
        CSingleLock lock(&core->m_csConfig, TRUE);
        if (const CFullConfiguration* config = core->GetConfig())
            connService = config->IsConnServiceSupported() && config->m_ConnInfo.UsesConnService();
    }
    if (TemplateExists(IDD_CONNSVC_PAGE) && connService) {
        // The flag must agree with the pages really in the sheet, as HasConnSvcPage reports it.
        m_bConnSvcPresent = 1;
        AddPage(&m_ConnSvc);
    }
}

CParameterProps::~CParameterProps()
{
    // The window goes first, while the pages, which are members, still exist and before the icon
    // it uses is destroyed.
    if (m_hWnd != nullptr) DestroyWindow();
    if (m_hIcon != nullptr) DestroyIcon(m_hIcon);
}

BOOL CParameterProps::OnInitDialog()
{
    const BOOL result = CPropertySheet::OnInitDialog();
    if (COrvclntAppImp* core = COrvclntAppImp::Current()) {
        CSingleLock lock(&core->m_csConfig, TRUE);
        if (const CFullConfiguration* config = core->GetConfig()) m_nTargetPort = config->m_nPort;
    }
    ArrangeButtons(TRUE);
    // The sheet has no Apply: OK is the one way to change the configuration.
    if (HWND apply = GetDlgItem(ID_APPLY_NOW)) {
        ::ShowWindow(apply, SW_HIDE);
        ::SetWindowTextW(apply, u"noApply");
    }
    return result;
}

RECT CParameterProps::ChildRect(HWND child) const
{
    RECT rect{};
    ::GetWindowRect(child, &rect);
    POINT topLeft{rect.left, rect.top};
    POINT bottomRight{rect.right, rect.bottom};
    ::ScreenToClient(m_hWnd, &topLeft);
    ::ScreenToClient(m_hWnd, &bottomRight);
    return {topLeft.x, topLeft.y, bottomRight.x, bottomRight.y};
}

void CParameterProps::MoveChild(HWND child, const RECT& rect, bool mirrored)
{
    LONG left = rect.left;
    if (mirrored) {
        RECT client{};
        ::GetClientRect(m_hWnd, &client);
        // Measures from the other side: in a client area 400 wide, a rectangle from 290 to 390
        // starts at 10 and keeps its width of 100.
        left = client.right - rect.right;
    }
    ::MoveWindow(child, left, rect.top, rect.right - rect.left, rect.bottom - rect.top, TRUE);
}

void CParameterProps::ArrangeButtons(BOOL firstLayout)
{
    const HWND tab = GetDlgItem(AFX_IDC_TAB_CONTROL);
    const HWND ok = GetDlgItem(IDOK);
    const HWND cancel = GetDlgItem(IDCANCEL);
    if (tab == nullptr || ok == nullptr || cancel == nullptr) return;
    const RECT tabRect = ChildRect(tab);
    const int usable = static_cast<int>(tabRect.right - tabRect.left) - 2 * ::GetSystemMetrics(SM_CXEDGE) - 1;
    if (firstLayout) {
        ::ShowWindow(cancel, SW_SHOW);
        ::EnableWindow(cancel, TRUE);
        RECT sheet{}, cancelScreen{}, tabScreen{};
        ::GetWindowRect(m_hWnd, &sheet);
        ::GetWindowRect(cancel, &cancelScreen);
        ::GetWindowRect(tab, &tabScreen);
        // The space under the buttons becomes as wide as the tab control's left margin: with
        // Cancel ending 400 below the sheet's top and a margin of 8, the height is 408.
        const int height = static_cast<int>(cancelScreen.bottom - sheet.top + (tabScreen.left - sheet.left));
        ::SetWindowPos(m_hWnd, nullptr, 0, 0, sheet.right - sheet.left, height, SWP_NOMOVE | SWP_NOACTIVATE);
        m_rcCancel = ChildRect(cancel);
        m_rcOk = ChildRect(ok);
        const int cancelWidth = static_cast<int>(m_rcCancel.right - m_rcCancel.left);
        m_nButtonSlot = 0;
        // With a Cancel width of 75 the test is 2 * 100 = 200 against the usable width. If it
        // fits, the slot is 95, and a tab control ending at 410 puts Cancel at 315 to 410 and OK
        // at 210 to 305.
        if (2 * (cancelWidth + kSlotExtra + 5) < usable) {
            m_nButtonSlot = cancelWidth + kSlotExtra;
            m_rcCancel.right = tabRect.right;
            m_rcCancel.left = tabRect.right - m_nButtonSlot;
            m_rcOk.right = m_rcCancel.left - kButtonGap;
            m_rcOk.left = m_rcOk.right - m_nButtonSlot;
        }
    }
    // A sheet too narrow for two slots keeps its buttons where the template put them.
    if (m_nButtonSlot == 0 || 2 * (m_nButtonSlot + 5) >= usable) return;
    const bool mirrored = (static_cast<DWORD>(::GetWindowLongPtrW(m_hWnd, GWL_EXSTYLE)) & WS_EX_LAYOUTRTL) != 0;
    MoveChild(cancel, m_rcCancel, mirrored);
    ::ShowWindow(ok, SW_SHOW);
    ::EnableWindow(ok, TRUE);
    MoveChild(ok, m_rcOk, mirrored);
}

void CParameterProps::OnOK()
{
    // Every shown page's fields first, without any lock: a failing field shows its box (a loop of
    // its own) and keeps the sheet open with nothing changed.
    if (!ValidatePages()) return;
    COrvclntAppImp* core = COrvclntAppImp::Current();
    if (core != nullptr) {
        CSingleLock lock(&core->m_csConfig, TRUE);
        CFullConfiguration* config = core->GetConfig();
        if (config == nullptr) return;
        CPrinterList* printers = core->GetConnectionContext().Printers();
        // The printer list's revision is read under the same lock as the pages' changes; without a
        // list it is 0.
        CConfigApply apply{*config, printers, printers != nullptr ? printers->GetRevision() : 0, FALSE,
                           core->IsConfigurationMode() ? FALSE : TRUE};
        for (int i = 0; i < GetPageCount(); ++i) {
            // The cast is unchecked, so a page added to this sheet must derive from
            // CMyPropertyPage.
            auto* page = static_cast<CMyPropertyPage*>(GetPage(i));
            // A page that was never shown has not copied the configuration's values, so its fields
            // must not be written back.
            if (!page->IsShown()) continue;
            if (m_bReadOnly && !page->AppliesWhenReadOnly()) continue;
            page->ApplyToConfiguration(apply);
            page->SetModified(FALSE);
        }
        // Waits until the pages have applied their values, so that one rebuild sees them together.
        if (apply.valuesChanged && apply.serviceMode) core->BuildConnections(FALSE);
    }
    TellParent(QV_SHEET_OK);
}

void CParameterProps::OnCancel() { TellParent(QV_SHEET_CANCEL); }

void CParameterProps::OnClose()
{
    TellParent(QV_SHEET_CANCEL);
    ShowWindow(SW_HIDE);
    ShowWindow(SW_MINIMIZE);
}

void CParameterProps::TellParent(WPARAM how)
{
    // Posted, not sent: the handler that called this returns before the parent acts on the message
    // and destroys the sheet.
    if (m_pParentWnd != nullptr && m_pParentWnd->m_hWnd != nullptr) {
        ::PostMessageW(m_pParentWnd->m_hWnd, WM_CONFIG_SHEET_CLOSED, how, 0);
    }
}
