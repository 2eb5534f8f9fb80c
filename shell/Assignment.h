// The Assignment page: every local printer with its ID and class, a check box per printer that
// offers it to the server, and "Enable sending properties". Double click or Enter opens the printer
// class dialog; the list's context menu reloads the printers or checks and unchecks the selected ones.
// The page follows the printer list's changes (WM_PRINTERLIST_CHANGED) while its window lives.
#pragma once

#include <vector>

#include "classlib/Controls.h"
#include "printers/PrinterInfo.h"
#include "shell/MyPropertyPage.h"

constexpr int IDC_ASSIGNMENT_LIST = 1001;
constexpr int IDC_ASSIGNMENT_SEND_PROPERTIES = 1074;
constexpr WORD ID_ASSIGNMENT_RELOAD = 32774;
constexpr WORD ID_ASSIGNMENT_SELECT = 32777;
constexpr WORD ID_ASSIGNMENT_UNSELECT = 32778;

class CAssignment : public CMyPropertyPage {
public:
    CAssignment();
    static void RegisterTemplates();

    void ApplyToConfiguration(CConfigApply& apply) override;

    // The records in the list's order, as the page changed them.
    const std::vector<CPrinterInfo>& GetRecords() const { return m_Records; }
    int m_nSendProperties = 1;

    // The list made anew from the printer list; FALSE when its columns cannot be made.
    BOOL FillPrinterList();
    // The list brought in line with the printer list, keeping the selection where it can.
    void RefreshPrinterList();
    // The class dialog for one item (not in read-only mode).
    void ChangePrinterClass(int item);
    void SetCheckOfSelected(BOOL checked);

protected:
    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) override;
    BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
    BOOL PreTranslateMessage(MSG* message) override;
    // Opens the class dialog; a test replaces it.
    virtual BOOL AskPrinterClass(const CString& printerName, const CString& printerClass, CString& chosen);

private:
    void OnItemChanged(const NMLISTVIEW& change);
    void OnListRClick();
    void OnReload();
    void UpdateMenu(HMENU menu);
    void SetItemFromRecord(int item, const CPrinterInfo& record);

    CListCtrl m_List;
    std::vector<CPrinterInfo> m_Records;
    // 0 while the page fills the list itself: those check changes are its own.
    int m_bFilling = 1;
    BOOL m_bRegistered = FALSE;
};
