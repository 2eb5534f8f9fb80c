// The registry: HKEY_LOCAL_MACHINE, HKEY_USERS (one hive per user) and HKEY_CURRENT_USER (the caller's
// hive) kept in one SQLite database in the state directory. Keys and value names are case-insensitive
// and case-preserving; values are typed raw bytes (REG_SZ is UTF-16LE with its NUL). Every write is one
// transaction. Change notification works within a process and across processes. All calls are
// thread-safe; a bad or closed HKEY gives ERROR_INVALID_HANDLE, the handle of a deleted key (or one
// opened in an earlier state directory) ERROR_KEY_DELETED. Sub-keys enumerate in the order of their
// case-folded names, values in the order they were first written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/Error.h"
#include "platform/WinTypes.h"

using HKEY = struct HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;

inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000000u));
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000001u));
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002u));
inline HKEY const HKEY_USERS = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000003u));

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_CREATE_LINK = 0x0020;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
constexpr REGSAM DELETE = 0x00010000;
constexpr REGSAM READ_CONTROL = 0x00020000;
constexpr REGSAM KEY_READ = 0x00020019;
constexpr REGSAM KEY_WRITE = 0x00020006;
constexpr REGSAM KEY_EXECUTE = KEY_READ;
constexpr REGSAM KEY_ALL_ACCESS = 0x000F003F;

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
constexpr DWORD REG_LINK = 6;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_OPTION_VOLATILE = 1;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

constexpr DWORD REG_NOTIFY_CHANGE_NAME = 0x1;
constexpr DWORD REG_NOTIFY_CHANGE_ATTRIBUTES = 0x2;
constexpr DWORD REG_NOTIFY_CHANGE_LAST_SET = 0x4;
constexpr DWORD REG_NOTIFY_CHANGE_SECURITY = 0x8;

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY result);
LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options, REGSAM access,
                        LPSECURITY_ATTRIBUTES security, PHKEY result, LPDWORD disposition);
LSTATUS RegCloseKey(HKEY key);
// Two-call size negotiation: with data null the size is reported; with too small a buffer
// ERROR_MORE_DATA and the size; a missing value ERROR_FILE_NOT_FOUND.
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD cbData);
LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD cbData);
LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName);
// Deletes a key without sub-keys (ERROR_ACCESS_DENIED when it has some, as on Windows).
LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey);
// Deletes the sub-key and everything below it; a null sub-key empties the key itself.
LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey);
// cchName counts characters without the NUL on return; too small a buffer gives ERROR_MORE_DATA.
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD cchName, LPDWORD reserved, LPWSTR keyClass,
                      LPDWORD cchClass, FILETIME* lastWriteTime);
LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, LPDWORD cchValueName, LPDWORD reserved,
                      LPDWORD type, LPBYTE data, LPDWORD cbData);
LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, LPDWORD cchClass, LPDWORD reserved, LPDWORD subKeys,
                         LPDWORD maxSubKeyLen, LPDWORD maxClassLen, LPDWORD values, LPDWORD maxValueNameLen,
                         LPDWORD maxValueLen, LPDWORD securityDescriptor, FILETIME* lastWriteTime);
// Arms a one-shot watch: the event is signalled once at the next matching change of the key (or of its
// subtree), made by this process or another; the caller arms again for the next one. Only asynchronous
// watches are supported.
LSTATUS RegNotifyChangeKeyValue(HKEY key, BOOL watchSubtree, DWORD notifyFilter, HANDLE event, BOOL asynchronous);
LSTATUS RegFlushKey(HKEY key);

// The older forms: open with read and write access, create with all access.
LSTATUS RegOpenKeyW(HKEY key, LPCWSTR subKey, PHKEY result);
LSTATUS RegCreateKeyW(HKEY key, LPCWSTR subKey, PHKEY result);

// RegGetValueW's type restrictions.
constexpr DWORD RRF_RT_REG_NONE = 0x00000001;
constexpr DWORD RRF_RT_REG_SZ = 0x00000002;
constexpr DWORD RRF_RT_REG_EXPAND_SZ = 0x00000004;
constexpr DWORD RRF_RT_REG_BINARY = 0x00000008;
constexpr DWORD RRF_RT_REG_DWORD = 0x00000010;
constexpr DWORD RRF_RT_REG_MULTI_SZ = 0x00000020;
constexpr DWORD RRF_RT_REG_QWORD = 0x00000040;
constexpr DWORD RRF_RT_ANY = 0x0000FFFF;
constexpr DWORD RRF_NOEXPAND = 0x10000000;
constexpr DWORD ERROR_DATATYPE_MISMATCH = 1629;
constexpr DWORD ERROR_UNSUPPORTED_TYPE = 1630;
// Reads one value of `subKey` (null: the key itself) restricted to the types in `flags`: another type
// gives ERROR_UNSUPPORTED_TYPE, a DWORD or QWORD of another size ERROR_DATATYPE_MISMATCH. Texts come
// back with their NUL even when the stored bytes lack it (the size counts it). Sizes negotiate as
// RegQueryValueExW's do. REG_EXPAND_SZ is not expanded.
LSTATUS RegGetValueW(HKEY key, LPCWSTR subKey, LPCWSTR value, DWORD flags, LPDWORD type, LPVOID data,
                     LPDWORD cbData);

namespace platform::registry {

// The hive that HKEY_CURRENT_USER maps to on this thread: the thread's override (impersonation) when
// set, else the process's user, "S-1-5-21-0-0-0-<uid>".
std::u16string CurrentUserHive();
void SetProcessUserHive(std::u16string hive);
// Empty clears the thread's override.
void SetThreadUserHive(std::u16string hive);

// The open key's own name as the registry spells it (the name it was created with, whatever case it
// was opened with); a predefined key gives its root's name.
LSTATUS KeyName(HKEY key, std::u16string& name);

// A value or a sub-key with its values, as the reads below give them.
struct StoredValue {
    std::u16string name;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};
struct StoredKey {
    std::u16string name;
    std::vector<StoredValue> values;  // in enumeration order
};
// Every value of the open key (KEY_QUERY_VALUE) in enumeration order, in one read.
LSTATUS ReadValues(HKEY key, std::vector<StoredValue>& values);
// Every sub-key of the open key (KEY_ENUMERATE_SUB_KEYS) in enumeration order with all its values, in
// one consistent read however many there are. A sub-key that could not be opened for reading
// (DenyAccess) is left out, as a walk that opens each one would skip it.
LSTATUS ReadSubKeys(HKEY key, std::vector<StoredKey>& subKeys);

// Test hooks, within this process only.
// Opening `path` under `root` (or any key below it) asks for none of `denied`: ERROR_ACCESS_DENIED.
// A predefined key used directly lacks the rights denied at it; a denied KEY_CREATE_SUB_KEY refuses
// making keys below, a denied DELETE deleting a tree that holds the path.
void DenyAccess(HKEY root, std::u16string_view path, REGSAM denied);
// The nth write from now (1 = the next one) fails with `error` and changes nothing. A write is a call
// that gets as far as changing the store: a set, a deletion, a create that makes a key, a batch.
void FailNthWrite(unsigned nth, LSTATUS error = ERROR_CANTWRITE);
// Drops every denial and pending fault.
void ClearTestHooks();

}  // namespace platform::registry
