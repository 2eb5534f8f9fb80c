// Which kind of client this is and the versions of the service program and its companion modules.
// The configuration carries one so that a configuration instance learns the versions of the service
// it talks to. This holds the record's fields and its copy; reading the local versions and the
// ClientInfo document come with the module-version support.
#pragma once

#include "classlib/Object.h"
#include "classlib/String.h"
#include "platform/WinTypes.h"

// Client kinds.
constexpr int QV_CLIENT_NONE = 0;
constexpr int QV_CLIENT_JAVA = 1;
constexpr int QV_CLIENT_CE = 2;
constexpr int QV_CLIENT_WINDOWS = 3;

// Client specifier bits: transport and hosting.
constexpr DWORD QV_SPEC_TCPIP = 0x01;
constexpr DWORD QV_SPEC_SERVICE = 0x02;
constexpr DWORD QV_SPEC_RDP_ICA = 0x04;
constexpr DWORD QV_SPEC_ICA = 0x08;
constexpr DWORD QV_SPEC_RDP = 0x10;
constexpr DWORD QV_SPEC_VMWARE = 0x20;

class CQVModVer : public CObject {
public:
    CQVModVer() = default;
    CQVModVer(const CQVModVer&) = default;
    // Copies every text (labels included), the kind, the specifier and the determined flag.
    CQVModVer& operator=(const CQVModVer&) = default;
    ~CQVModVer() override = default;

    // Empties the four version texts, clears the specifier and the determined flag; labels and the
    // client kind stay.
    void Reset();

    CString m_strClientVersion;
    CString m_strPreviewVersion;
    CString m_strXPSPreviewVersion;
    CString m_strPrintTicketVersion;
    CString m_strPreviewLabel;
    CString m_strXPSPreviewLabel;
    bool m_bDetermined = false;
    int m_nClientKind = QV_CLIENT_NONE;
    DWORD m_nClientSpecifier = 0;
};
