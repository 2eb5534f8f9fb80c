/*
 * Runs a tabbed dialog over a list of pages that it points to but does not delete. The window is
 * built from a template sized to the largest page, and page windows are created when first shown.
 * Tab clicks and SetActivePage ask the shown page before leaving it; OK and Apply first validate
 * the created pages and then apply them. m_active, the order of m_pages and the tab order have to
 * stay in step, which is why adding and removing pages updates them together.
 */
#include "classlib/PropertySheet.h"

#include <algorithm>

// The base constructor gets template id 0 because SheetTemplate builds the layout in memory
// instead.
IMPLEMENT_DYNAMIC(CPropertySheet, CDialog)

namespace {

// Places in dialog units: the tab control's frame around the pages, the buttons in a row below it.
constexpr short kMargin = 4, kPageLeft = 7, kPageTop = 21, kButtonCx = 50, kButtonCy = 14, kGap = 4;

DialogControlTemplate Control(int id, const char16_t* className, const char16_t* text, DWORD style, int x, int y, int cx,
                              int cy)
{
    return DialogControlTemplate{static_cast<WORD>(id), className, text, style, static_cast<short>(x),
                                 static_cast<short>(y), static_cast<short>(cx), static_cast<short>(cy)};
}

}  // namespace

CPropertySheet::CPropertySheet(LPCWSTR caption, CWnd* parent, UINT selectPage)
    : CDialog(0, parent), m_psh{sizeof(PROPSHEETHEADERW), PSH_DEFAULT, nullptr, nullptr, nullptr, nullptr, 0, selectPage},
      m_caption(caption != nullptr ? CString(caption) : CString())
{
}

CPropertyPage* CPropertySheet::GetPage(int index) const
{
    // An index of -1 gives null, so callers can pass m_active while no page is shown, or the
    // result of a failed GetPageIndex.
    return index >= 0 && index < GetPageCount() ? m_pages[static_cast<std::size_t>(index)] : nullptr;
}

int CPropertySheet::GetPageIndex(const CPropertyPage* page) const
{
    const auto found = std::find(m_pages.begin(), m_pages.end(), page);
    return found == m_pages.end() ? -1 : static_cast<int>(found - m_pages.begin());
}

void CPropertySheet::SetTitle(LPCWSTR title)
{
    m_caption = title != nullptr ? CString(title) : CString();
    if (m_hWnd != nullptr) SetWindowText(m_caption);
}

void CPropertySheet::AddPage(CPropertyPage* page)
{
    // A page already in the list is ignored, since each page needs a single index.
    if (page == nullptr || GetPageIndex(page) >= 0) return;
    page->m_pSheet = this;
    m_pages.push_back(page);
    // Without a window the list is enough: OnInitDialog later makes a tab for each page in it.
    if (m_hWnd == nullptr) return;
    m_tabs.InsertItem(GetPageCount() - 1, page->GetCaption());
    if (m_active < 0) Show(0, true);
}

void CPropertySheet::RemovePage(CPropertyPage* page) { RemovePage(GetPageIndex(page)); }

void CPropertySheet::RemovePage(int index)
{
    CPropertyPage* page = GetPage(index);
    if (page == nullptr) return;
    if (m_hWnd != nullptr && index == m_active) {
        // The shown page goes: its neighbour shows, without asking the page that goes.
        const int next = index + 1 < GetPageCount() ? index + 1 : index - 1;
        if (next >= 0) {
            // Runs before the erase so that both indexes still refer to the old list. Removing
            // index 1 of three shows index 2, which the decrement below turns into 1; removing the
            // last one, index 2, shows index 1, which stays.
            Show(next, true);
        } else {
            m_active = -1;
        }
    }
    if (page->m_hWnd != nullptr) page->DestroyWindow();
    page->m_pSheet = nullptr;
    page->m_bModified = FALSE;
    m_pages.erase(m_pages.begin() + index);
    if (m_hWnd != nullptr) m_tabs.DeleteItem(index);
    if (m_active > index) --m_active;
    if (m_hWnd != nullptr && m_active >= 0) m_tabs.SetCurSel(m_active);
    // The removed page may have been the only modified one, so the Apply button is worked out
    // again.
    PageModified();
}

void CPropertySheet::Show(int index, bool tellPage)
{
    CPropertyPage* page = GetPage(index);
    if (page == nullptr || m_hWnd == nullptr) return;
    // If the page window cannot be created, the function returns before anything changes and the
    // previous page stays shown.
    if (page->m_hWnd == nullptr && !page->CreatePage(m_hWnd, kPageLeft, kPageTop)) return;
    if (CPropertyPage* shown = GetPage(m_active); shown != nullptr && shown != page && shown->m_hWnd != nullptr) {
        shown->ShowWindow(SW_HIDE);
    }
    m_active = index;
    m_tabs.SetCurSel(index);
    page->ShowWindow(SW_SHOW);
    // OnSetActive reloads the controls from the members, so callers that must keep unsaved input
    // on screen pass false.
    if (tellPage) page->OnSetActive();
}

