/*
 * Ties open keys, watches and test hooks to the store of the current state directory and process.
 * A call that needs the store goes through Enter first, which takes the lock and reopens the store
 * when the directory or process has changed; Resolve then turns an HKEY into a store id with a
 * folded path. Walk follows a path from there and CreateBelow adds what is missing, collecting the
 * changes to be logged in the same transaction. A detached thread polls that log for the armed
 * watches, and the functions at the end use it to tell whether a key changed since a given number.
 */
#include "platform/linux/RegistryState.h"

#include <unistd.h>

#include <chrono>
#include <new>
#include <system_error>
#include <thread>

#include "platform/System.h"
#include "platform/Text.h"

namespace platform::registry {
namespace {

// Other processes' changes reach a watch within this time.
constexpr auto kWatchPoll = std::chrono::milliseconds(25);

// Values of predefined keys and of handles must never meet.
constexpr std::uintptr_t kPredefinedFirst = 0x80000000u;
constexpr std::uintptr_t kPredefinedLast = 0x8000000Fu;

// Guards only the process-wide hive name. It is taken with or without the registry's lock held, so
// code under it must not take the registry's lock.
std::mutex g_hiveLock;

// Never destroyed, like the registry itself, so static objects may use HKEY_CURRENT_USER at exit.
std::u16string& ProcessHive()
{
    static std::u16string* hive = new std::u16string;
    return *hive;
}
thread_local std::u16string t_threadHive;

}  // namespace

Registry& Registry::Instance()
{
    alignas(Registry) static unsigned char storage[sizeof(Registry)];
    // Placement new into static storage means no destructor is ever run, and the local static
    // makes racing first callers build it once.
    static Registry* const instance = new (storage) Registry();
    return *instance;
}

// The lock is handed to the caller even when opening the store fails. Handles stay in the table
// across a change of directory; Resolve refuses those of an older generation.
LSTATUS Registry::Enter(std::unique_lock<std::recursive_mutex>& lock)
{
    lock = std::unique_lock<std::recursive_mutex>(m_lock);
    const unsigned generation = StateGeneration();
    const DWORD pid = GetCurrentProcessId();
    if (m_store.IsOpen() && generation == m_generation && pid == m_pid) return ERROR_SUCCESS;
    // Also taken on the first call, as m_pid starts at 0. After a failed open the generation and
    // pid already match, so the next call just tries again and leaves the watches alone.
    if (generation != m_generation || pid != m_pid) {
        // A forked child must not use (or close) the connection it inherited; the parent still does.
        // Nor has it the parent's watcher thread.
        if (pid != m_pid) {
            // Has to come before the Close below, which would otherwise act on the inherited
            // connection.
            m_store.Abandon();
            m_watcherRunning = false;
        }
        m_store.Close();
        m_watches.Clear();
        m_generation = generation;
        m_pid = pid;
    }
    return m_store.Open(StateDirectory() + "/registry.db");
}

// Takes the lock itself, and only for the handle table. It checks neither generation nor
// existence, so a handle whose key is deleted still gives its path.
bool Registry::PathOf(HKEY key, std::u16string& path)
{
    if (key == HKEY_LOCAL_MACHINE) {
        path = u"HKEY_LOCAL_MACHINE";
    } else if (key == HKEY_USERS) {
        path = u"HKEY_USERS";
    } else if (key == HKEY_CURRENT_USER) {
        path = ChildPath(u"HKEY_USERS", CurrentUserHive());
    } else if (key == HKEY_CLASSES_ROOT) {
        path = u"HKEY_LOCAL_MACHINE\\SOFTWARE\\CLASSES";
    } else {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        auto it = m_handles.find(reinterpret_cast<std::uintptr_t>(key));
        if (it == m_handles.end()) return false;
        path = it->second.path;
    }
    return true;
}

LSTATUS Registry::ResolveRoot(HKEY key, OpenKey& out)
{
    OpenKey machine{kMachineKey, u"HKEY_LOCAL_MACHINE", KEY_ALL_ACCESS, m_generation};
    OpenKey users{kUsersKey, u"HKEY_USERS", KEY_ALL_ACCESS, m_generation};
    std::vector<std::u16string> parts;
    if (key == HKEY_LOCAL_MACHINE) {
        out = machine;
    } else if (key == HKEY_USERS) {
        out = users;
    } else if (key == HKEY_CURRENT_USER) {
        // The user's hive is made on first use, as a logon would load it.
        const std::u16string hive = CurrentUserHive();
        if (const LSTATUS rc = SplitSubKey(hive, parts); rc != ERROR_SUCCESS) return rc;
        // The hive must be a direct child of HKEY_USERS; a name such as A\B splits in two and is
        // refused.
        if (parts.size() != 1) return ERROR_BAD_PATHNAME;
        if (const LSTATUS rc = EnsurePath(users, parts, out); rc != ERROR_SUCCESS) return rc;
    } else if (key == HKEY_CLASSES_ROOT) {
        parts = {u"SOFTWARE", u"Classes"};
        if (const LSTATUS rc = EnsurePath(machine, parts, out); rc != ERROR_SUCCESS) return rc;
    } else {
        return ERROR_INVALID_HANDLE;
    }
    // Comes last because denials are matched against the finished path.
    out.access = KEY_ALL_ACCESS & ~DeniedAt(out.path);
    return ERROR_SUCCESS;
}

LSTATUS Registry::EnsurePath(const OpenKey& start, const std::vector<std::u16string>& parts, OpenKey& out)
{
    std::size_t found = 0;
    // Walking first without a transaction keeps the usual case, where the path exists, free of any
    // write.
    if (const LSTATUS rc = Walk(start, parts, found, out); rc != ERROR_SUCCESS || found == parts.size()) return rc;
    return WriteUncounted([&](std::vector<Change>& changes) {
        // Another process may have made part of the path meanwhile: walk again inside the transaction.
        LSTATUS rc = Walk(start, parts, found, out);
        // Starts at the count from the second walk; if another process made everything, the loop
        // there does nothing and no change is logged.
        if (rc == ERROR_SUCCESS) rc = CreateBelow(out, parts, found, u"", changes);
        return rc;
    });
}

LSTATUS Registry::Resolve(HKEY key, OpenKey& out)
{
    const auto value = reinterpret_cast<std::uintptr_t>(key);
    if (value >= kPredefinedFirst && value <= kPredefinedLast) return ResolveRoot(key, out);
    auto it = m_handles.find(value);
    if (it == m_handles.end()) return ERROR_INVALID_HANDLE;
    // Tested before the store is asked, since the same id could belong to an unrelated key in the
    // new store.
    if (it->second.generation != m_generation) return ERROR_KEY_DELETED;  // opened in another state directory
    bool exists = false;
    if (const LSTATUS rc = m_store.KeyExists(it->second.id, exists); rc != ERROR_SUCCESS) return rc;
    if (!exists) return ERROR_KEY_DELETED;
    out = it->second;
    return ERROR_SUCCESS;
}

LSTATUS Registry::StillThere(const OpenKey& key)
{
    bool exists = false;
    if (const LSTATUS rc = m_store.KeyExists(key.id, exists); rc != ERROR_SUCCESS) return rc;
    return exists ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

LSTATUS Registry::Walk(const OpenKey& start, const std::vector<std::u16string>& parts, std::size_t& found,
                       OpenKey& at)
{
    at = start;
    found = 0;
    for (const std::u16string& part : parts) {
        KeyId child = 0;
        const LSTATUS rc = m_store.FindChild(at.id, part, child);
        // A missing component ends the walk with success, so callers must compare found with
        // parts.size(). For A\B\C with only A and B present, found is 2, at is B, and creation
        // starts at index 2.
        if (rc == ERROR_FILE_NOT_FOUND) break;
        if (rc != ERROR_SUCCESS) return rc;
        at.id = child;
        at.path = ChildPath(at.path, part);
        ++found;
    }
    return ERROR_SUCCESS;
}

LSTATUS Registry::CreateBelow(OpenKey& at, const std::vector<std::u16string>& parts, std::size_t from,
                              std::u16string_view keyClass, std::vector<Change>& changes)
{
    for (std::size_t i = from; i < parts.size(); ++i) {
        KeyId child = 0;
        const bool last = i + 1 == parts.size();
        // Keys made on the way to the last one get an empty class.
        if (const LSTATUS rc = m_store.AddChild(at.id, parts[i], last ? keyClass : u"", child); rc != ERROR_SUCCESS) {
            return rc;
        }
        // The change belongs to the parent, so it is recorded before at moves on. Creating X\Y
        // below S records S, then S\X.
        changes.push_back({ChangeKind::SubKeys, at.path});
        at.id = child;
        at.path = ChildPath(at.path, parts[i]);
    }
    return ERROR_SUCCESS;
}

bool Registry::CreationDenied(const OpenKey& at, const std::vector<std::u16string>& parts, std::size_t found) const
{
    std::u16string path = at.path;
    for (std::size_t i = found; i < parts.size(); ++i) {
        // Tests each parent that would receive a new key, including ones not created yet; the last
        // component itself receives none and is not tested.
        if ((DeniedAt(path) & KEY_CREATE_SUB_KEY) != 0) return true;
        path = ChildPath(path, parts[i]);
    }
    return false;
}

LSTATUS Registry::CreatePath(const OpenKey& start, const std::vector<std::u16string>& parts,
                             std::u16string_view keyClass, OpenKey& out, bool& created, std::vector<Change>& changes)
{
    created = false;
    std::size_t found = 0;
    LSTATUS rc = StillThere(start);
    if (rc == ERROR_SUCCESS) rc = Walk(start, parts, found, out);
    // A path that exists in full returns here with created false, its class untouched and no
    // denial consulted.
    if (rc != ERROR_SUCCESS || found == parts.size()) return rc;
    if (CreationDenied(out, parts, found)) return ERROR_ACCESS_DENIED;
    created = true;
    return CreateBelow(out, parts, found, keyClass, changes);
}

HKEY Registry::AddHandle(OpenKey key)
{
    std::uintptr_t value = m_nextHandle;
    m_nextHandle += 4;
    // Handles step by 4 from 0x1000 and jump over the predefined range: 0x80000000 becomes
    // 0x80000010, and the next is 0x80000014.
    if (value >= kPredefinedFirst && value <= kPredefinedLast) {
        value = kPredefinedLast + 1;
        m_nextHandle = value + 4;
    }
    key.generation = m_generation;
    m_handles.emplace(value, std::move(key));
    return reinterpret_cast<HKEY>(value);
}

// Needs no open store and ignores the generation, so handles from an earlier state directory can
// still be closed. Predefined keys are not in the table and give false.
bool Registry::RemoveHandle(HKEY key)
{
    const auto value = reinterpret_cast<std::uintptr_t>(key);
    if (m_handles.erase(value) == 0) return false;
    m_watches.DropOwner(value);
    return true;
}

void Registry::Arm(Watch watch)
{
    m_watches.Add(std::move(watch));
    StartWatcher();
}

void Registry::StartWatcher()
{
    if (m_watcherRunning) return;
    try {
        std::thread([this] { WatchLoop(); }).detach();
        // The caller's lock keeps the new thread waiting at its start, so it cannot clear this
        // flag before it is set here. If the thread cannot be made, the flag stays false.
        m_watcherRunning = true;
    } catch (const std::system_error&) {
        // No thread: this process's own changes still signal; other processes' ones are not seen
        // until a later arming starts the watcher.
    }
}

// Runs while watches are armed; it only reads the log, under the registry's lock, and ends on its own
// when nothing is left to watch or the process moved to another state directory.
void Registry::WatchLoop()
{
    std::unique_lock<std::recursive_mutex> lock(m_lock);
    std::vector<LoggedChange> changes;
    while (!m_watches.Empty() && m_store.IsOpen()) {
        if (StateGeneration() != m_generation) {
            m_watches.Clear();  // they watched a registry that this process no longer uses
            break;
        }
        bool gap = false;
        // A failed read is passed over and tried again after the next wait. m_pid is the number
        // this process's own changes are logged under.
        if (m_store.ChangesAfter(m_watches.OldestSince(), changes, gap) == ERROR_SUCCESS) {
            m_watches.DispatchLogged(changes, gap, m_pid);
        }
        // Releases the lock while waiting, so other threads can work between polls. This thread
        // must hold the recursive lock just once, or the wait would not free it.
        m_watcherWake.wait_for(lock, kWatchPoll);
    }
    // Still under the lock since the loop's last test, so an Arm that follows sees false and
    // starts a new thread.
    m_watcherRunning = false;
}

REGSAM Registry::DeniedAt(const std::u16string& path) const
{
    REGSAM denied = 0;
    for (const Denial& d : m_denials) {
        if (IsAtOrBelow(path, d.path)) denied |= d.denied;
    }
    return denied;
}

bool Registry::DeniedInTree(const std::u16string& path, REGSAM bit) const
{
    for (const Denial& d : m_denials) {
        // Looks both ways: a denial at S\A\B is met for S\A and for S\A\B\C, but not for S\C.
        if ((d.denied & bit) != 0 && (IsAtOrBelow(path, d.path) || IsAtOrBelow(d.path, path))) return true;
    }
    return false;
}

void Registry::AddDenial(std::u16string path, REGSAM denied)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_denials.push_back({std::move(path), denied});
}

void Registry::AddFault(unsigned nth, LSTATUS error)
{
    if (nth == 0) return;
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // Stored under an absolute number: after 7 counted writes, nth 2 makes write 9 fail. A nth of
    // 0 would name a write already past.
    m_faults[m_writes + nth] = error;
}

void Registry::ClearHooks()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_denials.clear();
    m_faults.clear();
}

