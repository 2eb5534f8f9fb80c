// The framework's owning registry key handle, in the shape of its CRegKey: one open key, closed by the
// destructor or by the next Open/Create.
#pragma once

#include "platform/Registry.h"

// The access defaults ask for reading, setting values and creating subkeys, so a caller who may
// only read must pass a narrower mask. The methods hand back the registry's status code and don't
// throw.
class CRegKey {
public:
    CRegKey() = default;
    // Copying is barred because two objects with one handle would both close it.
    CRegKey(const CRegKey&) = delete;
    CRegKey& operator=(const CRegKey&) = delete;
    ~CRegKey() { Close(); }

    // The new key lands in a local first and replaces the held one only on success, so a failed
    // Open leaves the earlier key open and usable.
    LSTATUS Open(HKEY parent, LPCWSTR subKey, REGSAM access = KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY)
    {
        HKEY key = nullptr;
        LSTATUS result = RegOpenKeyExW(parent, subKey, 0, access, &key);
        if (result == ERROR_SUCCESS) Attach(key);
        return result;
    }
    LSTATUS Create(HKEY parent, LPCWSTR subKey, LPWSTR keyClass = nullptr, DWORD options = REG_OPTION_NON_VOLATILE,
                   REGSAM access = KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY, LPSECURITY_ATTRIBUTES security = nullptr,
                   LPDWORD disposition = nullptr)
    {
        HKEY key = nullptr;
        LSTATUS result = RegCreateKeyExW(parent, subKey, 0, keyClass, options, access, security, &key, disposition);
        if (result == ERROR_SUCCESS) Attach(key);
        return result;
    }
    LSTATUS Close()
    {
        LSTATUS result = ERROR_SUCCESS;
        if (m_hKey != nullptr) {
            result = RegCloseKey(m_hKey);
            // Cleared whatever RegCloseKey returned, so a later Close or the destructor doesn't
            // close the same handle twice.
            m_hKey = nullptr;
        }
        return result;
    }
    // Takes ownership of `key`, closing the one held before.
    void Attach(HKEY key)
    {
        // Without this test, attaching the key already held would close it and then keep the dead
        // handle.
        if (key == m_hKey) return;
        Close();
        m_hKey = key;
    }
    // After this the caller must close the key; the destructor finds null and does nothing.
    HKEY Detach()
    {
        HKEY key = m_hKey;
        m_hKey = nullptr;
        return key;
    }
    operator HKEY() const { return m_hKey; }

    // `bytes` counts bytes, not characters: on entry the room in `data`, on return the size of the
    // value.
    LSTATUS QueryValue(LPCWSTR name, DWORD* type, void* data, ULONG* bytes) const
    {
        return RegQueryValueExW(m_hKey, name, nullptr, type, static_cast<LPBYTE>(data), bytes);
    }
    LSTATUS SetValue(LPCWSTR name, DWORD type, const void* data, ULONG bytes)
    {
        return RegSetValueExW(m_hKey, name, 0, type, static_cast<const BYTE*>(data), bytes);
    }
    LSTATUS SetDWORDValue(LPCWSTR name, DWORD value) { return SetValue(name, REG_DWORD, &value, sizeof value); }
    LSTATUS DeleteValue(LPCWSTR name) { return RegDeleteValueW(m_hKey, name); }

    HKEY m_hKey = nullptr;
};
