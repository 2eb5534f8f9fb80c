/*
 * Describes a printer as one binary blob, kept in the object's own memory stream: either UTF-16
 * text sections built from driver data or a zlib-compressed PPD file. Request gathers the data,
 * and a flush method writes a 12-byte header with a zero length, then the body, and patches the
 * length last. ExtractPropertyParts reads a finished blob and writes a copy that keeps only the
 * wanted sections. Both sides rely on one section order, so a change to the writing methods needs
 * the same change in the extraction.
 */
#include "printers/PrinterProperty.h"

#include <zlib.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "classlib/Sync.h"
#include "foundation/services/AppServices.h"
#include "foundation/config/Config.h"
#include "foundation/log/DebugLog.h"
#include "foundation/registry/MyReg.h"
#include "foundation/registry/RegKeyEx.h"
#include "foundation/common/LittleEndian.h"
#include "foundation/common/WinHandle.h"
#include "platform/File.h"
#include "platform/Sync.h"
#include "printers/DriverGuard.h"
#include "printers/PrintTicketServices.h"
#include "printers/params/StdException.h"

using Orvalis::QVPairline::Protocol::CStdException;
using Orvalis::System::Types::LoadLe16;
using Orvalis::System::Types::LoadLe32;
using Orvalis::System::Types::StoreLe32;

namespace {

using CPrinterHolder = CWinHandle<HANDLE, ClosePrinter>;
using CDCHolder = CWinHandle<HDC, DeleteDC>;
using CFileHolder = CWinHandle<HANDLE, CloseHandle>;

// Trays, papers, resolutions, comment with location, colour, advanced capabilities, in that order.
// The number goes into the header's second field, where being non-zero keeps a text blob from
// passing as a zipped PPD.
constexpr DWORD kSectionCount = 6;
// Three little-endian 32-bit fields: the length of all that follows the first field, then the
// section count and the duplex mode, or two zeros in the zipped form.
constexpr size_t kHeaderBytes = 12;
// Spelled as single characters so that no closing NUL is counted: sizeof gives 5, and the
// compressed data starts at byte 12 + 5 = 17.
constexpr char kZippedTag[] = {'Q', 'V', 'P', 'P', 'D'};
constexpr size_t kZippedTagBytes = sizeof(kZippedTag);
// Parts a paper's name from its margins and printable size; a paper without margins has no mark.
constexpr char16_t kAreaMark = u'\u00B6';

bool Absent(LPCWSTR text) { return text == nullptr || text[0] == u'\0'; }

// The zipped PPD form: two zero fields after the length, then the tag.
bool IsZippedPPD(const BYTE* bytes, size_t length)
{
    // The length test comes first, so the loads and the tag comparison stay inside the buffer: the
    // shortest blob that can match has 17 bytes.
    return length >= kHeaderBytes + kZippedTagBytes && LoadLe32(bytes + 4) == 0 && LoadLe32(bytes + 8) == 0 &&
           std::equal(kZippedTag, kZippedTag + kZippedTagBytes, bytes + kHeaderBytes);
}

// The path of the PPD file. Only the machine's keys are asked: the file's bytes go to a peer, so no
// user may choose which file that is.
CString ReadPPDFilePath()
{
    CRegKeyExPolicy keys;
    keys.Open(HKEY_LOCAL_MACHINE, QV_REG_POLICY_KEY, KEY_READ);
    keys.Open(HKEY_LOCAL_MACHINE, QV_REG_CLIENT_KEY, KEY_READ);
    CString path;
    // Without the value the path is empty, CreateFileW fails on it and the request for a zipped
    // PPD ends with FALSE.
    if (keys.QueryString(QV_PPD_FILE_VALUE, path) != ERROR_SUCCESS) path.Empty();
    keys.CloseAll();
    return path;
}

// One section of a blob's text: its lines up to the two NULs that close it.
class CSectionReader {
public:
    // Keeps a reference, and Next returns views into the same vector: it has to outlive the reader
    // and stay unchanged while a view is in use.
    explicit CSectionReader(const std::vector<char16_t>& text) : m_text(text) {}

