/*
 * Runs the dialog that adds a virtual file printer or changes the folder of an existing one. The
 * constructor used sets m_bChange, which decides the heading, the fields that are enabled and
 * whether the name is checked. OnOK copies the fields into the members, then checks the name, the
 * class and the folder in that order, and the first failure keeps the dialog open. The class check
 * may add to the configuration's class list, and the folder check may create folders on disk.
 */
#include "shell/QVAddPrinterDlg.h"

#include <string>

#include "classlib/Sync.h"
#include "foundation/config/Config.h"
#include "foundation/log/DebugLog.h"
#include "foundation/services/AppServices.h"
#include "platform/Dialog.h"
#include "platform/Error.h"
#include "platform/File.h"
#include "platform/MessageBox.h"
#include "platform/Window.h"
#include "printers/PrinterList.h"
#include "printjobs/core/OrvclntAppImp.h"
#include "shell/MyPropertyPage.h"
#include "shell/OrvclntStrings.h"

namespace {

const char* const kTemplate = R"dlg(dialog "Virtual file printer" 0 0 260 120 WS_POPUP|WS_CAPTION|WS_SYSMENU|DS_MODALFRAME
control 1084 Static "Add new virtual file printer" 7 7 246 8
control 65535 Static "Printer &name:" 7 26 60 8
control 1082 Edit "" 70 24 183 12 ES_AUTOHSCROLL|WS_BORDER|WS_TABSTOP
control 65535 Static "&Directory:" 7 44 60 8
control 1083 Edit "" 70 42 160 12 ES_AUTOHSCROLL|WS_BORDER|WS_TABSTOP
control 1037 Button "..." 233 42 20 12 WS_TABSTOP
control 65535 Static "Printer &class:" 7 62 60 8
control 1031 ComboBox "" 70 60 80 60 CBS_DROPDOWN|WS_VSCROLL|WS_TABSTOP
control 1 Button "OK" 148 98 50 14 BS_DEFPUSHBUTTON|WS_TABSTOP|WS_GROUP
control 2 Button "Cancel" 203 98 50 14 WS_TABSTOP
)dlg";

constexpr int kMaxClassLength = 7;

int Box(UINT stringId, UINT type, int defaultResult)
{
    // The class rules' texts are the configuration pages' own.
    CString text = ProgramString(stringId);
    if (text.IsEmpty()) text = ConfigPageString(stringId);
    // defaultResult is the answer that counts when no box can be shown, so a caller that asks a
    // question should pass the harmless one, as CheckFolder does with IDNO.
    return ::QVMessageBox(text, nullptr, type, defaultResult);
}

CString FieldText(HWND field)
{
    const int length = ::GetWindowTextLengthW(field);
    // One more character than the text, for the terminating zero that GetWindowTextW writes; the
    // resize below drops it again.
    std::u16string text(static_cast<std::size_t>(length) + 1, u'\0');
    ::GetWindowTextW(field, text.data(), length + 1);
    text.resize(static_cast<std::size_t>(length));
    return CString(text);
}

