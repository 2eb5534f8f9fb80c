// The spooler's registry layout, as Windows keeps it, so that a printer added with regtool or by
// another process is seen at the next call: nothing here is cached.
//
//   HKLM SYSTEM\CurrentControlSet\Control\Print\Printers\<name>                 one key per printer
//   HKLM SYSTEM\CurrentControlSet\Control\Print\Environments\<env>\Drivers\Version-<n>\<driver>
//        ...\<driver>\Profile                                                   what the driver answers
//   HKCU Printers\Connections\,,<server>,<printer>                              the user's connections
//   HKCU Printers\DevModePerUser, value <printer>                               the user's settings
//   HKCU Software\Microsoft\Windows NT\CurrentVersion\Windows, value "Device"   the user's default
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Registry.h"
#include "platform/RegistryBatch.h"
#include "platform/Spooler.h"

namespace platform::spooler::detail {

inline constexpr char16_t kPrintersPath[] = u"SYSTEM\\CurrentControlSet\\Control\\Print\\Printers";
inline constexpr char16_t kEnvironmentsPath[] = u"SYSTEM\\CurrentControlSet\\Control\\Print\\Environments";
inline constexpr char16_t kConnectionsPath[] = u"Printers\\Connections";
inline constexpr char16_t kDevModePerUserPath[] = u"Printers\\DevModePerUser";
inline constexpr char16_t kWindowsPath[] = u"Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows";

// An open registry key that closes itself.
class RegKey {
public:
    RegKey() = default;
    ~RegKey();
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;
    RegKey(RegKey&& other) noexcept;
    RegKey& operator=(RegKey&& other) noexcept;

    LSTATUS Open(HKEY root, std::u16string_view path, REGSAM access = KEY_READ);
    LSTATUS Create(HKEY root, std::u16string_view path, REGSAM access = KEY_READ | KEY_WRITE);
    bool IsOpen() const { return m_key != nullptr; }
    HKEY Get() const { return m_key; }

    // Missing values, or values of another type, give nothing.
    std::optional<std::u16string> String(std::u16string_view name) const;
    std::optional<DWORD> Dword(std::u16string_view name) const;
    std::optional<ULONGLONG> Qword(std::u16string_view name) const;
    std::optional<std::vector<BYTE>> Binary(std::u16string_view name) const;
    std::vector<std::u16string> MultiString(std::u16string_view name) const;
    // The value's type and bytes, whatever the type.
    bool Raw(std::u16string_view name, DWORD& type, std::vector<BYTE>& data) const;

    LSTATUS SetString(std::u16string_view name, std::u16string_view value);
    LSTATUS SetDword(std::u16string_view name, DWORD value);
    LSTATUS SetBinary(std::u16string_view name, const void* data, size_t size);
    LSTATUS SetMultiString(std::u16string_view name, const std::vector<std::u16string>& values);
    LSTATUS DeleteValue(std::u16string_view name);

    std::vector<std::u16string> SubKeys() const;
    std::vector<std::u16string> ValueNames() const;

private:
    HKEY m_key = nullptr;
};

// Value encodings as the registry keeps them: REG_SZ UTF-16LE with its NUL, REG_DWORD little-endian,
// REG_MULTI_SZ NUL-separated with one more NUL.
std::vector<BYTE> StringBytes(std::u16string_view value);
std::vector<BYTE> DwordBytes(DWORD value);
std::vector<BYTE> MultiStringBytes(const std::vector<std::u16string>& values);

// The values of one key gathered into a registry batch, so that a printer or driver is written in one
// transaction: readers (and watchers) see all of it or nothing.
class BatchKey {
public:
    // Creates the key (and what is missing above it) when the batch is applied.
    BatchKey(platform::registry::Batch& batch, HKEY root, std::u16string path);
    BatchKey Sub(std::u16string_view name) const;
    void String(std::u16string_view name, std::u16string_view value) const;
    void Dword(std::u16string_view name, DWORD value) const;
    void MultiString(std::u16string_view name, const std::vector<std::u16string>& values) const;
    void Raw(std::u16string_view name, DWORD type, std::vector<BYTE> data) const;

private:
    platform::registry::Batch& m_batch;
    HKEY m_root;
    std::u16string m_path;
};

// One printer as the spooler reports it: a local printer, or a connection of the calling user.
struct PrinterRecord {
    bool connection = false;
    std::u16string name;    // local: the key's name; connection: the printer's name on its server
    std::u16string server;  // connection only, without the leading backslashes
    std::u16string objectId;
    std::u16string shareName;
    std::u16string portName;
    std::u16string driverName;
    std::u16string comment;
    std::u16string location;
    std::u16string sepFile;
    std::u16string printProcessor;
    std::u16string datatype;
    std::u16string parameters;
    DWORD attributes = 0;
    DWORD priority = 0;
    DWORD defaultPriority = 0;
    DWORD startTime = 0;
    DWORD untilTime = 0;
    DWORD status = 0;
    std::vector<BYTE> defaultDevMode;  // the "Default DevMode" value as stored, possibly empty

