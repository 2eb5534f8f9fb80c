/*
 * Chooses the module that resources are taken from: a language library beside a given module, or
 * that module itself. SetLocalResources drives the work: it reads the module's version and path,
 * gets a language text from ReadLanguage, builds up to two library names and tries them in order.
 * A library is kept when GetModuleVersion gives the same number for it as for the module. No state
 * is kept between calls.
 */
#include "foundation/system/QVLocal.h"

#include <array>
#include <string>

#include "foundation/log/DebugLog.h"
#include "foundation/common/WinHandle.h"
#include "foundation/registry/QvRegKey.h"
#include "platform/Module.h"
#include "platform/Registry.h"

namespace {

using Orvalis::System::Types::CBuffer;

constexpr DWORD kPathStep = 260;
// `Lang` holds at most four characters and the terminator.
constexpr DWORD kLangBytes = 10;
constexpr const char16_t* kProductKey = u"SOFTWARE\\Orvalis";

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// The language text of the first key that holds a usable `Lang`; empty when none does.
std::u16string ReadLanguage(const std::u16string& subKey)
{
    const std::u16string withSubKey = std::u16string(kProductKey) + u"\\" + subKey;
    // The order is the precedence: the user's settings come before the machine's, and in each hive
    // the more specific key comes before the product key.
    const std::array<std::pair<HKEY, std::u16string>, 4> places{{
        {HKEY_CURRENT_USER, withSubKey},
        {HKEY_CURRENT_USER, kProductKey},
        {HKEY_LOCAL_MACHINE, withSubKey},
        {HKEY_LOCAL_MACHINE, kProductKey},
    }};
    std::array<CWinHandle<HKEY, CloseRegKey>, 4> keys;
    std::array<bool, 4> opened{};
    for (std::size_t i = 0; i < places.size(); ++i) {
        HKEY key = nullptr;
        // A key that cannot be opened is no error; the reading loop goes by this flag and passes
        // over it.
        opened[i] = RegOpenKeyExW(places[i].first, places[i].second.c_str(), 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS;
        if (opened[i]) keys[i] = key;
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (!opened[i]) continue;
        QV_TRACE(4, "CQVLocal::SetLocalResources", "H-Key %d opened", static_cast<int>(i));
        // One unit more than the query may fill: ten bytes are five units, and the sixth stays
        // zero, so the text is terminated even when the stored value is not.
        std::array<char16_t, kLangBytes / 2 + 1> text{};
        DWORD type = 0;
        DWORD size = kLangBytes;
        // A value of more than ten bytes makes the query fail, so it is passed over like a missing
        // one and the next key gets its turn.
        if (RegQueryValueExW(keys[i], u"Lang", nullptr, &type, reinterpret_cast<LPBYTE>(text.data()), &size) !=
                ERROR_SUCCESS ||
            type != REG_SZ) {
            continue;
        }
        // Ten bytes without a terminator are five characters: too long.
        const std::u16string language(text.data(), std::char_traits<char16_t>::length(text.data()));
        // An empty text passes this test and ends the search, which leaves only the fixed name to
        // try.
        if (language.size() > kLangBytes / 2 - 1) continue;
        QV_TRACE(4, "CQVLocal::SetLocalResources", "Found lang: %s", language.c_str());
        return language;
    }
    return {};
}

}  // namespace

bool CQVLocal::GetModulePath(HMODULE module, CBuffer<WCHAR>& path)
{
    // A path that does not fit is cut and the call returns the full buffer size, so only a smaller
    // length proves a complete path. For 300 characters the first round returns 260 of 260, the
    // second 300 of 520.
    for (DWORD size = kPathStep;; size += kPathStep) {
        if (!path.Allocate(size)) return false;
        const DWORD length = GetModuleFileNameW(module, path.GetData(), size);
        if (length == 0) return false;
        if (length < size) return true;
    }
}

std::uint64_t CQVLocal::GetModuleVersion(HMODULE module)
{
    CBuffer<WCHAR> path;
    if (!GetModulePath(module, path)) return 0;
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.GetData(), &handle);
    if (size == 0) return 0;
    CBuffer<BYTE> block;
    if (!block.Allocate(size) || !GetFileVersionInfoW(path.GetData(), handle, size, block.GetData())) return 0;
    LPVOID root = nullptr;
    UINT length = 0;
    // The root pointer points into `block`, so it must not be used after the buffer is gone.
    if (!VerQueryValueW(block.GetData(), u"\\", &root, &length) || root == nullptr ||
        length < sizeof(VS_FIXEDFILEINFO)) {
        return 0;
    }
    const auto* info = static_cast<const VS_FIXEDFILEINFO*>(root);
    return (static_cast<std::uint64_t>(HIWORD(info->dwProductVersionMS)) << 32) |
           (static_cast<std::uint64_t>(LOWORD(info->dwProductVersionMS)) << 16) |
           static_cast<std::uint64_t>(HIWORD(info->dwProductVersionLS));
}

