/*
 * Connects window handles to CWnd objects and carries messages from the system to their virtual
 * handlers. CreateEx installs a CBT hook that attaches the object while the window is being made;
 * SubclassWindow does the same for an existing window. From then on AfxWndProc looks up the object
 * in a per-thread map, AfxCallWndProc records the message and calls WindowProc, and what OnWndMsg
 * does not take goes to the window's former procedure. WM_NCDESTROY ends the link: the object is
 * detached first and PostNcDestroy runs last, since it may delete the object.
 */
#include "classlib/Wnd.h"

#include <exception>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "platform/Dialog.h"
#include "platform/Format.h"
#include "platform/MessageBox.h"
#include "platform/System.h"
#include "platform/Text.h"

namespace {

// The framework's per-thread window state: the objects attached to this thread's windows, the object
// whose window is being created, and the message being handled (for Default).
struct WindowThreadState {
    // Kept per thread, so a handle belonging to another thread's window is not found here.
    std::unordered_map<HWND, CWnd*> permanent;
    // Set by CreateEx and cleared by the hook when it attaches the window; still set afterwards,
    // it shows that the hook never saw the window.
    CWnd* creating = nullptr;
    HHOOK hook = nullptr;
    MSG current{};
};

// Kept outside StateHolder, because it must still be readable after the holder has been destroyed.
// A bool has no destructor, so it can be.
thread_local bool t_stateGone = false;

struct StateHolder {
    WindowThreadState state;
    StateHolder() = default;
    StateHolder(const StateHolder&) = delete;
    StateHolder& operator=(const StateHolder&) = delete;
    // Runs before the map itself is destroyed, so lookups are already turned away while the map
    // goes.
    ~StateHolder() { t_stateGone = true; }
};

// Null once the thread is ending (a window object destroyed after that finds nothing attached).
WindowThreadState* StateOrNull()
{
    if (t_stateGone) return nullptr;
    thread_local StateHolder holder;
    return &holder.state;
}

// For the paths that only run while the thread's loop is alive (creation, dispatch).
WindowThreadState& State() { return *StateOrNull(); }

// An exception out of a handler ends that message, not the loop: it is shown as the framework shows
// it, and the message counts as failed (creation refused).
LRESULT ReportHandlerException(const char* what, UINT message)
{
    const std::u16string text = platform::Utf8ToUtf16(what != nullptr ? what : "unknown exception");
    MessageBoxW(nullptr, text.c_str(), nullptr, MB_ICONERROR | MB_OK);
    // Minus one from WM_CREATE makes the system destroy the new window and CreateWindowExW return
    // null.
    return message == WM_CREATE ? -1 : 0;
}

}  // namespace

LRESULT AfxCallWndProc(CWnd* wnd, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    WindowThreadState* const live = StateOrNull();
    if (live == nullptr) return DefWindowProcW(hwnd, message, wParam, lParam);
    WindowThreadState& state = *live;
    // Handlers nest: when a WM_CLOSE handler destroys the window, WM_DESTROY arrives inside it.
    // Restoring the outer message afterwards lets a later Default() in the outer handler still
    // forward WM_CLOSE.
    const MSG previous = state.current;
    state.current = MSG{hwnd, message, wParam, lParam, 0, {0, 0}};
    LRESULT result = 0;
    try {
        result = wnd->WindowProc(message, wParam, lParam);
    } catch (const std::exception& e) {
        result = ReportHandlerException(e.what(), message);
    } catch (...) {
        result = ReportHandlerException(nullptr, message);
    }
    state.current = previous;
    if (message == WM_NCDESTROY) {
        // A handler that did not end in the base OnNcDestroy still lets the object go: the window is
        // gone. The object may have deleted itself, so it is found again by its window.
        const auto still = state.permanent.find(hwnd);
        // No entry is left when the base OnNcDestroy ran, so PostNcDestroy is not called a second
        // time.
        if (still != state.permanent.end()) {
            CWnd* const attached = still->second;
            attached->Detach();
            attached->PostNcDestroy();
        }
    }
    return result;
}

LRESULT AfxWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    CWnd* const wnd = CWnd::FromHandlePermanent(hwnd);
    // Reached when the object was detached while its window lives on, or when the thread's state
    // is already gone.
    if (wnd == nullptr) return DefWindowProcW(hwnd, message, wParam, lParam);
    return AfxCallWndProc(wnd, hwnd, message, wParam, lParam);
}

