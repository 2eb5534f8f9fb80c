/*
 * Walks the desktop's child windows of the notifier class, each search resuming after the window
 * found before it, and counts only the posts that succeeded.
 */
#include "printers/ConfigChangedMessage.h"

int PostConfigChangedToOthers(HWND own)
{
    int posted = 0;
    const HWND desktop = GetDesktopWindow();
    for (HWND window = FindWindowExW(desktop, nullptr, QV_CONFIG_NOTIFIER_CLASS, nullptr); window != nullptr;
         window = FindWindowExW(desktop, window, QV_CONFIG_NOTIFIER_CLASS, nullptr)) {
        if (window == own) continue;
        if (PostMessageW(window, WM_CONFIG_CHANGED, QV_CONFIG_CHANGED_WPARAM, 0)) ++posted;
    }
    return posted;
}
