/*
 * Opens, creates and enumerates registry keys, with one handle per object. The constructors only
 * store a root and a path; the registry is first touched in Open, and the other operations work on
 * the handle it leaves and return false while there is none. EnumKey opens a child into a second
 * object with this handle as its root, which lets a caller walk down level by level.
 */
#include "vcclient/RegKey.h"

#include "platform/Error.h"
#include "vcclient/Logger.h"

namespace Orvalis::System {
namespace {

constexpr const char16_t* kFile = u"RegKey";
// Key names have at most 255 characters, plus the terminator.
constexpr DWORD kKeyNameChars = 256;

// Serves the log text only. A root that is itself an opened key, as for a child key, shows as
// "Unknown".
const char* RootName(HKEY root)
{
    if (root == HKEY_LOCAL_MACHINE) return "HKLM";
    if (root == HKEY_CURRENT_USER) return "HKCU";
    if (root == HKEY_CLASSES_ROOT) return "HKCR";
    return "Unknown";
}

}  // namespace

CQvRegKey::CQvRegKey(HKEY root, const char16_t* path) : m_root(root)
{
    if (path != nullptr) m_path.Assign(path);
}

// Takes the handle's value at this moment: the parent must already be open, and stay so until this
// key's Open has run.
CQvRegKey::CQvRegKey(const CQvRegKey& parent, const char16_t* path) : CQvRegKey(parent.GetHandle(), path) {}

CQvRegKey::~CQvRegKey() { Close(); }

bool CQvRegKey::Open(bool create, REGSAM access, HKEY root, const char16_t* path)
{
    // Replacements are stored, so they also hold for later calls that pass neither.
    if (root != nullptr) m_root = root;
    if (path != nullptr) m_path.Assign(path);
    Close();
    HKEY opened = nullptr;
    // The registry functions return their error code directly, so it is taken from the result and
    // not from GetLastError.
    const LSTATUS result =
        create ? RegCreateKeyExW(m_root, m_path.GetString(), 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr,
                                 &opened, nullptr)
               : RegOpenKeyExW(m_root, m_path.GetString(), 0, access, &opened);
    if (result != ERROR_SUCCESS) {
        m_handle = nullptr;
        SetError(static_cast<DWORD>(result));
        ORV_VCLOG(Logging::kLogError, kFile, "Opening key ", RootName(m_root), "\\", m_path, " failed with error ",
                  static_cast<DWORD>(result));
        return false;
    }
    m_handle = opened;
    m_access = access;
    return true;
}

void CQvRegKey::Close()
{
    if (m_handle == nullptr) return;
    RegCloseKey(m_handle);
    m_handle = nullptr;
}

// Without an open key this returns false and leaves the last error as it was.
bool CQvRegKey::DeleteValue(const char16_t* name)
{
    if (m_handle == nullptr) return false;
    const LSTATUS result = RegDeleteValueW(m_handle, name);
    if (result == ERROR_SUCCESS) return true;
    SetError(static_cast<DWORD>(result));
    ORV_VCLOG(Logging::kLogError, kFile, "RegDeleteValue failed with error ", static_cast<DWORD>(result));
    return false;
}

bool CQvRegKey::EnumKey(DWORD index, CQvRegKey& target, REGSAM access)
{
    if (m_handle == nullptr) return false;
    Types::CWideBuffer name;
    if (!name.Allocate(kKeyNameChars)) {
        ORV_VCLOG(Logging::kLogError, kFile, "Allocation of ", kKeyNameChars, " characters failed");
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    // Goes in as the buffer size with room for the terminator and comes back as the name's length
    // without it.
    DWORD length = kKeyNameChars;
    const LSTATUS result = RegEnumKeyExW(m_handle, index, name.GetData(), &length, nullptr, nullptr, nullptr, nullptr);
    // An index past the last sub-key ends here with ERROR_NO_MORE_ITEMS, so a caller can count up
    // from 0 until it gets false. Deleting sub-keys meanwhile shifts the indexes.
    if (result != ERROR_SUCCESS) {
        SetError(static_cast<DWORD>(result));
        ORV_VCLOG(Logging::kLogError, kFile, "RegEnumKeyEx failed with error ", static_cast<DWORD>(result));
        return false;
    }
    // The target keeps this handle as its root: opening it again without a new root needs this key
    // still open.
    return target.Open(false, access, m_handle, name.GetString());
}

}  // namespace Orvalis::System
