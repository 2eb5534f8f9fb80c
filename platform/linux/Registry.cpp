// The Windows-shaped registry calls: argument rules, access checks and the buffer-size negotiation,
// on top of the process's registry (RegistryState.h).
#include "platform/Registry.h"

#include <cstring>

#include "platform/linux/KernelObject.h"
#include "platform/linux/RegistryState.h"

using namespace platform::registry;

namespace {

// Requests may carry these generic bits, but a granted access never does: Grant turns them into
// key rights and clears them.
constexpr REGSAM kGenericRead = 0x80000000u;
constexpr REGSAM kGenericWrite = 0x40000000u;
constexpr REGSAM kGenericExecute = 0x20000000u;
constexpr REGSAM kGenericAll = 0x10000000u;
constexpr REGSAM kMaximumAllowed = 0x02000000u;
// Accepted in a notify filter but masked out before the watch is stored, so it has no effect on
// which changes are reported.
constexpr DWORD kNotifyThreadAgnostic = 0x10000000u;
constexpr DWORD kNotifyKinds =
    REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES | REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_SECURITY;

// The access a new handle gets for what was asked, or false when a denial refuses it. Generic rights
// map to the key rights; MAXIMUM_ALLOWED takes whatever is not denied.
bool Grant(REGSAM asked, REGSAM denied, REGSAM& granted)
{
    // The WOW64 flags choose a registry view and are not rights, so they are dropped before
    // anything is compared with the denials or kept in the handle.
    REGSAM access = asked & ~(KEY_WOW64_32KEY | KEY_WOW64_64KEY);
    if ((access & kGenericRead) != 0) access |= KEY_READ;
    if ((access & kGenericWrite) != 0) access |= KEY_WRITE;
    if ((access & kGenericExecute) != 0) access |= KEY_EXECUTE;
    if ((access & kGenericAll) != 0) access |= KEY_ALL_ACCESS;
    // The generic bits must go once they are translated, or they would stay in the handle's access
    // as rights that no call asks for.
    access &= ~(kGenericRead | kGenericWrite | kGenericExecute | kGenericAll);
    if ((access & kMaximumAllowed) != 0) {
        // This path cannot fail. With KEY_SET_VALUE denied, the result is KEY_ALL_ACCESS without
        // that bit, and a right that was also asked for by name is dropped just as quietly if it
        // is denied.
        granted = ((access & ~kMaximumAllowed) | KEY_ALL_ACCESS) & ~denied;
        return true;
    }
    // Without MAXIMUM_ALLOWED it is all or nothing: asking for KEY_READ while only KEY_NOTIFY is
    // denied refuses the whole request, and granted is left unset.
    if ((access & denied) != 0) return false;
    granted = access;
    return true;
}

// Resolves `key` under the lock and checks that the handle holds `needed`, then runs `body`.
template <typename Body>
LSTATUS WithKey(HKEY key, REGSAM needed, Body&& body)
{
    Registry& registry = Registry::Instance();
    // Declared in this frame so that the lock Enter hands over lasts until body has returned; body
    // may therefore check and then write without another thread of the process coming in between.
    std::unique_lock<std::recursive_mutex> lock;
    if (const LSTATUS rc = registry.Enter(lock); rc != ERROR_SUCCESS) return rc;
    OpenKey open;
    if (const LSTATUS rc = registry.Resolve(key, open); rc != ERROR_SUCCESS) return rc;
    // Every needed bit must be present, not just one of them. A caller that passes 0 accepts any
    // key that resolves and makes its own checks in body.
    if ((open.access & needed) != needed) return ERROR_ACCESS_DENIED;
    return body(registry, open);
}

// Copies a name with its NUL into a buffer of *chars characters; *chars becomes the length without
// the NUL, also when the buffer is too small (ERROR_MORE_DATA).
LSTATUS CopyName(const std::u16string& name, LPWSTR buffer, LPDWORD chars)
{
    const DWORD length = static_cast<DWORD>(name.size());
    // The NUL needs a place too: a three-character name fits only if *chars is at least 4. After
    // ERROR_MORE_DATA *chars is 3, so the caller has to add one before trying again.
    if (*chars <= length) {
        *chars = length;
        return ERROR_MORE_DATA;
    }
    std::memcpy(buffer, name.data(), name.size() * sizeof(char16_t));
    buffer[length] = u'\0';
    *chars = length;
    return ERROR_SUCCESS;
}

// The two-call size negotiation: no buffer asks for the size; too small a buffer gets ERROR_MORE_DATA
// and the size, and is left as it was.
LSTATUS CopyData(const std::vector<BYTE>& data, LPBYTE buffer, LPDWORD size)
{
    // Nobody wants the size. The callers have already refused a data buffer that comes without a
    // size, so no copy is skipped here.
    if (size == nullptr) return ERROR_SUCCESS;
    const DWORD needed = static_cast<DWORD>(data.size());
    // The caller's room has to be read before *size is overwritten with the needed size, or the
    // check below would compare that size with itself.
    const DWORD room = *size;
    *size = needed;
    if (buffer == nullptr) return ERROR_SUCCESS;
    if (room < needed) return ERROR_MORE_DATA;
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (needed > 0) std::memcpy(buffer, data.data(), needed);
    return ERROR_SUCCESS;
}

// Splits a 64-bit time into the two halves of a FILETIME: 0x0000000500000007 gives high 5 and low
// 7. A null pointer means the caller does not want the time.
void FillTime(FILETIME* time, ULONGLONG value)
{
    if (time == nullptr) return;
    time->dwLowDateTime = static_cast<DWORD>(value);
    time->dwHighDateTime = static_cast<DWORD>(value >> 32);
}

// Compares key ids, not paths or handle values, so a root is recognised through whichever handle
// it was reached.
bool IsRoot(const OpenKey& key) { return key.id == kMachineKey || key.id == kUsersKey; }

}  // namespace

