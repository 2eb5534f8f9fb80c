/*
 * Painting, icons and bitmaps are kept here purely as records, and no pixels are produced.
 * RegisterIcon files a size under a module and id, LoadImageW copies it into an icon handle, and
 * GetIconInfo copies the icon into two bitmap handles. Between BeginPaint and EndPaint, DrawIconEx
 * appends to the context's list, and EndPaint hands that list over for LastPainting to return.
 * Every entry point works on the one State behind its lock.
 */
#include "platform/Paint.h"

#include <map>
#include <memory>
#include <mutex>

#include "platform/Error.h"

namespace platform::paint {
namespace {

struct Image {
    WORD id = 0;
    LONG width = 0;
    LONG height = 0;
};

struct DeviceContext {
    HWND window = nullptr;
    int depth = 0;
    std::vector<DrawnIcon> drawn;
};

// One lock for all the painting records; nothing is called while it is held.
struct State {
    std::mutex lock;
    std::map<std::pair<HINSTANCE, WORD>, Image> registered;
    std::map<HICON, Image> icons;
    std::map<HBITMAP, Image> bitmaps;
    std::map<HDC, DeviceContext> contexts;
    std::map<HWND, std::vector<DrawnIcon>> lastPainting;
    // Contexts, icons and bitmaps all draw their handles from this counter, so no two kinds share
    // a value and a deleted handle's value is not issued again.
    std::uintptr_t next = 0x7E000000;
};

State& TheState()
{
    static State* const state = new State;  // icons may be destroyed by exit handlers
    return *state;
}

// Registration and lookup both resolve null to the executable here, so an icon registered with
// null is also found through the executable's own handle.
HINSTANCE Module(HINSTANCE module) { return module != nullptr ? module : platform::resources::ExecutableInstance(); }

}  // namespace

// Registering the same id again replaces the size, but icons already loaded keep the copy they
// were given.
void RegisterIcon(HINSTANCE module, WORD id, LONG width, LONG height)
{
    std::lock_guard<std::mutex> guard(TheState().lock);
    TheState().registered[{Module(module), id}] = Image{id, width, height};
}

void UnregisterIcon(HINSTANCE module, WORD id)
{
    std::lock_guard<std::mutex> guard(TheState().lock);
    TheState().registered.erase({Module(module), id});
}

// The list is empty both for a window with no finished painting and for one whose last painting
// drew no icon.
std::vector<DrawnIcon> LastPainting(HWND window)
{
    std::lock_guard<std::mutex> guard(TheState().lock);
    const auto found = TheState().lastPainting.find(window);
    return found != TheState().lastPainting.end() ? found->second : std::vector<DrawnIcon>{};
}

// One LoadImageW followed by one GetIconInfo counts 3: the icon and its two bitmaps.
int LiveImageObjects()
{
    std::lock_guard<std::mutex> guard(TheState().lock);
    return static_cast<int>(TheState().icons.size() + TheState().bitmaps.size());
}

bool IsPaintIcon(HICON icon)
{
    std::lock_guard<std::mutex> guard(TheState().lock);
    return TheState().icons.count(icon) != 0;
}

void ForgetIcon(HICON icon)
{
    std::lock_guard<std::mutex> guard(TheState().lock);
    TheState().icons.erase(icon);
}

int SavedDepth(HDC dc)
{
    std::lock_guard<std::mutex> guard(TheState().lock);
    const auto found = TheState().contexts.find(dc);
    return found != TheState().contexts.end() ? found->second.depth : 0;
}

}  // namespace platform::paint

using namespace platform::paint;

