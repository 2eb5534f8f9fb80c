// Process, thread and time services.
#pragma once

#include <string>

#include "platform/WinTypes.h"

void GetLocalTime(SYSTEMTIME* time);
void GetSystemTime(SYSTEMTIME* time);
void GetSystemTimeAsFileTime(FILETIME* time);
DWORD GetTickCount();
ULONGLONG GetTickCount64();
void Sleep(DWORD milliseconds);
DWORD GetCurrentProcessId();
DWORD GetCurrentThreadId();

namespace platform {

// The state directory holding the registry and the other machine state: $ORV_STATE_DIR, else
// /var/lib/orvalis for root, else $XDG_STATE_HOME/orvalis or ~/.local/state/orvalis. Created on demand.
std::string StateDirectory();
// Points this process at another state directory (tests use a fresh one each); subsystems that keep
// machine state reopen it on their next use.
void SetStateDirectory(const std::string& path);
// Bumped by SetStateDirectory, so caches of machine state know to reopen.
unsigned StateGeneration();

// Whether a process with this id is alive.
bool ProcessExists(DWORD pid);

}  // namespace platform
