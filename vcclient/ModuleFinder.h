// Turns a bare module name into the path of an installed copy: where installers register shared
// libraries (SharedDlls, App Paths under HKEY_LOCAL_MACHINE), then beside a reference module (the
// virtual driver itself). It only finds; loading and starting are the library and process wrappers'.
//
// Paths are the platform's: "/" separates, and a backslash counts as a separator too, for paths
// registered in the Windows form.
#pragma once

#include "platform/WinTypes.h"
#include "vcclient/Buffer.h"
#include "vcclient/Types.h"

namespace Orvalis::Glydex {

class CModuleFinder : public System::Types::CErrorHandler {
public:
    // A file name such as "DuDiza.dll".
    explicit CModuleFinder(const char16_t* moduleName);

    // False only for an empty name. When no search finds the module, the path is the bare name, so
    // that loading it takes the system's search order.
    bool FindModule(System::Types::CWideBuffer& path, HMODULE localModule, bool checkProcess);

    bool FindInProcess(System::Types::CWideBuffer& path);
    bool FindInSharedDlls(System::Types::CWideBuffer& path);
    bool FindInAppPath(System::Types::CWideBuffer& path);
    // Beside the module's own file; a null module gives ERROR_INVALID_PARAMETER.
    bool FindInLocalPath(System::Types::CWideBuffer& path, HMODULE localModule);
    // A file that exists; a directory, whatever its other attributes, is none.
    bool FileExists(const char16_t* path);

private:
    System::Types::CWideBuffer m_moduleName;
};

}  // namespace Orvalis::Glydex
