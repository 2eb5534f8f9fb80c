// Names read straight from an open registry key, for the registry watchers: they compare what a key
// holds now with what they saw before, so an enumeration that fails part-way must say so instead of
// looking like a key that lost its sub-keys.
#pragma once

#include <vector>

#include "classlib/String.h"
#include "platform/Registry.h"
#include "platform/WinTypes.h"

namespace printerwatch {

// The names of the key's sub-keys, in the registry's order. FALSE (with a trace line) when the
// enumeration failed before its end; `names` then holds what was read.
BOOL EnumSubKeyNames(HKEY key, std::vector<CString>& names);

// Every comma of a connection's sub-key name becomes a backslash: ",,server,printer" is the printer
// "\\server\printer".
CString ConnectionToPrinterName(const CString& subKeyName);

}  // namespace printerwatch