// Counts the write whether or not it fails, and removes the fault, so it strikes once.
LSTATUS Registry::TakeFault()
{
    ++m_writes;
    auto it = m_faults.find(m_writes);
    if (it == m_faults.end()) return ERROR_SUCCESS;
    const LSTATUS error = it->second;
    m_faults.erase(it);
    return error;
}

// The thread's name wins over the process's. With neither set, a default is built from the user id
// and kept; user 1000 gives S-1-5-21-0-0-0-1000. Setting an empty name therefore returns to the
// next choice.
std::u16string CurrentUserHive()
{
    if (!t_threadHive.empty()) return t_threadHive;
    std::lock_guard<std::mutex> lock(g_hiveLock);
    if (ProcessHive().empty()) ProcessHive() = Utf8ToUtf16("S-1-5-21-0-0-0-" + std::to_string(getuid()));
    return ProcessHive();
}

void SetProcessUserHive(std::u16string hive)
{
    std::lock_guard<std::mutex> lock(g_hiveLock);
    ProcessHive() = std::move(hive);
}

void SetThreadUserHive(std::u16string hive) { t_threadHive = std::move(hive); }

// The key need not exist, as only its path is recorded. HKEY_CURRENT_USER is turned into the
// calling thread's hive now, so later hive changes do not move the denial.
void DenyAccess(HKEY root, std::u16string_view path, REGSAM denied)
{
    Registry& registry = Registry::Instance();
    std::u16string full;
    std::vector<std::u16string> parts;
    if (!registry.PathOf(root, full) || SplitSubKey(path, parts) != ERROR_SUCCESS) return;
    for (const std::u16string& part : parts) full = ChildPath(full, part);
    registry.AddDenial(std::move(full), denied);
}