    // The next section's content without its closing NULs; nothing when no data is left. A section
    // that the end of the text cuts short ends there.
    std::optional<std::u16string_view> Next()
    {
        const size_t size = m_text.size();
        if (m_pos >= size) return std::nullopt;
        const std::u16string_view all(m_text.data(), size);
        // For the units A,0,B,0,0 the scan stops at index 3, the first of two adjacent NULs: the
        // content is A,0,B and the next section starts at index 5. Two NULs right at the position
        // give empty content, which is not the same as nullopt: the section exists but has no
        // lines.
        size_t end = m_pos;
        while (end + 1 < size && !(all[end] == u'\0' && all[end + 1] == u'\0')) ++end;
        std::u16string_view content;
        if (end + 1 < size) {
            content = all.substr(m_pos, end - m_pos);
            m_pos = end + 2;
        } else {
            content = all.substr(m_pos);
            // A single NUL at the very end only ends the last line, so A,B,0 gives A,B, just as it
            // would with a full close.
            if (!content.empty() && content.back() == u'\0') content.remove_suffix(1);
            m_pos = size;
        }
        return content;
    }

private:
    const std::vector<char16_t>& m_text;
    size_t m_pos = 0;
};

// Builds the bytes low byte first, whatever the machine's own order. Embedded NULs are written
// like other units, which the multi-line texts need; empty text writes nothing.
void WriteUtf16(CMemFile& file, std::u16string_view text)
{
    std::vector<BYTE> bytes;
    bytes.reserve(text.size() * 2);
    Orvalis::System::Types::CLittleEndianWriter writer(bytes);
    for (char16_t c : text) writer.AppendU16(c);
    if (!bytes.empty()) file.Write(bytes.data(), static_cast<UINT>(bytes.size()));
}

// Expects content without its closing NULs, as CSectionReader returns it. Empty content leaves
// just the two NULs, so the sections after it keep their place.
void WriteSection(CMemFile& file, std::u16string_view content)
{
    WriteUtf16(file, content);
    WriteUtf16(file, std::u16string_view(u"\0\0", 2));
}

// The length leaves out its own 4 bytes: a blob of 36 bytes, the header plus six empty sections of
// 4 bytes each, gets 32. The stream must already hold at least 4 bytes, or the subtraction wraps.
// Call it last: the position is left at the start for the reader, and a further write would
// overwrite the header.
void PatchLengthOf(CMemFile& file)
{
    const ULONGLONG length = file.GetLength();
    BYTE field[4];
    StoreLe32(field, static_cast<DWORD>(length - 4));
    file.SeekToBegin();
    file.Write(field, 4);
    file.SeekToBegin();
}

void Empty(CMemFile& file)
{
    file.SetLength(0);
    file.SeekToBegin();
}

}  // namespace

CPrinterProperty::CPrinterProperty() = default;

CPrinterProperty::~CPrinterProperty() = default;

// Adds no NUL: the caller ends the line with WriteNul and closes the section itself.
void CPrinterProperty::WriteText(std::u16string_view text)
{
    WriteUtf16(*this, text);
}

void CPrinterProperty::WriteNul(int count)
{
    for (int i = 0; i < count; ++i) WriteUtf16(*this, std::u16string_view(u"\0", 1));
}

void CPrinterProperty::CloseSection(bool hasLines)
{
    // After its lines a section needs one more NUL; without lines it is two NULs.
    WriteNul(hasLines ? 1 : 2);
}

void CPrinterProperty::WriteDword(DWORD value)
{
    BYTE bytes[4];
    StoreLe32(bytes, value);
    Write(bytes, 4);
}

void CPrinterProperty::PatchLength()
{
    PatchLengthOf(*this);
}

void CPrinterProperty::Reset()
{
    Empty(*this);
}

