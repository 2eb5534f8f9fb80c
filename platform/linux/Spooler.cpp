/*
 * Answers DocumentPropertiesW with a hook set for the device name or, failing that, with the
 * profile-based handling. The hooks live in one map behind g_lock. A call first passes the fault
 * check, which can end it with its own result, then looks up a hook, and runs it or the fallback
 * once the lock is released.
 */
#include "platform/Spooler.h"

#include <map>
#include <mutex>

#include "platform/Text.h"
#include "platform/linux/DriverCalls.h"

namespace platform::drivers {
namespace {

std::mutex g_lock;
std::map<std::u16string, DocumentPropertiesHook> g_documentProperties;  // by upper-case device name

}  // namespace

// An empty hook takes the device's entry out, so later calls go to the profile again; setting
// twice keeps the later hook.
void SetDocumentPropertiesHook(const std::u16string& deviceName, DocumentPropertiesHook hook)
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (hook) {
        g_documentProperties[ToUpper(deviceName)] = std::move(hook);
    } else {
        g_documentProperties.erase(ToUpper(deviceName));
    }
}

void ClearDriverHooks()
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_documentProperties.clear();
}

}  // namespace platform::drivers

LONG DocumentPropertiesW(HWND window, HANDLE printer, LPWSTR deviceName, PDEVMODEW devModeOutput,
                         PDEVMODEW devModeInput, DWORD mode)
{
    if (auto failed = platform::spooler::detail::DocumentPropertiesFault(printer, deviceName)) return *failed;
    platform::drivers::DocumentPropertiesHook hook;
    if (deviceName != nullptr) {
        std::lock_guard<std::mutex> guard(platform::drivers::g_lock);
        auto it = platform::drivers::g_documentProperties.find(platform::ToUpper(deviceName));
        // Copied, so the hook stays valid after the lock is dropped even if another thread
        // replaces or clears the entry.
        if (it != platform::drivers::g_documentProperties.end()) hook = it->second;
    }
    if (!hook) {
        return platform::spooler::detail::ProfileDocumentProperties(window, printer, deviceName, devModeOutput,
                                                                    devModeInput, mode);
    }
    // Called without the lock: a driver may take its time, or call back into the spooler.
    return hook(window, printer, deviceName, devModeOutput, devModeInput, mode);
}
