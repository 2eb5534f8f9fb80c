/*
 * Gathers the versions of this program and its companion modules, exchanges them as a ClientInfo
 * document and turns them into display text. A record is filled either from this process or from a
 * peer's document, and m_bDetermined keeps the first from overwriting the second. SaveToXML and
 * the version texts therefore go through DetermineLocalVersions first, which returns at once when
 * the flag is set. The client specifier is a set of bits; when it is zero, the type text derives
 * it from the modules loaded in this process.
 */
#include "foundation/config/QVModVer.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "classlib/Archive.h"
#include "foundation/services/AppServices.h"
#include "foundation/services/PreviewLoader.h"
#include "foundation/log/DebugLog.h"
#include "foundation/system/ModuleFinder.h"
#include "foundation/xml/XNode.h"
#include "foundation/common/WinHandle.h"
#include "platform/Module.h"
#include "platform/Resources.h"
#include "platform/Sync.h"
#include "platform/System.h"

// Serialize does not look at the schema: the record is a single text, and differences between
// peers show only in which child elements it holds.
IMPLEMENT_SERIAL(CQVModVer, CObject, VERSIONABLE_SCHEMA | 8)

namespace {

constexpr UINT IDS_SERVICE = 50;
constexpr UINT IDS_RDP_ICA = 54;
constexpr UINT IDS_ICA = 55;
constexpr UINT IDS_RDP = 56;
constexpr UINT IDS_PREVIEW95_LABEL = 57;
constexpr UINT IDS_PREVIEW_LABEL = 58;
constexpr UINT IDS_VMWARE = 66;
constexpr UINT IDS_TCPIP = 67;
constexpr UINT IDS_FOR = 68;
constexpr UINT IDS_CLIENT_WINDOWS = 57685;
constexpr UINT IDS_CLIENT_JAVA = 57686;
constexpr UINT IDS_CLIENT_CE = 57687;
constexpr UINT IDS_XPS_PREVIEW_LABEL = 57694;

constexpr const char16_t* kPreviewModule = u"vuvove.dll";
constexpr const char16_t* kPrintTicketModule = u"QVPrintTicket.dll";
// Room for any path the platform hands out, so a long path is never read cut short.
constexpr DWORD kPathChars = 32767;

using CProcessHandle = CWinHandle<HANDLE, CloseHandle>;

// The string table's text, or the program's own English text when the table lacks it.
CString ResourceText(UINT id, const char16_t* fallback)
{
    CString text;
    // An entry that exists but is empty counts as missing too, so a label does not vanish because
    // of a blank translation.
    if (!text.LoadString(id) || text.IsEmpty()) text = fallback;
    return text;
}

// The module's full path; empty when it cannot be read.
CString ModulePath(HMODULE module)
{
    // At two bytes a character the buffer takes about 64 KB, so it lives on the heap; a failed
    // allocation yields an empty path rather than an exception.
    std::unique_ptr<char16_t[]> buffer(new (std::nothrow) char16_t[kPathChars]);
    if (!buffer) return CString();
    const DWORD length = GetModuleFileNameW(module, buffer.get(), kPathChars);
    // GetModuleFileNameW returns the buffer size when it had to cut the path, so a length that
    // reaches the size is refused along with 0.
    if (length == 0 || length >= kPathChars) return CString();
    return CString(buffer.get(), static_cast<int>(length));
}

// The file version words of the file's version block.
bool ReadFileVersion(const CString& path, DWORD& mostSignificant, DWORD& leastSignificant)
{
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(path, &handle);
    if (size == 0) return false;
    std::vector<BYTE> block;
    // The size comes from the file, so running out of memory is treated like a file without a
    // version instead of passing an exception to the caller.
    try {
        block.resize(size);
    } catch (const std::bad_alloc&) {
        QV_TRACE(1, "CQVModVer::ReadFileVersion", "Could not create versionInfo");
        return false;
    }
    if (!GetFileVersionInfoW(path, handle, size, block.data())) return false;
    LPVOID fixed = nullptr;
    UINT length = 0;
    // The query for the root block yields the fixed version record. Its length is checked before
    // the copy, which would otherwise read past a short block.
    if (!VerQueryValueW(block.data(), u"\\", &fixed, &length) || fixed == nullptr || length < sizeof(VS_FIXEDFILEINFO)) {
        return false;
    }
    VS_FIXEDFILEINFO info{};
    std::memcpy(&info, fixed, sizeof(info));
    mostSignificant = info.dwFileVersionMS;
    leastSignificant = info.dwFileVersionLS;
    return true;
}

CString VersionText(DWORD mostSignificant, DWORD leastSignificant)
{
    CString text;
    text.Format("%u.%u.%u.%u", HIWORD(mostSignificant), LOWORD(mostSignificant), HIWORD(leastSignificant),
                LOWORD(leastSignificant));
    return text;
}

// The preview component's module, loaded by its base name when the loader has none yet; null
// without a loader or when it does not load.
HMODULE PreviewModule(CPreviewLoader* preview)
{
    if (preview == nullptr) return nullptr;
    // Held over the test, the load and the final read, so two threads taking this path cannot both
    // find no module and load it twice.
    std::lock_guard<std::mutex> hold(PreviewLoadLock());
    CPreviewLoader& loader = *preview;
    if (loader.GetModule() == nullptr) loader.Load(kPreviewModule);
    return loader.GetModule();
}

// The child's value, or null when there is no such child.
const CString* ChildValue(const XNode& node, LPCWSTR name)
{
    // The pointer refers into the node's own child, so it is good only as long as the node is
    // neither destroyed nor changed.
    const XNode* child = node.FindChild(name);
    return child != nullptr ? &child->value : nullptr;
}

// A decimal number as the document writes it: blanks, an optional sign, digits; anything else ends
// it, and a number beyond 32 bits stops at the largest one.
int DecimalNumber(const CString& text)
{
    const char16_t* p = text.GetString();
    while (*p == u' ' || *p == u'\t' || *p == u'\r' || *p == u'\n') ++p;
    const bool negative = *p == u'-';
    if (*p == u'-' || *p == u'+') ++p;
    long long number = 0;
    for (; *p >= u'0' && *p <= u'9'; ++p) {
        number = number * 10 + (*p - u'0');
        // Stops before the 64-bit sum can overflow, however many digits follow. "4294967296"
        // breaks off here and becomes INT32_MAX, "-2147483648" gives INT32_MIN exactly, "12abc"
        // gives 12, and a text without leading digits gives 0.
        if (number > 0x80000000LL) break;
    }
    if (negative) return number >= 0x80000000LL ? INT32_MIN : static_cast<int>(-number);
    return number > 0x7FFFFFFFLL ? INT32_MAX : static_cast<int>(number);
}

// The file name part of a module path (either separator).
CString FileNamePart(const CString& path)
{
    // ReverseFind gives -1 when the separator is absent, so a bare file name starts at index 0 and
    // is returned whole.
    const int slash = std::max(path.ReverseFind(u'\\'), path.ReverseFind(u'/'));
    return path.Mid(slash + 1);
}

}  // namespace

