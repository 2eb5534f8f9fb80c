// GDI device data of printers: device and information contexts and their device capabilities. A
// context is made for a printer's paper, orientation, resolution and colour as the DEVMODE asks (the
// printer's current settings where it does not), with the printable area of that paper from the
// driver's profile.
#pragma once

#include "platform/Spooler.h"

using HDC = struct HDC__*;

// `driver` may be null or "WINSPOOL"; `device` is a printer name as OpenPrinterW takes it; `port` is
// not used. A DEVMODE whose dmSize is too small to hold dmFields: ERROR_INVALID_PARAMETER.
HDC CreateDCW(LPCWSTR driver, LPCWSTR device, LPCWSTR port, const DEVMODEW* devMode);
HDC CreateICW(LPCWSTR driver, LPCWSTR device, LPCWSTR port, const DEVMODEW* devMode);
BOOL DeleteDC(HDC dc);
// 0 for an unknown index or a bad context.
int GetDeviceCaps(HDC dc, int index);

constexpr int DRIVERVERSION = 0;
constexpr int TECHNOLOGY = 2;
constexpr int HORZSIZE = 4;  // printable width in millimetres
constexpr int VERTSIZE = 6;
constexpr int HORZRES = 8;  // printable width in device units
constexpr int VERTRES = 10;
constexpr int BITSPIXEL = 12;
constexpr int PLANES = 14;
constexpr int NUMBRUSHES = 16;
constexpr int NUMPENS = 18;
constexpr int NUMFONTS = 22;
constexpr int NUMCOLORS = 24;
constexpr int RASTERCAPS = 38;
constexpr int ASPECTX = 40;
constexpr int ASPECTY = 42;
constexpr int ASPECTXY = 44;
constexpr int LOGPIXELSX = 88;
constexpr int LOGPIXELSY = 90;
constexpr int SIZEPALETTE = 104;
constexpr int COLORRES = 108;
constexpr int PHYSICALWIDTH = 110;  // the whole paper in device units
constexpr int PHYSICALHEIGHT = 111;
constexpr int PHYSICALOFFSETX = 112;  // unprintable margin at the left in device units
constexpr int PHYSICALOFFSETY = 113;
constexpr int SCALINGFACTORX = 114;
constexpr int SCALINGFACTORY = 115;

constexpr int DT_RASPRINTER = 2;
