/*
 * Gathers a printer's capabilities and defaults by asking the spooler for its port and settings,
 * the driver for its lists and GDI for the printable areas. Each list is read in two passes: a
 * first call gives the count, which sizes the buffers, and a second fills them and must give the
 * same count again. Entries are appended to the caller's list only after the reads for it have
 * succeeded. Printable areas come last, because they need the paper numbers already in the list.
 * GetPrinterProps runs these steps in turn, while GetPrinterDefaultProps takes its values from a
 * single DEVMODE.
 */
#include "printers/QVPrntProps.h"

#include <algorithm>
#include <limits>
#include <new>
#include <string>

#include "foundation/log/DebugLog.h"
#include "foundation/system/Util.h"
#include "foundation/common/WinHandle.h"
#include "printers/DriverGuard.h"

using namespace PrinterPropLimits;

namespace {

using CPrinterHolder = CWinHandle<HANDLE, ClosePrinter>;
using CDCHolder = CWinHandle<HDC, DeleteDC>;

// A DeviceCapabilitiesW answer above this is beyond belief for any capability.
constexpr int kUnrealisticResult = 1000000;

// The name must not be null, which the callers check first. On failure the holder is left as it
// was and the last error is still there for the caller to trace.
bool OpenPrinterByName(LPCWSTR printerName, CPrinterHolder& printer)
{
    // OpenPrinterW takes a non-const string, so it gets a copy of its own.
    std::u16string name(printerName);
    HANDLE handle = nullptr;
    if (!OpenPrinterW(name.data(), &handle, nullptr)) return false;
    printer = handle;
    return true;
}

// PRINTER_INFO_2 of an open printer in a buffer of its own. The size the spooler reports is
// believed from 1 to kMaxPrinterInfoBytes; the buffer gets a spare. Allocation failures throw
// std::bad_alloc.
class CPrinterInfo2 {
public:
    // Asks for the size with no buffer, then reads into one of that size plus the spare. False
    // means there is nothing to look at through operator->.
    bool Read(HANDLE printer, LPCWSTR printerName)
    {
        DWORD needed = 0;
        // Clears an older error, so that the value read after the size query belongs to that
        // query. The query normally ends in ERROR_INSUFFICIENT_BUFFER; an error of 0 is accepted
        // too, provided the size is in range.
        SetLastError(0);
        GetPrinterW(printer, 2, nullptr, 0, &needed);
        DWORD error = GetLastError();
        if ((error != ERROR_INSUFFICIENT_BUFFER && error != 0) || needed < 1 || needed > kMaxPrinterInfoBytes) {
            QV_TRACE(1, "CQVPrinterProps::GetPrinterInfo2", "GetPrinter(2) for printer '%s' failed with error %u (%u).",
                     printerName, error, needed);
            return false;
        }
        // The size is at most 1000000 here, so the sum stays at or below 1131072 and cannot
        // overflow a DWORD. A reported 3000 bytes gives a buffer of 134072.
        const DWORD size = needed + kInfoSpareBytes;
        m_bytes = std::make_unique<BYTE[]>(size);
        if (!GetPrinterW(printer, 2, m_bytes.get(), size, &needed)) {
            QV_TRACE(1, "CQVPrinterProps::GetPrinterInfo2", "GetPrinter(2) for printer '%s' failed with error %u.",
                     printerName, GetLastError());
            // Drops the buffer so that a failed read leaves no half-filled record behind.
            m_bytes.reset();
            return false;
        }
        return true;
    }
    // Valid only after Read has returned true. The texts in the record point into the same buffer,
    // so whatever is needed later must be copied before this object goes.
    const PRINTER_INFO_2W* operator->() const { return reinterpret_cast<const PRINTER_INFO_2W*>(m_bytes.get()); }

private:
    std::unique_ptr<BYTE[]> m_bytes;
};

// Opens the printer and reads its PRINTER_INFO_2, tracing what fails.
bool OpenAndRead(LPCWSTR printerName, CPrinterHolder& printer, CPrinterInfo2& info)
{
    if (!OpenPrinterByName(printerName, printer)) {
        QV_TRACE(1, "CQVPrinterProps::OpenPrinter", "OpenPrinter for printer '%s' failed with error %u.", printerName,
                 GetLastError());
        return false;
    }
    return info.Read(printer, printerName);
}

// A fixed-width text field a driver filled, cut at its first NUL.
CString FieldText(const char16_t* field, size_t width)
{
    // A name that fills the whole field has no NUL, so the width ends the scan as well. Reading it
    // as an ordinary string would run on into the next entry.
    size_t length = 0;
    while (length < width && field[length] != u'\0') ++length;
    return CString(std::u16string(field, length));
}

// Device units at `dpi` in tenths of a millimetre, rounded. The quotient is taken in single precision,
// as the figures the print servers compare with were made.
LONG UnitsToTenths(int units, int dpi)
{
    // An inch is 254 tenths of a millimetre. The product is formed in 64 bits because more than
    // 8454660 units would overflow an int. With 4960 units at 600 dpi the quotient is about
    // 2099.73, and adding 0.5 and cutting gives 2100. The dpi must not be 0; AddPapersMargins
    // checks that beforehand.
    const float quotient = static_cast<float>(static_cast<long long>(units) * 254) / static_cast<float>(dpi);
    const double rounded = static_cast<double>(quotient) + 0.5;
    // Converting a double outside the range of LONG is undefined, so such values are held at the
    // limits.
    if (rounded >= static_cast<double>(std::numeric_limits<LONG>::max())) return std::numeric_limits<LONG>::max();
    if (rounded <= static_cast<double>(std::numeric_limits<LONG>::min())) return std::numeric_limits<LONG>::min();
    return static_cast<LONG>(rounded);
}

// Resolutions are kept as unsigned decimal text, so 600 becomes "600".
CString Decimal(DWORD value)
{
    CString text;
    text.Format("%lu", value);
    return text;
}

// Null or empty texts are absent.
bool Absent(LPCWSTR text) { return text == nullptr || text[0] == u'\0'; }

}  // namespace

