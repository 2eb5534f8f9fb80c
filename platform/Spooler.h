// The print spooler and printer drivers. For now the driver's device-mode call only: each device name
// can be given a driver hook that answers DocumentPropertiesW; without one the call fails.
//
// A driver that crashes inside a call throws platform::DriverCrash out of it, as a structured
// exception leaves a driver on Windows; the code calling the driver catches it.
#pragma once

#include <functional>
#include <string>

#include "platform/Error.h"
#include "platform/WinTypes.h"

constexpr int CCHDEVICENAME = 32;
constexpr int CCHFORMNAME = 32;

struct POINTL {
    LONG x;
    LONG y;
};

struct DEVMODEW {
    WCHAR dmDeviceName[CCHDEVICENAME];
    WORD dmSpecVersion;
    WORD dmDriverVersion;
    WORD dmSize;
    WORD dmDriverExtra;  // bytes of driver data that follow the structure
    DWORD dmFields;
    union {
        struct {
            short dmOrientation;
            short dmPaperSize;
            short dmPaperLength;
            short dmPaperWidth;
            short dmScale;
            short dmCopies;
            short dmDefaultSource;
            short dmPrintQuality;
        };
        struct {
            POINTL dmPosition;
            DWORD dmDisplayOrientation;
            DWORD dmDisplayFixedOutput;
        };
    };
    short dmColor;
    short dmDuplex;
    short dmYResolution;
    short dmTTOption;
    short dmCollate;
    WCHAR dmFormName[CCHFORMNAME];
    WORD dmLogPixels;
    DWORD dmBitsPerPel;
    DWORD dmPelsWidth;
    DWORD dmPelsHeight;
    union {
        DWORD dmDisplayFlags;
        DWORD dmNup;
    };
    DWORD dmDisplayFrequency;
    DWORD dmICMMethod;
    DWORD dmICMIntent;
    DWORD dmMediaType;
    DWORD dmDitherType;
    DWORD dmReserved1;
    DWORD dmReserved2;
    DWORD dmPanningWidth;
    DWORD dmPanningHeight;
};
using PDEVMODEW = DEVMODEW*;
using LPDEVMODEW = DEVMODEW*;
static_assert(sizeof(DEVMODEW) == 220, "DEVMODEW keeps the Windows layout");

constexpr WORD DM_SPECVERSION = 0x0401;

// dmFields
constexpr DWORD DM_ORIENTATION = 0x00000001;
constexpr DWORD DM_PAPERSIZE = 0x00000002;
constexpr DWORD DM_PAPERLENGTH = 0x00000004;
constexpr DWORD DM_PAPERWIDTH = 0x00000008;
constexpr DWORD DM_SCALE = 0x00000010;
constexpr DWORD DM_POSITION = 0x00000020;
constexpr DWORD DM_NUP = 0x00000040;
constexpr DWORD DM_DISPLAYORIENTATION = 0x00000080;
constexpr DWORD DM_COPIES = 0x00000100;
constexpr DWORD DM_DEFAULTSOURCE = 0x00000200;
constexpr DWORD DM_PRINTQUALITY = 0x00000400;
constexpr DWORD DM_COLOR = 0x00000800;
constexpr DWORD DM_DUPLEX = 0x00001000;
constexpr DWORD DM_YRESOLUTION = 0x00002000;
constexpr DWORD DM_TTOPTION = 0x00004000;
constexpr DWORD DM_COLLATE = 0x00008000;
constexpr DWORD DM_FORMNAME = 0x00010000;
constexpr DWORD DM_LOGPIXELS = 0x00020000;
constexpr DWORD DM_BITSPERPEL = 0x00040000;
constexpr DWORD DM_PELSWIDTH = 0x00080000;
constexpr DWORD DM_PELSHEIGHT = 0x00100000;
constexpr DWORD DM_DISPLAYFLAGS = 0x00200000;
constexpr DWORD DM_DISPLAYFREQUENCY = 0x00400000;
constexpr DWORD DM_ICMMETHOD = 0x00800000;
constexpr DWORD DM_ICMINTENT = 0x01000000;
constexpr DWORD DM_MEDIATYPE = 0x02000000;
constexpr DWORD DM_DITHERTYPE = 0x04000000;
constexpr DWORD DM_PANNINGWIDTH = 0x08000000;
constexpr DWORD DM_PANNINGHEIGHT = 0x10000000;
constexpr DWORD DM_DISPLAYFIXEDOUTPUT = 0x20000000;

// DocumentPropertiesW modes. With mode 0 the result is the size the output buffer needs.
constexpr DWORD DM_UPDATE = 1;
constexpr DWORD DM_COPY = 2;
constexpr DWORD DM_PROMPT = 4;
constexpr DWORD DM_MODIFY = 8;
constexpr DWORD DM_OUT_DEFAULT = DM_UPDATE;
constexpr DWORD DM_OUT_BUFFER = DM_COPY;
constexpr DWORD DM_IN_PROMPT = DM_PROMPT;
constexpr DWORD DM_IN_BUFFER = DM_MODIFY;

constexpr LONG IDOK = 1;
constexpr LONG IDCANCEL = 2;

constexpr DWORD EXCEPTION_ACCESS_VIOLATION = 0xC0000005;
constexpr DWORD EXCEPTION_INT_DIVIDE_BY_ZERO = 0xC0000094;
constexpr DWORD EXCEPTION_STACK_OVERFLOW = 0xC00000FD;

// The answer of the device's driver (IDOK, or the size asked for with mode 0); < 0 on failure. Without
// a driver for the device: -1 with ERROR_INVALID_HANDLE.
LONG DocumentPropertiesW(HWND window, HANDLE printer, LPWSTR deviceName, PDEVMODEW devModeOutput,
                         PDEVMODEW devModeInput, DWORD mode);

namespace platform {

// A printer driver's crash inside a call: the structured exception's code, such as
// EXCEPTION_ACCESS_VIOLATION.
struct DriverCrash {
    DWORD code;
};

namespace drivers {

using DocumentPropertiesHook = std::function<LONG(HWND window, HANDLE printer, LPWSTR deviceName,
                                                  PDEVMODEW devModeOutput, PDEVMODEW devModeInput, DWORD mode)>;

// The driver of the device (matched without regard to case); an empty hook removes it.
void SetDocumentPropertiesHook(const std::u16string& deviceName, DocumentPropertiesHook hook);
void ClearDriverHooks();

}  // namespace drivers
}  // namespace platform
