/*
 * Moves a page's data between its controls and its members as the sheet activates, checks, applies
 * or cancels it. The sheet drives the calls: CreatePage makes the window, OnSetActive and
 * OnKillActive bracket each showing, and changes to the modified flag are reported back to the
 * sheet.
 */
#include "classlib/PropertyPage.h"

#include "classlib/PropertySheet.h"

IMPLEMENT_DYNAMIC(CPropertyPage, CDialog)

CPropertyPage::CPropertyPage(UINT templateId, UINT, UINT) : CDialog(templateId, nullptr) {}

BOOL CPropertyPage::OnSetActive()
{
    if (m_bFirstSetActive) {
        m_bFirstSetActive = FALSE;
    } else {
        // Reloads the controls from the members, overwriting anything typed but not saved.
        UpdateData(FALSE);
    }
    return TRUE;
}

BOOL CPropertyPage::OnKillActive() { return UpdateData(TRUE); }

BOOL CPropertyPage::OnApply()
{
    OnOK();
    SetModified(FALSE);
    return TRUE;
}

void CPropertyPage::OnReset() { OnCancel(); }

BOOL CPropertyPage::OnQueryCancel() { return TRUE; }

void CPropertyPage::OnOK() {}

void CPropertyPage::OnCancel() {}

void CPropertyPage::SetModified(BOOL changed)
{
    m_bModified = changed;
    // The flag must be set first, because the sheet recomputes its Apply button from the flags of
    // its pages. A page outside a sheet just keeps the flag.
    if (m_pSheet != nullptr) m_pSheet->PageModified();
}

CString CPropertyPage::GetCaption() const
{
    const auto found = platform::dialogs::FindDialogTemplate(TemplateModule(), static_cast<WORD>(m_nIDTemplate));
    return found ? CString(found->caption) : CString();
}

BOOL CPropertyPage::CreatePage(HWND sheet, short x, short y)
{
    auto found = platform::dialogs::FindDialogTemplate(TemplateModule(), static_cast<WORD>(m_nIDTemplate));
    if (!found) return FALSE;
    // A child window cannot also be a popup, and without WS_VISIBLE the page stays hidden until
    // the sheet shows it.
    found->style = (found->style & ~(WS_POPUP | WS_CAPTION | WS_VISIBLE | DS_MODALFRAME)) | WS_CHILD;
    found->x = x;
    found->y = y;
    m_bFirstSetActive = TRUE;
    return CreateDialogIndirectParamW(TemplateModule(), &*found, sheet, &DialogProc, reinterpret_cast<LPARAM>(this)) != nullptr
               ? TRUE
               : FALSE;
}
