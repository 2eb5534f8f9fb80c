/*
 * Emulates the Win32 window, class, message, timer and hook calls on Linux over one process-wide
 * table of classes and windows. A window is entered there by CreateWindowExW, belongs to the
 * creating thread and leaves through Remove or ForgetWindowsOfThread. Posted messages go to the
 * owning thread's MessageQueue, while sent ones run the window procedure directly or wait for the
 * owner's answer. Top-level windows are also published to the desktop, through which other
 * processes find and post to them. The table's mutex is not recursive, so it is released before a
 * window procedure or the desktop is called.
 */
#include "platform/Window.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/System.h"
#include "platform/Text.h"
#include "platform/linux/Desktop.h"
#include "platform/linux/MessageQueue.h"

namespace platform::window {
namespace {

// Shared by the table's two class maps and by each window created from the class, so it outlives
// its table entries while something still refers to it.
struct WindowClass {
    std::u16string name;
    ATOM atom = 0;
    // Its lpszClassName is redirected to the name above at registration, so the caller's string
    // need not stay alive.
    WNDCLASSW info{};
    // Counts table entries, not live Window objects: it goes up on insertion and down on erasure,
    // and UnregisterClassW refuses while it is above zero.
    int windows = 0;
};

// State of one window, held by shared_ptr so that a caller which found it can go on using it after
// it has left the table. Fields that change after creation are read and written under the table
// lock; hwnd, threadId and windowClass are fixed before the window is inserted.
struct Window {
    HWND hwnd = nullptr;
    DWORD threadId = 0;
    // Weak, so a window does not keep its thread's queue alive; each user must lock it and cope
    // with null.
    std::weak_ptr<MessageQueue> queue;
    std::shared_ptr<WindowClass> windowClass;
    // Starts as the class procedure but is kept per window, so replacing it through GWLP_WNDPROC
    // affects this window alone.
    WNDPROC proc = nullptr;
    // Set only for child windows. Top-level and message-only windows keep null here and are told
    // apart by the two flags below.
    HWND parent = nullptr;
    bool topLevel = false;
    bool messageOnly = false;
    DWORD style = 0;
    DWORD exStyle = 0;
    std::u16string title;
    LONG_PTR id = 0;
    LONG_PTR userData = 0;
    HINSTANCE instance = nullptr;
    // Holds cbWndExtra zeroed bytes, reached through non-negative indexes in AccessLong.
    std::vector<unsigned char> extra;
    bool visible = false;
    // Set once by DestroyWindow and never cleared. It stops nested destruction, hides the window
    // from searches and keeps Publish from listing it again.
    bool destroying = false;
    // The desktop entry of a published top-level window. Whoever unpublishes takes it out under
    // the lock and leaves an empty one behind, so the same listing is not withdrawn twice.
    desktop::Listing listing;
};

// Never destroyed: the desktop's receiving thread and the exit handlers may still look windows up while
// static objects go away.
struct Table {
    std::mutex lock;
    std::map<std::u16string, std::shared_ptr<WindowClass>> classes;  // by upper-case name
    std::map<ATOM, std::shared_ptr<WindowClass>> atoms;
    // Counts up to 0xFFFF and then wraps to 0, which RegisterClassW reads as exhausted: 0x4000
    // (16384) atoms over the life of the process, as those of unregistered classes are not reused.
    ATOM nextAtom = 0xC000;
    std::map<std::uintptr_t, std::shared_ptr<Window>> windows;  // by handle value: one fixed order
    std::uint32_t nextHandle = 0;
};

// The function-local static makes creation happen exactly once even when several threads arrive
// together.
Table& TheTable()
{
    static Table* const table = [] {
        auto* created = new Table;
        // Handles hold the process id in their upper half, so a handle names its process on the whole
        // desktop; the lower half starts anywhere, so handles of an earlier process with the same id
        // are unlikely to name a window of this one.
        created->nextHandle = std::random_device{}() | 1u;
        return created;
    }();
    return *table;
}

// Starts at 1 so that no hook gets id 0, which as an HHOOK would look like the null that reports
// failure.
std::atomic<UINT_PTR> g_nextHook{1};

// Its upper half is zero, so it can't equal a handle made by CreateWindowExW, which carries the
// process id there.
HWND const kDesktop = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0x10010));

std::uintptr_t Key(HWND hwnd) { return reinterpret_cast<std::uintptr_t>(hwnd); }
// Takes the upper 32 bits: 0x0000109200000005 belongs to process 0x1092, which is 4242. The result
// is 0 for kDesktop and other handles without a process part.
DWORD ProcessOf(HWND hwnd) { return static_cast<DWORD>(Key(hwnd) >> 32); }
DWORD OwnProcess() { return static_cast<DWORD>(getpid()); }

// Win32 passes an atom in place of a name as a pointer value below 0x10000. Null passes this test
// too, so callers must rule it out first where it matters.
bool IsAtom(LPCWSTR name) { return reinterpret_cast<std::uintptr_t>(name) < 0x10000; }