HDC BeginPaint(HWND window, PAINTSTRUCT* paint)
{
    if (paint == nullptr || !IsWindow(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    State& state = TheState();
    std::lock_guard<std::mutex> guard(state.lock);
    const auto dc = reinterpret_cast<HDC>(state.next++);
    state.contexts[dc] = DeviceContext{window, 0, {}};
    *paint = PAINTSTRUCT{dc, TRUE, {0, 0, 0, 0}};
    return dc;
}

BOOL EndPaint(HWND window, const PAINTSTRUCT* paint)
{
    if (paint == nullptr) return FALSE;
    State& state = TheState();
    std::lock_guard<std::mutex> guard(state.lock);
    const auto found = state.contexts.find(paint->hdc);
    // A mismatched window leaves the context open, so a later EndPaint with the right window can
    // still finish it.
    if (found == state.contexts.end() || found->second.window != window) return FALSE;
    // The list is moved out before the erase destroys its context, and it replaces that of the
    // window's previous painting.
    state.lastPainting[window] = std::move(found->second.drawn);
    state.contexts.erase(found);
    return TRUE;
}

int SaveDC(HDC dc)
{
    std::lock_guard<std::mutex> guard(TheState().lock);
    const auto found = TheState().contexts.find(dc);
    if (found == TheState().contexts.end()) return 0;
    // The first save returns 1, which keeps 0 free to mean failure.
    return ++found->second.depth;
}

BOOL RestoreDC(HDC dc, int savedDC)
{
    std::lock_guard<std::mutex> guard(TheState().lock);
    const auto found = TheState().contexts.find(dc);
    if (found == TheState().contexts.end()) return FALSE;
    int& depth = found->second.depth;
    // Negative values count back from the current depth and positive ones name a save. At depth 3,
    // -1 leads to 2, while 2 leads to 1 and drops saves 2 and 3. Zero gives -1 and is refused
    // below.
    const int target = savedDC < 0 ? depth + savedDC : savedDC - 1;
    if (target < 0 || target >= depth) return FALSE;
    depth = target;
    return TRUE;
}

HANDLE LoadImageW(HINSTANCE instance, LPCWSTR name, UINT type, int cx, int cy, UINT)
{
    // Only integer ids carried in the pointer value are accepted, so the cast to WORD below loses
    // nothing.
    if (type != IMAGE_ICON || reinterpret_cast<std::uintptr_t>(name) >= 0x10000) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    State& state = TheState();
    std::lock_guard<std::mutex> guard(state.lock);
    const auto found = state.registered.find({Module(instance), static_cast<WORD>(reinterpret_cast<std::uintptr_t>(name))});
    if (found == state.registered.end()) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    // Working on a copy keeps the requested size out of the registration. A 32 by 32 icon loaded
    // with cx 16 and cy 0 becomes 16 by 32.
    Image image = found->second;
    if (cx != 0) image.width = cx;
    if (cy != 0) image.height = cy;
    const auto icon = reinterpret_cast<HICON>(state.next++);
    state.icons[icon] = image;
    return icon;
}

BOOL GetIconInfo(HICON icon, ICONINFO* info)
{
    if (info == nullptr) return FALSE;
    State& state = TheState();
    std::lock_guard<std::mutex> guard(state.lock);
    const auto found = state.icons.find(icon);
    if (found == state.icons.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Each call makes two new bitmaps, which stay counted until the caller passes both to
    // DeleteObject.
    const auto color = reinterpret_cast<HBITMAP>(state.next++);
    const auto mask = reinterpret_cast<HBITMAP>(state.next++);
    state.bitmaps[color] = found->second;
    state.bitmaps[mask] = found->second;
    *info = ICONINFO{TRUE, 0, 0, mask, color};
    return TRUE;
}

int GetObjectW(HGDIOBJ object, int size, LPVOID buffer)
{
    std::lock_guard<std::mutex> guard(TheState().lock);
    const auto found = TheState().bitmaps.find(static_cast<HBITMAP>(object));
    // A width of 32 is reported as 128 bytes per row, 4 bytes for each pixel.
    if (found == TheState().bitmaps.end() || buffer == nullptr || size < static_cast<int>(sizeof(BITMAP))) return 0;
    *static_cast<BITMAP*>(buffer) = BITMAP{0, found->second.width, found->second.height, found->second.width * 4, 1, 32, nullptr};
    return sizeof(BITMAP);
}

BOOL DeleteObject(HGDIOBJ object)
{
    std::lock_guard<std::mutex> guard(TheState().lock);
    return TheState().bitmaps.erase(static_cast<HBITMAP>(object)) != 0 ? TRUE : FALSE;
}

BOOL DrawIconEx(HDC dc, int x, int y, HICON icon, int cx, int cy, UINT, HBRUSH, UINT)
{
    State& state = TheState();
    std::lock_guard<std::mutex> guard(state.lock);
    const auto context = state.contexts.find(dc);
    const auto found = state.icons.find(icon);
    if (context == state.contexts.end() || found == state.icons.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The record holds the icon's id instead of its handle, so it stays meaningful after
    // ForgetIcon.
    context->second.drawn.push_back(
        DrawnIcon{found->second.id, x, y, cx != 0 ? cx : found->second.width, cy != 0 ? cy : found->second.height});
    return TRUE;
}
