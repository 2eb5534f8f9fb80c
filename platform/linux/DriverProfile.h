// A driver's profile: its registry form under the driver's "Profile" key, its rules, and the device
// modes it produces and accepts.
//
// Profile values (lengths in tenths of a millimetre, numbered entries in the order of their numbers):
//   Paper<n>       REG_SZ  "<number>,<width>,<height>,<left>,<top>,<printable width>,<printable height>,<name>"
//   Tray<n>        REG_SZ  "<bin>,<name>"
//   Resolution<n>  REG_SZ  "<x dpi>,<y dpi>"
//   MediaType<n>   REG_SZ  "<number>,<name>"
//   Personalities  REG_SZ  "PostScript,PCL"        NUp  REG_SZ  "1,2,4"
//   Duplex, Color, Collate, Staple (0/1), MaxCopies, LandscapeAngle (0, 90, 270), DriverExtra,
//   DevModeVersion (dmDriverVersion)                                       REG_DWORD
//   DefaultPaper, DefaultTray, DefaultOrientation, DefaultColor, DefaultDuplex, DefaultCopies,
//   DefaultCollate, DefaultMediaType                                       REG_DWORD
//   DefaultResolution  REG_SZ "<x>,<y>"
//   PpdFile, PrintCapabilities                                             REG_SZ
#pragma once

#include <string_view>
#include <vector>

#include "platform/Spooler.h"
#include "platform/linux/SpoolerStore.h"

namespace platform::spooler::detail {

// ERROR_SUCCESS, or ERROR_INVALID_PARAMETER for a profile that breaks its rules.
DWORD ValidateProfile(const DriverProfile& profile);
// Writes every profile value into the (empty) key.
void WriteProfile(const BatchKey& profileKey, const DriverProfile& profile);
// Reads the profile part of `profile` from the key; ERROR_INVALID_DATA for a value out of its form or
// a profile that breaks its rules, leaving `profile` unchanged.
DWORD ParseProfile(const RegKey& profileKey, DriverProfile& profile);
// Copies the profile part (papers to print capabilities), not the driver key's values.
void CopyProfilePart(const DriverProfile& from, DriverProfile& to);

const Paper* FindPaper(const DriverProfile& profile, WORD id);
// The defaults with zeros replaced by the profile's first entries.
DevModeDefaults EffectiveDefaults(const DriverProfile& profile);

// The device mode as bytes: a DEVMODEW of the current size followed by dmDriverExtra bytes.
using DevModeBytes = std::vector<BYTE>;
DEVMODEW ReadDevMode(const DevModeBytes& bytes);
void StoreDevMode(DevModeBytes& bytes, const DEVMODEW& devMode);

// The driver's own default settings for the device.
DevModeBytes DriverDefaultDevMode(const DriverProfile& profile, std::u16string_view deviceName);
// Takes into `target` the fields of `source` (size bytes, which may be fewer than a whole DEVMODEW:
// fields beyond its dmSize or beyond `size` count as absent) that the driver accepts; values the
// driver does not offer are left as they were. False when `source` cannot hold dmFields.
bool MergeDevMode(DevModeBytes& target, const BYTE* source, size_t size, const DriverProfile& profile);
// The printer's current settings: the driver's defaults, then the printer's, then (withUser) the
// calling user's.
DevModeBytes CurrentDevMode(const PrinterRecord& printer, const DriverProfile& profile, bool withUser);

// The bytes a caller's DEVMODE occupies: dmSize + dmDriverExtra, or 0 when dmSize cannot hold dmFields.
size_t DevModeExtent(const DEVMODEW* devMode);

// The printer's driver with its profile; ERROR_UNKNOWN_PRINTER_DRIVER, ERROR_INVALID_DATA.
DWORD LoadPrinterDriver(const PrinterRecord& printer, DriverProfile& profile);

}  // namespace platform::spooler::detail
