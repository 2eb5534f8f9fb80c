/*
 * Turns printer records and driver profiles into the structures that spooler callers read, chosen
 * by a level number. MakeView gathers what one printer shows at a level; WritePrinterInfo or
 * WriteDriverInfo then places the texts and device modes behind the fixed part through an
 * InfoWriter, and copies the finished structure into its slot last. The writer's only state is its
 * buffer and its running end offset, so the sizing pass and the writing pass must make the same
 * calls with the same data, or the reported size would not match what is written.
 */
#include "platform/linux/SpoolerInfo.h"

#include <algorithm>
#include <cstddef>

#include "platform/Text.h"
#include "platform/linux/DriverProfile.h"

namespace platform::spooler::detail {

void* InfoWriter::Reserve(size_t bytes, size_t alignment)
{
    // Rounds the end up to a multiple of the alignment: with m_end 21 and alignment 8, (21 + 7) /
    // 8 * 8 gives 24. Offsets count from the start of the buffer, so addresses are aligned only as
    // far as the caller's buffer is.
    m_end = (m_end + alignment - 1) / alignment * alignment;
    // Null in the sizing pass, which tells Text and DevMode to skip their copies. The end still
    // moves on below, and that is how the size is learned.
    void* at = m_buffer == nullptr ? nullptr : m_buffer + m_end;
    m_end += bytes;
    return at;
}

LPWSTR InfoWriter::Text(std::u16string_view text)
{
    // One unit more than the text for the NUL: "abc" takes (3 + 1) * 2 = 8 bytes.
    auto* at = static_cast<BYTE*>(Reserve((text.size() + 1) * sizeof(char16_t), alignof(char16_t)));
    if (at == nullptr) return nullptr;
    std::memcpy(at, text.data(), text.size() * sizeof(char16_t));
    // A view need not end with a NUL, so the terminator is written separately rather than copied
    // from the source.
    std::memset(at + text.size() * sizeof(char16_t), 0, sizeof(char16_t));
    return reinterpret_cast<LPWSTR>(at);
}

LPWSTR InfoWriter::MultiText(const std::vector<std::u16string>& texts)
{
    // The list "a", "bc" becomes a, NUL, b, c, NUL: five units, and Text makes it six. An empty
    // string inside the list would look like its end to a reader.
    std::u16string joined;
    for (auto& t : texts) {
        joined += t;
        joined.push_back(u'\0');
    }
    // An empty list still gets two NULs, one here and one from Text, so that a reader looking for
    // a pair finds it.
    if (texts.empty()) joined.push_back(u'\0');
    // Text adds the list's closing NUL.
    return Text(joined);
}

LPDEVMODEW InfoWriter::DevMode(const std::vector<BYTE>& devMode)
{
    // Returns before Reserve, so a missing device mode costs no bytes, not even padding.
    if (devMode.empty()) return nullptr;
    auto* at = static_cast<BYTE*>(Reserve(devMode.size(), alignof(DEVMODEW)));
    if (at == nullptr) return nullptr;
    std::memcpy(at, devMode.data(), devMode.size());
    return reinterpret_cast<LPDEVMODEW>(at);
}

PrinterView MakeView(PrinterRecord record, DWORD level, const std::optional<std::u16string>& defaultPrinter)
{
    PrinterView view;
    // An empty optional marks no printer as the default. The names are compared without regard to
    // case.
    view.isDefault = defaultPrinter && CompareNoCase(*defaultPrinter, record.FullName()) == 0;
    if (level == 2 || level == 8) {
        // A printer whose driver is missing or unreadable shows no settings, as the spooler shows none
        // for a printer without a working driver.
        DriverProfile profile;
        if (LoadPrinterDriver(record, profile) == ERROR_SUCCESS) view.devMode = CurrentDevMode(record, profile, false);
    }
    if (level == 9) {
        std::vector<BYTE> user = ReadUserDevMode(record);
        // Zeroed first because the stored bytes may be shorter than the structure; fields they
        // don't reach then read as 0.
        DEVMODEW head{};
        // The bytes must reach through dmFields. It starts at 64 + 4 * 2 = 72, after the device
        // name and four 16-bit fields, so fewer than 76 bytes are ignored.
        if (user.size() >= offsetof(DEVMODEW, dmFields) + sizeof(DWORD)) {
            std::memcpy(&head, user.data(), std::min(user.size(), sizeof head));
            size_t extent = DevModeExtent(&head);
            // The extent comes from the stored data itself, so it is checked against what was
            // really read. With 300 bytes stored, an extent of 220 trims them to 220, while 400
            // leaves userDevMode empty.
            if (extent != 0 && extent <= user.size()) {
                user.resize(extent);
                view.userDevMode = std::move(user);
            }
        }
    }
    // Moved last, because the name comparison and the driver and user lookups above still read the
    // record.
    view.record = std::move(record);
    return view;
}

bool IsPrinterLevel(DWORD level) { return PrinterRecordSize(level) != 0; }

// The structures here must be the ones WritePrinterInfo writes for the same level: Fixed steps by
// sizeof(T), so a differing size would put records over each other or over the texts.
size_t PrinterRecordSize(DWORD level)
{
    switch (level) {
    case 1: return sizeof(PRINTER_INFO_1W);
    case 2: return sizeof(PRINTER_INFO_2W);
    case 4: return sizeof(PRINTER_INFO_4W);
    case 5: return sizeof(PRINTER_INFO_5W);
    case 6: return sizeof(PRINTER_INFO_6);
    case 8: return sizeof(PRINTER_INFO_8W);
    case 9: return sizeof(PRINTER_INFO_9W);
    default: return 0;
    }
}

// Fixed comes last in each case, since it copies the structure as it stands and the pointers must
// be filled in by then. When sizing, these pointers are null and Fixed copies nothing.
void WritePrinterInfo(InfoWriter& w, size_t index, DWORD level, const PrinterView& view)
{
    const PrinterRecord& r = view.record;
    // The default mark depends on the calling user, so it is added here and not taken from the
    // record's own attributes.
    DWORD attributes = r.attributes | (view.isDefault ? PRINTER_ATTRIBUTE_DEFAULT : 0);
    std::u16string fullName = r.FullName();
    switch (level) {
    case 1: {
        PRINTER_INFO_1W info{};
        info.Flags = PRINTER_ENUM_ICON8;
        // Name, driver and location joined by commas. The commas stay when a part is empty, so a
        // printer without a location ends in one.
        info.pDescription = w.Text(fullName + u"," + r.driverName + u"," + r.location);
        info.pName = w.Text(fullName);
        info.pComment = w.Text(r.comment);
        w.Fixed(index, info);
        break;
    }
    case 2: {
        PRINTER_INFO_2W info{};
        // A local printer has a null server name, not an empty text; only a connection names its
        // server.
        info.pServerName = r.connection ? w.Text(r.ServerName()) : nullptr;
        info.pPrinterName = w.Text(fullName);
        info.pShareName = w.Text(r.shareName);
        info.pPortName = w.Text(r.portName);
        info.pDriverName = w.Text(r.driverName);
        info.pComment = w.Text(r.comment);
        info.pLocation = w.Text(r.location);
        info.pDevMode = w.DevMode(view.devMode);
        info.pSepFile = w.Text(r.sepFile);
        info.pPrintProcessor = w.Text(r.printProcessor);
        info.pDatatype = w.Text(r.datatype);
        info.pParameters = w.Text(r.parameters);
        info.pSecurityDescriptor = nullptr;
        info.Attributes = attributes;
        info.Priority = r.priority;
        info.DefaultPriority = r.defaultPriority;
        info.StartTime = r.startTime;
        info.UntilTime = r.untilTime;
        info.Status = r.status;
        info.cJobs = 0;
        info.AveragePPM = 0;
        w.Fixed(index, info);
        break;
    }
    case 4: {
        PRINTER_INFO_4W info{};
        info.pPrinterName = w.Text(fullName);
        info.pServerName = r.connection ? w.Text(r.ServerName()) : nullptr;
        info.Attributes = attributes;
        w.Fixed(index, info);
        break;
    }
    case 5: {
        PRINTER_INFO_5W info{};
        info.pPrinterName = w.Text(fullName);
        info.pPortName = w.Text(r.portName);
        info.Attributes = attributes;
        info.DeviceNotSelectedTimeout = 15000;
        info.TransmissionRetryTimeout = 45000;
        w.Fixed(index, info);
        break;
    }
    case 6: {
        PRINTER_INFO_6 info{r.status};
        w.Fixed(index, info);
        break;
    }
    case 8: {
        PRINTER_INFO_8W info{w.DevMode(view.devMode)};
        w.Fixed(index, info);
        break;
    }
    case 9: {
        PRINTER_INFO_9W info{w.DevMode(view.userDevMode)};
        w.Fixed(index, info);
        break;
    }
    default: break;
    }
}

bool IsDriverLevel(DWORD level) { return DriverRecordSize(level) != 0; }

// Levels 5 and 7 fall to the default and give 0, which IsDriverLevel reads as unsupported.
size_t DriverRecordSize(DWORD level)
{
    switch (level) {
    case 1: return sizeof(DRIVER_INFO_1W);
    case 2: return sizeof(DRIVER_INFO_2W);
    case 3: return sizeof(DRIVER_INFO_3W);
    case 4: return sizeof(DRIVER_INFO_4W);
    case 6: return sizeof(DRIVER_INFO_6W);
    case 8: return sizeof(DRIVER_INFO_8W);
    default: return 0;
    }
}

namespace {

// The fields that the levels from 2 on share, in their common order.
template <typename Info>
void WriteDriverBase(InfoWriter& w, Info& info, const DriverProfile& d)
{
    info.cVersion = d.version;
    info.pName = w.Text(d.name);
    info.pEnvironment = w.Text(d.environment);
    info.pDriverPath = w.Text(d.driverPath);
    info.pDataFile = w.Text(d.dataFile);
    info.pConfigFile = w.Text(d.configFile);
}

// Works on any structure with these member names, which lets levels 3, 4, 6 and 8 share it.
// WriteDriverBase runs first, so its texts come first in the buffer.
template <typename Info>
void WriteDriverFiles(InfoWriter& w, Info& info, const DriverProfile& d)
{
    WriteDriverBase(w, info, d);
    info.pHelpFile = w.Text(d.helpFile);
    info.pDependentFiles = w.MultiText(d.dependentFiles);
    info.pMonitorName = w.Text(d.monitor);
    info.pDefaultDataType = w.Text(d.defaultDatatype);
}

// The outermost of three nested layers, for levels 6 and 8: it calls WriteDriverFiles, which calls
// WriteDriverBase.
template <typename Info>
void WriteDriverMaker(InfoWriter& w, Info& info, const DriverProfile& d)
{
    WriteDriverFiles(w, info, d);
    info.pszzPreviousNames = w.MultiText(d.previousNames);
    info.ftDriverDate = FILETIME{0, 0};
    info.dwlDriverVersion = 0;
    info.pszMfgName = w.Text(d.manufacturer);
    info.pszOEMUrl = w.Text(d.oemUrl);
    info.pszHardwareID = w.Text(d.hardwareId);
    info.pszProvider = w.Text(d.provider);
}

}  // namespace

// Describes a single driver, so each record goes to slot 0. An unsupported level writes nothing.
void WriteDriverInfo(InfoWriter& w, DWORD level, const DriverProfile& d)
{
    switch (level) {
    case 1: {
        DRIVER_INFO_1W info{w.Text(d.name)};
        w.Fixed(0, info);
        break;
    }
    case 2: {
        DRIVER_INFO_2W info{};
        WriteDriverBase(w, info, d);
        w.Fixed(0, info);
        break;
    }
    case 3: {
        DRIVER_INFO_3W info{};
        WriteDriverFiles(w, info, d);
        w.Fixed(0, info);
        break;
    }
    case 4: {
        DRIVER_INFO_4W info{};
        WriteDriverFiles(w, info, d);
        // Level 4 is level 3 plus this list. It has none of the maker fields, so it can't go
        // through WriteDriverMaker.
        info.pszzPreviousNames = w.MultiText(d.previousNames);
        w.Fixed(0, info);
        break;
    }
    case 6: {
        DRIVER_INFO_6W info{};
        WriteDriverMaker(w, info, d);
        w.Fixed(0, info);
        break;
    }
    case 8: {
        DRIVER_INFO_8W info{};
        WriteDriverMaker(w, info, d);
        info.pszPrintProcessor = w.Text(d.printProcessor);
        info.pszVendorSetup = w.Text(u"");
        info.pszzColorProfiles = w.MultiText({});
        info.pszInfPath = w.Text(u"");
        info.dwPrinterDriverAttributes = 0;
        info.pszzCoreDriverDependencies = w.MultiText({});
        w.Fixed(0, info);
        break;
    }
    default: break;
    }
}

}  // namespace platform::spooler::detail
