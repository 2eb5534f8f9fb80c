// The framework's lock objects: a recursive critical section and a scoped lock over any lock object.
#pragma once

#include <chrono>
#include <mutex>
#include <thread>

#include "platform/WinTypes.h"

class CSyncObject {
public:
    CSyncObject() = default;
    CSyncObject(const CSyncObject&) = delete;
    CSyncObject& operator=(const CSyncObject&) = delete;
    virtual ~CSyncObject() = default;

    // TRUE when the lock was taken within `timeout` milliseconds (INFINITE waits without limit).
    virtual BOOL Lock(DWORD timeout = INFINITE) = 0;
    virtual BOOL Unlock() = 0;
};

// Recursive, like the system's critical sections: the owning thread may lock it again, and it is
// free once every Lock has had its Unlock.
class CCriticalSection : public CSyncObject {
public:
    BOOL Lock() { m_mutex.lock(); return TRUE; }
    BOOL Lock(DWORD timeout) override
    {
        if (timeout == INFINITE) return Lock();
        if (timeout == 0) return m_mutex.try_lock() ? TRUE : FALSE;
#if defined(__SANITIZE_THREAD__)
        // GCC 12's ThreadSanitizer does not see a timed wait (pthread_mutex_clocklock) take the mutex
        // and then takes its unlock for one of a mutex not held; a try_lock it sees.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
        while (!m_mutex.try_lock()) {
            if (std::chrono::steady_clock::now() >= deadline) return FALSE;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return TRUE;
#else
        return m_mutex.try_lock_for(std::chrono::milliseconds(timeout)) ? TRUE : FALSE;
#endif
    }
    BOOL Unlock() override
    {
        m_mutex.unlock();
        return TRUE;
    }

private:
    std::recursive_timed_mutex m_mutex;
};

// Holds a lock object for a scope: what it locked it unlocks when it goes, whatever way the scope is
// left. Locking it again while it holds the lock changes nothing.
class CSingleLock {
public:
    explicit CSingleLock(CSyncObject* object, BOOL initialLock = FALSE) : m_object(object)
    {
        if (initialLock) Lock();
    }
    CSingleLock(const CSingleLock&) = delete;
    CSingleLock& operator=(const CSingleLock&) = delete;
    ~CSingleLock() { Unlock(); }

    BOOL Lock(DWORD timeout = INFINITE)
    {
        if (m_object == nullptr) return FALSE;
        if (!m_acquired) m_acquired = m_object->Lock(timeout) != FALSE;
        return m_acquired ? TRUE : FALSE;
    }
    BOOL Unlock()
    {
        if (m_acquired && m_object->Unlock()) m_acquired = false;
        return m_acquired ? FALSE : TRUE;
    }
    BOOL IsLocked() const { return m_acquired ? TRUE : FALSE; }

private:
    CSyncObject* m_object;
    bool m_acquired = false;
};
