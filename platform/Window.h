// Windows, window classes, message queues and timers in the Windows shape; nothing is ever drawn.
//
// Every thread that calls one of these gets a message queue on its first call, as on Windows. A window
// belongs to the thread that created it: its procedure runs only on that thread, from DispatchMessageW,
// from SendMessageW, or from the calls that send messages themselves (CreateWindowExW, DestroyWindow).
// Other threads reach it by posting, or by sending, which waits until the owner has answered (and while
// it waits answers the messages sent to its own thread, so two threads sending to each other do not
// deadlock).
//
// Retrieval order, as on Windows: messages sent from other threads, then posted messages in the order
// they were posted, then WM_QUIT once PostQuitMessage was called, then WM_TIMER. A timer has at most one
// tick pending, so a thread that is busy gets one WM_TIMER afterwards, never a backlog.
//
// Top-level windows are visible to every process of the same user that uses the same state directory:
// each is listed in <state>/windows/ (a directory only its user can enter), FindWindowW/FindWindowExW and
// EnumWindows see them, and PostMessageW to a window of another process is carried by that process's
// endpoint there. Only messages whose parameters are plain integers cross (WM_USER and above, and
// WM_NULL, WM_CLOSE, WM_COMMAND, WM_SYSCOMMAND); any process of the user can post them, so the window
// procedure checks what it receives. Sending to a window of another process is not supported.
#pragma once

#include "platform/WinTypes.h"

using WPARAM = UINT_PTR;
using LPARAM = LONG_PTR;
using LRESULT = LONG_PTR;
using ATOM = WORD;
using HICON = struct HICON__*;
using HCURSOR = HICON;
using HBRUSH = struct HBRUSH__*;
using HMENU = struct HMENU__*;
using HHOOK = struct HHOOK__*;

using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);
using TIMERPROC = void (*)(HWND, UINT, UINT_PTR, DWORD);
using WNDENUMPROC = BOOL (*)(HWND, LPARAM);
using HOOKPROC = LRESULT (*)(int code, WPARAM, LPARAM);

struct POINT {
    LONG x;
    LONG y;
};

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};
using LPMSG = MSG*;

struct WNDCLASSW {
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCWSTR lpszMenuName;
    LPCWSTR lpszClassName;
};
using LPWNDCLASSW = WNDCLASSW*;

struct CREATESTRUCTW {
    LPVOID lpCreateParams;
    HINSTANCE hInstance;
    HMENU hMenu;
    HWND hwndParent;
    int cy;
    int cx;
    int y;
    int x;
    LONG style;
    LPCWSTR lpszName;
    LPCWSTR lpszClass;
    DWORD dwExStyle;
};
using LPCREATESTRUCTW = CREATESTRUCTW*;

struct CBT_CREATEWNDW {
    CREATESTRUCTW* lpcs;
    HWND hwndInsertAfter;
};

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_MOVE = 0x0003;
constexpr UINT WM_SIZE = 0x0005;
constexpr UINT WM_ACTIVATE = 0x0006;
constexpr UINT WM_SETTEXT = 0x000C;
constexpr UINT WM_GETTEXT = 0x000D;
constexpr UINT WM_GETTEXTLENGTH = 0x000E;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUERYENDSESSION = 0x0011;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_ENDSESSION = 0x0016;
constexpr UINT WM_SHOWWINDOW = 0x0018;
constexpr UINT WM_SPOOLERSTATUS = 0x002A;
constexpr UINT WM_NCCREATE = 0x0081;
constexpr UINT WM_NCDESTROY = 0x0082;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_SYSCOMMAND = 0x0112;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;

// Window styles the callers pass; they are kept, and only WS_CHILD and WS_VISIBLE mean anything here.
constexpr DWORD WS_OVERLAPPED = 0x00000000;
constexpr DWORD WS_POPUP = 0x80000000;
constexpr DWORD WS_CHILD = 0x40000000;
constexpr DWORD WS_VISIBLE = 0x10000000;
constexpr DWORD WS_DISABLED = 0x08000000;
constexpr DWORD WS_CAPTION = 0x00C00000;
constexpr DWORD WS_SYSMENU = 0x00080000;
constexpr DWORD WS_THICKFRAME = 0x00040000;
constexpr DWORD WS_MINIMIZEBOX = 0x00020000;
constexpr DWORD WS_MAXIMIZEBOX = 0x00010000;
constexpr DWORD WS_OVERLAPPEDWINDOW =
    WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
constexpr DWORD WS_EX_TOOLWINDOW = 0x00000080;
constexpr DWORD WS_EX_TOPMOST = 0x00000008;

constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_SHOWMINIMIZED = 2;
constexpr int SW_SHOW = 5;
constexpr int SW_MINIMIZE = 6;
constexpr int SW_RESTORE = 9;

constexpr int GWLP_WNDPROC = -4;
constexpr int GWLP_HINSTANCE = -6;
constexpr int GWLP_HWNDPARENT = -8;
constexpr int GWLP_ID = -12;
constexpr int GWL_STYLE = -16;
constexpr int GWL_EXSTYLE = -20;
constexpr int GWLP_USERDATA = -21;

constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;
constexpr UINT PM_NOYIELD = 0x0002;

