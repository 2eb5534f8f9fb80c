// The desktop shared by the processes of one user and one state directory: <state>/windows/ (mode 0700)
// lists every top-level window in a file of its own, named after its handle, and holds one datagram
// endpoint per process with such windows, through which other processes post to them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Window.h"

namespace platform::window::desktop {

struct Record {
    HWND hwnd = nullptr;
    DWORD processId = 0;
    DWORD threadId = 0;
    std::u16string className;
    std::u16string title;
};

// A published window; Unpublish takes it off the desktop again.
struct Listing {
    std::string directory;
    std::string file;
    bool Empty() const { return file.empty(); }
};

// Lists a top-level window of this process (or rewrites its record, when `listing` holds one), and opens
// this process's endpoint in that directory if it is not open. An empty listing when the desktop
// cannot be used; the window then works within the process only.
Listing Publish(const Record& record, const Listing& listing);
void Unpublish(Listing& listing);

// Live top-level windows of the other processes, in no particular order. Records of processes that
// have ended are removed on the way.
std::vector<Record> OtherProcessWindows();
std::optional<Record> FindOtherProcessWindow(HWND hwnd);

// Carries one posted message to the process that owns `hwnd`. ERROR_SUCCESS, or the reason.
DWORD PostToOtherProcess(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// Messages whose parameters are plain integers, the only ones that cross processes.
bool CrossesProcesses(UINT message);

}  // namespace platform::window::desktop

namespace platform::window {
// Window.cpp: queues a message that arrived from another process for a window of this process.
void PostFromOtherProcess(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
}  // namespace platform::window