// Caller holds the table lock.
std::shared_ptr<WindowClass> ResolveClass(Table& table, LPCWSTR name)
{
    if (name == nullptr) return nullptr;
    if (IsAtom(name)) {
        const auto found = table.atoms.find(static_cast<ATOM>(reinterpret_cast<std::uintptr_t>(name)));
        return found != table.atoms.end() ? found->second : nullptr;
    }
    // Registration stores the same upper-case form as the key, which is what makes class names
    // case-insensitive.
    const auto found = table.classes.find(platform::ToUpper(name));
    return found != table.classes.end() ? found->second : nullptr;
}

// The same, with ERROR_CLASS_DOES_NOT_EXIST when there is none.
std::shared_ptr<WindowClass> ExistingClass(Table& table, LPCWSTR name)
{
    auto found = ResolveClass(table, name);
    if (!found) SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return found;
}

// Looks only at windows of this process, whichever thread owns them. The lock is gone on return,
// so the window may leave the table at any moment; the shared_ptr keeps only the object valid.
std::shared_ptr<Window> Find(HWND hwnd)
{
    Table& table = TheTable();
    std::lock_guard<std::mutex> guard(table.lock);
    const auto found = table.windows.find(Key(hwnd));
    return found != table.windows.end() ? found->second : nullptr;
}

// A window of this process that the calling thread owns.
std::shared_ptr<Window> FindOwn(HWND hwnd)
{
    auto window = Find(hwnd);
    if (window && window->threadId != GetCurrentThreadId()) return nullptr;
    return window;
}

// Copies the procedure under the lock, since another thread may replace it, and calls it with the
// lock released, since it may call back into functions here that lock the table. The caller's
// shared_ptr keeps the window alive even if the procedure destroys it.
LRESULT CallProc(const std::shared_ptr<Window>& window, UINT message, WPARAM wParam, LPARAM lParam)
{
    WNDPROC proc;
    {
        std::lock_guard<std::mutex> guard(TheTable().lock);
        proc = window->proc;
    }
    return proc != nullptr ? proc(window->hwnd, message, wParam, lParam) : 0;
}

// Reads the title, so the caller holds the table lock once the window is in the table.
desktop::Record RecordOf(const Window& window)
{
    desktop::Record record;
    record.hwnd = window.hwnd;
    record.processId = OwnProcess();
    record.threadId = window.threadId;
    record.className = window.windowClass->name;
    record.title = window.title;
    return record;
}

// Takes a window out of the table; no message goes to it any more.
void Remove(const std::shared_ptr<Window>& window)
{
    desktop::Listing listing;
    {
        Table& table = TheTable();
        std::lock_guard<std::mutex> guard(table.lock);
        // Counts down only if this call did the erasing. A procedure that destroys its window in
        // WM_NCCREATE and then returns FALSE leads to a second Remove, which must not lower the
        // count again.
        if (table.windows.erase(Key(window->hwnd)) != 0) --window->windowClass->windows;
        listing = window->listing;
        window->listing = {};
    }
    desktop::Unpublish(listing);
}

// Lists a top-level window on the desktop, or refreshes its entry after a title change. The record
// is built under the lock, the desktop is called without it, and the returned listing is stored
// under the lock again. Child and message-only windows are never listed.
void Publish(const std::shared_ptr<Window>& window)
{
    desktop::Record record;
    desktop::Listing listing;
    {
        std::lock_guard<std::mutex> guard(TheTable().lock);
        if (!window->topLevel || window->destroying) return;
        record = RecordOf(*window);
        listing = window->listing;
    }
    const desktop::Listing published = desktop::Publish(record, listing);
    std::lock_guard<std::mutex> guard(TheTable().lock);
    window->listing = published;
}

// The sync-only messages carry pointers that mean nothing once the poster has moved on.
bool CarriesPointers(UINT message)
{
    switch (message) {
    case WM_CREATE:
    case WM_NCCREATE:
    case WM_SETTEXT:
    case WM_GETTEXT: return true;
    default: return false;
    }
}

// A copy of what a search needs, so matching and callbacks run without the table lock. The atom is
// 0 for windows of other processes, as atoms are numbered separately in each process.
struct Candidate {
    HWND hwnd;
    ATOM atom;
    std::u16string className;
    std::u16string title;
};

