// A resource library read into memory and checked (the format is in platform/ResourceLibrary.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ResourceLibrary.h"

namespace platform::resources::detail {

struct ResourceEntry {
    std::u16string type;  // upper case, as names are compared
    std::u16string name;
    DWORD offset = 0;
    DWORD size = 0;
};

struct ResourceImage {
    std::vector<BYTE> bytes;
    std::vector<ResourceEntry> entries;
};

// True when the file begins with the resource library magic.
bool IsResourceLibraryFile(const std::string& path);
// The checked image, or null when the file is no valid resource library (or cannot be read).
std::shared_ptr<const ResourceImage> ReadResourceLibrary(const std::string& path);
// The same for bytes in memory.
std::shared_ptr<const ResourceImage> ParseResourceLibrary(std::vector<BYTE> bytes);
// The resource's index in the image, or -1.
int FindEntry(const ResourceImage& image, std::u16string_view type, std::u16string_view name);

}  // namespace platform::resources::detail

namespace platform::modules::detail {

// The resources of a loaded module: a resource library's image, null for any other module; `loaded`
// tells whether the handle is a loaded module at all.
std::shared_ptr<const resources::detail::ResourceImage> ModuleResources(HMODULE module, bool& loaded);

}  // namespace platform::modules::detail