// Gathers the driver's data in a local entry and hands over to one of the two flush methods. The
// queries run before the form is chosen, so a non-virtual printer that fails them gets neither
// form. TRUE means a complete blob with the position at its start. FALSE leaves the stream empty,
// except for an absent name, which returns before the stream is touched.
BOOL CPrinterProperty::Request(LPCWSTR printerName, DWORD printerId, BOOL zippedPPD,
                               const PropertyRequestOptions& options)
{
    (void)printerId;
    if (Absent(printerName)) return FALSE;
    QV_TRACE(4, "CPrinterProperty::Request", "Requesting properties for '%s' ...", printerName);
    BOOL ok = FALSE;
    try {
        PrinterPropEntry entry;
        entry.PrinterName = printerName;
        // A non-zero EmptyProps makes the entry virtual: the two property queries are skipped and
        // the supported lists stay empty.
        entry.Virtual = options.EmptyProps != 0 ? 1 : 0;
        QV_TRACE(4, "CPrinterProperty::Request", "Empty printer properties entry created for printer '%s' ...",
                 printerName);
        ok = TRUE;
        if (entry.Virtual == 0) {
            CQVPrinterProps props;
            if (!props.GetPrinterProps(printerName, &entry.Supported.Trays, &entry.Supported.Papers,
                                       &entry.Supported.Resolutions, &entry.DuplexCapable)) {
                QV_TRACE(1, "CPrinterProperty::Request", "GetPrinterProps failed!");
                ok = FALSE;
            } else if (!props.GetPrinterDefaultProps(printerName, &entry.Defaults.Trays, &entry.Defaults.Papers,
                                                     &entry.Defaults.Resolutions, &entry.DuplexMode)) {
                QV_TRACE(1, "CPrinterProperty::Request", "GetPrinterDefaultProps failed!");
                ok = FALSE;
            } else {
                QV_TRACE(4, "CPrinterProperty::Request", "GetPrinterDefaultProps completed.");
            }
        }
        // Has to run before the flush, because WriteAdvancedCaps only turns m_Capabilities into
        // text and queries nothing itself.
        if (ok && options.WantsAdvancedCaps() && !GetAdvancedCapabilities(printerName)) {
            QV_TRACE(1, "CPrinterProperty::Request", "GetAdvancedCapabilities failed!");
            ok = FALSE;
        }
        if (ok) ok = zippedPPD ? flushPrinterPropEntryAsZippedPPD() : flushPrinterPropEntryAsMultiSZString(entry);
    } catch (const std::exception& e) {
        // The stream's own allocation failures (CMemoryException) among them: no partial blob is kept.
        QV_TRACE(1, "CPrinterProperty::Request", "Requesting properties for '%s' failed: %s", printerName, e.what());
        ok = FALSE;
    }
    if (!ok) Reset();
    return ok;
}

// Fills m_Capabilities. FALSE, which fails the whole request, comes back only when the translation
// itself reports failure; an exception from it or an absent service still gives TRUE.
BOOL CPrinterProperty::GetAdvancedCapabilities(LPCWSTR printerName)
{
    Orvalis::QVPairline::Protocol::CParamSet& caps = m_Capabilities.GetParamSet();
    // Set before the translation, so the mask is present as 0 even when there is no translation
    // service.
    caps.SetInt32(PrinterCaps::AvailableCapabilities.tag, 0, 0);
    const CString mapperFile = m_pEnvironment != nullptr ? m_pEnvironment->CopyCustomMapperFile() : CString();
    if (CPrintTicketServices* tickets = GetPrintTicketServices()) {
        try {
            if (!tickets->GetAdvancedCaps(printerName, &caps, mapperFile)) return FALSE;
        } catch (const std::exception& e) {
            // The translation could not even start (its database, say): the printer is described
            // without advanced capabilities rather than not at all.
            const CStdException failure(e);
            QV_TRACE(1, "CPrinterProperty::GetAdvancedCapabilities", "Error during generation of advanced caps: %s",
                     failure.GetMessage());
            // Drops whatever was filled in before the exception, so that no half-made set is sent.
            m_Capabilities.Reset();
        }
    } else {
        QV_TRACE(2, "CPrinterProperty::GetAdvancedCapabilities",
                 "Print ticket translation is not available; no advanced capabilities for printer '%s'.", printerName);
    }
    if (m_pEnvironment != nullptr && m_pEnvironment->PreviewOffersExtendedInterface()) {
        // Read back and combined, so that bits set by the translation survive; after the reset
        // above the fallback 0 is used, and the mask holds the preview bit alone.
        const DWORD mask = static_cast<DWORD>(caps.GetInt32(PrinterCaps::AvailableCapabilities.tag, 0));
        caps.SetInt32(PrinterCaps::AvailableCapabilities.tag, static_cast<int>(mask | QV_CAPS_PREVIEW_EXTENDED), 0);
    }
    return TRUE;
}

