/*
 * Moves finishing options such as stapling, binding, punching, pages per sheet and a secure-print
 * PIN between print ticket XML, parameter sets and the private part of a DEVMODE. Reading walks
 * the printer's XML beside a mapper template and turns matched values into masks and defaults.
 * Writing takes the options record of a job's DEVMODE, merges it as a delta ticket into the
 * printer's ticket and copies the resulting private bytes back. Both share the keyword tables and
 * the definition in m_database, so LoadPrinterDef runs before a mapper or option name is asked
 * for. A third path stores a parameter set as printer defaults.
 */
#include "printtickets/PrintTicket.h"

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <exception>
#include <ios>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "classlib/Exceptions.h"
#include "foundation/log/DebugLog.h"
#include "foundation/system/Util.h"
#include "foundation/common/LittleEndian.h"
#include "platform/EventLog.h"
#include "platform/MessageBox.h"
#include "platform/Registry.h"
#include "printers/PrinterCapabilities.h"
#include "printers/PrinterHandle.h"
#include "printers/params/StdException.h"
#include "printtickets/PTStorage.h"
#include "printtickets/PTWrapper.h"

using Orvalis::QVPairline::Protocol::CParamSet;
using Orvalis::QVPairline::Protocol::CStdException;
using Orvalis::System::Types::LoadLe16;
using Orvalis::System::Types::LoadLe32;
using Orvalis::System::Types::StoreLe16;
using Orvalis::System::Types::StoreLe32;

namespace {

// Id of the crash message in the string table. Whichever text is used, the event log call passes
// the printer name as its argument, so the text needs one %s for it.
constexpr UINT kDriverCrashString = 73;
// The text of string 73, for when the program's string table does not hold it.
constexpr const char16_t* kDriverCrashText =
    u"Printer driver of printer '%s' crashed when reading print ticket. "
    u"(Hint: add printer driver to BlockProperties value in registry.)";
// The driver's own buffer is often too small for what it writes back; this much more is given.
constexpr LONG kDevModeSpare = 0x20000;

// One public keyword with its two encodings. The index is the single choice kept in a default
// record and in the DEVMODE record; the bit is for masks that list what is offered. In the tables
// below an index n from 1 up has the bit 1 << (n - 1), so index 5 has 0x10, while index 0 has no
// bit. Stored indexes are read back through the same tables, so existing entries must keep their
// numbers.
struct Keyword {
    const char16_t* name;
    int index;
    DWORD bit;
};

// There is no entry for index 0, so BuildDeltaTicketNUp reports a stored direction of 0 as
// unknown.
constexpr Keyword kDirections[] = {
    {u"psk:RightBottom", 1, 0x1}, {u"psk:BottomRight", 2, 0x2}, {u"psk:LeftBottom", 3, 0x4},
    {u"psk:BottomLeft", 4, 0x8},  {u"psk:RightTop", 5, 0x10},   {u"psk:TopRight", 6, 0x20},
    {u"psk:LeftTop", 7, 0x40},    {u"psk:TopLeft", 8, 0x80},
};
// psk:None has a use here as a default. As an offered value it adds no bit, and the binding branch
// of MapValueToCapabilities counts it as unsupported.
constexpr Keyword kBindings[] = {
    {u"psk:None", 0, 0},                 {u"psk:BindBottom", 1, 0x1},          {u"psk:BindLeft", 2, 0x2},
    {u"psk:BindRight", 3, 0x4},          {u"psk:BindTop", 4, 0x8},             {u"psk:Booklet", 5, 0x10},
    {u"psk:EdgeStitchBottom", 6, 0x20},  {u"psk:EdgeStitchLeft", 7, 0x40},     {u"psk:EdgeStitchRight", 8, 0x80},
    {u"psk:EdgeStitchTop", 9, 0x100},    {u"psk:Fold", 10, 0x200},             {u"psk:JogOffset", 11, 0x400},
    {u"psk:Trim", 12, 0x800},            {u"psk:Bale", 13, 0x1000},
};
constexpr Keyword kStaples[] = {
    {u"psk:None", 0, 0},
    {u"psk:StapleTopLeft", 1, 0x1},
    {u"psk:StapleTopRight", 2, 0x2},
    {u"psk:StapleBottomLeft", 3, 0x4},
    {u"psk:StapleBottomRight", 4, 0x8},
    {u"psk:StapleDualLeft", 5, 0x10},
    {u"psk:StapleDualRight", 6, 0x20},
    {u"psk:StapleDualTop", 7, 0x40},
    {u"psk:StapleDualBottom", 8, 0x80},
    {u"psk:SaddleStitch", 9, 0x100},
};
constexpr Keyword kPunches[] = {
    {u"psk:None", 0, 0},      {u"psk:LeftEdge", 1, 0x1},   {u"psk:RightEdge", 2, 0x2},
    {u"psk:TopEdge", 3, 0x4}, {u"psk:BottomEdge", 4, 0x8},
};
// Pages per sheet: the number, its index and its bit.
struct PagesPerSheet {
    long pages;
    int index;
    DWORD bit;
};
// The index is the position in the list, not the page count: 4 pages have index 3 and bit 0x4, 16
// pages have index 7 and bit 0x40. The list kPages in BuildDeltaTicketNUp turns the index back
// into the number and has to stay in step.
constexpr PagesPerSheet kPagesPerSheet[] = {{1, 1, 0x1}, {2, 2, 0x2}, {4, 3, 0x4}, {6, 4, 0x8}, {8, 5, 0x10}, {9, 6, 0x20}, {16, 7, 0x40}};

// Compares the whole name, its psk: prefix included, ignoring case. A driver's own name for an
// option therefore has to pass through AdjustOption first; null means that the table does not know
// the value.
template <std::size_t N>
const Keyword* FindKeyword(const Keyword (&table)[N], const CString& value)
{
    for (const Keyword& k : table) {
        if (value.CompareNoCase(k.name) == 0) return &k;
    }
    return nullptr;
}

const PagesPerSheet* FindPages(long pages)
{
    for (const PagesPerSheet& p : kPagesPerSheet) {
        if (p.pages == pages) return &p;
    }
    return nullptr;
}

// A number as the C library's wide string-to-long conversion reads it on a system whose long has 32
// bits: blanks skipped, an optional sign, digits up to the first other character, 0 without digits.
// Out of range gives the nearest limit and ERANGE.
long ReadNumber(const CString& text, int& error)
{
    error = 0;
    const std::u16string& s = text.Str();
    std::size_t i = 0;
    while (i < s.size() && (s[i] == u' ' || (s[i] >= u'\t' && s[i] <= u'\r'))) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) negative = s[i++] == u'-';
    long long value = 0;
    // Stops at the first character that is no digit, so "12 mm" gives 12, and a text without
    // digits gives 0 with no error set.
    for (; i < s.size() && s[i] >= u'0' && s[i] <= u'9'; ++i) {
        value = value * 10 + (s[i] - u'0');
        // Tested after each digit, so the 64-bit value cannot overflow however long the text is.
        // One more than INT_MAX is let through because a minus sign may still make it INT_MIN:
        // 2147483648 passes here and is refused below when it has no minus sign.
        if (value > static_cast<long long>(INT_MAX) + 1) {
            error = ERANGE;
            return negative ? INT_MIN : INT_MAX;
        }
    }
    if (negative) value = -value;
    if (value > INT_MAX || value < INT_MIN) {
        error = ERANGE;
        return value > 0 ? INT_MAX : INT_MIN;
    }
    return static_cast<long>(value);
}

// The element's start tag: its text up to the first ">", leading white space removed.
CString StartTagOf(const XNode& node)
{
    // WriteXml gives the element with its content; the cut at the first bracket keeps that content
    // out of the traces HandleTag writes.
    CString text = node.WriteXml(nullptr);
    text.TrimLeft();
    const int end = text.Find(u'>');
    return end < 0 ? text : text.Left(end + 1);
}

// The attribute value from the first colon on; the whole value when it has none.
CString LocalPart(const CString& value)
{
    const int colon = value.Find(u':');
    // The colon itself goes too: psk:None and ns0000:None both give None, and so does a plain
    // None.
    return colon < 0 ? value : value.Mid(colon + 1);
}

// Every attribute of the mapper element except attrname is on the printer element, with the same
// local part of its value: a driver's own prefix matches the public one.
bool AttributesMatch(const XNode& printer, const XNode& mapper)
{
    // The loop runs over the mapper's attributes, so extra attributes on the printer's element do
    // not matter, and a mapper element without attributes matches by name alone. attrname is
    // skipped because it is an instruction to HandleTag, not something a printer writes.
    for (int i = 0; i < mapper.GetAttrCount(); ++i) {
        const XAttr* attr = mapper.GetAttrAt(i);
        if (attr->name == u"attrname") continue;
        const LPCWSTR other = printer.GetAttrValue(attr->name);
        if (other == nullptr) return false;
        if (LocalPart(CString(other)).CompareNoCase(LocalPart(attr->value)) != 0) return false;
    }
    return true;
}

DWORD GetMask(const CParamSet& caps, const PrinterCapRecord& record)
{
    // An absent record reads as 0, so the first keyword of a group can be added to the mask
    // without setting the record up before.
    return caps.HasInt32(record.tag) ? static_cast<DWORD>(caps.GetInt32(record.tag, 0)) : 0;
}

void SetMask(CParamSet& caps, const PrinterCapRecord& record, DWORD value)
{
    caps.SetInt32(record.tag, static_cast<int>(value), 0);
}

// Adds to the record instead of replacing it, so several placeholders and both reading passes can
// report their groups without losing those already marked.
void AddAvailable(CParamSet& caps, DWORD bits)
{
    SetMask(caps, PrinterCaps::AvailableCapabilities, GetMask(caps, PrinterCaps::AvailableCapabilities) | bits);
}

