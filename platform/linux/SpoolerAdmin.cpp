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

// Accepts 1 to 220 UTF-16 units. A backslash is refused because PrinterPath appends the name to a
// registry path, where it would split the name into nested keys.
bool ValidPrinterName(std::u16string_view name)
{
    return !name.empty() && name.size() <= 220 && name.find(u'\\') == std::u16string_view::npos &&
           name.find(u',') == std::u16string_view::npos;
}

// Expects the bare name: "\\srv" fails on its backslashes, "srv" passes. AddConnection puts the
// two backslashes in front itself.
bool ValidServerName(std::u16string_view name) { return ValidPrinterName(name) && name.find(u' ') == name.npos; }

std::u16string PrinterPath(std::u16string_view name) { return std::u16string(detail::kPrintersPath) + u"\\" + std::u16string(name); }

// Makes 32 random hex digits. The id tells two printers apart that have had the same name, and a
// rename copies it along, so an open handle can find its printer under the new name.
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

// Gathers the values and sub-keys of a key into a batch under another key, as a rename needs.
void CollectTree(const RegKey& from, const detail::BatchKey& to)
{
    // Copies the values of this level, then recurses into each sub-key with the matching batch
    // key. Nothing is written here: the target changes when the caller applies the batch.
    for (auto& name : from.ValueNames()) {
        DWORD type = 0;
        std::vector<BYTE> data;
        if (from.Raw(name, type, data)) to.Raw(name, type, std::move(data));
    }
    for (auto& sub : from.SubKeys()) {
        RegKey source;
        if (source.Open(from.Get(), sub) == ERROR_SUCCESS) CollectTree(source, to.Sub(sub));
    }
}

// Sizes are in tenths of a millimetre. The margin of 42 comes off both sides, so A4 at 2100 x 2970
// keeps a printable area of 2016 x 2886 that starts at 42, 42.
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
    // The defaults pick entries from the lists above; when a list changes, keep the paper, tray
    // and resolution chosen here among its entries.
    p.defaults.paper = DMPAPER_A4;
    p.defaults.tray = DMBIN_AUTO;
    p.defaults.resolution = {600, 600};
    // The default follows the capability, so a monochrome driver does not start out with colour
    // selected.
    p.defaults.color = color ? DMCOLOR_COLOR : DMCOLOR_MONOCHROME;
    p.driverExtra = 16;
    p.driverVersion = 0x0100;
    return p;
}

// Checks the profile before it touches the registry, then queues the whole driver key in one
// batch. The result is the first failed check's error or what the batch returns.
DWORD AddDriver(const DriverProfile& profile)
{
    DWORD rc = detail::ValidateProfile(profile);
    if (rc != ERROR_SUCCESS) return rc;
    // The environment becomes part of the key path, and a backslash in it would move the driver to
    // another place in the tree.
    if (profile.environment.find(u'\\') != std::u16string::npos) return ERROR_INVALID_ENVIRONMENT;
    std::u16string path = detail::DriverKeyPath(profile.environment, profile.version, profile.name);
    // Replacing a driver drops what the old one had, its profile included; all in one transaction.
    platform::registry::Batch batch;
    // Queued ahead of the writes, since a delete after them would take the new values away as
    // well.
    batch.DeleteTree(HKEY_LOCAL_MACHINE, path);
    detail::BatchKey key(batch, HKEY_LOCAL_MACHINE, path);
    key.Dword(u"Version", profile.version);
    key.String(u"Driver", profile.driverPath);
    key.String(u"Data File", profile.dataFile);
    key.String(u"Configuration File", profile.configFile);
    key.String(u"Help File", profile.helpFile);
    key.MultiString(u"Dependent Files", profile.dependentFiles);
    key.String(u"Monitor", profile.monitor);
    key.String(u"Datatype", profile.defaultDatatype);
    key.MultiString(u"Previous Names", profile.previousNames);
    key.String(u"Manufacturer", profile.manufacturer);
    key.String(u"OEM URL", profile.oemUrl);
    key.String(u"HardwareID", profile.hardwareId);
    key.String(u"Provider", profile.provider);
    key.String(u"Print Processor", profile.printProcessor);
    detail::BatchKey profileKey = key.Sub(u"Profile");
    detail::WriteProfile(profileKey, profile);
    return static_cast<DWORD>(batch.Apply());
}