    // The name OpenPrinterW takes: the local name, or "\\server\printer".
    std::u16string FullName() const;
    // "\\server" for a connection, empty for a local printer.
    std::u16string ServerName() const;
};

// Local printers: the registry's in name order (without regard to case), then the print system's
// queues that no registry printer's name shadows.
std::vector<PrinterRecord> ReadLocalPrinters();
std::optional<PrinterRecord> ReadLocalPrinter(std::u16string_view name);
// The registry's printers alone: what adding, renaming and deleting printers work on.
std::vector<PrinterRecord> ReadRegistryPrinters();
std::optional<PrinterRecord> ReadRegistryPrinter(std::u16string_view name);
// The calling user's connections, in server and printer order.
std::vector<PrinterRecord> ReadConnections();
std::optional<PrinterRecord> ReadConnection(std::u16string_view server, std::u16string_view printer);

// A printer by the name OpenPrinterW takes; "\\<this computer>\name" is the local printer.
std::optional<PrinterRecord> FindPrinter(std::u16string_view fullName);
// The local printer that carries the object id, whatever its name is now.
std::optional<PrinterRecord> FindPrinterByObjectId(std::u16string_view objectId);

// "\\server" names of this computer, upper case and without backslashes.
std::u16string LocalComputerName();
bool IsLocalServer(std::u16string_view serverName);

// The key name of a connection: ",,server,printer"; parsing accepts only that form.
std::u16string ConnectionKeyName(std::u16string_view server, std::u16string_view printer);
bool ParseConnectionKeyName(std::u16string_view keyName, std::u16string& server, std::u16string& printer);

// The calling user's default printer, as the "Device" value names it (the text before its first comma).
std::optional<std::u16string> ReadDefaultPrinter();
LSTATUS WriteDefaultPrinter(std::u16string_view name);

// The calling user's own settings for the printer (DevModePerUser, or a connection's "DevMode").
std::vector<BYTE> ReadUserDevMode(const PrinterRecord& printer);
LSTATUS WriteUserDevMode(const PrinterRecord& printer, const void* devMode, size_t size);
// The printer's settings for every user ("Default DevMode"); connections keep theirs on their server.
LSTATUS WriteDefaultDevMode(const PrinterRecord& printer, const void* devMode, size_t size);

// The driver key's values, without the profile. The highest installed version wins when none is
// asked for. ERROR_UNKNOWN_PRINTER_DRIVER when absent.
DWORD ReadDriverValues(std::u16string_view name, std::u16string_view environment, DriverProfile& profile,
                       DWORD version = 0);
// The driver's profile into `profile`; ERROR_INVALID_DATA (with nothing changed) for a value that is
// not in its form.
DWORD ReadDriverProfile(std::u16string_view name, std::u16string_view environment, DriverProfile& profile);
// ReadDriverValues and ReadDriverProfile.
DWORD ReadWholeDriver(std::u16string_view name, std::u16string_view environment, DriverProfile& profile);

std::u16string DriverKeyPath(std::u16string_view environment, DWORD version, std::u16string_view name);

}  // namespace platform::spooler::detail
