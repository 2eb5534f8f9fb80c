// Adds or changes a virtual file printer: a printer entry of type "FILE" that writes its jobs into a
// folder. The caller reads the name, the folder and the type after IDOK.
#pragma once

#include "classlib/Controls.h"
#include "classlib/Dialog.h"

constexpr UINT IDD_ADD_FILE_PRINTER = 188;
constexpr int IDC_FP_CLASS = 1031;
constexpr int IDC_FP_BROWSE = 1037;
constexpr int IDC_FP_NAME = 1082;
constexpr int IDC_FP_FOLDER = 1083;
constexpr int IDC_FP_HEADING = 1084;
// A longer folder path is cut to this.
constexpr int QV_MAX_FOLDER_PATH = 260;

class CQVAddPrinterDlg : public CDialog {
public:
    // Change mode: an existing printer with its folder (none: empty).
    CQVAddPrinterDlg(LPCWSTR name, LPCWSTR folder, CWnd* parent);
    // Add mode: a new printer.
    explicit CQVAddPrinterDlg(CWnd* parent);

    CString m_strName;
    CString m_strFolder;
    CString m_strType{u"FILE"};
    int m_bChange = 0;

protected:
    BOOL OnInitDialog() override;
    void OnOK() override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;

private:
    // Whether the configuration's printer classes hold the text, ignoring case.
    static bool IsKnownClass(const CString& text);
    // Whether a printer of the printer list has that name.
    static bool IsListedPrinter(const CString& name);
    // FALSE (the focus on the field) when the class text breaks the class rules.
    BOOL CheckClass();
    // FALSE (the focus on the field) when there is no folder and none was made.
    BOOL CheckFolder();

    CComboBox m_comboClass;
};

// Makes the folder and every missing folder above it; FALSE with the error in GetLastError.
BOOL CreateFolderWithParents(const CString& folder);

// Registers the dialog's template with the executable.
void RegisterAddFilePrinterTemplate();
