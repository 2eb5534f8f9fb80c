// What the status unit's provider and notifier share inside one process: the state of a side (its
// thread, the flag its loop reads, the handles it keeps), the way a side is stopped, and the handle
// holders both use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "foundation/common/WinHandle.h"
#include "platform/FileMapping.h"
#include "platform/Sync.h"
#include "platform/WinTypes.h"

namespace cln_svc_ipc::detail {

using CKernelHandle = CWinHandle<HANDLE, CloseHandle>;
using CViewHandle = CWinHandle<LPVOID, UnmapViewOfFile>;

constexpr DWORD kWaitMs = 5000;
constexpr auto kPeriod = std::chrono::seconds(1);

// The state of one side in this process: its thread (at most one) and the flag its loop reads.
struct Side {
    std::mutex lock;
    std::condition_variable wake;
    std::thread thread;
    bool run = false;
    CKernelHandle semaphore{nullptr};
    CKernelHandle mutex{nullptr};

    // Sleeps for the period; false once the side is told to stop.
    bool Pause()
    {
        std::unique_lock<std::mutex> hold(lock);
        wake.wait_for(hold, kPeriod, [this] { return !run; });
        return run;
    }
    bool Running()
    {
        std::lock_guard<std::mutex> hold(lock);
        return run;
    }
};

// TRUE for a command this unit knows.
BOOL KnownCommand(BYTE command);

// Tells the side to stop, joins its thread (unless that is the calling one) and lets go of its handles.
void StopSide(Side& side);

// Each side's state in this process and its stop, defined with the side.
Side& Provider();
void StopProvider();
Side& Notifier();
void StopNotifier();

}  // namespace cln_svc_ipc::detail
