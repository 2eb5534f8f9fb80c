// The configuration sheet: a modeless property sheet over the pages that edit the configuration of
// this process (the registry's in /config, a running service's in /GUI). Its pages copy the values
// when they are first shown; OK checks every shown page and only then, under the configuration lock,
// hands their values to the configuration and the printer list, and tells the parent window with
// WM_CONFIG_SHEET_CLOSED (1 OK, 2 Cancel or close). The parent saves and destroys the sheet.
#pragma once

#include "classlib/PropertySheet.h"
#include "foundation/system/LibraryHandle.h"
#include "shell/Advanced.h"
#include "shell/Assignment.h"
#include "shell/ConnSvcPage.h"
#include "shell/Setup.h"

class CParameterProps : public CPropertySheet {
    DECLARE_DYNAMIC(CParameterProps)
public:
    CParameterProps(LPCWSTR caption, CWnd* parent, UINT startPage);
    ~CParameterProps() override;

    // The configuration's Port when the sheet was made: a save to a remote service goes there, as OK
    // may have changed Port.
    DWORD GetTargetPort() const { return m_nTargetPort; }
    // AdminOnly is set and the user is no administrator: the pages only show, but Setup's printer.
    BOOL IsReadOnly() const { return m_bReadOnly; }
    // The DNS validation library of the address checks, loaded on first use, freed with the sheet.
    CLibraryHandle& GetDnsLibrary() { return m_DnsApi; }

    CSetup& GetSetupPage() { return m_Setup; }
    CAssignment& GetAssignmentPage() { return m_Assignment; }
    CAdvanced& GetAdvancedPage() { return m_Advanced; }
    CConnSvcPage& GetConnSvcPage() { return m_ConnSvc; }
    // Whether the Connection Service page is in the sheet (the Advanced page's check box moves it).
    BOOL HasConnSvcPage() const { return m_bConnSvcPresent; }
    // OK and Cancel side by side under the tab control, Cancel at its right edge. The first layout
    // also fits the sheet's height to the buttons; a later one (after a page came or went) puts both
    // back where the first left them and shows and enables OK.
    void ArrangeButtons(BOOL firstLayout);

protected:
    BOOL OnInitDialog() override;
    void OnOK() override;
    void OnCancel() override;
    void OnClose() override;

private:
    void TellParent(WPARAM how);
    // A child's window rectangle in the sheet's client coordinates.
    RECT ChildRect(HWND child) const;
    void MoveChild(HWND child, const RECT& rect, bool mirrored);

    CSetup m_Setup;
    CAssignment m_Assignment;
    CAdvanced m_Advanced;
    CConnSvcPage m_ConnSvc;
    int m_bConnSvcPresent = 0;
    DWORD m_nTargetPort = 0;
    BOOL m_bReadOnly = FALSE;
    CLibraryHandle m_DnsApi;
    HICON m_hIcon = nullptr;
    // Where the first layout put the buttons; a slot width of 0 while they were left where they were.
    RECT m_rcOk{};
    RECT m_rcCancel{};
    int m_nButtonSlot = 0;
};