// The new buffer is made before the old one is released. Callers include the spare in the byte
// count, so Size() covers it too. A failed allocation leaves the object empty with size 0 instead
// of throwing.
bool CDevModeBuffer::Allocate(size_t bytes)
{
    m_bytes.reset(new (std::nothrow) BYTE[bytes]());
    m_size = m_bytes ? bytes : 0;
    return m_bytes != nullptr;
}

CQVPrinterProps::CQVPrinterProps(LPCWSTR printerName) : m_strPrinterName(printerName) {}

CQVPrinterProps::~CQVPrinterProps() = default;

// A list that cannot be had is traced and the next one is still asked for, so TRUE does not
// promise that the lists are complete. Only opening the printer, the duplex question or lack of
// memory makes the whole call fail.
BOOL CQVPrinterProps::GetPrinterProps(LPCWSTR printerName, std::vector<TrayInfo>* trays, CQVPaperInfoList* papers,
                                      std::vector<CString>* resolutions, DWORD* duplexCapable)
{
    if (Absent(printerName)) return FALSE;
    QV_TRACE(4, "CQVPrinterProps::GetPrinterProps", "Requesting properties from printer '%s'.", printerName);
    try {
        // Declared outside the block because the port is needed by the later steps, while the
        // printer handle and its record are released before the driver is asked for lists.
        CString port;
        {
            CPrinterHolder printer;
            CPrinterInfo2 info;
            if (!OpenAndRead(printerName, printer, info)) return FALSE;
            // With no port name the text stays empty. The three list steps then refuse, and the
            // duplex step looks for a port once more by itself.
            if (info->pPortName != nullptr) port = info->pPortName;
        }
        if (trays != nullptr && !GetTrays(trays, printerName, port)) {
            QV_TRACE(2, "CQVPrinterProps::GetPrinterProps", "Could not get printers trays.");
        }
        // GetPapers also answers FALSE when only the printable areas are missing, so this trace
        // can appear although the papers are in the list.
        if (papers != nullptr && !GetPapers(papers, printerName, port)) {
            QV_TRACE(2, "CQVPrinterProps::GetPrinterProps", "Could not get printers papers");
        }
        if (resolutions != nullptr && !GetResolutions(resolutions, printerName, port)) {
            QV_TRACE(2, "CQVPrinterProps::GetPrinterProps", "Could not get printers resolutions");
        }
        if (duplexCapable != nullptr && !GetDuplexCapability(duplexCapable, printerName, port)) {
            QV_TRACE(1, "CQVPrinterProps::GetPrinterProps", "Could not get Printers Duplex Capability");
            return FALSE;
        }
        return TRUE;
    } catch (const std::bad_alloc&) {
        QV_TRACE(1, "CQVPrinterProps::GetPrinterProps", "OutOfMemory exception occurred while requesting printer properties.");
        return FALSE;
    }
}

