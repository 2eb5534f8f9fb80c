// Process, thread and time services.
#pragma once

#include <string>
#include <vector>

#include "platform/WinTypes.h"

void GetLocalTime(SYSTEMTIME* time);
void GetSystemTime(SYSTEMTIME* time);
void GetSystemTimeAsFileTime(FILETIME* time);
DWORD GetTickCount();
ULONGLONG GetTickCount64();
void Sleep(DWORD milliseconds);
DWORD GetCurrentProcessId();
DWORD GetCurrentThreadId();
// The NetBIOS form of the host name (first label, upper case, at most 15 characters). `size` holds
// the buffer's characters; too small: ERROR_BUFFER_OVERFLOW with the characters needed (NUL included).
BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size);

// Blocks that calls hand to their callers to free (the SID text forms).
using HLOCAL = void*;
constexpr UINT LMEM_FIXED = 0x0000;
constexpr UINT LMEM_ZEROINIT = 0x0040;
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
// Null on success, the block itself on failure (Windows' convention).
HLOCAL LocalFree(HLOCAL block);

namespace platform {

// The state directory holding the registry and the other machine state: $ORV_STATE_DIR, else
// /var/lib/orvalis for root, else $XDG_STATE_HOME/orvalis or ~/.local/state/orvalis. Created on demand
// with mode 0700 (the registry in it holds secrets); an existing directory keeps its mode.
std::string StateDirectory();
// What the guards of the state directory changed or found (a registry file that group or others could
// read, made private), one line each, taken once: the service traces them, regtool prints them.
std::vector<std::string> TakeStateNotices();
// The state directory of a service that runs as root: /var/lib/orvalis.
const char* RootStateDirectory();
// Points this process at another state directory (tests use a fresh one each); subsystems that keep
// machine state reopen it on their next use.
void SetStateDirectory(const std::string& path);
// Bumped by SetStateDirectory, so caches of machine state know to reopen.
unsigned StateGeneration();

// Whether a process with this id is alive.
bool ProcessExists(DWORD pid);

// Lets the process have as many files and sockets open at once as the system allows it (Windows has
// no such per-process bound to raise): the soft bound goes up to the hard one. The bound now in force,
// and the one before in `before` when given; 0 when it could not be read.
DWORD RaiseOpenFileLimit(DWORD* before = nullptr);

}  // namespace platform
