// Machine values under the client key, for the shell's tests.
#pragma once

#include <gtest/gtest.h>

#include "platform/Registry.h"

namespace shelltest {

inline constexpr const char16_t* kClientKeyPath = u"SOFTWARE\\Orvalis\\Client";

inline void SetMachineValue(const char16_t* name, DWORD value)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kClientKeyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value)),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// The value, or `missing` when it cannot be read.
inline DWORD MachineValue(const char16_t* name, DWORD missing)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kClientKeyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) return missing;
    DWORD value = missing;
    DWORD size = sizeof(value);
    DWORD type = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS) value = missing;
    RegCloseKey(key);
    return value;
}

}  // namespace shelltest
