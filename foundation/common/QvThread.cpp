#include "foundation/common/QvThread.h"

#include <exception>
#include <new>

#include "foundation/log/DebugLog.h"
#include "platform/Error.h"
#include "platform/System.h"

CQvThread::~CQvThread() { StopThread(); }

BOOL CQvThread::CreateEvents(DWORD count)
{
    if (count == 0 || HasThread()) return FALSE;
    return MakeEvents(count);
}

BOOL CQvThread::MakeEvents(DWORD userEvents)
{
    CloseEvents();
    const DWORD slots = userEvents + 1;
    HANDLE* const events = new (std::nothrow) HANDLE[slots]();
    if (events == nullptr) {
        m_count = 0;
        return FALSE;
    }
    m_events = events;
    m_count = slots;
    for (DWORD i = 0; i < slots; ++i) {
        m_events[i] = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (m_events[i] == nullptr) {
            // What was made stays in the array; CloseEvents takes it away. The error is taken before
            // the trace log could touch it.
            const DWORD error = GetLastError();
            QV_TRACE(1, "CQvThread::CreateEvents", "CreateEvent failed with error %u.", error);
            return FALSE;
        }
    }
    return TRUE;
}

BOOL CQvThread::StartThread()
{
    if (m_count == 0 && !MakeEvents(0)) return FALSE;
    if (HasThread()) return FALSE;
    HANDLE const thread = CreateThread(nullptr, 0, &CQvThread::StaticThreadMain, this, CREATE_SUSPENDED, nullptr);
    if (thread == nullptr) {
        const DWORD error = GetLastError();
        QV_TRACE(1, "CQvThread::StartThread", "AfxBeginThread failed with error %u.", error);
        return FALSE;
    }
    m_thread = thread;
    ResumeThread(thread);
    return TRUE;
}

DWORD CQvThread::StaticThreadMain(LPVOID object)
{
    auto* const self = static_cast<CQvThread*>(object);
    QV_TRACE(4, "CQvThread::StaticThreadMain", "Event waiting thread started.");
    if (self == nullptr) return 0;
    // A handler's exception must not take the process down; the thread ends as if the handler had
    // said stop, and the owner collects it as usual.
    try {
        self->ThreadMain();
    } catch (const std::exception& e) {
        QV_TRACE(1, "CQvThread::StaticThreadMain", "Event waiting thread ended by an exception: %s", e.what());
    } catch (...) {
        QV_TRACE(1, "CQvThread::StaticThreadMain", "Event waiting thread ended by an exception.");
    }
    QV_TRACE(4, "CQvThread::StaticThreadMain", "Event waiting thread goes down.");
    return self->m_exitCode;
}

void CQvThread::ThreadMain()
{
    for (;;) {
        const DWORD result = WaitForMultipleObjects(m_count, m_events.Get(), FALSE, m_waitTimeout);
        bool goOn = true;
        if (result == WAIT_FAILED) {
            goOn = OnWaitFailed();
        } else if (result == WAIT_TIMEOUT) {
            goOn = OnTimeout();
        } else if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED_0) {
            // The stop event is slot 0, and the wait reports the lowest signalled slot, so a stop
            // request wins over user events that are pending as well.
            return;
        } else if (result > WAIT_ABANDONED_0 && result < WAIT_ABANDONED_0 + m_count) {
            const DWORD slot = result - WAIT_ABANDONED_0;
            goOn = OnAbandoned(slot - 1, m_events[slot]);
        } else if (result > WAIT_OBJECT_0 && result < WAIT_OBJECT_0 + m_count) {
            const DWORD slot = result - WAIT_OBJECT_0;
            goOn = OnEvent(slot - 1, m_events[slot]);
        }
        if (!goOn) return;
    }
}

void CQvThread::StopThread()
{
    if (HasThread()) {
        HANDLE const thread = m_thread.Get();
        if (GetThreadId(thread) == GetCurrentThreadId()) {
            QV_TRACE(1, "CQvThread::StopThread", "Thread is not allowed to kill itself.");
            return;
        }
        SetEvent(m_events[0]);
        // A worker that outlives the grace period is reported, never killed: killing it could leave
        // a lock held or a structure half changed. It is waited for until it returns.
        if (WaitForSingleObject(thread, m_stopGracePeriod) == WAIT_TIMEOUT && IsRunning()) {
            QV_TRACE(1, "CQvThread::StopThread", "Have to terminate thread!");
            WaitForSingleObject(thread, INFINITE);
        }
        m_thread = nullptr;
    }
    m_exitCode = 0;
    m_waitTimeout = INFINITE;
    CloseEvents();
}

BOOL CQvThread::IsRunning() const
{
    DWORD code = 0;
    return HasThread() && GetExitCodeThread(m_thread.Get(), &code) && code == STILL_ACTIVE ? TRUE : FALSE;
}

HANDLE CQvThread::GetEvent(DWORD index) const
{
    if (m_count == 0 || index >= m_count - 1) return INVALID_HANDLE_VALUE;
    return m_events[index + 1];
}

DWORD CQvThread::GetEventCount() const { return m_count > 0 ? m_count - 1 : 0; }

void CQvThread::CloseEvents()
{
    for (DWORD i = 0; i < m_count; ++i) {
        if (m_events[i] != nullptr) CloseHandle(m_events[i]);
    }
    m_events = nullptr;
    m_count = 0;
}

bool CQvThread::OnEvent(DWORD, HANDLE) { return true; }
bool CQvThread::OnWaitFailed() { return false; }
bool CQvThread::OnAbandoned(DWORD, HANDLE) { return true; }
bool CQvThread::OnTimeout() { return true; }
