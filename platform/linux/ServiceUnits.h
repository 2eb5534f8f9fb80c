// The services that are systemd units: their unit files and, when systemd runs and the unit
// directory is its own, systemctl. What the service manager's client calls need of them.
#pragma once

#include <string>
#include <vector>

#include "platform/WinTypes.h"

namespace platform::service::units {

// A service as its unit file holds it, in the service manager's terms.
struct Unit {
    std::u16string displayName;
    std::u16string description;
    // The command line: the program in double quotes, then its arguments.
    std::u16string commandLine;
    // "LocalSystem", a built-in service account ("NT AUTHORITY\\NetworkService") or COMPUTER\\user.
    std::u16string account;
    DWORD startType = 0;
};

// "<name in lower case>.service" in the unit directory; empty for a name that cannot be a unit's.
std::string UnitPath(std::u16string_view serviceName);
bool UnitExists(std::u16string_view serviceName);
// NO_ERROR, ERROR_SERVICE_DOES_NOT_EXIST or the reason the file could not be read.
DWORD ReadUnit(std::u16string_view serviceName, Unit& unit);
// Writes the whole unit to a temporary file beside it and renames it into place, so a reader sees
// the old unit or the new one. `create`: ERROR_SERVICE_EXISTS when the file is there.
// ERROR_INVALID_PARAMETER for a command line or text a unit cannot hold, ERROR_INVALID_SERVICE_ACCOUNT
// for an account that is not a user of this computer.
DWORD WriteUnit(std::u16string_view serviceName, const Unit& unit, bool create);
DWORD RemoveUnit(std::u16string_view serviceName);

// The unit's text for these values (what WriteUnit writes), or an error as WriteUnit gives it.
DWORD UnitText(const Unit& unit, std::string& text);

// Whether systemd runs here and the unit directory is its own.
bool SystemdManages();
// Once per process on standard error: the files are written, but nothing is told to systemd.
void SayFilesAlone();
// systemctl with these arguments; its exit code (-1 when it could not run), its standard output.
int Systemctl(const std::vector<std::string>& arguments, std::string* output = nullptr);
// The unit's run state from systemctl (SERVICE_STOPPED ... SERVICE_RUNNING) and its main process.
bool SystemdState(std::u16string_view serviceName, DWORD& state, DWORD& pid);

}  // namespace platform::service::units
