/*
 * Resolves a file name by running up to four searches in a fixed order and stopping at the first
 * hit. Each search writes the caller's path only when it succeeds, so a miss leaves the buffer
 * ready for the next one. Candidates from the registry and from the local directory must pass
 * FileExists before they count, because a registration can outlive its file. The searches share
 * only the stored name and can also be called one by one.
 */
#include "vcclient/ModuleFinder.h"

#include "platform/Error.h"
#include "platform/File.h"
#include "platform/Module.h"
#include "platform/Registry.h"
#include "platform/Resources.h"
#include "vcclient/Logger.h"
#include "vcclient/RegKey.h"
#include "vcclient/RegValue.h"

namespace Orvalis::Glydex {
namespace {

using System::Types::CWideBuffer;
using namespace Orvalis::Logging;

constexpr const char16_t* kFile = u"ModuleFinder";
constexpr const char16_t* kSharedDllsKey = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\SharedDlls";
constexpr const char16_t* kAppPathsKey = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths";
constexpr DWORD kFileNameChars = 32767;

bool IsSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

}  // namespace

CModuleFinder::CModuleFinder(const char16_t* moduleName)
{
    if (moduleName != nullptr) m_moduleName.Assign(moduleName);
}

bool CModuleFinder::FindModule(CWideBuffer& path, HMODULE localModule, bool checkProcess)
{
    if (m_moduleName.GetLength() == 0) return false;
    ORV_VCLOG(kLogInformation, kFile, "Searching for module ", m_moduleName);
    // The || chain fixes the priority: a loaded module beats registered copies, and those beat the
    // one next to localModule. With checkProcess false the first search is skipped.
    if ((checkProcess && FindInProcess(path)) || FindInSharedDlls(path) || FindInAppPath(path) ||
        FindInLocalPath(path, localModule)) {
        return true;
    }
    ORV_VCLOG(kLogInformation, kFile, "Fallback to default module search path");
    // This still returns true, so the result alone does not tell a caller whether a search
    // succeeded.
    path.Assign(m_moduleName);
    return true;
}

bool CModuleFinder::FindInProcess(CWideBuffer& path)
{
    // A loaded module is reported by its bare name, not by its full path.
    if (GetModuleHandleW(m_moduleName.GetString()) != nullptr) {
        path.Assign(m_moduleName);
        ORV_VCLOG(kLogInformation, kFile, "Found ", m_moduleName, " in process's address space");
        return true;
    }
    ORV_VCLOG(kLogInformation, kFile, "Didn't find ", m_moduleName, " in process's address space");
    return false;
}

bool CModuleFinder::FindInSharedDlls(CWideBuffer& path)
{
    System::CQvRegKey key(HKEY_LOCAL_MACHINE, kSharedDllsKey);
    if (!key.Open(false, KEY_READ)) return false;
    const DWORD nameLength = m_moduleName.GetLength();
    System::CQvRegValue value;
    // SharedDlls keeps the file paths as value names, so the data is not read.
    for (DWORD index = 0; value.EnumValue(key, index); ++index) {
        const CWideBuffer candidate(value.GetName());
        // For "DuDiza.dll" (10) and "C:\Apps\DuDiza.dll" (18), index 18 - 10 - 1 = 7 is the
        // backslash and the entry fits. In "C:\Apps\XDuDiza.dll" index 8 is 'X', so it is passed
        // over. The length test must come first, or the unsigned subtraction would wrap.
        const DWORD length = candidate.GetLength();
        // The name must be a whole file name: a separator stands right in front of it.
        if (length <= nameLength || !IsSeparator(candidate.GetString()[length - nameLength - 1]) ||
            !candidate.EndsWith(m_moduleName.GetString(), true)) {
            continue;
        }
        // A stale entry does not end the search; a later one with the same file name can still
        // match.
        if (!FileExists(candidate.GetString())) continue;
        path.Assign(candidate);
        ORV_VCLOG(kLogInformation, kFile, "Found ", candidate, " in SharedDlls");
        return true;
    }
    ORV_VCLOG(kLogInformation, kFile, "Didn't find ", m_moduleName, " in SharedDlls");
    return false;
}

bool CModuleFinder::FindInAppPath(CWideBuffer& path)
{
    CWideBuffer keyPath(kAppPathsKey);
    keyPath.Append(u"\\");
    keyPath.Append(m_moduleName.GetString());
    System::CQvRegKey key(HKEY_LOCAL_MACHINE, keyPath.GetString());
    if (key.Open(false, KEY_READ)) {
        const System::CQvRegValue value(key, nullptr);
        CWideBuffer candidate;
        if (value.GetString(candidate) && FileExists(candidate.GetString())) {
            path.Assign(candidate);
            ORV_VCLOG(kLogInformation, kFile, "Found ", candidate, " in AppPath");
            return true;
        }
    }
    ORV_VCLOG(kLogInformation, kFile, "Didn't find ", m_moduleName, " in AppPath");
    return false;
}

bool CModuleFinder::FindInLocalPath(CWideBuffer& path, HMODULE localModule)
{
    // A null handle would make GetModuleFileNameW return the path of the running executable, and
    // the search would look in the wrong directory.
    if (localModule == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return false;
    }
    CWideBuffer own;
    char16_t* const room = own.GetBuffer(kFileNameChars);
    if (room == nullptr) {
        ORV_VCLOG(kLogError, kFile, "Allocating ", kFileNameChars, " characters failed");
        return false;
    }
    if (GetModuleFileNameW(localModule, room, kFileNameChars) == 0) {
        SetError(GetLastError());
        ORV_VCLOG(kLogError, kFile, "GetModuleFileName failed with error ", GetError());
        return false;
    }
    // Stops just behind the last separator, which is kept: "C:\Vd\drv.dll" is cut from 13 to 6
    // characters, "C:\Vd\", and the name is appended to that.
    DWORD cut = own.GetLength();
    while (cut > 0 && !IsSeparator(own.GetString()[cut - 1])) --cut;
    if (cut == 0) return false;
    own.Resize(cut, true);
    own.Append(m_moduleName.GetString());
    if (FileExists(own.GetString())) {
        path.Assign(own);
        ORV_VCLOG(kLogInformation, kFile, "Found ", own);
        return true;
    }
    ORV_VCLOG(kLogInformation, kFile, "Didn't find ", m_moduleName, " in local path");
    return false;
}

bool CModuleFinder::FileExists(const char16_t* path)
{
    if (path == nullptr || path[0] == 0) return false;
    const DWORD attributes = GetFileAttributesW(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return true;
    ORV_VCLOG(kLogInformation, kFile, "File '", path, "' does not exist");
    return false;
}

}  // namespace Orvalis::Glydex
