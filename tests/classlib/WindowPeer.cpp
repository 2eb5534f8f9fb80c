// Another process on the desktop, for the tests of posting between processes.
//   window_peer serve <class> <file>      a window of <class> titled "peer"; writes "<hwnd> <pid>" to
//                                         <file> when it is up, and the first WM_USER it gets as
//                                         "<wParam> <lParam>" to <file>.got, then ends
//   window_peer broadcast <class>         posts WM_USER 0x541231 to every window of <class> of the
//                                         other processes; the exit code is how many
//   window_peer abandon <class> <file>    a window of <class>, announced as with serve, then an end
//                                         without any clean-up, as if the process had crashed
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/System.h"
#include "platform/Window.h"

namespace {

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

void WriteAtomically(const std::string& path, const std::string& content)
{
    {
        std::ofstream out(path + ".tmp", std::ios::trunc);
        out << content;
    }
    std::filesystem::rename(path + ".tmp", path);
}

std::string g_gotFile;

LRESULT PeerProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_USER) {
        WriteAtomically(g_gotFile, std::to_string(wParam) + " " + std::to_string(lParam) + "\n");
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

HWND MakeWindow(const std::u16string& className)
{
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = &PeerProc;
    windowClass.lpszClassName = className.c_str();
    if (RegisterClassW(&windowClass) == 0) return nullptr;
    return CreateWindowExW(0, className.c_str(), u"peer", 0, 0, 0, 1, 1, GetDesktopWindow(), nullptr, nullptr, nullptr);
}

void Announce(HWND hwnd, const std::string& file)
{
    WriteAtomically(file, std::to_string(reinterpret_cast<std::uintptr_t>(hwnd)) + " " +
                              std::to_string(GetCurrentProcessId()) + "\n");
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) return 64;
    const std::string mode = argv[1];
    const std::u16string className = Wide(argv[2]);
    if (mode == "broadcast") {
        int posted = 0;
        for (HWND at = nullptr; (at = FindWindowExW(GetDesktopWindow(), at, className.c_str(), nullptr)) != nullptr;) {
            DWORD process = 0;
            GetWindowThreadProcessId(at, &process);
            if (process != GetCurrentProcessId() && PostMessageW(at, WM_USER, 0x541231, 0)) ++posted;
        }
        return posted;
    }
    if (argc < 4) return 64;
    const HWND hwnd = MakeWindow(className);
    if (hwnd == nullptr) return 3;
    if (mode == "abandon") {
        Announce(hwnd, argv[3]);
        std::_Exit(0);
    }
    if (mode != "serve") return 64;
    g_gotFile = std::string(argv[3]) + ".got";
    Announce(hwnd, argv[3]);
    // A bound so a broken test does not leave the process behind.
    SetTimer(nullptr, 0, 30000, nullptr);
    MSG message{};
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        if (message.message == WM_TIMER && message.hwnd == nullptr) return 2;
        DispatchMessageW(&message);
    }
    DestroyWindow(hwnd);
    return 0;
}
