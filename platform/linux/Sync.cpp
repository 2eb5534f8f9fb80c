#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/Error.h"
#include "platform/Sync.h"
#include "platform/System.h"
#include "platform/Text.h"
#include "platform/linux/KernelObject.h"
#include "platform/linux/StateFiles.h"

namespace platform {
namespace {

class MutexObject;

// Process-wide state, created on first use and never destroyed, so that static objects of any
// translation unit may use handles while they are constructed and destroyed.
struct SyncState {
    std::mutex tableLock;
    std::unordered_map<std::uintptr_t, std::shared_ptr<KernelObject>> table;
    std::uintptr_t nextHandle = 0x100;
    std::mutex waitLock;
    // Named mutexes of this process by lock-file path, so that every CreateMutexW of one name shares
    // one object, as on Windows.
    std::mutex namedLock;
    std::map<std::string, std::weak_ptr<MutexObject>> namedMutexes;
};

SyncState& State()
{
    static SyncState* state = new SyncState;
    return *state;
}

class EventObject final : public KernelObject {
public:
    EventObject(bool manual, bool initial) : m_manual(manual), m_signalled(initial) {}
    bool TryAcquire(bool& abandoned) override
    {
        abandoned = false;
        if (!m_signalled) return false;
        if (!m_manual) m_signalled = false;
        return true;
    }
    void Set() { m_signalled = true; }
    void Reset() { m_signalled = false; }

private:
    bool m_manual;
    bool m_signalled;
};

class MutexObject;

// Mutexes owned by the current thread; when the thread ends they become abandoned.
struct OwnedMutexes {
    std::vector<std::weak_ptr<MutexObject>> owned;
    ~OwnedMutexes();
};
thread_local OwnedMutexes t_owned;
// Set once the thread's list is gone (the thread, or the process's main thread, is ending): later
// acquisitions, e.g. by a static destructor that traces, are simply not tracked any more.
thread_local bool t_ownedGone = false;

// A named mutex's lock file: empty, or starting with kFreeMark or a NUL, while no holder has it; the holder's
// process id (right-aligned in 10 characters and a line feed) while one does, and after it died.
constexpr std::size_t kMarkSize = 12;
constexpr char kFreeMark = '-';

class MutexObject final : public KernelObject, public std::enable_shared_from_this<MutexObject> {
public:
    explicit MutexObject(std::string lockPath) : m_lockPath(std::move(lockPath))
    {
        if (!m_lockPath.empty()) m_fd = ::open(m_lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // The mark is kept through a shared mapping of the file: a store into memory, where a write
        // call would stamp the file's times each time.
        struct stat st{};
        if (m_fd >= 0 && ::fstat(m_fd, &st) == 0 &&
            (st.st_size >= static_cast<off_t>(kMarkSize) || ::ftruncate(m_fd, kMarkSize) == 0)) {
            void* map = ::mmap(nullptr, kMarkSize, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
            if (map != MAP_FAILED) m_mark = static_cast<char*>(map);
        }
    }
    ~MutexObject() override
    {
        if (m_mark != nullptr) ::munmap(m_mark, kMarkSize);
        if (m_fd >= 0) ::close(m_fd);
    }
    bool Valid() const { return m_lockPath.empty() || m_fd >= 0; }

    bool TryAcquire(bool& abandoned) override
    {
        abandoned = false;
        const DWORD me = GetCurrentThreadId();
        if (m_count > 0) {
            if (m_owner != me) return false;
            ++m_count;
            return true;
        }
        if (m_fd >= 0) {
            if (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) return false;
            // A lock file that still names an owner was left by a holder that died. The mark is
            // rewritten in place, never truncated: changing the file's size costs a journal entry.
            char mark[kMarkSize] = {};
            if (m_mark != nullptr) {
                mark[0] = m_mark[0];
            } else if (::pread(m_fd, mark, kMarkSize, 0) <= 0) {
                mark[0] = kFreeMark;
            }
            if (mark[0] != kFreeMark && mark[0] != '\0') m_abandoned = true;
            const DWORD pid = GetCurrentProcessId();
            if (pid != m_markPid) {  // formatted once per process (a fork's child has its own)
                std::snprintf(m_markText, kMarkSize, "%10lu\n", static_cast<unsigned long>(pid));
                m_markPid = pid;
            }
            if (m_mark != nullptr) {
                std::memcpy(m_mark, m_markText, kMarkSize - 1);
            } else {
                (void)::pwrite(m_fd, m_markText, kMarkSize - 1, 0);
            }
        }
        abandoned = m_abandoned;
        m_abandoned = false;
        m_owner = me;
        m_count = 1;
        if (!t_ownedGone) t_owned.owned.push_back(weak_from_this());
        return true;
    }

    bool NeedsPolling() const override { return m_fd >= 0; }

    // Under the wait lock.
    bool Release()
    {
        if (m_count == 0 || m_owner != GetCurrentThreadId()) return false;
        if (--m_count == 0) {
            m_owner = 0;
            if (m_fd >= 0) {
                if (m_mark != nullptr) {
                    m_mark[0] = kFreeMark;
                } else if (::pwrite(m_fd, &kFreeMark, 1, 0) != 1) {
                    // The next holder then sees an abandoned lock, which is the safe reading.
                }
                ::flock(m_fd, LOCK_UN);
            }
            Forget();
        }
        return true;
    }

    // Under the wait lock: the owning thread ended without releasing.
    void Abandon(DWORD tid)
    {
        if (m_count == 0 || m_owner != tid) return;
        m_count = 0;
        m_owner = 0;
        if (m_fd >= 0) {
            ::flock(m_fd, LOCK_UN);  // the lock file keeps the owner's mark: abandoned for everyone
        } else {
            m_abandoned = true;
        }
    }

private:
    void Forget()
    {
        if (t_ownedGone) return;
        auto& v = t_owned.owned;
        v.erase(std::remove_if(v.begin(), v.end(),
                               [this](const std::weak_ptr<MutexObject>& w) {
                                   auto p = w.lock();
                                   return !p || p.get() == this;
                               }),
                v.end());
    }

    std::string m_lockPath;
    int m_fd = -1;
    char* m_mark = nullptr;  // the lock file's first kMarkSize bytes
    DWORD m_markPid = 0;     // whose mark m_markText holds
    char m_markText[kMarkSize] = {};
    DWORD m_owner = 0;
    DWORD m_count = 0;
    bool m_abandoned = false;
};

OwnedMutexes::~OwnedMutexes()
{
    const DWORD tid = GetCurrentThreadId();
    std::vector<std::shared_ptr<MutexObject>> alive;
    for (auto& w : owned) {
        if (auto p = w.lock()) alive.push_back(p);
    }
    owned.clear();
    t_ownedGone = true;
    if (alive.empty()) return;
    std::lock_guard<std::mutex> lock(State().waitLock);
    for (auto& m : alive) {
        m->Abandon(tid);
        m->WakeWaiters();
    }
}

}  // namespace

struct WaitingThread {
    std::condition_variable wake;
    bool woken = false;  // under the wait lock
};

void KernelObject::AddWaiter(WaitingThread* waiter) { m_waiters.push_back(waiter); }

void KernelObject::RemoveWaiter(WaitingThread* waiter) { std::erase(m_waiters, waiter); }

void KernelObject::WakeWaiters()
{
    // Notified under the wait lock: a waiter that is not listed any more may be gone.
    for (WaitingThread* waiter : m_waiters) {
        waiter->woken = true;
        waiter->wake.notify_one();
    }
}

std::string LockFileFor(const std::u16string& name, const char* kind)
{
    const std::string utf8 = Utf16ToUtf8(name);
    std::string encoded;
    static const char* hex = "0123456789ABCDEF";
    for (unsigned char c : utf8) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
            encoded.push_back(static_cast<char>(c));
        } else {
            encoded.push_back('%');
            encoded.push_back(hex[c >> 4]);
            encoded.push_back(hex[c & 15]);
        }
    }
    const std::string dir = StateDirectory() + "/sync";
    statefiles::MakePrivateDirectory(dir);
    return dir + "/" + kind + "-" + encoded;
}

namespace {

class ThreadObject final : public KernelObject {
public:
    ~ThreadObject() override { CloseHandle(m_gate); }
    bool TryAcquire(bool& abandoned) override
    {
        abandoned = false;
        return m_finished;
    }
    HANDLE m_gate = nullptr;  // manual-reset event that a suspended thread waits on
    bool m_finished = false;
    DWORD m_exitCode = STILL_ACTIVE;
    DWORD m_tid = 0;
};

}  // namespace

HANDLE InsertObject(std::shared_ptr<KernelObject> object)
{
    std::lock_guard<std::mutex> lock(State().tableLock);
    const std::uintptr_t value = State().nextHandle;
    State().nextHandle += 4;
    State().table.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> LookupObject(HANDLE handle)
{
    std::lock_guard<std::mutex> lock(State().tableLock);
    auto it = State().table.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == State().table.end() ? nullptr : it->second;
}

void LockWaitState() { State().waitLock.lock(); }
void UnlockWaitState() { State().waitLock.unlock(); }

namespace {

// Lists a waiting thread with the objects of its wait for as long as it waits; under the wait lock.
class WaitRegistration {
public:
    WaitRegistration(const std::vector<std::shared_ptr<KernelObject>>& objects, WaitingThread& waiter)
        : m_objects(objects), m_waiter(waiter)
    {
        for (const auto& object : m_objects) object->AddWaiter(&m_waiter);
    }
    ~WaitRegistration()
    {
        for (const auto& object : m_objects) object->RemoveWaiter(&m_waiter);
    }
    WaitRegistration(const WaitRegistration&) = delete;
    WaitRegistration& operator=(const WaitRegistration&) = delete;

private:
    const std::vector<std::shared_ptr<KernelObject>>& m_objects;
    WaitingThread& m_waiter;
};

}  // namespace

}  // namespace platform

using namespace platform;

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR)
{
    SetLastError(ERROR_SUCCESS);
    return InsertObject(std::make_shared<EventObject>(manualReset != FALSE, initialState != FALSE));
}

