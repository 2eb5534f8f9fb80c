// Installing printers, drivers and connections, for tests and scripts: registry writes only, in the
// layout the spooler calls read.
#include <random>

#include "platform/Spooler.h"
#include "platform/Text.h"
#include "platform/linux/DriverProfile.h"
#include "platform/linux/SpoolerStore.h"

namespace platform::spooler {
namespace {

using detail::RegKey;

bool ValidPrinterName(std::u16string_view name)
{
    return !name.empty() && name.size() <= 220 && name.find(u'\\') == std::u16string_view::npos &&
           name.find(u',') == std::u16string_view::npos;
}

bool ValidServerName(std::u16string_view name) { return ValidPrinterName(name) && name.find(u' ') == name.npos; }

std::u16string PrinterPath(std::u16string_view name) { return std::u16string(detail::kPrintersPath) + u"\\" + std::u16string(name); }

std::u16string NewObjectId()
{
    std::random_device random;
    std::string hex;
    const char* digits = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) hex.push_back(digits[random() & 0xF]);
    return Utf8ToUtf16(hex);
}

// The root and path of a user's connections key: the calling thread's user, or a hive of HKEY_USERS.
std::pair<HKEY, std::u16string> ConnectionsOf(const std::u16string& userHive)
{
    if (userHive.empty()) return {HKEY_CURRENT_USER, detail::kConnectionsPath};
    return {HKEY_USERS, userHive + u"\\" + detail::kConnectionsPath};
}

// Copies the values and sub-keys of one key into another, as a rename needs.
LSTATUS CopyTree(const RegKey& from, RegKey& to)
{
    for (auto& name : from.ValueNames()) {
        DWORD type = 0;
        std::vector<BYTE> data;
        if (!from.Raw(name, type, data)) continue;
        std::u16string n = name;
        LSTATUS rc = RegSetValueExW(to.Get(), n.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size()));
        if (rc != ERROR_SUCCESS) return rc;
    }
    for (auto& sub : from.SubKeys()) {
        RegKey source, target;
        if (source.Open(from.Get(), sub) != ERROR_SUCCESS) continue;
        LSTATUS rc = target.Create(to.Get(), sub);
        if (rc == ERROR_SUCCESS) rc = CopyTree(source, target);
        if (rc != ERROR_SUCCESS) return rc;
    }
    return ERROR_SUCCESS;
}

// Moves a printer's key to another name; on failure the old key stays as it was.
LSTATUS MoveKey(const std::u16string& fromName, const std::u16string& toName, const std::u16string& printerName)
{
    RegKey from, to;
    LSTATUS rc = from.Open(HKEY_LOCAL_MACHINE, PrinterPath(fromName));
    if (rc != ERROR_SUCCESS) return rc;
    std::u16string toPath = PrinterPath(toName);
    rc = to.Create(HKEY_LOCAL_MACHINE, toPath);
    if (rc == ERROR_SUCCESS) rc = CopyTree(from, to);
    if (rc == ERROR_SUCCESS) rc = to.SetString(u"Name", printerName);
    if (rc != ERROR_SUCCESS) {
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, toPath.c_str());
        return rc;
    }
    std::u16string fromPath = PrinterPath(fromName);
    return RegDeleteTreeW(HKEY_LOCAL_MACHINE, fromPath.c_str());
}

Paper A(WORD id, const char16_t* name, LONG width, LONG height)
{
    // 4.2 mm on every side, as laser printers commonly leave.
    return Paper{id, name, width, height, 42, 42, width - 84, height - 84};
}

}  // namespace

DriverProfile ExampleProfile(const std::u16string& driverName, bool color, bool duplex)
{
    DriverProfile p;
    p.name = driverName;
    p.driverPath = u"exampledrv.dll";
    p.dataFile = u"example.gpd";
    p.configFile = u"exampleui.dll";
    p.dependentFiles = {u"example.ini", u"examplecommon.gpd"};
    p.defaultDatatype = u"RAW";
    p.manufacturer = u"Example";
    p.hardwareId = u"example_laser";
    p.provider = u"Example";
    p.printProcessor = u"winprint";
    p.papers = {A(DMPAPER_A4, u"A4", 2100, 2970), A(DMPAPER_LETTER, u"Letter", 2159, 2794),
                A(DMPAPER_LEGAL, u"Legal", 2159, 3556), A(DMPAPER_A5, u"A5", 1480, 2100),
                A(DMPAPER_ENV_DL, u"Envelope DL", 1100, 2200)};
    p.trays = {{DMBIN_AUTO, u"Automatically Select"}, {DMBIN_UPPER, u"Tray 1"}, {DMBIN_MANUAL, u"Manual Feed"}};
    p.resolutions = {{300, 300}, {600, 600}, {1200, 1200}};
    p.mediaTypes = {{1, u"Plain"}, {2, u"Transparency"}, {3, u"Glossy"}};
    p.personalities = {u"PCL", u"PostScript"};
    p.nup = {1, 2, 4, 6, 9, 16};
    p.duplex = duplex;
    p.color = color;
    p.collate = true;
    p.maxCopies = 999;
    p.defaults.paper = DMPAPER_A4;
    p.defaults.tray = DMBIN_AUTO;
    p.defaults.resolution = {600, 600};
    p.defaults.color = color ? DMCOLOR_COLOR : DMCOLOR_MONOCHROME;
    p.driverExtra = 16;
    p.driverVersion = 0x0100;
    return p;
}