BOOL CQVPrinterProps::GetPrinterDefaultProps(LPCWSTR printerName, std::vector<TrayInfo>* trays,
                                             CQVPaperInfoList* papers, std::vector<CString>* resolutions,
                                             DWORD* duplexMode)
{
    if (Absent(printerName)) return FALSE;
    QV_TRACE(4, "CQVPrinterProps::GetPrinterDefaultProps", "Requesting default properties from printer '%s'.",
             printerName);
    try {
        CPrinterHolder printer;
        CPrinterInfo2 info;
        if (!OpenAndRead(printerName, printer, info)) return FALSE;
        // Points into the record just read, or into the fallback buffer below. Both are declared
        // at this level so that they outlive every use of the pointer.
        const DEVMODEW* dm = info->pDevMode;
        CDevModeBuffer own;
        if (dm == nullptr) {
            // The spooler's record may carry no DEVMODE; the driver is then asked for its own.
            own = GetDevModeByDocProp(printer, printerName);
            dm = own.Get();
        }
        // No settings at all still counts as success. Nothing is appended and duplexMode is not
        // written, so the caller must have given it a value beforehand.
        if (dm == nullptr) return TRUE;
        if (papers != nullptr) {
            PaperInfo& paper = papers->Add();
            paper.Id = dm->dmPaperSize;
            // The DEVMODE field is a signed 16-bit number in tenths of a millimetre. It is widened
            // with its sign before becoming unsigned, so 2100 stays 2100 and -1 becomes
            // 0xFFFFFFFF.
            paper.Width = static_cast<DWORD>(static_cast<LONG>(dm->dmPaperWidth));
            paper.Height = static_cast<DWORD>(static_cast<LONG>(dm->dmPaperLength));
        }
        if (trays != nullptr) trays->push_back(TrayInfo{static_cast<WORD>(dm->dmDefaultSource), CString()});
        if (duplexMode != nullptr) {
            *duplexMode = 1;
            // dmDuplex has a meaning only when the driver has set this bit; otherwise the mode
            // stays 1.
            if ((dm->dmFields & DM_DUPLEX) != 0) {
                if (dm->dmDuplex == DMDUP_VERTICAL) *duplexMode = 8;
                if (dm->dmDuplex == DMDUP_HORIZONTAL) *duplexMode = 4;
            }
        }
        if (resolutions != nullptr) {
            resolutions->push_back(Decimal(static_cast<DWORD>(static_cast<LONG>(dm->dmYResolution))));
        }
        return TRUE;
    } catch (const std::bad_alloc&) {
        QV_TRACE(1, "CQVPrinterProps::GetPrinterDefaultProps",
                 "OutOfMemory exception occurred while requesting printer properties.");
        return FALSE;
    }
}

int CQVPrinterProps::AskCount(LPCWSTR printerName, LPCWSTR port, WORD capability)
{
    // Without an output buffer the list capabilities answer with their number of entries.
    const int count = MyDeviceCapabilities(printerName, port, capability, nullptr, nullptr);
    // Failure (-1) and an empty list both become 0, so callers have one value to test.
    if (count < 1) return 0;
    if (count > kMaxDriverEntries) {
        // Beyond kUnrealisticResult the driver call has said so already.
        if (count <= kUnrealisticResult) {
            QV_TRACE(1, "CQVPrinterProps::AskCount", "Printer '%s' at port '%s' returned unrealistic count %d for capability %d.",
                     printerName, port, count, static_cast<int>(capability));
        }
        // A count such as 10001 refuses the whole list and does not shorten it: the second call
        // has no length argument, and the driver would write all its entries into a buffer made
        // for fewer.
        return 0;
    }
    return count;
}