// A stream in the platform's memory form; released by its owner.
struct StreamRelease {
    void operator()(IStream* stream) const
    {
        if (stream != nullptr) stream->Release();
    }
};
using StreamPtr = std::unique_ptr<IStream, StreamRelease>;

// The provider of one printer, closed by its owner.
class CProvider {
public:
    CProvider() = default;
    CProvider(const CProvider&) = delete;
    CProvider& operator=(const CProvider&) = delete;
    // Without a handle there is nothing to close. The users below declare the provider before
    // their streams and API memory, so that by reverse destruction it is closed last.
    ~CProvider()
    {
        if (m_handle != nullptr) ThePTWrapper().PTCloseProvider(m_handle);
    }
    // 1 is the print schema version the API expects. Comparing with S_OK also refuses the positive
    // 6 that the wrapper answers while it is not bound.
    bool Open(LPCWSTR printerName) { return ThePTWrapper().PTOpenProvider(printerName, 1, &m_handle) == S_OK; }
    HPTPROVIDER Get() const { return m_handle; }

private:
    HPTPROVIDER m_handle = nullptr;
};

}  // namespace

CPrintTicket::CPrintTicket() = default;

CPrintTicket::~CPrintTicket()
{
    m_strPIN.Empty();
    m_strSecurePrint.Empty();
}

// Fills caps in two passes, the capabilities first and the user's ticket second: masks add up,
// while a default or number mapped twice keeps the later value. FALSE means that an argument was
// null. Failures caught further down still give TRUE with whatever was mapped until then, so the
// caller has to judge by the AvailableCapabilities record.
BOOL CPrintTicket::GetAdvancedCaps(LPCWSTR printerName, CParamSet* caps, CString customMapperFile)
{
    if (caps == nullptr) return FALSE;
    // Set before the printer name is tested, so that a call without a name also leaves a set that
    // offers nothing.
    SetMask(*caps, PrinterCaps::AvailableCapabilities, 0);
    if (printerName == nullptr) return FALSE;

    LoadPrinterDef(printerName, customMapperFile);
    const CString capabilitiesMapper = m_database.GetCapabilitiesMapper();
    try {
        try {
            CString capabilities;
            // A printer that gives no text is not a parsing error: this pass is skipped and the
            // ticket pass still runs.
            if (GetPrintCapabilities(printerName, capabilities) && !capabilities.IsEmpty() &&
                !ParseAndMapXML(capabilities, capabilitiesMapper, caps)) {
                QV_TRACE(1, "CPrintTicket::GetAdvancedCaps", "XML parsing error for print capabilities of '%s'",
                         printerName);
            }
            CString ticket;
            if (GetUserPrintTicket(printerName, ticket) && !ticket.IsEmpty() &&
                !ParseAndMapXML(ticket, m_database.GetTicketMapper(), caps)) {
                QV_TRACE(1, "CPrintTicket::GetAdvancedCaps", "XML parsing error for print ticket of '%s'", printerName);
            }
            // Checked after both passes, because either may supply the limits. The comparison is
            // unsigned, so a minimum of -1 counts as 4294967295 and turns the gutter off. Equal
            // limits such as 0 and 0 or a missing maximum do so too, while a missing minimum
            // counts as 0.
            if ((GetMask(*caps, PrinterCaps::AvailableCapabilities) & QV_CAPS_BINDGUTTER) != 0) {
                const bool hasMax = caps->HasInt32(PrinterCaps::BindGutterMax.tag);
                const DWORD min = GetMask(*caps, PrinterCaps::BindGutterMin);
                const DWORD max = GetMask(*caps, PrinterCaps::BindGutterMax);
                if (!hasMax || max <= min) {
                    QV_TRACE(1, "CPrintTicket::GetAdvancedCaps",
                             "Disabling gutter because of invalid definition in the printer capabilities (min allowed "
                             "gutter: %d max allowed gutter: %d",
                             static_cast<int>(min), static_cast<int>(max));
                    // All three records go along with the flag, so that no reader finds a gutter
                    // value in a set that no longer offers a gutter.
                    for (const PrinterCapRecord& r :
                         {PrinterCaps::BindGutterMin, PrinterCaps::BindGutterMax, PrinterCaps::BindGutterDefault}) {
                        caps->Remove(r.tag, r.type, 0);
                    }
                    SetMask(*caps, PrinterCaps::AvailableCapabilities,
                            GetMask(*caps, PrinterCaps::AvailableCapabilities) & ~QV_CAPS_BINDGUTTER);
                }
            }
        } catch (const CException&) {
            // A CException passes on unchanged, while the next handler wraps standard exceptions
            // so that the outer catch reports them in one form. A CException that is neither a
            // CStdException nor a CMemoryException leaves the method.
            throw;
        } catch (const std::exception& e) {
            // invalid_argument, logic_error, overflow_error, ios failure and the rest alike.
            throw CStdException(e);
        }
    } catch (const CStdException& e) {
        QV_TRACE(1, "CPrintTicket::GetAdvancedCaps", "Error during generation of advanced caps: '%S'", e.GetMessage());
    } catch (const CMemoryException&) {
    }
    return TRUE;
}

// The selection comes last because it picks from what was loaded before it, the database and the
// custom file. The mappers, option names and namespaces asked for afterwards depend on the
// definition chosen here, so this has to run again for another printer.
void CPrintTicket::LoadPrinterDef(LPCWSTR printerName, const CString& customMapperFile)
{
    CSearchData searchData;
    searchData.Reset();
    searchData.GetSearchDataFromPrinter(printerName);
    m_database.LoadDB();
    m_database.AddCustomDB(customMapperFile, TRUE);
    m_database.SelectPrinterDef(&searchData);
}

// Lets the API write into a memory stream and reads the text back from it. Failures, thrown ones
// included, become FALSE, so GetAdvancedCaps can go on with the ticket pass.
BOOL CPrintTicket::GetPrintCapabilities(LPCWSTR printerName, CString& capabilities)
{
    try {
        CPTWrapper& api = ThePTWrapper();
        if (api.Connect() != 0) return FALSE;
        CProvider provider;
        if (!provider.Open(printerName)) {
            QV_TRACE(1, "CPrintTicket::GetPrintCapabilities", "PTOpenProvider failed for '%s'", printerName);
            return FALSE;
        }
        IStream* raw = nullptr;
        if (CreateStreamOnHGlobal(nullptr, TRUE, &raw) != S_OK || raw == nullptr) {
            QV_TRACE(1, "CPrintTicket::GetPrintCapabilities", "could not create stream for printer capabilities");
            return FALSE;
        }
        StreamPtr stream(raw);
        BSTR error = nullptr;
        const HRESULT hr = api.PTGetPrintCapabilities(provider.Get(), nullptr, stream.get(), &error);
        if (hr != S_OK) {
            QV_TRACE(1, "CPrintTicket::GetPrintCapabilities", "could not read print capabilities for printer '%s'",
                     printerName);
            // A crash gets an event log entry, where an administrator can see it; other failures
            // are just traced. After a crash the error pointer is not freed, since the interrupted
            // call may have left anything in it.
            if (hr == CPTWrapper::kDriverCrashed) {
                CString text;
                if (!text.LoadString(kDriverCrashString)) text = kDriverCrashText;
                CDebugLog::LogEvent(EVENTLOG_ERROR_TYPE, text.Utf8(), printerName);
            } else {
                SysFreeString(error);
            }
            return FALSE;
        }
        SysFreeString(error);
        // The stream is handed over: GetCStringFromIStream releases it on all its paths, so this
        // owner has to let go of it or it would be released twice.
        return GetCStringFromIStream(stream.release(), u"could not access print capabilities", capabilities);
    } catch (...) {
        QV_TRACE(1, "CPrintTicket::GetPrintCapabilities", "unknown-exception in GetPrintCapabilities");
        return FALSE;
    }
}

// Turns the DEVMODE in force for the printer into ticket XML. The printer is opened just to read
// the DEVMODE; a provider then converts it at job scope into a memory stream, from which the text
// is read.
BOOL CPrintTicket::GetUserPrintTicket(LPCWSTR printerName, CString& ticket)
{
    try {
        CPTWrapper& api = ThePTWrapper();
        if (api.Connect() != 0) return FALSE;
        std::unique_ptr<BYTE[]> devModeBlock;
        {
            CPrinterHandle printer;
            if (!printer.Open(nullptr, printerName, 0)) {
                QV_TRACE(1, "CPrintTicket::GetUserPrintTicket", "OpenPrinter '%s' failed with error %u.", printerName,
                         GetLastError());
                return FALSE;
            }
            if (!GetCurrentlySetDevMode(printerName, printer.GetHandle(), devModeBlock)) return FALSE;
            // The printer is closed before the conversion, which opens its own.
        }
        auto* devMode = reinterpret_cast<PDEVMODEW>(devModeBlock.get());
        CProvider provider;
        if (!provider.Open(printerName)) {
            QV_TRACE(1, "CPrintTicket::GetUserPrintTicket", "PTOpenProvider failed for '%s'", printerName);
            return FALSE;
        }
        IStream* raw = nullptr;
        if (CreateStreamOnHGlobal(nullptr, TRUE, &raw) != S_OK || raw == nullptr) {
            QV_TRACE(1, "CPrintTicket::GetUserPrintTicket", "could not create stream for print ticket");
            return FALSE;
        }
        StreamPtr stream(raw);
        // Both fields are 16 bits wide and are widened before the sum. GetCurrentlySetDevMode has
        // already compared the same sum with the size of the block.
        const ULONG size = static_cast<ULONG>(devMode->dmSize) + devMode->dmDriverExtra;
        const HRESULT hr = api.PTConvertDevModeToPrintTicket(provider.Get(), size, devMode, kPTJobScope, stream.get());
        if (hr != S_OK) {
            QV_TRACE(1, "CPrintTicket::GetUserPrintTicket",
                     "could not convert devmode to print ticketfor printer '%s'. result: 0x%x", printerName,
                     static_cast<DWORD>(hr));
            return FALSE;
        }
        const CString errorText(platform::Utf8ToUtf16(
            platform::Sprintf("could not access print capabilities for printer '%s'", printerName)));
        return GetCStringFromIStream(stream.release(), errorText, ticket);
    } catch (...) {
        QV_TRACE(1, "CPrintTicket::GetUserPrintTicket", "unknown-exception in GetUserPrintTicket");
        return FALSE;
    }
}