BOOL CPropertySheet::SetActivePage(int index)
{
    if (GetPage(index) == nullptr) return FALSE;
    if (index == m_active || m_hWnd == nullptr) {
        // Before the window exists the choice is only remembered, for OnInitDialog to use.
        if (m_hWnd == nullptr) m_psh.nStartPage = static_cast<UINT>(index);
        return TRUE;
    }
    // A refusal leaves the current page shown and the requested one untouched.
    if (CPropertyPage* shown = GetActivePage(); shown != nullptr && !shown->OnKillActive()) return FALSE;
    Show(index, true);
    return TRUE;
}

BOOL CPropertySheet::ValidatePages()
{
    for (int i = 0; i < GetPageCount(); ++i) {
        CPropertyPage* page = GetPage(i);
        // Pages that were never shown have no controls to check. OnKillActive also saves, so when
        // page 2 fails, pages 0 and 1 have already written their members.
        if (page->m_hWnd == nullptr || page->OnKillActive()) continue;
        // The failing field has the focus already; its page shows as it is, with what was typed.
        const HWND field = ::GetFocus();
        // The focus was read beforehand because switching pages can move it; it is put back
        // afterwards.
        Show(i, false);
        if (field != nullptr) ::SetFocus(field);
        return FALSE;
    }
    return TRUE;
}

BOOL CPropertySheet::ApplyPages()
{
    for (int i = 0; i < GetPageCount(); ++i) {
        CPropertyPage* page = GetPage(i);
        // Stops at the first refusal. Pages before it have been applied and are not rolled back.
        if (page->m_hWnd == nullptr || page->OnApply()) continue;
        Show(i, false);
        return FALSE;
    }
    PageModified();
    return TRUE;
}

void CPropertySheet::PageModified()
{
    if (m_hWnd == nullptr) return;
    // One modified page is enough to enable Apply, so clearing the flag on one page does not
    // disable it while another is still modified.
    const bool any = std::any_of(m_pages.begin(), m_pages.end(), [](const CPropertyPage* page) { return page->m_bModified != FALSE; });
    if (const HWND apply = GetDlgItem(ID_APPLY_NOW)) ::EnableWindow(apply, any ? TRUE : FALSE);
}

DialogTemplate CPropertySheet::SheetTemplate(DWORD style) const
{
    // The smallest page area, also used when there are no pages or no template is found.
    short cx = 100, cy = 60;
    for (const CPropertyPage* page : m_pages) {
        if (const auto found = platform::dialogs::FindDialogTemplate(page->TemplateModule(), static_cast<WORD>(page->m_nIDTemplate))) {
            cx = std::max(cx, found->cx);
            cy = std::max(cy, found->cy);
        }
    }
    DialogTemplate sheet;
    sheet.caption = m_caption.GetString();
    sheet.style = style;
    // Worked example for a largest page of 240 by 140: the sheet is 254 wide (7 on each side) and
    // 187 high (140 + 21 + 8 + 14 + 4). The buttons start at 169 and end at 183, which leaves the
    // margin of 4 below them.
    sheet.cx = static_cast<short>(cx + 2 * kPageLeft);
    sheet.cy = static_cast<short>(cy + kPageTop + 2 * kMargin + kButtonCy + kGap);
    const int buttonsTop = cy + kPageTop + kMargin + kGap;
    // Buttons are placed leftwards from the right margin. For a sheet 254 wide, right is 250, so
    // OK starts at 92, Cancel at 146 and Apply at 200, each 50 wide with 4 between them.
    const int right = sheet.cx - kMargin;
    sheet.controls.push_back(Control(AFX_IDC_TAB_CONTROL, WC_TABCONTROLW, u"", WS_VISIBLE | WS_TABSTOP, kMargin, kMargin,
                                     sheet.cx - 2 * kMargin, cy + kPageTop - kMargin + 3));
    sheet.controls.push_back(Control(IDOK, u"Button", u"OK", WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON,
                                     right - 3 * kButtonCx - 2 * kGap, buttonsTop, kButtonCx, kButtonCy));
    sheet.controls.push_back(Control(IDCANCEL, u"Button", u"Cancel", WS_VISIBLE | WS_TABSTOP,
                                     right - 2 * kButtonCx - kGap, buttonsTop, kButtonCx, kButtonCy));
    // The button is created even with PSH_NOAPPLYNOW, only hidden. It starts disabled because no
    // change has been reported; PageModified enables it.
    const DWORD applyStyle = (m_psh.dwFlags & PSH_NOAPPLYNOW) != 0 ? WS_TABSTOP | WS_DISABLED : WS_VISIBLE | WS_TABSTOP | WS_DISABLED;
    sheet.controls.push_back(Control(ID_APPLY_NOW, u"Button", u"&Apply", applyStyle, right - kButtonCx, buttonsTop, kButtonCx, kButtonCy));
    const DWORD helpStyle = (m_psh.dwFlags & PSH_HASHELP) != 0 ? WS_TABSTOP | WS_DISABLED : WS_TABSTOP | WS_DISABLED;
    sheet.controls.push_back(Control(IDHELP, u"Button", u"&Help", helpStyle, kMargin, buttonsTop, kButtonCx, kButtonCy));
    return sheet;
}

