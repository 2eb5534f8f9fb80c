// sheet_probe: a small property sheet of the tests' own on the desktop page, for the browser tests:
// a page with a list view of printers (check boxes, a context menu) and an editable combo box with a
// tool tip, and a page with a number field. It writes one line per event to standard output:
//   url <page URL>
//   active <page caption>            (a page became the shown one)
//   check <item> <0|1>               (a list item's check box changed)
//   edit <text>                      (the combo box's edit text changed by typing)
//   choose <item>                    (a list choice in the combo box)
//   menu <command>                   (the list's context menu closed with that choice, 0 for none)
//   selected <count>                 (Ctrl+A in the list selected every item)
//   apply printers checked=<items> class=<text>
//   apply advanced <number>
//   sheet <result>
#include <cstdio>
#include <string>

#include "classlib/PropertySheet.h"
#include "platform/CommonControls.h"
#include "platform/DesktopPage.h"
#include "platform/ShellNotify.h"
#include "platform/Text.h"

namespace {

// These numbers tie the classes to the templates that main registers. The page and menu ids are
// passed to the register calls, while the control ids must match the numbers written inside the
// template strings.
constexpr WORD kPrintersPage = 960, kAdvancedPage = 962, kListMenu = 961;
constexpr int kList = 40, kClass = 41, kNumber = 50;

// The flush sends each line out at once. Output to a pipe is otherwise held in a buffer, and a
// test waiting for the next event would not see it.
void Say(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string Utf8(const CString& text) { return text.Utf8(); }

// Reports what the user does to the list and the combo box through OnCommand and OnNotify, then
// the resulting state through OnApply, which reads the controls afresh instead of keeping a copy.
class PrintersPage : public CPropertyPage {
public:
    PrintersPage() : CPropertyPage(kPrintersPage) {}

protected:
    BOOL OnInitDialog() override
    {
        CPropertyPage::OnInitDialog();
        // The two members must be attached to their dialog controls before the calls below go
        // through them.
        m_list.SubclassDlgItem(kList, this);
        m_class.SubclassDlgItem(kClass, this);
        m_list.SetExtendedStyle(LVS_EX_CHECKBOXES);
        m_list.InsertColumn(0, u"Printer", LVCFMT_LEFT, 140);
        m_list.InsertColumn(1, u"ID", LVCFMT_LEFT, 40);
        // The second name holds markup, an ampersand and quotes, so it shows as written only if
        // the page escapes it.
        const char16_t* names[] = {u"Office", u"<b>Lab</b> & \"Co\"", u"Hall"};
        for (int i = 0; i < 3; ++i) {
            m_list.InsertItem(i, names[i]);
            m_list.SetItemText(i, 1, platform::Utf8ToUtf16(std::to_string(101 + i)).c_str());
        }
        for (const char16_t* name : {u"Mono", u"Color"}) m_class.AddString(name);
        // Set only once the rows are in, so item changes raised while filling the list are not
        // reported as check lines.
        m_filled = true;
        EnableToolTips(TRUE);
        return TRUE;
    }
    BOOL OnSetActive() override
    {
        Say("active Printers");
        return CPropertyPage::OnSetActive();
    }
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override
    {
        // CBN_EDITCHANGE arrives after the edit field has taken the typed change, so the text read
        // here is already the new one.
        if (LOWORD(static_cast<DWORD>(wParam)) == kClass && HIWORD(static_cast<DWORD>(wParam)) == CBN_EDITCHANGE) {
            CString text;
            m_class.GetWindowText(text);
            Say("edit " + Utf8(text));
            return TRUE;
        }
        // While CBN_SELCHANGE is handled the edit field may still hold the former text, so the
        // index is reported, not the text.
        if (LOWORD(static_cast<DWORD>(wParam)) == kClass && HIWORD(static_cast<DWORD>(wParam)) == CBN_SELCHANGE) {
            Say("choose " + std::to_string(m_class.GetCurSel()));
            return TRUE;
        }
        return CPropertyPage::OnCommand(wParam, lParam);
    }
    BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) override
    {
        const auto* header = reinterpret_cast<const NMHDR*>(lParam);
        // For this tool tip idFrom carries the combo box's window handle, not its control id,
        // hence the comparison with m_hWnd.
        if (header->code == TTN_NEEDTEXTW && reinterpret_cast<HWND>(header->idFrom) == m_class.m_hWnd) {
            CString text;
            m_class.GetWindowText(text);
            const std::u16string tip = u"class: " + std::u16string(text.GetString());
            auto* need = reinterpret_cast<NMTTDISPINFOW*>(lParam);
            // szText holds 80 units and copy() adds no terminator, so at most 79 are copied and
            // the zero is set by hand. "class: Mono" has 11 units and ends at index 11; a longer
            // tip is cut at index 79.
            tip.copy(need->szText, 79);
            need->szText[std::min<std::size_t>(tip.size(), 79)] = 0;
            *result = TRUE;
            return TRUE;
        }
        if (header->idFrom == kList && header->code == LVN_ITEMCHANGED && m_filled) {
            const auto* change = reinterpret_cast<const NMLISTVIEW*>(lParam);
            // LVN_ITEMCHANGED also comes for selection and focus changes. The check box lives in
            // the state image bits: going from unchecked (0x1000) to checked (0x2000) gives 0x3000
            // under the mask, while a pure selection change gives 0.
            if (((change->uNewState ^ change->uOldState) & LVIS_STATEIMAGEMASK) != 0) {
                Say("check " + std::to_string(change->iItem) + " " + std::to_string(m_list.GetCheck(change->iItem) ? 1 : 0));
            }
        }
        // GetKeyState returns a negative value while the key is down.
        if (header->idFrom == kList && header->code == LVN_KEYDOWN &&
            reinterpret_cast<const NMLVKEYDOWN*>(lParam)->wVKey == 'A' && GetKeyState(VK_CONTROL) < 0) {
            // Item -1 applies the state to every item in one call.
            m_list.SetItemState(-1, LVIS_SELECTED, LVIS_SELECTED);
            Say("selected " + std::to_string(m_list.GetSelectedCount()));
        }
        if (header->idFrom == kList && header->code == NM_RCLICK) {
            // The commands sit in the first submenu of the loaded menu, and that popup is what
            // gets tracked. TPM_RETURNCMD makes the call return the chosen command, such as 32774
            // for Reload, or 0 if nothing was chosen. Destroying the outer menu afterwards frees
            // the popup too.
            HMENU menu = LoadMenuW(nullptr, MAKEINTRESOURCEW(kListMenu));
            HMENU popup = GetSubMenu(menu, 0);
            SetMenuDefaultItem(popup, 0, TRUE);
            POINT point{};
            GetCursorPos(&point);
            const BOOL chosen = TrackPopupMenu(popup, TPM_RETURNCMD | TPM_LEFTBUTTON, point.x, point.y, 0, m_hWnd, nullptr);
            DestroyMenu(menu);
            Say("menu " + std::to_string(chosen));
        }
        return CPropertyPage::OnNotify(wParam, lParam, result);
    }
    BOOL OnApply() override
    {
        // Collects the checked indexes with commas between them: rows 0 and 2 give "0,2", and no
        // checked row leaves the text after "checked=" empty.
        std::string checked;
        for (int i = 0; i < m_list.GetItemCount(); ++i) {
            if (!m_list.GetCheck(i)) continue;
            checked += (checked.empty() ? "" : ",") + std::to_string(i);
        }
        CString text;
        m_class.GetWindowText(text);
        Say("apply printers checked=" + checked + " class=" + Utf8(text));
        return CPropertyPage::OnApply();
    }

private:
    CListCtrl m_list;
    CComboBox m_class;
    bool m_filled = false;
};

class AdvancedPage : public CPropertyPage {
public:
    AdvancedPage() : CPropertyPage(kAdvancedPage) {}
    int m_number = 10;

protected:
    void DoDataExchange(CDataExchange* pDX) override
    {
        // The range check has to follow directly on the exchange of the same field, as it refers
        // to the control just handled. When the field is read back, 1 and 100 pass while 0 and 101
        // are refused.
        DDX_Text(pDX, kNumber, m_number);
        DDV_MinMaxInt(pDX, m_number, 1, 100);
    }
    BOOL OnSetActive() override
    {
        Say("active Advanced");
        return CPropertyPage::OnSetActive();
    }
    BOOL OnApply() override
    {
        // Prints the member without doing an exchange here, so it shows the number last stored by
        // DoDataExchange, or the initial 10.
        Say("apply advanced " + std::to_string(m_number));
        return CPropertyPage::OnApply();
    }
};

}  // namespace

