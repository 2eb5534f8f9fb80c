/*
 * Creates printer device contexts and answers capability queries about them. Both creation calls
 * go through one routine that finds the printer, loads its driver profile, merges the caller's
 * device mode into the printer's own and works out sheet, margins, resolution and orientation. The
 * result is stored as a kernel object whose handle is the HDC. Queries look that object up and
 * convert its stored lengths to the unit asked for, so they don't consult the printer or its
 * profile again.
 */
#include "platform/Gdi.h"

#include <algorithm>
#include <cmath>

#include "platform/Sync.h"
#include "platform/Text.h"
#include "platform/linux/DriverProfile.h"
#include "platform/linux/KernelObject.h"
#include "platform/linux/SpoolerFaultPoints.h"

using namespace platform::spooler;
using namespace platform::spooler::detail;
namespace faults = platform::spooler::faults;

namespace {

// Device units of a length in tenths of a millimetre, rounded to the nearest unit.
int Units(LONG tenths, LONG dpi) { return static_cast<int>((static_cast<long long>(tenths) * dpi + 127) / 254); }

// A device context fixes the page as it was asked for when it was made.
class DeviceContext final : public platform::KernelObject {
public:
    // A device context is never signalled, so no attempt to take it succeeds.
    bool TryAcquire(bool& abandoned) override
    {
        abandoned = false;
        return false;
    }

    std::u16string printer;
    WORD driverVersion = 0;
    // The page as printed, in tenths of a millimetre: the whole sheet and its printable area.
    LONG width = 0;
    LONG height = 0;
    // Distance from the sheet's left and top edges to the printable area, after any turn to
    // landscape.
    LONG offsetX = 0;
    LONG offsetY = 0;
    LONG printableWidth = 0;
    LONG printableHeight = 0;
    // Stays at 300 by 300 when the driver profile lists no resolutions.
    LONG dpiX = 300;
    LONG dpiY = 300;
    bool color = false;