void CQVModVer::Reset()
{
    m_strClientVersion.Empty();
    m_strPreviewVersion.Empty();
    m_strXPSPreviewVersion.Empty();
    m_strPrintTicketVersion.Empty();
    m_nClientSpecifier = 0;
    m_bDetermined = false;
}

void CQVModVer::Serialize(CArchive& ar)
{
    if (ar.IsStoring()) {
        // Storing may change the record: one not yet determined is first filled from this process.
        ar << SaveToXML();
    } else {
        CString text;
        ar >> text;
        LoadFromXMLText(text);
    }
}

CString CQVModVer::SaveToXML()
{
    DetermineLocalVersions();
    XNode root;
    root.name = u"ClientInfo";
    // The texts are set whole: a peer's text may hold a NUL, which a C string would cut off.
    const auto append = [&root](LPCWSTR name, const CString& text) { root.AppendChild(name)->value = text; };
    append(u"VerClient32", m_strClientVersion);
    if (!m_strPreviewVersion.IsEmpty()) append(u"VerVUVove", m_strPreviewVersion);
    CString specifier;
    // Written as a signed number, which DecimalNumber reads back to the same bits: 0x03 travels as
    // "3", and a value with the top bit set travels as a negative number.
    specifier.Format("%d", static_cast<int>(m_nClientSpecifier));
    append(u"ClientSpecifier", specifier);
    if (!m_strXPSPreviewVersion.IsEmpty()) append(u"VerVUVoveXPS", m_strXPSPreviewVersion);
    if (!m_strPrintTicketVersion.IsEmpty()) append(u"VerPrintTicketDLL", m_strPrintTicketVersion);
    return root.WriteXml(&XDispOpt::Default());
}