BOOL SetEvent(HANDLE event)
{
    auto e = LookupObjectAs<EventObject>(event);
    if (!e) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    ChangeAndSignal(*e, [&] { e->Set(); });
    return TRUE;
}

BOOL ResetEvent(HANDLE event)
{
    auto e = LookupObjectAs<EventObject>(event);
    if (!e) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Nobody can take the event now, so nobody is woken.
    LockWaitState();
    e->Reset();
    UnlockWaitState();
    return TRUE;
}

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCWSTR name)
{
    std::shared_ptr<MutexObject> mutex;
    bool existed = false;
    if (name != nullptr && *name != 0) {
        const std::string path = LockFileFor(name, "mutex");
        std::lock_guard<std::mutex> lock(State().namedLock);
        mutex = State().namedMutexes[path].lock();
        existed = mutex != nullptr || std::filesystem::exists(path);
        if (!mutex) {
            mutex = std::make_shared<MutexObject>(path);
            if (!mutex->Valid()) {
                SetLastError(ERROR_ACCESS_DENIED);
                return nullptr;
            }
            State().namedMutexes[path] = mutex;
        }
    } else {
        mutex = std::make_shared<MutexObject>(std::string());
    }
    HANDLE h = InsertObject(mutex);
    if (initialOwner && !existed) WaitForSingleObject(h, 0);
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

BOOL ReleaseMutex(HANDLE handle)
{
    auto m = LookupObjectAs<MutexObject>(handle);
    if (!m) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    bool ok = false;
    ChangeAndSignal(*m, [&] { ok = m->Release(); });
    if (!ok) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    return TRUE;
}

BOOL CloseHandle(HANDLE handle)
{
    std::shared_ptr<KernelObject> object;
    {
        std::lock_guard<std::mutex> lock(State().tableLock);
        auto it = State().table.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it == State().table.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        object = std::move(it->second);
        State().table.erase(it);
    }
    return TRUE;  // the object goes when its last reference (handle, running thread) does
}

HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)); }

