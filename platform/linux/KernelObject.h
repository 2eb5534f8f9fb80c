// The kernel-object table behind HANDLE values, for the platform's own objects that can be waited on
// (events, mutexes, threads, and later the spooler's change handles).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/WinTypes.h"

namespace platform {

// A thread blocked in a wait. Each sleeps on its own condition variable and is listed with every
// object it waits on, so that a change of one object wakes only the threads waiting on that one.
struct WaitingThread;

class KernelObject {
public:
    virtual ~KernelObject() = default;
    // Both run under the wait lock. TryAcquire takes the object when it is signalled (consuming an
    // auto-reset event, owning a mutex) and tells whether it was abandoned.
    virtual bool TryAcquire(bool& abandoned) = 0;
    // True when the object's state can change without a WakeWaiters call (another process holds
    // it), so waiters must poll.
    virtual bool NeedsPolling() const { return false; }

    // All three under the wait lock. A waiter stays listed for as long as it waits.
    void AddWaiter(WaitingThread* waiter);
    void RemoveWaiter(WaitingThread* waiter);
    // After a change that may let a waiter take the object.
    void WakeWaiters();

private:
    std::vector<WaitingThread*> m_waiters;
};

HANDLE InsertObject(std::shared_ptr<KernelObject> object);
std::shared_ptr<KernelObject> LookupObject(HANDLE handle);

template <typename T>
std::shared_ptr<T> LookupObjectAs(HANDLE handle)
{
    return std::dynamic_pointer_cast<T>(LookupObject(handle));
}

// The lock file of a named object of that kind ("mutex", "semaphore") under <state>/sync/, the
// directory made when missing.
std::string LockFileFor(const std::u16string& name, const char* kind);

void LockWaitState();
void UnlockWaitState();

// Runs `change` under the wait lock and wakes the threads waiting on `object`.
template <typename F>
void ChangeAndSignal(KernelObject& object, F&& change)
{
    struct Unlock {
        ~Unlock() { UnlockWaitState(); }
    };
    LockWaitState();
    const Unlock unlock;
    change();
    object.WakeWaiters();
}

}  // namespace platform
