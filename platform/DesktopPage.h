// The desktop of a process that shows dialogs: its visible dialogs served as one web page on
// 127.0.0.1, where a person sees them and works them. A program calls StartDesktopPage when it runs in
// a mode that shows dialogs to a person; a service never does, so it serves nothing.
//
// Safety: the server listens on loopback only, at a port the system picks, and every request carries
// a random token (in the URL's query for the page itself, in an X-Token header for the page's own
// requests); a request without it, with a wrong one, with a Host other than the server's address, or
// with an Origin other than the page's own gets 403. The page builds its elements from data with
// textContent only, so texts from outside (printer names, server texts) stay text. A password field's
// text never leaves the process: the page gets its length to show dots. Nothing is cached.
//
// A person's input becomes the messages Windows would post to the control (WM_CHAR per typed
// character, WM_KEYDOWN for Enter and Escape, BM_CLICK for a click); they run on the dialog's thread
// in its loop. Only controls of live dialogs of this process are reachable.
#pragma once

#include <string>

namespace platform::ui {

// Starts the page once per process and returns its URL (with the token), empty when it cannot
// listen. The URL is written to standard error for the starting user; with a desktop session
// (DISPLAY or WAYLAND_DISPLAY set) it is also opened with xdg-open.
std::string StartDesktopPage();
// A program that shows dialogs to a person says so once; its first dialog then starts the page. A
// process that never says so (a service, the tests) serves nothing.
void AllowDesktopPage(bool allow = true);
// Whether this process said so.
bool DesktopPageAllowed();
void StartDesktopPageIfAllowed();
// Stops serving; the page's thread is asked to stop and joined (it takes no lock a caller holds).
void StopDesktopPage();
// Whether the page serves now (message boxes then show there).
bool DesktopPageRunning();

}  // namespace platform::ui
