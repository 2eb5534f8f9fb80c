// Picks or types the class of one printer from the configuration's class list. A typed class that is
// new joins PrinterClasses at once, even if the sheet is cancelled afterwards.
#pragma once

#include "classlib/Controls.h"
#include "classlib/Dialog.h"

constexpr int IDC_CLASS_PRINTER_NAME = 1036;
constexpr int IDC_CLASS_NAME = 1031;

class CPrinterClassDlg : public CDialog {
public:
    CPrinterClassDlg(LPCWSTR printerName, LPCWSTR printerClass, CWnd* parent = nullptr);
    static void RegisterTemplate();

    // Whether the class (trimmed) is in PrinterClasses, ignoring case.
    static BOOL IsKnownClass(const CString& text);

    // The result after IDOK.
    CString m_strClass;
    CString m_strPrinterName;
    CString m_strCurrentClass;

protected:
    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* pDX) override;
    void OnOK() override;

private:
    CComboBox m_Classes;
};
