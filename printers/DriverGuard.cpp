#include "printers/DriverGuard.h"

#include "foundation/log/DebugLog.h"
#include "platform/EventLog.h"

namespace {

// The code a structured exception carries when it stands for a C++ exception.
constexpr DWORD kCppExceptionCode = 0xE06D7363;

// Runs the driver call; after a crash traces it, reports it and answers `failed`.
template <typename Result, typename Call>
Result Guarded(const char* callName, LPCWSTR device, Result failed, Call call)
{
    DWORD code = 0;
    try {
        return call();
    } catch (const platform::DriverCrash& crash) {
        code = crash.code;
    } catch (...) {
        code = kCppExceptionCode;
    }
    QV_TRACE(1, "PDeviceCall", "%s EXCEPTION for printer '%s', ExceptionCode = 0x%x.", callName, device, code);
    CDebugLog::LogEvent(EVENTLOG_ERROR_TYPE,
                        "Printer driver of printer '%s' crashed when reading %s, ExceptionCode = 0x%x. "
                        "(Hint: add printer driver to BlockProperties value in registry.)",
                        device, callName, code);
    return failed;
}

}  // namespace

int PDeviceCapabilities(LPCWSTR device, LPCWSTR port, WORD capability, LPWSTR output, const DEVMODEW* devMode)
{
    return Guarded<int>("DeviceCapabilities", device, -1,
                        [&] { return DeviceCapabilitiesW(device, port, capability, output, devMode); });
}

HDC PCreateDC(LPCWSTR driver, LPCWSTR device, LPCWSTR port, const DEVMODEW* devMode)
{
    return Guarded<HDC>("CreateDC", device, nullptr, [&] { return CreateDCW(driver, device, port, devMode); });
}
