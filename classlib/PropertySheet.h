// A property sheet: a dialog with a tab control over its pages and OK, Cancel and Apply (hidden with
// PSH_NOAPPLYNOW). One page shows at a time; a tab change first asks the shown page's OnKillActive,
// and a failing field keeps the page. OK checks every page shown so far, in order, and applies them
// (OnApply) only when all passed: the first page that fails becomes the shown page with the focus on
// its field, and nothing is applied. Pages may be added and removed while the sheet shows.
#pragma once

#include <vector>

#include "classlib/Controls.h"
#include "classlib/PropertyPage.h"

constexpr DWORD PSH_DEFAULT = 0x0000;
constexpr DWORD PSH_USEHICON = 0x0002;
constexpr DWORD PSH_NOAPPLYNOW = 0x0080;
constexpr DWORD PSH_HASHELP = 0x0200;
constexpr int ID_APPLY_NOW = 0x3021;
constexpr int AFX_IDC_TAB_CONTROL = 0x3020;
constexpr int IDHELP = 9;

struct PROPSHEETHEADERW {
    DWORD dwSize;
    DWORD dwFlags;
    HWND hwndParent;
    HINSTANCE hInstance;
    HICON hIcon;
    LPCWSTR pszCaption;
    UINT nPages;
    UINT nStartPage;
};

class CPropertySheet : public CDialog {
    DECLARE_DYNAMIC(CPropertySheet)
public:
    explicit CPropertySheet(LPCWSTR caption = nullptr, CWnd* parent = nullptr, UINT selectPage = 0);

    void AddPage(CPropertyPage* page);
    // The page's window goes; added again, it is made anew from its members.
    void RemovePage(CPropertyPage* page);
    void RemovePage(int index);
    int GetPageCount() const { return static_cast<int>(m_pages.size()); }
    CPropertyPage* GetPage(int index) const;
    int GetPageIndex(const CPropertyPage* page) const;
    CPropertyPage* GetActivePage() const { return GetPage(m_active); }
    int GetActiveIndex() const { return m_active; }
    // Asks the shown page's OnKillActive first; FALSE when it refused or there is no such page.
    BOOL SetActivePage(int index);
    BOOL SetActivePage(CPropertyPage* page) { return SetActivePage(GetPageIndex(page)); }
    CTabCtrl* GetTabControl() { return &m_tabs; }
    void SetTitle(LPCWSTR title);

    INT_PTR DoModal() override;
    // Modeless; the sheet is visible with WS_VISIBLE in the style (the default is visible).
    BOOL Create(CWnd* parent = nullptr, DWORD style = static_cast<DWORD>(-1), DWORD exStyle = 0);

    // OnKillActive of every page shown so far, in order; the first that fails becomes the shown page.
    BOOL ValidatePages();
    // OnApply of every page shown so far; one that refuses becomes the shown page and stops it.
    BOOL ApplyPages();

    PROPSHEETHEADERW m_psh;

protected:
    BOOL OnInitDialog() override;
    void OnOK() override;
    void OnCancel() override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) override;

private:
    friend class CPropertyPage;
    void PageModified();
    DialogTemplate SheetTemplate(DWORD style) const;
    // Shows page `index` (made on first use) and hides the shown one, without asking it.
    void Show(int index, bool tellPage);

    std::vector<CPropertyPage*> m_pages;
    int m_active = -1;
    CString m_caption;
    bool m_modal = false;
    CTabCtrl m_tabs;
};
