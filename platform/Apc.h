// Asynchronous procedure calls: work queued for one thread that runs on that thread only while it
// waits alertably (SleepEx with alertable TRUE). Here only the service manager's status
// notifications queue them (platform/ServiceControl.h).
#pragma once

#include <functional>
#include <memory>

#include "platform/WinTypes.h"

// An alertable wait ended because queued calls ran.
constexpr DWORD WAIT_IO_COMPLETION = 0x000000C0;

// Not alertable: sleeps the whole time. Alertable: runs the calls queued for this thread as soon as
// there are any (also at once) and returns WAIT_IO_COMPLETION after them, else 0 after the time.
DWORD SleepEx(DWORD milliseconds, BOOL alertable);

namespace platform::apc {

// The queue of one thread; whoever holds it may queue calls for that thread, also after the thread
// has ended (the calls then never run).
class ThreadQueue;

std::shared_ptr<ThreadQueue> CurrentThreadQueue();
void Queue(const std::shared_ptr<ThreadQueue>& queue, std::function<void()> call);

}  // namespace platform::apc