// Asks the driver twice, first for the size and then for the data. After a failure of the second
// call devMode still holds a block, so callers have to go by the return value and not by the
// pointer.
BOOL CPrintTicket::GetCurrentlySetDevMode(LPCWSTR printerName, HANDLE printer, std::unique_ptr<BYTE[]>& devMode)
{
    devMode.reset();
    if (printerName == nullptr || printerName[0] == u'\0' || printer == nullptr) return FALSE;
    // The device name is passed as a writable pointer, hence the copy.
    std::u16string device(printerName);
    // Without buffers and with mode 0 the call answers the number of bytes it needs; zero or less
    // is an error.
    const LONG size = PDocumentProperties(nullptr, printer, device.data(), nullptr, nullptr, 0);
    if (size <= 0) {
        QV_TRACE(1, "CPrintTicket::GetCurrentlySetDevMode", "DocumentProperties failed with error %u.", GetLastError());
        return FALSE;
    }
    // The spare is 131072 bytes, more than dmSize and dmDriverExtra can claim together, since two
    // 16-bit fields add up to 131070 at most. A driver that asks for 1500 bytes gets 132572. The
    // block starts zeroed, so bytes the driver leaves out read as 0.
    const DWORD bytes = static_cast<DWORD>(size) + kDevModeSpare;
    devMode.reset(new (std::nothrow) BYTE[bytes]());
    if (!devMode) {
        QV_TRACE(1, "CPrintTicket::GetCurrentlySetDevMode", "Allocation of %u bytes failed.", bytes);
        return FALSE;
    }
    const LONG result = PDocumentProperties(nullptr, printer, device.data(),
                                            reinterpret_cast<PDEVMODEW>(devMode.get()), nullptr, DM_OUT_BUFFER);
    if (result != IDOK) {
        QV_TRACE(1, "CPrintTicket::GetCurrentlySetDevMode", "DocumentProperties failed with error %u.", GetLastError());
        return FALSE;
    }
    // A driver that claims more than it asked room for is not believed.
    const auto* dm = reinterpret_cast<const DEVMODEW*>(devMode.get());
    if (static_cast<DWORD>(dm->dmSize) + dm->dmDriverExtra > bytes) {
        QV_TRACE(1, "CPrintTicket::GetCurrentlySetDevMode", "DocumentProperties failed with error %u.",
                 static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
        return FALSE;
    }
    return TRUE;
}

// Takes over the caller's reference and releases it on return, whatever the result. A caller that
// still needs the stream adds a reference first, as BuildDeltaTicketStream does. An empty
// errorText turns the failure trace off.
BOOL CPrintTicket::GetCStringFromIStream(IStream* stream, const CString& errorText, CString& text)
{
    StreamPtr owner(stream);
    text.Empty();
    const auto fail = [&]() {
        text.Empty();
        if (!errorText.IsEmpty()) QV_TRACE(1, "CPrintTicket::GetCStringFromIStream", "%s", errorText);
        return FALSE;
    };
    if (stream == nullptr) return fail();
    ULARGE_INTEGER end{};
    // Seeking to the end yields the length, which is held against the limit before it is narrowed
    // to a ULONG and allocated. The second seek puts the position back to the start for the read.
    if (stream->Seek(LARGE_INTEGER{0}, STREAM_SEEK_END, &end) != S_OK || end.QuadPart > kMaxDocumentBytes ||
        stream->Seek(LARGE_INTEGER{0}, STREAM_SEEK_SET, nullptr) != S_OK) {
        return fail();
    }
    // An empty stream is a success with an empty text; GetAdvancedCaps tests for that itself
    // before it parses.
    if (end.QuadPart == 0) return TRUE;
    const ULONG size = static_cast<ULONG>(end.QuadPart);
    std::unique_ptr<BYTE[]> bytes(new (std::nothrow) BYTE[size]);
    if (!bytes) return fail();
    ULONG got = 0;
    // A short read counts as a failure, because a ticket cut off in the middle is not well-formed
    // XML.
    if (stream->Read(bytes.get(), size, &got) != S_OK || got != size) return fail();
    ConvertDataToCString(bytes.get(), size, text);
    return TRUE;
}

BOOL CPrintTicket::ParseAndMapXML(const CString& printerXml, const CString& mapperXml, CParamSet* caps)
{
    XNode printerRoot;
    XNode mapperRoot;
    XParseInfo printerInfo;
    XParseInfo mapperInfo;
    // Both texts are parsed before either result is judged, so that the trace can show both error
    // texts. A text counts as read when Load returned a node and the error flag stayed clear.
    const bool printerRead = printerRoot.Load(printerXml.View(), &printerInfo) != nullptr && !printerInfo.error_occur;
    const bool mapperRead = mapperRoot.Load(mapperXml.View(), &mapperInfo) != nullptr && !mapperInfo.error_occur;
    if (!printerRead || !mapperRead) {
        QV_TRACE(1, "CPrintTicket::ParseAndMapXML", "XML parsing error:\nerror text: \"%s\"\nmap-error: \"%s\"",
                 printerInfo.error_string, mapperInfo.error_string);
        return FALSE;
    }
    // HandleTag compares children, so the names and attributes of the two nodes passed here are
    // not compared with each other.
    HandleTag(printerRoot, mapperRoot, caps, 1);
    return TRUE;
}

// Walks both trees in step. A printer child is followed where a mapper child has the same name and
// matching attributes; printer parts the mapper does not name are skipped with everything below
// them. The result is TRUE in every case, so a value that could not be mapped shows in the trace
// alone.
BOOL CPrintTicket::HandleTag(const XNode& printerNode, const XNode& mapperNode, CParamSet* caps, int depth)
{
    // The recursion follows the mapper, whose depth is that of the built-in templates; the printer's
    // own depth is bounded by the reader.
    const CString indent(u' ', depth * 4);
    for (const XNode* printer : printerNode.GetChildren()) {
        QV_TRACE(8, "CPrintTicket::HandleTag", "%stag: '%s'", indent, StartTagOf(*printer));
        // The search goes on after a match, so two mapper children that fit the same printer
        // element can send its value to two placeholders.
        for (const XNode* mapper : mapperNode.GetChildren()) {
            CString placeholder = mapper->value;
            placeholder.Trim();
            if (mapper->name.CompareNoCase(printer->name) != 0) continue;
            if (!AttributesMatch(*printer, *mapper)) continue;
            QV_TRACE(8, "CPrintTicket::HandleTag", "%s map-child: '%s'", indent, StartTagOf(*mapper));
            // The mapper element's own text names the target. Take a mapper Option with attrname
            // set to "name" and the text TStapleCapabilities: a printer Option whose name is
            // psk:StapleTopLeft hands that name to MapValueToCapabilities, which sets bit 0x1.
            // Without attrname the text of the printer's element is taken. A mapper element
            // without text just leads further down.
            if (!placeholder.IsEmpty()) {
                const LPCWSTR attrName = mapper->GetAttrValue(u"attrname");
                CString value;
                if (attrName != nullptr && attrName[0] != u'\0') {
                    value = CString(printer->GetAttrValue(attrName));
                } else {
                    value = printer->value;
                }
                // The secure-print value is a PIN, so the trace shows the placeholder and not the
                // value.
                if (placeholder.CompareNoCase(u"TSecurePrint") == 0) {
                    QV_TRACE(8, "CPrintTicket::HandleTag", "%strying to map value: HIDDEN -> '%s'", indent, placeholder);
                } else {
                    QV_TRACE(8, "CPrintTicket::HandleTag", "%strying to map value: '%s' -> '%s'", indent, value,
                             placeholder);
                }
                // TRUE asks for the driver's name to be turned into the keyword of the tables;
                // OptionName passes FALSE for the way back.
                value = m_database.AdjustOption(placeholder, value, TRUE);
                MapValueToCapabilities(placeholder, value, caps);
            }
            // Goes down even when this element gave a value, since a mapped option may contain
            // properties with placeholders of their own.
            HandleTag(*printer, *mapper, caps, depth + 1);
        }
    }
    return TRUE;
}

// Picks the target by the placeholder, ignoring case, writes its record and marks its group in
// AvailableCapabilities. HandleTag does not look at the result. FALSE stands for a value that was
// not understood, for an unknown placeholder, and also for the secure-print text, although that is
// stored.
BOOL CPrintTicket::MapValueToCapabilities(const CString& placeholder, const CString& value, CParamSet* caps)
{
    using namespace PrinterCaps;
    const auto is = [&placeholder](const char16_t* name) { return placeholder.CompareNoCase(name) == 0; };
    // A number placeholder: FALSE with nothing written when the number is out of range.
    const auto number = [&value](const char* invalidText, long& out) {
        int error = 0;
        out = ReadNumber(value, error);
        if (error != 0) {
            QV_TRACE(1, "CPrintTicket::MapValueToCapabilities", invalidText, value, static_cast<int>(out), error);
            return false;
        }
        return true;
    };
    // A keyword added to a bit-mask record; an unknown keyword writes the record back unchanged and
    // still marks the group as offered.
    const auto maskKeyword = [&](const Keyword* found, const PrinterCapRecord& record, DWORD group, int level,
                                 const char* unsupportedText, bool noneUnderstood) {
        DWORD mask = GetMask(*caps, record);
        BOOL understood = FALSE;
        // noneUnderstood tells whether a keyword without a bit, psk:None, counts as understood;
        // the mask stays the same in either case.
        if (found != nullptr && (found->bit != 0 || noneUnderstood)) {
            // Keywords of one group add up over several calls: psk:StapleTopLeft and then
            // psk:SaddleStitch leave 0x1 | 0x100 = 0x101.
            mask |= found->bit;
            understood = TRUE;
        } else if (level == 1) {
            QV_TRACE(1, "CPrintTicket::MapValueToCapabilities", unsupportedText, value);
        } else {
            QV_TRACE(2, "CPrintTicket::MapValueToCapabilities", unsupportedText, value);
        }
        SetMask(*caps, record, mask);
        AddAvailable(*caps, group);
        return understood;
    };
    // A keyword's index as the default record; nothing written for an unknown one.
    const auto defaultKeyword = [&](const Keyword* found, const PrinterCapRecord& record, DWORD group,
                                    const char* unsupportedText) {
        if (found == nullptr) {
            QV_TRACE(1, "CPrintTicket::MapValueToCapabilities", unsupportedText, value);
            return FALSE;
        }
        // The index is stored, not the bit, and fits the signed 8-bit record: the largest in the
        // tables is 13.
        caps->SetInt8(record.tag, static_cast<signed char>(found->index), 0);
        AddAvailable(*caps, group);
        return TRUE;
    };
    const auto numberRecord = [&](const PrinterCapRecord& record, DWORD group, const char* invalidText) {
        long n = 0;
        // ReadNumber reports an error for a number out of range but not for a text without digits,
        // so such a text is stored as 0.
        if (!number(invalidText, n)) return FALSE;
        caps->SetInt32(record.tag, static_cast<int>(n), 0);
        AddAvailable(*caps, group);
        return TRUE;
    };

    if (is(u"TNUpPossibilities")) {
        long n = 0;
        if (!number("value for NUp-possibilities does not appear to be a valid integer: '%s' (unused integer: %i; "
                    "errno: %d)",
                    n)) {
            return FALSE;
        }
        // Page counts outside the table have no bit. Offers of 1, 2 and 4 pages leave 0x1 | 0x2 |
        // 0x4 = 0x7, while an offer of 3 is traced and writes nothing, not even the group flag.
        const auto* pages = FindPages(n);
        if (pages == nullptr) {
            QV_TRACE(1, "CPrintTicket::MapValueToCapabilities", "we found an unsupported value for NUpPossibilities: '%s'",
                     value);
            return FALSE;
        }
        SetMask(*caps, NUpPossibilities, GetMask(*caps, NUpPossibilities) | pages->bit);
        AddAvailable(*caps, QV_CAPS_NUP);
        return TRUE;
    }
    if (is(u"TNUpDefault")) {
        long n = 0;
        if (!number("NUp-default does not appear to be a valid integer: '%s' (integer: %i; errno: %d)", n)) return FALSE;
        const auto* pages = FindPages(n);
        if (pages == nullptr) {
            QV_TRACE(1, "CPrintTicket::MapValueToCapabilities", "we found an unsupported value for NUpDefault: '%s'",
                     value);
            return FALSE;
        }
        // The record holds the index, so a default of 9 pages per sheet is stored as 6.
        caps->SetInt8(NUpDefault.tag, static_cast<signed char>(pages->index), 0);
        AddAvailable(*caps, QV_CAPS_NUP);
        return TRUE;
    }
    if (is(u"TNUpDirection")) {
        return maskKeyword(FindKeyword(kDirections, value), NUpDirection, QV_CAPS_NUPDIRECTION, 1,
                           "we found an unsupported value for NUpDirection: '%s'", false);
    }
    if (is(u"TNUpDirDefault")) {
        return defaultKeyword(FindKeyword(kDirections, value), NUpDirDefault, QV_CAPS_NUPDIRECTION,
                              "we found an unsupported value for NUpDirDefault: '%s'");
    }
    if (is(u"TBindCapabilities")) {
        return maskKeyword(FindKeyword(kBindings, value), BindCapabilities, QV_CAPS_BIND, 2,
                           "we found an unsupported value for BindCapabilties: '%s'", false);
    }
    if (is(u"TBindDefault")) {
        return defaultKeyword(FindKeyword(kBindings, value), BindDefault, QV_CAPS_BIND,
                              "we found an unsupported value for BindDefault: '%s'");
    }
    if (is(u"TBindMinGutter")) {
        return numberRecord(BindGutterMin, QV_CAPS_BINDGUTTER,
                            "min value for JobBindAllDocumentsGutter does not appear to be a valid integer: '%s' "
                            "(unused integer: %i; errno: %d)");
    }
    if (is(u"TBindMaxGutter")) {
        return numberRecord(BindGutterMax, QV_CAPS_BINDGUTTER,
                            "max value for JobBindAllDocumentsGutter does not appear to be a valid integer: '%s' "
                            "(unused integer: %i; errno: %d)");
    }
    if (is(u"TBindGutter")) {
        return numberRecord(BindGutterDefault, QV_CAPS_BINDGUTTER,
                            "value for JobBindAllDocumentsGutter does not appear to be a valid integer: '%s' (unused "
                            "integer: %i; errno: %d)");
    }
    if (is(u"TStapleCapabilities")) {
        // Unlike for binding, psk:None is accepted here: it adds no bit, but the group is marked
        // as offered and nothing is traced.
        return maskKeyword(FindKeyword(kStaples, value), StapleCapabilities, QV_CAPS_STAPLE, 1,
                           "we found an unsupported value for StapleCapabilties: '%s'", true);
    }
    if (is(u"TStapleDefault")) {
        return defaultKeyword(FindKeyword(kStaples, value), StapleDefault, QV_CAPS_STAPLE,
                              "we found an unsupported value for StapleDefault: '%s'");
    }
    if (is(u"TStapleSheetCapacity")) {
        return numberRecord(StapleMax, QV_CAPS_STAPLEMAX,
                            "value for StapleSheetCapacity does not appear to be a valid integer: '%s' (unused "
                            "integer: %i; errno: %d)");
    }
    // Writes the same record as TStapleSheetCapacity; when both occur, the one mapped last stays.
    if (is(u"TStapleSheets")) {
        return numberRecord(StapleMax, QV_CAPS_STAPLEMAX,
                            "value for StapleSheets does not appear to be a valid integer: '%s' (unused integer: %i; "
                            "errno: %d)");
    }
    if (is(u"TPunchCapabilities")) {
        return maskKeyword(FindKeyword(kPunches, value), PunchCapabilities, QV_CAPS_PUNCH, 1,
                           "we found an unsupported value for PunchCapabilities: '%s'", true);
    }
    if (is(u"TPunchDefault")) {
        return defaultKeyword(FindKeyword(kPunches, value), PunchDefault, QV_CAPS_PUNCH,
                              "we found an unsupported value for PunchDefault: '%s'");
    }
    if (is(u"TSecurePrint")) {
        // Kept in the object and not in caps, where just the flag shows that secure print exists.
        // HandleAdvancedCapabilities compares this text with the PIN it sent.
        m_strSecurePrint = value;
        AddAvailable(*caps, QV_CAPS_SECUREPRINT);
        return FALSE;
    }
    QV_TRACE(4, "CPrintTicket::MapValueToCapabilities", "we found a value for an unknown target: '%s'", placeholder);
    return FALSE;
}

// Works on a new CPrintTicket for each call, so no printer definition or secure-print text carries
// over from one printer to the next.
BOOL CPrintTicketTranslation::GetAdvancedCaps(LPCWSTR printerName, CParamSet* caps, CString customMapperFile)
{
    CPrintTicket ticket;
    return ticket.GetAdvancedCaps(printerName, caps, customMapperFile);
}

bool CPrintTicketTranslation::GetDLLFileVersion(DWORD& mostSignificant, DWORD& leastSignificant)
{
    // The storage frees the library again when it goes.
    CPTStorage storage;
    return storage.GetDLLFileVersion(mostSignificant, leastSignificant);
}

// ---- The write direction.
//
// The advanced-options record starts at byte 220 of a DEVMODE whose dmSize is 220 (offsets from that
// start, little-endian, unaligned): 0 "QVEX", 4 version (at least 527), 8 flags, 12 the enciphered PIN
// (96 bytes, 8-byte blocks, ends at its first zero byte), 108 punch index, 109 staple index, 110 staple
// sheet count (4), 114 staple angle (2), 116 binding index, 117 gutter (4), 121 N-up direction index,
// 122 N-up pages index. The driver's private part is at least 1032 bytes and has "QVPD" 8 bytes before
// its end.

namespace {

// Also the one dmSize that HasAdvancedOptions accepts, so that the end of the public part and the
// start of the record are the same byte.
constexpr DWORD kRecordStart = 220;
constexpr DWORD kMinDriverExtra = 1032;
constexpr DWORD kMinRecordVersion = 527;
// A flag says that its field holds a value; without the flag the ticket builders ignore the field,
// whatever its bytes are. CopyCapsToDevmode changes just these bits and keeps others it finds in
// the record.
constexpr DWORD kFlagSecurePrint = 0x1, kFlagPunch = 0x4, kFlagStaple = 0x8, kFlagStapleSheets = 0x10,
                kFlagStapleAngle = 0x20, kFlagBind = 0x40, kFlagBindGutter = 0x80, kFlagNUpPages = 0x100,
                kFlagNUpDirection = 0x200;
// Counted in UTF-16 units after decoding, whereas the 96 bytes of the record hold UTF-8.
constexpr int kMaxPinChars = 64;
constexpr DWORD kPinDelta = 0x9E3779B9;
constexpr int kPinCycles = 32;

// The PIN key is made at run time from constants of the driver pair, so the four words never stand
// together in the program's data.
void PinKey(DWORD key[4])
{
    // Each word mixes a part with the next one, the last wrapping round to the first, and with a
    // multiple of a constant in unsigned arithmetic. Whoever writes the record must arrive at the
    // same four words, so a change on one side alone makes the PINs unreadable.
    constexpr DWORD kParts[4] = {0x51A7E3C9, 0x0B6D2F84, 0x7C19A45E, 0x2E8F60D3};
    for (int i = 0; i < 4; ++i) key[i] = kParts[i] ^ (kParts[(i + 1) % 4] >> 3) ^ (0x01000193u * (i + 1));
}

// The way back from a stored index to its keyword. The index comes from a byte of a job's DEVMODE
// and can be any value, so callers have to expect null.
template <std::size_t N>
const Keyword* KeywordAt(const Keyword (&table)[N], int index)
{
    for (const Keyword& k : table) {
        if (k.index == index) return &k;
    }
    return nullptr;
}

std::string Attr(const std::string& text)
{
    // Option names come from the tables or the printerdef; quotes and markup are written as references.
    std::string out;
    for (char c : text) {
        // The single quote needs no reference, because the builders put attribute values in double
        // quotes. Going byte by byte is right for UTF-8: the bytes of a multi-byte character are
        // all above 127 and cannot equal one of these four.
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

// A complete, empty element that is handed to the database together with the user's ticket.
// kFixedHeader has the same namespaces but stops before its closing bracket, so that further
// declarations can be appended.
constexpr const char16_t* kWellKnownHeader =
    u"<psf:PrintTicket xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\" "
    u"xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
    u"xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" "
    u"xmlns:psk=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords\"/>";
constexpr const char* kFixedHeader =
    "<psf:PrintTicket xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:psk=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords\" version=\"1\"";

// The prefixes the fixed header declares itself.
std::vector<CString> WellKnownPrefixes() { return {u"psf", u"xsi", u"xsd", u"xs", u"psk"}; }

// Texts that held a PIN are overwritten before they are freed.
void Wipe(std::string& text)
{
    // clear alone would set the length to zero and leave the characters in the buffer.
    std::fill(text.begin(), text.end(), '\0');
    text.clear();
}

}  // namespace

// Recognises and reads the options record; TRUE means that it is there, even when no flag is set.
// flags and sharesMask are reset first and so are defined after a failure too, while options is
// written on success alone. Each of the three may be null.
BOOL CPrintTicket::HasAdvancedOptions(const DEVMODEW* devMode, DWORD size, DWORD mask, DWORD* flags, BOOL* sharesMask,
                                      AdvancedOptions* options)
{
    if (flags != nullptr) *flags = 0;
    if (sharesMask != nullptr) *sharesMask = FALSE;
    // The size has to cover dmDriverExtra before that field may be read.
    if (devMode == nullptr || size < offsetof(DEVMODEW, dmDriverExtra) + sizeof(WORD)) return FALSE;
    const DWORD extra = devMode->dmDriverExtra;
    if (devMode->dmSize != kRecordStart || extra < kMinDriverExtra || size < kRecordStart + extra) return FALSE;
    const BYTE* record = reinterpret_cast<const BYTE*>(devMode) + kRecordStart;
    // With the smallest private part, 1032 bytes, the DEVMODE is 1252 bytes long and QVPD stands
    // at record offset 1024, byte 1244 of the whole. The extent was checked just before, so this
    // and the fixed offsets up to 122 lie inside the buffer.
    if (std::memcmp(record + extra - 8, "QVPD", 4) != 0 || std::memcmp(record, "QVEX", 4) != 0) return FALSE;
    AdvancedOptions o;
    o.version = LoadLe32(record + 4);
    if (o.version < kMinRecordVersion) return FALSE;
    o.flags = LoadLe32(record + 8);
    std::memcpy(o.pin, record + 12, sizeof o.pin);
    o.punch = record[108];
    o.staple = record[109];
    // Offsets 110 and 117 are no multiples of 4, so these numbers go through LoadLe32 and not
    // through a DWORD pointer.
    o.stapleSheets = LoadLe32(record + 110);
    o.stapleAngle = LoadLe16(record + 114);
    o.bind = record[116];
    o.bindGutter = LoadLe32(record + 117);
    o.nupDirection = record[121];
    o.nupPages = record[122];
    if (flags != nullptr) *flags = o.flags;
    if (sharesMask != nullptr) *sharesMask = (o.flags & mask) != 0;
    if (options != nullptr) *options = o;
    return TRUE;
}

// Builds the whole ticket text from the sections. As &= calls every builder whatever the earlier
// ones returned, an unknown staple option does not keep the punch or PIN section out. FALSE then
// says that some option was not understood, and ticket is filled all the same.
BOOL CPrintTicket::BuildDeltaTicketText(LPCWSTR printerName, const AdvancedOptions& options,
                                        const CString& customMapperFile, std::string& ticket, const CString& userTicket)
{
    LoadPrinterDef(printerName, customMapperFile);
    std::string text;
    BOOL understood = BuildDeltaTicketHeader(text, userTicket);
    understood &= BuildDeltaTicketStaple(options, text);
    understood &= BuildDeltaTicketBind(options, text);
    understood &= BuildDeltaTicketPunch(options, text);
    understood &= BuildDeltaTicketNUp(options, text);
    understood &= BuildDeltaTicketSecurePrint(options, text);
    text += "</psf:PrintTicket>\n";
    // The printerdef's replacers rename the features in the delta ticket as in the templates.
    ticket = WideString2UTF8(m_database.AdjustMapper(CString(platform::Utf8ToUtf16(text))));
    Wipe(text);
    return understood;
}

BOOL CPrintTicket::BuildDeltaTicketHeader(std::string& ticket, const CString& userTicket)
{
    ticket += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    CString adjusted;
    // The user's ticket shows which namespaces the driver works with, so a header made from it is
    // preferred; an empty answer falls back to the fixed one. Either header has to leave its
    // element open, because BuildDeltaTicketText appends the closing tag.
    if (!userTicket.IsEmpty()) adjusted = m_database.GetHeaderWithAdjustedNamespaces(userTicket, kWellKnownHeader);
    if (!adjusted.IsEmpty()) {
        ticket += WideString2UTF8(adjusted) + "\n";
        return TRUE;
    }
    ticket += kFixedHeader;
    // The prefixes the fixed header already declares are named so that they can be left out:
    // declaring a prefix twice on one element is not well-formed XML.
    ticket += WideString2UTF8(m_database.GetNamespaceDeclarations(WellKnownPrefixes()));
    ticket += ">\n";
    return TRUE;
}

namespace {
// The option's name for the delta ticket: the table's keyword in the driver's own name.
template <std::size_t N>
bool OptionName(const CPTDatabase& db, const Keyword (&table)[N], int index, const char16_t* placeholder,
                std::string& name)
{
    // An index the table does not have gives false and leaves name as it was, so the caller has to
    // test the result before it uses the name.
    const Keyword* k = KeywordAt(table, index);
    if (k == nullptr) return false;
    name = Attr(CPrintTicket::WideString2UTF8(db.AdjustOption(placeholder, k->name, FALSE)));
    return true;
}
}  // namespace

// A missing staple flag means nothing to write and counts as success. An unknown index drops the
// whole feature together with sheet count and angle, since those are properties inside the option.
// Index 5 gives psk:StapleDualLeft unless the printer definition has another name for it.
BOOL CPrintTicket::BuildDeltaTicketStaple(const AdvancedOptions& o, std::string& ticket)
{
    if ((o.flags & kFlagStaple) == 0) return TRUE;
    std::string name;
    if (!OptionName(m_database, kStaples, o.staple, u"TStapleDefault", name)) {
        QV_TRACE(1, "CPrintTicket::BuildDeltaTicketStaple", "Unknown option for stapling: %d", o.staple);
        return FALSE;
    }
    ticket += "<psf:Feature name=\"psk:JobStapleAllDocuments\"><psf:Option name=\"" + name + "\">";
    if ((o.flags & kFlagStapleSheets) != 0) {
        ticket += "<psf:ScoredProperty name=\"psk:SheetCapacity\"><psf:Value xsi:type=\"xsd:integer\">" +
                  std::to_string(o.stapleSheets) + "</psf:Value></psf:ScoredProperty>";
    }
    if ((o.flags & kFlagStapleAngle) != 0) {
        ticket += "<psf:ScoredProperty name=\"psk:Angle\"><psf:Value xsi:type=\"xsd:integer\">" +
                  std::to_string(o.stapleAngle) + "</psf:Value></psf:ScoredProperty>";
    }
    ticket += "</psf:Option></psf:Feature>\n";
    return TRUE;
}

// The gutter is a parameter of its own beside the feature, yet it is written only after a known
// binding: a gutter flag without the binding flag has no effect.
BOOL CPrintTicket::BuildDeltaTicketBind(const AdvancedOptions& o, std::string& ticket)
{
    if ((o.flags & kFlagBind) == 0) return TRUE;
    std::string name;
    if (!OptionName(m_database, kBindings, o.bind, u"TBindDefault", name)) {
        QV_TRACE(1, "CPrintTicket::BuildDeltaTicketBind", "Unknown option for binding: %d", o.bind);
        return FALSE;
    }
    ticket += "<psf:Feature name=\"psk:JobBindAllDocuments\"><psf:Option name=\"" + name + "\"/></psf:Feature>\n";
    if ((o.flags & kFlagBindGutter) != 0) {
        ticket += "<psf:ParameterInit name=\"psk:JobBindAllDocumentsGutter\"><psf:Value xsi:type=\"xsd:integer\">" +
                  std::to_string(o.bindGutter) + "</psf:Value></psf:ParameterInit>\n";
    }
    return TRUE;
}

// Index 0, psk:None, is a valid choice and is written as such. That differs from a missing flag,
// which puts nothing into the delta and so leaves the setting of the user's ticket alone.
BOOL CPrintTicket::BuildDeltaTicketPunch(const AdvancedOptions& o, std::string& ticket)
{
    if ((o.flags & kFlagPunch) == 0) return TRUE;
    std::string name;
    if (!OptionName(m_database, kPunches, o.punch, u"TPunchDefault", name)) {
        QV_TRACE(1, "CPrintTicket::BuildDeltaTicketPunch", "Unknown option for punching: %d", o.punch);
        return FALSE;
    }
    ticket += "<psf:Feature name=\"psk:JobHolePunch\"><psf:Option name=\"" + name + "\"/></psf:Feature>\n";
    return TRUE;
}

BOOL CPrintTicket::BuildDeltaTicketNUp(const AdvancedOptions& o, std::string& ticket)
{
    // Either flag is enough to open the feature: the page count is an option of it and the
    // direction a feature nested inside it.
    if ((o.flags & (kFlagNUpPages | kFlagNUpDirection)) == 0) return TRUE;
    BOOL understood = TRUE;
    ticket += "<psf:Feature name=\"psk:JobNUpAllDocumentsContiguously\">";
    if ((o.flags & kFlagNUpPages) != 0) {
        // Read by the stored index, not by the page count: 3 gives 4 pages and 7 gives 16. Index 0
        // is treated like 1, one page per sheet.
        static constexpr const char* kPages[] = {"1", "1", "2", "4", "6", "8", "9", "16"};
        std::string pages;
        if (o.nupPages < std::size(kPages)) {
            pages = kPages[o.nupPages];
        } else {
            QV_TRACE(1, "CPrintTicket::BuildDeltaTicketNUp", "Unknown option for NUP.uSheetsPerPage: %d", o.nupPages);
            understood = FALSE;
        }
        ticket += "<psf:Option><psf:ScoredProperty name=\"psk:PagesPerSheet\"><psf:Value xsi:type=\"xsd:integer\">" +
                  pages + "</psf:Value></psf:ScoredProperty></psf:Option>";
    }
    if ((o.flags & kFlagNUpDirection) != 0) {
        std::string name;
        if (!OptionName(m_database, kDirections, o.nupDirection, u"TNUpDirDefault", name)) {
            QV_TRACE(1, "CPrintTicket::BuildDeltaTicketNUp", "Unknown option for NUp.PresentationDirection: %d",
                     o.nupDirection);
            understood = FALSE;
        }
        ticket += "<psf:Feature name=\"psk:PresentationDirection\"><psf:Option name=\"" + name +
                  "\"/></psf:Feature>";
    }
    ticket += "</psf:Feature>\n";
    return understood;
}

BOOL CPrintTicket::BuildDeltaTicketSecurePrint(const AdvancedOptions& o, std::string& ticket)
{
    if ((o.flags & kFlagSecurePrint) == 0) return TRUE;
    // One byte longer than the 96 bytes of the record, so a zero follows the text even when all 12
    // blocks are full.
    BYTE plain[sizeof o.pin + 1] = {};
    std::size_t length = 0;
    for (std::size_t at = 0; at + 8 <= sizeof o.pin; at += 8) {
        DWORD block[2] = {LoadLe32(o.pin + at), LoadLe32(o.pin + at + 4)};
        DecipherPinBlock(block);
        StoreLe32(plain + at, block[0]);
        StoreLe32(plain + at + 4, block[1]);
        // The text ends at the first zero byte, and blocks after it are not deciphered. For the
        // PIN 1234 the first block has its zero at position 4, so length is 4. For 12345678 the
        // first block has none and length becomes 8; the second block then begins with a zero and
        // length stays 8.
        const void* zero = std::memchr(plain + at, 0, 8);
        if (zero != nullptr) {
            length = static_cast<const BYTE*>(zero) - plain;
            break;
        }
        length = at + 8;
    }
    std::u16string pin = platform::Utf8ToUtf16(std::string(reinterpret_cast<const char*>(plain), length));
    if (pin.size() > kMaxPinChars) pin.resize(kMaxPinChars);
    // Kept for HandleAdvancedCapabilities, which expects the merged ticket to give back this text,
    // already cut to 64 units.
    m_strPIN = CString(pin);
    std::string value = Attr(WideString2UTF8(m_strPIN));
    for (const char* name : {"ns0000:JobSimpleSecurePrint", "psk:JobQVSecurePrint"}) {
        ticket += std::string("<psf:ParameterInit name=\"") + name + "\"><psf:Value xsi:type=\"xsd:string\">" + value +
                  "</psf:Value></psf:ParameterInit>\n";
    }
    std::fill(std::begin(plain), std::end(plain), BYTE{0});
    std::fill(value.begin(), value.end(), '\0');
    return TRUE;
}

std::string CPrintTicket::WideString2UTF8(const CString& text) { return platform::Utf16ToUtf8(text.Str()); }

// Undoes EncipherPinBlock. sum starts at the value the other method ends with, 0x9E3779B9 * 32 =
// 0xC6EF3720 in 32 bits, and the steps run backwards, v1 before v0. Both rely on unsigned 32-bit
// wrap-around, so the variables have to stay DWORD.
void CPrintTicket::DecipherPinBlock(DWORD block[2])
{
    DWORD key[4];
    PinKey(key);
    DWORD v0 = block[0], v1 = block[1], sum = kPinDelta * kPinCycles;
    for (int i = 0; i < kPinCycles; ++i) {
        v1 -= (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + key[(sum >> 11) & 3]);
        sum -= kPinDelta;
        v0 -= (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + key[sum & 3]);
    }
    block[0] = v0;
    block[1] = v1;
}

// Enciphers one 8-byte block with XTEA in 32 cycles. The low two bits of sum choose the key word
// for v0; then sum advances, and its bits 11 and 12 choose the word for v1. In the first cycle
// these are words 0 and 3. A change here has to be mirrored in DecipherPinBlock.
void CPrintTicket::EncipherPinBlock(DWORD block[2])
{
    DWORD key[4];
    PinKey(key);
    DWORD v0 = block[0], v1 = block[1], sum = 0;
    for (int i = 0; i < kPinCycles; ++i) {
        v0 += (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + key[sum & 3]);
        sum += kPinDelta;
        v1 += (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + key[(sum >> 11) & 3]);
    }
    block[0] = v0;
    block[1] = v1;
}

// ---- Applying a job's options to the printer's DEVMODE through the print ticket API.

namespace {

// Ends the current operation from any helper: the public methods below catch the CStdException,
// trace its text and return FALSE.
[[noreturn]] void Raise(const char* text) { throw CStdException(std::runtime_error(text)); }

// The bytes a DEVMODE claims (dmSize + dmDriverExtra), or 0 when it cannot be read within `size`.
DWORD DevModeExtent(const DEVMODEW* devMode, DWORD size)
{
    // The buffer must reach past dmDriverExtra before the two sizes are read; then dmSize must
    // reach past dmFields, and the claimed total must fit. A dmSize of 220 with 1032 private bytes
    // gives 1252, but 0 when the buffer has just 1000 bytes.
    if (devMode == nullptr || size < offsetof(DEVMODEW, dmDriverExtra) + sizeof(WORD)) return 0;
    const DWORD extent = static_cast<DWORD>(devMode->dmSize) + devMode->dmDriverExtra;
    if (devMode->dmSize < offsetof(DEVMODEW, dmFields) + sizeof(DWORD) || extent > size) return 0;
    return extent;
}

// Raises instead of returning null, so callers use the stream without a test. TRUE has the memory
// freed together with the stream.
StreamPtr NewStream(const char* failure)
{
    IStream* raw = nullptr;
    if (CreateStreamOnHGlobal(nullptr, TRUE, &raw) != S_OK || raw == nullptr) Raise(failure);
    return StreamPtr(raw);
}

// A stream has one position for writing and reading; without this, the next reader would begin
// behind what was just written and find nothing.
void Rewind(IStream* stream) { stream->Seek(LARGE_INTEGER{0}, STREAM_SEEK_SET, nullptr); }

// An error text of the print ticket API, freed by its owner.
class CErrorText {
public:
    CErrorText() = default;
    CErrorText(const CErrorText&) = delete;
    CErrorText& operator=(const CErrorText&) = delete;
    ~CErrorText() { SysFreeString(m_text); }
    // Frees the previous text before it gives out the address, so that one object can serve the
    // merge and then the conversion without losing the first text.
    BSTR* Out()
    {
        SysFreeString(m_text);
        m_text = nullptr;
        return &m_text;
    }
    CString Text() const { return m_text == nullptr ? CString() : CString(m_text); }

private:
    BSTR m_text = nullptr;
};

// A DEVMODE the print ticket API allocated.
struct ApiMemoryRelease {
    // Memory from the API has to go back through PTReleaseMemory and not through delete.
    // unique_ptr leaves the call out for a null pointer.
    void operator()(DEVMODEW* devMode) const { ThePTWrapper().PTReleaseMemory(devMode); }
};
using ApiDevMode = std::unique_ptr<DEVMODEW, ApiMemoryRelease>;

// A ticket as the trace may show it: every string value hidden (a secure-print PIN is one), and the PIN
// itself wherever else it stands.
std::string Traceable(std::string ticket, const std::string& pin)
{
    for (std::size_t at = ticket.find("<psf:Value"); at != std::string::npos; at = ticket.find("<psf:Value", at + 1)) {
        const std::size_t tagEnd = ticket.find('>', at);
        if (tagEnd == std::string::npos) break;
        // Empty elements and values of other types stay readable, so numbers such as a sheet count
        // still help in the trace. The type is recognised by its local name, whatever prefix the
        // driver bound to the schema namespace.
        if (ticket.compare(tagEnd - 1, 1, "/") == 0 || ticket.substr(at, tagEnd - at).find(":string\"") == std::string::npos) {
            continue;
        }
        const std::size_t close = ticket.find("</psf:Value>", tagEnd);
        // Without an end tag nothing shows where the value stops, so the rest of the text is cut
        // off.
        if (close == std::string::npos) {
            ticket.erase(tagEnd + 1);
            break;
        }
        ticket.replace(tagEnd + 1, close - tagEnd - 1, "HIDDEN");
    }
    // An empty PIN would be found at every position, hence the test. The search goes on 6
    // characters later, the length of HIDDEN, so that a PIN such as D is not found again inside
    // its own replacement.
    if (!pin.empty()) {
        for (std::size_t at = ticket.find(pin); at != std::string::npos; at = ticket.find(pin, at + 6)) {
            ticket.replace(at, pin.size(), "HIDDEN");
        }
    }
    return ticket;
}

// The stream's text without taking the caller's reference.
std::string StreamText(IStream* stream)
{
    // Returns an empty text for a failure as well as for an empty stream. After a read the
    // position is back at the start, so the stream can go straight to the next API call.
    std::string text;
    ULARGE_INTEGER end{};
    if (stream->Seek(LARGE_INTEGER{0}, STREAM_SEEK_END, &end) != S_OK || end.QuadPart > CPrintTicket::kMaxDocumentBytes) {
        return text;
    }
    Rewind(stream);
    text.resize(static_cast<std::size_t>(end.QuadPart));
    ULONG got = 0;
    if (!text.empty() && stream->Read(text.data(), static_cast<ULONG>(text.size()), &got) != S_OK) got = 0;
    // Cut to the bytes that really arrived, which is none after a failed read.
    text.resize(got);
    Rewind(stream);
    return text;
}

}  // namespace

// Writes the delta ticket and leaves its stream at the start for the merge. Trouble with that
// stream is raised, whereas an option that was not understood gives FALSE with the rest of the
// ticket in place.
BOOL CPrintTicket::BuildDeltaTicketStream(LPCWSTR printerName, const AdvancedOptions& options,
                                          const CString& customMapperFile, IStream* delta, IStream* user)
{
    if (delta == nullptr) Raise("Stream error");
    CString userTicket;
    // The user's ticket is read for its header alone. When it cannot be read, its text stays empty
    // and the fixed header is used.
    if (user != nullptr) {
        // The reading takes a reference, which the caller keeps for the merge.
        user->AddRef();
        const CString errorText(platform::Utf8ToUtf16(platform::Sprintf(
            "could not access printer print ticket for header extraction after applying to printer <%s>",
            platform::Utf16ToUtf8(printerName == nullptr ? u"" : printerName).c_str())));
        if (!GetCStringFromIStream(user, errorText, userTicket)) userTicket.Empty();
    }
    std::string text;
    const BOOL understood = BuildDeltaTicketText(printerName, options, customMapperFile, text, userTicket);
    ULONG written = 0;
    const HRESULT hr = delta->Write(text.data(), static_cast<ULONG>(text.size()), &written);
    // A stream may take fewer bytes than it was given, so the count is compared as well as the
    // result code.
    const bool whole = SUCCEEDED(hr) && written == text.size();
    Wipe(text);
    if (!whole) {
        QV_TRACE(1, "CPrintTicket::BuildDeltaTicketStream", "Could not write ticketstring to stream? Ticket:\n%s", "Hidden");
        Raise("Stream error");
    }
    Rewind(delta);
    return understood;
}

// Applies a job's options to the printer's DEVMODE: the printer's settings become a ticket, the
// delta from the job's record is merged into it, and the result is converted back. The merged
// ticket is also read to learn what the printer accepted, which fills m_mergedCaps and gives the
// PIN to compare. TRUE also covers a job with nothing to apply. After FALSE the DEVMODE may still
// hold the options that were understood.
BOOL CPrintTicket::HandleAdvancedCapabilities(LPCWSTR printerName, const DEVMODEW* jobDevMode, DWORD jobDevModeSize,
                                              const CString& customMapperFile, DEVMODEW* printerDevMode,
                                              DWORD printerDevModeSize)
{
    // The object may be used for several jobs, so a call begins without the PIN, the returned text
    // and the options of the one before. m_nFlag stays 1 unless the PIN comparison further down
    // fails.
    m_strPIN.Empty();
    m_strSecurePrint.Empty();
    m_nFlag = 1;
    m_mergedCaps = std::make_unique<CParamSet>();
    AdvancedOptions options;
    DWORD flags = 0;
    if (printerName == nullptr || printerName[0] == u'\0' ||
        !HasAdvancedOptions(jobDevMode, jobDevModeSize, 0, &flags, nullptr, &options)) {
        return TRUE;
    }
    const DWORD printerExtent = DevModeExtent(printerDevMode, printerDevModeSize);
    if (printerExtent == 0) {
        QV_TRACE(1, "CPrintTicket::HandleAdvancedCapabilities", "no printer DEVMODE to apply the advanced settings to for '%s'",
                 printerName);
        return FALSE;
    }
    CPTWrapper& api = ThePTWrapper();
    if (api.Connect() != 0) {
        // A record without flags asks for nothing, so the missing API changes nothing for this
        // job.
        if (flags == 0) return TRUE;
        // The job asks for finishing (perhaps for a PIN) that cannot be given: it must not print as if given.
        QV_TRACE(1, "CPrintTicket::HandleAdvancedCapabilities",
                 "print ticket API not available: advanced settings cannot be applied to printer '%s'", printerName);
        return FALSE;
    }
    BOOL result = TRUE;
    // Declared outside the try block, so that the wipes at the end still reach both texts after a
    // caught exception.
    std::string deltaText;
    std::string pin;
    try {
        CProvider provider;
        if (!provider.Open(printerName)) {
            QV_TRACE(1, "CPrintTicket::HandleAdvancedCapabilities", "PTOpenProvider failed for '%s'", printerName);
            return FALSE;
        }
        StreamPtr delta = NewStream("Could not create stream for new print ticket!");
        StreamPtr user = NewStream("Could not create stream for user print ticket!");
        StreamPtr merged = NewStream("Could not create stream for result print ticket!");
        HRESULT hr = api.PTConvertDevModeToPrintTicket(provider.Get(), printerExtent, printerDevMode, kPTJobScope,
                                                       user.get());
        if (hr != S_OK) {
            QV_TRACE(1, "CPrintTicket::HandleAdvancedCapabilities",
                     "printer '%s' could not create XML print ticket from devmode (error 0x%x)", printerName,
                     static_cast<DWORD>(hr));
            Raise("Error in PTConvertDevModeToPrintTicket");
        }
        // An option that was not understood makes the result FALSE but does not stop the merge, so
        // the others are still applied. Building the delta read the user's ticket and moved its
        // position, hence the rewind that follows.
        if (!BuildDeltaTicketStream(printerName, options, customMapperFile, delta.get(), user.get())) result = FALSE;
        Rewind(user.get());
        pin = WideString2UTF8(m_strPIN);
        deltaText = StreamText(delta.get());

        CErrorText error;
        hr = api.PTMergeAndValidatePrintTicket(provider.Get(), user.get(), delta.get(), kPTJobScope, merged.get(),
                                               error.Out());
        // A resolved conflict is a success: the ticket was changed to make it valid. Results other
        // than the two success codes are errors, the wrapper's positive 6 among them.
        if (hr == S_PT_CONFLICT_RESOLVED) {
            QV_TRACE(4, "CPrintTicket::HandleAdvancedCapabilities",
                     "Warning. There had conflicts to be resolved for printer '%s'. Error: '%s'", printerName, error.Text());
        } else if (hr != S_PT_NO_CONFLICT) {
            QV_TRACE(1, "CPrintTicket::HandleAdvancedCapabilities",
                     "Error when merging print tickets for printer '%s'. Error: 0x%x (msg: '%s') GetLastError: 0x%x",
                     printerName, static_cast<DWORD>(hr), error.Text(), GetLastError());
            QV_TRACE(4, "CPrintTicket::HandleAdvancedCapabilities", "Ticket to be merged:\n%s",
                     Traceable(deltaText, pin).c_str());
            Raise("Error when merging print tickets");
        }
        Rewind(merged.get());
        ULONG newSize = 0;
        PDEVMODEW newRaw = nullptr;
        hr = api.PTConvertPrintTicketToDevMode(provider.Get(), merged.get(), kUserDefaultDevmode, kPTJobScope, &newSize,
                                               &newRaw, error.Out());
        // Owned at once, so that a raise below still releases the memory, and does so before the
        // provider is closed.
        ApiDevMode newDevMode(newRaw);
        std::string mergedText = StreamText(merged.get());
        if (hr != S_OK || newDevMode == nullptr) {
            QV_TRACE(1, "CPrintTicket::HandleAdvancedCapabilities",
                     "Error when converting merged print tickets to DEVMODE for printer '%s'. Error: '%s'", printerName,
                     error.Text());
            QV_TRACE(4, "CPrintTicket::HandleAdvancedCapabilities", "Merged ticket:\n%s", Traceable(mergedText, pin).c_str());
            Wipe(mergedText);
            Raise("Error converting print ticket to DEVMODE");
        }

        // What the printer made of the ticket, read back as the ticket pass reads a printer's ticket.
        m_strSecurePrint.Empty();
        // Uses the printer definition that building the delta has selected. When the text does not
        // parse, m_strSecurePrint stays empty: a job with a PIN is then refused by the next test,
        // while one without a PIN goes on.
        if (!ParseAndMapXML(CString(platform::Utf8ToUtf16(mergedText)), m_database.GetTicketMapper(),
                            m_mergedCaps.get())) {
            QV_TRACE(1, "CPrintTicket::HandleAdvancedCapabilities",
                     "XML parsing error for print ticket after applying to printer '%s'", printerName);
        }
        Wipe(mergedText);
        // Without a PIN in the job or the ticket both texts are empty and equal. A PIN has to come
        // back unchanged; otherwise the method ends here, before the DEVMODE is touched, and the
        // job does not pass as protected. This return bypasses the wipes at the end and so does
        // them itself.
        if (m_strPIN != m_strSecurePrint) {
            m_nFlag = 0;
            QV_TRACE(1, "CPrintTicket::HandleAdvancedCapabilities", "PIN code was not accepted");
            Wipe(deltaText);
            Wipe(pin);
            return FALSE;
        }

        // Only the driver's private part is taken, and only into a private part that can hold it.
        const DWORD newExtent = DevModeExtent(newDevMode.get(), newSize);
        // The printer's dmDriverExtra stays as it is. With 2000 private bytes there and 1800 new
        // ones, 1800 are copied and the last 200 keep their old content; with 2200 new ones
        // nothing is copied and the result is FALSE.
        if (newExtent == 0 || printerDevMode->dmDriverExtra < newDevMode->dmDriverExtra) {
            QV_TRACE(1, "CPrintTicket::HandleAdvancedCapabilities",
                     "Advanced settings could not be applied! PrintTicket-Devmode and original printer-devmode do not "
                     "have the same size! (ticket-size: %d  original size: %d)",
                     newExtent == 0 ? newSize : newExtent, printerExtent);
            result = FALSE;
        } else {
            // Each side finds its private part behind its own dmSize, since the two public parts
            // may differ in length.
            std::memcpy(reinterpret_cast<BYTE*>(printerDevMode) + printerDevMode->dmSize,
                        reinterpret_cast<const BYTE*>(newDevMode.get()) + newDevMode->dmSize, newDevMode->dmDriverExtra);
        }
    } catch (const CStdException& e) {
        QV_TRACE(1, "CPrintTicket::HandleAdvancedCapabilities", "exception in HandleAdvancedCapabilities: '%S'",
                 e.GetMessage());
        result = FALSE;
    } catch (const std::exception& e) {
        QV_TRACE(1, "CPrintTicket::HandleAdvancedCapabilities", "unknown-exception in HandleAdvancedCapabilities (%s)",
                 e.what());
        result = FALSE;
    }
    Wipe(deltaText);
    Wipe(pin);
    return result;
}

// ---- The virtual driver's side.

BOOL CPrintTicket::InitQVPMFromCaps(LPCWSTR printerName, const CPrinterCapabilities& caps, DEVMODEW* devMode,
                                    DWORD devModeSize)
{
    // Stores the set in two places: the defaults in a DEVMODE, the offered masks and limits in the
    // printer's data. A DEVMODE from the caller is changed in place and not sent to the printer.
    // Without one, the printer's current DEVMODE is fetched, changed and set back as the default.
    // The printer data is written in both cases, after the DEVMODE.
    try {
        CPrinterHandle printer;
        // Full access is asked for because setting the default DEVMODE and writing printer data
        // need administrative rights on the printer.
        if (printerName == nullptr || !printer.Open(nullptr, printerName, PRINTER_ALL_ACCESS)) {
            QV_TRACE(1, "CPrintTicket::InitQVPMFromCaps", "OpenPrinter '%s' failed with error %u.",
                     printerName == nullptr ? u"" : printerName, GetLastError());
            Raise("OpenPrinter failed");
        }
        std::unique_ptr<BYTE[]> current;
        DEVMODEW* target = devMode;
        DWORD size = devModeSize;
        if (target == nullptr) {
            if (!GetCurrentlySetDevMode(printerName, printer.GetHandle(), current)) Raise("Could not get user devmode");
            target = reinterpret_cast<DEVMODEW*>(current.get());
            // GetCurrentlySetDevMode has compared the claimed size with its block, so the claim
            // can serve as the size here. A dmSize that ends before dmFields still gives 0, which
            // CopyCapsToDevmode then refuses.
            size = DevModeExtent(target, static_cast<DWORD>(target->dmSize) + target->dmDriverExtra);
        }
        if (!CopyCapsToDevmode(caps, target, size)) {
            QV_TRACE(1, "CPrintTicket::InitQVPMFromCaps",
                     "Printer '%s' does not have a QVPM-DEVMODE-EX. Can not set advanced capabilities.", printerName);
            Raise("Printer is no (recent) QVPM");
        }
        // Comes after the copy has succeeded, so a printer whose DEVMODE lacks the options record
        // is not written to.
        if (devMode == nullptr && !SetPrinterDefaultDevMode(printerName, printer.GetHandle(), target)) {
            Raise("Could not set user devmode");
        }
        return SetAdvCapsToPrinterData(printer.GetHandle(), caps.GetParamSet());
    } catch (const CStdException& e) {
        QV_TRACE(1, "CPrintTicket::InitQVPMFromCaps", "exception in InitQVPMFromCaps: '%S'", e.GetMessage());
        return FALSE;
    }
}

BOOL CPrintTicket::CopyCapsToDevmode(const CPrinterCapabilities& caps, DEVMODEW* devMode, DWORD devModeSize)
{
    return CopyCapsToDevmode(caps.GetParamSet(), devMode, devModeSize);
}

// Updates an existing record and does not create one: HasAdvancedOptions has to find the markers
// and the version first, which also proves that the offsets used below lie inside the buffer.
BOOL CPrintTicket::CopyCapsToDevmode(const CParamSet& caps, DEVMODEW* devMode, DWORD devModeSize)
{
    using namespace PrinterCaps;
    DWORD flags = 0;
    if (!HasAdvancedOptions(devMode, devModeSize, 0, &flags)) return FALSE;
    BYTE* record = reinterpret_cast<BYTE*>(devMode) + kRecordStart;
    // Starts from the flags found in the record and sets or clears one bit at a time, so bits
    // without a constant here survive.
    const auto flag = [&flags](DWORD bit, bool present) { flags = present ? flags | bit : flags & ~bit; };
    // An absent default clears its flag but leaves the old byte in place, which readers ignore
    // without the flag. A StapleDefault of 5 puts 5 at offset 109 and sets 0x8.
    const auto byteField = [&](const PrinterCapRecord& r, int at, DWORD bit) {
        const bool present = caps.HasInt8(r.tag);
        if (present) record[at] = static_cast<BYTE>(caps.GetInt8(r.tag, 0));
        flag(bit, present);
    };
    const auto dwordField = [&](const PrinterCapRecord& r, int at, DWORD bit) {
        const bool present = caps.HasInt32(r.tag);
        if (present) StoreLe32(record + at, static_cast<DWORD>(caps.GetInt32(r.tag, 0)));
        flag(bit, present);
    };
    // The offsets repeat those that HasAdvancedOptions reads, so the two lists have to change
    // together.
    byteField(PunchDefault, 108, kFlagPunch);
    byteField(StapleDefault, 109, kFlagStaple);
    dwordField(StapleMax, 110, kFlagStapleSheets);
    const bool angle = caps.HasInt16(StapleAngle.tag);
    if (angle) StoreLe16(record + 114, static_cast<WORD>(caps.GetInt16(StapleAngle.tag, 0)));
    flag(kFlagStapleAngle, angle);
    byteField(BindDefault, 116, kFlagBind);
    dwordField(BindGutterDefault, 117, kFlagBindGutter);
    byteField(NUpDirDefault, 121, kFlagNUpDirection);
    byteField(NUpDefault, 122, kFlagNUpPages);
    // A default for every user carries no PIN, not even an enciphered one.
    flag(kFlagSecurePrint, false);
    std::memset(record + 12, 0, sizeof(AdvancedOptions::pin));
    // Written last, once all the bits are decided, the cleared secure-print bit included.
    StoreLe32(record + 8, flags);
    return TRUE;
}

// Writes the offered masks and limits as named values of the printer. A failure is traced and
// makes the result FALSE, but the remaining values are still tried.
BOOL CPrintTicket::SetAdvCapsToPrinterData(HANDLE printer, const CParamSet& caps)
{
    using namespace PrinterCaps;
    struct Value {
        const char16_t* name;
        const PrinterCapRecord& record;
    };
    // The defaults are missing from this list because CopyCapsToDevmode puts them into the
    // DEVMODE.
    const Value values[] = {{u"PunchCaps", PunchCapabilities}, {u"StapleCaps", StapleCapabilities},
                            {u"StapleMax", StapleMax},         {u"BindCaps", BindCapabilities},
                            {u"BindGutterMin", BindGutterMin}, {u"BindGutterMax", BindGutterMax},
                            {u"NUpPossibilities", NUpPossibilities}, {u"NUpDirection", NUpDirection}};
    const auto set = [printer](const char16_t* name, DWORD value) {
        std::u16string n(name);
        return SetPrinterDataW(printer, n.data(), REG_DWORD, reinterpret_cast<LPBYTE>(&value), sizeof value);
    };
    BOOL result = TRUE;
    // Written in every case: a set without the record stores 0, which offers nothing.
    DWORD rc = set(u"OptionsExCapabilities", GetMask(caps, AvailableCapabilities));
    if (rc != ERROR_SUCCESS) {
        QV_TRACE(1, "CPrintTicket::SetAdvCapsToPrinterData", "SetPrinterData for OptionsExCapabilities failed err=%d", rc);
        result = FALSE;
    }
    for (const Value& v : values) {
        // A record missing from the set deletes its value, so that a mask or limit from an earlier
        // set does not live on.
        if (caps.HasInt32(v.record.tag)) {
            rc = set(v.name, static_cast<DWORD>(caps.GetInt32(v.record.tag, 0)));
        } else {
            std::u16string n(v.name);
            rc = DeletePrinterDataW(printer, n.data());
            // A value that was never written is as good as deleted.
            if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
        }
        if (rc != ERROR_SUCCESS) {
            QV_TRACE(1, "CPrintTicket::SetAdvCapsToPrinterData", "Delete- or SetPrinterData for %s failed err=%d", v.name,
                     rc);
            result = FALSE;
        }
    }
    return result;
}

BOOL CPrintTicket::SetPrinterDefaultDevMode(LPCWSTR printerName, HANDLE printer, DEVMODEW* devMode)
{
    // Level 8 sets the global default of the printer, which holds for users without settings of
    // their own; level 9 would change the calling user's default alone.
    PRINTER_INFO_8W info{devMode};
    if (!SetPrinterW(printer, 8, reinterpret_cast<LPBYTE>(&info), 0)) {
        QV_TRACE(1, "CPrintTicket::SetPrinterDefaultDevMode", "Could not set DEVMODE for printer '%s' (error: %d)",
                 printerName, GetLastError());
        return FALSE;
    }
    return TRUE;
}
