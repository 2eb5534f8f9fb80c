// One page of a property sheet: a dialog from its own template, made as a child of the sheet when it
// is first shown and kept until the sheet goes (or the page is removed). Its template's caption is its
// tab's text.
#pragma once

#include "classlib/Dialog.h"

class CPropertySheet;

class CPropertyPage : public CDialog {
    DECLARE_DYNAMIC(CPropertyPage)
public:
    // The caption and the record size of the Windows page are taken for their shape only: the caption
    // comes from the template.
    explicit CPropertyPage(UINT templateId, UINT captionId = 0, UINT recordSize = 0);

    // Becomes the shown page; after the first time the fields are loaded again from the members.
    virtual BOOL OnSetActive();
    // Stops being the shown page, or the sheet's OK or Apply checks it: the fields are saved to the
    // members; FALSE (a field failed and has the focus) keeps it shown.
    virtual BOOL OnKillActive();
    // OK or Apply, once every shown page passed OnKillActive: OnOK, then not modified any more.
    virtual BOOL OnApply();
    // Cancel: OnCancel.
    virtual void OnReset();
    // Asked before Cancel; FALSE keeps the sheet open.
    virtual BOOL OnQueryCancel();
    // A page's OK and Cancel do not end anything: the sheet does.
    void OnOK() override;
    void OnCancel() override;

    // Turns the sheet's Apply button on (while any page is modified) or off.
    void SetModified(BOOL changed = TRUE);
    BOOL IsModified() const { return m_bModified; }
    CPropertySheet* GetSheet() const { return m_pSheet; }
    // The tab's text: the template's caption.
    CString GetCaption() const;

private:
    friend class CPropertySheet;
    // The page's window inside the sheet at (x, y) dialog units, hidden.
    BOOL CreatePage(HWND sheet, short x, short y);

    CPropertySheet* m_pSheet = nullptr;
    BOOL m_bFirstSetActive = TRUE;
    BOOL m_bModified = FALSE;
};
