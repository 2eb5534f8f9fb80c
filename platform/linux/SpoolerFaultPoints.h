// Where the spooler and driver calls meet the faults that tests inject (platform/SpoolerFaults.h).
#pragma once

#include <optional>
#include <string_view>

#include "platform/SpoolerFaults.h"

namespace platform::spooler::faults::detail {

// The error the call is to fail with, if a FailCall fault hits it.
std::optional<DWORD> FailureFor(Call call, std::u16string_view printer, WORD paper = 0);
// Entering a driver: throws DriverCrash or blocks at a gate when a fault says so.
void EnterDriver(Call call, std::u16string_view printer, WORD paper = 0);
// The size a call of the two-call protocol reports: the real one, or more when a growth fault hits a
// call whose buffer would have been large enough (`fail` then says that the call fails).
DWORD NeededSize(Call call, std::u16string_view printer, DWORD realNeeded, DWORD cbBuf, bool& fail);
std::optional<int> CapabilityResult(std::u16string_view printer, WORD capability, bool withBuffer);
std::optional<int> DeviceCapsValue(std::u16string_view printer, int index);

}  // namespace platform::spooler::faults::detail
