// The registry's SQLite database: keys, values and the change log, in one file shared by every process
// using the state directory. The database runs in WAL mode with a busy timeout, so readers never block
// and writers of several processes take turns; every change happens between Begin and Commit.
//
// Keys have ids that are never reused (AUTOINCREMENT), so a handle that names a deleted key can tell.
// Names are kept exactly as given (blobs of their UTF-16LE bytes) and compared through their folded
// form (a UTF-16 big-endian blob of the upper-cased name, whose byte order is the order of
// platform::CompareNoCase): sub-keys enumerate in that name order, values in the order they were
// first written.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Registry.h"

namespace platform::registry {

using KeyId = std::int64_t;
constexpr KeyId kMachineKey = 1;  // HKEY_LOCAL_MACHINE
constexpr KeyId kUsersKey = 2;    // HKEY_USERS

struct KeyRecord {
    KeyId id = 0;
    std::u16string name;
    std::u16string keyClass;
    ULONGLONG written = 0;  // FILETIME of the last change
};

struct ValueRecord {
    std::u16string name;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

struct KeyCounts {
    DWORD subKeys = 0;
    DWORD maxSubKeyLen = 0;  // characters, no NUL
    DWORD maxClassLen = 0;
    DWORD values = 0;
    DWORD maxValueNameLen = 0;
    DWORD maxValueLen = 0;  // bytes
    std::u16string keyClass;
    ULONGLONG written = 0;
};

// What a change did, in the terms of the watches. A key created or deleted is a sub-key change of its
// parent; a key deleted is also a deletion of itself and everything below it.
enum class ChangeKind : std::int64_t {
    SubKeys = REG_NOTIFY_CHANGE_NAME,
    Values = REG_NOTIFY_CHANGE_LAST_SET,
    Deleted = 0x100,
};

struct Change {
    ChangeKind kind;
    std::u16string path;  // folded full path of the key concerned
};

struct LoggedChange {
    std::int64_t seq = 0;
    DWORD pid = 0;  // the writing process
    Change change;
};

class Store {
public:
    Store() = default;
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    LSTATUS Open(const std::string& file);
    void Close();
    // Forgets the connection without closing it: a forked child's copy belongs to the parent.
    void Abandon();
    bool IsOpen() const { return m_db != nullptr; }

    LSTATUS KeyExists(KeyId id, bool& exists);
    LSTATUS NameOf(KeyId id, std::u16string& name);  // ERROR_KEY_DELETED
    LSTATUS FindChild(KeyId parent, std::u16string_view name, KeyId& child);  // ERROR_FILE_NOT_FOUND
    LSTATUS ChildAt(KeyId parent, DWORD index, KeyRecord& child);            // ERROR_NO_MORE_ITEMS
    LSTATUS Children(KeyId parent, std::vector<KeyRecord>& children);
    LSTATUS HasChildren(KeyId id, bool& any);
    LSTATUS Values(KeyId key, std::vector<ValueRecord>& values);
    // The children in name order, each with its values in their order.
    LSTATUS ChildrenWithValues(KeyId parent, std::vector<std::pair<KeyRecord, std::vector<ValueRecord>>>& children);
    LSTATUS GetValue(KeyId key, std::u16string_view name, ValueRecord& value);  // ERROR_FILE_NOT_FOUND
    LSTATUS ValueAt(KeyId key, DWORD index, ValueRecord& value);               // ERROR_NO_MORE_ITEMS
    LSTATUS Counts(KeyId key, KeyCounts& counts);
    LSTATUS LastSequence(std::int64_t& seq);
    // The logged changes after `seq`; `gap` when some of them were already trimmed from the log.
    LSTATUS ChangesAfter(std::int64_t seq, std::vector<LoggedChange>& changes, bool& gap);

    // BEGIN IMMEDIATE: takes the write lock at once (waiting up to the busy timeout), so a transaction
    // never fails half-way for another process's writer. Inside a transaction, a savepoint: the inner
    // part commits into the outer one, or rolls back alone.
    LSTATUS Begin();
    LSTATUS Commit();
    void Rollback();

    LSTATUS AddChild(KeyId parent, std::u16string_view name, std::u16string_view keyClass, KeyId& child);
    // Overwriting keeps the value's place in the enumeration and the case of its first name.
    LSTATUS PutValue(KeyId key, std::u16string_view name, DWORD type, const BYTE* data, std::size_t size);
    LSTATUS RemoveValue(KeyId key, std::u16string_view name);  // ERROR_FILE_NOT_FOUND
    LSTATUS RemoveValues(KeyId key, bool& removedAny);
    LSTATUS RemoveTree(KeyId key);  // the key and everything below it
    LSTATUS Touch(KeyId key);
    LSTATUS LogChange(const Change& change, DWORD pid);

private:
    class Statement;
    // Where the last enumeration of a key stopped: the index it answered and that row's folded name
    // (sub-keys) or row id (values).
    struct Cursor {
        KeyId key = 0;
        DWORD index = 0;
        std::string folded;
        std::int64_t id = 0;
    };
    // Enough for the walks one process nests (a key's sub-keys, each one's values, ...).
    static constexpr std::size_t kCursorsKept = 16;
    // The key's cursor when `index` is its index or the next one.
    static Cursor* CursorFor(std::vector<Cursor>& cursors, KeyId key, DWORD index);
    static void Remember(std::vector<Cursor>& cursors, Cursor cursor);
    static void Forget(std::vector<Cursor>& cursors, KeyId key);

    sqlite3_stmt* Prepare(const char* sql);
    LSTATUS Exec(const char* sql, bool writing);
    LSTATUS CreateSchema();

    sqlite3* m_db = nullptr;
    int m_depth = 0;  // open transactions and savepoints
    std::map<std::string, sqlite3_stmt*> m_statements;
    std::vector<Cursor> m_keyCursors;
    std::vector<Cursor> m_valueCursors;
};

// Begin in the constructor, Rollback in the destructor unless committed.
class WriteTransaction {
public:
    explicit WriteTransaction(Store& store) : m_store(store), m_status(store.Begin()) {}
    ~WriteTransaction()
    {
        if (m_status == ERROR_SUCCESS && !m_committed) m_store.Rollback();
    }
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;
    LSTATUS Status() const { return m_status; }
    LSTATUS Commit()
    {
        const LSTATUS rc = m_store.Commit();
        m_committed = rc == ERROR_SUCCESS;
        return rc;
    }

private:
    Store& m_store;
    LSTATUS m_status;
    bool m_committed = false;
};

}  // namespace platform::registry
