// Terminal sessions and the loader settings a virtual driver library makes when it is attached.
//
// A process belongs to one terminal session. Here every process of the machine runs in the session
// that platform::SetCurrentSessionId gave (1, the first interactive session, unless set otherwise);
// tests set another one to stand for a process in a remote session.
#pragma once

#include "platform/WinTypes.h"

// Only this process's id is known; another id gives ERROR_INVALID_PARAMETER, a null out value too.
BOOL ProcessIdToSessionId(DWORD processId, DWORD* sessionId);

// An empty text removes the current directory from the library search; a null text restores the
// default order. Libraries here are found by path or among the built-in modules, so the setting is
// only kept, for DllSearchExcludesCurrentDirectory.
BOOL SetDllDirectoryW(LPCWSTR pathName);
// The library's thread notifications are switched off; this loader never sends any, so it only checks
// the handle.
BOOL DisableThreadLibraryCalls(HMODULE module);

constexpr DWORD DLL_PROCESS_DETACH = 0;
constexpr DWORD DLL_PROCESS_ATTACH = 1;

namespace platform {

void SetCurrentSessionId(DWORD sessionId);
// Whether SetDllDirectoryW last removed the current directory from the search.
bool DllSearchExcludesCurrentDirectory();

}  // namespace platform