// The order of the writes is the format. The helpers for the last three sections write straight
// into the stream, so when one of them fails, the sections already written are thrown away too:
// the caller gets a whole blob or an empty stream.
BOOL CPrinterProperty::flushPrinterPropEntryAsMultiSZString(const PrinterPropEntry& entry)
{
    Reset();
    DWORD duplexMode = entry.DuplexMode;
    // A duplex-capable printer whose mode is 1 is sent as 2, so 1 goes out only for a printer that
    // is not capable. Other modes pass unchanged.
    if (duplexMode == 1 && entry.DuplexCapable != 0) duplexMode = 2;
    // Holds the place of the length, which is known only at the end; PatchLength fills it in.
    WriteDword(0);
    WriteDword(kSectionCount);
    WriteDword(duplexMode);

    // A default is marked only where the driver named one.
    const bool hasDefaultBin = !entry.Defaults.Trays.empty();
    const WORD defaultBin = hasDefaultBin ? entry.Defaults.Trays.front().Bin : 0;
    for (const TrayInfo& tray : entry.Supported.Trays) {
        CString line;
        // With default bin 7 the lines read "*7,Upper" and "4,Lower". Every tray with the
        // default's number gets the star, unlike the papers below.
        line.Format("%s%d,%s", hasDefaultBin && defaultBin == tray.Bin ? u"*" : u"", static_cast<int>(tray.Bin),
                    tray.Name);
        WriteText(line.View());
        WriteNul();
    }
    CloseSection(!entry.Supported.Trays.empty());

    const bool hasDefaultPaper = !entry.Defaults.Papers.IsEmpty();
    const LONG defaultPaper = hasDefaultPaper ? entry.Defaults.Papers[0].Id : 0;
    // Limits the star to the first paper with the default's Id, so a list that repeats an Id still
    // shows one default.
    bool paperMarked = false;
    for (size_t i = 0; i < entry.Supported.Papers.GetCount(); ++i) {
        const PaperInfo& paper = entry.Supported.Papers[i];
        const bool mark = !paperMarked && hasDefaultPaper && defaultPaper == paper.Id;
        paperMarked = paperMarked || mark;
        CString line;
        // A default paper with Id 9, size 2100 by 2970, margins 50 and 50 and printable size 2000
        // by 2870 gives "*9,2100,2970,A4", the area mark, then "50,50,2000,2870".
        line.Format("%s%d,%lu,%lu,%s", mark ? u"*" : u"", static_cast<int>(paper.Id), paper.Width, paper.Height,
                    paper.Name);
        if (paper.HasMargins()) {
            line += kAreaMark;
            line.AppendFormat("%lu,%lu,%lu,%lu", static_cast<DWORD>(paper.MarginLeft), static_cast<DWORD>(paper.MarginTop),
                              static_cast<DWORD>(paper.PrintableWidth), static_cast<DWORD>(paper.PrintableHeight));
        }
        WriteText(line.View());
        WriteNul();
    }
    CloseSection(!entry.Supported.Papers.IsEmpty());

    const CString defaultResolution = entry.Defaults.Resolutions.empty() ? CString() : entry.Defaults.Resolutions.front();
    for (const CString& resolution : entry.Supported.Resolutions) {
        // Compared as text: the star appears only if the default is spelled as in the supported
        // list. A default of "600x600" goes out as "*600x600".
        if (resolution == defaultResolution) WriteText(u"*");
        WriteText(resolution.View());
        WriteNul();
    }
    CloseSection(!entry.Supported.Resolutions.empty());

    if (entry.Virtual != 0) {
        QV_TRACE(4, "CPrinterProperty::flushPrinterPropEntryAsMultiSZString", "No properties for virtual printer available.");
        // Two NULs for each of the three remaining sections. A virtual entry opens no printer, yet
        // its reader still finds all six.
        WriteNul(2 * 3);
        PatchLength();
        return TRUE;
    }

    CPrinterHolder printer;
    {
        // OpenPrinterW takes a non-const string, so it gets a copy of the name.
        std::u16string name(entry.PrinterName.Str());
        HANDLE handle = nullptr;
        if (!OpenPrinterW(name.data(), &handle, nullptr)) {
            QV_TRACE(1, "CPrinterProperty::flushPrinterPropEntryAsMultiSZString", "OpenPrinter '%s' failed with error %u.",
                     entry.PrinterName, GetLastError());
            Reset();
            return FALSE;
        }
        printer = handle;
    }
    // Evaluated from left to right, which puts sections four to six in their order; the first
    // failure skips the rest.
    if (!WriteCommentAndLocation(printer) || !WriteColorInfo(entry.PrinterName, printer) ||
        !WriteAdvancedCaps(entry.PrinterName)) {
        Reset();
        return FALSE;
    }
    PatchLength();
    return TRUE;
}

