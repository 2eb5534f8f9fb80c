/*
 * Lists the sub-key names of an open registry key and converts a connection's sub-key name into a
 * printer name.
 */
#include "printers/observation/RegistryNames.h"

#include "foundation/log/DebugLog.h"

namespace printerwatch {

namespace {

constexpr DWORD kKeyNameRoom = 256;  // key names are at most 255 characters

}  // namespace

BOOL EnumSubKeyNames(HKEY key, std::vector<CString>& names)
{
    names.clear();
    for (DWORD index = 0;; ++index) {
        char16_t name[kKeyNameRoom] = {};
        // Set again for each call, because RegEnumKeyExW replaces it with the name's length,
        // without the terminator.
        DWORD length = kKeyNameRoom;
        const LSTATUS rc = RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) return TRUE;
        if (rc != ERROR_SUCCESS) {
            QV_TRACE(1, "EnumSubKeyNames", "RegEnumKeyEx failed with error %d.", rc);
            return FALSE;
        }
        names.emplace_back(name, static_cast<int>(length));
    }
}

CString ConnectionToPrinterName(const CString& subKeyName)
{
    std::u16string name = subKeyName.Str();
    // A name without commas comes back unchanged.
    for (char16_t& c : name) {
        if (c == u',') c = u'\\';
    }
    return CString(std::move(name));
}

}  // namespace printerwatch