// Below USER_TIMER_MINIMUM a timer ticks every USER_TIMER_MINIMUM ms; above the maximum it is refused.
constexpr UINT USER_TIMER_MINIMUM = 0x0000000A;
constexpr UINT USER_TIMER_MAXIMUM = 0x7FFFFFFF;

constexpr int WH_CBT = 5;
constexpr int HCBT_CREATEWND = 3;

constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000);

inline HWND const HWND_DESKTOP = nullptr;
inline HWND const HWND_MESSAGE = reinterpret_cast<HWND>(static_cast<LONG_PTR>(-3));
inline HWND const HWND_BROADCAST = reinterpret_cast<HWND>(static_cast<LONG_PTR>(0xFFFF));

inline LPCWSTR MAKEINTATOM(ATOM atom) { return reinterpret_cast<LPCWSTR>(static_cast<UINT_PTR>(atom)); }

// Window classes are the process's own, named case-insensitively. RegisterClassW of a name that exists
// fails with ERROR_CLASS_ALREADY_EXISTS; UnregisterClassW fails with ERROR_CLASS_HAS_WINDOWS while a
// window of the class exists, ERROR_CLASS_DOES_NOT_EXIST for an unknown one.
ATOM RegisterClassW(const WNDCLASSW* windowClass);
BOOL UnregisterClassW(LPCWSTR className, HINSTANCE instance);
BOOL GetClassInfoW(HINSTANCE instance, LPCWSTR className, LPWNDCLASSW windowClass);
int GetClassNameW(HWND window, LPWSTR className, int maxCount);

// Sends WM_NCCREATE and WM_CREATE before it returns; FALSE from the first or -1 from the second destroys
// the window again and gives null. The parent may be null or the desktop (a top-level window),
// HWND_MESSAGE (a message-only window: it is not listed for other processes and not enumerated), or a
// window of this thread.
HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param);
// Only the owner thread may destroy a window (else ERROR_ACCESS_DENIED). Sends WM_DESTROY, destroys the
// children, kills the window's timers, drops the messages still queued for it, then sends WM_NCDESTROY.
BOOL DestroyWindow(HWND window);
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CallWindowProcW(WNDPROC proc, HWND window, UINT message, WPARAM wParam, LPARAM lParam);

BOOL IsWindow(HWND window);
// Thread and process of any window, also of another process's top-level window; 0 for an unknown one.
DWORD GetWindowThreadProcessId(HWND window, LPDWORD processId);
HWND GetDesktopWindow();
HWND GetParent(HWND window);
BOOL ShowWindow(HWND window, int command);
BOOL IsWindowVisible(HWND window);
BOOL UpdateWindow(HWND window);
BOOL SetWindowTextW(HWND window, LPCWSTR text);
int GetWindowTextW(HWND window, LPWSTR text, int maxCount);
int GetWindowTextLengthW(HWND window);

// Windows of this process only (ERROR_ACCESS_DENIED for another process's). Index 0 and above address
// the class's extra bytes in steps of a LONG_PTR.
LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value);
LONG_PTR GetWindowLongPtrW(HWND window, int index);

// Top-level windows of every process on the desktop, in one fixed order, so that FindWindowExW with the
// previous result as `childAfter` walks them one after another. Class and title compare ignoring case;
// null matches any. With HWND_MESSAGE as parent the message-only windows of this process are searched.
HWND FindWindowW(LPCWSTR className, LPCWSTR windowName);
HWND FindWindowExW(HWND parent, HWND childAfter, LPCWSTR className, LPCWSTR windowName);
BOOL EnumWindows(WNDENUMPROC proc, LPARAM lParam);

// From any thread. A null window posts to the calling thread; HWND_BROADCAST to every top-level window.
// A full queue (10000 messages) refuses with ERROR_NOT_ENOUGH_QUOTA.
BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Threads of this process that have a message queue (ERROR_INVALID_THREAD_ID for others).
BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int exitCode);

// 0 for WM_QUIT, -1 for a filter window that is not a window, else nonzero. WM_QUIT is retrieved only
// when the filter range includes it (or there is no range), so a loop over a range of its own never
// swallows the quit.
BOOL GetMessageW(LPMSG message, HWND window, UINT filterMin, UINT filterMax);
BOOL PeekMessageW(LPMSG message, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags);
BOOL WaitMessage();
BOOL TranslateMessage(const MSG* message);
LRESULT DispatchMessageW(const MSG* message);

// Timers belong to the calling thread; a window timer only to the window's owner. SetTimer of an ID
// that is already set restarts it with the new interval. A null window gives a thread timer whose ID
// the call returns. WM_TIMER carries the ID in wParam and the procedure (or null) in lParam; with a
// procedure DispatchMessageW calls it instead of the window procedure.
UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC proc);
BOOL KillTimer(HWND window, UINT_PTR id);

// Computer-based-training hooks, WH_CBT on the calling thread only: the procedure sees HCBT_CREATEWND
// (wParam the new window, lParam a CBT_CREATEWNDW) before the window's first message; a nonzero result
// refuses the window. The framework attaches its window objects there.
HHOOK SetWindowsHookExW(int hookId, HOOKPROC proc, HINSTANCE module, DWORD threadId);
BOOL UnhookWindowsHookEx(HHOOK hook);
LRESULT CallNextHookEx(HHOOK hook, int code, WPARAM wParam, LPARAM lParam);
