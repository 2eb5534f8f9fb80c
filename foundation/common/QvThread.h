// Base of worker threads that sleep on a small set of events and react to whichever is signalled.
// Slot 0 of the set is the stop event; the derived class's own events follow it. The handlers run on
// the worker thread, one at a time, and each says whether the thread goes on waiting.
//
// The destructor stops the thread, but by then a derived part is already gone while its handler may
// still run: a derived class stops the thread in its own destructor. An object is never destroyed on
// its own worker thread.
#pragma once

#include <atomic>

#include "foundation/common/ArrayPtr.h"
#include "foundation/common/WinHandle.h"
#include "platform/Sync.h"
#include "platform/WinTypes.h"

class CQvThread {
public:
    // How long a stop waits for the worker before it says so in the trace; it then goes on waiting,
    // since a thread is never killed.
    static constexpr DWORD kStopGracePeriod = 30000;

    CQvThread() = default;
    CQvThread(const CQvThread&) = delete;
    CQvThread& operator=(const CQvThread&) = delete;
    virtual ~CQvThread();

    // Gives the object `count` user events (auto-reset, not signalled) after the stop event. Refused
    // for 0 and while a thread exists.
    BOOL CreateEvents(DWORD count);
    // Starts the worker (with the stop event alone when no events were made). FALSE when a thread
    // exists already or a resource could not be made.
    BOOL StartThread();
    // Signals stop, waits until the worker has returned and collects it, then drops the events. From
    // the worker itself it is refused.
    void StopThread();
    BOOL IsRunning() const;

    // The handle of user event `index`, INVALID_HANDLE_VALUE when there is none.
    HANDLE GetEvent(DWORD index) const;
    DWORD GetEventCount() const;

protected:
    // A user event was signalled; `index` counts the user events from 0.
    virtual bool OnEvent(DWORD index, HANDLE event);
    virtual bool OnWaitFailed();
    virtual bool OnAbandoned(DWORD index, HANDLE handle);
    virtual bool OnTimeout();

    void CloseEvents();

    // Read anew for every wait, so a handler may arm a time-out and later set INFINITE again.
    void SetWaitTimeout(DWORD milliseconds) { m_waitTimeout = milliseconds; }
    DWORD GetWaitTimeout() const { return m_waitTimeout; }
    // The worker's exit code.
    void SetExitCode(DWORD code) { m_exitCode = code; }
    DWORD GetExitCode() const { return m_exitCode; }
    HANDLE GetStopEvent() const { return m_count > 0 ? m_events[0] : INVALID_HANDLE_VALUE; }
    void SetStopGracePeriod(DWORD milliseconds) { m_stopGracePeriod = milliseconds; }

private:
    static DWORD StaticThreadMain(LPVOID object);
    void ThreadMain();
    // Makes the stop event and `userEvents` user events into a fresh array.
    BOOL MakeEvents(DWORD userEvents);
    bool HasThread() const { return m_thread.Get() != nullptr; }

    CWinHandle<HANDLE, CloseHandle> m_thread{nullptr};
    Orvalis::System::Types::CArrayPtr<HANDLE> m_events;
    DWORD m_count = 0;
    std::atomic<DWORD> m_exitCode{0};
    std::atomic<DWORD> m_waitTimeout{INFINITE};
    DWORD m_stopGracePeriod = kStopGracePeriod;
};