// Opens an existing key only. The parent handle needs no particular right; what the new handle may
// do is settled by Grant from the request and the denials at the target's path. Once the result
// pointer has been checked, *result is null on every failure.
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM access, PHKEY result)
{
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    std::vector<std::u16string> parts;
    if (const LSTATUS rc = SplitSubKey(subKey, parts); rc != ERROR_SUCCESS) return rc;
    return WithKey(key, 0, [&](Registry& registry, const OpenKey& parent) {
        std::size_t found = 0;
        OpenKey target;
        if (const LSTATUS rc = registry.Walk(parent, parts, found, target); rc != ERROR_SUCCESS) return rc;
        // Walk reports in found how many parts exist, so a smaller number than was asked for means
        // that the path breaks off. The casts give all returns of the lambda one type, which its
        // deduced return type requires.
        if (found < parts.size()) return static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
        if (!Grant(access, registry.DeniedAt(target.path), target.access)) {
            return static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
        }
        *result = registry.AddHandle(std::move(target));
        return static_cast<LSTATUS>(ERROR_SUCCESS);
    });
}

// Opens the key, or creates whichever parts of the path are missing. All refusals that can be
// foreseen come before the write, so that a call without the rights leaves no half-built path
// behind. Both outcomes then meet at the same Grant and AddHandle.
LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD, LPWSTR keyClass, DWORD options, REGSAM access,
                        LPSECURITY_ATTRIBUTES, PHKEY result, LPDWORD disposition)
{
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    // A volatile key is kept like any other: nothing here restarts the machine to forget it. Links
    // and backup semantics are not supported.
    if ((options & ~REG_OPTION_VOLATILE) != 0) return ERROR_INVALID_PARAMETER;
    std::vector<std::u16string> parts;
    if (const LSTATUS rc = SplitSubKey(subKey, parts); rc != ERROR_SUCCESS) return rc;
    // A null class becomes an empty view, because building a string view from a null pointer is
    // undefined.
    const std::u16string_view className = keyClass != nullptr ? std::u16string_view(keyClass) : std::u16string_view();
    return WithKey(key, 0, [&](Registry& registry, const OpenKey& parent) {
        std::size_t found = 0;
        OpenKey target;
        if (const LSTATUS rc = registry.Walk(parent, parts, found, target); rc != ERROR_SUCCESS) return rc;
        bool created = false;
        if (found < parts.size()) {
            // Refused before anything is written: the parent handle must allow creating, no denial
            // may cover a parent on the way, and the new key must grant what is asked.
            if ((parent.access & KEY_CREATE_SUB_KEY) == 0 || registry.CreationDenied(target, parts, found)) {
                return static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
            }
            // Builds the path the new key will have, so that denials can be looked up before it
            // exists. With parts A, B, C and found 1, target is at A and the loop appends B and
            // then C.
            std::u16string path = target.path;
            for (std::size_t i = found; i < parts.size(); ++i) path = ChildPath(path, parts[i]);
            REGSAM granted = 0;
            // This is only a trial: granted is thrown away, and the access of the handle is worked
            // out again below, when target is the final key.
            if (!Grant(access, registry.DeniedAt(path), granted)) return static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
            // CreatePath moves target on to the final key and sets created, and the code after
            // this block relies on both.
            const LSTATUS rc = registry.Write([&](std::vector<Change>& changes) {
                return registry.CreatePath(parent, parts, className, target, created, changes);
            });
            if (rc != ERROR_SUCCESS) return rc;
        }
        // Needed for keys that already existed, which skipped the block above, and it is what
        // fills target.access for new ones.
        if (!Grant(access, registry.DeniedAt(target.path), target.access)) {
            return static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
        }
        // created is still false when Walk found the whole path, so that case reports
        // REG_OPENED_EXISTING_KEY.
        if (disposition != nullptr) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
        *result = registry.AddHandle(std::move(target));
        return static_cast<LSTATUS>(ERROR_SUCCESS);
    });
}

