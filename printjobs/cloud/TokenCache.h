// Where the cloud transport's bearer token, its refresh token and their two time stamps are kept. The
// refresh reads and writes them only through ITokenCache; the settings object and the registry store
// both implement it. Time stamps are FILETIME counts (100-ns intervals since 1601-01-01 UTC).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Registry.h"

// The key that holds the four values (below HKCU or HKU\<sid>, and HKLM).
inline constexpr const char16_t* kTokenKeyPath = u"SOFTWARE\\kelvoa\\Auth";

class ITokenCache {
public:
    virtual ~ITokenCache() = default;
    // Empty when the value is not stored or cannot be read.
    virtual std::optional<std::u16string> LoadAccessToken() = 0;
    virtual std::optional<std::u16string> LoadRefreshToken() = 0;
    virtual std::optional<std::uint64_t> LoadExpiresOn() = 0;
    virtual std::optional<std::uint64_t> LoadAcquiredOn() = 0;
    // The store's result; a failed store is not reported further.
    virtual bool StoreAccessToken(const std::u16string& token) = 0;
    virtual bool StoreRefreshToken(const std::u16string& token) = 0;
    virtual bool StoreExpiresOn(std::uint64_t fileTime) = 0;
    virtual bool StoreAcquiredOn(std::uint64_t fileTime) = 0;
};

// Reads of exactly one value under a root and path, restricted to the value's type.
class IRegistry {
public:
    virtual ~IRegistry() = default;
    virtual std::optional<DWORD> ReadDWord(HKEY root, const std::u16string& path, const std::u16string& name) = 0;
    virtual std::optional<std::uint64_t> ReadQWord(HKEY root, const std::u16string& path,
                                                   const std::u16string& name) = 0;
    virtual std::optional<std::u16string> ReadString(HKEY root, const std::u16string& path,
                                                     const std::u16string& name) = 0;
};
