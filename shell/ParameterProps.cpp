#include "shell/ParameterProps.h"

#include "foundation/config/Config.h"
#include "foundation/log/DebugLog.h"
#include "foundation/ui/MainWindowMessages.h"
#include "platform/Dialog.h"
#include "platform/Paint.h"
#include "platform/ShellNotify.h"
#include "printers/PrinterList.h"
#include "printjobs/core/OrvclntAppImp.h"

IMPLEMENT_DYNAMIC(CParameterProps, CPropertySheet)

namespace {

constexpr UINT IDI_SHEET = 103;
constexpr int kIconSize = 16;

bool TemplateExists(UINT id) { return platform::dialogs::FindDialogTemplate(nullptr, static_cast<WORD>(id)).has_value(); }

}  // namespace

CParameterProps::CParameterProps(LPCWSTR caption, CWnd* parent, UINT startPage)
    : CPropertySheet(caption, parent, startPage)
{
    CSetup::RegisterTemplate();
    CAssignment::RegisterTemplates();
    RegisterAdvancedPageTemplate();
    RegisterConnSvcPageTemplate();
    if (COrvclntAppImp* core = COrvclntAppImp::Current()) {
        BOOL adminOnly = FALSE;
        {
            CSingleLock lock(&core->m_csConfig, TRUE);
            if (const CFullConfiguration* config = core->GetConfig()) adminOnly = config->m_bAdminOnly != 0;
        }
        m_bReadOnly = adminOnly && !core->IsAdmin();
    }
    m_psh.dwFlags |= PSH_USEHICON | PSH_NOAPPLYNOW | PSH_HASHELP;
    m_hIcon = static_cast<HICON>(LoadImageW(nullptr, MAKEINTRESOURCEW(IDI_SHEET), IMAGE_ICON, kIconSize, kIconSize, 0));
    m_psh.hIcon = m_hIcon;

    // The pages in their order on the sheet; a page whose template is missing is left out.
    if (TemplateExists(IDD_SETUP)) AddPage(&m_Setup);
    if (TemplateExists(IDD_ASSIGNMENT)) AddPage(&m_Assignment);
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
        m_bConnSvcPresent = 1;
        AddPage(&m_ConnSvc);
    }
}

CParameterProps::~CParameterProps()
{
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
    // The sheet has no Apply: OK is the one way to change the configuration.
    if (HWND apply = GetDlgItem(ID_APPLY_NOW)) {
        ::ShowWindow(apply, SW_HIDE);
        ::SetWindowTextW(apply, u"noApply");
    }
    return result;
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
        CConfigApply apply{*config, printers, printers != nullptr ? printers->GetRevision() : 0, FALSE,
                           core->IsConfigurationMode() ? FALSE : TRUE};
        for (int i = 0; i < GetPageCount(); ++i) {
            auto* page = static_cast<CMyPropertyPage*>(GetPage(i));
            if (!page->IsShown()) continue;
            if (m_bReadOnly && !page->AppliesWhenReadOnly()) continue;
            page->ApplyToConfiguration(apply);
            page->SetModified(FALSE);
        }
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
    if (m_pParentWnd != nullptr && m_pParentWnd->m_hWnd != nullptr) {
        ::PostMessageW(m_pParentWnd->m_hWnd, WM_CONFIG_SHEET_CLOSED, how, 0);
    }
}
