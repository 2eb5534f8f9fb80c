/*
 * Keeps the client's settings in memory, fills them from the registry and writes the ones a user
 * may change back to it. Constructing with initialise set creates one writer per hive and reads
 * the values that fix the key order; Load then uses that order, and Save writes through a single
 * writer and loads again. Reads go through a list of keys opened in order of precedence. Once
 * m_bRegistryError is set, Load and Save give up early. A configuration marked as running also
 * passes its printer settings to the printer list after a load or a copy.
 */
#include "foundation/config/Config.h"

#include <new>
#include <string_view>

#include "classlib/Archive.h"
#include "foundation/services/AppServices.h"
#include "foundation/log/DebugLog.h"
#include "platform/MessageBox.h"

namespace {

constexpr UINT IDS_ERROR_CAPTION = 6;
constexpr UINT IDS_REGISTRY_OPEN_ERROR = 48;
constexpr UINT IDS_CONNECTED = 57671;
constexpr UINT IDS_NOT_CONNECTED = 57672;

constexpr const char16_t* kUserWindowsKey = u"Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows";

// The string table's text, or the program's own English text when the table lacks it.
CString ResourceString(UINT id, const char16_t* fallback)
{
    CString text;
    if (!text.LoadString(id)) text = fallback;
    return text;
}

// Any result other than ERROR_SUCCESS yields the default, so a caller cannot tell a missing value
// from one that holds the default. Code that must know the difference calls QueryDWORD itself.
DWORD ReadDWORD(CRegKeyExPolicy& keys, LPCWSTR name, DWORD defaultValue)
{
    DWORD value = 0;
    return keys.QueryDWORD(name, value) == ERROR_SUCCESS ? value : defaultValue;
}

CString ReadString(CRegKeyExPolicy& keys, LPCWSTR name, LPCWSTR defaultText)
{
    CString text;
    if (keys.QueryString(name, text) != ERROR_SUCCESS) text = defaultText;
    return text;
}

// Adds a key to the reading list and its name to the log text when it opens.
void OpenForReading(CRegKeyExPolicy& keys, HKEY root, LPCWSTR path, const char16_t* label, CString& order)
{
    // A key that does not open is left out without an error; callers find out through IsEmpty when
    // no key opened at all. The calls must be made in order of precedence.
    if (keys.Open(root, path, KEY_READ) == ERROR_SUCCESS) order += label;
}

bool IsWhiteSpace(char16_t ch)
{
    return ch == u' ' || ch == u'\t' || ch == u'\r' || ch == u'\n' || ch == u'\v' || ch == u'\f';
}

// One number of a connection string as "%lu" reads it: blanks skipped, an optional plus sign, at least
// one digit. A number beyond 32 bits is no number.
bool ScanNumber(const char16_t*& p, DWORD& value)
{
    while (IsWhiteSpace(*p)) ++p;
    if (*p == u'+') ++p;
    // A minus sign ends up here and is refused. The pointer has already moved past blanks and a
    // plus sign, so after a failure the caller must not go on scanning from it.
    if (*p < u'0' || *p > u'9') return false;
    unsigned long long number = 0;
    for (; *p >= u'0' && *p <= u'9'; ++p) {
        number = number * 10 + static_cast<unsigned>(*p - u'0');
        // Testing after each digit keeps the 64-bit sum from overflowing: it is at most 4294967295
        // before the next digit is added. "4294967295" passes, "4294967296" is refused at its last
        // digit.
        if (number > 0xFFFFFFFFull) return false;
    }
    // Written on success only, so a caller's earlier value survives a failed scan.
    value = static_cast<DWORD>(number);
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// CConfiguration

CConfiguration::CConfiguration() : m_pModVer(std::make_unique<CQVModVer>()) {}

CConfiguration::~CConfiguration() = default;

// The pointer is kept here as well as in the module-version record, because CopyFrom may have to
// make a new record and give it the loader. It is not owned and must stay valid while this object
// uses it.
void CConfiguration::SetPreviewLoader(CPreviewLoader* preview)
{
    m_pPreview = preview;
    if (m_pModVer) m_pModVer->SetPreviewLoader(preview);
}

const CConfiguration* CConfiguration::LentBy(const CArchive& ar)
{
    const CObject* lent = ar.m_pDocument;
    // The class test has to come before the cast, since the archive's document may be some other
    // kind of object. A CFullConfiguration passes too: it declares no runtime class of its own and
    // so answers as a CConfiguration.
    if (lent != nullptr && lent->IsKindOf(RUNTIME_CLASS(CConfiguration))) return static_cast<const CConfiguration*>(lent);
    return nullptr;
}

void CConfiguration::SetPrinterList(CPrinterListServices* printers, CPrinterArchiveServices* archive)
{
    // Each pointer is atomic by itself, but the pair is not replaced in one step. Code that uses
    // both must load each one and test it for null separately.
    m_pPrinterList.store(printers);
    m_pPrinterArchive.store(archive);
}

// Handles the fields of CConfiguration only; what CFullConfiguration adds, such as
// m_nWebSocketPort or the registry writers, stays as it was in the target. The printer list is
// told last, when the new values are all in place.
void CConfiguration::CopyFrom(const CConfiguration& source)
{
    // Copying an object onto itself ends here and does not notify the printer list either.
    if (&source == this) return;
    m_nVersion = source.m_nVersion;
    m_nConnectAckFlags = source.m_nConnectAckFlags;
    m_PrinterClasses.CopyFrom(source.m_PrinterClasses);
    m_bAdminOnly = source.m_bAdminOnly;
    m_strSelectedPrinter = source.m_strSelectedPrinter;
    m_nDefaultState = source.m_nDefaultState;
    m_nUseWDefault = source.m_nUseWDefault;
    m_nTrashInterval = source.m_nTrashInterval;
    m_nConnectionCleanupInterval = source.m_nConnectionCleanupInterval;
    m_nBandwidth = source.m_nBandwidth;
    m_nPort = source.m_nPort;
    m_nBillingID = source.m_nBillingID;
    m_nStartDelay = source.m_nStartDelay;
    m_nPacketSize = source.m_nPacketSize;
    // A peer's flag must not reach a running service's configuration: it would make every later Load
    // and Save of the service refuse. The configuration instance keeps it to show the service's state.
    const bool guiInstance = m_pModes != nullptr && m_pModes->m_bGUIMode != 0;
    if (guiInstance || !IsRunningConfiguration()) m_bRegistryError = source.m_bRegistryError;
    m_nReserved = source.m_nReserved;
    m_strCertName = source.m_strCertName;
    m_strReserved = source.m_strReserved;
    m_nCertStore = source.m_nCertStore;
    m_ConnInfo = source.m_ConnInfo;
    m_strConnectionStatus = source.m_strConnectionStatus;

    // The record's content is copied into this object's own record, so the two configurations
    // never share one. The loader is set after the assignment so that this object's loader is the
    // one in force, whatever the assignment brought along.
    if (!m_pModVer) m_pModVer = std::make_unique<CQVModVer>();
    if (source.m_pModVer) *m_pModVer = *source.m_pModVer;
    m_pModVer->SetPreviewLoader(m_pPreview);

    // Goes through the method instead of a plain assignment so that the running configuration's
    // printer list learns of the change. The result is not used, so a refusal by the list does not
    // stop the copy.
    UpdateSendPrinterProps(source.m_nSendProperties);

    if (IsRunningConfiguration()) {
        if (CPrinterListServices* printers = GetPrinterList()) {
            ShareDefaultPrinterSettings(*printers);
            // The selected printer's name is passed only while m_nUseWDefault is 0; otherwise the
            // Windows default printer is in use and the selection must not be set as the default.
            printers->SetDefaultPrinterW(m_nUseWDefault == 0 ? m_strSelectedPrinter.GetString() : u"");
        }
    }
}

// Returns FALSE only when the running configuration's printer list reports a failure; the new
// value stays stored even then. An object that is not running, or has no list, just stores the
// value and returns TRUE.
BOOL CConfiguration::UpdateSendPrinterProps(BOOL value)
{
    QV_TRACE(4, "CConfiguration::UpdateSendPrinterProps", "Changing configuration for sending printer properties to %c.",
             value ? 'T' : 'F');
    m_nSendProperties = static_cast<DWORD>(value);
    if (IsRunningConfiguration()) {
        if (CPrinterListServices* printers = GetPrinterList()) return printers->UpdateCachingSetting() ? TRUE : FALSE;
    }
    return TRUE;
}

void CConfiguration::ShareDefaultPrinterSettings(CPrinterListServices& printers) const
{
    printers.SetDefaultPrinterSettings(m_strSelectedPrinter, m_nUseWDefault != 0, m_nDefaultState != 0);
}

CString CConfiguration::GetDefaultPrinterName() const
{
    return m_nUseWDefault != 0 ? GetWindowsDefaultPrinter() : m_strSelectedPrinter;
}

CString CConfiguration::GetWindowsDefaultPrinter()
{
    // The per-user default printer: "name,driver,port" in the user's Windows settings (the profile's
    // "device" entry of its "windows" section). White space before the name is not part of it.
    CRegKeyExPolicy reader;
    if (reader.Open(HKEY_CURRENT_USER, kUserWindowsKey, KEY_READ) != ERROR_SUCCESS) return CString();
    CString device;
    if (reader.QueryString(u"Device", device) != ERROR_SUCCESS) return CString();
    // Cuts the name out of the entry: for " Office Laser,winspool,Ne00:" start is 1 and the text
    // up to the first comma is "Office Laser". Without a comma the rest of the text is the name,
    // and an entry of blanks alone gives an empty name. The view points into device, which must
    // therefore outlive it.
    std::u16string_view text(device.GetString(), static_cast<std::size_t>(device.GetLength()));
    const std::size_t start = text.find_first_not_of(u" \t\r\n\v\f");
    text.remove_prefix(start == std::u16string_view::npos ? text.size() : start);
    return CString(text.substr(0, text.find(u',')));
}

CString CConfiguration::GetConnectionStatusText(BOOL connected) const
{
    // In configuration mode this object describes a remote service, so the text that service sent
    // is shown and the connected argument plays no part.
    if (m_pModes != nullptr && m_pModes->IsConfigurationMode()) return m_strConnectionStatus;
    if (!m_ConnInfo.UsesConnService()) return CString();
    if (!connected) return ResourceString(IDS_NOT_CONNECTED, u"Not connected");
    CString text = ResourceString(IDS_CONNECTED, u"Connected: ");
    // With the built-in English text, server "gate", port 4001 and client ID 7 this gives
    // "Connected:  gate:4001 7 ", with two spaces after the first colon and one at the end.
    text.AppendFormat(" %s:%u %u ", m_ConnInfo.m_Info.m_strConnServer, m_ConnInfo.m_Info.m_nConnPort,
                      m_ConnInfo.m_Info.m_nConnUID);
    return text;
}

BOOL CConfiguration::IsConnServiceSupported() const
{
    // In configuration mode the answer depends on the version held here, which for an object read
    // from an archive is the archive's: 2 gives FALSE, 3 gives TRUE. In other modes the program
    // answers for itself.
    if (m_pModes != nullptr && m_pModes->IsConfigurationMode()) return m_nVersion > 2 ? TRUE : FALSE;
    return TRUE;
}

void CConfiguration::SetConnectionString(LPCWSTR text)
{
    if (text == nullptr) return;

    // "<client ID>:<key>@<server>:<port>"; the port may be missing.
    const char16_t* p = text;
    // Parsing fills local variables only, and the members are set together at the end, so a string
    // refused halfway leaves the settings untouched. "7:1234@gate:5000" gives client ID 7, key
    // 1234, server "gate" and port 5000.
    DWORD uid = 0;
    DWORD key = 0;
    DWORD port = QV_DEFAULT_CONN_PORT;
    // The separator is read and skipped only after a successful scan. If the string ends here, the
    // pointer steps past the terminator, which does no harm because the method returns at once.
    if (!ScanNumber(p, uid) || *p++ != u':') return;
    if (!ScanNumber(p, key) || *p++ != u'@') return;
    const char16_t* serverStart = p;
    while (*p != u'\0' && *p != u':') ++p;
    std::size_t serverLength = static_cast<std::size_t>(p - serverStart);
    // A host name has at most 255 characters; a longer one is refused as a whole, not cut.
    if (serverLength == 0 || serverLength > 255) return;
    CString server(serverStart, static_cast<int>(serverLength));
    if (*p == u':') {
        ++p;
        DWORD given = 0;
        // A port that cannot be read does not reject the string: "gate:" and "gate:abc" both keep
        // the default port. Text after the digits is ignored.
        if (ScanNumber(p, given)) port = given;
    }

    m_ConnInfo.m_Info.m_strConnServer = server;
    m_ConnInfo.m_Info.m_nConnUID = uid;
    m_ConnInfo.m_Info.m_nConnAuthKey = key;
    m_ConnInfo.m_Info.m_nConnPort = port;
    // Replaces the whole mode, so other bits loaded earlier, such as CONNMODE_NO_LISTENERS, are
    // dropped.
    m_ConnInfo.m_nConnMode = CONNMODE_USE_CONNSERVICE;
    // The key is a secret and stays out of the trace.
    QV_TRACE(4, "CConfiguration::SetConnectionString", "Connection service set from the command line: server <%s>, port %u, client ID %u",
             server, port, uid);
}

// ---------------------------------------------------------------------------------------------------
// CFullConfiguration

CFullConfiguration::CFullConfiguration(BOOL initialise)
{
    // Without initialise both writers stay null. Such an object can still Load, with the machine's
    // client key ahead of the user's, but Save finds no writer and SetDefPrinterStateInRegistry
    // returns 0.
    if (initialise) CFullConfigurationInitFromRegistry();
}

CFullConfiguration::~CFullConfiguration()
{
    m_pRegHKCU.reset();
    m_pRegHKLM.reset();
}

void CFullConfiguration::CFullConfigurationInitFromRegistry()
{
    m_pRegHKLM = std::make_unique<CMyRegistry>();
    m_pRegHKLM->Initialize(QV_REGROOT_HKLM);
    m_pRegHKCU = std::make_unique<CMyRegistry>();
    m_pRegHKCU->Initialize(QV_REGROOT_HKCU);

    CRegKeyExPolicy keys;
    CString order;
    // Only the machine's keys are opened here, since a user's key must not decide its own
    // precedence.
    OpenForReading(keys, HKEY_LOCAL_MACHINE, QV_REG_POLICY_KEY, u" HKLM-GPO", order);
    OpenForReading(keys, HKEY_LOCAL_MACHINE, QV_REG_CLIENT_KEY, u" HKLM", order);
    QV_TRACE(4, "CFullConfiguration::CFullConfigurationInitFromRegistry", "Loading of basic HKLM-only-values from: %s", order);

    if (!keys.IsEmpty()) {
        // Only the exact value 1 puts the user's key first; 0, 2 or a missing value leave the
        // machine's key in front. If no machine key opens, the branch below prefers the user's key
        // instead.
        m_bHKCUPreferred = ReadDWORD(keys, u"HKCU", 0) == 1 ? 1 : 0;
        m_bSetIDList = ReadDWORD(keys, u"SetIDList", 1) == 1 ? 1 : 0;
    } else {
        m_bHKCUPreferred = 1;
        m_bSetIDList = 1;
    }

    if (!m_pRegHKLM->IsOpen()) m_pRegHKLM->m_bErr = 1;
    if (!m_pRegHKCU->IsOpen()) m_pRegHKCU->m_bErr = 1;

    // One usable source is enough: the error is raised only when no machine key could be read and
    // the user's writer is not open either. The flag set here makes the later Load return FALSE.
    if (keys.IsEmpty() && m_pRegHKCU->m_bErr) {
        QVMessageBox(ResourceString(IDS_REGISTRY_OPEN_ERROR, u"Error opening registry."),
                     ResourceString(IDS_ERROR_CAPTION, u"Error"), MB_ICONERROR, 0, 1);
        m_bRegistryError = 1;
    }

    // QueryDWORD is called directly for the next two values so that a missing one leaves the
    // member's initial value (observation on, caching off) and writes no trace. The trace lines
    // thus appear only for an explicit setting.
    DWORD value = 0;
    if (keys.QueryDWORD(u"WatchPrinters", value) == ERROR_SUCCESS) {
        m_bWatchPrinters = value != 0 ? 1 : 0;
        if (m_bWatchPrinters)
            QV_TRACE(4, "CFullConfiguration::CFullConfigurationInitFromRegistry", "Printer observation explicitly enabled via registry.");
        else
            QV_TRACE(4, "CFullConfiguration::CFullConfigurationInitFromRegistry", "Printer observation explicitly disabled via registry.");
    }
    if (keys.QueryDWORD(u"CachePrinterProperties", value) == ERROR_SUCCESS) {
        m_bCachePrinterProperties = value != 0 ? 1 : 0;
        if (m_bCachePrinterProperties)
            QV_TRACE(4, "CFullConfiguration::CFullConfigurationInitFromRegistry", "Printer property caching explicitly enabled via registry.");
        else
            QV_TRACE(4, "CFullConfiguration::CFullConfigurationInitFromRegistry", "Printer property caching explicitly disabled via registry.");
    }

    CString rmtConf;
    if (keys.QueryString(u"RmtConf", rmtConf) == ERROR_SUCCESS) {
        // Names one after another, each with its NUL, and an empty name at the end. A multi-string
        // brings its own terminators; a plain string gets one.
        std::u16string list = rmtConf.Str();
        // A plain "A" becomes "A", NUL, NUL. An empty value becomes a single NUL, a list without
        // names, which differs from the null pointer GetRmtConf returns when the value is not set.
        if (!list.empty() && list.back() != u'\0') list.push_back(u'\0');
        list.push_back(u'\0');
        m_pRmtConf.reset(new (std::nothrow) char16_t[list.size()]);
        if (m_pRmtConf) std::copy(list.begin(), list.end(), m_pRmtConf.get());
    }

    keys.CloseAll();
}

// Splits the text at its NULs: "A", NUL, "B", NUL has length 4 and gives the entries "A" and "B".
// A plain string without NULs becomes one entry. Earlier content of the list is dropped first, and
// the default text counts only when the value cannot be read.
BOOL CFullConfiguration::GetRegistryStringList(CRegKeyExPolicy& keys, LPCWSTR valueName, LPCWSTR defaultText,
                                               CStringList* list)
{
    if (list == nullptr) return FALSE;
    list->RemoveAll();
    CString text = ReadString(keys, valueName, defaultText);
    const char16_t* data = text.GetString();
    int length = text.GetLength();
    for (int start = 0; start < length;) {
        int end = start;
        while (end < length && data[end] != u'\0') ++end;
        // An empty piece marks the end of a multi-string, so whatever follows two NULs in a row is
        // ignored.
        if (end == start) break;
        list->AddTail(CString(data + start, end - start));
        start = end + 1;
    }
    if (!list->IsEmpty())
        QV_TRACE(4, "CFullConfiguration::GetRegistryStringList", "Read %d entries for value <%s>", list->GetCount(), valueName);
    return TRUE;
}

void CFullConfiguration::ParsePrinterClasses(const CString& text)
{
    m_PrinterClasses.RemoveAll();
    auto split = [this](const CString& from) {
        int start = 0;
        for (;;) {
            CString piece = from.Tokenize(u",", start);
            // A negative start says that no further piece was found, so the returned piece is not
            // one and must not be added.
            if (start < 0) break;
            piece.Trim();
            m_PrinterClasses.AddTail(piece);
        }
    };
    split(text);
    // Covers a value that is present but yields no piece, such as an empty one; for a missing
    // value Load has already passed in the default text.
    if (m_PrinterClasses.IsEmpty()) split(CString(QV_DEFAULT_PRINTER_CLASSES));
}

// The reverse of ParsePrinterClasses: "PCL5", "PS" and "TXT" give "PCL5,PS,TXT". An empty list
// gives an empty text, which turns into the default classes at the next load.
CString CFullConfiguration::JoinPrinterClasses() const
{
    CString joined;
    bool first = true;
    for (POSITION pos = m_PrinterClasses.GetHeadPosition(); pos != nullptr; first = false) {
        if (!first) joined += u",";
        joined += m_PrinterClasses.GetNext(pos);
    }
    return joined;
}

// Reads the values no user may influence, which is why no HKEY_CURRENT_USER key joins this list. A
// setting moved from here into Load's own list would become open to the user's keys. The result is
// TRUE in every case and says nothing about whether a key opened.
BOOL CFullConfiguration::LoadFromHKLMOnly()
{
    CRegKeyExPolicy keys;
    CString order;
    OpenForReading(keys, HKEY_LOCAL_MACHINE, QV_REG_POLICY_KEY, u" HKLM-GPO", order);
    OpenForReading(keys, HKEY_LOCAL_MACHINE, QV_REG_CLIENT_KEY, u" HKLM", order);
    QV_TRACE(4, "CFullConfiguration::LoadFromHKLMOnly", "Loading of HKLM-only-values from: %s", order);

    m_bAdminOnly = ReadDWORD(keys, u"AdminOnly", 0) == 1 ? 1 : 0;
    m_nStartDelay = ReadDWORD(keys, u"StartDelay", 0);
    GetRegistryStringList(keys, u"BoundIPs", u"", &m_BoundIPs);
    m_nConnectionCleanupInterval = ReadDWORD(keys, u"ConnectionCleanupInterval", 10);
    m_nTrashInterval = ReadDWORD(keys, u"TrashInterval", 1);
    m_ConnInfo.m_Info.m_nConnKeepAlive = ReadDWORD(keys, u"ConnKeepAlive", 60);
    m_nPacketSize = ReadDWORD(keys, u"PacketSize", 0);
    m_nDefPrintState = ReadDWORD(keys, u"DefPrintState", 1);
    m_nMobileOpt = ReadDWORD(keys, u"MobileOpt", 0) != 0 ? 1 : 0;
    DWORD workers = ReadDWORD(keys, u"MaxCacheWorkerThreads", 10);
    // A value outside the range is replaced by the default, not moved to the nearest limit: 0 and
    // 500 both give 10. The request timeout and the packet size below follow the same rule, so a
    // timeout of 1 becomes 120.
    m_nMaxCacheWorkerThreads = (workers >= 1 && workers <= 100) ? workers : 10;
    DWORD timeout = ReadDWORD(keys, u"PropertyRequestTimeout", 120);
    m_nPropertyRequestTimeout = (timeout >= 2 && timeout <= 86400) ? timeout : 120;
    m_bTryImpersonification = ReadDWORD(keys, u"TryImpersonification", 0) != 0 ? 1 : 0;
    const DWORD maxPacket = ReadDWORD(keys, u"MaxPacketSize", QV_DEFAULT_MAX_PACKET_SIZE);
    m_nMaxPacketSize = (maxPacket >= QV_MIN_MAX_PACKET_SIZE && maxPacket <= QV_LIMIT_MAX_PACKET_SIZE)
                           ? maxPacket
                           : QV_DEFAULT_MAX_PACKET_SIZE;
    // Once restricted, the pages stay restricted for the life of the process.
    if ((ReadDWORD(keys, u"RestrictGUI", 0) & 1) != 0) m_bRestrictGUI = 1;
    GetRegistryStringList(keys, u"BlockProperties", u"", &m_BlockProperties);
    m_bCachePrinterIDs = ReadDWORD(keys, u"CachePrinterIDs", 0) != 0 ? 1 : 0;
    // The service reads the mapping file and reports what it finds to the print servers, so only the
    // machine's keys may name it, never a user's.
    m_strCustomMapperFile = ReadString(keys, u"CustomMapperFile", u"");

    keys.CloseAll();
    return TRUE;
}

BOOL CFullConfiguration::Load()
{
    QV_TRACE(4, "CFullConfiguration::Load",
             "Configuration when loading: HKCU pref %i SaveList %i\r\n HKCU Err %i Writable %i\r\n HKLM Err %i Writable %i",
             static_cast<int>(m_bHKCUPreferred), static_cast<int>(m_bSetIDList),
             m_pRegHKCU ? static_cast<int>(m_pRegHKCU->m_bErr) : -1, m_pRegHKCU ? static_cast<int>(m_pRegHKCU->m_bWritable) : -1,
             m_pRegHKLM ? static_cast<int>(m_pRegHKLM->m_bErr) : -1, m_pRegHKLM ? static_cast<int>(m_pRegHKLM->m_bWritable) : -1);
    if (m_bRegistryError) return FALSE;

    // Runs before the second key list is opened, so these values are refreshed even if Load then
    // fails for want of keys.
    LoadFromHKLMOnly();

    CRegKeyExPolicy keys;
    CString order;
    // Both policy keys come before both client keys, whatever m_bHKCUPreferred says, and that is
    // what lets policy win. Between the policies the user's comes first; the preference swaps the
    // client keys alone.
    OpenForReading(keys, HKEY_CURRENT_USER, QV_REG_POLICY_KEY, u" HKCU-GPO", order);
    OpenForReading(keys, HKEY_LOCAL_MACHINE, QV_REG_POLICY_KEY, u" HKLM-GPO", order);
    if (m_bHKCUPreferred == 1) {
        OpenForReading(keys, HKEY_CURRENT_USER, QV_REG_CLIENT_KEY, u" HKCU", order);
        OpenForReading(keys, HKEY_LOCAL_MACHINE, QV_REG_CLIENT_KEY, u" HKLM", order);
    } else {
        OpenForReading(keys, HKEY_LOCAL_MACHINE, QV_REG_CLIENT_KEY, u" HKLM", order);
        OpenForReading(keys, HKEY_CURRENT_USER, QV_REG_CLIENT_KEY, u" HKCU", order);
    }
    if (keys.IsEmpty()) {
        QV_TRACE(1, "CFullConfiguration::Load", "None of the Client registry keys could be opened!");
        // The flag outlasts this call: from now on Load returns FALSE before reading anything,
        // even if the keys appear later.
        m_bRegistryError = 1;
        return FALSE;
    }
    QV_TRACE(4, "CFullConfiguration::Load", "order of loading from registry:%s", order);

    CONNSVCINFO& conn = m_ConnInfo.m_Info;
    m_nBillingID = ReadDWORD(keys, u"BillingID", 0);
    m_nPort = ReadDWORD(keys, u"Port", 4000);
    m_nWebSocketPort = ReadDWORD(keys, u"WebSocketPort", 4004);
    DWORD mode = ReadDWORD(keys, u"ConnMode", 0);
    // Using the connection service and having no listeners exclude each other, and the service
    // wins. The corrected mode is also what the next Save writes.
    if ((mode & CONNMODE_USE_CONNSERVICE) != 0) mode &= ~CONNMODE_NO_LISTENERS;
    m_ConnInfo.m_nConnMode = mode;
    conn.m_nConnWait = ReadDWORD(keys, u"ConnWait", 300);
    DWORD initial = ReadDWORD(keys, u"MinConnectionCount", 0);
    // MinConnectionCount goes first, and 0 counts as not set. Minimum 5 gives 5; minimum 0 with
    // InitialConnectionCount 3 gives 3; with both missing the result is 2.
    if (initial == 0) initial = ReadDWORD(keys, u"InitialConnectionCount", 2);
    conn.m_nInitialConnectionCount = initial;
    conn.m_nMaxConnectionCount = ReadDWORD(keys, u"MaxConnectionCount", 100);
    conn.m_strProxyServer = ReadString(keys, u"ProxyServer", u"");
    conn.m_strConnServer = ReadString(keys, u"ConnServer", u"127.0.0.1");
    conn.m_nConnUID = ReadDWORD(keys, u"ConnUID", 0);
    conn.m_nConnAuthKey = ReadDWORD(keys, u"ConnAuthKey", 0);
    conn.m_nConnPort = ReadDWORD(keys, u"ConnPort", QV_DEFAULT_CONN_PORT);
    m_nDefaultState = ReadDWORD(keys, u"DefaultState", 1);
    m_nUseWDefault = ReadDWORD(keys, u"UseWDefault", 1);
    m_nBandwidth = ReadDWORD(keys, u"Bandwidth", 0);
    ParsePrinterClasses(ReadString(keys, u"PrinterClasses", QV_DEFAULT_PRINTER_CLASSES));
    m_strSelectedPrinter = ReadString(keys, u"SelectedPrinter", u"");
    m_strCertName = ReadString(keys, u"CertName", u"");
    m_nNewID = ReadDWORD(keys, u"newID", 0);
    m_nSendProperties = ReadDWORD(keys, u"SendProperties", 1) != 0 ? 1 : 0;
    m_nCertStore = ReadDWORD(keys, u"CertStore", 0);

    keys.CloseAll();
    // Comes after all values are read, because the list takes the selected printer, the
    // Windows-default switch and the default state together from this object.
    if (IsRunningConfiguration()) {
        if (CPrinterListServices* printers = GetPrinterList()) ShareDefaultPrinterSettings(*printers);
    }
    return TRUE;
}

// A hook for derived classes; the base writes nothing. Save calls it before it has chosen its own
// writer and passes the HKEY_LOCAL_MACHINE one, which may be null, in error or read-only, so an
// override must test it. Save does not look at the result.
BOOL CFullConfiguration::SaveAdditionalValues(CMyRegistry* writer)
{
    (void)writer;
    return TRUE;
}

BOOL CFullConfiguration::Save()
{
    if (m_bRegistryError) {
        Load();
        return FALSE;
    }
    SaveAdditionalValues(m_pRegHKLM.get());

    auto usable = [](const std::unique_ptr<CMyRegistry>& writer) {
        return writer && !writer->m_bErr && writer->m_bWritable;
    };
    CMyRegistry* writer = nullptr;
    // The preferred hive is tried first and the other one steps in. With the machine preferred but
    // not writable, values go to HKEY_CURRENT_USER, where the reload shows them only if the
    // machine's keys do not hold them too.
    const std::unique_ptr<CMyRegistry>& preferred = m_bHKCUPreferred ? m_pRegHKCU : m_pRegHKLM;
    const std::unique_ptr<CMyRegistry>& other = m_bHKCUPreferred ? m_pRegHKLM : m_pRegHKCU;
    if (usable(preferred))
        writer = preferred.get();
    else if (usable(other))
        writer = other.get();

    if (writer == nullptr) {
        QV_TRACE(4, "CFullConfiguration::Save", "Save: using %s", u"none");
        // The reload must precede the flag: it puts the registry's values back in place of the
        // unsaved ones, and once the flag is set Load would refuse to do so.
        Load();
        m_bRegistryError = 1;
        return FALSE;
    }
    bool userHive = writer == m_pRegHKCU.get();
    QV_TRACE(4, "CFullConfiguration::Save", "Save: using %s", userHive ? u"HKCU" : u"HKLM");

    if (userHive) {
        // The user's key is initialised afresh, so the state tested by usable no longer counts and
        // is tested again. A failure here discards the unsaved values but leaves m_bRegistryError
        // alone, so a later Save can try again.
        writer->Initialize(QV_REGROOT_HKCU);
        if (!writer->IsOpen() || !writer->m_bWritable || writer->m_bErr) {
            QV_TRACE(1, "CFullConfiguration::Save", "Could not open HKCU for saving of registry!");
            Load();
            return FALSE;
        }
    }

    // Single results are not judged: the reload below shows what the registry now holds.
    const CONNSVCINFO& conn = m_ConnInfo.m_Info;
    // BillingID, WebSocketPort, the connection counts, CertName, newID and CertStore are loaded
    // but not written here, so the reload below replaces any change made to them in memory.
    writer->WriteProfileInt(u"Port", m_nPort);
    writer->WriteProfileInt(u"DefaultState", m_nDefaultState);
    writer->WriteProfileInt(u"UseWDefault", m_nUseWDefault);
    writer->WriteProfileString(u"SelectedPrinter", m_strSelectedPrinter);
    writer->WriteProfileInt(u"SendProperties", m_nSendProperties != 0 ? 1 : 0);
    // Zero is what Load assumes when the value is missing, so it is stored by removing the value.
    // A Bandwidth in another key can then show through.
    if (m_nBandwidth != 0)
        writer->WriteProfileInt(u"Bandwidth", m_nBandwidth);
    else
        writer->DeleteValue(u"Bandwidth");
    writer->WriteProfileString(u"ConnServer", conn.m_strConnServer);
    writer->WriteProfileString(u"ProxyServer", conn.m_strProxyServer);
    writer->WriteProfileInt(u"ConnUID", conn.m_nConnUID);
    writer->WriteProfileInt(u"ConnAuthKey", conn.m_nConnAuthKey);
    writer->WriteProfileInt(u"ConnPort", conn.m_nConnPort);
    writer->WriteProfileInt(u"ConnMode", m_ConnInfo.m_nConnMode);
    writer->WriteProfileInt(u"ConnWait", conn.m_nConnWait);
    writer->WriteProfileString(u"PrinterClasses", JoinPrinterClasses());

    // Policy values win over what was just saved; the object shows what the registry yields.
    Load();
    return TRUE;
}

void CFullConfiguration::GetConfigServer(CString& server)
{
    // Emptied first so that each early return leaves no name behind; the cluster's name goes into
    // a local string and is handed over only after the call succeeded.
    server.Empty();
    CClusterServices* cluster = GetClusterServices();
    if (cluster == nullptr || !cluster->IsClusterNode()) return;
    CString name;
    DWORD error = cluster->GetClusterName(name);
    if (error != 0) {
        QV_TRACE(1, "CFullConfiguration::GetConfigServer", "Could not get cluster's name (Error = %d)", static_cast<int>(error));
        return;
    }
    QV_TRACE(4, "CFullConfiguration::GetConfigServer", "Client runs on Cluster...");
    server = name;
}

// Writes to HKEY_LOCAL_MACHINE because DefPrintState is read from there alone. The member
// m_nDefPrintState keeps its old value until the next load. With apply set the printers are
// switched at once, whatever the write returned.
DWORD CFullConfiguration::SetDefPrinterStateInRegistry(DWORD value, BOOL apply)
{
    if (!m_pRegHKLM || m_pRegHKLM->m_bErr || !m_pRegHKLM->m_bWritable) {
        QV_TRACE(1, "CFullConfiguration::SetDefPrinterStateInRegistry", "Could not write option to registry in HKLM. registry not accessible");
        return 0;
    }
    DWORD result = static_cast<DWORD>(m_pRegHKLM->WriteProfileInt(u"DefPrintState", value));
    if (apply) {
        if (CPrinterListServices* printers = GetPrinterList()) printers->EnableAllPrinters(value != 0);
    }
    return result;
}

DWORD CFullConfiguration::IsMobileOptActive() const
{
    return m_ConnInfo.UsesConnService() ? m_nMobileOpt : 0;
}

DWORD CFullConfiguration::GetConnectAckFlags()
{
    // Worked out anew at each call, so a value assigned to the field elsewhere does not last.
    // Storing it matters because CopyFrom carries the field to other configurations. The result is
    // 128 or 0.
    m_nConnectAckFlags = IsMobileOptActive() ? QV_CONNACK_MOBILEOPT : 0;
    return m_nConnectAckFlags;
}
