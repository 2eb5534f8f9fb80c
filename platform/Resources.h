// Modules' string tables by number. An executable or library registers its table at start; LoadStringW
// then reads it as Windows reads a module's string resources.
#pragma once

#include <map>
#include <string>

#include "platform/Error.h"
#include "platform/WinTypes.h"

// Copies the string into the buffer, cut to cchBufferMax - 1 characters and NUL-terminated, and returns
// the characters copied. With cchBufferMax 0 the buffer receives a read-only pointer to the string
// (not NUL-terminated; valid until the process ends) and the string's whole length is returned.
// A missing string, or an empty one, gives 0 and ERROR_RESOURCE_NAME_NOT_FOUND. A null instance is the
// executable.
int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int cchBufferMax);

// Only the executable's own handle (a null name) is known; other names give null and
// ERROR_MOD_NOT_FOUND until modules can be loaded.
HMODULE GetModuleHandleW(LPCWSTR moduleName);

namespace platform::resources {

// The instance handle of the executable, as GetModuleHandleW(nullptr) returns it.
HINSTANCE ExecutableInstance();

// Gives a module its string table, replacing the one it had; a null module is the executable.
void RegisterStringTable(HINSTANCE module, const std::map<UINT, std::u16string>& strings);
// Forgets a module's table (LoadStringW then finds none of its strings).
void UnregisterStringTable(HINSTANCE module);

}  // namespace platform::resources