BOOL DuplicateHandle(HANDLE, HANDLE source, HANDLE, HANDLE* target, DWORD, BOOL, DWORD)
{
    auto object = LookupObject(source);
    if (!object || target == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *target = InsertObject(std::move(object));
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds)
{
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    if (waitAll) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return WAIT_FAILED;
    }
    std::vector<std::shared_ptr<KernelObject>> objects;
    objects.reserve(count);
    for (DWORD i = 0; i < count; ++i) {
        auto object = LookupObject(handles[i]);
        if (!object) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        objects.push_back(std::move(object));
    }
    using Clock = std::chrono::steady_clock;
    const auto deadline = milliseconds == INFINITE ? Clock::time_point::max()
                                                   : Clock::now() + std::chrono::milliseconds(milliseconds);
    std::unique_lock<std::mutex> lock(State().waitLock);
    WaitingThread self;
    const WaitRegistration registration(objects, self);
    const auto woken = [&self] { return self.woken; };
    for (;;) {
        self.woken = false;
        // Asked on every pass: an object may come to need polling while it is waited on (a socket
        // given to an event selection).
        bool polling = false;
        for (DWORD i = 0; i < count; ++i) {
            bool abandoned = false;
            if (objects[i]->TryAcquire(abandoned)) return (abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
            polling = polling || objects[i]->NeedsPolling();
        }
        const auto now = Clock::now();
        if (now >= deadline) return WAIT_TIMEOUT;
        auto until = deadline;
        if (polling) until = std::min(until, now + std::chrono::milliseconds(10));
        if (until == Clock::time_point::max()) {
            self.wake.wait(lock, woken);
        } else {
            self.wake.wait_until(lock, until, woken);
        }
    }
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                    DWORD* threadId)
{
    if (start == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto object = std::make_shared<ThreadObject>();
    object->m_gate = CreateEventW(nullptr, TRUE, (flags & CREATE_SUSPENDED) == 0, nullptr);
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    try {
        std::thread([object, ready, start, parameter] {
            {
                std::lock_guard<std::mutex> lock(State().waitLock);
                object->m_tid = GetCurrentThreadId();
            }
            SetEvent(ready);
            WaitForSingleObject(object->m_gate, INFINITE);
            const DWORD code = start(parameter);
            ChangeAndSignal(*object, [&] {
                object->m_exitCode = code;
                object->m_finished = true;
            });
        }).detach();
    } catch (const std::system_error&) {
        CloseHandle(ready);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // The id is known once the thread runs; wait for it so the caller gets it, as on Windows.
    WaitForSingleObject(ready, INFINITE);
    CloseHandle(ready);
    if (threadId != nullptr) {
        std::lock_guard<std::mutex> lock(State().waitLock);
        *threadId = object->m_tid;
    }
    return InsertObject(object);
}

DWORD ResumeThread(HANDLE thread)
{
    auto t = LookupObjectAs<ThreadObject>(thread);
    if (!t) {
        SetLastError(ERROR_INVALID_HANDLE);
        return static_cast<DWORD>(-1);
    }
    bool wasSuspended = false;
    {
        bool abandoned = false;
        auto gate = LookupObjectAs<EventObject>(t->m_gate);
        LockWaitState();
        wasSuspended = gate && !gate->TryAcquire(abandoned);
        UnlockWaitState();
    }
    SetEvent(t->m_gate);
    return wasSuspended ? 1 : 0;
}

BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode)
{
    auto t = LookupObjectAs<ThreadObject>(thread);
    if (!t || exitCode == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(State().waitLock);
    *exitCode = t->m_finished ? t->m_exitCode : STILL_ACTIVE;
    return TRUE;
}

DWORD GetThreadId(HANDLE thread)
{
    auto t = LookupObjectAs<ThreadObject>(thread);
    if (!t) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    std::lock_guard<std::mutex> lock(State().waitLock);
    return t->m_tid;
}
