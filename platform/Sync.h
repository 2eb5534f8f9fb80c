// Kernel objects behind HANDLE values: events, mutexes (named ones shared between processes),
// threads, and the waits over them. Handle values are never reused within a process.
#pragma once

#include "platform/WinTypes.h"

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// A named mutex is shared by every process using the same state directory; a lock held by a thread
// or process that ended counts as abandoned: the next wait acquires it and reports WAIT_ABANDONED.
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name);
BOOL ReleaseMutex(HANDLE mutex);

// A semaphore. A named one has a maximum count of 1 (others: ERROR_NOT_SUPPORTED) and is shared by
// every process using the same state directory through a lock file; unlike on Windows, a process that
// ends while holding it gives it back, so a crashed holder never blocks the others.
HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES attributes, LONG initialCount, LONG maximumCount, LPCWSTR name);
// More than the maximum: ERROR_TOO_MANY_POSTS, nothing released.
BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LONG* previousCount);
constexpr DWORD ERROR_TOO_MANY_POSTS = 298;

BOOL CloseHandle(HANDLE handle);
BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE* target, DWORD access,
                     BOOL inherit, DWORD options);
HANDLE GetCurrentProcess();
constexpr DWORD DUPLICATE_SAME_ACCESS = 2;

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
// Wait-any (waitAll must be FALSE): the lowest signalled index wins.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID);
constexpr DWORD CREATE_SUSPENDED = 0x4;
constexpr int THREAD_PRIORITY_LOWEST = -2;
constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
constexpr int THREAD_PRIORITY_HIGHEST = 2;
// Starts a thread; its handle is signalled when the thread returns. Threads are never killed.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD flags, DWORD* threadId);
DWORD ResumeThread(HANDLE thread);
BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode);
DWORD GetThreadId(HANDLE thread);
