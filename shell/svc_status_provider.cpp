#include "shell/svc_status_provider.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/log/DebugLog.h"
#include "platform/Error.h"
#include "platform/FileMapping.h"
#include "platform/Sync.h"
#include "platform/System.h"
#include "shell/svc_status_notification.h"
#include "shell/svc_status_side.h"

namespace cln_svc_ipc {
namespace {

using detail::CKernelHandle;
using detail::CViewHandle;
using detail::KnownCommand;
using detail::kWaitMs;
using detail::Side;

// The service side's own wait has no limit in principle; it waits in these steps so that a stop is
// seen even while a user process keeps the semaphore.
constexpr DWORD kProviderWaitStepMs = 250;

ULONGLONG Now()
{
    FILETIME time{};
    GetSystemTimeAsFileTime(&time);
    return ((static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime) / 10;
}

}  // namespace

namespace detail {

Side& Provider()
{
    static Side* side = new Side;
    return *side;
}

void StopProvider() { StopSide(Provider()); }

}  // namespace detail

using detail::Provider;

void StartServiceStatusProvider(StatusCallback status, StatusTextCallback text, CommandCallback command)
{
    Side& side = Provider();
    std::lock_guard<std::mutex> hold(side.lock);
    if (side.semaphore == nullptr) side.semaphore = CreateSemaphoreW(nullptr, 1, 1, kSemaphoreName);
    if (side.semaphore == nullptr || side.thread.joinable()) return;
    side.run = true;
    side.thread = std::thread(&notification_provider_thread_run, std::move(status), std::move(text), std::move(command));
}

void notification_provider_thread_run(StatusCallback status, StatusTextCallback text, CommandCallback command)
{
    Side& side = Provider();
    HANDLE semaphore = nullptr;
    {
        std::lock_guard<std::mutex> hold(side.lock);
        semaphore = side.semaphore;
    }
    for (;;) {
        const DWORD waited = WaitForSingleObject(semaphore, kWaitMs);
        if (waited == WAIT_OBJECT_0) break;
        QV_TRACE(QV_TRACE_ERROR, "notification_provider_thread_run",
                 "Could not acquire semaphore as service. Something is wrong. Let's retry... (%d)", static_cast<int>(waited));
        if (!side.Pause()) return;
    }
    const CKernelHandle section(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                                   static_cast<DWORD>(kRecordSize), kSectionName));
    const CViewHandle mapped(section != nullptr ? MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, 0) : nullptr);
    BYTE* const view = static_cast<BYTE*>(mapped.Get());
    if (view == nullptr || platform::sections::ViewSize(view) < kRecordSize) {
        QV_TRACE(QV_TRACE_ERROR, "notification_provider_thread_run", "Could not create file mapping '%s': err: %d",
                 kSectionName, static_cast<int>(GetLastError()));
        // The semaphore is given back, or every user process would wait for it in vain.
        ReleaseSemaphore(semaphore, 1, nullptr);
        return;
    }
    WriteStatusRecord(view, kRecordSize, ServiceStatus{});
    ReleaseSemaphore(semaphore, 1, nullptr);

    while (side.Pause()) {
        DWORD waited = WAIT_TIMEOUT;
        while (waited != WAIT_OBJECT_0 && side.Running()) waited = WaitForSingleObject(semaphore, kProviderWaitStepMs);
        if (waited != WAIT_OBJECT_0) break;
        std::vector<BYTE> record(view, view + kRecordSize);
        const BYTE posted = record[kCommandOffset];
        ServiceStatus current;
        current.timeStamp = Now();
        current.status = status ? status() : 0;
        current.text = text ? text() : std::u16string();
        WriteStatusRecord(view, kRecordSize, current);
        if (!ReleaseSemaphore(semaphore, 1, nullptr))
            QV_TRACE(QV_TRACE_ERROR, "notification_provider_thread_run",
                     "Could not release semaphore for file mapping '%s', semaphore: %p: err: %d", kSectionName,
                     static_cast<void*>(semaphore), static_cast<int>(GetLastError()));
        // The command is taken and cleared under the semaphore and carried out after it, so a slow
        // command never makes the user processes wait; only a command this unit knows is carried out.
        if (posted != 0) {
            if (KnownCommand(posted) && command) command(posted);
            else if (!KnownCommand(posted))
                QV_TRACE(QV_TRACE_WARNING, "notification_provider_thread_run", "Unknown control command %d ignored",
                         static_cast<int>(posted));
        }
    }
}

}  // namespace cln_svc_ipc