    int Caps(int index) const
    {
        switch (index) {
        case DRIVERVERSION: return driverVersion;
        case TECHNOLOGY: return DT_RASPRINTER;
        // Whole millimetres, rounded to the nearest: 2095 tenths give (2095 + 5) / 10 = 210.
        case HORZSIZE: return (printableWidth + 5) / 10;
        case VERTSIZE: return (printableHeight + 5) / 10;
        // At 300 dpi a printable width of 2000 tenths gives (600000 + 127) / 254 = 2362 units.
        case HORZRES: return Units(printableWidth, dpiX);
        case VERTRES: return Units(printableHeight, dpiY);
        case BITSPIXEL: return color ? 24 : 1;
        case PLANES: return 1;
        case NUMBRUSHES:
        case NUMPENS: return -1;
        case NUMCOLORS: return color ? -1 : 2;
        // The two resolutions are crossed because a pixel gets narrower as dpiX rises: at 600 by
        // 300 dpi it is 300 wide to 600 high.
        case ASPECTX: return dpiY;
        case ASPECTY: return dpiX;
        case ASPECTXY: return static_cast<int>(std::lround(std::sqrt(double(dpiX) * dpiX + double(dpiY) * dpiY)));
        case LOGPIXELSX: return dpiX;
        case LOGPIXELSY: return dpiY;
        case PHYSICALWIDTH: return Units(width, dpiX);
        case PHYSICALHEIGHT: return Units(height, dpiY);
        case PHYSICALOFFSETX: return Units(offsetX, dpiX);
        case PHYSICALOFFSETY: return Units(offsetY, dpiY);
        default: return 0;
        }
    }
};

// The sheet of the device mode: a paper of the driver, or a size of its own with the default paper's
// margins; nothing when the driver has no paper.
std::optional<Paper> SheetOf(const DEVMODEW& dm, const DriverProfile& profile)
{
    const Paper* paper = FindPaper(profile, static_cast<WORD>(dm.dmPaperSize));
    // A size of its own counts only when both length and width are flagged as set; with one of
    // them missing, the paper lookup or the default decides.
    bool custom = dm.dmPaperSize == DMPAPER_USER && (dm.dmFields & (DM_PAPERLENGTH | DM_PAPERWIDTH)) ==
                                                        (DM_PAPERLENGTH | DM_PAPERWIDTH);
    const Paper* fallback = FindPaper(profile, EffectiveDefaults(profile).paper);
    // The default paper is required even when the requested one was found.
    if (fallback == nullptr) return std::nullopt;
    if (!custom) return paper != nullptr ? *paper : *fallback;
    Paper sheet = *fallback;
    // The right and bottom margins aren't stored, so they are what the left margin and the
    // printable area leave over: 2100 - 40 - 2020 = 40.
    LONG right = fallback->width - fallback->left - fallback->printableWidth;
    LONG bottom = fallback->height - fallback->top - fallback->printableHeight;
    sheet.id = DMPAPER_USER;
    sheet.width = dm.dmPaperWidth;
    sheet.height = dm.dmPaperLength;
    sheet.left = std::min(sheet.left, sheet.width);
    sheet.top = std::min(sheet.top, sheet.height);
    // With margins of 40 on both sides a width of 1000 leaves 920 printable; a width of 50 would
    // leave -30 and is held at 0.
    sheet.printableWidth = std::max<LONG>(0, sheet.width - sheet.left - right);
    sheet.printableHeight = std::max<LONG>(0, sheet.height - sheet.top - bottom);
    return sheet;
}

HDC CreateContext(LPCWSTR driver, LPCWSTR device, const DEVMODEW* devMode)
{
    if (device == nullptr || device[0] == u'\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (driver != nullptr && platform::CompareNoCase(driver, u"DISPLAY") == 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    size_t extent = DevModeExtent(devMode);
    // An extent of 0 is an error only when the caller passed a device mode; without one the
    // printer's current mode is used alone.
    if (devMode != nullptr && extent == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto record = FindPrinter(device);
    if (!record) {
        SetLastError(ERROR_INVALID_PRINTER_NAME);
        return nullptr;
    }
    std::u16string name = record->FullName();
    DriverProfile profile;
    DWORD rc = LoadPrinterDriver(*record, profile);
    if (rc != ERROR_SUCCESS) {
        SetLastError(rc);
        return nullptr;
    }
    DevModeBytes current = CurrentDevMode(*record, profile, true);
    if (devMode != nullptr) MergeDevMode(current, reinterpret_cast<const BYTE*>(devMode), extent, profile);
    DEVMODEW dm = ReadDevMode(current);
    WORD paper = static_cast<WORD>(dm.dmPaperSize);
    // Asked with the paper of the merged mode, and before EnterDriver, so a forced failure returns
    // without entering the driver or making an object.
    if (auto error = faults::detail::FailureFor(faults::Call::CreateDC, name, paper)) {
        SetLastError(*error);
        return nullptr;
    }
    faults::detail::EnterDriver(faults::Call::CreateDC, name, paper);

    auto sheet = SheetOf(dm, profile);
    if (!sheet) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    auto dc = std::make_shared<DeviceContext>();
    dc->printer = name;
    dc->driverVersion = profile.driverVersion;
    if (!profile.resolutions.empty()) {
        Resolution r = EffectiveDefaults(profile).resolution;
        // Only a positive print quality replaces the default resolution. Without a positive
        // vertical value it serves both axes, so 600 and 0 give 600 by 600.
        if ((dm.dmFields & DM_PRINTQUALITY) != 0 && dm.dmPrintQuality > 0) {
            r = Resolution{dm.dmPrintQuality, dm.dmYResolution > 0 ? dm.dmYResolution : dm.dmPrintQuality};
        }
        dc->dpiX = r.x;
        dc->dpiY = r.y;
    }
    dc->color = profile.color && dm.dmColor == DMCOLOR_COLOR;
    LONG right = sheet->width - sheet->left - sheet->printableWidth;
    LONG bottom = sheet->height - sheet->top - sheet->printableHeight;
    bool landscape = dm.dmOrientation == DMORIENT_LANDSCAPE && profile.landscapeAngle != 0;
    if (!landscape) {
        dc->width = sheet->width;
        dc->height = sheet->height;
        dc->offsetX = sheet->left;
        dc->offsetY = sheet->top;
        dc->printableWidth = sheet->printableWidth;
        dc->printableHeight = sheet->printableHeight;
    } else {
        // Turned by 90 degrees the page's left edge is the sheet's bottom edge; by 270 its top edge.
        dc->width = sheet->height;
        dc->height = sheet->width;
        // For a sheet with margins left 30, top 40, right 50 and bottom 60, an angle of 90 gives
        // the offset (60, 30), and any other non-zero angle gives (40, 50).
        dc->offsetX = profile.landscapeAngle == 90 ? bottom : sheet->top;
        dc->offsetY = profile.landscapeAngle == 90 ? sheet->left : right;
        dc->printableWidth = sheet->printableHeight;
        dc->printableHeight = sheet->printableWidth;
    }
    return reinterpret_cast<HDC>(platform::InsertObject(std::move(dc)));
}

}  // namespace

HDC CreateDCW(LPCWSTR driver, LPCWSTR device, LPCWSTR port, const DEVMODEW* devMode)
{
    return CreateContext(driver, device, devMode);
}

// An information context is the same object as a full device context here, and the port is ignored
// in both calls.
HDC CreateICW(LPCWSTR driver, LPCWSTR device, LPCWSTR port, const DEVMODEW* devMode)
{
    return CreateContext(driver, device, devMode);
}

BOOL DeleteDC(HDC dc)
{
    HANDLE handle = reinterpret_cast<HANDLE>(dc);
    // The type check keeps this call from closing a handle that belongs to another kind of object.
    if (dc == nullptr || !platform::LookupObjectAs<DeviceContext>(handle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return CloseHandle(handle);
}

int GetDeviceCaps(HDC dc, int index)
{
    auto context = dc == nullptr ? nullptr : platform::LookupObjectAs<DeviceContext>(reinterpret_cast<HANDLE>(dc));
    if (!context) return 0;
    // A forced value takes precedence over the computed one. An invalid handle has already
    // returned 0, the same answer as an unknown index.
    if (auto forced = faults::detail::DeviceCapsValue(context->printer, index)) return *forced;
    return context->Caps(index);
}
