// Moving .reg entries into the registry and keys out of it.
#pragma once

#include <string>
#include <vector>

#include "tools/regtool/RegFile.h"

namespace regtool {

// An open key closed at the end of its scope.
class OpenedKey {
public:
    OpenedKey() = default;
    OpenedKey(const OpenedKey&) = delete;
    OpenedKey& operator=(const OpenedKey&) = delete;
    ~OpenedKey() { Close(); }
    // For the call that opens a key into it; any key held before is closed.
    HKEY* Out()
    {
        Close();
        return &m_key;
    }
    operator HKEY() const { return m_key; }
    void Take(OpenedKey& other)
    {
        Close();
        m_key = other.m_key;
        other.m_key = nullptr;
    }

private:
    void Close()
    {
        if (m_key != nullptr) RegCloseKey(m_key);
        m_key = nullptr;
    }
    HKEY m_key = nullptr;
};

// Applies every entry in one transaction: all of them or, on any failure, none. `failed` is the entry
// the registry refused (entries.size() when the transaction failed as a whole).
LSTATUS Import(const std::vector<RegEntry>& entries, std::size_t& failed);

// Writes the key and everything below it, sub-keys in the registry's order. The key's name is written
// with the stored case of each of its components. On a failure `what` says which key or value.
LSTATUS Export(const KeyName& key, RegFileWriter& out, std::string& what);

// A short text for a registry error, for messages.
std::string ErrorText(LSTATUS error);

}  // namespace regtool
