// A registry key named by a root key and a sub-key path: opened or created on request, with its
// sub-keys enumerated, values deleted and change notifications armed. Copies share the open key; the
// last copy closes it. Failures give FALSE and a trace line; nothing throws.
#pragma once

#include <string>

#include "foundation/common/WinHandle.h"
#include "platform/Registry.h"
#include "platform/WinTypes.h"

// The closer of registry keys held by CWinHandle: true when RegCloseKey succeeded.
bool CloseRegKey(HKEY key);

class CQvRegKey {
public:
    // No key is open until Open succeeds; a null path is an empty one.
    explicit CQvRegKey(HKEY root = nullptr, LPCWSTR path = nullptr);

    // Opens (or with `create`, creates) the key. A null root keeps the stored root and a null path the
    // stored path; others replace them. The key held before is let go first, and a failed open leaves
    // none. A missing key is an ordinary outcome, traced as information.
    BOOL Open(BOOL create, REGSAM access, HKEY root = nullptr, LPCWSTR path = nullptr);
    // Opens the index-th sub-key of this key into `subKey` (without creating it). FALSE past the last
    // one, without a trace line.
    BOOL EnumKey(DWORD index, CQvRegKey& subKey, REGSAM access);
    BOOL DeleteValue(LPCWSTR valueName);
    // Arms a one-shot notification: `event` is signalled at the next matching change; call again for
    // the one after.
    BOOL NotifyChanges(BOOL watchSubtree, DWORD notifyFilter, HANDLE event);

    // The open key; (HKEY)-1 when none is open.
    HKEY GetKey() const { return m_key; }
    operator HKEY() const { return m_key; }
    bool IsOpen() const;
    HKEY GetRoot() const { return m_root; }
    REGSAM GetAccess() const { return m_access; }
    const std::u16string& GetPath() const { return m_path; }

private:
    CWinHandle<HKEY, CloseRegKey> m_key;
    HKEY m_root;  // not owned
    REGSAM m_access = 0;
    std::u16string m_path;
};
