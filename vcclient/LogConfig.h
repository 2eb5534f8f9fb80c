// The driver's log set-up from HKEY_LOCAL_MACHINE "Software\Orvalis\QVClnICA": `DebugFile` (REG_SZ,
// the log file) and `DebugLevel` (REG_DWORD, the level mask). Only both present, a mask other than 0
// and a path that is not empty make a logger; otherwise the process logs nothing and no file is made.
#pragma once

#include "vcclient/LogStream.h"
#include "vcclient/Types.h"

namespace Orvalis::Logging {

constexpr const char16_t* kLogMutexName = u"Global\\RIRARUVIDI";

// Makes the file stream (kept in `stream`) and the process-wide logger over it. True when a logger
// was made; `statistics` tells whether its mask has the statistics bit (8).
bool ConfigureLogging(System::Types::CClassPtr<CLogStreamFile>& stream, bool& statistics);
// Removes and deletes the process-wide logger, then lets go of the stream.
void ShutDownLogging(System::Types::CClassPtr<CLogStreamFile>& stream);

}  // namespace Orvalis::Logging
