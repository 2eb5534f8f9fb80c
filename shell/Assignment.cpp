/*
 * Shows the printers in a check box list and keeps an editable copy of their records until the
 * sheet applies them. FillPrinterList and RefreshPrinterList take a snapshot into m_Records and
 * lay out the rows so that row i shows record i; the other methods index both with the same
 * number. Check changes reach the records through OnItemChanged, class changes through
 * ChangePrinterClass, and ApplyToConfiguration hands the records to the printer list. The window
 * is registered with the printer list in OnInitDialog and taken off it on WM_DESTROY; change
 * messages in between lead to RefreshPrinterList.
 */
#include "shell/Assignment.h"

#include <string>

#include "classlib/Sync.h"
#include "foundation/config/Config.h"
#include "foundation/log/DebugLog.h"
#include "platform/CommonControls.h"
#include "platform/Dialog.h"
#include "platform/ShellNotify.h"
#include "platform/Text.h"
#include "printers/ConfigChangedMessage.h"
#include "printers/PrinterList.h"
#include "printjobs/core/OrvclntAppImp.h"
#include "shell/OrvclntStrings.h"
#include "shell/OrviWnd.h"
#include "shell/PrinterClassDlg.h"
#include "shell/PrinterListSnapshot.h"

namespace {

constexpr WORD kSpace = 0x20;
constexpr int kScrollBarWidth = 16;

// The control numbers must match the IDC_ASSIGNMENT constants, by which SubclassDlgItem, DDX_Check
// and OnNotify find the controls.
const char* const kTemplate = R"dlg(dialog "Assignment" 0 0 250 150 WS_CHILD|WS_CAPTION
control 65535 Button "Printer assignment" 7 7 236 116 BS_GROUPBOX
control 1001 SysListView32 "" 14 20 222 96 LVS_REPORT|LVS_SHOWSELALWAYS|LVS_NOSORTHEADER|WS_BORDER|WS_TABSTOP
control 1074 Button "&Enable sending properties" 14 130 200 12 BS_AUTOCHECKBOX|WS_TABSTOP
)dlg";

// Reload has to stay first: OnListRClick makes the item at position 0 the default one.
const char* const kMenu = "item 32774 \"&Reload\"\nitem 32777 \"&Select\"\nitem 32778 \"&Unselect\"\n";

// Writes the ID column and also builds the text it is compared with, so both sides have the same
// form.
CString Decimal(int value) { return CString(platform::Utf8ToUtf16(std::to_string(value)).c_str()); }

}  // namespace

CAssignment::CAssignment() : CMyPropertyPage(IDD_ASSIGNMENT) {}

// Has to run before the page is created or its menu or class dialog is opened, since all three are
// built from these templates.
void CAssignment::RegisterTemplates()
{
    platform::dialogs::RegisterDialogTemplateText(nullptr, static_cast<WORD>(IDD_ASSIGNMENT), kTemplate);
    platform::notifyicons::RegisterMenuTemplateText(static_cast<WORD>(IDR_ASSIGNMENT_MENU), kMenu);
    CPrinterClassDlg::RegisterTemplate();
}