// The windows FindWindowExW and EnumWindows walk, in handle order.
std::vector<Candidate> Candidates(HWND parent)
{
    std::vector<Candidate> found;
    // Null and the desktop handle both mean top-level windows, the same rule by which
    // CreateWindowExW sets topLevel. Only this case includes other processes.
    const bool topLevel = parent == nullptr || parent == kDesktop;
    {
        Table& table = TheTable();
        std::lock_guard<std::mutex> guard(table.lock);
        for (const auto& [key, window] : table.windows) {
            if (window->destroying) continue;
            const bool wanted = topLevel ? window->topLevel
                                         : (parent == HWND_MESSAGE ? window->messageOnly : window->parent == parent);
            if (wanted) found.push_back({window->hwnd, window->windowClass->atom, window->windowClass->name, window->title});
        }
    }
    if (topLevel) {
        for (auto& record : desktop::OtherProcessWindows()) {
            found.push_back({record.hwnd, 0, std::move(record.className), std::move(record.title)});
        }
    }
    // Windows of other processes were appended at the end, so sorting is needed for one order over
    // all. FindWindowExW relies on it to continue after a given handle.
    std::sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) { return Key(a.hwnd) < Key(b.hwnd); });
    return found;
}

bool Matches(const Candidate& candidate, LPCWSTR className, LPCWSTR windowName)
{
    if (className != nullptr) {
        if (IsAtom(className)) {
            // A candidate from another process has atom 0 and never matches by atom; it can only
            // be found by class name.
            if (candidate.atom == 0 || candidate.atom != static_cast<ATOM>(reinterpret_cast<std::uintptr_t>(className))) {
                return false;
            }
        } else if (platform::CompareNoCase(candidate.className, className) != 0) {
            return false;
        }
    }
    // A null name matches any title; otherwise the whole title must agree, ignoring case.
    return windowName == nullptr || platform::CompareNoCase(candidate.title, windowName) == 0;
}

// Cuts the text to fit, always terminates it and returns the length without the terminator.
// "Hello" with maxCount 4 stores "Hel" and a zero and returns 3; maxCount 1 stores just the zero
// and returns 0.
int CopyText(const std::u16string& text, LPWSTR buffer, int maxCount)
{
    if (buffer == nullptr || maxCount <= 0) return 0;
    const int count = std::min(static_cast<int>(text.size()), maxCount - 1);
    std::memcpy(buffer, text.data(), static_cast<std::size_t>(count) * sizeof(char16_t));
    buffer[count] = 0;
    return count;
}

