// The messages by which the printer list tells others about changes: WM_CONFIG_CHANGED goes to the
// hidden notifier windows of other processes on the desktop (which then reload their configuration
// and rebuild their lists), WM_PRINTERLIST_CHANGED to windows of this process that registered for it.
#pragma once

#include "platform/Window.h"
#include "platform/WinTypes.h"

// The window class of every process's configuration-change notifier window.
inline constexpr const char16_t* QV_CONFIG_NOTIFIER_CLASS = u"{7E83FCC6-E629-4f64-92D5-60E1D8767A09}";

constexpr UINT WM_CONFIG_CHANGED = WM_USER;
// WM_USER alone is too common to act on; only this wParam means a changed configuration.
constexpr WPARAM QV_CONFIG_CHANGED_WPARAM = 0x541231;
constexpr UINT WM_PRINTERLIST_CHANGED = WM_USER + 101;

// Posts WM_CONFIG_CHANGED to every top-level notifier window on the desktop except `own` (the list's
// own window, or null). Posted, never sent, so a process that does not read its queue holds nobody up.
// The number of windows posted to.
int PostConfigChangedToOthers(HWND own);