LSTATUS LastChange(std::int64_t& seq)
{
    Registry& registry = Registry::Instance();
    std::unique_lock<std::recursive_mutex> lock;
    if (const LSTATUS rc = registry.Enter(lock); rc != ERROR_SUCCESS) return rc;
    return registry.ArmedSince(seq);
}

LSTATUS KeepableChange(std::int64_t& seq)
{
    Registry& registry = Registry::Instance();
    std::unique_lock<std::recursive_mutex> lock;
    if (const LSTATUS rc = registry.Enter(lock); rc != ERROR_SUCCESS) return rc;
    seq = 0;
    if (registry.InGroup() || registry.HasDenials()) return ERROR_SUCCESS;
    return registry.ArmedSince(seq);
}

LSTATUS ChangedBelow(HKEY root, std::u16string_view subKey, std::int64_t since, bool& changed, std::int64_t& last)
{
    changed = false;
    last = since;
    Registry& registry = Registry::Instance();
    std::u16string path;
    std::vector<std::u16string> parts;
    if (!registry.PathOf(root, path)) return ERROR_INVALID_HANDLE;
    if (const LSTATUS rc = SplitSubKey(subKey, parts); rc != ERROR_SUCCESS) return rc;
    for (const std::u16string& part : parts) path = ChildPath(path, part);
    std::unique_lock<std::recursive_mutex> lock;
    if (const LSTATUS rc = registry.Enter(lock); rc != ERROR_SUCCESS) return rc;
    if (registry.InGroup() || registry.HasDenials()) {
        changed = true;
        last = 0;
        return ERROR_SUCCESS;
    }
    std::int64_t newest = 0;
    if (const LSTATUS rc = registry.ArmedSince(newest); rc != ERROR_SUCCESS) return rc;
    if (newest == since) return ERROR_SUCCESS;  // nothing at all since
    std::vector<LoggedChange> changes;
    bool gap = false;
    if (const LSTATUS rc = registry.Db().ChangesAfter(since, changes, gap); rc != ERROR_SUCCESS) return rc;
    // Trimmed entries might have concerned this key, so a gap counts as a change.
    changed = gap;
    for (const LoggedChange& c : changes) {
        // Advances past unrelated entries too, so that a caller passing last back as since does
        // not read them again.
        last = c.seq;
        // Deleting HKEY_USERS\A affects HKEY_USERS\A\B, whereas a sub-key change logged at
        // HKEY_USERS\A does not.
        if (IsAtOrBelow(c.change.path, path) || (c.change.kind == ChangeKind::Deleted && IsAtOrBelow(path, c.change.path))) {
            changed = true;
        }
    }
    return ERROR_SUCCESS;
}

bool HeldByAnotherThread() { return Registry::Instance().LockedByAnotherThread(); }

void FailNthWrite(unsigned nth, LSTATUS error) { Registry::Instance().AddFault(nth, error); }

// Drops denials and pending faults; hive names set for the process or a thread stay.
void ClearTestHooks() { Registry::Instance().ClearHooks(); }

}  // namespace platform::registry