// A missing queue means the window's thread is gone when there is a handle, or that no such thread
// has a queue when there is none; the error code follows that split.
BOOL PostToQueue(const std::shared_ptr<MessageQueue>& queue, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (!queue) {
        SetLastError(hwnd != nullptr ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    MSG msg{};
    msg.hwnd = hwnd;
    msg.message = message;
    msg.wParam = wParam;
    msg.lParam = lParam;
    if (const DWORD error = queue->Post(msg); error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

// Calls only the first hook, which is the newest; older ones run if it passes the call on through
// CallNextHookEx. A nonzero result vetoes the window.
bool RunCreateHooks(MessageQueue& queue, HWND hwnd, CREATESTRUCTW* create)
{
    if (queue.Hooks().empty()) return true;
    CBT_CREATEWNDW cbt{create, nullptr};
    // Copied out before the call because the hook may unhook itself and change the list while it
    // runs.
    const HOOKPROC first = queue.Hooks().front().proc;
    return first(HCBT_CREATEWND, reinterpret_cast<WPARAM>(hwnd), reinterpret_cast<LPARAM>(&cbt)) == 0;
}

void SetTitle(HWND hwnd, LPCWSTR text)
{
    const auto window = Find(hwnd);
    if (!window) return;
    {
        std::lock_guard<std::mutex> guard(TheTable().lock);
        window->title = text != nullptr ? text : u"";
    }
    Publish(window);
}

}  // namespace

// Runs a sent message on the thread that owns the window. It gives 0 when the window has gone in
// the meantime or belongs to another thread.
LRESULT DeliverSent(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    const auto window = FindOwn(hwnd);
    return window ? CallProc(window, message, wParam, lParam) : 0;
}

std::shared_ptr<MessageQueue> QueueOfWindow(HWND hwnd)
{
    const auto window = Find(hwnd);
    return window ? window->queue.lock() : nullptr;
}

// Drops a thread's windows without calling their procedures, so no WM_DESTROY or WM_NCDESTROY is
// sent. Class counts are lowered here as in Remove, or the classes could never be unregistered.
void ForgetWindowsOfThread(DWORD threadId)
{
    std::vector<desktop::Listing> listings;
    {
        Table& table = TheTable();
        std::lock_guard<std::mutex> guard(table.lock);
        for (auto it = table.windows.begin(); it != table.windows.end();) {
            if (it->second->threadId != threadId) {
                ++it;
                continue;
            }
            --it->second->windowClass->windows;
            // Collected here and withdrawn after the loop, so that the desktop is not called under
            // the table lock.
            listings.push_back(it->second->listing);
            it->second->listing = {};
            it = table.windows.erase(it);
        }
    }
    for (auto& listing : listings) desktop::Unpublish(listing);
}

void PostFromOtherProcess(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    const auto window = Find(hwnd);
    // Child and message-only windows are never published, so a message naming one from outside is
    // dropped silently.
    if (!window || !window->topLevel) return;
    PostToQueue(window->queue.lock(), hwnd, message, wParam, lParam);
}

}  // namespace platform::window

using namespace platform::window;

ATOM RegisterClassW(const WNDCLASSW* windowClass)
{
    // A name below 0x10000 is an atom and can't be used to register, and the name is not read
    // before that test. Negative extra sizes are refused because cbWndExtra later becomes an
    // unsigned size.
    if (windowClass == nullptr || windowClass->lpszClassName == nullptr || IsAtom(windowClass->lpszClassName) ||
        windowClass->lpszClassName[0] == 0 || windowClass->cbWndExtra < 0 || windowClass->cbClsExtra < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    Table& table = TheTable();
    std::lock_guard<std::mutex> guard(table.lock);
    const std::u16string key = platform::ToUpper(windowClass->lpszClassName);
    if (table.classes.count(key) != 0) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    if (table.nextAtom == 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    auto created = std::make_shared<WindowClass>();
    created->name = windowClass->lpszClassName;
    created->atom = table.nextAtom++;
    created->info = *windowClass;
    created->info.lpszClassName = created->name.c_str();
    // The caller's menu name is not copied, so the pointer is dropped rather than kept beyond the
    // call.
    created->info.lpszMenuName = nullptr;
    table.classes[key] = created;
    table.atoms[created->atom] = created;
    return created->atom;
}

BOOL UnregisterClassW(LPCWSTR className, HINSTANCE)
{
    Table& table = TheTable();
    std::lock_guard<std::mutex> guard(table.lock);
    const auto found = ExistingClass(table, className);
    if (!found) return FALSE;
    if (found->windows > 0) {
        SetLastError(ERROR_CLASS_HAS_WINDOWS);
        return FALSE;
    }
    // Uses the stored name, since className may have been an atom. Both maps must lose the class
    // together, or it could still be found the other way.
    table.classes.erase(platform::ToUpper(found->name));
    table.atoms.erase(found->atom);
    return TRUE;
}

BOOL GetClassInfoW(HINSTANCE, LPCWSTR className, LPWNDCLASSW windowClass)
{
    Table& table = TheTable();
    std::lock_guard<std::mutex> guard(table.lock);
    const auto found = ExistingClass(table, className);
    if (!found) return FALSE;
    if (windowClass != nullptr) *windowClass = found->info;
    return TRUE;
}

int GetClassNameW(HWND hwnd, LPWSTR className, int maxCount)
{
    if (const auto window = Find(hwnd)) return CopyText(window->windowClass->name, className, maxCount);
    if (const auto record = platform::window::desktop::FindOtherProcessWindow(hwnd)) {
        return CopyText(record->className, className, maxCount);
    }
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
}

HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param)
{
    // The creating thread's queue receives all messages of the window, so a thread without one
    // can't create windows.
    const auto queue = MessageQueue::Current();
    if (!queue) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return nullptr;
    }
    auto window = std::make_shared<Window>();
    {
        Table& table = TheTable();
        std::lock_guard<std::mutex> guard(table.lock);
        window->windowClass = ResolveClass(table, className);
        if (!window->windowClass) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        if (parent == nullptr || parent == kDesktop) {
            window->topLevel = true;
        } else if (parent == HWND_MESSAGE) {
            // Neither top-level nor a child: it is left out of EnumWindows and the desktop, and
            // found only by searching under HWND_MESSAGE.
            window->messageOnly = true;
        } else {
            const auto owner = table.windows.find(Key(parent));
            if (owner == table.windows.end()) {
                SetLastError(ERROR_INVALID_WINDOW_HANDLE);
                return nullptr;
            }
            // Children live on their parent's thread, so destroying the parent can destroy them.
            if (owner->second->threadId != GetCurrentThreadId()) {
                SetLastError(ERROR_ACCESS_DENIED);
                return nullptr;
            }
            window->parent = parent;
        }
        // The lower half runs through 32 bits and wraps, so a value of zero or one still in use is
        // skipped. Process 0x1092 with counter 7 yields 0x0000109200000007.
        do {
            window->hwnd = reinterpret_cast<HWND>((static_cast<std::uintptr_t>(OwnProcess()) << 32) | table.nextHandle++);
        } while ((Key(window->hwnd) & 0xFFFFFFFFu) == 0 || table.windows.count(Key(window->hwnd)) != 0);
        window->threadId = GetCurrentThreadId();
        window->queue = queue;
        window->proc = window->windowClass->info.lpfnWndProc;
        window->style = style;
        window->exStyle = exStyle;
        window->title = windowName != nullptr ? windowName : u"";
        window->id = reinterpret_cast<LONG_PTR>(menu);
        window->instance = instance;
        window->extra.assign(static_cast<std::size_t>(window->windowClass->info.cbWndExtra), 0);
        window->visible = (style & WS_VISIBLE) != 0;
        // Entered before any hook or message runs, so that code called during creation can already
        // use the handle.
        table.windows[Key(window->hwnd)] = window;
        ++window->windowClass->windows;
    }
    const HWND hwnd = window->hwnd;
    CREATESTRUCTW create{param, instance, menu, parent, height, width, y, x, static_cast<LONG>(style), windowName,
                         className, exStyle};
    try {
        if (!RunCreateHooks(*queue, hwnd, &create)) {
            Remove(window);
            return nullptr;
        }
        if (CallProc(window, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&create)) == FALSE) {
            // A refused WM_NCCREATE is followed by WM_NCDESTROY alone, without WM_DESTROY, giving
            // the procedure a chance to free what it had set up.
            CallProc(window, WM_NCDESTROY, 0, 0);
            Remove(window);
            return nullptr;
        }
        if (CallProc(window, WM_CREATE, 0, reinterpret_cast<LPARAM>(&create)) == -1) {
            // By now the window counts as created, so it goes through the full sequence of
            // WM_DESTROY, children and WM_NCDESTROY.
            DestroyWindow(hwnd);
            return nullptr;
        }
    } catch (...) {
        // An exception from a hook or procedure must not leave a half-created window in the table.
        // It is taken out without further messages and the exception goes on to the caller.
        Remove(window);
        throw;
    }
    if (!Find(hwnd)) return nullptr;  // it destroyed itself while being created
    // If WM_CREATE changed the title, SetTitle has already published the window; this call then
    // passes on the existing listing.
    Publish(window);
    return hwnd;
}

// Only the owning thread may destroy a window. The parent gets WM_DESTROY first, then each child
// is destroyed completely, and the parent gets WM_NCDESTROY last. It stays in the table until
// after that, so the procedure can still reach its user data.
BOOL DestroyWindow(HWND hwnd)
{
    const auto window = Find(hwnd);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (window->threadId != GetCurrentThreadId()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    desktop::Listing listing;
    {
        std::lock_guard<std::mutex> guard(TheTable().lock);
        // A procedure that calls DestroyWindow again from WM_DESTROY lands here and gets success,
        // instead of recursing.
        if (window->destroying) return TRUE;
        window->destroying = true;
        listing = window->listing;
        window->listing = {};
    }
    // Off the desktop first, so no other process posts to a window that is going.
    desktop::Unpublish(listing);
    CallProc(window, WM_DESTROY, 0, 0);
    // Gathered after WM_DESTROY, so children the procedure created or destroyed there are
    // accounted for, and into a copy, because destroying them changes the table.
    std::vector<HWND> children;
    {
        Table& table = TheTable();
        std::lock_guard<std::mutex> guard(table.lock);
        for (const auto& entry : table.windows) {
            if (entry.second->parent == hwnd) children.push_back(entry.second->hwnd);
        }
    }
    for (HWND child : children) DestroyWindow(child);
    if (const auto queue = window->queue.lock()) {
        // Clears timers and waiting messages once the children are gone, so the queue does not
        // hand out work for a window about to vanish.
        queue->KillTimersOf(hwnd);
        queue->DropMessagesOf(hwnd);
    }
    CallProc(window, WM_NCDESTROY, 0, 0);
    Remove(window);
    return TRUE;
}

// Supplies the results the creation and text calls depend on: TRUE for WM_NCCREATE lets creation
// continue, and WM_SETTEXT is where the title is really stored. A procedure that handles these
// itself must do the same or pass them on here.
LRESULT DefWindowProcW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_NCCREATE: return TRUE;
    case WM_CLOSE: DestroyWindow(hwnd); return 0;
    case WM_SETTEXT: SetTitle(hwnd, reinterpret_cast<LPCWSTR>(lParam)); return TRUE;
    case WM_GETTEXT: {
        const auto window = Find(hwnd);
        if (!window) return 0;
        std::u16string title;
        {
            std::lock_guard<std::mutex> guard(TheTable().lock);
            title = window->title;
        }
        return CopyText(title, reinterpret_cast<LPWSTR>(lParam), static_cast<int>(wParam));
    }
    case WM_GETTEXTLENGTH: return GetWindowTextLengthW(hwnd);
    case WM_QUERYENDSESSION: return TRUE;
    default: return 0;
    }
}

