// The property blob: the byte image with which the service describes one local printer to a print
// server, and the memory stream that builds and holds it.
//
// Section form (little-endian numbers, UTF-16LE text):
//   u32 bytes that follow this field | u32 section count, 6 | u32 duplex mode (1, 2, 4 or 8)
//   then six sections, each a list of lines, every line followed by one NUL and the section by one
//   more NUL (an empty section is two NULs); "*" in front of a line marks the default:
//   1 trays "<bin>,<name>"  2 papers "<id>,<width>,<height>,<name>[U+00B6<left>,<top>,<pw>,<ph>]"
//   3 resolutions  4 comment, location  5 dmColor, then "numcolors mono,colour,bitspixel mono,colour,
//   planes mono,colour"  6 the advanced capabilities' text entries.
// Zipped PPD form:
//   u32 bytes that follow | u32 0 | u32 0 | "QVPPD" | the PPD file as a zlib stream
//
// The printer list asks for a blob with Request on a fresh object and answers a request that wants
// less than everything with ExtractPropertyParts.
#pragma once

#include <string_view>

#include "classlib/String.h"
#include "foundation/files/AdvancedMemFile.h"
#include "printers/PrinterCapabilities.h"
#include "printers/PropertyRequestEnvironment.h"
#include "printers/PropertyRequestOptions.h"
#include "printers/QVPrntProps.h"

// One printer's gathered properties.
struct PrinterPropEntry {
    CString PrinterName;
    PrinterPropSet Supported;
    DWORD DuplexCapable = 0;
    PrinterPropSet Defaults;
    DWORD DuplexMode = 1;  // 1, 4 or 8; written as 2 for a duplex-capable printer with a one-sided default
    DWORD Virtual = 0;     // no driver data: every section empty
};

// Where the administrator names the one PPD file that zipped-PPD answers carry: the REG_SZ "PPDFile"
// under the client's policy key or client key of HKEY_LOCAL_MACHINE, never a user's key, since its
// content goes to a peer.
inline constexpr const char16_t* QV_PPD_FILE_VALUE = u"PPDFile";
// A PPD file larger than this is refused before anything is read.
constexpr ULONGLONG QV_MAX_PPD_FILE_BYTES = 16ull * 1024 * 1024;

class CPrinterProperty : public CAdvMemFile {
public:
    CPrinterProperty();
    ~CPrinterProperty() override;

    // Gathers the printer's properties and writes its blob into the stream: the zipped PPD form with
    // `zippedPPD` set, else the section form. FALSE leaves the stream empty. The printer ID serves
    // only the registry-cache mode, which the service does not use.
    BOOL Request(LPCWSTR printerName, DWORD printerId, BOOL zippedPPD, const PropertyRequestOptions& options);
    // The mapper file and the preview the request reads (null: none); the lender outlives the request.
    void SetEnvironment(CPropertyRequestEnvironment* environment) { m_pEnvironment = environment; }

    // Writes into `destination` the source blob cut down to the parts the options ask for. A zipped
    // PPD blob is copied unchanged, as it has no parts. FALSE for an empty or short source (the
    // destination is then empty).
    static BOOL ExtractPropertyParts(CMemFile& source, CMemFile& destination, const PropertyRequestOptions& options);

    // The capability set's text (entries each followed by NUL) cut down to what the options ask for,
    // as its text again. FALSE when it cannot be read or fails the rule schema.
    static BOOL GetClearCapabilitiesString(std::u16string_view text, const PropertyRequestOptions& options,
                                           CStringW& result);

    // zlib's compression of the bytes into a buffer of its own; FALSE for no bytes or a failure.
    static BOOL CompressData(const BYTE* data, size_t length, std::unique_ptr<BYTE[]>& output, size_t& outputLength);

private:
    CPropertyRequestEnvironment* m_pEnvironment = nullptr;

    BOOL flushPrinterPropEntryAsMultiSZString(const PrinterPropEntry& entry);
    BOOL flushPrinterPropEntryAsZippedPPD();
    BOOL WriteCommentAndLocation(HANDLE printer);
    BOOL WriteColorInfo(LPCWSTR printerName, HANDLE printer);
    BOOL WriteAdvancedCaps(LPCWSTR printerName);
    BOOL GetUserDevMode(LPCWSTR printerName, HANDLE printer, CDevModeBuffer& devMode);
    BOOL GetAdvancedCapabilities(LPCWSTR printerName);

    void WriteText(std::u16string_view text);
    void WriteNul(int count = 1);
    void CloseSection(bool hasLines);
    void WriteDword(DWORD value);
    // Makes the first field the number of bytes that follow it.
    void PatchLength();
    void Reset();

    // Filled by every Request; written as section 6.
    CPrinterCapabilities m_Capabilities;
};
