// The calls that go to a printer's driver: DocumentPropertiesW (without a hook) and
// DeviceCapabilitiesW, both answered from the driver's profile.
#include "platform/linux/DriverCalls.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "platform/Text.h"
#include "platform/linux/DriverProfile.h"
#include "platform/linux/PrinterHandle.h"
#include "platform/linux/SpoolerFaultPoints.h"

using namespace platform::spooler;
using namespace platform::spooler::detail;
namespace faults = platform::spooler::faults;

namespace {

// What a list capability answers: its entries, each `width` bytes, written by `put(index, at)`.
struct Entries {
    size_t count = 0;
    size_t width = 0;
    // The functions built in ListOf refer to the profile instead of copying it, so the profile
    // must outlive the Entries.
    std::function<void(size_t, BYTE*)> put;
};

// Fills a field of fixed width: a shorter text is padded with zeros, a longer one cut. A text of
// exactly `chars` characters leaves no terminator, so readers must go by the width.
void PutText(BYTE* at, std::u16string_view text, size_t chars)
{
    std::memset(at, 0, chars * sizeof(char16_t));
    std::memcpy(at, text.data(), std::min(text.size(), chars) * sizeof(char16_t));
}

template <typename T>
void PutValue(BYTE* at, T value)
{
    // Copied bytewise because the position lies in a caller's buffer that need not be aligned for
    // T.
    std::memcpy(at, &value, sizeof value);
}

// The list a capability answers with, or nothing for a capability that answers with one number.
std::optional<Entries> ListOf(const DriverProfile& p, WORD capability)
{
    Entries e;
    switch (capability) {
    case DC_BINS:
        e = {p.trays.size(), sizeof(WORD), [&](size_t i, BYTE* at) { PutValue<WORD>(at, p.trays[i].bin); }};
        break;
    case DC_BINNAMES:
        e = {p.trays.size(), CCHBINNAME * sizeof(char16_t),
             [&](size_t i, BYTE* at) { PutText(at, p.trays[i].name, CCHBINNAME); }};
        break;
    case DC_PAPERS:
        e = {p.papers.size(), sizeof(WORD), [&](size_t i, BYTE* at) { PutValue<WORD>(at, p.papers[i].id); }};
        break;
    case DC_PAPERNAMES:
    // Both capabilities share one answer: each paper of the profile is reported as loaded.
    case DC_MEDIAREADY:
        e = {p.papers.size(), CCHPAPERNAME * sizeof(char16_t),
             [&](size_t i, BYTE* at) { PutText(at, p.papers[i].name, CCHPAPERNAME); }};
        break;
    case DC_PAPERSIZE:
        // POINT records: x, then y.
        e = {p.papers.size(), 2 * sizeof(LONG), [&](size_t i, BYTE* at) {
                 PutValue<LONG>(at, p.papers[i].width);
                 PutValue<LONG>(at + sizeof(LONG), p.papers[i].height);
             }};
        break;
    case DC_ENUMRESOLUTIONS:
        e = {p.resolutions.size(), 2 * sizeof(LONG), [&](size_t i, BYTE* at) {
                 PutValue<LONG>(at, p.resolutions[i].x);
                 PutValue<LONG>(at + sizeof(LONG), p.resolutions[i].y);
             }};
        break;
    case DC_MEDIATYPES:
        e = {p.mediaTypes.size(), sizeof(DWORD), [&](size_t i, BYTE* at) { PutValue<DWORD>(at, p.mediaTypes[i].id); }};
        break;
    case DC_MEDIATYPENAMES:
        e = {p.mediaTypes.size(), CCHMEDIATYPENAME * sizeof(char16_t),
             [&](size_t i, BYTE* at) { PutText(at, p.mediaTypes[i].name, CCHMEDIATYPENAME); }};
        break;
    case DC_NUP: e = {p.nup.size(), sizeof(DWORD), [&](size_t i, BYTE* at) { PutValue<DWORD>(at, p.nup[i]); }}; break;
    case DC_PERSONALITY:
        e = {p.personalities.size(), CCHPERSONALITY * sizeof(char16_t),
             [&](size_t i, BYTE* at) { PutText(at, p.personalities[i], CCHPERSONALITY); }};
        break;
    case DC_FILEDEPENDENCIES:
        e = {p.dependentFiles.size(), 64 * sizeof(char16_t),
             [&](size_t i, BYTE* at) { PutText(at, p.dependentFiles[i], 64); }};
        break;
    default: return std::nullopt;
    }
    return e;
}

// The answer of a capability that is one number; false for one the driver does not know.
bool ValueOf(const DriverProfile& p, const std::u16string& device, WORD capability, int& value)
{
    // Width and height are compared separately, so the result may be a size no single paper has:
    // 2100 x 2970 and 2159 x 2794 give a minimum of 2100 x 2794 and a maximum of 2159 x 2970.
    // Without papers the answer is 0.
    auto extent = [&](bool largest) {
        if (p.papers.empty()) return 0;
        LONG w = p.papers.front().width, h = p.papers.front().height;
        for (auto& x : p.papers) {
            w = largest ? std::max(w, x.width) : std::min(w, x.width);
            h = largest ? std::max(h, x.height) : std::min(h, x.height);
        }
        // The width goes into the low word and the height into the high word: 2100 x 2970 becomes
        // 2970 * 65536 + 2100 = 194644020.
        return static_cast<int>(MAKELONG(static_cast<WORD>(w), static_cast<WORD>(h)));
    };
    switch (capability) {
    case DC_DUPLEX: value = p.duplex ? 1 : 0; return true;
    case DC_COLORDEVICE: value = p.color ? 1 : 0; return true;
    case DC_COLLATE: value = p.collate ? 1 : 0; return true;
    case DC_STAPLE: value = p.staple ? 1 : 0; return true;
    case DC_COPIES: value = static_cast<int>(p.maxCopies); return true;
    case DC_ORIENTATION: value = static_cast<int>(p.landscapeAngle); return true;
    case DC_SIZE: value = sizeof(DEVMODEW); return true;
    case DC_EXTRA: value = p.driverExtra; return true;
    case DC_VERSION: value = DM_SPECVERSION; return true;
    case DC_DRIVER: value = p.driverVersion; return true;
    case DC_FIELDS: {
        // Taken from the default device mode itself, so the reported fields cannot drift from
        // those DriverDefaultDevMode sets.
        auto dm = ReadDevMode(DriverDefaultDevMode(p, device));
        value = static_cast<int>(dm.dmFields);
        return true;
    }
    case DC_MINEXTENT: value = extent(false); return true;
    case DC_MAXEXTENT: value = extent(true); return true;
    default: return false;
    }
}

}  // namespace