LRESULT CallWindowProcW(WNDPROC proc, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    return proc != nullptr ? proc(hwnd, message, wParam, lParam) : 0;
}

BOOL IsWindow(HWND hwnd)
{
    if (hwnd == nullptr) return FALSE;
    if (hwnd == kDesktop) return TRUE;
    if (Find(hwnd)) return TRUE;
    return platform::window::desktop::FindOtherProcessWindow(hwnd) ? TRUE : FALSE;
}

DWORD GetWindowThreadProcessId(HWND hwnd, LPDWORD processId)
{
    if (const auto window = Find(hwnd)) {
        if (processId != nullptr) *processId = OwnProcess();
        return window->threadId;
    }
    if (const auto record = platform::window::desktop::FindOtherProcessWindow(hwnd)) {
        if (processId != nullptr) *processId = record->processId;
        return record->threadId;
    }
    if (processId != nullptr) *processId = 0;
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
}

HWND GetDesktopWindow() { return kDesktop; }

HWND GetParent(HWND hwnd)
{
    const auto window = Find(hwnd);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    return window->parent;
}

// Changes only the visible flag and sends no message. The result is the earlier state, not
// success, so FALSE can also mean that the window was hidden.
BOOL ShowWindow(HWND hwnd, int command)
{
    const auto window = Find(hwnd);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(TheTable().lock);
    const BOOL wasVisible = window->visible ? TRUE : FALSE;
    window->visible = command != SW_HIDE;
    return wasVisible;
}

