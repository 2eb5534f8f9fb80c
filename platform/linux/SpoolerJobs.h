// Where the printer handles meet the jobs started on them (SpoolerJobs.cpp).
#pragma once

#include "platform/WinTypes.h"

namespace platform::spooler::detail {

// A document still open on the handle is aborted: nothing of it reaches the port. ClosePrinter calls it.
void AbortDocumentOfHandle(HANDLE printer);

}  // namespace platform::spooler::detail
