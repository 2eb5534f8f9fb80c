// The Connection Service page of the configuration sheet: the connection service's server, port,
// client ID, authentication key and retry interval, and the live connection state. The sheet holds
// it only while the connection service is switched on (the Advanced page adds and removes it).
#pragma once

#include "classlib/Controls.h"
#include "foundation/system/LibraryHandle.h"
#include "foundation/system/Util.h"
#include "shell/MyPropertyPage.h"

constexpr UINT IDD_CONNSVC_PAGE = 187;
constexpr int IDC_CONN_SERVER_LABEL = 1097;
constexpr int IDC_CONN_SERVER = 1103;
constexpr int IDC_CONN_PORT_LABEL = 1101;
constexpr int IDC_CONN_PORT = 1077;
constexpr int IDC_CONN_UID_LABEL = 1098;
constexpr int IDC_CONN_UID = 1080;
constexpr int IDC_CONN_AUTHKEY_LABEL = 1100;
constexpr int IDC_CONN_AUTHKEY = 1027;
constexpr int IDC_CONN_WAIT_LABEL = 1099;
constexpr int IDC_CONN_WAIT = 1079;
constexpr int IDC_CONN_KEEPALIVE_LABEL = 1102;
constexpr int IDC_CONN_KEEPALIVE = 1078;
constexpr int IDC_CONN_STATUS = 1044;

class CConnSvcPage : public CMyPropertyPage {
public:
    CConnSvcPage();

    // Label 1044 shows the state's text at once (nothing while the page has no window).
    void UpdateStatus(int connectionState);
    // The holder of the DNS name check the server address is checked with (the sheet's); without one
    // the page uses its own.
    void SetDnsLibrary(CLibraryHandle* holder) { m_pDnsLibrary = holder; }
    // Puts the values that passed the page's checks last into the configuration, once per check, and
    // says in the apply record whether the out-connections must be built again for them. The sheet's
    // OK calls it (through ApplyToConfiguration or the Advanced page, whichever comes first).
    void ApplyPending(CConfigApply& apply);
    void ApplyToConfiguration(CConfigApply& apply) override { ApplyPending(apply); }
    // The page left the sheet: what was typed into it is dropped.
    void Forget();

    CEdit m_editServer;
    DWORD m_nConnPort = 0;
    CString m_strConnServer;
    DWORD m_nConnUID = 0;
    DWORD m_nConnKeepAlive = 0;
    // A secret: shown masked, never traced.
    DWORD m_nConnAuthKey = 0;
    DWORD m_nConnWait = 0;
    CString m_strStatus;

protected:
    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnKillActive() override;

private:
    CLibraryHandle m_OwnDnsLibrary;
    CLibraryHandle* m_pDnsLibrary = nullptr;
    BOOL m_bPending = FALSE;
};

// Registers the page's template with the executable.
void RegisterConnSvcPageTemplate();
