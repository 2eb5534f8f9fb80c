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

protected:
    virtual void DoDataExchange(CDataExchange* pDX);
    // WM_COMMAND other than IDOK and IDCANCEL; TRUE: handled.
    virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);
    BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;

    CWnd* m_pParentWnd;

private:
    static INT_PTR DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    HINSTANCE TemplateModule() const;
};