bool CQVModVer::LoadFromXMLText(const CString& text)
{
    // Done before any check, so a refused text leaves no versions of an earlier one. The record
    // then also counts as undetermined, and the next SaveToXML or version text fills it from this
    // process.
    Reset();
    if (text.IsEmpty()) return false;
    // A record of its own: the shared default options would collect the error of every caller at once.
    XParseInfo options;
    XNode node;
    // A document that does not parse is refused even when its start was a ClientInfo element: a text
    // cut short must not pass for the peer's versions.
    if (node.Load(text.View(), &options) == nullptr) {
        QV_TRACE(1, "CQVModVer::LoadFromXMLText", "ClientInfo text is no XML document: %s", options.error_string);
        return false;
    }
    return LoadFromXML(node);
}

// Does not reset by itself: except for the specifier, which is cleared, a child that is absent
// leaves its member as it was. LoadFromXMLText resets first for that reason.
bool CQVModVer::LoadFromXML(const XNode& node)
{
    if (node.name != u"ClientInfo") {
        QV_TRACE(1, "CQVModVer::LoadFromXML", "wrong node supplied");
        return false;
    }
    if (const CString* version = ChildValue(node, u"VerClient32")) {
        QV_TRACE(4, "CQVModVer::LoadFromXML", "info says Win32 version: %s", *version);
        m_strClientVersion = *version;
        m_nClientKind = QV_CLIENT_WINDOWS;
    }
    m_nClientSpecifier = 0;
    if (const CString* specifier = ChildValue(node, u"ClientSpecifier")) {
        const int number = DecimalNumber(*specifier);
        QV_TRACE(4, "CQVModVer::LoadFromXML", "info says client specifier: %s (= %d)", *specifier, number);
        m_nClientSpecifier = static_cast<DWORD>(number);
    }
    // Must come after VerClient32, since whichever is read last sets both the version and the
    // client kind.
    if (const CString* version = ChildValue(node, u"VerClientJAVA")) {
        QV_TRACE(4, "CQVModVer::LoadFromXML", "info says JAVA version: %s", *version);
        m_strClientVersion = *version;
        m_nClientKind = QV_CLIENT_JAVA;
    }
    if (const CString* version = ChildValue(node, u"VerVUVove")) {
        m_strPreviewVersion = *version;
        m_strPreviewLabel = ResourceText(IDS_PREVIEW_LABEL, u"VUVove.dll ");
    } else if (const CString* older = ChildValue(node, u"VerVUVove95")) {
        m_strPreviewVersion = *older;
        m_strPreviewLabel = ResourceText(IDS_PREVIEW95_LABEL, u"VUVove95.dll ");
    }
    if (const CString* version = ChildValue(node, u"VerVUVoveXPS")) {
        m_strXPSPreviewVersion = *version;
        m_strXPSPreviewLabel = ResourceText(IDS_XPS_PREVIEW_LABEL, u"VUVoveXPS.dll ");
    }
    if (const CString* version = ChildValue(node, u"VerPrintTicketDLL")) m_strPrintTicketVersion = *version;
    // The values read stand for the peer's process: the text operations must not replace them with ours.
    m_bDetermined = true;
    return true;
}

void CQVModVer::DetermineLocalVersions()
{
    if (m_bDetermined) return;
    Reset();
    // A null name asks for the module of the program itself, not of a library.
    m_strClientVersion = GetFileVersionString(GetModuleHandleW(nullptr));
    m_nClientSpecifier = QV_SPEC_TCPIP | QV_SPEC_SERVICE;
    m_nClientKind = QV_CLIENT_WINDOWS;
    m_strPreviewLabel = ResourceText(IDS_PREVIEW_LABEL, u"VUVove.dll ");
    m_strXPSPreviewLabel = ResourceText(IDS_XPS_PREVIEW_LABEL, u"VUVoveXPS.dll ");

    if (HMODULE preview = PreviewModule(m_Preview.loader)) m_strPreviewVersion = GetFileVersionString(preview);
    m_strXPSPreviewVersion.Empty();

    DWORD mostSignificant = 0;
    DWORD leastSignificant = 0;
    CPrintTicketStorageServices* printTickets = GetPrintTicketStorageServices();
    // Without the service or a readable version the text stays empty from the Reset above, and
    // SaveToXML then leaves its element out.
    if (printTickets != nullptr && printTickets->GetDLLFileVersion(mostSignificant, leastSignificant)) {
        m_strPrintTicketVersion = VersionText(mostSignificant, leastSignificant);
    }
    // Set even when a companion module gave no version, so the search is made once; a module that
    // turns up later is noticed only after a Reset.
    m_bDetermined = true;
}

