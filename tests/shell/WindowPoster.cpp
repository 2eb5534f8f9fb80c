// Another process of the same user on the desktop, posting the main window's own messages to a window
// of the test's process:
//   window_poster <hwnd> <title>   posts to the window with that handle, and to every window titled
//                                  <title> it can find; the exit code is how many posts were accepted
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/Window.h"

namespace {

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

constexpr UINT kWmTrayCallback = 1024;
constexpr UINT kWmConfigSheetClosed = 1034;
constexpr WPARAM kScClose = 0xF060;

int PostAll(HWND window)
{
    int accepted = 0;
    if (PostMessageW(window, kWmTrayCallback, 0, 515)) ++accepted;
    if (PostMessageW(window, kWmConfigSheetClosed, 1, 0)) ++accepted;
    if (PostMessageW(window, WM_SYSCOMMAND, kScClose, 0)) ++accepted;
    if (PostMessageW(window, WM_CLOSE, 0, 0)) ++accepted;
    return accepted;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) return 64;
    int accepted = PostAll(reinterpret_cast<HWND>(static_cast<std::uintptr_t>(std::strtoull(argv[1], nullptr, 10))));
    const std::u16string title = Wide(argv[2]);
    for (HWND at = nullptr; (at = FindWindowExW(GetDesktopWindow(), at, nullptr, title.c_str())) != nullptr;) {
        accepted += PostAll(at);
    }
    return accepted;
}