// Names and bin numbers come from separate questions and are matched by position. Unequal counts
// or a failed read append nothing.
BOOL CQVPrinterProps::GetTrays(std::vector<TrayInfo>* trays, LPCWSTR printerName, LPCWSTR port)
{
    if (trays == nullptr || Absent(printerName) || Absent(port)) return FALSE;
    try {
        const int names = AskCount(printerName, port, DC_BINNAMES);
        const int bins = AskCount(printerName, port, DC_BINS);
        if (names == 0 || bins == 0) return FALSE;
        // With unequal counts there is no telling which name belongs to which bin.
        if (names != bins) {
            QV_TRACE(1, "CQVPrinterProps::GetTrays",
                     "Printer '%s' at port '%s' returned invalid capabilities (TrayNames=%i, TrayIndexes=%i)",
                     printerName, port, names, bins);
            return FALSE;
        }
        const int count = names;
        QV_TRACE(4, "CQVPrinterProps::GetTrays", "Printer '%s' at port '%s' supports %i trays.", printerName, port, count);
        // Names sit in fixed fields of CCHBINNAME characters. Three trays give 3 + 256 = 259
        // fields, or 6216 characters at 24 each.
        std::vector<char16_t> nameBuffer(static_cast<size_t>(count + kSpareEntries) * CCHBINNAME, u'\0');
        std::vector<WORD> binBuffer(static_cast<size_t>(count + kSpareEntries), 0);
        // The driver may answer differently the second time. Another count would mean entries left
        // at zero or a name matched with the wrong bin, so each fill must repeat the announced
        // number.
        if (MyDeviceCapabilities(printerName, port, DC_BINNAMES, nameBuffer.data(), nullptr) != count ||
            MyDeviceCapabilities(printerName, port, DC_BINS, reinterpret_cast<LPWSTR>(binBuffer.data()), nullptr) !=
                count) {
            QV_TRACE(1, "CQVPrinterProps::GetTrays", "Printer '%s' at port '%s' returned invalid capabilities.",
                     printerName, port);
            return FALSE;
        }
        for (int i = 0; i < count; ++i) {
            trays->push_back(TrayInfo{binBuffer[static_cast<size_t>(i)],
                                      FieldText(&nameBuffer[static_cast<size_t>(i) * CCHBINNAME], CCHBINNAME)});
        }
    } catch (const std::bad_alloc&) {
        QV_TRACE(1, "CQVPrinterProps::GetTrays", "OutOfMemory exception occurred while requesting trays.");
    }
    // Trays appended before memory ran out are kept and make the answer TRUE.
    return trays->empty() ? FALSE : TRUE;
}

