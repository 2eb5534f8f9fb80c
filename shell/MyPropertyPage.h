// What the configuration pages share: their base class, their message box and their field exchange,
// whose every message goes through that box.
#pragma once

#include "classlib/DataExchange.h"
#include "classlib/PropertyPage.h"
#include "classlib/String.h"

class CMyPropertyPage : public CPropertyPage {
public:
    explicit CMyPropertyPage(UINT templateId) : CPropertyPage(templateId, 0, 104) {}

    // The pages are read-only for everyone but an administrator when AdminOnly is set; the caller
    // holds the configuration lock.
    static BOOL IsReadOnly();
};

// The main window's box, topmost and task-modal; shown inside the service program as well.
int ShowConfigMessageBox(LPCWSTR text, UINT type, UINT helpId = 0);
int ShowConfigMessageBoxById(UINT stringId, UINT type, UINT helpId = 0);

// Numbers in the text formats of their types ("%d", "%lu"): leading and trailing blanks and tabs are
// allowed, anything else beside the digits fails, and an unsigned field refuses a minus sign.
void ConfDDX_Number(CDataExchange* pDX, int id, int& value);
void ConfDDX_Number(CDataExchange* pDX, int id, DWORD& value);
void ConfDDX_String(CDataExchange* pDX, int id, CString& value);
// While saving: a value outside [minimum, maximum] says so with both bounds.
void ConfDDV_MinMaxInt(CDataExchange* pDX, const int& value, int minimum, int maximum);
void ConfDDV_MinMaxDWord(CDataExchange* pDX, const DWORD& value, DWORD minimum, DWORD maximum);
// String 61714 with the bounds in place of %1 and %2.
CString RangeMessage(const CString& minimum, const CString& maximum);