LSTATUS RegCloseKey(HKEY key)
{
    const auto value = reinterpret_cast<std::uintptr_t>(key);
    if (value >= 0x80000000u && value <= 0x8000000Fu) return ERROR_SUCCESS;  // predefined keys stay open
    Registry& registry = Registry::Instance();
    // Takes the plain lock instead of going through WithKey, so closing a handle does not depend
    // on Enter or on the key still resolving.
    auto lock = registry.Lock();
    return registry.RemoveHandle(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

// Reads one value in the two-call manner: data may be null to learn the size first. The type is
// written before the data is copied, so the caller gets it even when the answer is
// ERROR_MORE_DATA.
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD cbData)
{
    // A buffer without a size is refused because there would be no way to know its room.
    if (reserved != nullptr || (data != nullptr && cbData == nullptr)) return ERROR_INVALID_PARAMETER;
    std::u16string name;
    if (const LSTATUS rc = CheckValueName(valueName, name); rc != ERROR_SUCCESS) return rc;
    return WithKey(key, KEY_QUERY_VALUE, [&](Registry& registry, const OpenKey& open) {
        ValueRecord value;
        if (const LSTATUS rc = registry.Db().GetValue(open.id, name, value); rc != ERROR_SUCCESS) return rc;
        if (type != nullptr) *type = value.type;
        return CopyData(value.data, data, cbData);
    });
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD, DWORD type, const BYTE* data, DWORD cbData)
{
    // Null data is fine with a length of 0, which stores an empty value.
    if (data == nullptr && cbData > 0) return ERROR_INVALID_PARAMETER;
    std::u16string name;
    if (const LSTATUS rc = CheckValueName(valueName, name); rc != ERROR_SUCCESS) return rc;
    return WithKey(key, KEY_SET_VALUE, [&](Registry& registry, const OpenKey& open) {
        return registry.Write([&](std::vector<Change>& changes) {
            // A handle can outlive its key, so the key is checked inside the write, right before
            // the value is put under its id.
            LSTATUS rc = registry.StillThere(open);
            if (rc == ERROR_SUCCESS) rc = registry.Db().PutValue(open.id, name, type, data, cbData);
            changes.push_back({ChangeKind::Values, open.path});
            return rc;
        });
    });
}

// A missing value is an error for the caller here, since the result of RemoveValue is passed on as
// it is; Batch treats the same case as success.
LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName)
{
    std::u16string name;
    if (const LSTATUS rc = CheckValueName(valueName, name); rc != ERROR_SUCCESS) return rc;
    return WithKey(key, KEY_SET_VALUE, [&](Registry& registry, const OpenKey& open) {
        return registry.Write([&](std::vector<Change>& changes) {
            LSTATUS rc = registry.StillThere(open);
            if (rc == ERROR_SUCCESS) rc = registry.Db().RemoveValue(open.id, name);
            changes.push_back({ChangeKind::Values, open.path});
            return rc;
        });
    });
}

