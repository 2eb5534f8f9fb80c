/*
 * Joins thread objects to system threads and runs their message loops. A started thread enters
 * ThreadEntry, which records its object in a thread-local pointer, runs the worker function or
 * InitInstance and Run, and at the end lets the object delete itself. The application object does
 * not pass through ThreadEntry when AfxWinMain runs it, so AfxGetThread recognises it by the
 * thread id taken in its constructor. Run, PumpMessage and ExitInstance share m_msgCur, which
 * carries the exit code out of the loop.
 */
#include "classlib/WinThread.h"

#include <atomic>
#include <exception>
#include <memory>
#include <string>

#include "platform/Error.h"
#include "platform/MessageBox.h"
#include "platform/System.h"
#include "platform/Text.h"

namespace {

thread_local CWinThread* t_current = nullptr;
std::atomic<CWinApp*> g_app{nullptr};

// An exception must not leave the thread's entry; it is shown as the framework shows it and the thread
// ends with a failure code.
int ReportThreadException(const char* what)
{
    const std::u16string text = platform::Utf8ToUtf16(what != nullptr ? what : "unknown exception");
    MessageBoxW(nullptr, text.c_str(), nullptr, MB_ICONERROR | MB_OK);
    return -1;
}

}  // namespace

IMPLEMENT_DYNAMIC(CWinThread, CObject)
IMPLEMENT_DYNAMIC(CWinApp, CWinThread)

CWinThread::CWinThread()
    : m_hThread(nullptr), m_nThreadID(0), m_bAutoDelete(TRUE), m_pMainWnd(nullptr), m_msgCur{},
      m_pfnThreadProc(nullptr), m_pThreadParams(nullptr)
{
}

CWinThread::CWinThread(AFX_THREADPROC proc, LPVOID param) : CWinThread()
{
    m_pfnThreadProc = proc;
    m_pThreadParams = param;
}

CWinThread::~CWinThread()
{
    if (m_hThread != nullptr) CloseHandle(m_hThread);
}

BOOL CWinThread::CreateThread(DWORD flags, UINT stackSize, LPSECURITY_ATTRIBUTES security)
{
    // The handle stays set until the destructor, so an object starts one thread in its life, even
    // if that thread has already ended.
    if (m_hThread != nullptr) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    // Started suspended, so the object knows its thread before the thread runs.
    DWORD id = 0;
    HANDLE const thread = ::CreateThread(security, stackSize, &CWinThread::ThreadEntry, this, CREATE_SUSPENDED, &id);
    if (thread == nullptr) return FALSE;
    m_hThread = thread;
    m_nThreadID = id;
    // Nothing after this may touch the members: the running thread can finish and delete the
    // object before this function returns.
    if ((flags & CREATE_SUSPENDED) == 0) ::ResumeThread(thread);
    return TRUE;
}

DWORD CWinThread::ResumeThread() { return ::ResumeThread(m_hThread); }

BOOL CWinThread::SetThreadPriority(int priority)
{
    m_priority = priority;
    return TRUE;
}

BOOL CWinThread::PostThreadMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    return ::PostThreadMessageW(m_nThreadID, message, wParam, lParam);
}

DWORD CWinThread::ThreadEntry(LPVOID object)
{
    auto* const self = static_cast<CWinThread*>(object);
    // From here AfxGetThread finds this object, also from inside InitInstance or the worker
    // function.
    t_current = self;
    int result = 0;
    try {
        if (self->m_pfnThreadProc != nullptr) {
            result = static_cast<int>(self->m_pfnThreadProc(self->m_pThreadParams));
        } else if (!self->InitInstance()) {
            result = self->ExitInstance();
        } else {
            result = self->Run();
        }
    } catch (const std::exception& e) {
        result = ReportThreadException(e.what());
    } catch (...) {
        result = ReportThreadException(nullptr);
    }
    // Cleared before Delete, which may free the object and run its destructor; the exit code is in
    // a local for the same reason.
    t_current = nullptr;
    self->Delete();
    return static_cast<DWORD>(result);
}

BOOL CWinThread::InitInstance() { return FALSE; }

int CWinThread::Run()
{
    // Idle work is due from the start, so OnIdle(0) comes before the first message if the queue is
    // empty. With the default OnIdle, which returns FALSE, that is one call, after which the loop
    // waits in PumpMessage.
    bool idle = true;
    LONG idleCount = 0;
    for (;;) {
        // PM_NOREMOVE leaves the message in the queue, for PumpMessage to retrieve.
        while (idle && !PeekMessageW(&m_msgCur, nullptr, 0, 0, PM_NOREMOVE)) {
            if (!OnIdle(idleCount++)) idle = false;
        }
        // The first PumpMessage blocks when the queue is empty; the loop then drains what is
        // waiting before idle work gets another turn.
        do {
            if (!PumpMessage()) return ExitInstance();
            if (IsIdleMessage(&m_msgCur)) {
                idle = true;
                idleCount = 0;
            }
        } while (PeekMessageW(&m_msgCur, nullptr, 0, 0, PM_NOREMOVE));
    }
}

