// The framework's threads: a thread object that either runs a worker function or, for a thread with
// windows, InitInstance and then the message loop (Run) until WM_QUIT, and ExitInstance at the end.
// The application object is the thread object of the thread that runs the program's loop.
#pragma once

#include "classlib/Object.h"
#include "classlib/Wnd.h"
#include "platform/Sync.h"
#include "platform/Window.h"

using AFX_THREADPROC = UINT (*)(LPVOID);

class CWinThread : public CObject {
    DECLARE_DYNAMIC(CWinThread)
public:
    CWinThread();
    // A worker: the thread runs `proc` (its result is the exit code) instead of InitInstance and Run.
    CWinThread(AFX_THREADPROC proc, LPVOID param);
    CWinThread(const CWinThread&) = delete;
    CWinThread& operator=(const CWinThread&) = delete;
    // Closes the thread handle; the thread itself is never stopped from here.
    ~CWinThread() override;

    // Starts the thread (CREATE_SUSPENDED: only at ResumeThread). FALSE with the system's error.
    BOOL CreateThread(DWORD flags = 0, UINT stackSize = 0, LPSECURITY_ATTRIBUTES security = nullptr);
    DWORD ResumeThread();
    // Thread priorities are not applied here; the value is kept.
    BOOL SetThreadPriority(int priority);
    int GetThreadPriority() const { return m_priority; }
    BOOL PostThreadMessage(UINT message, WPARAM wParam, LPARAM lParam);
    operator HANDLE() const { return m_hThread; }

    // FALSE (the default) ends the thread at once through ExitInstance.
    virtual BOOL InitInstance();
    // The message loop: OnIdle with a growing count whenever the queue has become empty, until it says
    // there is no more idle work; then messages again. Ends at WM_QUIT with ExitInstance's result.
    virtual int Run();
    // TRUE: the message is handled and not dispatched.
    virtual BOOL PreTranslateMessage(MSG* message);
    // One message retrieved and dispatched; FALSE at WM_QUIT.
    virtual BOOL PumpMessage();
    // TRUE asks for another call with the next count before the loop waits.
    virtual BOOL OnIdle(LONG count);
    // Whether the message just handled starts idle processing again.
    virtual BOOL IsIdleMessage(MSG* message);
    // The exit code: WM_QUIT's code after Run.
    virtual int ExitInstance();
    // After the thread's end: deletes the object when m_bAutoDelete is set.
    virtual void Delete();
    virtual CWnd* GetMainWnd();

    HANDLE m_hThread;
    DWORD m_nThreadID;
    BOOL m_bAutoDelete;
    CWnd* m_pMainWnd;
    MSG m_msgCur;

protected:
    AFX_THREADPROC m_pfnThreadProc;
    LPVOID m_pThreadParams;

private:
    static DWORD ThreadEntry(LPVOID self);
    int m_priority = THREAD_PRIORITY_NORMAL;
};

// A worker thread running `proc`, auto-deleting; null (with the system's error) when it cannot start.
CWinThread* AfxBeginThread(AFX_THREADPROC proc, LPVOID param, int priority = THREAD_PRIORITY_NORMAL,
                           UINT stackSize = 0, DWORD flags = 0, LPSECURITY_ATTRIBUTES security = nullptr);

// A thread object made from its run-time class (a CWinThread created dynamically), auto-deleting,
// running its InitInstance and Run; null when the class makes no thread object or the thread cannot
// start.
CWinThread* AfxBeginThread(const CRuntimeClass* threadClass, int priority = THREAD_PRIORITY_NORMAL,
                           UINT stackSize = 0, DWORD flags = 0, LPSECURITY_ATTRIBUTES security = nullptr);

// The thread object of the calling thread: the one it was started for, or the application on the
// application's thread; null for other threads.
CWinThread* AfxGetThread();

class CWinApp : public CWinThread {
    DECLARE_DYNAMIC(CWinApp)
public:
    // There is one application object per program; it belongs to the thread that constructs it.
    explicit CWinApp(LPCWSTR appName = nullptr);
    ~CWinApp() override;

    BOOL InitInstance() override;

    LPCWSTR m_pszAppName;
};

CWinApp* AfxGetApp();
// The main window of the calling thread's thread object, else of the application.
CWnd* AfxGetMainWnd();