DWORD AddDriver(const DriverProfile& profile)
{
    DWORD rc = detail::ValidateProfile(profile);
    if (rc != ERROR_SUCCESS) return rc;
    if (profile.environment.find(u'\\') != std::u16string::npos) return ERROR_INVALID_ENVIRONMENT;
    std::u16string path = detail::DriverKeyPath(profile.environment, profile.version, profile.name);
    // Replacing a driver drops what the old one had, its profile included.
    LSTATUS deleted = RegDeleteTreeW(HKEY_LOCAL_MACHINE, path.c_str());
    if (deleted != ERROR_SUCCESS && deleted != ERROR_FILE_NOT_FOUND) return static_cast<DWORD>(deleted);
    RegKey key;
    LSTATUS w = key.Create(HKEY_LOCAL_MACHINE, path);
    auto put = [&](LSTATUS r) {
        if (w == ERROR_SUCCESS) w = r;
    };
    if (w != ERROR_SUCCESS) return static_cast<DWORD>(w);
    put(key.SetDword(u"Version", profile.version));
    put(key.SetString(u"Driver", profile.driverPath));
    put(key.SetString(u"Data File", profile.dataFile));
    put(key.SetString(u"Configuration File", profile.configFile));
    put(key.SetString(u"Help File", profile.helpFile));
    put(key.SetMultiString(u"Dependent Files", profile.dependentFiles));
    put(key.SetString(u"Monitor", profile.monitor));
    put(key.SetString(u"Datatype", profile.defaultDatatype));
    put(key.SetMultiString(u"Previous Names", profile.previousNames));
    put(key.SetString(u"Manufacturer", profile.manufacturer));
    put(key.SetString(u"OEM URL", profile.oemUrl));
    put(key.SetString(u"HardwareID", profile.hardwareId));
    put(key.SetString(u"Provider", profile.provider));
    put(key.SetString(u"Print Processor", profile.printProcessor));
    RegKey profileKey;
    put(profileKey.Create(key.Get(), u"Profile"));
    if (w == ERROR_SUCCESS) put(detail::WriteProfile(profileKey, profile));
    return static_cast<DWORD>(w);
}

DWORD RemoveDriver(const std::u16string& name, const std::u16string& environment, DWORD version)
{
    for (auto& printer : detail::ReadLocalPrinters()) {
        if (CompareNoCase(printer.driverName, name) == 0) return ERROR_PRINTER_DRIVER_IN_USE;
    }
    bool removed = false;
    for (DWORD v = version == 0 ? 1 : version; v <= (version == 0 ? 4u : version); ++v) {
        std::u16string path = detail::DriverKeyPath(environment, v, name);
        LSTATUS rc = RegDeleteTreeW(HKEY_LOCAL_MACHINE, path.c_str());
        if (rc == ERROR_SUCCESS) {
            removed = true;
        } else if (rc != ERROR_FILE_NOT_FOUND) {
            return static_cast<DWORD>(rc);
        }
    }
    return removed ? ERROR_SUCCESS : ERROR_UNKNOWN_PRINTER_DRIVER;
}

DWORD ReadDriver(const std::u16string& name, DriverProfile& profile, const std::u16string& environment)
{
    return detail::ReadWholeDriver(name, environment, profile);
}

DWORD AddPrinter(const PrinterSettings& s)
{
    if (!ValidPrinterName(s.name)) return ERROR_INVALID_PRINTER_NAME;
    if (detail::ReadLocalPrinter(s.name)) return ERROR_PRINTER_ALREADY_EXISTS;
    DriverProfile driver;
    if (detail::ReadDriverValues(s.driver, {}, driver) != ERROR_SUCCESS) return ERROR_UNKNOWN_PRINTER_DRIVER;
    RegKey key;
    LSTATUS w = key.Create(HKEY_LOCAL_MACHINE, PrinterPath(s.name));
    if (w != ERROR_SUCCESS) return static_cast<DWORD>(w);
    auto put = [&](LSTATUS r) {
        if (w == ERROR_SUCCESS) w = r;
    };
    put(key.SetString(u"Name", s.name));
    put(key.SetString(u"Object Id", NewObjectId()));
    put(key.SetString(u"Printer Driver", driver.name));
    put(key.SetString(u"Port", s.port));
    put(key.SetString(u"Share Name", s.shareName));
    put(key.SetString(u"Location", s.location));
    put(key.SetString(u"Description", s.comment));
    put(key.SetString(u"Datatype", s.datatype));
    put(key.SetString(u"Print Processor", s.printProcessor));
    put(key.SetString(u"Parameters", s.parameters));
    put(key.SetString(u"Separator File", s.sepFile));
    put(key.SetDword(u"Attributes", s.attributes));
    put(key.SetDword(u"Status", s.status));
    put(key.SetDword(u"Priority", s.priority));
    put(key.SetDword(u"Default Priority", s.defaultPriority));
    put(key.SetDword(u"StartTime", 0));
    put(key.SetDword(u"UntilTime", 0));
    return static_cast<DWORD>(w);
}