// Refuses while a printer in the registry names this driver, whatever environment or version is
// asked for, because the comparison uses the name alone and ignores case.
DWORD RemoveDriver(const std::u16string& name, const std::u16string& environment, DWORD version)
{
    for (auto& printer : detail::ReadRegistryPrinters()) {
        if (CompareNoCase(printer.driverName, name) == 0) return ERROR_PRINTER_DRIVER_IN_USE;
    }
    bool removed = false;
    // Version 0 stands for versions 1 to 4, tried in turn; with version 3 the loop starts and ends
    // at 3 and runs once.
    for (DWORD v = version == 0 ? 1 : version; v <= (version == 0 ? 4u : version); ++v) {
        std::u16string path = detail::DriverKeyPath(environment, v, name);
        LSTATUS rc = RegDeleteTreeW(HKEY_LOCAL_MACHINE, path.c_str());
        if (rc == ERROR_SUCCESS) {
            // A version that is not there is no error by itself; only when no version was removed
            // does the call report an unknown driver.
            removed = true;
        } else if (rc != ERROR_FILE_NOT_FOUND) {
            // Any other error ends the loop at once, and versions deleted in earlier rounds stay
            // deleted.
            return static_cast<DWORD>(rc);
        }
    }
    return removed ? ERROR_SUCCESS : ERROR_UNKNOWN_PRINTER_DRIVER;
}

DWORD ReadDriver(const std::u16string& name, DriverProfile& profile, const std::u16string& environment)
{
    return detail::ReadWholeDriver(name, environment, profile);
}

// The name must be well formed and free, and the driver must be readable, before anything is
// queued. All values then go in with one batch.
DWORD AddPrinter(const PrinterSettings& s)
{
    if (!ValidPrinterName(s.name)) return ERROR_INVALID_PRINTER_NAME;
    if (detail::ReadRegistryPrinter(s.name)) return ERROR_PRINTER_ALREADY_EXISTS;
    DriverProfile driver;
    if (detail::ReadDriverValues(s.driver, {}, driver) != ERROR_SUCCESS) return ERROR_UNKNOWN_PRINTER_DRIVER;
    platform::registry::Batch batch;
    detail::BatchKey key(batch, HKEY_LOCAL_MACHINE, PrinterPath(s.name));
    key.String(u"Name", s.name);
    key.String(u"Object Id", NewObjectId());
    // Takes the name that the driver lookup filled in, not the caller's text.
    key.String(u"Printer Driver", driver.name);
    key.String(u"Port", s.port);
    key.String(u"Share Name", s.shareName);
    key.String(u"Location", s.location);
    key.String(u"Description", s.comment);
    key.String(u"Datatype", s.datatype);
    key.String(u"Print Processor", s.printProcessor);
    key.String(u"Parameters", s.parameters);
    key.String(u"Separator File", s.sepFile);
    key.Dword(u"Attributes", s.attributes);
    key.Dword(u"Status", s.status);
    key.Dword(u"Priority", s.priority);
    key.Dword(u"Default Priority", s.defaultPriority);
    key.Dword(u"StartTime", 0);
    key.Dword(u"UntilTime", 0);
    return static_cast<DWORD>(batch.Apply());
}

DWORD RemovePrinter(const std::u16string& name)
{
    auto printer = detail::ReadRegistryPrinter(name);
    if (!printer) return ERROR_INVALID_PRINTER_NAME;
    // The path is built from the record that was found rather than from the argument.
    std::u16string path = PrinterPath(printer->name);
    return static_cast<DWORD>(RegDeleteTreeW(HKEY_LOCAL_MACHINE, path.c_str()));
}