void CQVModVer::DetermineClientSpecifierByLoadedModuleNames()
{
    // EnumProcessModules needs both the query and the read right on the handle. The wrapper closes
    // it on each of the returns below.
    CProcessHandle process(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, GetCurrentProcessId()));
    if (process == nullptr) {
        QV_TRACE(1, "CQVModVer::DetermineClientSpecifierByLoadedModuleNames",
                 "OpenProcess() failed! Could not determine client specifier for DLL Error %d", GetLastError());
        return;
    }
    DWORD needed = 0;
    // With no buffer the call only reports how many bytes the handles take; the second call
    // fetches them.
    if (!EnumProcessModules(process, nullptr, 0, &needed)) {
        QV_TRACE(1, "CQVModVer::DetermineClientSpecifierByLoadedModuleNames",
                 "EnumProcessModules() failed! Could not determine client specifier for DLL Error %d", GetLastError());
        return;
    }
    const DWORD count = needed / sizeof(HMODULE);
    std::vector<HMODULE> modules;
    try {
        modules.resize(count);
    } catch (const std::bad_alloc&) {
        QV_TRACE(1, "CQVModVer::DetermineClientSpecifierByLoadedModuleNames",
                 "EnumProcessModules() failed! Could not read %d module handles. Error %d", count, ERROR_NOT_ENOUGH_MEMORY);
        return;
    }
    DWORD available = 0;
    if (!EnumProcessModules(process, modules.data(), count * sizeof(HMODULE), &available)) {
        QV_TRACE(1, "CQVModVer::DetermineClientSpecifierByLoadedModuleNames",
                 "EnumProcessModules() failed! Could not read %d module handles. Error %d", count, GetLastError());
        return;
    }
    // More modules were loaded between the two calls. Only the first `count` handles fit the
    // buffer; the rest are traced and not looked at.
    if (available > needed) {
        QV_TRACE(1, "CQVModVer::DetermineClientSpecifierByLoadedModuleNames",
                 "Second call to EnumProcessModules yields more modules. %d modules read, %d modules available now",
                 count, available / sizeof(HMODULE));
    }
    // A library unloaded between the two calls leaves fewer handles than were counted.
    const DWORD read = std::min<DWORD>(count, available / sizeof(HMODULE));

    struct ClientModule {
        const char16_t* name;
        DWORD bit;
    };
    static constexpr ClientModule kClientModules[] = {
        {u"QVClnRDP.dll", QV_SPEC_RDP}, {u"QVClnICA.dll", QV_SPEC_ICA}, {u"QVClnVM.dll", QV_SPEC_VMWARE}};
    for (DWORD i = 0; i < read; ++i) {
        const CString path = ModulePath(modules[i]);
        if (path.IsEmpty()) {
            QV_TRACE(1, "CQVModVer::DetermineClientSpecifierByLoadedModuleNames",
                     "Could not determine module name for handle 0x%x", reinterpret_cast<std::uintptr_t>(modules[i]));
            // One module without a readable path does not end the search for the others.
            continue;
        }
        const CString name = FileNamePart(path);
        for (const ClientModule& client : kClientModules) {
            // The whole file name must match, without regard to case, and bits are only added:
            // loading both the RDP and the ICA module gives 0x10 | 0x08 = 0x18 on top of what was
            // set.
            if (name.CompareNoCase(client.name) == 0) m_nClientSpecifier |= client.bit;
        }
    }
}