LRESULT AfxCbtFilterHook(int code, WPARAM wParam, LPARAM lParam)
{
    WindowThreadState& state = State();
    if (code == HCBT_CREATEWND && state.creating != nullptr) {
        CWnd* const wnd = state.creating;
        // Cleared at once, so that another window created while this one is still being made is
        // not attached to the same object.
        state.creating = nullptr;
        const HWND hwnd = reinterpret_cast<HWND>(wParam);
        // Attached before the procedure is replaced, so that AfxWndProc finds the object from the
        // first message it receives.
        wnd->Attach(hwnd);
        const auto previous = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&AfxWndProc)));
        // Storing AfxWndProc as the former procedure would make DefWindowProc call back into it
        // without end. For a class from AfxRegisterWndClass the former procedure is
        // DefWindowProcW.
        if (previous != &AfxWndProc) wnd->m_pfnSuper = previous;
    }
    return CallNextHookEx(state.hook, code, wParam, lParam);
}

LPCWSTR AfxRegisterWndClass(UINT classStyle, HCURSOR cursor, HBRUSH background, HICON icon)
{
    static std::mutex lock;
    static std::set<std::u16string> names;  // stable storage for the names handed out
    // The name is built from the attributes, so equal attributes share one class: style 0 with no
    // cursor, brush or icon gives "Afx:0:0:0:0".
    const std::u16string name = platform::Utf8ToUtf16(platform::Sprintf(
        "Afx:%x:%llx:%llx:%llx", classStyle, static_cast<unsigned long long>(reinterpret_cast<UINT_PTR>(cursor)),
        static_cast<unsigned long long>(reinterpret_cast<UINT_PTR>(background)),
        static_cast<unsigned long long>(reinterpret_cast<UINT_PTR>(icon))));
    // Held across the check and the registration, so two threads asking for the same class do not
    // both register it.
    std::lock_guard<std::mutex> guard(lock);
    // Set elements do not move when others are inserted, so a pointer handed out earlier stays
    // valid.
    const auto stored = names.insert(name).first;
    WNDCLASSW existing{};
    if (!GetClassInfoW(nullptr, stored->c_str(), &existing)) {
        WNDCLASSW windowClass{};
        windowClass.style = classStyle;
        windowClass.lpfnWndProc = &DefWindowProcW;
        windowClass.hCursor = cursor;
        windowClass.hbrBackground = background;
        windowClass.hIcon = icon;
        windowClass.lpszClassName = stored->c_str();
        if (RegisterClassW(&windowClass) == 0) return nullptr;
    }
    return stored->c_str();
}

IMPLEMENT_DYNAMIC(CWnd, CObject)

CWnd::CWnd() : m_hWnd(nullptr), m_pfnSuper(nullptr) {}

CWnd::~CWnd()
{
    if (m_hWnd == nullptr) return;
    DWORD process = 0;
    // A window can be destroyed only by the thread that created it; for another thread's window
    // the object just lets go.
    if (IsWindow(m_hWnd) && GetWindowThreadProcessId(m_hWnd, &process) == GetCurrentThreadId()) {
        ::DestroyWindow(m_hWnd);
    }
    // DestroyWindow normally leads to OnNcDestroy, which has already detached the object; this
    // covers the cases where it did not.
    if (m_hWnd != nullptr) Detach();
}

CWnd* CWnd::FromHandlePermanent(HWND hwnd)
{
    const WindowThreadState* const state = StateOrNull();
    if (state == nullptr) return nullptr;
    const auto found = state->permanent.find(hwnd);
    return found != state->permanent.end() ? found->second : nullptr;
}

BOOL CWnd::Attach(HWND hwnd)
{
    WindowThreadState* const state = StateOrNull();
    // One object holds one window at a time; a second Attach is refused until Detach.
    if (hwnd == nullptr || m_hWnd != nullptr || state == nullptr) return FALSE;
    state->permanent[hwnd] = this;
    m_hWnd = hwnd;
    return TRUE;
}

HWND CWnd::Detach()
{
    const HWND hwnd = m_hWnd;
    WindowThreadState* const state = StateOrNull();
    if (hwnd != nullptr && state != nullptr) {
        const auto found = state->permanent.find(hwnd);
        // The entry may meanwhile belong to another object attached to the same window, and then
        // it must stay.
        if (found != state->permanent.end() && found->second == this) state->permanent.erase(found);
    }
    m_hWnd = nullptr;
    return hwnd;
}

