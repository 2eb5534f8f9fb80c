/*
 * Provides Windows-style time, identity, sleep and local memory calls on top of POSIX, along with
 * the program's state directory and a few process helpers. The state directory is one string under
 * g_stateLock, chosen on first use or set by SetStateDirectory, with a generation counter that
 * tells callers when it was set. Process and thread ids are cached per thread and fetched again
 * after a fork, which a pthread_atfork handler counts.
 */
#include "platform/System.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/Error.h"
#include "platform/linux/StateFiles.h"

namespace {

void FillSystemTime(const struct tm& t, long nanos, SYSTEMTIME* out)
{
    // struct tm counts years from 1900 and months from 0, so March 2024 arrives as 124 and 2 and
    // leaves as 2024 and 3.
    out->wYear = static_cast<WORD>(t.tm_year + 1900);
    out->wMonth = static_cast<WORD>(t.tm_mon + 1);
    out->wDayOfWeek = static_cast<WORD>(t.tm_wday);
    out->wDay = static_cast<WORD>(t.tm_mday);
    out->wHour = static_cast<WORD>(t.tm_hour);
    out->wMinute = static_cast<WORD>(t.tm_min);
    out->wSecond = static_cast<WORD>(t.tm_sec);
    out->wMilliseconds = static_cast<WORD>(nanos / 1000000);
}

std::mutex g_stateLock;

// Never destroyed: static objects may ask for the state directory while the process exits.
std::string& StateDir()
{
    static std::string* dir = new std::string;
    return *dir;
}
std::atomic<unsigned> g_stateGeneration{0};

// The first match wins: ORV_STATE_DIR, then the fixed directory for root, then XDG_STATE_HOME,
// then HOME, with /tmp standing in when HOME is not set. The first two variables count as unset
// when empty.
std::string DefaultStateDirectory()
{
    if (const char* env = std::getenv("ORV_STATE_DIR"); env != nullptr && *env != 0) return env;
    if (geteuid() == 0) return platform::RootStateDirectory();
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && *xdg != 0) {
        return std::string(xdg) + "/orvalis";
    }
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : "/tmp") + "/.local/state/orvalis";
}

}  // namespace

void GetLocalTime(SYSTEMTIME* time)
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm t{};
    localtime_r(&ts.tv_sec, &t);
    FillSystemTime(t, ts.tv_nsec, time);
}

void GetSystemTime(SYSTEMTIME* time)
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm t{};
    gmtime_r(&ts.tv_sec, &t);
    FillSystemTime(t, ts.tv_nsec, time);
}

void GetSystemTimeAsFileTime(FILETIME* time)
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // 100-ns intervals since 1601-01-01.
    const ULONGLONG v = (static_cast<ULONGLONG>(ts.tv_sec) + 11644473600ULL) * 10000000ULL +
                        static_cast<ULONGLONG>(ts.tv_nsec / 100);
    // Split because the value needs more than 32 bits: the Unix epoch alone is 116444736000000000.
    time->dwLowDateTime = static_cast<DWORD>(v);
    time->dwHighDateTime = static_cast<DWORD>(v >> 32);
}

// Uses the monotonic clock, so setting the system time does not disturb measured intervals.
ULONGLONG GetTickCount64()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<ULONGLONG>(ts.tv_sec) * 1000ULL + static_cast<ULONGLONG>(ts.tv_nsec / 1000000);
}

// Wraps to 0 after 2^32 ms, about 49.7 days, so compare two values by unsigned subtraction.
DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

