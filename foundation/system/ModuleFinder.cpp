/*
 * Finds a module by file name and loads it, trying the SharedDlls list, the App Paths key, the
 * directory of a reference module and finally the system's own search order. Each of the three
 * Find helpers returns TRUE only with the module loaded and the path set, and otherwise leaves the
 * module null, so FindModule can chain them. A file that is found but does not load does not end
 * the search. Nothing here frees a module it returns, so the load reference passes to the caller.
 */
#include "foundation/system/ModuleFinder.h"

#include <algorithm>
#include <memory>
#include <new>

#include "foundation/log/DebugLog.h"
#include "foundation/registry/QvRegKey.h"
#include "foundation/registry/QvRegValue.h"
#include "platform/Error.h"
#include "platform/File.h"
#include "platform/Module.h"
#include "platform/Registry.h"

namespace {

constexpr const char16_t* kSharedDllsKey = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\SharedDlls";
constexpr const char16_t* kAppPathsKey = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";
// Room for the longest file name the system hands out.
constexpr DWORD kFileNameChars = 32767;

// Paths here are the platform's: "/" separates; a backslash is taken as a separator too, for paths
// that were registered in the Windows form.
int LastSeparator(const CString& path)
{
    // The later separator wins, and -1 from both means there is none: in "/opt/a\b.dll" the slash
    // is at 4 and the backslash at 6, so 6 is returned.
    return std::max(path.ReverseFind(u'/'), path.ReverseFind(u'\\'));
}

bool IsPresentFile(const CString& path)
{
    if (path.IsEmpty()) return false;
    const DWORD attributes = GetFileAttributesW(path);
    // A directory that bears the module's name does not count as a file.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::unique_ptr<char16_t[]> AllocateFileNameBuffer()
{
    // The buffer takes nearly 64 KB, so it lives on the heap; nothrow gives null on failure, which
    // callers trace instead of facing an exception.
    return std::unique_ptr<char16_t[]>(new (std::nothrow) char16_t[kFileNameChars]);
}

}  // namespace

CModuleFinder::CModuleFinder(LPCWSTR moduleName) : m_moduleName(moduleName) {}

void CModuleFinder::FindModule(HMODULE& module, CString& path, HMODULE referenceModule)
{
    // Cleared first, so a caller sees no stale handle when the search fails; path, in contrast,
    // keeps its old content unless a load succeeds.
    module = nullptr;
    if (m_moduleName.IsEmpty()) return;
    QV_TRACE(4, "CModuleFinder::FindModule", "Searching for module %s", m_moduleName);
    // The short circuit makes this order the search priority: a later place is tried only when the
    // earlier ones yielded no loaded module.
    if (FindInSharedDlls(module, path) || FindInAppPath(module, path) || FindInLocalPath(module, path, referenceModule)) {
        return;
    }

    QV_TRACE(4, "CModuleFinder::FindModule", "Fallback to default module search path");
    module = LoadLibraryW(m_moduleName);
    if (module == nullptr || module == reinterpret_cast<HMODULE>(INVALID_HANDLE_VALUE)) {
        QV_TRACE(2, "CModuleFinder::FindModule", "Failed to load '%s' with error 0x%08X", m_moduleName, GetLastError());
        module = nullptr;
        return;
    }
    // The caller gets the bare name here, not a full path. It is set before the file name query,
    // which serves only the trace, so a failure below still returns the loaded module.
    path = m_moduleName;
    auto buffer = AllocateFileNameBuffer();
    if (!buffer) {
        QV_TRACE(1, "CModuleFinder::FindModule", "Allocating %u characters failed (1)", kFileNameChars);
        return;
    }
    if (GetModuleFileNameW(module, buffer.get(), kFileNameChars) == 0) {
        QV_TRACE(1, "CModuleFinder::FindModule", "GetModuleFileName failed with error %u", GetLastError());
        return;
    }
    const LPCWSTR loaded = buffer.get();
    QV_TRACE(4, "CModuleFinder::FindModule", "Successfully loaded: %s", loaded);
}

BOOL CModuleFinder::FindInSharedDlls(HMODULE& module, CString& path)
{
    module = nullptr;
    CQvRegKey key(HKEY_LOCAL_MACHINE, kSharedDllsKey);
    if (!key.Open(FALSE, KEY_READ)) return FALSE;

    CQvRegValue value(key, nullptr);
    // The paths are the names of the values in this key, so the loop reads names and not data.
    for (DWORD index = 0; value.EnumValue(index); ++index) {
        const CString candidate(value.GetName());
        const int separator = LastSeparator(candidate);
        // For "C:\Common\qv.dll" the separator is at 9 and Mid(10) gives "qv.dll"; an entry
        // without a separator is compared whole.
        const CString fileName = separator >= 0 ? candidate.Mid(separator + 1) : candidate;
        // The name is compared first, ignoring case, so the file system is asked only about
        // matching entries.
        if (fileName.CompareNoCase(m_moduleName) != 0 || !IsPresentFile(candidate)) continue;

        QV_TRACE(4, "CModuleFinder::FindInSharedDlls", "Found '%s' in SharedDlls", candidate);
        module = LoadLibraryW(candidate);
        if (module != nullptr) {
            path = candidate;
            return TRUE;
        }
        // Several entries can carry the same file name in different directories, so a failed load
        // moves on to the next one.
        QV_TRACE(2, "CModuleFinder::FindInSharedDlls", "Failed to load '%s' with error 0x%08X (keeping searching)",
                 candidate, GetLastError());
        module = nullptr;
    }
    QV_TRACE(4, "CModuleFinder::FindInSharedDlls", "Didn't find '%s' in SharedDlls", m_moduleName);
    return FALSE;
}

BOOL CModuleFinder::FindInAppPath(HMODULE& module, CString& path)
{
    module = nullptr;
    // App Paths has a subkey for each file name, so one lookup replaces the loop needed for
    // SharedDlls.
    const CString keyPath = CString(kAppPathsKey) + m_moduleName;
    CQvRegKey key(HKEY_LOCAL_MACHINE, keyPath);
    if (key.Open(FALSE, KEY_READ)) {
        CQvRegValue value(key, nullptr);
        // Only REG_SZ and REG_MULTI_SZ give a string; an unexpanded REG_EXPAND_SZ is no path.
        const LPCWSTR text = value.Load() ? value.GetString() : nullptr;
        const CString candidate(text);
        if (text != nullptr && IsPresentFile(candidate)) {
            QV_TRACE(4, "CModuleFinder::FindInAppPath", "Found '%s' in AppPath", candidate);
            module = LoadLibraryW(candidate);
            if (module != nullptr) {
                path = candidate;
                return TRUE;
            }
            QV_TRACE(2, "CModuleFinder::FindInAppPath", "Failed to load '%s' with error 0x%08X", candidate, GetLastError());
            module = nullptr;
        }
    }
    QV_TRACE(4, "CModuleFinder::FindInAppPath", "Didn't find '%s' in AppPath", m_moduleName);
    return FALSE;
}

BOOL CModuleFinder::FindInLocalPath(HMODULE& module, CString& path, HMODULE referenceModule)
{
    module = nullptr;
    // GetModuleFileNameW takes null as the program's executable, so without this test the search
    // would go to the program's directory unasked.
    if (referenceModule == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto buffer = AllocateFileNameBuffer();
    if (!buffer) {
        QV_TRACE(1, "CModuleFinder::FindInLocalPath", "Allocating %u characters failed", kFileNameChars);
        return FALSE;
    }
    if (GetModuleFileNameW(referenceModule, buffer.get(), kFileNameChars) == 0) {
        QV_TRACE(1, "CModuleFinder::FindInLocalPath", "GetModuleFileName failed with error %u", GetLastError());
        return FALSE;
    }
    const CString reference(buffer.get());
    const int separator = LastSeparator(reference);
    if (separator >= 0) {
        // Left(separator + 1) keeps the separator: "/opt/qv/core.so" has it at 7, which gives
        // "/opt/qv/" for the module name to follow.
        const CString candidate = reference.Left(separator + 1) + m_moduleName;
        if (IsPresentFile(candidate)) {
            QV_TRACE(4, "CModuleFinder::FindInLocalPath", "Found %s", candidate);
            module = LoadLibraryW(candidate);
            if (module != nullptr) {
                path = candidate;
                return TRUE;
            }
            QV_TRACE(2, "CModuleFinder::FindInLocalPath", "Failed to load '%s' with error 0x%08X", candidate, GetLastError());
            module = nullptr;
        }
    }
    QV_TRACE(4, "CModuleFinder::FindInLocalPath", "Didn't find '%s' in local path", m_moduleName);
    return FALSE;
}
