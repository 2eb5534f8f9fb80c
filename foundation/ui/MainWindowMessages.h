// The main window's own messages, with the numbers the preview component and the workers of the
// service post to it. Only this process reaches the window (it takes no messages from others).
#pragma once

#include "platform/Window.h"

// lParam QV_TRAY_OPEN_CONFIG opens the configuration pages; QV_TRAY_SHOW_MENU shows the window's menu.
constexpr UINT WM_TRAY_CALLBACK = WM_USER;
constexpr LPARAM QV_TRAY_OPEN_CONFIG = 515;
constexpr LPARAM QV_TRAY_SHOW_MENU = 517;
// wParam the event, lParam the preview job handle (the preview component posts it too).
constexpr UINT WM_PREVIEW_JOB_EVENT = 1025;
// wParam QV_SHEET_OK or QV_SHEET_CANCEL.
constexpr UINT WM_CONFIG_SHEET_CLOSED = 1034;
constexpr WPARAM QV_SHEET_OK = 1;
constexpr WPARAM QV_SHEET_CANCEL = 2;
// The printers were re-read: the open configuration pages are opened again.
constexpr UINT WM_CONFIG_SHEET_RELOAD = 1044;
// lParam the number of the property request that has finished.
constexpr UINT WM_PROPERTY_REQUEST_DONE = 2388;
