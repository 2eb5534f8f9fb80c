// The notification area, icons and menus as records of this process.
#include <map>
#include <mutex>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/ComError.h"
#include "platform/DesktopPage.h"
#include "platform/Dialog.h"
#include "platform/Error.h"
#include "platform/Paint.h"
#include "platform/ShellNotify.h"
#include "platform/System.h"
#include "platform/Text.h"

namespace platform::notifyicons {
namespace {

// Holds notification icons and popup menus as plain records, so that code written for the Windows
// shell runs and a page or a test can see and answer what it shows. Menu text is parsed into
// templates, LoadMenuW copies a template into a handle's record, and TrackPopupMenu publishes a
// copy of that record and runs a message loop until ChooseFromShownMenu stores an answer and posts
// a message to wake it. All of this lives in one State under one mutex that is not recursive, so
// messages are sent and posted only while it is free.
struct MenuRecord {
    UINT resource = 0;
    std::vector<MenuItemView> items;
};

struct State {
    std::mutex lock;
    std::map<std::pair<HWND, UINT>, IconState> icons;
    std::map<UINT_PTR, UINT> iconHandles;  // handle -> resource number
    std::map<UINT_PTR, MenuRecord> menuHandles;
    std::map<WORD, std::vector<MenuItemView>> menuTemplates;
    // Icons and menus draw from the same counter, so an icon handle never equals a menu handle:
    // 0x7100 may be an icon and 0x7101 a menu.
    UINT_PTR nextHandle = 0x7100;
    std::optional<TrackedMenu> tracked;
    bool waitForChoice = false;
    // The menu a TrackPopupMenu waits on: at most one, as a person opens one menu at a time.
    std::optional<ShownMenuView> shown;
    HWND shownWindow = nullptr;
    bool shownDone = false;
    UINT shownChoice = 0;
};

State& Shared()
{
    // Never deleted, so the mutex and the maps stay usable for threads and destructors that still
    // run while the process exits.
    static State* state = new State;
    return *state;
}

bool IsResourceNumber(LPCWSTR name)
{
    // Windows passes a resource number in the place of a name pointer, in the low 16 bits: 101 is
    // a number, while null or a real string address is not.
    const auto value = reinterpret_cast<UINT_PTR>(name);
    return value != 0 && value <= 0xFFFF;
}

std::u16string TipOf(const NOTIFYICONDATAW& data)
{
    std::u16string tip;
    // A tip that fills the whole array has no terminator, so the array's end bounds the loop as
    // well.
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
    // Counts handles from LoadIconMetric that DestroyIcon has not yet taken back, not the icons in
    // the notification area.
    std::lock_guard<std::mutex> hold(Shared().lock);
    return static_cast<int>(Shared().iconHandles.size());
}

std::optional<TrackedMenu> LastTrackedMenu()
{
    std::lock_guard<std::mutex> hold(Shared().lock);
    return Shared().tracked;
}

// Reads one item per line, such as: item 101 "Open" DEFAULT. Blank lines and lines starting with #
// are skipped but still counted for the error message. The items are gathered locally and stored
// at the end, so a bad line throws and leaves an earlier template of that id in place.
void RegisterMenuTemplateText(WORD id, std::string_view text)
{
    std::vector<MenuItemView> items;
    int lineNumber = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string line(text.substr(start, end - start));
        start = end + 1;
        ++lineNumber;
        const auto fail = [&](const char* why) {
            throw std::invalid_argument("menu template " + std::to_string(id) + ": line " + std::to_string(lineNumber) + ": " + why);
        };
        const std::size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') continue;
        line = line.substr(first);
        if (line.rfind("separator", 0) == 0) {
            MenuItemView separator;
            separator.separator = true;
            items.push_back(separator);
            continue;
        }
        if (line.rfind("item ", 0) != 0) fail("an item or a separator");
        char* after = nullptr;
        const unsigned long command = std::strtoul(line.c_str() + 5, &after, 10);
        const char* open = std::strchr(after, '"');
        const char* close = open != nullptr ? std::strchr(open + 1, '"') : nullptr;
        // Command 0 is refused because it means "nothing chosen" when a menu is answered, and more
        // than 0xFFFF does not fit a command number. A missing opening quote leaves `close` null
        // too, so this one test covers both quotes before they are used.
        if (after == line.c_str() + 5 || command == 0 || command > 0xFFFF || close == nullptr) fail("an item needs a command and a text in quotes");
        MenuItemView item;
        item.id = static_cast<UINT>(command);
        if (!platform::Utf8ToUtf16Strict(std::string_view(open + 1, static_cast<std::size_t>(close - open - 1)), item.text)) fail("the text is no UTF-8");
        // Only the part after the closing quote is searched, so a text containing DEFAULT or
        // GRAYED sets no flag.
        const std::string flags(close + 1);
        item.isDefault = flags.find("DEFAULT") != std::string::npos;
        item.disabled = flags.find("GRAYED") != std::string::npos;
        items.push_back(std::move(item));
    }
    std::lock_guard<std::mutex> hold(Shared().lock);
    Shared().menuTemplates[id] = std::move(items);
}

std::optional<ShownMenuView> ShownMenu()
{
    std::lock_guard<std::mutex> hold(Shared().lock);
    return Shared().shown;
}

// Answers the open menu, from any thread. Command 0 dismisses it; any other must be an enabled
// item of the copy being shown. It is false when no menu is open or one answer is already waiting
// to be picked up.
bool ChooseFromShownMenu(UINT command)
{
    HWND window = nullptr;
    {
        std::lock_guard<std::mutex> hold(Shared().lock);
        State& state = Shared();
        if (!state.shown || state.shownDone) return false;
        if (command != 0) {
            const auto& items = state.shown->items;
            const bool offered = std::any_of(items.begin(), items.end(), [command](const MenuItemView& item) {
                return !item.separator && !item.disabled && item.id == command;
            });
            if (!offered) return false;
        }
        state.shownChoice = command;
        state.shownDone = true;
        window = state.shownWindow;
    }
    // The loop may be asleep waiting for a message and would not look at shownDone without one.
    // The post comes after the lock is released, with the window copied while it was held.
    PostMessageW(window, WM_NULL, 0, 0);  // wakes the tracking loop
    return true;
}

void SetMenusWaitForChoice(bool wait)
{
    std::lock_guard<std::mutex> hold(Shared().lock);
    Shared().waitForChoice = wait;
}

std::vector<IconView> Icons()
{
    std::lock_guard<std::mutex> hold(Shared().lock);
    std::vector<IconView> icons;
    for (const auto& [key, icon] : Shared().icons) icons.push_back(IconView{key.first, key.second, icon.callbackMessage, icon.tip, icon.version});
    return icons;
}

// Drops icons, handles and the last tracked menu. Templates and the waiting mode stay, and
// nextHandle is not set back, so an old handle cannot come to mean a new object.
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
        // These three need an icon that was added before under the same window and id; NIM_ADD
        // below needs the opposite, and a live window.
        if (it == Shared().icons.end()) return FALSE;
        if (message == NIM_DELETE) {
            Shared().icons.erase(it);
            return TRUE;
        }
        if (message == NIM_SETVERSION) {
            it->second.version = data->uVersion;
            return TRUE;
        }
    } else if (message == NIM_ADD) {
        if (it != Shared().icons.end() || !IsWindow(data->hWnd)) return FALSE;
        it = Shared().icons.emplace(key, IconState{}).first;
    } else {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Reached by NIM_ADD and NIM_MODIFY alone. Only fields named in uFlags are written: a modify
    // keeps the others, an add leaves them at their defaults.
    IconState& icon = it->second;
    if ((data->uFlags & NIF_MESSAGE) != 0) icon.callbackMessage = data->uCallbackMessage;
    if ((data->uFlags & NIF_ICON) != 0) {
        // The handle is turned into its resource number now, so the caller may destroy the icon
        // afterwards without changing the record. An unknown handle gives 0.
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
    // Each call makes a new handle, even for the same resource, and each needs its own
    // DestroyIcon.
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
    MenuRecord record;
    record.resource = static_cast<UINT>(reinterpret_cast<UINT_PTR>(name));
    // The items are copied, so changing one loaded menu affects neither the template nor other
    // menus from it. Without a template the handle is still valid and the menu is empty.
    if (const auto found = Shared().menuTemplates.find(static_cast<WORD>(record.resource)); found != Shared().menuTemplates.end()) {
        record.items = found->second;
    }
    Shared().menuHandles[handle] = std::move(record);
    return reinterpret_cast<HMENU>(handle);
}

HMENU GetSubMenu(HMENU menu, int position)
{
    std::lock_guard<std::mutex> hold(Shared().lock);
    // Only position 0 exists. The handle returned is the menu's own, so it must not be destroyed
    // separately.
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

HMENU CreatePopupMenu()
{
    std::lock_guard<std::mutex> hold(Shared().lock);
    const UINT_PTR handle = Shared().nextHandle++;
    Shared().menuHandles[handle] = MenuRecord{};
    return reinterpret_cast<HMENU>(handle);
}

namespace {

// The menu's items under the lock, or null (ERROR_INVALID_HANDLE).
std::vector<MenuItemView>* ItemsOf(HMENU menu)
{
    // The caller must hold the lock and drop the pointer before releasing it, since DestroyMenu
    // frees the record it points into.
    const auto found = Shared().menuHandles.find(reinterpret_cast<UINT_PTR>(menu));
    if (found == Shared().menuHandles.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return &found->second.items;
}

// The position of an item given by command or by position, or -1.
int Position(const std::vector<MenuItemView>& items, UINT item, bool byPosition)
{
    if (byPosition) return item < items.size() ? static_cast<int>(item) : -1;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // Separators carry id 0 and are passed over, so searching for command 0 cannot hit one. Of
        // several items with the same id the first wins.
        if (!items[i].separator && items[i].id == item) return static_cast<int>(i);
    }
    return -1;
}

}  // namespace

BOOL AppendMenuW(HMENU menu, UINT flags, UINT_PTR id, LPCWSTR text)
{
    std::lock_guard<std::mutex> hold(Shared().lock);
    auto* items = ItemsOf(menu);
    if (items == nullptr) return FALSE;
    MenuItemView item;
    item.separator = (flags & MF_SEPARATOR) != 0;
    // A separator gets neither id nor text, whatever the caller passed; the text of an item is
    // copied.
    item.id = item.separator ? 0 : static_cast<UINT>(id);
    item.text = text != nullptr && !item.separator ? std::u16string(text) : std::u16string();
    item.disabled = (flags & (MF_GRAYED | MF_DISABLED)) != 0;
    items->push_back(std::move(item));
    return TRUE;
}

BOOL RemoveMenu(HMENU menu, UINT item, UINT flags)
{
    std::lock_guard<std::mutex> hold(Shared().lock);
    auto* items = ItemsOf(menu);
    const int at = items != nullptr ? Position(*items, item, (flags & MF_BYPOSITION) != 0) : -1;
    if (at < 0) return FALSE;
    // Later items move up by one, so a caller removing several by position should go from the last
    // to the first.
    items->erase(items->begin() + at);
    return TRUE;
}

int GetMenuItemCount(HMENU menu)
{
    std::lock_guard<std::mutex> hold(Shared().lock);
    const auto* items = ItemsOf(menu);
    return items != nullptr ? static_cast<int>(items->size()) : -1;
}

UINT GetMenuItemID(HMENU menu, int position)
{
    std::lock_guard<std::mutex> hold(Shared().lock);
    const auto* items = ItemsOf(menu);
    // The bad case gives -1 as an unsigned number, which differs from the 0 of a separator.
    if (items == nullptr || position < 0 || static_cast<std::size_t>(position) >= items->size()) return static_cast<UINT>(-1);
    return (*items)[static_cast<std::size_t>(position)].id;
}

BOOL SetMenuDefaultItem(HMENU menu, UINT item, UINT byPosition)
{
    std::lock_guard<std::mutex> hold(Shared().lock);
    auto* items = ItemsOf(menu);
    if (items == nullptr) return FALSE;
    // An item of -1 clears the default: `at` stays -1 and matches no index in the loop below. An
    // item that is not found returns before any change, and setting one clears the rest, so at
    // most one default remains.
    const int at = item == static_cast<UINT>(-1) ? -1 : Position(*items, item, byPosition != 0);
    if (at < 0 && item != static_cast<UINT>(-1)) return FALSE;
    for (std::size_t i = 0; i < items->size(); ++i) (*items)[i].isDefault = static_cast<int>(i) == at;
    return TRUE;
}

UINT EnableMenuItem(HMENU menu, UINT item, UINT flags)
{
    std::lock_guard<std::mutex> hold(Shared().lock);
    auto* items = ItemsOf(menu);
    const int at = items != nullptr ? Position(*items, item, (flags & MF_BYPOSITION) != 0) : -1;
    if (at < 0) return static_cast<UINT>(-1);
    MenuItemView& found = (*items)[static_cast<std::size_t>(at)];
    // Read before the change, because the caller is given the old state. Flags with neither grayed
    // nor disabled enable the item.
    const UINT previous = found.disabled ? MF_GRAYED : MF_ENABLED;
    found.disabled = (flags & (MF_GRAYED | MF_DISABLED)) != 0;
    return previous;
}

// Shows a menu and waits for the answer if someone can give one. With TPM_RETURNCMD a choice of
// 101 is returned as 101; without it WM_COMMAND 101 is posted, unless TPM_NONOTIFY is set, and the
// result is TRUE.
BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int, HWND window, const void*)
{
    const bool pageServes = platform::ui::DesktopPageRunning();
    // The owner sets the items' states before the menu shows (its command-update handlers).
    if (IsWindow(window) && GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId()) {
        // Sent before the lock is taken, since the handlers may call EnableMenuItem and its like,
        // which take it themselves.
        SendMessageW(window, WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(menu), 0);
    }
    {
        std::lock_guard<std::mutex> hold(Shared().lock);
        State& state = Shared();
        // Looked up only now, because a handler may have changed or destroyed the menu; the window
        // is tested again for the same reason.
        auto it = state.menuHandles.find(reinterpret_cast<UINT_PTR>(menu));
        if (it == state.menuHandles.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        // Recorded even if the menu is not shown, so LastTrackedMenu reports the attempt.
        state.tracked = TrackedMenu{it->second.resource, x, y, flags, window};
        const bool ownWindow = IsWindow(window) && GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId();
        // Without a person to choose, or while another menu is open, nothing is chosen.
        if (!(state.waitForChoice || pageServes) || it->second.items.empty() || !ownWindow || state.shown) {
            return FALSE;
        }
        // A copy, so later changes to the menu do not alter what is offered. The old answer is
        // cleared in the same locked step, before anyone can choose.
        state.shown = ShownMenuView{it->second.items, x, y};
        state.shownWindow = window;
        state.shownDone = false;
        state.shownChoice = 0;
    }
    platform::dialogs::RunModalLoop(
        [] {
            // The lock is held just for this look, so ChooseFromShownMenu can get in between two
            // rounds.
            std::lock_guard<std::mutex> hold(Shared().lock);
            return Shared().shownDone;
        },
        [](MSG& msg) {
            TranslateMessage(&msg);
            return false;
        });
    UINT chosen = 0;
    {
        std::lock_guard<std::mutex> hold(Shared().lock);
        // A loop that ended without an answer counts as nothing chosen. Clearing `shown` lets the
        // next menu open.
        chosen = Shared().shownDone ? Shared().shownChoice : 0;
        Shared().shown.reset();
        Shared().shownWindow = nullptr;
    }
    if ((flags & TPM_RETURNCMD) != 0) return static_cast<BOOL>(chosen);
    if (chosen != 0 && (flags & TPM_NONOTIFY) == 0) PostMessageW(window, WM_COMMAND, chosen, 0);
    return chosen != 0 ? TRUE : FALSE;
}

BOOL GetCursorPos(POINT* point)
{
    if (point == nullptr) return FALSE;
    *point = POINT{0, 0};
    return TRUE;
}

BOOL SetForegroundWindow(HWND window)
{
    // No window order is changed; the result only tells whether the window exists.
    return IsWindow(window);
}

int GetSystemMetrics(int index)
{
    return index == SM_CXEDGE ? 2 : 0;
}
