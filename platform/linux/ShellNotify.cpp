// The notification area, icons and menus as records of this process.
#include <map>
#include <mutex>

#include "platform/ComError.h"
#include "platform/Error.h"
#include "platform/Paint.h"
#include "platform/ShellNotify.h"

namespace platform::notifyicons {
namespace {

struct State {
    std::mutex lock;
    std::map<std::pair<HWND, UINT>, IconState> icons;
    std::map<UINT_PTR, UINT> iconHandles;  // handle -> resource number
    std::map<UINT_PTR, UINT> menuHandles;  // handle -> resource number
    UINT_PTR nextHandle = 0x7100;
    std::optional<TrackedMenu> tracked;
};

State& Shared()
{
    static State* state = new State;
    return *state;
}

bool IsResourceNumber(LPCWSTR name)
{
    const auto value = reinterpret_cast<UINT_PTR>(name);
    return value != 0 && value <= 0xFFFF;
}

std::u16string TipOf(const NOTIFYICONDATAW& data)
{
    std::u16string tip;
    for (const WCHAR c : data.szTip) {
        if (c == 0) break;
        tip.push_back(c);
    }
    return tip;
}

}  // namespace

std::optional<IconState> Find(HWND window, UINT id)
{
    std::lock_guard<std::mutex> hold(Shared().lock);
    auto it = Shared().icons.find({window, id});
    if (it == Shared().icons.end()) return std::nullopt;
    return it->second;
}

UINT IconResource(HICON icon)
{
    std::lock_guard<std::mutex> hold(Shared().lock);
    auto it = Shared().iconHandles.find(reinterpret_cast<UINT_PTR>(icon));
    return it == Shared().iconHandles.end() ? 0 : it->second;
}

int LiveIcons()
{
    std::lock_guard<std::mutex> hold(Shared().lock);
    return static_cast<int>(Shared().iconHandles.size());
}

std::optional<TrackedMenu> LastTrackedMenu()
{
    std::lock_guard<std::mutex> hold(Shared().lock);
    return Shared().tracked;
}

void Reset()
{
    std::lock_guard<std::mutex> hold(Shared().lock);
    Shared().icons.clear();
    Shared().iconHandles.clear();
    Shared().menuHandles.clear();
    Shared().tracked.reset();
}

}  // namespace platform::notifyicons

using namespace platform::notifyicons;

BOOL Shell_NotifyIconW(DWORD message, PNOTIFYICONDATAW data)
{
    if (data == nullptr || data->cbSize < sizeof(NOTIFYICONDATAW)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> hold(Shared().lock);
    const auto key = std::make_pair(data->hWnd, data->uID);
    auto it = Shared().icons.find(key);
    if (message == NIM_DELETE || message == NIM_SETVERSION || message == NIM_MODIFY) {
        if (it == Shared().icons.end()) return FALSE;
        if (message == NIM_DELETE) {
            Shared().icons.erase(it);
            return TRUE;
        }
        if (message == NIM_SETVERSION) return TRUE;
    } else if (message == NIM_ADD) {
        if (it != Shared().icons.end() || !IsWindow(data->hWnd)) return FALSE;
        it = Shared().icons.emplace(key, IconState{}).first;
    } else {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    IconState& icon = it->second;
    if ((data->uFlags & NIF_MESSAGE) != 0) icon.callbackMessage = data->uCallbackMessage;
    if ((data->uFlags & NIF_ICON) != 0) {
        auto handle = Shared().iconHandles.find(reinterpret_cast<UINT_PTR>(data->hIcon));
        icon.iconResource = handle == Shared().iconHandles.end() ? 0 : handle->second;
    }
    if ((data->uFlags & NIF_TIP) != 0) icon.tip = TipOf(*data);
    return TRUE;
}

HRESULT LoadIconMetric(HINSTANCE, LPCWSTR name, int metric, HICON* icon)
{
    if (icon == nullptr || !IsResourceNumber(name) || (metric != LIM_SMALL && metric != LIM_LARGE)) return E_INVALIDARG;
    std::lock_guard<std::mutex> hold(Shared().lock);
    const UINT_PTR handle = Shared().nextHandle++;
    Shared().iconHandles[handle] = static_cast<UINT>(reinterpret_cast<UINT_PTR>(name));
    *icon = reinterpret_cast<HICON>(handle);
    return S_OK;
}

BOOL DestroyIcon(HICON icon)
{
    // An icon of LoadImageW belongs to the painting records.
    if (platform::paint::IsPaintIcon(icon)) {
        platform::paint::ForgetIcon(icon);
        return TRUE;
    }
    std::lock_guard<std::mutex> hold(Shared().lock);
    if (Shared().iconHandles.erase(reinterpret_cast<UINT_PTR>(icon)) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

HMENU LoadMenuW(HINSTANCE, LPCWSTR name)
{
    if (!IsResourceNumber(name)) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    std::lock_guard<std::mutex> hold(Shared().lock);
    const UINT_PTR handle = Shared().nextHandle++;
    Shared().menuHandles[handle] = static_cast<UINT>(reinterpret_cast<UINT_PTR>(name));
    return reinterpret_cast<HMENU>(handle);
}

HMENU GetSubMenu(HMENU menu, int position)
{
    std::lock_guard<std::mutex> hold(Shared().lock);
    if (position != 0 || Shared().menuHandles.count(reinterpret_cast<UINT_PTR>(menu)) == 0) return nullptr;
    // The submenu is the menu's own record: destroying the menu ends both, as on Windows.
    return menu;
}

BOOL DestroyMenu(HMENU menu)
{
    std::lock_guard<std::mutex> hold(Shared().lock);
    if (Shared().menuHandles.erase(reinterpret_cast<UINT_PTR>(menu)) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int, HWND window, const void*)
{
    std::lock_guard<std::mutex> hold(Shared().lock);
    auto it = Shared().menuHandles.find(reinterpret_cast<UINT_PTR>(menu));
    if (it == Shared().menuHandles.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    Shared().tracked = TrackedMenu{it->second, x, y, flags, window};
    return FALSE;
}

BOOL SetForegroundWindow(HWND window)
{
    return IsWindow(window);
}

int GetSystemMetrics(int)
{
    return 0;
}