BOOL CWinThread::PreTranslateMessage(MSG* message)
{
    // The windows of the message first: a modeless dialog takes its keys here.
    return CWnd::WalkPreTranslateTree(nullptr, message);
}

BOOL CWinThread::PumpMessage()
{
    // GetMessageW gives 0 for WM_QUIT and -1 on an error; both end the loop.
    if (GetMessageW(&m_msgCur, nullptr, 0, 0) <= 0) return FALSE;
    if (!PreTranslateMessage(&m_msgCur)) {
        TranslateMessage(&m_msgCur);
        DispatchMessageW(&m_msgCur);
    }
    return TRUE;
}

BOOL CWinThread::OnIdle(LONG) { return FALSE; }

BOOL CWinThread::IsIdleMessage(MSG*) { return TRUE; }

// After WM_QUIT m_msgCur still holds that message, whose wParam is the code given to
// PostQuitMessage. The constructor zeroes m_msgCur, so an InitInstance that fails before a message
// was fetched gives 0.
int CWinThread::ExitInstance() { return static_cast<int>(m_msgCur.wParam); }

void CWinThread::Delete()
{
    if (m_bAutoDelete) delete this;
}

CWnd* CWinThread::GetMainWnd() { return m_pMainWnd; }

namespace {

// Starts a new thread object; it belongs to its thread from here on (auto-deleting).
CWinThread* Begin(CWinThread* thread, int priority, UINT stackSize, DWORD flags, LPSECURITY_ATTRIBUTES security)
{
    thread->SetThreadPriority(priority);
    // Created suspended whatever the caller asked, and resumed below unless the caller wanted it
    // suspended.
    if (!thread->CreateThread(flags | CREATE_SUSPENDED, stackSize, security)) {
        // Saved first, because deleting the object can change the thread's last error.
        const DWORD error = GetLastError();
        thread->Delete();
        SetLastError(error);
        return nullptr;
    }
    if ((flags & CREATE_SUSPENDED) == 0) thread->ResumeThread();
    return thread;
}

}  // namespace

CWinThread* AfxBeginThread(AFX_THREADPROC proc, LPVOID param, int priority, UINT stackSize, DWORD flags,
                           LPSECURITY_ATTRIBUTES security)
{
    return Begin(new CWinThread(proc, param), priority, stackSize, flags, security);
}

CWinThread* AfxBeginThread(const CRuntimeClass* threadClass, int priority, UINT stackSize, DWORD flags,
                           LPSECURITY_ATTRIBUTES security)
{
    // Owns the object until it is known to be a thread, so an object of another class is freed on
    // the error return.
    std::unique_ptr<CObject> created(threadClass != nullptr ? threadClass->CreateObject() : nullptr);
    auto* const thread = dynamic_cast<CWinThread*>(created.get());
    if (thread == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    created.release();
    return Begin(thread, priority, stackSize, flags, security);
}

CWinThread* AfxGetThread()
{
    // A started thread has its pointer set; the application's thread normally has none and is
    // matched by its id.
    if (t_current != nullptr) return t_current;
    CWinApp* const app = g_app.load();
    return app != nullptr && app->m_nThreadID == GetCurrentThreadId() ? app : nullptr;
}

CWinApp::CWinApp(LPCWSTR appName) : m_pszAppName(appName)
{
    m_nThreadID = GetCurrentThreadId();
    // Delete must leave the application object alone: its lifetime belongs to whoever constructed
    // it.
    m_bAutoDelete = FALSE;
    g_app.store(this);
}

CWinApp::~CWinApp()
{
    // Clears the global pointer if it still names this object; a later application object that
    // replaced it stays registered.
    CWinApp* expected = this;
    g_app.compare_exchange_strong(expected, nullptr);
}

BOOL CWinApp::InitInstance() { return TRUE; }

CWinApp* AfxGetApp() { return g_app.load(); }

CWnd* AfxGetMainWnd()
{
    // A thread without a main window of its own, such as a worker, falls back to the
    // application's.
    if (CWinThread* const thread = AfxGetThread(); thread != nullptr && thread->GetMainWnd() != nullptr) {
        return thread->GetMainWnd();
    }
    CWinApp* const app = AfxGetApp();
    return app != nullptr ? app->GetMainWnd() : nullptr;
}