// Answers with a count or a number, or with -1 and the last error set. A list is written only when
// output is given, and output must then have room for count times the entry width; callers learn
// the count by asking with a null output first.
int DeviceCapabilitiesW(LPCWSTR device, LPCWSTR port, WORD capability, LPWSTR output, const DEVMODEW* devMode)
{
    if (device == nullptr || device[0] == u'\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    auto record = FindPrinter(device);
    if (!record) {
        SetLastError(ERROR_INVALID_PRINTER_NAME);
        return -1;
    }
    std::u16string name = record->FullName();
    // An injected failure comes before the driver is loaded, so it shows even for a printer whose
    // driver could not be loaded.
    if (auto error = faults::detail::FailureFor(faults::Call::DeviceCapabilities, name)) {
        SetLastError(*error);
        return -1;
    }
    DriverProfile profile;
    DWORD rc = LoadPrinterDriver(*record, profile);
    if (rc != ERROR_SUCCESS) {
        SetLastError(rc);
        return -1;
    }
    faults::detail::EnterDriver(faults::Call::DeviceCapabilities, name);
    auto forced = faults::detail::CapabilityResult(name, capability, output != nullptr);

    if (auto list = ListOf(profile, capability)) {
        size_t count = list->count;
        // A forced result limits what is written but is returned unchanged. With 3 entries, a
        // forced 5 writes 3 and returns 5; a forced -1 writes none and returns -1. Entries beyond
        // the real list are never touched.
        if (forced) count = std::min(count, static_cast<size_t>(std::max(*forced, 0)));
        if (output != nullptr) {
            auto* at = reinterpret_cast<BYTE*>(output);
            for (size_t i = 0; i < count; ++i) list->put(i, at + i * list->width);
        }
        return forced ? *forced : static_cast<int>(list->count);
    }
    int value = 0;
    if (!ValueOf(profile, name, capability, value)) {
        // A forced result also answers a capability the driver does not know; without one the call
        // fails as not supported.
        if (forced) return *forced;
        SetLastError(ERROR_NOT_SUPPORTED);
        return -1;
    }
    return forced ? *forced : value;
}

namespace platform::spooler::detail {

std::optional<LONG> DocumentPropertiesFault(HANDLE printer, LPCWSTR deviceName)
{
    // The name stays empty when neither a device name nor a usable handle is given, and the fault
    // lookups then run with that empty name.
    std::u16string name;
    if (deviceName != nullptr) {
        name = deviceName;
    } else if (auto handle = printer == nullptr ? nullptr : LookupObjectAs<PrinterHandle>(printer)) {
        name = handle->FullName();
    }
    if (auto error = faults::detail::FailureFor(faults::Call::DocumentProperties, name)) {
        SetLastError(*error);
        return -1;
    }
    faults::detail::EnterDriver(faults::Call::DocumentProperties, name);
    // Nothing returned means no fault applied and the caller should go on to the real answer.
    return std::nullopt;
}

// Needs a handle to a printer, not to the server, whose printer record still exists and whose
// driver loads. These checks come before the mode is looked at, so even a size query fails without
// a driver.
LONG ProfileDocumentProperties(HWND window, HANDLE printer, LPWSTR deviceName, PDEVMODEW devModeOutput,
                               PDEVMODEW devModeInput, DWORD mode)
{
    auto handle = LookupPrinter(printer);
    if (!handle) return -1;
    if (handle->IsServer()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    auto record = handle->Current();
    if (!record) {
        SetLastError(ERROR_INVALID_PRINTER_NAME);
        return -1;
    }
    DriverProfile profile;
    DWORD rc = LoadPrinterDriver(*record, profile);
    if (rc != ERROR_SUCCESS) {
        SetLastError(rc);
        return -1;
    }
    // Mode 0 asks only for the buffer size: the public structure plus the driver's private bytes.
    // This is also the size DriverDefaultDevMode allocates, so a buffer of this size holds the
    // copy made below.
    if (mode == 0) return static_cast<LONG>(sizeof(DEVMODEW) + profile.driverExtra);

    // The caller's input is laid over the printer's and the user's current settings, so a setting
    // the input leaves out, or asks for in a way the driver cannot do, keeps its current value.
    DevModeBytes current = CurrentDevMode(*record, profile, true);
    if ((mode & DM_IN_BUFFER) != 0 && devModeInput != nullptr) {
        // The length comes from the input's own header; 0 means the header is too short to hold
        // dmFields.
        size_t extent = DevModeExtent(devModeInput);
        if (extent == 0 ||
            !MergeDevMode(current, reinterpret_cast<const BYTE*>(devModeInput), extent, profile)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return -1;
        }
    }
    if ((mode & DM_OUT_BUFFER) != 0) {
        if (devModeOutput == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return -1;
        }
        // Copies the private bytes too, so a buffer of just sizeof(DEVMODEW) is enough only when
        // driverExtra is 0.
        std::memcpy(devModeOutput, current.data(), current.size());
    }
    // There is no dialog to show: a prompt is answered as if the user had pressed OK.
    if ((mode & DM_OUT_DEFAULT) != 0) {
        // What is stored for the user is the merged result, not the raw input, so later calls
        // start from values the profile has already accepted.
        LSTATUS written = WriteUserDevMode(*record, current.data(), current.size());
        if (written != ERROR_SUCCESS) {
            SetLastError(static_cast<DWORD>(written));
            return -1;
        }
    }
    return IDOK;
}

}  // namespace platform::spooler::detail
