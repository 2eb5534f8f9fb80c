// What the pages of the configuration sheet share: their base class, the box routine every message of
// the pages goes through, and the numeric field exchange with the pages' own messages.
#pragma once

#include "classlib/DataExchange.h"
#include "classlib/PropertyPage.h"
#include "classlib/String.h"

class CConfiguration;
class CPrinterList;
class CParameterProps;

// Dialog templates, the list's context menu and the strings of the pages.
constexpr UINT IDD_PRINTER_CLASS = 134;
constexpr UINT IDD_SETUP = 136;
constexpr UINT IDD_ASSIGNMENT = 137;
constexpr UINT IDR_ASSIGNMENT_MENU = 203;
constexpr UINT IDS_INVALID_NET_ADDRESS = 9;
constexpr UINT IDS_COLUMN_PRINTER = 11;
constexpr UINT IDS_COLUMN_ID = 12;
constexpr UINT IDS_COLUMN_CLASS = 41;
constexpr UINT IDS_CLASS_NO_BLANKS = 51;
constexpr UINT IDS_CLASS_TOO_LONG = 53;
constexpr UINT IDS_ENTER_INTEGER = 61712;
constexpr UINT IDS_ENTER_RANGE = 61714;
constexpr UINT IDS_ENTER_POSITIVE = 61719;

// The text of a page string: the registered table's, else the pages' own.
CString ConfigPageString(UINT id);

// What OK hands each shown page once every shown page passed its checks, under the configuration lock.
struct CConfigApply {
    CConfiguration& config;
    // The printer list of this process (null without one).
    CPrinterList* printers;
    // The list's revision when OK began: a page moves it on only while nobody else did.
    DWORD revision;
    // A page sets it when a change needs the outgoing connections built again.
    BOOL valuesChanged;
    // The process edits a running service's configuration (its own or another's over the print port).
    BOOL serviceMode;
};

class CMyPropertyPage : public CPropertyPage {
public:
    explicit CMyPropertyPage(UINT templateId);

    // Whether the process runs the service program's executable (in any mode).
    static BOOL IsClientService(DWORD processId);

    // Set once the page was shown (its values are in its members) and when it is applied.
    BOOL IsShown() const { return m_bShown; }
    void SetShown(BOOL shown) { m_bShown = shown; }
    // The pages are read-only for a non-administrator while AdminOnly is set.
    BOOL IsReadOnly() const;
    // Only the pages of the read-only mode's exception (Setup) are applied for a non-administrator.
    virtual BOOL AppliesWhenReadOnly() const { return FALSE; }
    // The page's values into the configuration and the printer list. Called by the sheet's OK
    // only after every shown page passed its field exchange, under the configuration lock; it must
    // not open any box or loop.
    virtual void ApplyToConfiguration(CConfigApply& apply) = 0;

    BOOL OnApply() override;

protected:
    CParameterProps* Sheet() const;

private:
    BOOL m_bShown = FALSE;
};

// A box of the pages: always topmost and task-modal; inside the service program it sets the marker
// target for its duration, so that the main window's box routine shows it there too. The button.
int ShowConfigMessageBox(LPCWSTR text, UINT type, UINT helpId = 0);
int ShowConfigMessageBoxById(UINT stringId, UINT type, UINT helpId = 0);

// Numbers with the pages' messages (through ShowConfigMessageBox): a value that is no number fails
// the exchange and takes the focus. 12 between blanks is 12; a sign in an unsigned field fails.
// Signed and unsigned 32-bit values (the platform's long and DWORD are these two).
void ConfDDX_Number(CDataExchange* pDX, int id, int& value);
void ConfDDX_Number(CDataExchange* pDX, int id, DWORD& value);
void ConfDDX_String(CDataExchange* pDX, int id, CString& value);
// Ranges of the value just exchanged, checked while saving only; outside: string 61714 with the bounds.
void ConfDDV_MinMaxInt(CDataExchange* pDX, const int& value, int minimum, int maximum);
void ConfDDV_MinMaxDWord(CDataExchange* pDX, const DWORD& value, DWORD minimum, DWORD maximum);