namespace {

// The key named by `parts` below `parent`, for a deletion: it must exist, not be a root, and no
// denial of DELETE may lie in its tree.
LSTATUS FindForDeletion(Registry& registry, const OpenKey& parent, const std::vector<std::u16string>& parts,
                        OpenKey& target)
{
    std::size_t found = 0;
    if (const LSTATUS rc = registry.Walk(parent, parts, found, target); rc != ERROR_SUCCESS) return rc;
    if (found < parts.size()) return ERROR_FILE_NOT_FOUND;
    // IsRoot matters when parts is empty and the handle itself is a root. A denial on one
    // descendant is enough to refuse the whole deletion, because the tree goes as a unit.
    if (IsRoot(target) || registry.DeniedInTree(target.path, DELETE)) return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

// Must run inside a Write body, which supplies changes. It records two changes, since a deletion
// concerns both those watching the key itself and those watching its parent's list of sub-keys.
LSTATUS RemoveKeyTree(Registry& registry, const OpenKey& target, std::vector<Change>& changes)
{
    LSTATUS rc = registry.StillThere(target);
    if (rc == ERROR_SUCCESS) rc = registry.Db().RemoveTree(target.id);
    changes.push_back({ChangeKind::Deleted, target.path});
    changes.push_back({ChangeKind::SubKeys, ParentPath(target.path)});
    return rc;
}

}  // namespace

// Deletes a single key that has no sub-keys; RegDeleteTreeW is the call for whole trees. The
// handle needs no right of its own, as denials of DELETE on the target decide.
LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey)
{
    if (subKey == nullptr) return ERROR_INVALID_PARAMETER;
    std::vector<std::u16string> parts;
    if (const LSTATUS rc = SplitSubKey(subKey, parts); rc != ERROR_SUCCESS) return rc;
    return WithKey(key, 0, [&](Registry& registry, const OpenKey& parent) {
        OpenKey target;
        if (const LSTATUS rc = FindForDeletion(registry, parent, parts, target); rc != ERROR_SUCCESS) return rc;
        // Shared by the check before the write, which turns away a key with sub-keys without
        // starting one, and the check inside it.
        auto refuseParents = [&]() -> LSTATUS {
            bool any = false;
            if (const LSTATUS rc = registry.Db().HasChildren(target.id, any); rc != ERROR_SUCCESS) return rc;
            return any ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
        };
        if (const LSTATUS rc = refuseParents(); rc != ERROR_SUCCESS) return rc;
        return registry.Write([&](std::vector<Change>& changes) {
            // Checked again inside the transaction: another process may have added a sub-key.
            LSTATUS rc = refuseParents();
            if (rc == ERROR_SUCCESS) rc = RemoveKeyTree(registry, target, changes);
            return rc;
        });
    });
}

// Has two modes. With a sub-key, that key and everything below it are removed; with a null
// sub-key, the key behind the handle is emptied but kept.
LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey)
{
    std::vector<std::u16string> parts;
    if (const LSTATUS rc = SplitSubKey(subKey, parts); rc != ERROR_SUCCESS) return rc;
    if (subKey != nullptr && parts.empty()) return ERROR_INVALID_PARAMETER;  // "" names no sub-key
    // Emptying works on the handle's own key, so the handle must hold these rights. For a named
    // sub-key the handle's access is not asked, and FindForDeletion decides.
    const REGSAM needed = subKey == nullptr ? KEY_SET_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE : 0;
    return WithKey(key, needed, [&](Registry& registry, const OpenKey& parent) {
        if (subKey != nullptr) {
            OpenKey target;
            if (const LSTATUS rc = FindForDeletion(registry, parent, parts, target); rc != ERROR_SUCCESS) return rc;
            return registry.Write(
                [&](std::vector<Change>& changes) { return RemoveKeyTree(registry, target, changes); });
        }
        // Emptying the key itself: its values and every sub-key go, the key stays.
        std::vector<KeyRecord> children;
        if (const LSTATUS rc = registry.Db().Children(parent.id, children); rc != ERROR_SUCCESS) return rc;
        // All sub-keys are checked before any is removed, so one denial refuses the call with
        // nothing deleted.
        for (const KeyRecord& child : children) {
            if (registry.DeniedInTree(ChildPath(parent.path, child.name), DELETE)) {
                return static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
            }
        }
        return registry.Write([&](std::vector<Change>& changes) {
            LSTATUS rc = registry.StillThere(parent);
            // Listed again so that the loop below works on the sub-keys as they are inside the
            // transaction, not on the earlier list.
            if (rc == ERROR_SUCCESS) rc = registry.Db().Children(parent.id, children);
            // Stops at the first failure, and rc then also keeps the values from being removed.
            for (std::size_t i = 0; rc == ERROR_SUCCESS && i < children.size(); ++i) {
                rc = registry.Db().RemoveTree(children[i].id);
                changes.push_back({ChangeKind::Deleted, ChildPath(parent.path, children[i].name)});
            }
            // Set by RemoveValues, so that emptying a key without values does not report a change
            // of values.
            bool hadValues = false;
            if (rc == ERROR_SUCCESS) rc = registry.Db().RemoveValues(parent.id, hadValues);
            if (!children.empty()) changes.push_back({ChangeKind::SubKeys, parent.path});
            if (hadValues) changes.push_back({ChangeKind::Values, parent.path});
            return rc;
        });
    });
}

