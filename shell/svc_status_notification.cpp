/*
 * Packs and unpacks the status record of the shared section, posts a command byte into it, and
 * stops a side of the unit. The notifier hands in a private copy of the record and gets a
 * ServiceStatus back; the provider hands in the mapped view to be filled. The named semaphore,
 * count one, orders access to the section between processes, while a side's own lock guards its
 * thread, flag and handles within one process.
 */
#include "shell/svc_status_notification.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <thread>

#include "foundation/log/DebugLog.h"
#include "foundation/common/LittleEndian.h"
#include "shell/svc_status_side.h"

namespace cln_svc_ipc {

using Orvalis::System::Types::LoadLe16;
using Orvalis::System::Types::LoadLe64;
using Orvalis::System::Types::StoreLe16;
using Orvalis::System::Types::StoreLe64;

namespace detail {

// Poster and provider both ask here, so a new command has to be added to this test. Zero, the
// record's value for no command, counts as unknown.
BOOL KnownCommand(BYTE command)
{
    return command == kCommandLoginChanged ? TRUE : FALSE;
}

// The thread is moved out under the lock and joined without it, because Pause and Running take the
// same lock and a join under it would never end. A call on the side's own thread cannot join, so
// it logs that and leaves the thread object in place.
void StopSide(Side& side)
{
    std::thread thread;
    {
        std::lock_guard<std::mutex> hold(side.lock);
        side.run = false;
        if (side.thread.joinable() && side.thread.get_id() != std::this_thread::get_id()) thread = std::move(side.thread);
        else if (side.thread.joinable())
            QV_TRACE(QV_TRACE_ERROR, "StopServiceStatusProviderOrNotifier",
                     "Thread is running, but not joinable and cannot be terminated gracefully. A crash might follow...");
    }
    side.wake.notify_all();
    if (thread.joinable()) {
        QV_TRACE(QV_TRACE_DETAIL, "StopServiceStatusProviderOrNotifier", "Stopping notifier/provider thread...");
        thread.join();
    }
    // The handles go after the join because the provider's loop works with a plain copy of the
    // semaphore handle.
    std::lock_guard<std::mutex> hold(side.lock);
    side.semaphore = nullptr;
    // Given back by its owner (the thread that made the proxy); from any other thread closing it is all
    // that can be done, and the lock goes with the last reference.
    if (side.mutex != nullptr) ReleaseMutex(side.mutex);
    side.mutex = nullptr;
}

}  // namespace detail

using detail::CKernelHandle;
using detail::CViewHandle;
using detail::KnownCommand;
using detail::kWaitMs;

BOOL ReadStatusRecord(const BYTE* data, SIZE_T size, ServiceStatus& status)
{
    if (data == nullptr || size < kRecordSize) return FALSE;
    ServiceStatus read;
    read.timeStamp = LoadLe64(data + kTimeStampOffset);
    read.status = LoadLe16(data + kStatusOffset);
    SIZE_T length = 0;
    while (length < kTextChars && LoadLe16(data + kTextOffset + 2 * length) != 0) ++length;
    // 2048 units without a zero mean no terminator, so the longest text accepted has 2047. The
    // caller's status is still untouched here.
    if (length == kTextChars) return FALSE;
    read.text.reserve(length);
    for (SIZE_T i = 0; i < length; ++i) read.text.push_back(static_cast<char16_t>(LoadLe16(data + kTextOffset + 2 * i)));
    read.command = data[kCommandOffset];
    status = std::move(read);
    return TRUE;
}

BOOL WriteStatusRecord(BYTE* data, SIZE_T size, const ServiceStatus& status)
{
    if (data == nullptr || size < kRecordSize) return FALSE;
    std::memset(data, 0, kRecordSize);
    StoreLe64(data + kTimeStampOffset, status.timeStamp);
    StoreLe16(data + kStatusOffset, status.status);
    const char16_t version[] = u"0.0.0.0";
    for (SIZE_T i = 0; i + 1 < std::size(version) && i < kVersionChars; ++i) StoreLe16(data + kVersionOffset + 2 * i, version[i]);
    // A text of 3000 units is cut to 2047; the field's last unit, at offset 4152, stays zero from
    // the memset, and the command follows at 4154.
    const SIZE_T length = std::min<SIZE_T>(status.text.size(), kTextChars - 1);
    for (SIZE_T i = 0; i < length; ++i) StoreLe16(data + kTextOffset + 2 * i, status.text[i]);
    data[kCommandOffset] = status.command;
    return TRUE;
}

void PostServiceControlCommand(BYTE command)
{
    if (!KnownCommand(command)) {
        QV_TRACE(QV_TRACE_ERROR, "PostServiceControlCommand", "Unknown control command %d not posted",
                 static_cast<int>(command));
        return;
    }
    const CKernelHandle semaphore(CreateSemaphoreW(nullptr, 1, 1, kSemaphoreName));
    DWORD result = semaphore != nullptr ? WaitForSingleObject(semaphore, kWaitMs) : GetLastError();
    if (result == WAIT_OBJECT_0) {
        {
            const CKernelHandle section(OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, kSectionName));
            const CViewHandle mapped(section != nullptr ? MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, 0) : nullptr);
            BYTE* const view = static_cast<BYTE*>(mapped.Get());
            // The record has room for one command, so a later post replaces one not yet taken. On
            // failure result takes an error code, which makes the trace below run.
            if (view != nullptr && platform::sections::ViewSize(view) >= kRecordSize) view[kCommandOffset] = command;
            else result = GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_FILE_NOT_FOUND;
        }
        ReleaseSemaphore(semaphore, 1, nullptr);
    }
    if (result != WAIT_OBJECT_0)
        QV_TRACE(QV_TRACE_ERROR, "PostServiceControlCommand",
                 "Could not acquire semaphore for communication with service. Could not post control command %d, (%d)",
                 static_cast<int>(command), static_cast<int>(result));
}

void StopServiceStatusProviderOrNotifier()
{
    detail::StopProvider();
    detail::StopNotifier();
}

}  // namespace cln_svc_ipc