// Works as GetTrays does, but with three parallel lists, and then has AddPapersMargins fill in the
// printable areas.
BOOL CQVPrinterProps::GetPapers(CQVPaperInfoList* papers, LPCWSTR printerName, LPCWSTR port)
{
    if (papers == nullptr || Absent(printerName) || Absent(port)) return FALSE;
    try {
        const int names = AskCount(printerName, port, DC_PAPERNAMES);
        const int sizes = AskCount(printerName, port, DC_PAPERSIZE);
        const int numbers = AskCount(printerName, port, DC_PAPERS);
        if (names == 0 || sizes == 0 || numbers == 0) return FALSE;
        // Number, name and size of a paper share one index, so all three counts must agree.
        if (names != sizes || names != numbers) {
            QV_TRACE(1, "CQVPrinterProps::GetPapers",
                     "Printer '%s' at port '%s' returned invalid capabilities (PaperNames=%i, PaperIndexes=%i, PaperSizes=%i)",
                     printerName, port, names, numbers, sizes);
            return FALSE;
        }
        const int count = names;
        QV_TRACE(4, "CQVPrinterProps::GetPapers", "Printer '%s' at port '%s' supports %i papers.", printerName, port, count);
        // At the limit of 10000 papers this is 10256 entries, whose name buffer takes 10256 * 64 *
        // 2 = 1312768 bytes.
        const size_t entries = static_cast<size_t>(count + kSpareEntries);
        std::vector<char16_t> nameBuffer(entries * CCHPAPERNAME, u'\0');
        std::vector<LONG> sizeBuffer(entries * 2, 0);  // POINT records: width, then length
        std::vector<WORD> numberBuffer(entries, 0);
        if (MyDeviceCapabilities(printerName, port, DC_PAPERNAMES, nameBuffer.data(), nullptr) != count ||
            MyDeviceCapabilities(printerName, port, DC_PAPERSIZE, reinterpret_cast<LPWSTR>(sizeBuffer.data()),
                                 nullptr) != count ||
            MyDeviceCapabilities(printerName, port, DC_PAPERS, reinterpret_cast<LPWSTR>(numberBuffer.data()),
                                 nullptr) != count) {
            QV_TRACE(1, "CQVPrinterProps::GetPapers", "Printer '%s' at port '%s' returned invalid capabilities.",
                     printerName, port);
            return FALSE;
        }
        for (int i = 0; i < count; ++i) {
            // For the paper at index 2, the width is at sizeBuffer[4], the length at sizeBuffer[5]
            // and the name begins at character 128.
            const size_t at = static_cast<size_t>(i);
            PaperInfo& paper = papers->Add();
            paper.Id = numberBuffer[at];
            paper.Width = static_cast<DWORD>(sizeBuffer[2 * at]);
            paper.Height = static_cast<DWORD>(sizeBuffer[2 * at + 1]);
            paper.Name = FieldText(&nameBuffer[at * CCHPAPERNAME], CCHPAPERNAME);
        }
        // FALSE here concerns the printer as a whole. A single paper whose context fails has
        // already been marked and does not lead into this branch.
        if (!AddPapersMargins(papers, printerName)) {
            // Without a device context nothing is known of the printable areas; zeros would claim
            // a printable area of nothing.
            for (size_t i = 0; i < papers->GetCount(); ++i) (*papers)[i].SetMarginsUnknown();
            // The papers stay in the list with their numbers, names and sizes, so a caller may
            // still use them after this FALSE.
            return FALSE;
        }
    } catch (const std::bad_alloc&) {
        QV_TRACE(1, "CQVPrinterProps::GetPapers", "OutOfMemory exception occurred while requesting papers.");
    }
    QV_TRACE(4, "CQVPrinterProps::GetPapers", "Number of found paper entries: %u.", static_cast<unsigned>(papers->GetCount()));
    return papers->IsEmpty() ? FALSE : TRUE;
}

// Makes one device context per paper from a single DEVMODE that is rewritten on each pass. Fails
// only when the printer cannot be opened or its driver gives no DEVMODE.
BOOL CQVPrinterProps::AddPapersMargins(CQVPaperInfoList* papers, LPCWSTR printerName)
{
    if (papers == nullptr || Absent(printerName)) return FALSE;
    CPrinterHolder printer;
    if (!OpenPrinterByName(printerName, printer)) {
        QV_TRACE(1, "CQVPrinterProps::AddPapersMargins", "OpenPrinter for printer '%s' failed with error %u.",
                 printerName, GetLastError());
        return FALSE;
    }
    CDevModeBuffer devMode = GetDevModeByDocProp(printer, printerName);
    if (!devMode) return FALSE;
    DEVMODEW* dm = devMode.Get();
    for (size_t i = 0; i < papers->GetCount(); ++i) {
        PaperInfo& paper = (*papers)[i];
        // Length and width 1, not 0: the paper number alone decides the sheet. dmFields stays as the
        // driver gave it.
        dm->dmPaperSize = static_cast<short>(paper.Id);
        dm->dmPaperLength = 1;
        dm->dmPaperWidth = 1;
        // In landscape GDI would swap the axes, and the horizontal figures would no longer belong
        // to the paper's width.
        dm->dmOrientation = DMORIENT_PORTRAIT;
        // The holder deletes the context at the end of each pass, also when the pass is cut short
        // by continue, so a long paper list does not pile up contexts.
        CDCHolder dc(PCreateDC(nullptr, printerName, nullptr, dm));
        if (static_cast<HDC>(dc) == nullptr) {
            QV_TRACE(1, "CQVPrinterProps::AddPapersMargins", "CreateDC for printer '%s' failed with error %u.",
                     printerName, GetLastError());
            paper.SetMarginsUnknown();
            continue;
        }
        const int dpiX = MyGetDeviceCaps(dc, LOGPIXELSX);
        const int dpiY = MyGetDeviceCaps(dc, LOGPIXELSY);
        const int width = MyGetDeviceCaps(dc, HORZRES);
        const int height = MyGetDeviceCaps(dc, VERTRES);
        // The resolutions are divisors in UnitsToTenths, so 0 must not get through. The offsets
        // are not tested here, since 0 is a proper offset for a printer that reaches the paper's
        // edge.
        if (dpiX < 1 || dpiY < 1 || width < 1 || height < 1) {
            QV_TRACE(2, "CQVPrinterProps::AddPapersMargins", "Retrieved illegal device context data from printer '%s'.",
                     printerName);
            paper.SetMarginsUnknown();
            continue;
        }
        // Horizontal figures are divided by dpiX and vertical ones by dpiY, because the two can
        // differ, as at 600 x 1200. An offset of 100 units at 600 dpi gives 42.33, stored as 42.
        paper.MarginLeft = UnitsToTenths(MyGetDeviceCaps(dc, PHYSICALOFFSETX), dpiX);
        paper.MarginTop = UnitsToTenths(MyGetDeviceCaps(dc, PHYSICALOFFSETY), dpiY);
        paper.PrintableWidth = UnitsToTenths(width, dpiX);
        paper.PrintableHeight = UnitsToTenths(height, dpiY);
    }
    // TRUE even when every paper was marked unknown; HasMargins tells them apart.
    return TRUE;
}

