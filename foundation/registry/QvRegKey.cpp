/*
 * Opens or creates registry keys from a stored root and path, then enumerates sub-keys, deletes
 * values and arms change notifications on the open handle. Open sets the handle the other
 * operations work on, and they return FALSE at once while IsOpen is false. EnumKey finds a
 * sub-key's name and hands it, with this key as the root, to Open of another object.
 */
#include "foundation/registry/QvRegKey.h"

#include <cstdint>

#include "foundation/log/DebugLog.h"
#include "foundation/common/Buffer.h"

namespace {

constexpr DWORD kKeyNameRoom = 256;  // key names are at most 255 characters

}  // namespace

bool CloseRegKey(HKEY key) { return RegCloseKey(key) == ERROR_SUCCESS; }

CQvRegKey::CQvRegKey(HKEY root, LPCWSTR path) : m_root(root), m_path(path != nullptr ? path : u"") {}

bool CQvRegKey::IsOpen() const
{
    // Both null and -1 count as not open: an empty CWinHandle reads as -1, while null is the usual
    // Win32 mark for no key.
    const HKEY key = m_key;
    return key != nullptr && key != reinterpret_cast<HKEY>(static_cast<std::intptr_t>(-1));
}

BOOL CQvRegKey::Open(BOOL create, REGSAM access, HKEY root, LPCWSTR path)
{
    if (root != nullptr) m_root = root;
    if (path != nullptr) m_path = path;
    // Drops this object's share of the old key before the new open; the root and path stored above
    // stay replaced even when that open fails.
    m_key = CWinHandle<HKEY, CloseRegKey>();
    HKEY key = nullptr;
    const LSTATUS rc = create ? RegCreateKeyExW(m_root, m_path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access,
                                                nullptr, &key, nullptr)
                              : RegOpenKeyExW(m_root, m_path.c_str(), 0, access, &key);
    if (rc != ERROR_SUCCESS) {
        QV_TRACE(4, "CQvRegKey::Open", "RegOpenKeyEx/RegCreateKeyEx %s failed with error %d.", m_path, rc);
        return FALSE;
    }
    m_key = key;
    m_access = access;
    return TRUE;
}

BOOL CQvRegKey::EnumKey(DWORD index, CQvRegKey& subKey, REGSAM access)
{
    if (!IsOpen()) return FALSE;
    Orvalis::System::Types::CBuffer<char16_t> name;
    if (!name.Allocate(kKeyNameRoom)) {
        QV_TRACE(1, "CQvRegKey::EnumKey", "Allocation of %u characters failed.", kKeyNameRoom);
        return FALSE;
    }
    DWORD length = kKeyNameRoom;
    const LSTATUS rc = RegEnumKeyExW(m_key, index, name.GetData(), &length, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) return FALSE;
    if (rc != ERROR_SUCCESS) {
        QV_TRACE(1, "CQvRegKey::EnumKey", "RegEnumKeyEx failed with error %d.", rc);
        return FALSE;
    }
    // Keeps this key open even when the sub-key object is this one (or a copy of it) and lets go of it.
    const CWinHandle<HKEY, CloseRegKey> parent(m_key);
    // The sub-key object stores this handle as its root without owning it, so reopening it later
    // by path needs this key still open.
    return subKey.Open(FALSE, access, parent, name.GetData());
}

BOOL CQvRegKey::DeleteValue(LPCWSTR valueName)
{
    if (!IsOpen()) return FALSE;
    const LSTATUS rc = RegDeleteValueW(m_key, valueName);
    if (rc != ERROR_SUCCESS) {
        QV_TRACE(1, "CQvRegKey::DeleteValue", "RegDeleteValue failed with error %d.", rc);
        return FALSE;
    }
    return TRUE;
}

BOOL CQvRegKey::NotifyChanges(BOOL watchSubtree, DWORD notifyFilter, HANDLE event)
{
    if (!IsOpen() || event == nullptr) return FALSE;
    // The final TRUE makes the call asynchronous: it returns at once and the event reports the
    // change.
    const LSTATUS rc = RegNotifyChangeKeyValue(m_key, watchSubtree, notifyFilter, event, TRUE);
    if (rc != ERROR_SUCCESS) {
        QV_TRACE(1, "CQvRegKey::NotifyChanges", "RegNotifyChangeKeyValue failed with error %d.", rc);
        return FALSE;
    }
    return TRUE;
}
