// The framework's dialog: an object attached to a dialog made from a template, whose OnInitDialog,
// OnOK and OnCancel the dialog's messages reach. DoModal runs the platform's modal loop (no lock of the
// caller may be held across it: the loop runs every message of the thread, for as long as a person
// takes); Create makes a modeless one.
#pragma once

#include "classlib/DataExchange.h"
#include "classlib/Wnd.h"
#include "platform/Dialog.h"
#include "platform/MessageBox.h"

class CDialog : public CWnd {
    DECLARE_DYNAMIC(CDialog)
public:
    explicit CDialog(UINT templateId = 0, CWnd* parent = nullptr);

    virtual INT_PTR DoModal();
    BOOL Create(UINT templateId, CWnd* parent = nullptr);
    void EndDialog(int result);
    // Save: reads every field, and only when all of them pass writes them to the members; a field that
    // fails has been reported to the person and has the focus. Load: writes the members to the fields.
    BOOL UpdateData(BOOL saveAndValidate = TRUE);

    virtual BOOL OnInitDialog();
    virtual void OnOK();
    virtual void OnCancel();

    UINT m_nIDTemplate;

    // Tool tips for every control of the dialog, whose texts the dialog gives on TTN_NEEDTEXTW (its
    // OnNotify, with the control's window as the id); FALSE turns them off.
    BOOL EnableToolTips(BOOL enable = TRUE);
    // The dialog's keys (Enter, Escape) for a dialog that is no child of another.
    BOOL PreTranslateMessage(MSG* message) override;

protected:
    virtual void DoDataExchange(CDataExchange* pDX);
    // WM_NOTIFY from a control; TRUE: handled, with *result as the answer (TRUE refuses a change that
    // asks, as TCN_SELCHANGING does).
    virtual BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result);
    // WM_COMMAND other than IDOK and IDCANCEL; TRUE: handled.
    virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);
    BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;

    CWnd* m_pParentWnd;

    // The procedure that attaches this object at WM_INITDIALOG (lParam), for the Create... calls.
    static INT_PTR DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    // The framework windows' PreTranslateMessage in the platform's nested loops (modal dialogs, menus).
    static void UseFrameworkMessageFilter();
    // The module whose template of this number is used: the resource library, else the executable.
    HINSTANCE TemplateModule() const;

private:
    HWND m_toolTip = nullptr;  // a child of the dialog's window, gone with it
};
