#include "platform/linux/RegistryStore.h"

#include <algorithm>
#include <cstring>

#include "platform/System.h"
#include "platform/linux/RegistryPath.h"
#include "platform/linux/StateFiles.h"

namespace platform::registry {
namespace {

// Another process's writer holds the lock for no longer than one transaction; this is far beyond it.
constexpr int kBusyTimeoutMs = 10000;
// The change log keeps this many entries; a watcher that fell further behind signals its watches.
constexpr std::int64_t kChangesKept = 4096;
constexpr int kSchemaVersion = 1;

const BYTE kNoBytes[1] = {0};

std::string FoldedBytes(std::u16string_view name)
{
    const std::u16string folded = Fold(name);
    std::string bytes;
    bytes.reserve(folded.size() * 2);
    for (char16_t c : folded) {
        bytes.push_back(static_cast<char>(c >> 8));
        bytes.push_back(static_cast<char>(c & 0xFF));
    }
    return bytes;
}

// UTF-16LE bytes, unit by unit, whatever the units are (lone surrogates, U+FEFF, U+FFFE).
std::string Utf16LeBytes(std::u16string_view text)
{
    std::string bytes(text.size() * 2, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        bytes[2 * i] = static_cast<char>(text[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<char>(text[i] >> 8);
    }
    return bytes;
}

std::u16string FromUtf16LeBytes(const void* data, int size)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::u16string text(static_cast<std::size_t>(size) / 2, u'\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        text[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
    return text;
}

LSTATUS FromSqlite(int rc, bool writing)
{
    switch (rc & 0xFF) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_SCHEMA: return ERROR_BADDB;
    case SQLITE_NOMEM:
    case SQLITE_TOOBIG: return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_CANTOPEN: return ERROR_CANTOPEN;
    default: return writing ? ERROR_CANTWRITE : ERROR_CANTREAD;
    }
}

ULONGLONG Now()
{
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    return (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

}  // namespace

// A cached statement for one use: bound, stepped, then reset when it goes out of scope.
class Store::Statement {
public:
    explicit Statement(sqlite3_stmt* stmt) : m_stmt(stmt) {}
    ~Statement()
    {
        if (m_stmt != nullptr) {
            sqlite3_reset(m_stmt);
            sqlite3_clear_bindings(m_stmt);
        }
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void Int(int index, std::int64_t value)
    {
        if (m_stmt != nullptr) sqlite3_bind_int64(m_stmt, index, value);
    }
    // Names and classes go in as blobs of their UTF-16LE bytes, never as UTF-16 text: SQLite takes a
    // leading U+FEFF or U+FFFE of UTF-16 text for a byte-order mark and drops it (swapping the rest
    // for U+FFFE), and as UTF-8 text it would replace U+FFFE and lone surrogates.
    void Name(int index, std::u16string_view name) { Blob(index, Utf16LeBytes(name)); }
    void Blob(int index, const void* data, std::size_t size)
    {
        if (m_stmt != nullptr) sqlite3_bind_blob64(m_stmt, index, size == 0 ? kNoBytes : data, size, SQLITE_TRANSIENT);
    }
    void Blob(int index, const std::string& bytes) { Blob(index, bytes.data(), bytes.size()); }
    int Step() { return sqlite3_step(m_stmt); }

    // A query that yields one row or none.
    LSTATUS Row(bool& found)
    {
        if (m_stmt == nullptr) return ERROR_CANTREAD;
        const int rc = Step();
        found = rc == SQLITE_ROW;
        return rc == SQLITE_ROW || rc == SQLITE_DONE ? ERROR_SUCCESS : FromSqlite(rc, false);
    }
    // The same where a missing row is the given error.
    LSTATUS Row(LSTATUS missing)
    {
        bool found = false;
        const LSTATUS rc = Row(found);
        return rc != ERROR_SUCCESS ? rc : found ? ERROR_SUCCESS : missing;
    }
    // A query's next row in a loop: true while rows come; `rc` holds the failure that ended it.
    bool Next(LSTATUS& rc)
    {
        bool found = false;
        rc = Row(found);
        return rc == ERROR_SUCCESS && found;
    }
    // A change.
    LSTATUS Done()
    {
        if (m_stmt == nullptr) return ERROR_CANTWRITE;
        const int rc = Step();
        return rc == SQLITE_DONE ? ERROR_SUCCESS : FromSqlite(rc, true);
    }

    std::int64_t IntAt(int column) { return sqlite3_column_int64(m_stmt, column); }
    bool NullAt(int column) { return sqlite3_column_type(m_stmt, column) == SQLITE_NULL; }
    // A name or class as stored: a blob of UTF-16LE bytes, or UTF-16 text in rows written before
    // names were blobs (the same units, read as they were written).
    std::u16string NameAt(int column)
    {
        if (sqlite3_column_type(m_stmt, column) == SQLITE_BLOB) {
            const void* data = sqlite3_column_blob(m_stmt, column);
            return data == nullptr ? std::u16string() : FromUtf16LeBytes(data, sqlite3_column_bytes(m_stmt, column));
        }
        const void* text = sqlite3_column_text16(m_stmt, column);
        const int bytes = sqlite3_column_bytes16(m_stmt, column);
        if (text == nullptr) return std::u16string();
        return std::u16string(static_cast<const char16_t*>(text), static_cast<std::size_t>(bytes) / 2);
    }
    std::vector<BYTE> BlobAt(int column)
    {
        const void* data = sqlite3_column_blob(m_stmt, column);
        const int size = sqlite3_column_bytes(m_stmt, column);
        if (data == nullptr || size <= 0) return {};
        const auto* bytes = static_cast<const BYTE*>(data);
        return std::vector<BYTE>(bytes, bytes + size);
    }
    std::string BytesAt(int column)
    {
        const void* data = sqlite3_column_blob(m_stmt, column);
        const int size = sqlite3_column_bytes(m_stmt, column);
        return data == nullptr ? std::string() : std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
    }
    std::u16string PathAt(int column)
    {
        const void* data = sqlite3_column_blob(m_stmt, column);
        const int size = sqlite3_column_bytes(m_stmt, column);
        return data == nullptr ? std::u16string() : FromUtf16LeBytes(data, size);
    }
    // Columns id, name, class, written.
    KeyRecord KeyAt() { return {IntAt(0), NameAt(1), NameAt(2), static_cast<ULONGLONG>(IntAt(3))}; }
    // Columns name, type, data.
    ValueRecord ValueAt() { return {NameAt(0), static_cast<DWORD>(IntAt(1)), BlobAt(2)}; }

private:
    sqlite3_stmt* m_stmt;
};

Store::~Store() { Close(); }

sqlite3_stmt* Store::Prepare(const char* sql)
{
    if (m_db == nullptr) return nullptr;
    auto it = m_statements.find(sql);
    if (it != m_statements.end()) return it->second;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return nullptr;
    }
    m_statements.emplace(sql, stmt);
    return stmt;
}

LSTATUS Store::Exec(const char* sql, bool writing)
{
    const int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
    return rc == SQLITE_OK ? ERROR_SUCCESS : FromSqlite(rc, writing);
}

LSTATUS Store::Open(const std::string& file)
{
    Close();
    // Created private before the engine sees it, which would otherwise create it by the umask.
    statefiles::MakePrivateDatabase(file);
    const int rc = sqlite3_open_v2(file.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        const LSTATUS error = m_db != nullptr ? FromSqlite(sqlite3_errcode(m_db), true) : ERROR_CANTOPEN;
        Close();
        return error == ERROR_CANTWRITE ? ERROR_CANTOPEN : error;
    }
    sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
    const LSTATUS error = CreateSchema();
    if (error != ERROR_SUCCESS) Close();
    return error;
}

LSTATUS Store::CreateSchema()
{
    // Names and classes are blobs of UTF-16LE bytes, so every name comes back unit for unit. Files
    // written before that hold them as UTF-16 text (the encoding below, which takes effect only while
    // a file is still empty), which reads back just as well; nothing compares or orders by name (the
    // folded blob does that), so both forms live side by side and no file needs rewriting.
    // Synchronous FULL: a committed change survives a crash of the machine, not only of the process.
    LSTATUS rc = Exec("PRAGMA encoding = 'UTF-16le'", true);
    if (rc == ERROR_SUCCESS) rc = Exec("PRAGMA journal_mode = WAL", true);
    if (rc == ERROR_SUCCESS) rc = Exec("PRAGMA synchronous = FULL", true);
    if (rc != ERROR_SUCCESS) return rc;
    if ((rc = Begin()) != ERROR_SUCCESS) return rc;
    rc = Exec("CREATE TABLE IF NOT EXISTS keys("
              " id INTEGER PRIMARY KEY AUTOINCREMENT,"
              " parent INTEGER NOT NULL,"
              " name TEXT NOT NULL,"
              " folded BLOB NOT NULL,"
              " class TEXT NOT NULL DEFAULT '',"
              " written INTEGER NOT NULL,"
              " UNIQUE(parent, folded));"
              "CREATE TABLE IF NOT EXISTS vals("
              " id INTEGER PRIMARY KEY,"
              " key INTEGER NOT NULL,"
              " name TEXT NOT NULL,"
              " folded BLOB NOT NULL,"
              " type INTEGER NOT NULL,"
              " data BLOB NOT NULL,"
              " UNIQUE(key, folded));"
              "CREATE TABLE IF NOT EXISTS changes("
              " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
              " pid INTEGER NOT NULL,"
              " kind INTEGER NOT NULL,"
              " path BLOB NOT NULL);"
              // Values enumerate by row id within their key. Files made before this index existed
              // get it here when first opened; it adds nothing older builds would not read or keep.
              "CREATE INDEX IF NOT EXISTS vals_order ON vals(key, id);",
              true);
    std::int64_t version = 0;
    if (rc == ERROR_SUCCESS) {
        Statement s(Prepare("PRAGMA user_version"));
        rc = s.Row(ERROR_CANTREAD);
        if (rc == ERROR_SUCCESS) version = s.IntAt(0);
    }
    if (rc == ERROR_SUCCESS && version > kSchemaVersion) rc = ERROR_BADDB;  // written by a newer build
    if (rc == ERROR_SUCCESS && version == 0) {
        rc = Exec("PRAGMA user_version = 1", true);
        for (auto [id, name] : {std::pair<KeyId, std::u16string_view>{kMachineKey, u"HKEY_LOCAL_MACHINE"},
                                std::pair<KeyId, std::u16string_view>{kUsersKey, u"HKEY_USERS"}}) {
            if (rc != ERROR_SUCCESS) break;
            Statement s(Prepare("INSERT OR IGNORE INTO keys(id, parent, name, folded, written) VALUES(?, 0, ?, ?, ?)"));
            s.Int(1, id);
            s.Name(2, name);
            s.Blob(3, FoldedBytes(name));
            s.Int(4, static_cast<std::int64_t>(Now()));
            rc = s.Done();
        }
    }
    if (rc == ERROR_SUCCESS) rc = Commit();
    if (rc != ERROR_SUCCESS) Rollback();
    return rc;
}

void Store::Close()
{
    for (auto& [sql, stmt] : m_statements) sqlite3_finalize(stmt);
    m_statements.clear();
    m_keyCursors.clear();
    m_valueCursors.clear();
    m_depth = 0;
    if (m_db != nullptr) sqlite3_close_v2(m_db);
    m_db = nullptr;
}

void Store::Abandon()
{
    m_statements.clear();
    m_keyCursors.clear();
    m_valueCursors.clear();
    m_depth = 0;
    m_db = nullptr;
}

LSTATUS Store::Begin()
{
    if (m_db == nullptr) return ERROR_CANTOPEN;
    const LSTATUS rc = Exec(m_depth == 0 ? "BEGIN IMMEDIATE" : "SAVEPOINT nested", true);
    if (rc == ERROR_SUCCESS) ++m_depth;
    return rc;
}

LSTATUS Store::Commit()
{
    const LSTATUS rc = Exec(m_depth > 1 ? "RELEASE nested" : "COMMIT", true);
    if (rc == ERROR_SUCCESS && m_depth > 0) --m_depth;
    return rc;
}

void Store::Rollback()
{
    if (m_depth == 0) return;
    --m_depth;
    if (m_db == nullptr || sqlite3_get_autocommit(m_db) != 0) {
        m_depth = 0;  // an error already ended the whole transaction
        return;
    }
    if (m_depth == 0) {
        Exec("ROLLBACK", true);
    } else {
        Exec("ROLLBACK TO nested", true);
        Exec("RELEASE nested", true);
    }
}

LSTATUS Store::KeyExists(KeyId id, bool& exists)
{
    Statement s(Prepare("SELECT 1 FROM keys WHERE id = ?"));
    s.Int(1, id);
    return s.Row(exists);
}

LSTATUS Store::NameOf(KeyId id, std::u16string& name)
{
    Statement s(Prepare("SELECT name FROM keys WHERE id = ?"));
    s.Int(1, id);
    const LSTATUS rc = s.Row(ERROR_KEY_DELETED);
    if (rc == ERROR_SUCCESS) name = s.NameAt(0);
    return rc;
}

LSTATUS Store::FindChild(KeyId parent, std::u16string_view name, KeyId& child)
{
    Statement s(Prepare("SELECT id FROM keys WHERE parent = ? AND folded = ?"));
    s.Int(1, parent);
    s.Blob(2, FoldedBytes(name));
    const LSTATUS rc = s.Row(ERROR_FILE_NOT_FOUND);
    if (rc == ERROR_SUCCESS) child = s.IntAt(0);
    return rc;
}

Store::Cursor* Store::CursorFor(std::vector<Cursor>& cursors, KeyId key, DWORD index)
{
    for (auto it = cursors.begin(); it != cursors.end(); ++it) {
        if (it->key != key) continue;
        if (index != it->index && index != it->index + 1) return nullptr;
        std::rotate(cursors.begin(), it, it + 1);  // the most recent first
        return &cursors.front();
    }
    return nullptr;
}

void Store::Remember(std::vector<Cursor>& cursors, Cursor cursor)
{
    std::erase_if(cursors, [&](const Cursor& c) { return c.key == cursor.key; });
    if (cursors.size() >= kCursorsKept) cursors.pop_back();
    cursors.insert(cursors.begin(), std::move(cursor));
}

void Store::Forget(std::vector<Cursor>& cursors, KeyId key)
{
    std::erase_if(cursors, [&](const Cursor& c) { return c.key == key; });
}

LSTATUS Store::ChildAt(KeyId parent, DWORD index, KeyRecord& child)
{
    // The next index (or the same again, after a buffer that was too small) continues from the name
    // where the last call stopped, through the (parent, folded) index; any other index counts rows.
    // Across inserts and deletes between the calls, a walk by rising index still meets every key that
    // was there throughout, once and in order.
    const Cursor* cursor = CursorFor(m_keyCursors, parent, index);
    const char* sql = cursor == nullptr
        ? "SELECT id, name, class, written, folded FROM keys WHERE parent = ? ORDER BY folded LIMIT 1 OFFSET ?"
        : index == cursor->index
        ? "SELECT id, name, class, written, folded FROM keys WHERE parent = ? AND folded >= ? ORDER BY folded LIMIT 1"
        : "SELECT id, name, class, written, folded FROM keys WHERE parent = ? AND folded > ? ORDER BY folded LIMIT 1";
    Statement s(Prepare(sql));
    s.Int(1, parent);
    if (cursor == nullptr) {
        s.Int(2, index);
    } else {
        s.Blob(2, cursor->folded);
    }
    const LSTATUS rc = s.Row(ERROR_NO_MORE_ITEMS);
    if (rc != ERROR_SUCCESS) {
        Forget(m_keyCursors, parent);
        return rc;
    }
    child = s.KeyAt();
    Remember(m_keyCursors, {parent, index, s.BytesAt(4), 0});
    return ERROR_SUCCESS;
}

LSTATUS Store::Children(KeyId parent, std::vector<KeyRecord>& children)
{
    children.clear();
    Statement s(Prepare("SELECT id, name, class, written FROM keys WHERE parent = ? ORDER BY folded"));
    s.Int(1, parent);
    LSTATUS rc = ERROR_SUCCESS;
    while (s.Next(rc)) children.push_back(s.KeyAt());
    return rc;
}

LSTATUS Store::Values(KeyId key, std::vector<ValueRecord>& values)
{
    values.clear();
    Statement s(Prepare("SELECT name, type, data FROM vals WHERE key = ? ORDER BY id"));
    s.Int(1, key);
    LSTATUS rc = ERROR_SUCCESS;
    while (s.Next(rc)) values.push_back(s.ValueAt());
    return rc;
}

LSTATUS Store::ChildrenWithValues(KeyId parent, std::vector<std::pair<KeyRecord, std::vector<ValueRecord>>>& children)
{
    children.clear();
    Statement s(Prepare("SELECT keys.id, keys.name, keys.class, keys.written, vals.name, vals.type, vals.data"
                        " FROM keys LEFT JOIN vals ON vals.key = keys.id WHERE keys.parent = ?"
                        " ORDER BY keys.folded, vals.id"));
    s.Int(1, parent);
    LSTATUS rc = ERROR_SUCCESS;
    while (s.Next(rc)) {
        if (children.empty() || children.back().first.id != s.IntAt(0)) children.emplace_back(s.KeyAt(), std::vector<ValueRecord>());
        if (!s.NullAt(4)) children.back().second.push_back({s.NameAt(4), static_cast<DWORD>(s.IntAt(5)), s.BlobAt(6)});
    }
    return rc;
}

LSTATUS Store::HasChildren(KeyId id, bool& any)
{
    Statement s(Prepare("SELECT 1 FROM keys WHERE parent = ? LIMIT 1"));
    s.Int(1, id);
    return s.Row(any);
}

LSTATUS Store::GetValue(KeyId key, std::u16string_view name, ValueRecord& value)
{
    Statement s(Prepare("SELECT name, type, data FROM vals WHERE key = ? AND folded = ?"));
    s.Int(1, key);
    s.Blob(2, FoldedBytes(name));
    const LSTATUS rc = s.Row(ERROR_FILE_NOT_FOUND);
    if (rc == ERROR_SUCCESS) value = s.ValueAt();
    return rc;
}

LSTATUS Store::ValueAt(KeyId key, DWORD index, ValueRecord& value)
{
    // As ChildAt, in the order the values were first written (their row ids, through vals_order).
    const Cursor* cursor = CursorFor(m_valueCursors, key, index);
    const char* sql = cursor == nullptr
        ? "SELECT name, type, data, id FROM vals WHERE key = ? ORDER BY id LIMIT 1 OFFSET ?"
        : index == cursor->index ? "SELECT name, type, data, id FROM vals WHERE key = ? AND id >= ? ORDER BY id LIMIT 1"
                                 : "SELECT name, type, data, id FROM vals WHERE key = ? AND id > ? ORDER BY id LIMIT 1";
    Statement s(Prepare(sql));
    s.Int(1, key);
    s.Int(2, cursor == nullptr ? static_cast<std::int64_t>(index) : cursor->id);
    const LSTATUS rc = s.Row(ERROR_NO_MORE_ITEMS);
    if (rc != ERROR_SUCCESS) {
        Forget(m_valueCursors, key);
        return rc;
    }
    value = s.ValueAt();
    Remember(m_valueCursors, {key, index, {}, s.IntAt(3)});
    return ERROR_SUCCESS;
}

LSTATUS Store::Counts(KeyId key, KeyCounts& counts)
{
    {
        Statement s(Prepare("SELECT class, written FROM keys WHERE id = ?"));
        s.Int(1, key);
        if (const LSTATUS rc = s.Row(ERROR_KEY_DELETED); rc != ERROR_SUCCESS) return rc;
        counts.keyClass = s.NameAt(0);
        counts.written = static_cast<ULONGLONG>(s.IntAt(1));
    }
    {
        // The folded blob has two bytes per UTF-16 unit of the name, as the class cast to a blob has.
        Statement s(Prepare("SELECT count(*), coalesce(max(length(folded)), 0) / 2,"
                            " coalesce(max(length(CAST(class AS BLOB))), 0) / 2 FROM keys WHERE parent = ?"));
        s.Int(1, key);
        if (const LSTATUS rc = s.Row(ERROR_CANTREAD); rc != ERROR_SUCCESS) return rc;
        counts.subKeys = static_cast<DWORD>(s.IntAt(0));
        counts.maxSubKeyLen = static_cast<DWORD>(s.IntAt(1));
        counts.maxClassLen = static_cast<DWORD>(s.IntAt(2));
    }
    Statement s(Prepare("SELECT count(*), coalesce(max(length(folded)), 0) / 2, coalesce(max(length(data)), 0)"
                        " FROM vals WHERE key = ?"));
    s.Int(1, key);
    if (const LSTATUS rc = s.Row(ERROR_CANTREAD); rc != ERROR_SUCCESS) return rc;
    counts.values = static_cast<DWORD>(s.IntAt(0));
    counts.maxValueNameLen = static_cast<DWORD>(s.IntAt(1));
    counts.maxValueLen = static_cast<DWORD>(s.IntAt(2));
    return ERROR_SUCCESS;
}

LSTATUS Store::LastSequence(std::int64_t& seq)
{
    Statement s(Prepare("SELECT coalesce(max(seq), 0) FROM changes"));
    const LSTATUS rc = s.Row(ERROR_CANTREAD);
    if (rc == ERROR_SUCCESS) seq = s.IntAt(0);
    return rc;
}

LSTATUS Store::ChangesAfter(std::int64_t seq, std::vector<LoggedChange>& changes, bool& gap)
{
    changes.clear();
    gap = false;
    {
        Statement s(Prepare("SELECT min(seq) FROM changes"));
        if (const LSTATUS rc = s.Row(ERROR_CANTREAD); rc != ERROR_SUCCESS) return rc;
        if (!s.NullAt(0)) gap = s.IntAt(0) > seq + 1;
    }
    Statement s(Prepare("SELECT seq, pid, kind, path FROM changes WHERE seq > ? ORDER BY seq"));
    s.Int(1, seq);
    LSTATUS rc = ERROR_SUCCESS;
    while (s.Next(rc)) {
        changes.push_back(
            {s.IntAt(0), static_cast<DWORD>(s.IntAt(1)), Change{static_cast<ChangeKind>(s.IntAt(2)), s.PathAt(3)}});
    }
    return rc;
}

LSTATUS Store::AddChild(KeyId parent, std::u16string_view name, std::u16string_view keyClass, KeyId& child)
{
    {
        Statement s(Prepare("INSERT INTO keys(parent, name, folded, class, written) VALUES(?, ?, ?, ?, ?)"));
        s.Int(1, parent);
        s.Name(2, name);
        s.Blob(3, FoldedBytes(name));
        s.Name(4, keyClass);
        s.Int(5, static_cast<std::int64_t>(Now()));
        if (const LSTATUS rc = s.Done(); rc != ERROR_SUCCESS) return rc;
    }
    child = sqlite3_last_insert_rowid(m_db);
    return Touch(parent);
}

LSTATUS Store::PutValue(KeyId key, std::u16string_view name, DWORD type, const BYTE* data, std::size_t size)
{
    {
        Statement s(Prepare("INSERT INTO vals(key, name, folded, type, data) VALUES(?, ?, ?, ?, ?)"
                            " ON CONFLICT(key, folded) DO UPDATE SET type = excluded.type, data = excluded.data"));
        s.Int(1, key);
        s.Name(2, name);
        s.Blob(3, FoldedBytes(name));
        s.Int(4, type);
        s.Blob(5, data, size);
        if (const LSTATUS rc = s.Done(); rc != ERROR_SUCCESS) return rc;
    }
    return Touch(key);
}

LSTATUS Store::RemoveValue(KeyId key, std::u16string_view name)
{
    {
        Statement s(Prepare("DELETE FROM vals WHERE key = ? AND folded = ?"));
        s.Int(1, key);
        s.Blob(2, FoldedBytes(name));
        if (const LSTATUS rc = s.Done(); rc != ERROR_SUCCESS) return rc;
    }
    if (sqlite3_changes(m_db) == 0) return ERROR_FILE_NOT_FOUND;
    return Touch(key);
}

LSTATUS Store::RemoveValues(KeyId key, bool& removedAny)
{
    {
        Statement s(Prepare("DELETE FROM vals WHERE key = ?"));
        s.Int(1, key);
        if (const LSTATUS rc = s.Done(); rc != ERROR_SUCCESS) return rc;
    }
    removedAny = sqlite3_changes(m_db) > 0;
    return removedAny ? Touch(key) : ERROR_SUCCESS;
}

LSTATUS Store::RemoveTree(KeyId key)
{
    static const char* const kSteps[] = {
        "WITH RECURSIVE tree(id) AS (SELECT ? UNION ALL SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id)"
        " DELETE FROM vals WHERE key IN tree",
        "WITH RECURSIVE tree(id) AS (SELECT ? UNION ALL SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id)"
        " DELETE FROM keys WHERE id IN tree",
    };
    KeyId parent = 0;
    {
        Statement s(Prepare("SELECT parent FROM keys WHERE id = ?"));
        s.Int(1, key);
        if (const LSTATUS rc = s.Row(ERROR_KEY_DELETED); rc != ERROR_SUCCESS) return rc;
        parent = s.IntAt(0);
    }
    for (const char* sql : kSteps) {
        Statement s(Prepare(sql));
        s.Int(1, key);
        if (const LSTATUS rc = s.Done(); rc != ERROR_SUCCESS) return rc;
    }
    return parent != 0 ? Touch(parent) : ERROR_SUCCESS;
}

LSTATUS Store::Touch(KeyId key)
{
    Statement s(Prepare("UPDATE keys SET written = ? WHERE id = ?"));
    s.Int(1, static_cast<std::int64_t>(Now()));
    s.Int(2, key);
    return s.Done();
}

LSTATUS Store::LogChange(const Change& change, DWORD pid)
{
    {
        Statement s(Prepare("INSERT INTO changes(pid, kind, path) VALUES(?, ?, ?)"));
        s.Int(1, pid);
        s.Int(2, static_cast<std::int64_t>(change.kind));
        s.Blob(3, Utf16LeBytes(change.path));
        if (const LSTATUS rc = s.Done(); rc != ERROR_SUCCESS) return rc;
    }
    const std::int64_t seq = sqlite3_last_insert_rowid(m_db);
    if (seq % 256 != 0) return ERROR_SUCCESS;
    Statement s(Prepare("DELETE FROM changes WHERE seq <= ?"));
    s.Int(1, seq - kChangesKept);
    return s.Done();
}

}  // namespace platform::registry
