// Small helpers for the registry's tests: a key closed at the end of its scope, and values and names
// written and read straight through the registry calls.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/Registry.h"

namespace regtest {

// Thin wrappers that let a test reach the registry without closing handles by hand. Key owns one
// HKEY and closes it on destruction, so a failed ASSERT that returns early leaks nothing. Open and
// Create fill a Key through Out, while the setters and GetRaw take the bare handle by implicit
// conversion. GetDword and Exists open a temporary Key for a single lookup. Openers and setters
// return the status, but the getters turn a failure into an empty optional.
class Key {
public:
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    Key(Key&& other) noexcept : m_key(other.m_key) { other.m_key = nullptr; }
    ~Key() { Close(); }
    operator HKEY() const { return m_key; }
    // Closes the old handle first, because the call receiving this pointer overwrites it. A Key
    // therefore can't be both parent and result of one Open.
    HKEY* Out()
    {
        Close();
        return &m_key;
    }
    // The caller must close the returned handle; the destructor then finds null and does nothing.
    HKEY Release()
    {
        HKEY key = m_key;
        m_key = nullptr;
        return key;
    }
    void Close()
    {
        if (m_key != nullptr) RegCloseKey(m_key);
        m_key = nullptr;
    }

private:
    HKEY m_key = nullptr;
};

inline LSTATUS Open(HKEY root, const char16_t* path, REGSAM access, Key& key)
{
    return RegOpenKeyExW(root, path, 0, access, key.Out());
}

inline LSTATUS Create(HKEY root, const char16_t* path, REGSAM access, Key& key, DWORD* disposition = nullptr)
{
    return RegCreateKeyExW(root, path, 0, nullptr, 0, access, nullptr, key.Out(), disposition);
}

inline LSTATUS SetDword(HKEY key, const char16_t* name, DWORD value)
{
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

// REG_SZ with its terminator.
inline LSTATUS SetString(HKEY key, const char16_t* name, const std::u16string& text)
{
    // The size is in bytes: "ab" gives (2 + 1) * 2 = 6.
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * 2));
}

struct Raw {
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

inline std::optional<Raw> GetRaw(HKEY key, const char16_t* name)
{
    Raw raw;
    DWORD size = 0;
    if (RegQueryValueExW(key, name, nullptr, &raw.type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
    raw.data.resize(size);
    if (RegQueryValueExW(key, name, nullptr, &raw.type, raw.data.data(), &size) != ERROR_SUCCESS) return std::nullopt;
    // The second call rewrites size, so a value that shrank in between is trimmed.
    raw.data.resize(size);
    return raw;
}

inline std::optional<DWORD> GetDword(HKEY root, const char16_t* path, const char16_t* name)
{
    Key key;
    if (Open(root, path, KEY_READ, key) != ERROR_SUCCESS) return std::nullopt;
    auto raw = GetRaw(key, name);
    // Exactly 4 bytes are required, so the copy below can't overrun.
    if (!raw || raw->type != REG_DWORD || raw->data.size() != 4) return std::nullopt;
    DWORD value = 0;
    std::memcpy(&value, raw->data.data(), 4);
    return value;
}

inline bool Exists(HKEY root, const char16_t* path)
{
    Key key;
    return Open(root, path, KEY_READ, key) == ERROR_SUCCESS;
}

inline std::vector<std::u16string> SubKeys(HKEY key)
{
    std::vector<std::u16string> names;
    for (DWORD i = 0;; ++i) {
        char16_t name[256];
        // Reset each round, since the call replaces the capacity with the name's length.
        DWORD chars = 256;
        if (RegEnumKeyExW(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        names.emplace_back(name, chars);
    }
    return names;
}

inline std::vector<std::u16string> ValueNames(HKEY key)
{
    std::vector<std::u16string> names;
    for (DWORD i = 0;; ++i) {
        std::u16string name(16384, u'\0');
        DWORD chars = 16384;
        if (RegEnumValueW(key, i, name.data(), &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        // Without this cut the name would keep its padding of nulls and compare unequal.
        name.resize(chars);
        names.push_back(name);
    }
    return names;
}

}  // namespace regtest