BOOL CQVLocal::SetLocalResources(HMODULE module, HMODULE* resources, LPCWSTR subKey)
{
    if (module == nullptr || resources == nullptr) return FALSE;
    *resources = nullptr;

    const std::uint64_t version = GetModuleVersion(module);
    CBuffer<WCHAR> pathBuffer;
    // Since 0 also means unreadable, going on with it would let a library without version data
    // pass as a match.
    if (version == 0 || !GetModulePath(module, pathBuffer)) return FALSE;
    const std::u16string path(pathBuffer.GetData());

    // The directory ends at the last separator; the base name runs from there to the extension's dot.
    // A name without an extension is a base name as a whole: executables here have none.
    std::size_t separator = path.size();
    while (separator > 0 && !IsSeparator(path[separator - 1])) --separator;
    if (separator == 0) return FALSE;
    // For C:\App\qvs.exe the separator index is 7, the directory C:\App and the base name qvs.
    const std::u16string directory = path.substr(0, separator - 1);
    const char16_t separatorChar = path[separator - 1];
    std::u16string base = path.substr(separator);
    if (const std::size_t dot = base.rfind(u'.'); dot != std::u16string::npos) base.resize(dot);
    if (base.empty()) return FALSE;

    QV_TRACE(4, "CQVLocal::SetLocalResources", "Current module version is: 0x%08x, 0x%08x.",
             static_cast<DWORD>(version >> 32), static_cast<DWORD>(version));

    const std::u16string language = ReadLanguage(subKey != nullptr && *subKey != 0 ? std::u16string(subKey) : base);
    const std::u16string prefix = directory + separatorChar + base;
    // With prefix C:\App\qvs and language DEU these are C:\App\qvsDEU.dll and C:\App\qvsloc.dll.
    // Without a language the first stays empty and the loop skips it.
    const std::array<std::u16string, 2> candidates{language.empty() ? std::u16string() : prefix + language + u".dll",
                                                   prefix + u"loc.dll"};
    for (const std::u16string& candidate : candidates) {
        QV_TRACE(4, "CQVLocal::SetLocalResources", "Try loading resource module '%s'...", candidate.c_str());
        if (candidate.empty()) continue;
        const HMODULE library = LoadLibraryW(candidate.c_str());
        if (library == nullptr) {
            QV_TRACE(1, "CQVLocal::SetLocalResources", "[LoadLibrary failed. (last error is 0x%08x).", GetLastError());
            continue;
        }
        const std::uint64_t libraryVersion = GetModuleVersion(library);
        QV_TRACE(4, "CQVLocal::SetLocalResources", "Module version of '%s' is: 0x%08x, 0x%08x.", candidate.c_str(),
                 static_cast<DWORD>(libraryVersion >> 32), static_cast<DWORD>(libraryVersion));
        // On a match the load reference is kept, because the caller goes on using the handle; a
        // mismatch gives it back below.
        if (libraryVersion == version) {
            *resources = library;
            return TRUE;
        }
        FreeLibrary(library);
    }
    QV_TRACE(4, "CQVLocal::SetLocalResources", "Loading default resources.");
    *resources = module;
    return FALSE;
}
