// The process's registry: the store of the current state directory, the open HKEY handles, the armed
// watches and the test hooks, all under one lock. The Windows-shaped calls (Registry.cpp) and the
// batch (RegistryBatch.cpp) are built on it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/linux/RegistryPath.h"
#include "platform/linux/RegistryStore.h"
#include "platform/linux/RegistryWatches.h"

namespace platform::registry {

// What an HKEY stands for once resolved.
struct OpenKey {
    KeyId id = 0;
    std::u16string path;  // folded full path
    REGSAM access = 0;    // what the handle was granted
    unsigned generation = 0;
};

class Registry {
public:
    // Built on first use and never destroyed, so static objects may close keys in their destructors
    // and the watcher thread never outlives it.
    static Registry& Instance();

    // Takes the lock and makes sure the store of the current state directory is open: a new state
    // directory (or a forked child) drops the old connection, every handle of it and every watch.
    LSTATUS Enter(std::unique_lock<std::recursive_mutex>& lock);
    // The lock alone, for what needs no store (closing a handle).
    std::unique_lock<std::recursive_mutex> Lock() { return std::unique_lock<std::recursive_mutex>(m_lock); }
    // Whether another thread holds the lock right now (never waits for it).
    bool LockedByAnotherThread()
    {
        if (!m_lock.try_lock()) return true;
        m_lock.unlock();
        return false;
    }
    Store& Db() { return m_store; }

    // The remaining members need the lock.
    LSTATUS Resolve(HKEY key, OpenKey& out);
    // Inside a write: the key may have gone since it was resolved (another process deleted it).
    LSTATUS StillThere(const OpenKey& key);
    // Follows `parts` from `start` as far as the keys exist: `found` components, ending at `at`.
    LSTATUS Walk(const OpenKey& start, const std::vector<std::u16string>& parts, std::size_t& found, OpenKey& at);
    // Creates parts[from..] below `at` inside a write, logging a sub-key change for each new key.
    LSTATUS CreateBelow(OpenKey& at, const std::vector<std::u16string>& parts, std::size_t from,
                        std::u16string_view keyClass, std::vector<Change>& changes);
    // Whether creating parts[found..] below `at` meets a denial of KEY_CREATE_SUB_KEY on a parent.
    bool CreationDenied(const OpenKey& at, const std::vector<std::u16string>& parts, std::size_t found) const;
    // Inside a write: walks `parts` from `start` and creates what is missing, the last key with
    // `keyClass`; `created` tells whether the last key is new.
    LSTATUS CreatePath(const OpenKey& start, const std::vector<std::u16string>& parts, std::u16string_view keyClass,
                       OpenKey& out, bool& created, std::vector<Change>& changes);
    HKEY AddHandle(OpenKey key);
    bool RemoveHandle(HKEY key);
    void Arm(Watch watch);
    LSTATUS ArmedSince(std::int64_t& seq) { return m_store.LastSequence(seq); }

    // What DenyAccess refused at this key (or above it).
    REGSAM DeniedAt(const std::u16string& path) const;
    // Whether a denial of `bit` lies at, above or below `path`: deleting a tree needs it nowhere.
    bool DeniedInTree(const std::u16string& path, REGSAM bit) const;
    void AddDenial(std::u16string path, REGSAM denied);
    void AddFault(unsigned nth, LSTATUS error);
    void ClearHooks();
    // The full folded path of a predefined key or handle, without touching the store.
    bool PathOf(HKEY key, std::u16string& path);

    // One counted write (the FailNthWrite hook sees it): `body(changes)` runs inside one transaction,
    // then the changes are logged in it, committed, and matched against this process's watches.
    template <typename Body>
    LSTATUS Write(Body&& body)
    {
        if (const LSTATUS fault = TakeFault(); fault != ERROR_SUCCESS) return fault;
        return WriteUncounted(body);
    }
    // The same for the registry's own housekeeping (hives created on first use).
    template <typename Body>
    LSTATUS WriteUncounted(Body&& body)
    {
        std::vector<Change> changes;
        {
            WriteTransaction transaction(m_store);
            LSTATUS rc = transaction.Status();
            if (rc == ERROR_SUCCESS) rc = body(changes);
            for (std::size_t i = 0; rc == ERROR_SUCCESS && i < changes.size(); ++i) {
                rc = m_store.LogChange(changes[i], m_pid);
            }
            if (rc == ERROR_SUCCESS) rc = transaction.Commit();
            if (rc != ERROR_SUCCESS) return rc;
        }
        // Inside a thread's transaction the watches hear of the changes when it commits.
        if (m_groupDepth > 0) {
            m_groupChanges.insert(m_groupChanges.end(), changes.begin(), changes.end());
        } else {
            m_watches.Dispatch(changes);
        }
        return ERROR_SUCCESS;
    }

    // A thread's calls made one transaction (Transaction.h); the caller holds the lock from Begin
    // to the end. Nested ones join the outermost.
    bool InGroup() const { return m_groupDepth > 0; }
    bool HasDenials() const { return !m_denials.empty(); }
    LSTATUS BeginGroup();
    LSTATUS CommitGroup();
    void RollbackGroup();

private:
    Registry() = default;
    LSTATUS TakeFault();
    LSTATUS ResolveRoot(HKEY key, OpenKey& out);
    LSTATUS EnsurePath(const OpenKey& start, const std::vector<std::u16string>& parts, OpenKey& out);
    void StartWatcher();
    void WatchLoop();

    // Recursive for the thread that holds a transaction (Transaction.h) across its calls.
    std::recursive_mutex m_lock;
    Store m_store;
    unsigned m_generation = 0;
    DWORD m_pid = 0;

    std::unordered_map<std::uintptr_t, OpenKey> m_handles;
    std::uintptr_t m_nextHandle = 0x1000;

    WatchList m_watches;
    int m_groupDepth = 0;
    std::vector<Change> m_groupChanges;
    bool m_watcherRunning = false;
    std::condition_variable_any m_watcherWake;

    struct Denial {
        std::u16string path;
        REGSAM denied;
    };
    std::vector<Denial> m_denials;
    std::uint64_t m_writes = 0;
    std::map<std::uint64_t, LSTATUS> m_faults;  // by the number of the write that fails
};

// The number of the last change that any process committed to the store. Reads made between two
// equal numbers all saw one and the same registry, however many calls they took.
LSTATUS LastChange(std::int64_t& seq);
// LastChange for a read to be kept under that number: 0 where ChangedBelow would give 0.
LSTATUS KeepableChange(std::int64_t& seq);
// Whether a change that any process committed after `since` concerned the key `subKey` of `root`
// or anything below it (a deletion above it counts); `last` becomes the number of the newest change.
// A log already trimmed beyond `since` counts as a change. So does everything while this process has
// access denials (a test's) or a transaction open (its changes may yet be dropped and their numbers
// come again); `last` is then 0, a number nothing may be kept under.
LSTATUS ChangedBelow(HKEY root, std::u16string_view subKey, std::int64_t since, bool& changed, std::int64_t& last);
// Whether a thread other than the caller holds the registry (in a call or a transaction) right now.
// FALSE when the caller holds it itself or nobody does.
bool HeldByAnotherThread();

}  // namespace platform::registry