BOOL CWnd::SubclassWindow(HWND hwnd)
{
    // Attached first, so PreSubclassWindow can already use m_hWnd, while messages still go to the
    // old procedure.
    if (!Attach(hwnd)) return FALSE;
    PreSubclassWindow();
    const auto previous =
        reinterpret_cast<WNDPROC>(SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&AfxWndProc)));
    if (previous != &AfxWndProc) m_pfnSuper = previous;
    return TRUE;
}

BOOL CWnd::SubclassDlgItem(UINT id, CWnd* parent)
{
    const HWND control = parent != nullptr ? ::GetDlgItem(parent->m_hWnd, static_cast<int>(id)) : nullptr;
    return control != nullptr ? SubclassWindow(control) : FALSE;
}

void CWnd::PreSubclassWindow() {}

BOOL CWnd::EnableWindow(BOOL enable) { return ::EnableWindow(m_hWnd, enable); }
BOOL CWnd::IsWindowEnabled() const { return ::IsWindowEnabled(m_hWnd); }
BOOL CWnd::PreTranslateMessage(MSG*) { return FALSE; }

BOOL CWnd::WalkPreTranslateTree(HWND stop, MSG* message)
{
    // For a key meant for an edit control in a dialog, the control's object is asked first, then
    // the dialog's. Windows without an object are passed over, and the first TRUE ends the walk.
    // With a null stop it runs until there is no parent.
    for (HWND hwnd = message != nullptr ? message->hwnd : nullptr; hwnd != nullptr && hwnd != stop; hwnd = ::GetParent(hwnd)) {
        if (CWnd* wnd = FromHandlePermanent(hwnd); wnd != nullptr && wnd->PreTranslateMessage(message)) return TRUE;
    }
    return FALSE;
}

CWnd* CWnd::SetFocus() { return FromHandlePermanent(::SetFocus(m_hWnd)); }
HWND CWnd::GetDlgItem(int id) const { return ::GetDlgItem(m_hWnd, id); }
int CWnd::GetDlgCtrlID() const { return ::GetDlgCtrlID(m_hWnd); }
DWORD CWnd::GetStyle() const { return static_cast<DWORD>(GetWindowLongPtrW(m_hWnd, GWL_STYLE)); }
BOOL CWnd::SetWindowPos(HWND insertAfter, int x, int y, int cx, int cy, UINT flags)
{
    return ::SetWindowPos(m_hWnd, insertAfter, x, y, cx, cy, flags);
}
BOOL CWnd::ModifyStyle(DWORD remove, DWORD add)
{
    const DWORD style = GetStyle();
    // Removal comes before addition, so a bit in both masks ends up set: style 5, remove 1, add 2
    // gives 4 and then 6. FALSE means that the style was already as wanted.
    const DWORD changed = (style & ~remove) | add;
    if (changed == style) return FALSE;
    SetWindowLongPtrW(m_hWnd, GWL_STYLE, static_cast<LONG_PTR>(changed));
    return TRUE;
}

BOOL CWnd::CreateEx(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int width,
                    int height, HWND parent, HMENU idOrMenu, LPVOID param)
{
    if (m_hWnd != nullptr) return FALSE;
    // CREATESTRUCTW lists its fields in reverse of CreateWindowExW's arguments: height comes
    // before width and y before x.
    CREATESTRUCTW cs{param, nullptr, idOrMenu, parent, height, width, y, x, static_cast<LONG>(style), windowName,
                     className, exStyle};
    if (!PreCreateWindow(cs)) {
        // An object that deletes itself in PostNcDestroy is freed on a refused creation too, so
        // the caller must not use it after FALSE.
        PostNcDestroy();
        return FALSE;
    }
    if (cs.lpszClass == nullptr) cs.lpszClass = AfxRegisterWndClass(0);
    WindowThreadState& state = State();
    const HHOOK hook = SetWindowsHookExW(WH_CBT, &AfxCbtFilterHook, nullptr, GetCurrentThreadId());
    if (hook == nullptr) return FALSE;
    // An OnCreate that creates child windows enters CreateEx again on this thread. The outer hook
    // and object are kept here and put back when the inner creation is over.
    const HHOOK outer = state.hook;
    CWnd* const outerCreating = state.creating;
    state.hook = hook;
    state.creating = this;
    const HWND hwnd = CreateWindowExW(cs.dwExStyle, cs.lpszClass, cs.lpszName, static_cast<DWORD>(cs.style), cs.x,
                                      cs.y, cs.cx, cs.cy, cs.hwndParent, cs.hMenu, cs.hInstance, cs.lpCreateParams);
    // Compares the pointer without using the object: once attached, a window that fails creation
    // goes through WM_NCDESTROY, and the object may have deleted itself there.
    const bool neverAttached = state.creating == this;
    state.creating = outerCreating;
    state.hook = outer;
    UnhookWindowsHookEx(hook);
    // A window that never got its first message never reached WM_NCDESTROY either.
    if (hwnd == nullptr && neverAttached) PostNcDestroy();
    return hwnd != nullptr ? TRUE : FALSE;
}