// Templates and menu are registered before the sheet runs, because the pages and the context menu
// find them by id. The exit code is 1 when the desktop page gives no URL, and 0 otherwise,
// whatever the sheet returned.
int main()
{
    platform::dialogs::RegisterDialogTemplateText(nullptr, kPrintersPage,
        "dialog \"Printers\" 0 0 220 120 WS_CHILD|WS_CAPTION\n"
        "control 40 SysListView32 \"\" 5 5 210 70 LVS_REPORT|LVS_SHOWSELALWAYS|WS_BORDER|WS_TABSTOP\n"
        "control 42 Static \"Class:\" 5 84 30 8\n"
        "control 41 ComboBox \"\" 40 82 100 60 CBS_DROPDOWN|CBS_AUTOHSCROLL|WS_TABSTOP\n");
    platform::dialogs::RegisterDialogTemplateText(nullptr, kAdvancedPage,
        "dialog \"Advanced\" 0 0 220 120 WS_CHILD|WS_CAPTION\n"
        "control 51 Static \"Number:\" 5 7 40 8\n"
        "control 50 Edit \"\" 50 5 40 12 ES_NUMBER|WS_TABSTOP\n");
    platform::notifyicons::RegisterMenuTemplateText(kListMenu, "item 32774 \"&Reload\"\nitem 32777 \"&Select\"\n");
    const std::string url = platform::ui::StartDesktopPage();
    if (url.empty()) return 1;
    Say("url " + url);
    PrintersPage printers;
    AdvancedPage advanced;
    CPropertySheet sheet(u"Test sheet");
    // The sheet is given the addresses of local objects, which must outlive DoModal; they do, as
    // they last until main returns.
    sheet.AddPage(&printers);
    sheet.AddPage(&advanced);
    Say("sheet " + std::to_string(sheet.DoModal()));
    platform::ui::StopDesktopPage();
    return 0;
}