// Writes the fourth section, the comment on one line and the location on the next. GetPrinterW is
// asked twice: without a buffer for the size, then for the data. The text pointers in the
// structure point into that same buffer, so it has to live until both lines are written.
BOOL CPrinterProperty::WriteCommentAndLocation(HANDLE printer)
{
    if (printer == nullptr) return FALSE;
    DWORD needed = 0;
    // Clears any older error. The size call is expected to fail for want of a buffer, and the
    // check below tells that from a real failure by the error code alone.
    SetLastError(0);
    GetPrinterW(printer, 2, nullptr, 0, &needed);
    const DWORD error = GetLastError();
    if (error != 0 && error != ERROR_INSUFFICIENT_BUFFER && error != ERROR_MORE_DATA) {
        QV_TRACE(1, "CPrinterProperty::WriteCommentAndLocation", "GetPrinter failed with error %u.", error);
        return FALSE;
    }
    // Refuses a size of 0 or one above the limit before memory is allocated for it.
    if (needed < 1 || needed > PrinterPropLimits::kMaxPrinterInfoBytes) {
        QV_TRACE(1, "CPrinterProperty::WriteCommentAndLocation", "GetPrinter returned invalid printer info size %d.",
                 needed);
        return FALSE;
    }
    const DWORD size = needed + PrinterPropLimits::kInfoSpareBytes;
    // Zero-filled and larger than the reported size by the spare bytes, so whatever the second
    // call leaves unwritten reads as NULs.
    std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[size]());
    if (!buffer) {
        QV_TRACE(1, "CPrinterProperty::WriteCommentAndLocation", "Allocation of %u bytes failed.", needed);
        return FALSE;
    }
    if (!GetPrinterW(printer, 2, buffer.get(), size, &needed)) {
        QV_TRACE(1, "CPrinterProperty::WriteCommentAndLocation", "GetPrinter failed with error %u.", GetLastError());
        return FALSE;
    }
    const auto* info = reinterpret_cast<const PRINTER_INFO_2W*>(buffer.get());
    // A line is never empty: an empty one would close the section.
    WriteText(Absent(info->pComment) ? std::u16string_view(u" ") : std::u16string_view(info->pComment));
    WriteNul();
    WriteText(Absent(info->pLocation) ? std::u16string_view(u" ") : std::u16string_view(info->pLocation));
    // The first NUL ends the location, the second closes the section.
    WriteNul(2);
    return TRUE;
}

// Turns the outcome of ReadDriverDevMode into TRUE, or into a trace and FALSE. A caller should use
// devMode only after TRUE.
BOOL CPrinterProperty::GetUserDevMode(LPCWSTR printerName, HANDLE printer, CDevModeBuffer& devMode)
{
    if (Absent(printerName) || printer == nullptr) return FALSE;
    const DriverDevModeRead read = ReadDriverDevMode(printer, printerName, devMode);
    switch (read.status) {
    case DriverDevModeRead::Ok: return TRUE;
    case DriverDevModeRead::BadSize:
        if (read.size > 0) {
            QV_TRACE(1, "CPrinterProperty::GetUserDevMode", "DocumentProperties returned unrealistic size %d.", read.size);
        } else {
            QV_TRACE(1, "CPrinterProperty::GetUserDevMode", "DocumentProperties failed with error %u.", read.error);
        }
        return FALSE;
    case DriverDevModeRead::NoMemory:
        QV_TRACE(1, "CPrinterProperty::GetUserDevMode", "Allocation of %u bytes failed.", static_cast<DWORD>(read.size));
        return FALSE;
    case DriverDevModeRead::Failed:
        QV_TRACE(1, "CPrinterProperty::GetUserDevMode", "DocumentProperties failed with error %u.", read.error);
        return FALSE;
    }
    return FALSE;
}

