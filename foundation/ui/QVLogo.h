// The product logo of the Setup page: icon 221 of the current resource module drawn at its natural
// size at a placeholder's place, with left and right exchanged in a right-to-left window.
#pragma once

#include "platform/Paint.h"

constexpr WORD IDI_QVLOGO = 221;

class CQVLogo {
public:
    CQVLogo() = default;
    virtual ~CQVLogo() = default;

    // `rect` is in screen coordinates and is left in the window's client coordinates (mirrored for
    // WS_EX_LAYOUTRTL). With `alignBottomRight` the logo's bottom-right corner meets the rectangle's,
    // else its top-left corner does. False when the icon cannot be loaded; nothing is drawn then.
    bool Draw(HWND window, HDC dc, RECT* rect, DWORD exStyle, BOOL alignBottomRight);
    // Whether a point in client coordinates lies strictly inside `rect` (screen coordinates, converted
    // and mirrored as Draw does).
    bool HitTest(HWND window, POINT point, RECT rect, DWORD exStyle) const;
    // Any icon of the current resource module at the top-left corner of `control`, or centred in it.
    bool DrawIcon(HWND window, HDC dc, WORD iconId, HWND control, bool centred);

private:
    static void ToClient(HWND window, RECT& rect, DWORD exStyle);
    static bool IconSize(HICON icon, LONG& width, LONG& height);
};