BOOL CAssignment::OnInitDialog()
{
    CMyPropertyPage::OnInitDialog();
    m_List.SubclassDlgItem(IDC_ASSIGNMENT_LIST, this);
    COrvclntAppImp* core = COrvclntAppImp::Current();
    BOOL connServiceSupported = FALSE;
    {
        // Without a core the lock gets no section and does not lock. The block ends the lock
        // before any control is touched.
        CSingleLock lock(core != nullptr ? &core->m_csConfig : nullptr, core != nullptr);
        if (const CFullConfiguration* config = core != nullptr ? core->GetConfig() : nullptr) {
            m_nSendProperties = config->m_nSendProperties != 0 ? 1 : 0;
            connServiceSupported = config->IsConnServiceSupported();
        }
    }
    UpdateData(FALSE);
    if (IsReadOnly()) {
        m_List.SetBkColor(GetSysColor(COLOR_BTNFACE));
        m_List.SetTextBkColor(GetSysColor(COLOR_BTNFACE));
    }
    // The check box needs both a writable page and a configuration that supports the connection
    // service; the printer list does not depend on the latter.
    if (IsReadOnly() || !connServiceSupported) ::EnableWindow(GetDlgItem(IDC_ASSIGNMENT_SEND_PROPERTIES), FALSE);
    if (CPrinterList* printers = core != nullptr ? core->GetConnectionContext().Printers() : nullptr) {
        // Registered before the list is filled, so a change that comes after the snapshot is still
        // reported to this window.
        printers->RegisterWindow(m_hWnd, true);
        m_bRegistered = TRUE;
    }
    // When the columns cannot be made, the page is not marked as shown.
    if (!FillPrinterList()) return FALSE;
    SetShown(TRUE);
    return TRUE;
}

void CAssignment::DoDataExchange(CDataExchange* pDX) { DDX_Check(pDX, IDC_ASSIGNMENT_SEND_PROPERTIES, m_nSendProperties); }

void CAssignment::SetItemFromRecord(int item, const CPrinterInfo& record)
{
    m_List.SetItemText(item, 0, record.m_strName);
    m_List.SetItemText(item, 1, Decimal(record.m_nPrinterID));
    // SetCheck makes the list send LVN_ITEMCHANGED, so OnItemChanged runs inside this call.
    m_List.SetCheck(item, record.m_bEnabled != 0);
    m_List.SetItemText(item, 2, record.m_strClass);
}

BOOL CAssignment::FillPrinterList()
{
    m_List.DeleteAllItems();
    m_List.SetExtendedStyle(LVS_EX_CHECKBOXES);
    // Column 0 is deleted until none is left; otherwise a reload would add a second set beside the
    // first.
    while (m_List.DeleteColumn(0)) {
    }
    RECT client{};
    ::GetClientRect(m_List.m_hWnd, &client);
    // Room is kept for a vertical scroll bar, so that its appearance does not force a horizontal
    // one. A client width of 316 leaves 300, split into 210, 45 and 45; the divisions round down,
    // so the sum does not exceed the width.
    const int width = static_cast<int>(client.right - client.left) - kScrollBarWidth;
    if (m_List.InsertColumn(0, ConfigPageString(IDS_COLUMN_PRINTER), LVCFMT_LEFT, width * 70 / 100) < 0 ||
        m_List.InsertColumn(1, ConfigPageString(IDS_COLUMN_ID), LVCFMT_LEFT, width * 15 / 100) < 0 ||
        m_List.InsertColumn(2, ConfigPageString(IDS_COLUMN_CLASS), LVCFMT_LEFT, width * 15 / 100) < 0) {
        return FALSE;
    }
    COrvclntAppImp* core = COrvclntAppImp::Current();
    m_Records = CPrinterListSnapshot::Take(core != nullptr ? core->GetConnectionContext().Printers() : nullptr);
    m_bFilling = 0;
    for (std::size_t i = 0; i < m_Records.size(); ++i) {
        const int item = m_List.InsertItem(static_cast<int>(i), m_Records[i].m_strName);
        if (item >= 0) SetItemFromRecord(item, m_Records[i]);
    }
    m_bFilling = 1;
    return TRUE;
}