// Writes the fifth section: the colour setting on one line, six device figures on the next. The
// setting has to be written before the measuring, which overwrites dmColor in the same DEVMODE. A
// failure may leave a partial section behind; the caller empties the stream.
BOOL CPrinterProperty::WriteColorInfo(LPCWSTR printerName, HANDLE printer)
{
    if (Absent(printerName) || printer == nullptr) return FALSE;
    CDevModeBuffer devMode;
    if (!GetUserDevMode(printerName, printer, devMode)) return FALSE;
    DEVMODEW* dm = devMode.Get();
    if ((dm->dmFields & DM_COLOR) != 0) {
        CString setting;
        setting.Format("%u", static_cast<unsigned>(static_cast<int>(dm->dmColor)));
        WriteText(setting.View());
    } else {
        // Marks dmColor as a valid field, so that the values set while measuring count when the
        // contexts are created. The line says 0 because the DEVMODE names no setting.
        dm->dmFields |= DM_COLOR;
        WriteText(u"0");
    }
    WriteNul();

    // The figures of a device context made for each colour setting; the first context is deleted
    // only when the second exists.
    struct Figures {
        int colors = 0, planes = 0, bits = 0;
    } mono, color;
    CDCHolder dc;
    auto measure = [&](short setting, Figures& figures) {
        dm->dmColor = setting;
        dc = PCreateDC(nullptr, printerName, nullptr, dm);
        if (static_cast<HDC>(dc) == nullptr) return false;
        figures = Figures{GetDeviceCaps(dc, NUMCOLORS), GetDeviceCaps(dc, PLANES), GetDeviceCaps(dc, BITSPIXEL)};
        return true;
    };
    if (!measure(DMCOLOR_MONOCHROME, mono)) {
        QV_TRACE(1, "CPrinterProperty::WriteColorInfo", "CreateDC (mono) failed with error %u.", GetLastError());
        return FALSE;
    }
    if (!measure(DMCOLOR_COLOR, color)) {
        QV_TRACE(1, "CPrinterProperty::WriteColorInfo", "CreateDC (color) failed with error %u.", GetLastError());
        return FALSE;
    }

    CString line;
    // Goes figure by figure, mono before colour: 2 colours, 1 bit, 1 plane against -1, 24, 1 gives
    // "2,-1,1,24,1,1". The format is signed because NUMCOLORS is -1 for devices deeper than 8 bits
    // per pixel.
    line.Format("%i,%i,%i,%i,%i,%i", mono.colors, color.colors, mono.bits, color.bits, mono.planes, color.planes);
    WriteText(line.View());
    WriteNul(2);
    QV_TRACE(4, "CPrinterProperty::WriteColorInfo", "Printer '%s' color info = %s.", printerName, line);
    return TRUE;
}

// Writes the last section. Failing to turn the capabilities into text does not fail the blob: it
// is traced, and an empty section goes out with TRUE.
BOOL CPrinterProperty::WriteAdvancedCaps(LPCWSTR printerName)
{
    if (Absent(printerName)) return FALSE;
    std::optional<CStringW> text;
    try {
        text = m_Capabilities.GetText();
    } catch (const std::exception& e) {
        const CStdException failure(e);
        QV_TRACE(1, "CPrinterProperty::WriteAdvancedCaps", "Error during generation of advanced caps: %s",
                 failure.GetMessage());
    }
    if (text && !text->IsEmpty()) {
        // The log shows the first entry: the text stops at its first NUL there.
        QV_TRACE(4, "CPrinterProperty::WriteAdvancedCaps", "generating %d bytes of advanced caps starting with: %s for printer %s",
                 (text->GetLength() + 1) * 2, text->GetString(), printerName);
        // Every entry ends with a NUL; the last one is the first of the section's two.
        WriteText(text->View().substr(0, static_cast<size_t>(text->GetLength() - 1)));
    } else if (text) {
        QV_TRACE(1, "CPrinterProperty::WriteAdvancedCaps", "Error during generation of advanced caps. Empty string generated");
    }
    // For entries a and b the text is a,0,b,0. The cut above leaves a,0,b, and these NULs end b
    // and close the section; without text they are the empty section.
    WriteNul(2);
    return TRUE;
}

