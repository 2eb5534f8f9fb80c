// Test resource libraries of the driver feature database, installed where the module finder looks
// first for "QVPrintTicket.dll" (its App Paths entry in the test's registry).
#pragma once

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Registry.h"
#include "platform/ResourceLibrary.h"
#include "platform/Text.h"

namespace testsupport {

inline constexpr char16_t kPrintTicketAppPath[] =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\QVPrintTicket.dll";

inline std::vector<BYTE> U32Bytes(DWORD v) { return {BYTE(v), BYTE(v >> 8), BYTE(v >> 16), BYTE(v >> 24)}; }

// Points the App Paths entry at the file.
inline void RegisterPrintTicketLibrary(const std::string& path)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kPrintTicketAppPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    const std::u16string wide = platform::Utf8ToUtf16(path);
    RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                   static_cast<DWORD>((wide.size() + 1) * sizeof(char16_t)));
    RegCloseKey(key);
}

// Writes a library of these resources to the path and registers it.
inline void InstallPrintTicketLibrary(const std::string& path, const std::vector<platform::resources::LibraryResource>& resources,
                                      std::optional<platform::modules::FileVersion> version = std::nullopt)
{
    const std::vector<BYTE> bytes = platform::resources::BuildResourceLibrary(resources, version);
    ASSERT_FALSE(bytes.empty());
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    RegisterPrintTicketLibrary(path);
}

// A library whose database is the plain text.
inline void InstallPrintTicketDatabase(const std::string& path, const std::string& text)
{
    std::vector<BYTE> data = U32Bytes(0);
    data.insert(data.end(), text.begin(), text.end());
    InstallPrintTicketLibrary(path, {{u"XML", u"XML_VERSION", U32Bytes(0x10000)}, {u"XML", u"XML_DATA", data}});
}

}  // namespace testsupport