// Merges the new snapshot into the existing rows instead of rebuilding them: first the rows of
// vanished printers go, then missing ones are inserted at their record's index. With rows 1, 2, 3
// and a snapshot of 1, 3, 4, row 2 is deleted, 1 and 3 match in place, and 4 is added at the end.
void CAssignment::RefreshPrinterList()
{
    COrvclntAppImp* core = COrvclntAppImp::Current();
    m_Records = CPrinterListSnapshot::Take(core != nullptr ? core->GetConnectionContext().Printers() : nullptr);
    int mark = m_List.GetItemCount() > 0 ? m_List.GetSelectionMark() : -1;
    m_bFilling = 0;
    // Runs from the last row up, because a deletion moves the rows below it and would make a
    // forward loop skip one.
    for (int item = m_List.GetItemCount() - 1; item >= 0; --item) {
        const CString id = m_List.GetItemText(item, 1);
        bool known = false;
        for (const CPrinterInfo& record : m_Records) known = known || Decimal(record.m_nPrinterID) == id;
        if (!known) m_List.DeleteItem(item);
    }
    for (std::size_t i = 0; i < m_Records.size(); ++i) {
        const int item = static_cast<int>(i);
        if (item >= m_List.GetItemCount() || m_List.GetItemText(item, 1) != Decimal(m_Records[i].m_nPrinterID)) {
            m_List.InsertItem(item, m_Records[i].m_strName);
        }
        // Surviving rows are rewritten too, as a printer's name, class or check may have changed
        // under the same ID.
        SetItemFromRecord(item, m_Records[i]);
    }
    m_bFilling = 1;
    // The mark is a row number, not a printer ID. If it lies past the end, as mark 4 does with
    // three rows left, the first row is taken; an empty list gets no selection.
    if (mark < 0 || mark >= m_List.GetItemCount()) mark = m_List.GetItemCount() > 0 ? 0 : -1;
    if (mark >= 0) {
        m_List.SetItemState(mark, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
        m_List.SetSelectionMark(mark);
        m_List.EnsureVisible(mark, FALSE);
    }
}

void CAssignment::OnItemChanged(const NMLISTVIEW& change)
{
    // A list view reports a change to all items at once with index -1, which must not reach
    // m_Records.
    if (change.iItem < 0 || change.iItem >= static_cast<int>(m_Records.size())) return;
    if ((change.uChanged & LVIF_STATE) == 0) return;
    // Bits 12 to 15 of the state hold the check box image: 0 for none, 1 for unchecked, 2 for
    // checked. A state of 0x2000 gives 2. Selection and focus changes leave the image equal and
    // end below.
    const UINT newImage = (change.uNewState & LVIS_STATEIMAGEMASK) >> 12;
    const UINT oldImage = (change.uOldState & LVIS_STATEIMAGEMASK) >> 12;
    if (newImage == oldImage) return;
    if (!IsReadOnly()) {
        if (newImage == 1) m_Records[static_cast<std::size_t>(change.iItem)].m_bEnabled = 0;
        if (newImage == 2) m_Records[static_cast<std::size_t>(change.iItem)].m_bEnabled = 1;
        return;
    }
    // Read-only: a person's check change is undone; the page's own fills are left as they are.
    if (m_bFilling != 0) {
        // SetCheck comes back into this method. With the flag still 1, the nested call would take
        // the undo for a person's change and reverse it again, without end.
        m_bFilling = 0;
        // An old image of 0 means the row is just getting its check box, so there is no earlier
        // check to restore.
        if (oldImage == 1 || oldImage == 2) m_List.SetCheck(change.iItem, oldImage == 2);
        m_bFilling = 1;
    }
}

// Touches the rows alone; the records follow through the notification that SetCheck causes.
void CAssignment::SetCheckOfSelected(BOOL checked)
{
    POSITION position = m_List.GetFirstSelectedItemPosition();
    while (position != nullptr) m_List.SetCheck(m_List.GetNextSelectedItem(position), checked);
}

// Leaves chosen untouched when the dialog is cancelled. It is called with no lock held, as DoModal
// handles other messages while it waits.
BOOL CAssignment::AskPrinterClass(const CString& printerName, const CString& printerClass, CString& chosen)
{
    CPrinterClassDlg dialog(printerName, printerClass, nullptr);
    if (dialog.DoModal() != IDOK) return FALSE;
    chosen = dialog.m_strClass;
    return TRUE;
}

void CAssignment::ChangePrinterClass(int item)
{
    // The range check also covers a double click beside the rows, which arrives with item -1.
    if (IsReadOnly() || item < 0 || item >= static_cast<int>(m_Records.size())) return;
    const CString name = m_List.GetItemText(item, 0);
    const CString current = m_List.GetItemText(item, 2);
    // The dialog runs its own loop: no lock is held meanwhile, and the records may be refilled by a
    // change of the printer list, so the item is found again by its printer ID afterwards.
    const CString id = m_List.GetItemText(item, 1);
    CString chosen;
    if (!AskPrinterClass(name, current, chosen)) return;
    // A class that differs in case alone counts as unchanged, and the old spelling stays.
    if (chosen.CompareNoCase(current) == 0) return;
    // If the printer vanished while the dialog was open, no ID matches and the choice is dropped.
    for (std::size_t i = 0; i < m_Records.size(); ++i) {
        if (Decimal(m_Records[i].m_nPrinterID) != id) continue;
        m_Records[i].m_strClass = chosen;
        m_List.SetItemText(static_cast<int>(i), 2, chosen);
    }
}

// Runs on WM_INITMENUPOPUP, just before the menu appears. Reload is not touched and stays
// available on a read-only page.
void CAssignment::UpdateMenu(HMENU menu)
{
    const bool allowed = !IsReadOnly() && m_List.GetSelectedCount() > 0;
    for (WORD command : {ID_ASSIGNMENT_SELECT, ID_ASSIGNMENT_UNSELECT}) {
        EnableMenuItem(menu, command, MF_BYCOMMAND | (allowed ? MF_ENABLED : MF_GRAYED));
    }
}

void CAssignment::OnListRClick()
{
    HMENU menu = LoadMenuW(nullptr, MAKEINTRESOURCEW(IDR_ASSIGNMENT_MENU));
    if (menu == nullptr) return;
    HMENU popup = GetSubMenu(menu, 0);
    // A menu whose items lie at the top level has no submenu, so the menu itself is shown.
    if (popup == nullptr) popup = menu;
    SetMenuDefaultItem(popup, 0, TRUE);
    POINT point{};
    GetCursorPos(&point);
    // The choice comes back as WM_COMMAND to OnCommand, while the opening menu first sends
    // WM_INITMENUPOPUP, which leads to UpdateMenu.
    TrackPopupMenu(popup, TPM_LEFTALIGN | TPM_LEFTBUTTON, point.x, point.y, 0, m_hWnd, nullptr);
    SetForegroundWindow(m_hWnd);
    ::SetFocus(m_hWnd);
    PostMessage(WM_USER, 0, 0);
    DestroyMenu(menu);
}

void CAssignment::OnReload()
{
    auto* window = dynamic_cast<COrviWnd*>(AfxGetMainWnd());
    // The order matters: the printer configuration is read again first, then the list is filled
    // from the result. The fill replaces m_Records, including changes not yet applied. A main
    // window of another type counts as a failure.
    bool refreshed = window != nullptr && window->ReReadPrinterConf() && FillPrinterList();
    if (!refreshed) ShowConfigMessageBox(ProgramString(IDS_RELOAD_PRINTERS_FAILED), MB_OK);
}

BOOL CAssignment::OnCommand(WPARAM wParam, LPARAM lParam)
{
    switch (LOWORD(static_cast<DWORD>(wParam))) {
    case 1037: return TRUE;
    case ID_ASSIGNMENT_RELOAD: OnReload(); return TRUE;
    case ID_ASSIGNMENT_SELECT:
        if (!IsReadOnly()) SetCheckOfSelected(TRUE);
        return TRUE;
    case ID_ASSIGNMENT_UNSELECT:
        if (!IsReadOnly()) SetCheckOfSelected(FALSE);
        return TRUE;
    default: return CMyPropertyPage::OnCommand(wParam, lParam);
    }
}

BOOL CAssignment::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    const auto* header = reinterpret_cast<const NMHDR*>(lParam);
    if (header == nullptr || header->idFrom != IDC_ASSIGNMENT_LIST) return CMyPropertyPage::OnNotify(wParam, lParam, result);
    switch (header->code) {
    case LVN_ITEMCHANGED:
        OnItemChanged(*reinterpret_cast<const NMLISTVIEW*>(lParam));
        if (result != nullptr) *result = 0;
        return TRUE;
    case NM_DBLCLK: ChangePrinterClass(reinterpret_cast<const NMITEMACTIVATE*>(lParam)->iItem); return TRUE;
    case NM_RCLICK: OnListRClick(); return TRUE;
    case LVN_KEYDOWN:
        // GetKeyState returns a negative value while the key is down. Index -1 in SetItemState
        // selects every row.
        if (reinterpret_cast<const NMLVKEYDOWN*>(lParam)->wVKey == 'A' && GetKeyState(VK_CONTROL) < 0) {
            m_List.SetItemState(-1, LVIS_SELECTED, LVIS_SELECTED);
        }
        return TRUE;
    default: return CMyPropertyPage::OnNotify(wParam, lParam, result);
    }
}

