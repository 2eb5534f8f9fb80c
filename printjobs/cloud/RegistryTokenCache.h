// The token values in the registry under "SOFTWARE\kelvoa\Auth": read from the own hive (HKCU, or a
// user's hive under HKU) and else from HKLM; written to the own hive when the value is already there,
// else to HKLM, and to the own hive when HKLM cannot be written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "printjobs/cloud/TokenCache.h"

class RegistryTokenCache : public ITokenCache, public IRegistry {
public:
    // No SID: HKEY_CURRENT_USER. A SID: HKEY_USERS\<sid>; the caller's text is cleared.
    explicit RegistryTokenCache(std::optional<std::u16string> userSid = std::nullopt);
    RegistryTokenCache(const RegistryTokenCache&) = delete;
    RegistryTokenCache& operator=(const RegistryTokenCache&) = delete;

    std::optional<std::u16string> LoadAccessToken() override;
    std::optional<std::u16string> LoadRefreshToken() override;
    std::optional<std::uint64_t> LoadExpiresOn() override;
    std::optional<std::uint64_t> LoadAcquiredOn() override;
    bool StoreAccessToken(const std::u16string& token) override;
    bool StoreRefreshToken(const std::u16string& token) override;
    bool StoreExpiresOn(std::uint64_t fileTime) override;
    bool StoreAcquiredOn(std::uint64_t fileTime) override;

    std::optional<DWORD> ReadDWord(HKEY root, const std::u16string& path, const std::u16string& name) override;
    std::optional<std::uint64_t> ReadQWord(HKEY root, const std::u16string& path,
                                           const std::u16string& name) override;
    std::optional<std::u16string> ReadString(HKEY root, const std::u16string& path,
                                             const std::u16string& name) override;

    // Writers of one value with the same placement rules as the stores.
    bool WriteDWord(const std::u16string& name, DWORD value);
    bool WriteQWord(const std::u16string& name, std::uint64_t value);
    bool WriteString(const std::u16string& name, const std::u16string& value);

    HKEY Root() const { return m_root; }
    const std::u16string& KeyPath() const { return m_keyPath; }

private:
    // Raw bytes of the value restricted to the types in `flags`; empty when it cannot be read. Throws
    // std::runtime_error when the value keeps growing beyond what the system reported.
    static std::optional<std::vector<BYTE>> Query(HKEY root, const std::u16string& path, const std::u16string& name,
                                                  DWORD flags);
    std::optional<std::vector<BYTE>> QueryOwnThenMachine(const std::u16string& name, DWORD flags);
    bool Store(const std::u16string& name, DWORD flags, DWORD type, const BYTE* data, DWORD size);
    static bool Write(HKEY root, const std::u16string& path, const std::u16string& name, DWORD type,
                      const BYTE* data, DWORD size);
    static std::optional<std::u16string> TextOf(const std::optional<std::vector<BYTE>>& bytes);
    static std::optional<std::uint64_t> QWordOf(const std::optional<std::vector<BYTE>>& bytes);

    std::u16string m_keyPath;
    HKEY m_root;
};