void Sleep(DWORD milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

namespace {

// A forked child's thread has a new id, so a fork makes every cached id stale.
std::atomic<unsigned> g_forkGeneration{0};

// Registered as the child handler only, so the parent's count, and with it its cached ids, stays
// valid.
void AfterFork() { g_forkGeneration.fetch_add(1, std::memory_order_relaxed); }

// The number of forks this process has come through; the first call starts the count.
unsigned ForkGeneration()
{
    // Initialising a static local runs once even with several threads, so the handler is not
    // registered twice.
    static const int registered = pthread_atfork(nullptr, nullptr, AfterFork);
    (void)registered;
    return g_forkGeneration.load(std::memory_order_relaxed);
}

// `id` as `ask` gives it, asked again after a fork: a forked child has new ids.
template <typename Ask>
DWORD KeptUntilFork(unsigned& generation, DWORD& id, Ask ask)
{
    // Read before asking for the id, so the fork handler is in place before anything is cached.
    // Both references are the caller's thread-local variables and need no lock.
    const unsigned now = ForkGeneration();
    if (generation != now) {
        id = static_cast<DWORD>(ask());
        generation = now;
    }
    return id;
}

}  // namespace

// Asked for every trace line and named-mutex acquisition, so kept instead of a system call each time.
DWORD GetCurrentProcessId()
{
    // Differs from the initial fork count of 0, so the first call in each thread asks the system.
    thread_local unsigned generation = ~0u;
    thread_local DWORD id = 0;
    return KeptUntilFork(generation, id, [] { return getpid(); });
}

// Asked on every lock, post and wait; the id is cached per thread instead of a system call each time.
DWORD GetCurrentThreadId()
{
    thread_local unsigned generation = ~0u;
    thread_local DWORD id = 0;
    return KeptUntilFork(generation, id, [] { return syscall(SYS_gettid); });
}

namespace platform {

const char* RootStateDirectory() { return "/var/lib/orvalis"; }

std::string StateDirectory()
{
    std::string dir;
    {
        std::lock_guard<std::mutex> lock(g_stateLock);
        // The default is worked out once and kept, so later changes to the environment have no
        // effect.
        if (StateDir().empty()) StateDir() = DefaultStateDirectory();
        dir = StateDir();
    }
    // Done on every call and outside the lock, so a directory removed meanwhile is created again.
    // The result is not checked: the path is returned even when the directory could not be made.
    platform::statefiles::MakePrivateDirectory(dir);
    return dir;
}

void SetStateDirectory(const std::string& path)
{
    {
        std::lock_guard<std::mutex> lock(g_stateLock);
        StateDir() = path;
    }
    // Raised after the path is stored, so whoever sees the new generation also gets the new path.
    ++g_stateGeneration;
}

unsigned StateGeneration() { return g_stateGeneration.load(); }

bool ProcessExists(DWORD pid)
{
    // kill with pid 0 would address the caller's own process group and succeed.
    if (pid == 0) return false;
    // Signal 0 only checks the target; EPERM means the process exists but may not be signalled by
    // this one.
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Raises the soft limit to the hard one, which needs no privilege, and returns the limit then in
// force. With 1024 soft and 4096 hard, `before` gets 1024 and the result is 4096. If raising
// fails, the old soft limit is returned with the last error set; 0 with an error means the limit
// could not be read.
DWORD RaiseOpenFileLimit(DWORD* before)
{
    auto shown = [](rlim_t value) {
        // Unlimited and anything too large for a DWORD are both shown as 0xFFFFFFFF.
        return value == RLIM_INFINITY || value > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(value);
    };
    rlimit limit{};
    if (before != nullptr) *before = 0;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    if (before != nullptr) *before = shown(limit.rlim_cur);
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return shown(raised.rlim_cur);
        SetLastError(ERROR_ACCESS_DENIED);
    }
    return shown(limit.rlim_cur);
}

}  // namespace platform

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes)
{
    // A request for 0 bytes becomes 1, since malloc(0) may return null and that would look like a
    // failure.
    void* block = (flags & LMEM_ZEROINIT) ? std::calloc(1, bytes == 0 ? 1 : bytes) : std::malloc(bytes == 0 ? 1 : bytes);
    if (block == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return block;
}

HLOCAL LocalFree(HLOCAL block)
{
    std::free(block);
    // Null means success here, as on Windows.
    return nullptr;
}