BOOL CQVPrinterProps::GetResolutions(std::vector<CString>* resolutions, LPCWSTR printerName, LPCWSTR port)
{
    if (resolutions == nullptr || Absent(printerName) || Absent(port)) return FALSE;
    try {
        const int count = AskCount(printerName, port, DC_ENUMRESOLUTIONS);
        if (count == 0) return FALSE;
        // Each entry is two LONGs, horizontal then vertical. Two resolutions give (2 + 256) * 2 =
        // 516 values, and only the even positions are used.
        std::vector<LONG> pairs(static_cast<size_t>(count + kSpareEntries) * 2, 0);
        if (MyDeviceCapabilities(printerName, port, DC_ENUMRESOLUTIONS, reinterpret_cast<LPWSTR>(pairs.data()),
                                 nullptr) != count) {
            QV_TRACE(1, "CQVPrinterProps::GetResolutions", "Printer '%s' at port '%s' returned invalid resolutions.",
                     printerName, port);
            return FALSE;
        }
        // The horizontal resolution names the pair; equal ones are kept.
        for (int i = 0; i < count; ++i) resolutions->push_back(Decimal(static_cast<DWORD>(pairs[2 * static_cast<size_t>(i)])));
    } catch (const std::bad_alloc&) {
        QV_TRACE(1, "CQVPrinterProps::GetResolutions", "OutOfMemory exception occurred while requesting resolutions.");
    }
    return resolutions->empty() ? FALSE : TRUE;
}

// Duplex is a plain yes or no, so one call without a buffer is enough. Running out of memory is
// not caught here but passes to the caller, as GetPrinterProps expects.
BOOL CQVPrinterProps::GetDuplexCapability(DWORD* duplexCapable, LPCWSTR printerName, LPCWSTR port)
{
    if (duplexCapable == nullptr || Absent(printerName)) return FALSE;
    CString portName;
    if (!Absent(port)) {
        portName = port;
    } else {
        CPrinterHolder printer;
        CPrinterInfo2 info;
        if (!OpenAndRead(printerName, printer, info)) return FALSE;
        // The port is required for the question, so a printer without one cannot be asked.
        if (Absent(info->pPortName)) return FALSE;
        portName = info->pPortName;
    }
    *duplexCapable = MyDeviceCapabilities(printerName, portName, DC_DUPLEX, nullptr, nullptr) == 1 ? 1 : 0;
    // A driver that refuses the question (-1) counts as one-sided, not as a failure.
    return TRUE;
}

