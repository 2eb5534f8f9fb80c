// The kernel-object table behind HANDLE values, for the platform's own objects that can be waited on
// (events, mutexes, threads, and later the spooler's change handles).
#pragma once

#include <memory>
#include <string>

#include "platform/WinTypes.h"

namespace platform {

class KernelObject {
public:
    virtual ~KernelObject() = default;
    // Both run under the wait lock. TryAcquire takes the object when it is signalled (consuming an
    // auto-reset event, owning a mutex) and tells whether it was abandoned.
    virtual bool TryAcquire(bool& abandoned) = 0;
    // True when the object's state can change without a SignalWaiters call (another process holds
    // it), so waiters must poll.
    virtual bool NeedsPolling() const { return false; }
};

HANDLE InsertObject(std::shared_ptr<KernelObject> object);
std::shared_ptr<KernelObject> LookupObject(HANDLE handle);

template <typename T>
std::shared_ptr<T> LookupObjectAs(HANDLE handle)
{
    return std::dynamic_pointer_cast<T>(LookupObject(handle));
}

// Runs `change` under the wait lock and wakes every waiter.
template <typename F>
void ChangeAndSignal(F&& change);

// The lock file of a named object of that kind ("mutex", "semaphore") under <state>/sync/, the
// directory made when missing.
std::string LockFileFor(const std::u16string& name, const char* kind);

void LockWaitState();
void UnlockWaitState();
void SignalWaiters();

template <typename F>
void ChangeAndSignal(F&& change)
{
    LockWaitState();
    change();
    UnlockWaitState();
    SignalWaiters();
}

}  // namespace platform