bool IsFolder(const CString& folder)
{
    // The separator at the end makes a file of that name fail the test.
    CString probe = folder;
    if (probe.Right(1) != CString(u"/")) probe += u'/';
    const DWORD attributes = GetFileAttributesW(probe);
    // The failure value has every bit set, the directory bit included, so it must be ruled out
    // before that bit is tested.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

void RegisterAddFilePrinterTemplate()
{
    platform::dialogs::RegisterDialogTemplateText(nullptr, static_cast<WORD>(IDD_ADD_FILE_PRINTER), kTemplate);
}

BOOL CreateFolderWithParents(const CString& folder)
{
    const std::u16string path(static_cast<const char16_t*>(folder));
    // Creates one prefix at each separator and one at the end: "/a/b" gives "/a", then "/a/b".
    // Starting at 1 passes over the root's own separator. An empty path skips the loop and returns
    // TRUE.
    for (std::size_t at = 1; at <= path.size(); ++at) {
        if (at < path.size() && path[at] != u'/') continue;
        const std::u16string prefix = path.substr(0, at);
        if (CreateDirectoryW(prefix.c_str(), nullptr)) continue;
        // Saved at once, because IsFolder makes a system call that can replace the last error;
        // SetLastError puts it back for the caller. A file with the prefix's name ends the work
        // here, and folders already made stay.
        const DWORD error = GetLastError();
        if (error == ERROR_ALREADY_EXISTS && IsFolder(CString(prefix))) continue;
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

CQVAddPrinterDlg::CQVAddPrinterDlg(LPCWSTR name, LPCWSTR folder, CWnd* parent)
    : CDialog(IDD_ADD_FILE_PRINTER, parent), m_strName(name), m_strFolder(folder), m_bChange(1)
{
}

CQVAddPrinterDlg::CQVAddPrinterDlg(CWnd* parent) : CDialog(IDD_ADD_FILE_PRINTER, parent) {}

BOOL CQVAddPrinterDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    // The combo box must be attached before the class list is added to it below.
    m_comboClass.SubclassWindow(GetDlgItem(IDC_FP_CLASS));
    ::SetWindowTextW(GetDlgItem(IDC_FP_HEADING), ProgramString(m_bChange ? IDS_CHANGE_FILE_PRINTER : IDS_ADD_FILE_PRINTER));
    ::SetWindowTextW(GetDlgItem(IDC_FP_NAME), m_strName);
    ::SetWindowTextW(GetDlgItem(IDC_FP_FOLDER), m_strFolder);
    ::SendMessageW(GetDlgItem(IDC_FP_NAME), EM_LIMITTEXT, 255, 0);
    ::SendMessageW(GetDlgItem(IDC_FP_FOLDER), EM_LIMITTEXT, 255, 0);
    ::EnableWindow(GetDlgItem(IDC_FP_NAME), m_bChange ? FALSE : TRUE);
    ::EnableWindow(GetDlgItem(IDC_FP_CLASS), m_bChange ? TRUE : FALSE);
    if (COrvclntAppImp* core = COrvclntAppImp::Current(); core != nullptr && core->GetConfig() != nullptr) {
        CSingleLock hold(&core->m_csConfig, TRUE);
        const CStringList& classes = core->GetConfig()->m_PrinterClasses;
        for (POSITION pos = classes.GetHeadPosition(); pos != nullptr;) m_comboClass.AddString(classes.GetNext(pos));
    }
    m_comboClass.SetWindowText(m_strType);
    return TRUE;
}

BOOL CQVAddPrinterDlg::OnCommand(WPARAM wParam, LPARAM lParam)
{
    // This platform has no folder browser: the person types the folder.
    if (LOWORD(wParam) == IDC_FP_BROWSE && HIWORD(wParam) == BN_CLICKED) return TRUE;
    return CDialog::OnCommand(wParam, lParam);
}

bool CQVAddPrinterDlg::IsKnownClass(const CString& text)
{
    CString wanted = text;
    wanted.Trim();
    COrvclntAppImp* core = COrvclntAppImp::Current();
    if (core == nullptr || core->GetConfig() == nullptr) return false;
    CSingleLock hold(&core->m_csConfig, TRUE);
    const CStringList& classes = core->GetConfig()->m_PrinterClasses;
    for (POSITION pos = classes.GetHeadPosition(); pos != nullptr;) {
        if (classes.GetNext(pos).CompareNoCase(wanted) == 0) return true;
    }
    return false;
}

bool CQVAddPrinterDlg::IsListedPrinter(const CString& name)
{
    COrvclntAppImp* core = COrvclntAppImp::Current();
    CPrinterList* printers = core != nullptr ? core->GetConnectionContext().Printers() : nullptr;
    if (printers == nullptr) return false;
    CPrinterListIterator records(*printers);
    CPrinterInfoHolder record;
    while (records.Next(record)) {
        // Names are matched by the printer list's own comparison, so the dialog and the list agree
        // on what counts as the same name.
        if (CPrinterList::ComparePrinterNames(record->m_strName, name)) return true;
    }
    return false;
}

// Checks the class text and adds an unknown class both to the combo box and to the configuration's
// list. This happens before CheckFolder, so the class stays in the list even if the folder is then
// refused.
BOOL CQVAddPrinterDlg::CheckClass()
{
    const HWND combo = GetDlgItem(IDC_FP_CLASS);
    CString text = FieldText(combo);
    if (text.FindOneOf(u" ,") >= 0) {
        Box(IDS_CLASS_NO_BLANKS, MB_ICONWARNING, IDOK);
        ::SetFocus(combo);
        return FALSE;
    }
    // Seven characters pass, eight do not.
    if (text.GetLength() > kMaxClassLength) {
        Box(IDS_CLASS_TOO_LONG, MB_ICONWARNING, IDOK);
        ::SetFocus(combo);
        return FALSE;
    }
    // Starting at -1 searches the whole combo box; a text found there needs no adding.
    if (m_comboClass.FindStringExact(-1, text) == CB_ERR) {
        text.Trim();
        if (!text.IsEmpty() && !IsKnownClass(text)) {
            m_comboClass.AddString(text);
            COrvclntAppImp* core = COrvclntAppImp::Current();
            if (core != nullptr && core->GetConfig() != nullptr) {
                CSingleLock hold(&core->m_csConfig, TRUE);
                core->GetConfig()->m_PrinterClasses.AddTail(text);
            }
        }
    }
    m_comboClass.SetWindowText(m_strType);
    return TRUE;
}

BOOL CQVAddPrinterDlg::CheckFolder()
{
    const HWND field = GetDlgItem(IDC_FP_FOLDER);
    if (m_strFolder.IsEmpty()) {
        ::SetFocus(field);
        return FALSE;
    }
    // An existing folder is accepted without a question. Otherwise the user is asked first, and
    // the folders are made only after a Yes.
    if (IsFolder(m_strFolder)) return TRUE;
    // Without a box to ask (a service has no desktop) nothing is created.
    if (Box(IDS_CREATE_DIRECTORY, MB_YESNO | MB_SYSTEMMODAL | MB_ICONERROR, IDNO) != IDYES) {
        ::SetFocus(field);
        return FALSE;
    }
    if (!CreateFolderWithParents(m_strFolder)) {
        // The trace comes before the box because showing a box could change the last error that
        // CreateFolderWithParents left.
        QV_TRACE(1, "CQVAddPrinterDlg::CheckFolder", "Could not create '%s' (error %u)", m_strFolder, GetLastError());
        Box(IDS_DIRECTORY_NOT_CREATED, MB_ICONERROR, IDOK);
        ::SetFocus(field);
        return FALSE;
    }
    return TRUE;
}

void CQVAddPrinterDlg::OnOK()
{
    m_strName = FieldText(GetDlgItem(IDC_FP_NAME));
    m_strFolder = FieldText(GetDlgItem(IDC_FP_FOLDER));
    // The edit field's limit holds back typing only, not text set by the program, so a long folder
    // given to the constructor can still arrive here. A path of 300 characters keeps its first
    // 260, and the field is updated to show what will be used.
    if (m_strFolder.GetLength() > QV_MAX_FOLDER_PATH) {
        m_strFolder = m_strFolder.Left(QV_MAX_FOLDER_PATH);
        ::SetWindowTextW(GetDlgItem(IDC_FP_FOLDER), m_strFolder);
    }
    // In change mode the name field is disabled and the printer is expected in the list already,
    // so only a new name is checked.
    if (!m_bChange && (m_strName.IsEmpty() || IsListedPrinter(m_strName))) {
        Box(IDS_ENTER_VALID_NAME, MB_ICONWARNING, IDOK);
        ::SetFocus(GetDlgItem(IDC_FP_NAME));
        return;
    }
    // The class comes first and its failure skips the folder check, so the user is not asked about
    // creating a folder while the class is still wrong.
    if (!CheckClass() || !CheckFolder()) return;
    EndDialog(IDOK);
}
