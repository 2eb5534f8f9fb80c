/*
 * Lets the user pick or type a printer class and checks the text before accepting it. OnInitDialog
 * fills the combo box from the configuration's class list, and OnOK leaves the result in
 * m_strClass. Access to that shared list goes through WithClasses, which takes the configuration
 * lock for one short pass, so no message box is shown while it is held.
 */
#include "shell/PrinterClassDlg.h"

#include "classlib/Sync.h"
#include "foundation/config/Config.h"
#include "platform/Dialog.h"
#include "platform/MessageBox.h"
#include "printjobs/core/OrvclntAppImp.h"
#include "shell/MyPropertyPage.h"

namespace {

constexpr int kShownNameCharacters = 30;
constexpr int kMaxClassCharacters = 7;

const char* const kTemplate = R"dlg(dialog "Printer Class" 0 0 200 84 WS_POPUP|WS_CAPTION|WS_SYSMENU|DS_MODALFRAME
control 65535 Static "Select printer class name for:" 7 7 186 8
control 1036 Edit "" 7 19 186 12 ES_READONLY|ES_AUTOHSCROLL|WS_BORDER
control 1031 ComboBox "" 7 37 186 60 CBS_DROPDOWN|CBS_AUTOHSCROLL|WS_VSCROLL|WS_TABSTOP
control 1 Button "&OK" 88 62 50 14 BS_DEFPUSHBUTTON|WS_TABSTOP|WS_GROUP
control 2 Button "C&ancel" 143 62 50 14 WS_TABSTOP
)dlg";

// Runs `use` on the configuration's class list under the configuration lock.
template <typename Use>
void WithClasses(Use use)
{
    // Without a core or a configuration `use` is not called, so the callers keep their defaults:
    // an empty combo box, or FALSE from IsKnownClass.
    COrvclntAppImp* core = COrvclntAppImp::Current();
    if (core == nullptr) return;
    CSingleLock lock(&core->m_csConfig, TRUE);
    if (CFullConfiguration* config = core->GetConfig()) use(config->m_PrinterClasses);
}

}  // namespace

CPrinterClassDlg::CPrinterClassDlg(LPCWSTR printerName, LPCWSTR printerClass, CWnd* parent)
    : CDialog(IDD_PRINTER_CLASS, parent), m_strCurrentClass(printerClass != nullptr ? printerClass : u"")
{
    const CString name(printerName != nullptr ? printerName : u"");
    // A name of 40 characters is shown as its first 30 and three dots; one of exactly 30 stays
    // whole.
    m_strPrinterName = name.GetLength() > kShownNameCharacters ? name.Left(kShownNameCharacters) + u"..." : name;
    RegisterTemplate();
}

void CPrinterClassDlg::RegisterTemplate()
{
    platform::dialogs::RegisterDialogTemplateText(nullptr, static_cast<WORD>(IDD_PRINTER_CLASS), kTemplate);
}

BOOL CPrinterClassDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    // Attaches m_Classes to the control, which the AddString calls below depend on.
    m_Classes.SubclassDlgItem(IDC_CLASS_NAME, this);
    WithClasses([&](CStringList& classes) {
        for (POSITION position = classes.GetHeadPosition(); position != nullptr;) m_Classes.AddString(classes.GetNext(position));
    });
    if (!m_strCurrentClass.IsEmpty()) {
        m_Classes.SetWindowText(m_strCurrentClass);
    } else if (m_Classes.GetCount() > 0) {
        m_Classes.SetCurSel(0);
    }
    SetWindowPos(HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    return TRUE;
}

void CPrinterClassDlg::DoDataExchange(CDataExchange* pDX) { DDX_Text(pDX, IDC_CLASS_PRINTER_NAME, m_strPrinterName); }

BOOL CPrinterClassDlg::IsKnownClass(const CString& text)
{
    CString wanted = text;
    wanted.Trim();
    BOOL known = FALSE;
    WithClasses([&](CStringList& classes) {
        for (POSITION position = classes.GetHeadPosition(); position != nullptr;) {
            if (classes.GetNext(position).CompareNoCase(wanted) == 0) known = TRUE;
        }
    });
    return known;
}

void CPrinterClassDlg::OnOK()
{
    // A negative index means the text was typed and not picked from the list; only such text can
    // be new to the class list.
    const int selected = m_Classes.GetCurSel();
    CString text;
    m_Classes.GetWindowText(text);
    if (text.Find(u' ') >= 0 || text.Find(u',') >= 0) {
        ShowConfigMessageBoxById(IDS_CLASS_NO_BLANKS, MB_ICONWARNING);
        m_Classes.SetFocus();
        return;
    }
    // Seven characters pass and eight are refused. An empty text passes too and gives an empty
    // m_strClass.
    if (text.GetLength() > kMaxClassCharacters) {
        ShowConfigMessageBoxById(IDS_CLASS_TOO_LONG, MB_ICONWARNING);
        return;
    }
    if (selected < 0) {
        text.Trim();
        if (!text.IsEmpty() && !IsKnownClass(text)) {
            m_Classes.AddString(text);
            WithClasses([&](CStringList& classes) { classes.AddTail(text); });
        }
    }
    // Set only after the checks, so a refused text never reaches the caller.
    m_strClass = text;
    EndDialog(IDOK);
}
