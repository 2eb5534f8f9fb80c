// Finds and loads a library that the service loads by name at run time: first where installers
// register shared libraries (SharedDlls, App Paths under HKEY_LOCAL_MACHINE), then beside a reference
// module (the program's own executable), then by the system's default search.
#pragma once

#include "classlib/String.h"
#include "platform/WinTypes.h"

class CModuleFinder {
public:
    // A file name such as "QVPrintTicket.dll"; null is an empty name, which finds nothing.
    explicit CModuleFinder(LPCWSTR moduleName);

    // Stops at the first library that loads. On success the module is the loaded library and the
    // path the full path loaded, or the plain name after the default search; on failure the module is
    // null and the path unchanged.
    void FindModule(HMODULE& module, CString& path, HMODULE referenceModule);

    // Each sets the module to null first and answers TRUE with module and path set when it loaded
    // the library.
    BOOL FindInSharedDlls(HMODULE& module, CString& path);
    BOOL FindInAppPath(HMODULE& module, CString& path);
    // A null reference module: FALSE with ERROR_INVALID_PARAMETER as the thread's last error.
    BOOL FindInLocalPath(HMODULE& module, CString& path, HMODULE referenceModule);

private:
    CString m_moduleName;
};
