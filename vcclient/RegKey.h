// A registry key of the virtual channel client: a root and a path, opened on demand.
#pragma once

#include "platform/Registry.h"
#include "platform/WinTypes.h"
#include "vcclient/Buffer.h"
#include "vcclient/Types.h"

namespace Orvalis::System {

class CQvRegKey : public Types::CErrorHandler {
public:
    CQvRegKey(HKEY root, const char16_t* path);
    // Below the parent's open handle.
    CQvRegKey(const CQvRegKey& parent, const char16_t* path);
    CQvRegKey(const CQvRegKey&) = delete;
    CQvRegKey& operator=(const CQvRegKey&) = delete;
    ~CQvRegKey() override;

    // A root or path given here replaces the stored one; a key already open is closed first.
    bool Open(bool create, REGSAM access, HKEY root = nullptr, const char16_t* path = nullptr);
    void Close();
    bool DeleteValue(const char16_t* name);
    // Opens the index-th sub-key into `target` with the access.
    bool EnumKey(DWORD index, CQvRegKey& target, REGSAM access);

    HKEY GetHandle() const { return m_handle; }
    bool IsOpen() const { return m_handle != nullptr; }
    REGSAM GetAccess() const { return m_access; }
    const char16_t* GetPath() const { return m_path.GetString(); }

private:
    HKEY m_handle = nullptr;
    HKEY m_root;
    REGSAM m_access = KEY_ALL_ACCESS;
    Types::CWideBuffer m_path;
};

}  // namespace Orvalis::System