// Uses the machine's configured file and nothing from the printer's entry. The stream is not
// touched until the file has been read whole and compressed.
BOOL CPrinterProperty::flushPrinterPropEntryAsZippedPPD()
{
    QV_TRACE(4, "CPrinterProperty::flushPrinterPropEntryAsZippedPPD", "Flush printer properties entry as zipped PPD file.");
    const CString path = ReadPPDFilePath();
    QV_TRACE(4, "CPrinterProperty::flushPrinterPropEntryAsZippedPPD", "Open PPD file '%s'.", path);
    // Shares the file for reading only: while this handle is open nobody else can open it for
    // writing, so the size taken below holds for the read loop.
    CFileHolder file(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                 nullptr));
    if (static_cast<HANDLE>(file) == INVALID_HANDLE_VALUE) {
        QV_TRACE(1, "CPrinterProperty::flushPrinterPropEntryAsZippedPPD", "could not open '%s'!", path);
        return FALSE;
    }
    LARGE_INTEGER fileSize{};
    if (!GetFileSizeEx(file, &fileSize) || fileSize.QuadPart < 0) {
        QV_TRACE(1, "CPrinterProperty::flushPrinterPropEntryAsZippedPPD", "could not open '%s'!", path);
        return FALSE;
    }
    const auto size = static_cast<ULONGLONG>(fileSize.QuadPart);
    // Checked on the 64-bit size, before it is narrowed to a DWORD and used for the allocation.
    if (size > QV_MAX_PPD_FILE_BYTES) {
        QV_TRACE(1, "CPrinterProperty::flushPrinterPropEntryAsZippedPPD",
                 "PPD file '%s' is too large (%llu bytes; at most %llu are sent).", path, size, QV_MAX_PPD_FILE_BYTES);
        return FALSE;
    }
    QV_TRACE(4, "CPrinterProperty::flushPrinterPropEntryAsZippedPPD", "Successfully opened '%s' (size = %d bytes)", path,
             static_cast<int>(size));
    if (size == 0) {
        QV_TRACE(1, "CPrinterProperty::flushPrinterPropEntryAsZippedPPD", "PPD file '%s' is empty.", path);
        return FALSE;
    }
    const auto bytes = static_cast<DWORD>(size);
    std::unique_ptr<BYTE[]> data(new (std::nothrow) BYTE[bytes + 2]());
    if (!data) {
        QV_TRACE(1, "CPrinterProperty::flushPrinterPropEntryAsZippedPPD", "could not allocate %d bytes to read '%s'.",
                 static_cast<int>(bytes + 1), path);
        return FALSE;
    }
    DWORD total = 0;
    // ReadFile may deliver less than asked, so each round continues at total. An error or 0 bytes,
    // the end of the file, stops the loop early, and the short result is refused below.
    while (total < bytes) {
        DWORD read = 0;
        if (!ReadFile(file, data.get() + total, bytes - total, &read, nullptr) || read == 0) break;
        total += read;
    }
    if (total < bytes) {
        QV_TRACE(1, "CPrinterProperty::flushPrinterPropEntryAsZippedPPD",
                 "did not read the whole '%s': bytes read: %d; size of file: %d", path, static_cast<int>(total),
                 static_cast<int>(bytes));
        return FALSE;
    }
    file = INVALID_HANDLE_VALUE;

    std::unique_ptr<BYTE[]> compressed;
    size_t compressedLength = 0;
    if (!CompressData(data.get(), bytes, compressed, compressedLength)) return FALSE;
    data.reset();

    Reset();
    // The first zero is replaced by PatchLength. The other two have to stay 0, since IsZippedPPD
    // recognises this form by them and the tag.
    WriteDword(0);
    WriteDword(0);
    WriteDword(0);
    Write(kZippedTag, static_cast<UINT>(kZippedTagBytes));
    Write(compressed.get(), static_cast<UINT>(compressedLength));
    PatchLength();
    return TRUE;
}

// Compresses into a buffer it allocates and hands to the caller. Empty input is refused, and
// outputLength means something only after TRUE.
BOOL CPrinterProperty::CompressData(const BYTE* data, size_t length, std::unique_ptr<BYTE[]>& output,
                                    size_t& outputLength)
{
    if (data == nullptr || length == 0) return FALSE;
    // zlib's own bound: enough for its worst case whatever the input.
    uLongf available = compressBound(static_cast<uLong>(length));
    output.reset(new (std::nothrow) BYTE[available]);
    if (!output) return FALSE;
    // available goes in as the buffer's capacity and comes back as the compressed length; the
    // buffer itself is not trimmed to it.
    const int result = compress(output.get(), &available, data, static_cast<uLong>(length));
    if (result == Z_OK) {
        QV_TRACE(4, "CPrinterProperty::CompressData", "Data successfuly compressed.");
        outputLength = available;
        return TRUE;
    }
    if (result == Z_MEM_ERROR) {
        QV_TRACE(1, "CPrinterProperty::CompressData", "Memory error in compress. Error code: %d", result);
    } else if (result == Z_BUF_ERROR) {
        QV_TRACE(1, "CPrinterProperty::CompressData", "Buffer error in compress. Error code: %d", result);
    } else {
        QV_TRACE(1, "CPrinterProperty::CompressData", "Unexpected result code from compression. Error code: %d", result);
    }
    output.reset();
    outputLength = 0;
    return FALSE;
}