CString CQVModVer::GetFileVersionString(HMODULE module, DWORD* packed)
{
    // Cleared first, so each early return leaves 0 for the caller.
    if (packed != nullptr) *packed = 0;
    if (module == nullptr) return CString();
    const CString path = ModulePath(module);
    DWORD mostSignificant = 0;
    DWORD leastSignificant = 0;
    if (path.IsEmpty() || !ReadFileVersion(path, mostSignificant, leastSignificant)) return CString();
    if (packed != nullptr) {
        *packed = (static_cast<DWORD>(HIWORD(mostSignificant)) << 24) |
                  (static_cast<DWORD>(LOWORD(mostSignificant) & 0xFF) << 16) | HIWORD(leastSignificant);
    }
    return VersionText(mostSignificant, leastSignificant);
}

CString CQVModVer::GetClientTypeText()
{
    // The search can fail or find no client module, so the default is applied after it. The result
    // is stored, and later calls skip the search.
    if (m_nClientSpecifier == 0) {
        DetermineClientSpecifierByLoadedModuleNames();
        if (m_nClientSpecifier == 0) m_nClientSpecifier = QV_SPEC_TCPIP | QV_SPEC_SERVICE;
    }
    CString text;
    const auto add = [&text](UINT id, const char16_t* fallback) {
        if (!text.IsEmpty()) text += u", ";
        text += ResourceText(id, fallback);
    };
    if (m_nClientSpecifier & QV_SPEC_TCPIP) add(IDS_TCPIP, u"TCP/IP");
    if (m_nClientSpecifier & QV_SPEC_ICA) add(IDS_ICA, u"ICA");
    if (m_nClientSpecifier & QV_SPEC_RDP) add(IDS_RDP, u"RDP");
    if (m_nClientSpecifier & QV_SPEC_VMWARE) add(IDS_VMWARE, u"VMware\u00AE");
    // The general remote-desktop text only when no particular remote client is named.
    const DWORD remote = QV_SPEC_RDP_ICA | QV_SPEC_ICA | QV_SPEC_RDP | QV_SPEC_VMWARE;
    // The equality holds only when the general bit is the sole remote one: 0x04 adds this text,
    // while 0x14 has already been named as RDP.
    if ((m_nClientSpecifier & remote) == QV_SPEC_RDP_ICA) add(IDS_RDP_ICA, u"RDP/ICA");
    // The service goes in brackets after a transport and stands alone without one: specifier 0x03
    // gives "TCP/IP (Service)" with the fallback texts, 0x02 just "Service".
    if (m_nClientSpecifier & QV_SPEC_SERVICE) {
        const CString service = ResourceText(IDS_SERVICE, u"Service");
        if (text.IsEmpty()) {
            text = service;
        } else {
            text += u" (";
            text += service;
            text += u")";
        }
    }
    return text;
}

CString CQVModVer::GetClientVersionText()
{
    DetermineLocalVersions();
    CString text = GetProductName();
    if (text.IsEmpty()) return text;
    const CString type = GetClientTypeText();
    if (!type.IsEmpty()) {
        text += u" ";
        text += ResourceText(IDS_FOR, u"for");
        text += u" ";
        text += type;
    }
    text += u" ";
    text += m_strClientVersion;
    return text;
}

CString CQVModVer::GetPrintTicketDllText()
{
    DetermineLocalVersions();
    if (m_strPrintTicketVersion.IsEmpty()) return CString();
    CString text;
    text.Format("%s %s", kPrintTicketModule, m_strPrintTicketVersion);
    return text;
}

CString CQVModVer::GetModuleVersionsText()
{
    DetermineLocalVersions();
    CString text;
    if (!m_strPreviewVersion.IsEmpty()) text = m_strPreviewLabel + m_strPreviewVersion;
    if (!m_strXPSPreviewVersion.IsEmpty()) {
        // The separator depends on what is already there, so an XPS version alone does not start
        // with a comma.
        if (!text.IsEmpty()) text += u", ";
        text += m_strXPSPreviewLabel + m_strXPSPreviewVersion;
    }
    return text;
}

CString CQVModVer::GetProductName() const
{
    switch (m_nClientKind) {
    case QV_CLIENT_JAVA:
        return ResourceText(IDS_CLIENT_JAVA, u"Orvalis Client JAVA");
    case QV_CLIENT_CE:
        return ResourceText(IDS_CLIENT_CE, u"Orvalis Client CE");
    case QV_CLIENT_WINDOWS:
        return ResourceText(IDS_CLIENT_WINDOWS, u"Orvalis Client");
    // An empty name is the signal on which GetClientVersionText gives up and returns an empty
    // text.
    default:
        return CString();
    }
}
