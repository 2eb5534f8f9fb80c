// Faults of the spooler and of printer drivers, injected by tests, within this process only. They are
// forgotten when the state directory changes (each test has a fresh one) and by Clear. Driver calls are
// DocumentPropertiesW, DeviceCapabilitiesW, CreateDCW/CreateICW and PTGetPrintCapabilities; the others are spooler calls.
#pragma once

#include <memory>
#include <string>

#include "platform/Spooler.h"

namespace platform::spooler::faults {

enum class Call {
    OpenPrinter,
    ClosePrinter,
    EnumPrinters,
    GetPrinter,
    SetPrinter,
    GetPrinterDriver,
    GetDefaultPrinter,
    DocumentProperties,
    DeviceCapabilities,
    CreateDC,
    FindFirstPrinterChangeNotification,
    FindNextPrinterChangeNotification,
    // The job calls; skip and times count the calls on the printer's handles.
    StartDocPrinter,
    WritePrinter,
    EndDocPrinter,
    GetJob,
    // The print ticket provider's PTGetPrintCapabilities, a driver call.
    PrintCapabilities,
    // SetPrinterDataW and DeletePrinterDataW.
    SetPrinterData,
};

// Which calls a fault hits: those for the printer (any printer when empty; compared without regard to
// case with the name the printer is opened by, "\\server\name" for a connection), after `skip` such
// calls have passed, `times` times (every time when 0). `paper` narrows CreateDC to device modes that
// ask for that paper number.
struct Scope {
    std::u16string printer{};
    unsigned skip = 0;
    unsigned times = 0;
    WORD paper = 0;
};

// The call fails with `error` and changes nothing (a driver call returns its failure value).
void FailCall(Call call, DWORD error, const Scope& scope = {});

// The two-call size protocol meets a change between its calls: a call of EnumPrinters, GetPrinter or
// GetPrinterDriver whose buffer would be large enough fails with ERROR_INSUFFICIENT_BUFFER and reports
// `growth` bytes more than it needs, as if a printer had been added in between. Once its times are
// spent, the next call succeeds.
void GrowBetweenCalls(Call call, DWORD growth, const Scope& scope = {});

// DeviceCapabilitiesW answers `result` for the capability, such as 2^31-1 for DC_PAPERS or a count that
// disagrees with another list's. With a buffer, the real entries go into it, at most `result` of them.
// With sizeQueryOnly only calls without a buffer are answered so.
void OverrideCapability(WORD capability, int result, const Scope& scope = {}, bool sizeQueryOnly = false);

// GetDeviceCaps answers `value` for `index` on the printer's device contexts.
void OverrideDeviceCaps(int index, int value, const Scope& scope = {});

// The driver crashes inside the call: it throws platform::DriverCrash{code}. Driver calls only.
void CrashDriver(Call call, DWORD code = EXCEPTION_ACCESS_VIOLATION, const Scope& scope = {});

// A hung driver: calls block inside the driver until the test releases the gate (Clear releases every
// gate, so no caller stays blocked after a test). Driver calls only.
class DriverGate {
public:
    DriverGate();
    // Lets the blocked calls and every later one through.
    void Release();
    // Waits until `count` calls in all have entered the driver; false when the wait timed out.
    bool WaitUntilEntered(unsigned count = 1, DWORD milliseconds = INFINITE);
    unsigned Entered() const;

    // For the driver side.
    void Enter();

private:
    struct State;
    std::shared_ptr<State> m_state;
};
std::shared_ptr<DriverGate> HangDriver(Call call, const Scope& scope = {});

// Drops every fault and releases every gate.
void Clear();

}  // namespace platform::spooler::faults