// Copies a finished blob with only the parts that the options ask for. An unwanted section becomes
// an empty one instead of being left out, so the reader's positions hold. The two streams must be
// different objects, because destination is emptied first. After TRUE both are positioned at their
// start.
BOOL CPrinterProperty::ExtractPropertyParts(CMemFile& source, CMemFile& destination,
                                            const PropertyRequestOptions& options)
{
    Empty(destination);
    const ULONGLONG length = source.GetLength();
    if (length == 0) return FALSE;
    std::vector<BYTE> bytes;
    try {
        bytes.resize(static_cast<size_t>(length));
    } catch (const std::bad_alloc&) {
        QV_TRACE(1, "CPrinterProperty::ExtractPropertyParts", "Initialization of temporary buffer failed.");
        return FALSE;
    }
    source.SeekToBegin();
    const UINT read = source.Read(bytes.data(), static_cast<UINT>(bytes.size()));
    source.SeekToBegin();
    if (read < kHeaderBytes) {
        QV_TRACE(1, "CPrinterProperty::ExtractPropertyParts", "Reading printer props from mem stream failed.");
        return FALSE;
    }
    if (read < bytes.size()) {
        QV_TRACE(1, "CPrinterProperty::ExtractPropertyParts", "Initialization of temporary buffer failed.");
        return FALSE;
    }
    // The zipped PPD file has no parts to choose from; parsed as sections it would be garbage.
    if (IsZippedPPD(bytes.data(), bytes.size())) {
        destination.Write(bytes.data(), static_cast<UINT>(bytes.size()));
        destination.SeekToBegin();
        return TRUE;
    }

    BYTE header[kHeaderBytes];
    std::copy(bytes.begin(), bytes.begin() + kHeaderBytes, header);
    // Six sections are written below whatever number the source declared. The duplex mode is kept
    // as copied, and the copied length is stale until PatchLengthOf runs.
    StoreLe32(header + 4, kSectionCount);
    destination.Write(header, kHeaderBytes);

    // An odd last byte is ignored: 37 bytes give (37 - 12) / 2 = 12 units.
    std::vector<char16_t> text((bytes.size() - kHeaderBytes) / 2);
    for (size_t i = 0; i < text.size(); ++i) {
        text[i] = static_cast<char16_t>(LoadLe16(bytes.data() + kHeaderBytes + 2 * i));
    }
    CSectionReader sections(text);
    // Next has to run for an unwanted section too, since it moves the reader on to the following
    // one. A section that the source lacks comes out empty.
    auto copyOrEmpty = [&](bool keep) {
        const std::optional<std::u16string_view> section = sections.Next();
        WriteSection(destination, keep && section ? *section : std::u16string_view());
    };
    for (int i = 0; i < 3; ++i) copyOrEmpty(options.EmptyProps == 0);
    copyOrEmpty(options.Comments != 0);
    copyOrEmpty(options.Color != 0);

    const std::optional<std::u16string_view> caps = sections.Next();
    CStringW reduced;
    if (caps && options.WantsAdvancedCaps()) {
        if (GetClearCapabilitiesString(*caps, options, reduced) && !reduced.IsEmpty()) {
            QV_TRACE(4, "CPrinterProperty::ExtractPropertyParts", "Writing %d bytes of advanced caps starting with: %s",
                     (reduced.GetLength() + 1) * 2, reduced.GetString());
            // The reduced text still has its last entry's NUL, so one more closes the section.
            // WriteAdvancedCaps gets the same ending by cutting that NUL and writing two.
            WriteUtf16(destination, reduced.View());
            WriteUtf16(destination, std::u16string_view(u"\0", 1));
        } else {
            QV_TRACE(1, "CPrinterProperty::ExtractPropertyParts", "GetClearCapabilitiesString failed");
            WriteSection(destination, std::u16string_view());
        }
    } else {
        WriteSection(destination, std::u16string_view());
    }
    PatchLengthOf(destination);
    return TRUE;
}

// Parses the section, removes what the options exclude and turns the rest back into text. result
// is assigned last, so a failure before that leaves it as it was. An exception while parsing or
// reducing, whatever its type, becomes FALSE, and the caller then sends an empty section.
BOOL CPrinterProperty::GetClearCapabilitiesString(std::u16string_view text, const PropertyRequestOptions& options,
                                                  CStringW& result)
{
    try {
        CPrinterCapabilities caps;
        caps.ReadText(text);
        CPrinterCapabilities::ReduceForRequest(caps.GetParamSet(), options);
        result = caps.GetText();
        return TRUE;
    } catch (const std::exception& e) {
        const CStdException failure(e);
        QV_TRACE(1, "CPrinterProperty::GetClearCapabilitiesString", "exception in GetClearCapabilitiesString: %s",
                 failure.GetMessage());
    } catch (...) {
    }
    return FALSE;
}