// Asks the driver for the size, allocates, then asks for the settings. The status tells which step
// failed, and this function traces nothing itself, leaving that to the caller.
DriverDevModeRead ReadDriverDevMode(HANDLE printer, LPCWSTR printerName, CDevModeBuffer& devMode)
{
    DriverDevModeRead read;
    // DocumentPropertiesW takes a non-const name. A null name is passed on as an empty one, since
    // a string cannot be built from null.
    std::u16string device(printerName != nullptr ? printerName : u"");
    // With mode 0 and no buffers the call answers with the bytes its DEVMODE needs, including the
    // driver's private part, which is why sizeof(DEVMODEW) would not do.
    read.size = PDocumentProperties(nullptr, printer, device.data(), nullptr, nullptr, 0);
    if (read.size < 1 || read.size > kMaxDevModeBytes) {
        // Fetched at once, before another call can replace it.
        read.error = GetLastError();
        read.status = DriverDevModeRead::BadSize;
        return read;
    }
    // The size is positive and at most 999999 here, so neither the cast nor the sum can overflow.
    if (!devMode.Allocate(static_cast<size_t>(read.size) + kInfoSpareBytes)) {
        read.status = DriverDevModeRead::NoMemory;
        return read;
    }
    read.result = PDocumentProperties(nullptr, printer, device.data(), devMode.Get(), nullptr, DM_OUT_BUFFER);
    // With DM_OUT_BUFFER success is IDOK; a negative number is a failure.
    if (read.result != IDOK) {
        read.error = GetLastError();
        read.status = DriverDevModeRead::Failed;
        // Throws away what the driver may have half written, so that the caller's test of the
        // buffer fails.
        devMode = CDevModeBuffer();
        return read;
    }
    read.status = DriverDevModeRead::Ok;
    return read;
}

CDevModeBuffer CQVPrinterProps::GetDevModeByDocProp(HANDLE printer, LPCWSTR printerName)
{
    // Starts empty and is filled only on Ok, so callers need to test just the buffer and never see
    // the status.
    CDevModeBuffer devMode;
    if (printer == nullptr || Absent(printerName)) return devMode;
    const DriverDevModeRead read = ReadDriverDevMode(printer, printerName, devMode);
    switch (read.status) {
    case DriverDevModeRead::Ok: break;
    // The size was below 1 or above the limit. In the second case the traced error may be
    // unrelated, since the call itself need not have failed.
    case DriverDevModeRead::BadSize:
        QV_TRACE(1, "CQVPrinterProps::GetDevModeByDocProp", "DocumentProperties for printer '%s' failed with error %u.",
                 printerName, read.error);
        break;
    case DriverDevModeRead::NoMemory:
        QV_TRACE(1, "CQVPrinterProps::GetDevModeByDocProp", "Allocation of %u bytes failed.",
                 static_cast<DWORD>(read.size) + kInfoSpareBytes);
        break;
    case DriverDevModeRead::Failed:
        QV_TRACE(1, "CQVPrinterProps::GetDevModeByDocProp", "DocumentProperties for printer '%s' failed with error %u (%u).",
                 printerName, static_cast<DWORD>(read.result), read.error);
        break;
    }
    return devMode;
}

int CQVPrinterProps::MyDeviceCapabilities(LPCWSTR device, LPCWSTR port, WORD capability, LPWSTR output,
                                          const DEVMODEW* devMode)
{
    const int result = PDeviceCapabilities(device, port, capability, output, devMode);
    // The error is read while the trace arguments are built, directly after the call. Null texts
    // are replaced by empty ones because they go to %s.
    if (result <= 0) {
        QV_TRACE(2, "CQVPrinterProps::MyDeviceCapabilities", "DeviceCapabilities(%s, %s, %d) failed with error %u",
                 device != nullptr ? device : u"", port != nullptr ? port : u"", static_cast<int>(capability),
                 GetLastError());
    } else if (result > kUnrealisticResult) {
        QV_TRACE(1, "CQVPrinterProps::MyDeviceCapabilities", "DeviceCapabilities(%s, %s, %d) returned unrealistic value %u.",
                 device != nullptr ? device : u"", port != nullptr ? port : u"", static_cast<int>(capability),
                 static_cast<DWORD>(result));
    }
    return result;
}

// AddPapersMargins takes all its device figures through this method, so an override governs every
// one of them.
int CQVPrinterProps::MyGetDeviceCaps(HDC dc, int index)
{
    return GetDeviceCaps(dc, index);
}
