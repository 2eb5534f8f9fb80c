// Resource libraries: files that carry resources and no code, as a resource-only library does on
// Windows. LoadLibraryW and LoadLibraryExW load such a file by its path (it runs nothing and has no
// entry points); FindResourceW, LoadResource, SizeofResource and LockResource (platform/Resources.h)
// read its resources, and GetFileVersionInfoW its version resource.
//
// The file format (all integers little-endian; every offset counts from the start of the file):
//
//   offset  size    field
//   0       8       magic "ORVRSRC" followed by 0x1A
//   8       4       format version, 1
//   12      4       number of resources N, at most kMaxResources
//   16      4       size of the whole file, which must be the file's real size
//   20      4       CRC-32 (the zlib polynomial) of the whole file with these four bytes read as zero
//   24      16 * N  resource entries: type offset, name offset, data offset, data size (u32 each)
//   ...             texts and data, anywhere behind the entries
//
// A text (a type or a name) is a u16 count of UTF-16LE units (1 to kMaxNameChars) followed by those
// units. Names compare without regard to case; a numbered resource is named "#<decimal number>", the
// form MAKEINTRESOURCEW(n) is looked up by. No two resources have the same type and name. Data and
// texts lie wholly behind the entry table and inside the file. A file that begins with the magic but
// breaks any of these rules does not load (ERROR_BAD_EXE_FORMAT). The version resource is type "#16"
// (RT_VERSION), name "#1", holding one VS_FIXEDFILEINFO (52 bytes, its signature 0xFEEF04BD).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Module.h"
#include "platform/WinTypes.h"

namespace platform::resources {

inline constexpr char kResourceLibraryMagic[8] = {'O', 'R', 'V', 'R', 'S', 'R', 'C', 0x1A};
inline constexpr DWORD kResourceLibraryFormat = 1;
inline constexpr DWORD kMaxResources = 4096;
inline constexpr DWORD kMaxNameChars = 256;
// A library is read whole into memory when it loads; a larger file does not load.
inline constexpr DWORD kMaxResourceLibraryBytes = 256u << 20;

struct LibraryResource {
    std::u16string type;
    std::u16string name;
    std::vector<BYTE> data;
};

// The bytes of a resource library holding the resources and, when given, a version resource with
// that file and product version. Empty when the resources break the format's rules (a duplicate, a
// name that is empty or too long, too many resources, or more bytes than a library may have).
std::vector<BYTE> BuildResourceLibrary(const std::vector<LibraryResource>& resources,
                                       std::optional<modules::FileVersion> version = std::nullopt);

}  // namespace platform::resources