// Returns the sub-key at a position. Positions are looked up afresh on each call, so adding or
// deleting keys between calls can shift them.
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD cchName, LPDWORD reserved, LPWSTR keyClass,
                      LPDWORD cchClass, FILETIME* lastWriteTime)
{
    if (name == nullptr || cchName == nullptr || reserved != nullptr) return ERROR_INVALID_PARAMETER;
    if (keyClass != nullptr && cchClass == nullptr) return ERROR_INVALID_PARAMETER;
    return WithKey(key, KEY_ENUMERATE_SUB_KEYS, [&](Registry& registry, const OpenKey& open) {
        KeyRecord child;
        if (const LSTATUS rc = registry.Db().ChildAt(open.id, index, child); rc != ERROR_SUCCESS) return rc;
        // Name and class are copied separately, so a short name buffer does not stop the class or
        // the time from being filled in. If both are too short, both lengths are reported at once.
        LSTATUS rc = CopyName(child.name, name, cchName);
        if (keyClass != nullptr) {
            const LSTATUS classRc = CopyName(child.keyClass, keyClass, cchClass);
            if (rc == ERROR_SUCCESS) rc = classRc;
        } else if (cchClass != nullptr) {
            *cchClass = static_cast<DWORD>(child.keyClass.size());
        }
        FillTime(lastWriteTime, child.written);
        return rc;
    });
}

LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, LPDWORD cchValueName, LPDWORD reserved,
                      LPDWORD type, LPBYTE data, LPDWORD cbData)
{
    if (valueName == nullptr || cchValueName == nullptr || reserved != nullptr) return ERROR_INVALID_PARAMETER;
    if (data != nullptr && cbData == nullptr) return ERROR_INVALID_PARAMETER;
    return WithKey(key, KEY_QUERY_VALUE, [&](Registry& registry, const OpenKey& open) {
        ValueRecord value;
        if (const LSTATUS rc = registry.Db().ValueAt(open.id, index, value); rc != ERROR_SUCCESS) return rc;
        if (type != nullptr) *type = value.type;
        // Both copies are made before either result is looked at, so one call reports both sizes.
        // The data may be complete although the call returns ERROR_MORE_DATA for the name.
        const LSTATUS nameRc = CopyName(value.name, valueName, cchValueName);
        const LSTATUS dataRc = CopyData(value.data, data, cbData);
        return nameRc != ERROR_SUCCESS ? nameRc : dataRc;
    });
}

LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, LPDWORD cchClass, LPDWORD reserved, LPDWORD subKeys,
                         LPDWORD maxSubKeyLen, LPDWORD maxClassLen, LPDWORD values, LPDWORD maxValueNameLen,
                         LPDWORD maxValueLen, LPDWORD securityDescriptor, FILETIME* lastWriteTime)
{
    if (reserved != nullptr || (keyClass != nullptr && cchClass == nullptr)) return ERROR_INVALID_PARAMETER;
    return WithKey(key, KEY_QUERY_VALUE, [&](Registry& registry, const OpenKey& open) {
        KeyCounts counts;
        // One query supplies all the figures, and each is handed out only where the caller passed
        // a pointer.
        if (const LSTATUS rc = registry.Db().Counts(open.id, counts); rc != ERROR_SUCCESS) return rc;
        if (subKeys != nullptr) *subKeys = counts.subKeys;
        if (maxSubKeyLen != nullptr) *maxSubKeyLen = counts.maxSubKeyLen;
        if (maxClassLen != nullptr) *maxClassLen = counts.maxClassLen;
        if (values != nullptr) *values = counts.values;
        if (maxValueNameLen != nullptr) *maxValueNameLen = counts.maxValueNameLen;
        if (maxValueLen != nullptr) *maxValueLen = counts.maxValueLen;
        if (securityDescriptor != nullptr) *securityDescriptor = 0;  // keys carry no security descriptor here
        FillTime(lastWriteTime, counts.written);
        // Comes last so that a class buffer that is too small still leaves every other figure
        // filled in. The class length never counts the NUL, with or without a buffer.
        if (keyClass != nullptr) return CopyName(counts.keyClass, keyClass, cchClass);
        if (cchClass != nullptr) *cchClass = static_cast<DWORD>(counts.keyClass.size());
        return static_cast<LSTATUS>(ERROR_SUCCESS);
    });
}