// Moves the printer's whole key, sub-keys and object id included, to the new name. Renaming to the
// identical name succeeds without a write.
DWORD RenamePrinter(const std::u16string& name, const std::u16string& newName)
{
    if (!ValidPrinterName(newName)) return ERROR_INVALID_PRINTER_NAME;
    auto printer = detail::ReadRegistryPrinter(name);
    if (!printer) return ERROR_INVALID_PRINTER_NAME;
    if (printer->name == newName) return ERROR_SUCCESS;
    // From "Laser" to "LASER" the lookup of the new name would find this same printer, so the
    // check for an existing one is skipped in that case.
    bool caseOnly = CompareNoCase(printer->name, newName) == 0;
    if (!caseOnly && detail::ReadRegistryPrinter(newName)) return ERROR_PRINTER_ALREADY_EXISTS;

    // The old key goes and the new one comes in one transaction; deleting first lets a change of
    // letter case alone through, since key names ignore case.
    RegKey from;
    LSTATUS rc = from.Open(HKEY_LOCAL_MACHINE, PrinterPath(printer->name));
    if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
    platform::registry::Batch batch;
    batch.DeleteTree(HKEY_LOCAL_MACHINE, PrinterPath(printer->name));
    detail::BatchKey to(batch, HKEY_LOCAL_MACHINE, PrinterPath(newName));
    // Reads the old tree while it still exists: the delete above is only queued until the batch is
    // applied.
    CollectTree(from, to);
    // The copied tree brought the old "Name" value along; this later write replaces it.
    to.String(u"Name", newName);
    rc = batch.Apply();
    // The default printer is left alone unless the batch went through, so it does not move to a
    // name that was never created.
    if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
    // The user's default follows the printer, as it does on Windows.
    if (auto current = detail::ReadDefaultPrinter(); current && CompareNoCase(*current, printer->name) == 0) {
        detail::WriteDefaultPrinter(newName);
    }
    return ERROR_SUCCESS;
}

// Replaces the whole status value. To change one bit, read the present status first and pass the
// combined value, as SetPrinterW does for pause and resume.
DWORD SetPrinterStatus(const std::u16string& name, DWORD status)
{
    auto printer = detail::ReadRegistryPrinter(name);
    if (!printer) return ERROR_INVALID_PRINTER_NAME;
    RegKey key;
    LSTATUS rc = key.Open(HKEY_LOCAL_MACHINE, PrinterPath(printer->name), KEY_READ | KEY_WRITE);
    if (rc == ERROR_SUCCESS) rc = key.SetDword(u"Status", status);
    return static_cast<DWORD>(rc);
}

// Checks only the form of the two names; neither the server nor the driver is looked up. No delete
// is queued, so adding the same connection again writes over the values listed here.
DWORD AddConnection(const std::u16string& userHive, const std::u16string& server, const std::u16string& printer,
                    const ConnectionSettings& s)
{
    if (!ValidServerName(server) || !ValidPrinterName(printer)) return ERROR_INVALID_PRINTER_NAME;
    auto [root, path] = ConnectionsOf(userHive);
    platform::registry::Batch batch;
    detail::BatchKey key(batch, root, path + u"\\" + detail::ConnectionKeyName(server, printer));
    // Stored with the leading backslashes, so "srv" becomes "\\srv".
    key.String(u"Server", u"\\\\" + server);
    key.String(u"Provider", u"win32spl.dll");
    key.String(u"Printer Driver", s.driver);
    key.String(u"Port", s.port);
    key.String(u"Share Name", s.shareName);
    key.String(u"Location", s.location);
    key.String(u"Description", s.comment);
    key.Dword(u"Status", s.status);
    key.Dword(u"Attributes", s.attributes);
    return static_cast<DWORD>(batch.Apply());
}

DWORD RemoveConnection(const std::u16string& userHive, const std::u16string& server, const std::u16string& printer)
{
    auto [root, path] = ConnectionsOf(userHive);
    std::u16string key = path + u"\\" + detail::ConnectionKeyName(server, printer);
    LSTATUS rc = RegDeleteTreeW(root, key.c_str());
    // A missing key means there is no such connection, which callers see as an invalid printer
    // name; other registry errors pass through unchanged.
    if (rc == ERROR_FILE_NOT_FOUND) return ERROR_INVALID_PRINTER_NAME;
    return static_cast<DWORD>(rc);
}

}  // namespace platform::spooler
