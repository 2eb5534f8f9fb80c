// Sessions and loader settings of the platform stand-in.
#include "platform/Session.h"

#include <atomic>

#include "platform/Error.h"
#include "platform/System.h"

namespace {

// Keeps two process-wide settings, the session number and whether library searches leave out the
// current directory. Both are atomics, so any thread may read or change them without a lock, and
// the last value written wins.
std::atomic<DWORD> g_sessionId{1};
std::atomic<bool> g_excludeCurrentDirectory{false};

}  // namespace

BOOL ProcessIdToSessionId(DWORD processId, DWORD* sessionId)
{
    if (sessionId == nullptr || processId != GetCurrentProcessId()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *sessionId = g_sessionId.load();
    return TRUE;
}

BOOL SetDllDirectoryW(LPCWSTR pathName)
{
    // Only an empty string sets the flag; null or a real path clears it again.
    g_excludeCurrentDirectory = pathName != nullptr && pathName[0] == 0;
    return TRUE;
}

BOOL DisableThreadLibraryCalls(HMODULE module)
{
    if (module == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

namespace platform {

void SetCurrentSessionId(DWORD sessionId) { g_sessionId = sessionId; }

bool DllSearchExcludesCurrentDirectory() { return g_excludeCurrentDirectory.load(); }

}  // namespace platform
