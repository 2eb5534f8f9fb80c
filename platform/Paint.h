// Painting a window and icons in the Windows shape. Nothing reaches a screen: a window's paint device
// context records what is drawn on it, and EndPaint keeps that as the window's last painting, where
// tests and the desktop page read it. Icon images are registered by module and number with their
// size; LoadImageW gives a handle that DestroyIcon (platform/ShellNotify.h) frees.
#pragma once

#include <vector>

#include "platform/Dialog.h"
#include "platform/Gdi.h"
#include "platform/ShellNotify.h"

using HBITMAP = struct HBITMAP__*;
using HGDIOBJ = void*;

struct PAINTSTRUCT {
    HDC hdc;
    BOOL fErase;
    RECT rcPaint;
};

struct ICONINFO {
    BOOL fIcon;
    DWORD xHotspot;
    DWORD yHotspot;
    HBITMAP hbmMask;
    HBITMAP hbmColor;
};

struct BITMAP {
    LONG bmType;
    LONG bmWidth;
    LONG bmHeight;
    LONG bmWidthBytes;
    WORD bmPlanes;
    WORD bmBitsPixel;
    LPVOID bmBits;
};

constexpr UINT IMAGE_ICON = 1;
constexpr UINT LR_DEFAULTCOLOR = 0x0000;
constexpr UINT LR_LOADTRANSPARENT = 0x0020;
constexpr UINT LR_DEFAULTSIZE = 0x0040;
constexpr UINT DI_NORMAL = 0x0003;
constexpr DWORD WS_EX_LAYOUTRTL = 0x00400000;
constexpr UINT WM_PAINT = 0x000F;

HDC BeginPaint(HWND window, PAINTSTRUCT* paint);
BOOL EndPaint(HWND window, const PAINTSTRUCT* paint);
// The state stack of a paint device context: SaveDC gives the new depth, RestoreDC(-1) the last.
int SaveDC(HDC dc);
BOOL RestoreDC(HDC dc, int savedDC);

// Icons only; cx and cy 0 take the image's natural size. Null and ERROR_RESOURCE_NAME_NOT_FOUND when
// the module has no such icon (a null module is the executable).
HANDLE LoadImageW(HINSTANCE instance, LPCWSTR name, UINT type, int cx, int cy, UINT flags);
// The icon's colour and mask bitmaps, which the caller deletes with DeleteObject.
BOOL GetIconInfo(HICON icon, ICONINFO* info);
int GetObjectW(HGDIOBJ object, int size, LPVOID buffer);
BOOL DeleteObject(HGDIOBJ object);
BOOL DrawIconEx(HDC dc, int x, int y, HICON icon, int cx, int cy, UINT step, HBRUSH flicker, UINT flags);

namespace platform::paint {

void RegisterIcon(HINSTANCE module, WORD id, LONG width, LONG height);
void UnregisterIcon(HINSTANCE module, WORD id);

struct DrawnIcon {
    WORD id;
    int x, y, cx, cy;
};
// What the window's last finished painting drew.
std::vector<DrawnIcon> LastPainting(HWND window);
// Live icon handles and bitmaps of LoadImageW and GetIconInfo, for tests that look for leaks.
int LiveImageObjects();
// For DestroyIcon: whether LoadImageW made the icon, and its end.
bool IsPaintIcon(HICON icon);
void ForgetIcon(HICON icon);
// The depth of a device context's saved states (0: all restored).
int SavedDepth(HDC dc);

}  // namespace platform::paint