// Arms a watch and returns at once; the change is signalled later through the event. The waiting
// form is refused, so this call never blocks while it holds the registry lock.
LSTATUS RegNotifyChangeKeyValue(HKEY key, BOOL watchSubtree, DWORD notifyFilter, HANDLE event, BOOL asynchronous)
{
    if (!asynchronous) return ERROR_NOT_SUPPORTED;
    if (event == nullptr) return ERROR_INVALID_PARAMETER;
    // At least one kind of change is required: the thread-agnostic flag alone is refused, but
    // together with REG_NOTIFY_CHANGE_NAME it passes.
    if ((notifyFilter & ~(kNotifyKinds | kNotifyThreadAgnostic)) != 0 || (notifyFilter & kNotifyKinds) == 0) {
        return ERROR_INVALID_PARAMETER;
    }
    // Only checks that the handle names an object now. The watch keeps the handle value, not the
    // object found here.
    if (!platform::LookupObject(event)) return ERROR_INVALID_HANDLE;
    return WithKey(key, KEY_NOTIFY, [&](Registry& registry, const OpenKey& open) {
        Watch watch;
        watch.owner = reinterpret_cast<std::uintptr_t>(key);
        watch.path = open.path;
        watch.subtree = watchSubtree != FALSE;
        watch.filter = notifyFilter & kNotifyKinds;
        watch.event = event;
        // The starting point has to be in the watch before Arm takes it over; if it cannot be
        // read, nothing is armed.
        if (const LSTATUS rc = registry.ArmedSince(watch.since); rc != ERROR_SUCCESS) return rc;
        registry.Arm(std::move(watch));
        return static_cast<LSTATUS>(ERROR_SUCCESS);
    });
}

namespace platform::registry {

// Needs no access right, only a handle that resolves.
LSTATUS KeyName(HKEY key, std::u16string& name)
{
    return WithKey(key, 0, [&](Registry& registry, const OpenKey& open) { return registry.Db().NameOf(open.id, name); });
}

namespace {

// Takes the strings and bytes out of the record, which must not be read afterwards.
StoredValue Stored(ValueRecord&& v) { return {std::move(v.name), v.type, std::move(v.data)}; }

}  // namespace

LSTATUS ReadValues(HKEY key, std::vector<StoredValue>& values)
{
    // Cleared before anything can fail, so after an error the caller holds an empty list and not
    // the previous contents.
    values.clear();
    return WithKey(key, KEY_QUERY_VALUE, [&](Registry& registry, const OpenKey& open) {
        std::vector<ValueRecord> records;
        const LSTATUS rc = registry.Db().Values(open.id, records);
        if (rc != ERROR_SUCCESS) return rc;
        for (ValueRecord& r : records) values.push_back(Stored(std::move(r)));
        return static_cast<LSTATUS>(ERROR_SUCCESS);
    });
}

LSTATUS ReadSubKeys(HKEY key, std::vector<StoredKey>& subKeys)
{
    subKeys.clear();
    return WithKey(key, KEY_ENUMERATE_SUB_KEYS, [&](Registry& registry, const OpenKey& open) {
        std::vector<std::pair<KeyRecord, std::vector<ValueRecord>>> children;
        const LSTATUS rc = registry.Db().ChildrenWithValues(open.id, children);
        if (rc != ERROR_SUCCESS) return rc;
        for (auto& [child, records] : children) {
            // A sub-key is left out without an error if even one of the rights in KEY_READ is
            // denied there. The test has to come before the next line, which moves the name away.
            if ((registry.DeniedAt(ChildPath(open.path, child.name)) & KEY_READ) != 0) continue;
            StoredKey stored{std::move(child.name), {}};
            for (ValueRecord& r : records) stored.values.push_back(Stored(std::move(r)));
            subKeys.push_back(std::move(stored));
        }
        return static_cast<LSTATUS>(ERROR_SUCCESS);
    });
}

}  // namespace platform::registry

// Nothing is written, but going through WithKey still reports a handle that does not resolve.
LSTATUS RegFlushKey(HKEY key)
{
    // Every write is already committed to disk when its call returns.
    return WithKey(key, 0, [](Registry&, const OpenKey&) { return static_cast<LSTATUS>(ERROR_SUCCESS); });
}
