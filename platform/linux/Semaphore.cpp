// Semaphores. A named one (maximum count 1) is a lock file under <state>/sync/ held with flock while
// its count is taken, so processes of the same state directory exclude each other and the kernel gives
// it back when a holder dies.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "platform/Error.h"
#include "platform/Sync.h"
#include "platform/linux/KernelObject.h"

namespace platform {
namespace {

class SemaphoreObject final : public KernelObject {
public:
    SemaphoreObject(LONG count, LONG maximum, const std::string& lockPath) : m_count(count), m_maximum(maximum)
    {
        if (!lockPath.empty()) m_fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    }
    ~SemaphoreObject() override
    {
        if (m_fd >= 0) ::close(m_fd);
    }
    SemaphoreObject(const SemaphoreObject&) = delete;
    SemaphoreObject& operator=(const SemaphoreObject&) = delete;

    bool Valid(bool named) const { return !named || m_fd >= 0; }

    // Under the wait lock.
    bool TryAcquire(bool& abandoned) override
    {
        abandoned = false;
        if (m_count == 0) return false;
        if (m_fd >= 0 && ::flock(m_fd, LOCK_EX | LOCK_NB) != 0) return false;
        --m_count;
        return true;
    }
    bool NeedsPolling() const override { return m_fd >= 0; }

    // Under the wait lock.
    bool Release(LONG count, LONG& previous)
    {
        previous = m_count;
        if (count <= 0 || count > m_maximum - m_count) return false;
        m_count += count;
        if (m_fd >= 0) ::flock(m_fd, LOCK_UN);
        return true;
    }

    // A new named semaphore created with its count taken holds the lock file from the start.
    void TakeLockNow()
    {
        if (m_fd >= 0 && ::flock(m_fd, LOCK_EX | LOCK_NB) != 0) m_count = 1;
    }

private:
    LONG m_count;
    LONG m_maximum;
    int m_fd = -1;
};

struct NamedSemaphores {
    std::mutex lock;
    std::map<std::string, std::weak_ptr<SemaphoreObject>> byPath;
};

NamedSemaphores& Named()
{
    static NamedSemaphores* named = new NamedSemaphores;
    return *named;
}

}  // namespace
}  // namespace platform

using namespace platform;

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG initialCount, LONG maximumCount, LPCWSTR name)
{
    if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const bool named = name != nullptr && *name != 0;
    if (!named) {
        SetLastError(ERROR_SUCCESS);
        return InsertObject(std::make_shared<SemaphoreObject>(initialCount, maximumCount, std::string()));
    }
    if (maximumCount != 1) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    const std::string path = LockFileFor(name, "semaphore");
    std::lock_guard<std::mutex> lock(Named().lock);
    auto semaphore = Named().byPath[path].lock();
    const bool existed = semaphore != nullptr || std::filesystem::exists(path);
    if (!semaphore) {
        // An existing semaphore keeps its count; the lock file tells whether another process holds it.
        semaphore = std::make_shared<SemaphoreObject>(existed ? 1 : initialCount, 1, path);
        if (!semaphore->Valid(true)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
        if (!existed && initialCount == 0) {
            LockWaitState();
            semaphore->TakeLockNow();
            UnlockWaitState();
        }
        Named().byPath[path] = semaphore;
    }
    HANDLE handle = InsertObject(semaphore);
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

BOOL ReleaseSemaphore(HANDLE handle, LONG releaseCount, LONG* previousCount)
{
    auto semaphore = LookupObjectAs<SemaphoreObject>(handle);
    if (!semaphore) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    bool ok = false;
    LONG previous = 0;
    ChangeAndSignal(*semaphore, [&] { ok = semaphore->Release(releaseCount, previous); });
    if (!ok) {
        SetLastError(releaseCount <= 0 ? ERROR_INVALID_PARAMETER : ERROR_TOO_MANY_POSTS);
        return FALSE;
    }
    if (previousCount != nullptr) *previousCount = previous;
    return TRUE;
}
