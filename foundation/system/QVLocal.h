// The choice of the resource module at start-up: a language library beside the executable, named by
// the registry value `Lang` or by a fixed fallback name, accepted only when its product version
// equals the executable's (major, minor and build; the fourth part is not compared).
#pragma once

#include <cstdint>

#include "foundation/common/Buffer.h"
#include "platform/WinTypes.h"

class CQVLocal {
public:
    // FALSE without delivering anything when `module` or `resources` is null. Otherwise *resources is
    // the accepted language library (TRUE), the executable's own `module` when no candidate was
    // accepted (FALSE), or null when the search could not run (FALSE: the executable's name or version
    // could not be read, its version is 0, or its path has no directory or no extension). `subKey`
    // names the key under SOFTWARE\Orvalis that is read first; null or empty is the executable's base
    // name. An accepted library stays loaded for the life of the process.
    static BOOL SetLocalResources(HMODULE module, HMODULE* resources, LPCWSTR subKey);

    // Product version as major << 32 | minor << 16 | build; 0 when the module's file name or version
    // cannot be read.
    static std::uint64_t GetModuleVersion(HMODULE module);

    // The module's full path, read into a buffer that grows by 260 characters while the path fills it;
    // true when a path that is not empty was read.
    static bool GetModulePath(HMODULE module, Orvalis::System::Types::CBuffer<WCHAR>& path);
};
