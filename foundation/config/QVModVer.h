// Which kind of client this is and the versions of the service program and its companion modules (the
// preview component and the print ticket resource library). The configuration carries one so that a
// configuration instance learns the versions of the service it talks to; in the configuration archive
// it travels as one text holding a ClientInfo document:
//
//   <ClientInfo>
//     <VerClient32>6.1.2.3</VerClient32>          the client version; client kind 3
//     <VerVUVove>4.0.0.1</VerVUVove>              the preview version, when there is one
//     <ClientSpecifier>3</ClientSpecifier>        the specifier in decimal
//     <VerVUVoveXPS>...</VerVUVoveXPS>            the XPS preview version, when there is one
//     <VerPrintTicketDLL>...</VerPrintTicketDLL>  the print ticket library version, when there is one
//   </ClientInfo>
//
// Readers also take VerClientJAVA (client kind 1, wins over VerClient32) and VerVUVove95 (the older
// preview, used only without VerVUVove); children are found by name in any order.
//
// A new record holds no versions; the first text operation or SaveToXML fills it once from this
// process (the determined flag). A record read from a ClientInfo document counts as determined and
// keeps what it read.
#pragma once

#include "classlib/Object.h"
#include "classlib/String.h"
#include "platform/WinTypes.h"

class CArchive;
class CPreviewLoader;
class XNode;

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
    DECLARE_SERIAL(CQVModVer)

public:
    CQVModVer() = default;
    CQVModVer(const CQVModVer&) = default;
    // Copies every text (labels included), the kind, the specifier and the determined flag.
    CQVModVer& operator=(const CQVModVer&) = default;
    ~CQVModVer() override = default;

    // Storing writes the text of SaveToXML; loading reads one text and applies LoadFromXMLText (a text
    // that is no ClientInfo document leaves the record reset).
    void Serialize(CArchive& ar) override;

    // Empties the four version texts, clears the specifier and the determined flag; labels and the
    // client kind stay.
    void Reset();

    // DetermineLocalVersions, then the ClientInfo document written with the default output options.
    CString SaveToXML();
    // Resets, then reads a ClientInfo document; false for an empty text, a text that does not parse
    // and one that is not a ClientInfo element.
    bool LoadFromXMLText(const CString& text);
    // Reads a ClientInfo element; false ("wrong node supplied") for any other node.
    bool LoadFromXML(const XNode& node);

    // The loader the preview component's version is read from (null: none); its owner's, so copies
    // and assignments leave it as it was.
    void SetPreviewLoader(CPreviewLoader* preview) { m_Preview.loader = preview; }
    // Fills the record from this process once: the program's own version, specifier 3, client kind 3,
    // the preview component's version (loading it through the loader when it has not yet) and the
    // print ticket library's version.
    void DetermineLocalVersions();
    // Sets the ICA, RDP and VMware bits of the client modules loaded in this process.
    void DetermineClientSpecifierByLoadedModuleNames();
    // "%u.%u.%u.%u" of the module's file version, empty for a null module or one without a version.
    // `packed` (when given) becomes (major << 24) | ((minor & 0xFF) << 16) | build, else 0.
    static CString GetFileVersionString(HMODULE module, DWORD* packed = nullptr);

    // The specifier as text ("TCP/IP, ICA (Service)"); a specifier of 0 is first determined from the
    // loaded modules, and one still 0 becomes TCP/IP and Service.
    CString GetClientTypeText();
    // "<product> for <client type> <client version>"; empty for an unknown client kind.
    CString GetClientVersionText();
    // "QVPrintTicket.dll <version>", or empty without a version.
    CString GetPrintTicketDllText();
    // The preview's label and version, then ", " and the XPS preview's label and version.
    CString GetModuleVersionsText();
    // The client kind's product name; empty for an unknown kind.
    CString GetProductName() const;

    CString m_strClientVersion;
    CString m_strPreviewVersion;
    CString m_strXPSPreviewVersion;
    CString m_strPrintTicketVersion;
    CString m_strPreviewLabel;
    CString m_strXPSPreviewLabel;
    bool m_bDetermined = false;
    int m_nClientKind = QV_CLIENT_NONE;
    DWORD m_nClientSpecifier = 0;

private:
    // Copying a record copies its versions, never whose loader it reads.
    struct LoaderRef {
        LoaderRef() = default;
        LoaderRef(const LoaderRef&) {}
        LoaderRef& operator=(const LoaderRef&) { return *this; }
        CPreviewLoader* loader = nullptr;
    };
    LoaderRef m_Preview;
};
