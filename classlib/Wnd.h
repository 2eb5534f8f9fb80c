// The framework's window: an object attached to a platform window, whose messages reach the object's
// virtual functions on the thread that created the window. Messages a class handles itself it takes in
// OnWndMsg (TRUE: handled, with the result); the standard ones come to the On... handlers, and all
// others go to DefWindowProc, which is the window class's own procedure.
#pragma once

#include "classlib/Object.h"
#include "classlib/String.h"
#include "platform/Window.h"

class CWnd : public CObject {
    DECLARE_DYNAMIC(CWnd)
public:
    CWnd();
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;
    // A window still attached is destroyed; the handlers of a derived class are gone by then, so a
    // class with handlers for WM_DESTROY destroys its window itself.
    ~CWnd() override;

    operator HWND() const { return m_hWnd; }
    HWND GetSafeHwnd() const { return m_hWnd; }

    // The object attached to a window of the calling thread, or null.
    static CWnd* FromHandlePermanent(HWND hwnd);
    static CWnd* FromHandle(HWND hwnd) { return FromHandlePermanent(hwnd); }
    BOOL Attach(HWND hwnd);
    HWND Detach();
    // Attaches a window made elsewhere (a dialog's control) and routes its messages through this
    // object; the window's own procedure becomes DefWindowProc.
    BOOL SubclassWindow(HWND hwnd);
    BOOL SubclassDlgItem(UINT id, CWnd* parent);

    // Creates the window and attaches it before its first message, so OnCreate already runs here. A
    // null class gives a class of the framework whose own procedure is DefWindowProcW.
    virtual BOOL CreateEx(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int width,
                          int height, HWND parent, HMENU idOrMenu, LPVOID param = nullptr);
    virtual BOOL DestroyWindow();

    UINT_PTR SetTimer(UINT_PTR id, UINT elapse, TIMERPROC proc = nullptr);
    BOOL KillTimer(UINT_PTR id);
    // From any thread.
    BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);

    BOOL ShowWindow(int command);
    BOOL EnableWindow(BOOL enable = TRUE);
    BOOL IsWindowEnabled() const;
    CWnd* SetFocus();
    HWND GetDlgItem(int id) const;
    int GetDlgCtrlID() const;
    DWORD GetStyle() const;
    BOOL SetWindowPos(HWND insertAfter, int x, int y, int cx, int cy, UINT flags);
    BOOL ModifyStyle(DWORD remove, DWORD add);
    BOOL UpdateWindow();
    BOOL IsWindowVisible() const;
    void SetWindowText(LPCWSTR text);
    void GetWindowText(CString& text) const;

    // A message of this thread before it is dispatched, for the window it is for and each of its
    // parents in turn; TRUE: taken, it is not dispatched.
    virtual BOOL PreTranslateMessage(MSG* message);
    // PreTranslateMessage of the framework windows from the message's window up to `stop` (exclusive).
    static BOOL WalkPreTranslateTree(HWND stop, MSG* message);

    HWND m_hWnd;

protected:
    // Before SubclassWindow routes the window's messages here.
    virtual void PreSubclassWindow();
    // May change the creation parameters; FALSE refuses the creation.
    virtual BOOL PreCreateWindow(CREATESTRUCTW& cs);
    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    virtual BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
    virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    // The message being handled, to DefWindowProc.
    LRESULT Default();

    virtual int OnCreate(LPCREATESTRUCTW cs);
    virtual void OnDestroy();
    virtual void OnClose();
    virtual void OnTimer(UINT_PTR id);
    // Detaches the window and calls PostNcDestroy.
    virtual void OnNcDestroy();
    // After the window is gone; a class that lives as long as its window deletes itself here.
    virtual void PostNcDestroy();

    // The window class's own procedure, which DefWindowProc calls.
    WNDPROC m_pfnSuper;

    friend LRESULT AfxCallWndProc(CWnd* wnd, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    friend LRESULT AfxCbtFilterHook(int code, WPARAM wParam, LPARAM lParam);
};

// The window procedure of every framework window.
LRESULT AfxWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT AfxCallWndProc(CWnd* wnd, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT AfxCbtFilterHook(int code, WPARAM wParam, LPARAM lParam);

// A framework class with these attributes (registered on first use); its procedure is DefWindowProcW.
LPCWSTR AfxRegisterWndClass(UINT classStyle, HCURSOR cursor = nullptr, HBRUSH background = nullptr,
                            HICON icon = nullptr);
