// Locks of the virtual channel client: an in-process critical section and a (named) mutex behind
// one interface.
#pragma once

#include <mutex>

#include "platform/Sync.h"
#include "platform/WinTypes.h"
#include "vcclient/Types.h"

namespace Orvalis::System::Synchronization {

class CSyncObject : public Types::CErrorHandler {
public:
    virtual bool Lock(DWORD milliseconds) = 0;
    virtual bool TryLock() = 0;
    virtual void Unlock() = 0;
};

// A critical section: recursive, like the Windows one, and held only within this process.
class CCriticalSection : public CSyncObject {
public:
    CCriticalSection() = default;
    CCriticalSection(const CCriticalSection&) = delete;
    CCriticalSection& operator=(const CCriticalSection&) = delete;

    // Enters, waiting as long as it takes: a critical section has no time-out.
    bool Lock(DWORD milliseconds = INFINITE) override;
    bool TryLock() override;
    void Unlock() override;

private:
    std::recursive_mutex m_section;
};

using CMutexHandle = Types::CWinHandle<HANDLE, CloseHandle>;

class CMutex : public CSyncObject {
public:
    CMutex() = default;
    CMutex(const CMutex&) = delete;
    CMutex& operator=(const CMutex&) = delete;

    // Creates or opens the mutex of that name (null: unnamed), not owned. Without a usable handle
    // the last error of the call is kept and false returned.
    bool Create(const char16_t* name);
    bool IsValid() const { return m_handle.IsValid(); }
    HANDLE GetHandle() const { return m_handle.Get(); }

    // True when the mutex was taken within the time: also when its last holder died without
    // releasing it (abandoned), since the caller owns it then and must release it.
    bool Lock(DWORD milliseconds) override;
    bool TryLock() override { return Lock(0); }
    void Unlock() override;

private:
    CMutexHandle m_handle;
};

// Holds a lock for a scope.
class CSingleLock {
public:
    explicit CSingleLock(CSyncObject& lock) : m_lock(lock) { m_locked = m_lock.Lock(INFINITE); }
    ~CSingleLock()
    {
        if (m_locked) m_lock.Unlock();
    }
    CSingleLock(const CSingleLock&) = delete;
    CSingleLock& operator=(const CSingleLock&) = delete;
    bool IsLocked() const { return m_locked; }

private:
    CSyncObject& m_lock;
    bool m_locked = false;
};

}  // namespace Orvalis::System::Synchronization
