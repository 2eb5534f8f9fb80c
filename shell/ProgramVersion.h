// The program's file version, set by the build: what the version resource is to a Windows program.
// Registered at start, it is what the version calls report for the executable (the client version of
// the configuration archive, the start-up trace).
#pragma once

#include "platform/Module.h"

// The version the build gave the program.
platform::modules::FileVersion ProgramVersion();

// Makes the version calls report ProgramVersion for this executable's file.
void RegisterProgramVersion();