BOOL CWnd::DestroyWindow()
{
    if (m_hWnd == nullptr) return FALSE;
    return ::DestroyWindow(m_hWnd);
}

UINT_PTR CWnd::SetTimer(UINT_PTR id, UINT elapse, TIMERPROC proc) { return ::SetTimer(m_hWnd, id, elapse, proc); }

BOOL CWnd::KillTimer(UINT_PTR id) { return ::KillTimer(m_hWnd, id); }

BOOL CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    return ::PostMessageW(m_hWnd, message, wParam, lParam);
}

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    return ::SendMessageW(m_hWnd, message, wParam, lParam);
}

BOOL CWnd::ShowWindow(int command) { return ::ShowWindow(m_hWnd, command); }

BOOL CWnd::UpdateWindow() { return ::UpdateWindow(m_hWnd); }

BOOL CWnd::IsWindowVisible() const { return ::IsWindowVisible(m_hWnd); }

void CWnd::SetWindowText(LPCWSTR text) { ::SetWindowTextW(m_hWnd, text); }

void CWnd::GetWindowText(CString& text) const
{
    const int length = ::GetWindowTextLengthW(m_hWnd);
    // One more than the length, for the terminator GetWindowTextW writes: "Hello" needs 6 and 5
    // are copied. The resize drops the terminator, and also the rest if the text became shorter
    // between the two calls.
    std::u16string buffer(static_cast<std::size_t>(length) + 1, u'\0');
    const int copied = ::GetWindowTextW(m_hWnd, buffer.data(), length + 1);
    buffer.resize(static_cast<std::size_t>(copied));
    text = CString(std::move(buffer));
}

BOOL CWnd::PreCreateWindow(CREATESTRUCTW&) { return TRUE; }

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    LRESULT result = 0;
    // OnWndMsg decides by its return value, not by the result, so a handled message may well have
    // the result 0.
    if (!OnWndMsg(message, wParam, lParam, &result)) result = DefWindowProc(message, wParam, lParam);
    return result;
}

BOOL CWnd::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    LRESULT value = 0;
    switch (message) {
    // WM_CREATE is the one message here whose handler supplies the result; the others answer 0.
    case WM_CREATE: value = OnCreate(reinterpret_cast<LPCREATESTRUCTW>(lParam)); break;
    case WM_DESTROY: OnDestroy(); break;
    case WM_NCDESTROY: OnNcDestroy(); break;
    case WM_CLOSE: OnClose(); break;
    case WM_TIMER: OnTimer(static_cast<UINT_PTR>(wParam)); break;
    default: return FALSE;
    }
    if (result != nullptr) *result = value;
    return TRUE;
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    // A subclassed control keeps its own behaviour this way: messages not handled here reach the
    // procedure it had before.
    if (m_pfnSuper != nullptr) return CallWindowProcW(m_pfnSuper, m_hWnd, message, wParam, lParam);
    return DefWindowProcW(m_hWnd, message, wParam, lParam);
}

LRESULT CWnd::Default()
{
    const WindowThreadState* const state = StateOrNull();
    if (state == nullptr) return 0;
    // Takes the recorded message, so a handler that changes its arguments does not change what is
    // forwarded.
    return DefWindowProc(state->current.message, state->current.wParam, state->current.lParam);
}

int CWnd::OnCreate(LPCREATESTRUCTW) { return static_cast<int>(Default()); }

void CWnd::OnDestroy() { Default(); }

// DefWindowProcW answers WM_CLOSE by destroying the window, so an override that skips the base
// keeps it open.
void CWnd::OnClose() { Default(); }

void CWnd::OnTimer(UINT_PTR) { Default(); }

void CWnd::OnNcDestroy()
{
    // The order matters: Default still needs m_hWnd, Detach clears it, and PostNcDestroy may
    // delete the object, so nothing may follow it.
    Default();
    Detach();
    PostNcDestroy();
}

void CWnd::PostNcDestroy() {}
