// The driver side of DocumentPropertiesW, answered from the printer's driver profile.
#pragma once

#include <optional>

#include "platform/Spooler.h"

namespace platform::spooler::detail {

// The faults injected for the device's DocumentPropertiesW (by its name, else by the handle's printer):
// a failure gives the result -1 with the error set; a crash throws; a hang blocks here.
std::optional<LONG> DocumentPropertiesFault(HANDLE printer, LPCWSTR deviceName);

// DocumentPropertiesW as the printer's driver profile answers it.
LONG ProfileDocumentProperties(HWND window, HANDLE printer, LPWSTR deviceName, PDEVMODEW devModeOutput,
                               PDEVMODEW devModeInput, DWORD mode);

}  // namespace platform::spooler::detail