BOOL CAssignment::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    if (message == WM_PRINTERLIST_CHANGED) {
        RefreshPrinterList();
        if (result != nullptr) *result = 0;
        return TRUE;
    }
    if (message == WM_INITMENUPOPUP) {
        UpdateMenu(reinterpret_cast<HMENU>(wParam));
        if (result != nullptr) *result = 0;
        return TRUE;
    }
    // The window is taken off the list here while its handle is still valid, so no change is
    // reported to a destroyed window.
    if (message == WM_DESTROY && m_bRegistered) {
        COrvclntAppImp* core = COrvclntAppImp::Current();
        if (CPrinterList* printers = core != nullptr ? core->GetConnectionContext().Printers() : nullptr) {
            printers->RegisterWindow(m_hWnd, false);
        }
        m_bRegistered = FALSE;
    }
    return CMyPropertyPage::OnWndMsg(message, wParam, lParam, result);
}

// Takes Enter and Space before the dialog manager and the list see them. Otherwise Enter could
// press the sheet's default button, and Space would toggle a check a second time.
BOOL CAssignment::PreTranslateMessage(MSG* message)
{
    if (message->message == WM_KEYDOWN && m_List.m_hWnd != nullptr && message->hwnd == m_List.m_hWnd) {
        if (message->wParam == VK_RETURN) {
            POSITION position = m_List.GetFirstSelectedItemPosition();
            if (position != nullptr) ChangePrinterClass(m_List.GetNextSelectedItem(position));
            return TRUE;
        }
        if (message->wParam == kSpace) {
            POSITION position = m_List.GetFirstSelectedItemPosition();
            // The first selected row decides for the whole selection: checked, unchecked, checked
            // becomes three unchecked rows. On a read-only page OnItemChanged undoes the change.
            if (position != nullptr) SetCheckOfSelected(!m_List.GetCheck(m_List.GetNextSelectedItem(position)));
            return TRUE;
        }
    }
    return CMyPropertyPage::PreTranslateMessage(message);
}

void CAssignment::ApplyToConfiguration(CConfigApply& apply)
{
    const DWORD before = apply.config.m_nSendProperties;
    apply.config.UpdateSendPrinterProps(m_nSendProperties != 0 ? TRUE : FALSE);
    // The revision is raised when sending properties goes from off to on, and then just if the
    // list still has the revision noted in the apply record; a list that has already moved on is
    // not raised again.
    if (before == 0 && apply.config.m_nSendProperties != 0 && apply.printers != nullptr &&
        apply.printers->GetRevision() == apply.revision) {
        apply.printers->UpdateRevision();
    }
    if (apply.printers == nullptr) return;
    // Unchanged records are passed on as well. m_strParam has no field on the page and goes back
    // as the snapshot gave it.
    for (const CPrinterInfo& record : m_Records) {
        apply.printers->SetPrinterInfo(static_cast<DWORD>(record.m_nPrinterID), record.m_strName, record.m_bEnabled != 0,
                                       record.m_strClass, record.m_strParam);
    }
}
