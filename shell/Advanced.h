// The Advanced page of the configuration sheet: the bandwidth limit, the TCP port of the listeners and
// whether the client uses the connection service (which adds or removes the Connection Service page),
// with the versions of the client and its companion modules.
#pragma once

#include <string>

#include "classlib/Controls.h"
#include "shell/MyPropertyPage.h"

class CConnSvcPage;

constexpr UINT IDD_ADVANCED_PAGE = 138;
constexpr int IDC_CLOSE_BUTTON = 8;
constexpr int IDC_PORT = 1004;
constexpr int IDC_PORT_LABEL = 1040;
constexpr int IDC_BANDWIDTH = 1041;
constexpr int IDC_BANDWIDTH_ON = 1042;
constexpr int IDC_MODULE_VERSIONS = 1046;
constexpr int IDC_PRINTTICKET_VERSION = 1047;
constexpr int IDC_USE_CONNSERVICE = 1074;
constexpr int IDC_CLIENT_VERSION = 1096;

// The listener opens ports 1 to 65534 only.
constexpr int QV_MAX_LISTENER_PORT = 65534;
constexpr DWORD QV_MAX_BANDWIDTH_KBPS = 10000;

class CAdvanced : public CMyPropertyPage {
public:
    CAdvanced();

    // The Connection Service page and the sheet's flag that says it is in the sheet: the check box
    // adds and removes it.
    void AttachConnServicePage(CConnSvcPage* page, int* present)
    {
        m_pConnSvcPage = page;
        m_pConnSvcPresent = present;
    }
    // The check box's state into the sheet: the page is added as the last one or removed.
    void UpdateConnServicePage();
    BOOL IsBandwidthOutOfRange() const { return m_nBandwidth - 1 > QV_MAX_BANDWIDTH_KBPS - 1 ? TRUE : FALSE; }
    BOOL IsPortOutOfRange() const
    {
        return static_cast<unsigned>(m_nPort - 1) > static_cast<unsigned>(QV_MAX_LISTENER_PORT - 1) ? TRUE : FALSE;
    }

    // The page's values into the configuration (the Connection Service page's first, when it waits).
    void ApplyToConfiguration(CConfigApply& apply) override;

    CButton m_btnUseConnService;
    DWORD m_nBandwidth = 0;  // kbit/s
    int m_bAdminOnly = 0;
    int m_bBandwidthOn = 0;
    CString m_strClientVersion;
    CString m_strModuleVersions;
    CString m_strPrintTicketDll;
    int m_nPort = 0;

protected:
    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;

    void OnBandwidthCheck();
    void OnUseConnService();

private:
    CConnSvcPage* m_pConnSvcPage = nullptr;
    int* m_pConnSvcPresent = nullptr;
};

// String 61714 with 1 and 10000, as a warning.
void ShowBandwidthRangeMessage();
// String 61714 with the bounds in place of %1 and %2.
CString RangeMessage(const std::u16string& minimum, const std::u16string& maximum);

// Registers the page's template with the executable.
void RegisterAdvancedPageTemplate();