BOOL IsWindowVisible(HWND hwnd)
{
    const auto window = Find(hwnd);
    if (!window) return FALSE;
    std::lock_guard<std::mutex> guard(TheTable().lock);
    return window->visible ? TRUE : FALSE;
}

BOOL UpdateWindow(HWND hwnd)
{
    if (Find(hwnd)) return TRUE;
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
}

BOOL SetWindowTextW(HWND hwnd, LPCWSTR text)
{
    if (!Find(hwnd)) {
        SetLastError(IsWindow(hwnd) ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Goes through the window procedure, which may refuse or alter the text; the title changes
    // when the message reaches DefWindowProcW.
    return SendMessageW(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)) != 0 ? TRUE : FALSE;
}

// Reads the stored title directly and sends no WM_GETTEXT, so a procedure that answers that
// message itself is not consulted. For another process the title comes from its desktop record.
int GetWindowTextW(HWND hwnd, LPWSTR text, int maxCount)
{
    if (const auto window = Find(hwnd)) {
        std::u16string title;
        {
            std::lock_guard<std::mutex> guard(TheTable().lock);
            title = window->title;
        }
        return CopyText(title, text, maxCount);
    }
    if (const auto record = platform::window::desktop::FindOtherProcessWindow(hwnd)) {
        return CopyText(record->title, text, maxCount);
    }
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    // Leaves a terminated buffer even on failure, for callers that use the text without checking
    // the result.
    if (text != nullptr && maxCount > 0) text[0] = 0;
    return 0;
}

int GetWindowTextLengthW(HWND hwnd)
{
    if (const auto window = Find(hwnd)) {
        std::lock_guard<std::mutex> guard(TheTable().lock);
        return static_cast<int>(window->title.size());
    }
    if (const auto record = platform::window::desktop::FindOtherProcessWindow(hwnd)) {
        return static_cast<int>(record->title.size());
    }
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
}

namespace {

// One slot of a window: a field by its negative index, or the class's extra bytes.
LONG_PTR AccessLong(HWND hwnd, int index, const LONG_PTR* newValue)
{
    const auto window = Find(hwnd);
    if (!window) {
        SetLastError(IsWindow(hwnd) ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    std::lock_guard<std::mutex> guard(TheTable().lock);
    // Style fields are narrower than LONG_PTR, so a write keeps only the low 32 bits: 0x100000001
    // is stored as 1.
    const auto swap = [newValue](auto& field) -> LONG_PTR {
        const LONG_PTR old = static_cast<LONG_PTR>(field);
        if (newValue != nullptr) field = static_cast<std::remove_reference_t<decltype(field)>>(*newValue);
        return old;
    };
    switch (index) {
    case GWLP_USERDATA: return swap(window->userData);
    case GWLP_ID: return swap(window->id);
    case GWL_STYLE: return swap(window->style);
    case GWL_EXSTYLE: return swap(window->exStyle);
    case GWLP_WNDPROC: {
        const LONG_PTR old = reinterpret_cast<LONG_PTR>(window->proc);
        if (newValue != nullptr) window->proc = reinterpret_cast<WNDPROC>(*newValue);
        return old;
    }
    case GWLP_HINSTANCE: {
        const LONG_PTR old = reinterpret_cast<LONG_PTR>(window->instance);
        if (newValue != nullptr) window->instance = reinterpret_cast<HINSTANCE>(*newValue);
        return old;
    }
    case GWLP_HWNDPARENT:
        // The parent can be read but not changed; a write falls through to ERROR_INVALID_INDEX.
        if (newValue == nullptr) return reinterpret_cast<LONG_PTR>(window->parent);
        break;
    default:
        // The whole value must fit: with cbWndExtra 16 and an 8-byte LONG_PTR, indexes 0 to 8 are
        // accepted and 9 is refused. memcpy is used because the index need not be aligned.
        if (index >= 0 && static_cast<std::size_t>(index) + sizeof(LONG_PTR) <= window->extra.size()) {
            LONG_PTR old = 0;
            std::memcpy(&old, window->extra.data() + index, sizeof(old));
            if (newValue != nullptr) std::memcpy(window->extra.data() + index, newValue, sizeof(*newValue));
            return old;
        }
        break;
    }
    SetLastError(ERROR_INVALID_INDEX);
    return 0;
}

}  // namespace

LONG_PTR SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value) { return AccessLong(hwnd, index, &value); }

LONG_PTR GetWindowLongPtrW(HWND hwnd, int index) { return AccessLong(hwnd, index, nullptr); }

HWND FindWindowW(LPCWSTR className, LPCWSTR windowName) { return FindWindowExW(nullptr, nullptr, className, windowName); }

HWND FindWindowExW(HWND parent, HWND childAfter, LPCWSTR className, LPCWSTR windowName)
{
    for (const auto& candidate : Candidates(parent)) {
        // Compares by order and not by looking for childAfter itself, so an enumeration continues
        // correctly even if that window has been destroyed since.
        if (childAfter != nullptr && Key(candidate.hwnd) <= Key(childAfter)) continue;
        if (Matches(candidate, className, windowName)) return candidate.hwnd;
    }
    // Finding nothing is not an error, so an older error code is cleared to keep callers from
    // misreading it.
    SetLastError(ERROR_SUCCESS);
    return nullptr;
}

BOOL EnumWindows(WNDENUMPROC proc, LPARAM lParam)
{
    if (proc == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Walks a snapshot without holding the lock, so the callback may create or destroy windows; a
    // handle it receives may therefore already be gone.
    for (const auto& candidate : Candidates(nullptr)) {
        if (!proc(candidate.hwnd, lParam)) return FALSE;
    }
    return TRUE;
}

BOOL PostMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (CarriesPointers(message)) {
        SetLastError(ERROR_MESSAGE_SYNC_ONLY);
        return FALSE;
    }
    // Without a window the message goes to the calling thread's own queue.
    if (hwnd == nullptr) return PostToQueue(MessageQueue::Current(), nullptr, message, wParam, lParam);
    if (hwnd == HWND_BROADCAST) {
        // Failures for single windows are ignored and the broadcast reports success regardless.
        for (const auto& candidate : Candidates(nullptr)) PostMessageW(candidate.hwnd, message, wParam, lParam);
        return TRUE;
    }
    if (const auto window = Find(hwnd)) return PostToQueue(window->queue.lock(), hwnd, message, wParam, lParam);
    // A handle with this process's id that Find did not know is dead, and one without a process
    // part can't be routed; neither is worth asking the desktop about.
    if (ProcessOf(hwnd) == 0 || ProcessOf(hwnd) == OwnProcess()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (const DWORD error = platform::window::desktop::PostToOtherProcess(hwnd, message, wParam, lParam);
        error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

// Returns only once the message has been handled: directly on the owning thread, otherwise through
// the owner's queue. Windows of other processes can't be sent to and give ERROR_NOT_SUPPORTED, and
// a broadcast skips them.
LRESULT SendMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (hwnd == HWND_BROADCAST) {
        for (const auto& candidate : Candidates(nullptr)) {
            if (ProcessOf(candidate.hwnd) == OwnProcess()) SendMessageW(candidate.hwnd, message, wParam, lParam);
        }
        return 0;
    }
    const auto window = Find(hwnd);
    if (!window) {
        SetLastError(IsWindow(hwnd) ? ERROR_NOT_SUPPORTED : ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (window->threadId == GetCurrentThreadId()) return CallProc(window, message, wParam, lParam);
    const auto target = window->queue.lock();
    const auto self = MessageQueue::Current();
    if (!target || !self) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // Shared with the target queue, so the message stays valid for whichever side finishes last.
    auto sent = std::make_shared<SentMessage>();
    sent->hwnd = hwnd;
    sent->message = message;
    sent->wParam = wParam;
    sent->lParam = lParam;
    sent->sender = self;
    if (const DWORD error = target->Send(sent); error != ERROR_SUCCESS) {
        SetLastError(error);
        return 0;
    }
    self->WaitForAnswer(*sent);
    // Read only after waiting, since the answer is written by the other side.
    return sent->result;
}

BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (CarriesPointers(message)) {
        SetLastError(ERROR_MESSAGE_SYNC_ONLY);
        return FALSE;
    }
    return PostToQueue(MessageQueue::ForThread(threadId), nullptr, message, wParam, lParam);
}

void PostQuitMessage(int exitCode)
{
    if (const auto queue = MessageQueue::Current()) queue->Quit(exitCode);
}

namespace {

bool ValidFilter(HWND hwnd)
{
    // Null means no filter by window, and -1 is the Win32 value for messages that belong to the
    // thread and not to a window.
    if (hwnd == nullptr || hwnd == reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1))) return true;
    if (FindOwn(hwnd)) return true;
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
}

}  // namespace

// Returns -1 on failure, 0 for WM_QUIT and 1 otherwise. As -1 counts as true, a message loop
// should test for it or for a result above 0.
BOOL GetMessageW(LPMSG message, HWND hwnd, UINT filterMin, UINT filterMax)
{
    const auto queue = MessageQueue::Current();
    if (message == nullptr || !queue) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    if (!ValidFilter(hwnd)) return -1;
    queue->Get(message, hwnd, filterMin, filterMax, true, true);
    return message->message == WM_QUIT ? FALSE : TRUE;
}

BOOL PeekMessageW(LPMSG message, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags)
{
    const auto queue = MessageQueue::Current();
    if (message == nullptr || !queue) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!ValidFilter(hwnd)) return FALSE;
    // Shares the queue's Get with GetMessageW but passes false as the last argument, so it returns
    // at once; without PM_REMOVE the message stays queued.
    return queue->Get(message, hwnd, filterMin, filterMax, (removeFlags & PM_REMOVE) != 0, false) ? TRUE : FALSE;
}

BOOL WaitMessage()
{
    const auto queue = MessageQueue::Current();
    if (!queue) return FALSE;
    return queue->WaitForMessage() ? TRUE : FALSE;
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

LRESULT DispatchMessageW(const MSG* message)
{
    if (message == nullptr) return 0;
    // A timer with its own procedure bypasses the window procedure. A WM_TIMER with lParam 0
    // continues below like any other message.
    if (message->message == WM_TIMER && message->lParam != 0) {
        // Only a procedure that a live timer of this thread was set with is called: a posted WM_TIMER
        // cannot make the thread jump to an address of the poster's choosing.
        const auto proc = reinterpret_cast<TIMERPROC>(message->lParam);
        const auto queue = MessageQueue::Current();
        if (queue && queue->IsTimerProc(message->hwnd, message->wParam, proc)) {
            proc(message->hwnd, WM_TIMER, message->wParam, GetTickCount());
        }
        return 0;
    }
    if (message->hwnd == nullptr) return 0;
    const auto window = FindOwn(message->hwnd);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    return CallProc(window, message->message, message->wParam, message->lParam);
}

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse, TIMERPROC proc)
{
    const auto queue = MessageQueue::Current();
    if (!queue) return 0;
    if (hwnd != nullptr && !FindOwn(hwnd)) {
        // FindOwn gives null both for a missing window and for one of another thread; the second
        // lookup picks the matching error.
        SetLastError(Find(hwnd) ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    return queue->SetTimer(hwnd, id, elapse, proc);
}

BOOL KillTimer(HWND hwnd, UINT_PTR id)
{
    const auto queue = MessageQueue::Current();
    if (!queue) return FALSE;
    if (hwnd != nullptr && !FindOwn(hwnd)) {
        SetLastError(Find(hwnd) ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (!queue->KillTimer(hwnd, id)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

// Supports only WH_CBT hooks set by a thread on itself, so the hook list is changed only from the
// thread that owns the queue.
HHOOK SetWindowsHookExW(int hookId, HOOKPROC proc, HINSTANCE, DWORD threadId)
{
    if (hookId != WH_CBT || proc == nullptr) {
        SetLastError(ERROR_INVALID_HOOK_FILTER);
        return nullptr;
    }
    const auto queue = MessageQueue::Current();
    if (threadId != GetCurrentThreadId() || !queue) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const UINT_PTR id = g_nextHook++;
    // Put at the front so that the newest hook runs first and can decide whether the older ones
    // see the call.
    queue->Hooks().insert(queue->Hooks().begin(), MessageQueue::Hook{id, proc});
    return reinterpret_cast<HHOOK>(id);
}

BOOL UnhookWindowsHookEx(HHOOK hook)
{
    const auto queue = MessageQueue::Current();
    if (queue) {
        auto& hooks = queue->Hooks();
        const auto found = std::find_if(hooks.begin(), hooks.end(), [hook](const MessageQueue::Hook& h) {
            return h.id == reinterpret_cast<UINT_PTR>(hook);
        });
        if (found != hooks.end()) {
            hooks.erase(found);
            return TRUE;
        }
    }
    SetLastError(ERROR_INVALID_HOOK_HANDLE);
    return FALSE;
}

// Finds the current hook by id and calls the one after it. With hooks 3, 2 and 1 in the list, hook
// 2 passes on to hook 1, and hook 1 gets 0, which for HCBT_CREATEWND means the window is allowed.
LRESULT CallNextHookEx(HHOOK hook, int code, WPARAM wParam, LPARAM lParam)
{
    const auto queue = MessageQueue::Current();
    if (!queue) return 0;
    const auto& hooks = queue->Hooks();
    for (std::size_t i = 0; i < hooks.size(); ++i) {
        if (hooks[i].id != reinterpret_cast<UINT_PTR>(hook)) continue;
        if (i + 1 >= hooks.size()) return 0;
        const HOOKPROC next = hooks[i + 1].proc;
        return next(code, wParam, lParam);
    }
    return 0;
}
