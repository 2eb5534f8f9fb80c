// Names in the registry: sub-key paths split into their components with the Windows limits, and the
// folded form that makes names case-insensitive. A key's full path ("HKEY_LOCAL_MACHINE\SOFTWARE\X")
// in folded form identifies it for notifications and access denials, which need no database.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/Registry.h"

namespace platform::registry {

constexpr std::size_t kMaxKeyNameChars = 255;
constexpr std::size_t kMaxValueNameChars = 16383;

// Splits a sub-key path at its backslashes. Null or empty is the key itself (no components); one
// trailing backslash is tolerated, as on Windows. A leading backslash or an empty component gives
// ERROR_BAD_PATHNAME, a component above 255 characters ERROR_INVALID_PARAMETER.
LSTATUS SplitSubKey(const char16_t* subKey, std::vector<std::u16string>& parts);
LSTATUS SplitSubKey(std::u16string_view subKey, std::vector<std::u16string>& parts);

// A value name (null is the default value, as is the empty name); above 16383 characters
// ERROR_INVALID_PARAMETER.
LSTATUS CheckValueName(const char16_t* name, std::u16string& out);

// The name as the store compares it: upper-cased as platform::CompareNoCase folds.
std::u16string Fold(std::u16string_view name);

// Full folded paths.
std::u16string ChildPath(const std::u16string& parent, std::u16string_view childName);
std::u16string ParentPath(const std::u16string& path);
// True when `path` is `ancestor` or lies below it.
bool IsAtOrBelow(const std::u16string& path, const std::u16string& ancestor);

}  // namespace platform::registry
