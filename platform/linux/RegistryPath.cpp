/*
 * Turns registry names into two forms: lists of components in their given case, and full paths
 * folded to upper case. SplitSubKey and CheckValueName enforce the length limits and report
 * errors, while the path helpers are plain string work. ChildPath folds only the child it appends,
 * so the parent must already be folded for the exact comparison in IsAtOrBelow to hold.
 */
#include "platform/linux/RegistryPath.h"

#include "platform/Text.h"

namespace platform::registry {

LSTATUS SplitSubKey(std::u16string_view subKey, std::vector<std::u16string>& parts)
{
    parts.clear();
    if (subKey.empty()) return ERROR_SUCCESS;
    if (subKey.front() == u'\\') return ERROR_BAD_PATHNAME;
    if (subKey.back() == u'\\') subKey.remove_suffix(1);
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = subKey.find(u'\\', start);
        const std::u16string_view part = subKey.substr(start, end == std::u16string_view::npos ? end : end - start);
        if (part.empty()) {
            parts.clear();
            return ERROR_BAD_PATHNAME;
        }
        if (part.size() > kMaxKeyNameChars) {
            parts.clear();
            return ERROR_INVALID_PARAMETER;
        }
        parts.emplace_back(part);
        if (end == std::u16string_view::npos) return ERROR_SUCCESS;
        start = end + 1;
    }
}

LSTATUS SplitSubKey(const char16_t* subKey, std::vector<std::u16string>& parts)
{
    return SplitSubKey(subKey != nullptr ? std::u16string_view(subKey) : std::u16string_view(), parts);
}

LSTATUS CheckValueName(const char16_t* name, std::u16string& out)
{
    out.clear();
    if (name == nullptr) return ERROR_SUCCESS;
    const std::size_t length = WideLength(name);
    if (length > kMaxValueNameChars) return ERROR_INVALID_PARAMETER;
    out.assign(name, length);
    return ERROR_SUCCESS;
}

std::u16string Fold(std::u16string_view name) { return ToUpper(name); }

std::u16string ChildPath(const std::u16string& parent, std::u16string_view childName)
{
    std::u16string path = parent;
    path.push_back(u'\\');
    path += Fold(childName);
    return path;
}

std::u16string ParentPath(const std::u16string& path)
{
    const std::size_t cut = path.rfind(u'\\');
    return cut == std::u16string::npos ? std::u16string() : path.substr(0, cut);
}

bool IsAtOrBelow(const std::u16string& path, const std::u16string& ancestor)
{
    if (path.size() < ancestor.size() || path.compare(0, ancestor.size(), ancestor) != 0) return false;
    // The next character must be a backslash, or HKEY_USERS\AB would count as lying below
    // HKEY_USERS\A.
    return path.size() == ancestor.size() || path[ancestor.size()] == u'\\';
}

}  // namespace platform::registry