INT_PTR CPropertySheet::DoModal()
{
    // OnOK and OnCancel read this flag to decide whether to call EndDialog, so it must be set
    // before the dialog starts running.
    m_modal = true;
    UseFrameworkMessageFilter();
    const DialogTemplate sheet = SheetTemplate(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME);
    const HWND owner = m_pParentWnd != nullptr ? m_pParentWnd->m_hWnd : nullptr;
    const INT_PTR result = DialogBoxIndirectParamW(nullptr, &sheet, owner, &DialogProc, reinterpret_cast<LPARAM>(this));
    m_modal = false;
    return result;
}

BOOL CPropertySheet::Create(CWnd* parent, DWORD style, DWORD)
{
    m_modal = false;
    if (parent != nullptr) m_pParentWnd = parent;
    // A style of -1 selects the same frame as DoModal plus WS_VISIBLE; any other value is used as
    // given.
    if (style == static_cast<DWORD>(-1)) style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | WS_VISIBLE;
    const DialogTemplate sheet = SheetTemplate(style);
    const HWND owner = m_pParentWnd != nullptr ? m_pParentWnd->m_hWnd : nullptr;
    return CreateDialogIndirectParamW(nullptr, &sheet, owner, &DialogProc, reinterpret_cast<LPARAM>(this)) != nullptr ? TRUE : FALSE;
}

BOOL CPropertySheet::OnInitDialog()
{
    // The tab control must be attached before tabs are inserted or a page is shown, as both go
    // through m_tabs.
    if (!m_tabs.SubclassWindow(GetDlgItem(AFX_IDC_TAB_CONTROL))) return FALSE;
    for (int i = 0; i < GetPageCount(); ++i) m_tabs.InsertItem(i, GetPage(i)->GetCaption());
    // Drops an index left from an earlier run, so that Show does not look for a previous page to
    // hide.
    m_active = -1;
    // A start page past the end falls back to the first: 5 with three pages gives 0.
    const int start = static_cast<int>(m_psh.nStartPage) < GetPageCount() ? static_cast<int>(m_psh.nStartPage) : 0;
    Show(start, true);
    return TRUE;
}

void CPropertySheet::OnOK()
{
    // All pages are validated before any is applied, so a field that fails the check leaves every
    // page unapplied.
    if (!ValidatePages() || !ApplyPages()) return;
    // A modeless sheet stays open here, with its changes applied; OnCancel likewise resets its
    // pages without closing it.
    if (m_modal) EndDialog(IDOK);
}

void CPropertySheet::OnCancel()
{
    // Only the shown page can refuse, but every page with a window is then reset.
    if (CPropertyPage* shown = GetActivePage(); shown != nullptr && !shown->OnQueryCancel()) return;
    for (CPropertyPage* page : m_pages) {
        if (page->m_hWnd != nullptr) page->OnReset();
    }
    if (m_modal) EndDialog(IDCANCEL);
}

BOOL CPropertySheet::OnCommand(WPARAM wParam, LPARAM)
{
    if (LOWORD(static_cast<DWORD>(wParam)) != ID_APPLY_NOW) return FALSE;
    // The same two steps as OK, without ending the dialog. The command counts as handled even when
    // a page refuses.
    if (ValidatePages()) ApplyPages();
    return TRUE;
}

BOOL CPropertySheet::OnNotify(WPARAM, LPARAM lParam, LRESULT* result)
{
    const auto* header = reinterpret_cast<const NMHDR*>(lParam);
    if (header == nullptr || header->hwndFrom != m_tabs.m_hWnd) return FALSE;
    if (header->code == TCN_SELCHANGING) {
        CPropertyPage* shown = GetActivePage();
        *result = shown != nullptr && !shown->OnKillActive() ? TRUE : FALSE;
        return TRUE;
    }
    if (header->code == TCN_SELCHANGE) {
        // The control already has the new selection here, and the old page was asked during
        // TCN_SELCHANGING, so it is not asked a second time.
        Show(m_tabs.GetCurSel(), true);
        *result = 0;
        return TRUE;
    }
    return FALSE;
}
