/*
 * Paints icons from the current resource module at places given in screen coordinates, and
 * hit-tests such a place. Drawing loads a fresh icon on each call, measures it, converts the place
 * to client coordinates and destroys the icon afterwards, so no state is kept between calls.
 */
#include "foundation/ui/QVLogo.h"

#include <algorithm>
#include <utility>

#include "classlib/ResourceHandle.h"

void CQVLogo::ToClient(HWND window, RECT& rect, DWORD exStyle)
{
    POINT topLeft{rect.left, rect.top};
    POINT bottomRight{rect.right, rect.bottom};
    ScreenToClient(window, &topLeft);
    ScreenToClient(window, &bottomRight);
    rect = {topLeft.x, topLeft.y, bottomRight.x, bottomRight.y};
    // In a mirrored window client x grows leftwards, so the converted left edge has the larger x;
    // the exchange makes left the smaller again.
    if ((exStyle & WS_EX_LAYOUTRTL) != 0) std::swap(rect.left, rect.right);
}

bool CQVLogo::IconSize(HICON icon, LONG& width, LONG& height)
{
    ICONINFO info{};
    if (!GetIconInfo(icon, &info)) return false;
    BITMAP bitmap{};
    const bool measured = GetObjectW(info.hbmColor, sizeof bitmap, &bitmap) != 0;
    // GetIconInfo creates both bitmaps for the caller, so they must be deleted here or each call
    // leaks GDI objects.
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    width = bitmap.bmWidth;
    height = bitmap.bmHeight;
    return measured;
}

bool CQVLogo::Draw(HWND window, HDC dc, RECT* rect, DWORD exStyle, BOOL alignBottomRight)
{
    if (rect == nullptr) return false;
    const int saved = SaveDC(dc);
    const auto icon = static_cast<HICON>(
        LoadImageW(AfxGetResourceHandle(), MAKEINTRESOURCEW(IDI_QVLOGO), IMAGE_ICON, 0, 0, LR_LOADTRANSPARENT));
    LONG width = 0, height = 0;
    if (icon != nullptr) IconSize(icon, width, height);
    // Converted before the icon check, so the caller's rectangle changes even when loading failed;
    // passing it again unrestored would convert it twice.
    ToClient(window, *rect, exStyle);
    const LONG x = alignBottomRight ? rect->right - width : rect->left;
    const LONG y = alignBottomRight ? rect->bottom - height : rect->top;
    if (icon == nullptr) {
        RestoreDC(dc, saved);
        return false;
    }
    DrawIconEx(dc, x, y, icon, 0, 0, 0, nullptr, DI_NORMAL);
    RestoreDC(dc, saved);
    DestroyIcon(icon);
    return true;
}

bool CQVLogo::HitTest(HWND window, POINT point, RECT rect, DWORD exStyle) const
{
    ToClient(window, rect, exStyle);
    // Ordering the edges keeps the test working when `exStyle` and the window's actual mirroring
    // differ.
    const LONG left = std::min(rect.left, rect.right), right = std::max(rect.left, rect.right);
    return point.x > left && point.x < right && point.y > rect.top && point.y < rect.bottom;
}

bool CQVLogo::DrawIcon(HWND window, HDC dc, WORD iconId, HWND control, bool centred)
{
    RECT place{};
    if (!GetWindowRect(control, &place)) return false;
    const auto icon = static_cast<HICON>(LoadImageW(AfxGetResourceHandle(), MAKEINTRESOURCEW(iconId), IMAGE_ICON, 0, 0, 0));
    if (icon == nullptr) return false;
    LONG width = 0, height = 0;
    IconSize(icon, width, height);
    ToClient(window, place, 0);
    LONG x = place.left, y = place.top;
    if (centred) {
        // A control 100 wide and an icon 32 wide give an offset of 50 - 16 = 34; a larger icon
        // overhangs both sides.
        x += (place.right - place.left) / 2 - width / 2;
        y += (place.bottom - place.top) / 2 - height / 2;
    }
    DrawIconEx(dc, x, y, icon, 0, 0, 0, nullptr, DI_NORMAL);
    DestroyIcon(icon);
    return true;
}