DWORD RemovePrinter(const std::u16string& name)
{
    auto printer = detail::ReadLocalPrinter(name);
    if (!printer) return ERROR_INVALID_PRINTER_NAME;
    std::u16string path = PrinterPath(printer->name);
    return static_cast<DWORD>(RegDeleteTreeW(HKEY_LOCAL_MACHINE, path.c_str()));
}

DWORD RenamePrinter(const std::u16string& name, const std::u16string& newName)
{
    if (!ValidPrinterName(newName)) return ERROR_INVALID_PRINTER_NAME;
    auto printer = detail::ReadLocalPrinter(name);
    if (!printer) return ERROR_INVALID_PRINTER_NAME;
    if (printer->name == newName) return ERROR_SUCCESS;
    bool caseOnly = CompareNoCase(printer->name, newName) == 0;
    if (!caseOnly && detail::ReadLocalPrinter(newName)) return ERROR_PRINTER_ALREADY_EXISTS;

    // A change of letter case alone passes through a temporary key, since key names ignore case.
    LSTATUS rc = ERROR_SUCCESS;
    if (caseOnly) {
        std::u16string temporary = newName + u" (renaming)";
        rc = MoveKey(printer->name, temporary, newName);
        if (rc == ERROR_SUCCESS) rc = MoveKey(temporary, newName, newName);
    } else {
        rc = MoveKey(printer->name, newName, newName);
    }
    if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
    // The user's default follows the printer, as it does on Windows.
    if (auto current = detail::ReadDefaultPrinter(); current && CompareNoCase(*current, printer->name) == 0) {
        detail::WriteDefaultPrinter(newName);
    }
    return ERROR_SUCCESS;
}

DWORD SetPrinterStatus(const std::u16string& name, DWORD status)
{
    auto printer = detail::ReadLocalPrinter(name);
    if (!printer) return ERROR_INVALID_PRINTER_NAME;
    RegKey key;
    LSTATUS rc = key.Open(HKEY_LOCAL_MACHINE, PrinterPath(printer->name), KEY_READ | KEY_WRITE);
    if (rc == ERROR_SUCCESS) rc = key.SetDword(u"Status", status);
    return static_cast<DWORD>(rc);
}

DWORD AddConnection(const std::u16string& userHive, const std::u16string& server, const std::u16string& printer,
                    const ConnectionSettings& s)
{
    if (!ValidServerName(server) || !ValidPrinterName(printer)) return ERROR_INVALID_PRINTER_NAME;
    auto [root, path] = ConnectionsOf(userHive);
    RegKey key;
    LSTATUS w = key.Create(root, path + u"\\" + detail::ConnectionKeyName(server, printer));
    if (w != ERROR_SUCCESS) return static_cast<DWORD>(w);
    auto put = [&](LSTATUS r) {
        if (w == ERROR_SUCCESS) w = r;
    };
    put(key.SetString(u"Server", u"\\\\" + server));
    put(key.SetString(u"Provider", u"win32spl.dll"));
    put(key.SetString(u"Printer Driver", s.driver));
    put(key.SetString(u"Port", s.port));
    put(key.SetString(u"Share Name", s.shareName));
    put(key.SetString(u"Location", s.location));
    put(key.SetString(u"Description", s.comment));
    put(key.SetDword(u"Status", s.status));
    put(key.SetDword(u"Attributes", s.attributes));
    return static_cast<DWORD>(w);
}

DWORD RemoveConnection(const std::u16string& userHive, const std::u16string& server, const std::u16string& printer)
{
    auto [root, path] = ConnectionsOf(userHive);
    std::u16string key = path + u"\\" + detail::ConnectionKeyName(server, printer);
    LSTATUS rc = RegDeleteTreeW(root, key.c_str());
    if (rc == ERROR_FILE_NOT_FOUND) return ERROR_INVALID_PRINTER_NAME;
    return static_cast<DWORD>(rc);
}

}  // namespace platform::spooler
