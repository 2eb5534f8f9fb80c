// Modules' string tables by number. An executable or library registers its table at start; LoadStringW
// then reads it as Windows reads a module's string resources.
#pragma once

#include <cstdint>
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

// A null name is the executable; any other name or path finds a module loaded with LoadLibraryW
// (platform/Module.h) without loading it again or counting a load. Else null and ERROR_MOD_NOT_FOUND.
HMODULE GetModuleHandleW(LPCWSTR moduleName);

// ---- Resources of resource libraries (platform/ResourceLibrary.h). Other modules have none
// (ERROR_RESOURCE_DATA_NOT_FOUND); an unknown type gives ERROR_RESOURCE_TYPE_NOT_FOUND, an unknown
// name of a known type ERROR_RESOURCE_NAME_NOT_FOUND. Names and types compare without regard to case;
// MAKEINTRESOURCEW(n) stands for "#n". A resource handle and its data belong to the loaded library and
// are gone once it is freed.
using HRSRC = struct HRSRC__*;
using HGLOBAL = void*;
inline LPCWSTR MAKEINTRESOURCEW(WORD id) { return reinterpret_cast<LPCWSTR>(static_cast<std::uintptr_t>(id)); }
inline const LPCWSTR RT_VERSION = MAKEINTRESOURCEW(16);
HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type);
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
DWORD SizeofResource(HMODULE module, HRSRC resource);
LPVOID LockResource(HGLOBAL resourceData);
// Resources need no freeing; FALSE as on Windows.
BOOL FreeResource(HGLOBAL resourceData);

namespace platform::resources {

// The instance handle of the executable, as GetModuleHandleW(nullptr) returns it.
HINSTANCE ExecutableInstance();

// Gives a module its string table, replacing the one it had; a null module is the executable.
void RegisterStringTable(HINSTANCE module, const std::map<UINT, std::u16string>& strings);
// Forgets a module's table (LoadStringW then finds none of its strings).
void UnregisterStringTable(HINSTANCE module);

}  // namespace platform::resources
