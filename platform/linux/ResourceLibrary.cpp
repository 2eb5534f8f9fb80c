// Resource libraries: reading and checking the file, building one, and the resource calls.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "platform/Resources.h"
#include "platform/Text.h"
#include "platform/linux/ResourceImage.h"

namespace platform::resources::detail {
namespace {

// Magic first, then little-endian DWORDs: format at 8, entry count at 12, total size at 16, CRC at
// 20. BuildResourceLibrary writes this layout with literal numbers, so both must change together.
constexpr std::size_t kHeaderBytes = 24;
// Four DWORDs: offset of the type text, offset of the name text, offset of the data, size of the
// data. Offsets count from the start of the file.
constexpr std::size_t kEntryBytes = 16;
constexpr std::size_t kCrcOffset = 20;

// Little-endian whatever the host: bytes 01 02 00 00 give 0x0201. There is no bounds check, so
// callers make sure that four bytes exist at `at`.
DWORD U32(const std::vector<BYTE>& b, std::size_t at)
{
    return static_cast<DWORD>(b[at]) | static_cast<DWORD>(b[at + 1]) << 8 | static_cast<DWORD>(b[at + 2]) << 16 |
           static_cast<DWORD>(b[at + 3]) << 24;
}

// The checksum covers the whole file with its own field counted as four zero bytes. Needs at least
// a full header, or the last length would wrap around.
DWORD Crc(const std::vector<BYTE>& bytes)
{
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, bytes.data(), static_cast<uInt>(kCrcOffset));
    const BYTE zero[4] = {};
    crc = crc32(crc, zero, 4);
    crc = crc32(crc, bytes.data() + kCrcOffset + 4, static_cast<uInt>(bytes.size() - kCrcOffset - 4));
    return static_cast<DWORD>(crc);
}

// The text at `at`, upper-cased; false when it does not lie wholly in [begin, end).
bool ReadText(const std::vector<BYTE>& b, DWORD at, std::size_t begin, std::u16string& out)
{
    // The position is compared with the size before the subtraction, which would otherwise wrap.
    // `begin` keeps texts out of the header and entry table.
    if (at < begin || at > b.size() || b.size() - at < 2) return false;
    const std::size_t count = static_cast<std::size_t>(b[at]) | static_cast<std::size_t>(b[at + 1]) << 8;
    // Dividing the bytes left avoids multiplying an unchecked count: 7 bytes left hold 3
    // characters, so a count of 4 is refused.
    if (count == 0 || count > kMaxNameChars || (b.size() - at - 2) / 2 < count) return false;
    std::u16string text(count, u'\0');
    for (std::size_t i = 0; i < count; ++i) {
        text[i] = static_cast<char16_t>(b[at + 2 + 2 * i] | b[at + 3 + 2 * i] << 8);
    }
    out = ToUpper(text);
    return true;
}

}  // namespace

// Looks at the magic alone, so a damaged library still gives true here and null from
// ReadResourceLibrary. A file shorter than the magic gives false.
bool IsResourceLibraryFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    char magic[sizeof kResourceLibraryMagic] = {};
    if (!in.read(magic, sizeof magic)) return false;
    return std::memcmp(magic, kResourceLibraryMagic, sizeof magic) == 0;
}

std::shared_ptr<const ResourceImage> ReadResourceLibrary(const std::string& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return nullptr;
    const std::streamoff size = in.tellg();
    // The limit is tested before the buffer is allocated, so a huge file costs no memory.
    if (size < 0 || size > static_cast<std::streamoff>(kMaxResourceLibraryBytes)) return nullptr;
    std::vector<BYTE> bytes(static_cast<std::size_t>(size));
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) return nullptr;
    return ParseResourceLibrary(std::move(bytes));
}

std::shared_ptr<const ResourceImage> ParseResourceLibrary(std::vector<BYTE> bytes)
{
    // Must come first: U32 and Crc below read header bytes without checking the size.
    if (bytes.size() < kHeaderBytes || bytes.size() > kMaxResourceLibraryBytes) return nullptr;
    if (std::memcmp(bytes.data(), kResourceLibraryMagic, sizeof kResourceLibraryMagic) != 0) return nullptr;
    // The recorded size must equal the real one, which refuses both truncated files and files with
    // bytes appended.
    if (U32(bytes, 8) != kResourceLibraryFormat || U32(bytes, 16) != bytes.size()) return nullptr;
    if (U32(bytes, kCrcOffset) != Crc(bytes)) return nullptr;
    const DWORD count = U32(bytes, 12);
    // With 60 bytes, (60 - 24) / 16 = 2, so a count of 3 is refused before the table is read.
    if (count > kMaxResources || (bytes.size() - kHeaderBytes) / kEntryBytes < count) return nullptr;
    const std::size_t payload = kHeaderBytes + kEntryBytes * count;
    auto image = std::make_shared<ResourceImage>();
    std::set<std::pair<std::u16string, std::u16string>> seen;
    for (DWORD i = 0; i < count; ++i) {
        const std::size_t at = kHeaderBytes + kEntryBytes * i;
        ResourceEntry entry;
        if (!ReadText(bytes, U32(bytes, at), payload, entry.type) || !ReadText(bytes, U32(bytes, at + 4), payload, entry.name)) {
            return nullptr;
        }
        entry.offset = U32(bytes, at + 8);
        entry.size = U32(bytes, at + 12);
        // An offset equal to the file size passes only with size 0. Testing the offset first keeps
        // the subtraction from wrapping.
        if (entry.offset < payload || entry.offset > bytes.size() || bytes.size() - entry.offset < entry.size) {
            return nullptr;
        }
        // Both texts are already upper case, so names differing only in case count as duplicates
        // and refuse the file.
        if (!seen.emplace(entry.type, entry.name).second) return nullptr;
        image->entries.push_back(std::move(entry));
    }
    // Moved last, as the loop still reads the bytes. Entries hold offsets rather than pointers, so
    // the move leaves them valid.
    image->bytes = std::move(bytes);
    return image;
}

// Stored names are upper case already, so only the wanted ones are converted. The index stays
// valid for the image's lifetime, as its entries do not change after parsing.
int FindEntry(const ResourceImage& image, std::u16string_view type, std::u16string_view name)
{
    const std::u16string t = ToUpper(type), n = ToUpper(name);
    for (std::size_t i = 0; i < image.entries.size(); ++i) {
        if (image.entries[i].type == t && image.entries[i].name == n) return static_cast<int>(i);
    }
    return -1;
}

}  // namespace platform::resources::detail

namespace platform::resources {

// Returns an empty vector when the input breaks a limit or repeats a type and name, so callers
// must check for that before writing the result.
std::vector<BYTE> BuildResourceLibrary(const std::vector<LibraryResource>& input,
                                       std::optional<modules::FileVersion> version)
{
    std::vector<LibraryResource> all = input;
    if (version) {
        VS_FIXEDFILEINFO info{};
        info.dwSignature = VS_FFI_SIGNATURE;
        info.dwStrucVersion = VS_FFI_STRUCVERSION;
        info.dwFileVersionMS = MAKELONG(version->minor, version->major);
        info.dwFileVersionLS = MAKELONG(version->revision, version->build);
        info.dwProductVersionMS = info.dwFileVersionMS;
        info.dwProductVersionLS = info.dwFileVersionLS;
        info.dwFileFlagsMask = 0x3F;
        info.dwFileOS = VOS_NT_WINDOWS32;
        info.dwFileType = VFT_DLL;
        std::vector<BYTE> data(sizeof info);
        std::memcpy(data.data(), &info, sizeof info);
        // Stored under the text form NameOf gives to type 16 and name 1. If the input already has
        // that pair, the duplicate check below fails the build.
        all.push_back({u"#16", u"#1", std::move(data)});
    }
    if (all.size() > kMaxResources) return {};
    std::set<std::pair<std::u16string, std::u16string>> seen;
    for (const auto& r : all) {
        if (r.type.empty() || r.name.empty() || r.type.size() > kMaxNameChars || r.name.size() > kMaxNameChars) return {};
        if (!seen.emplace(ToUpper(r.type), ToUpper(r.name)).second) return {};
    }
    // Header and table are reserved as zeros and filled in later, once the offsets of the appended
    // texts and data are known.
    std::vector<BYTE> out(24 + 16 * all.size(), 0);
    // Appends a 16-bit length and the UTF-16 characters, low byte first, and returns where the
    // length starts: "#1" becomes 02 00 23 00 31 00.
    auto putText = [&out](const std::u16string& text) {
        const DWORD at = static_cast<DWORD>(out.size());
        out.push_back(static_cast<BYTE>(text.size()));
        out.push_back(static_cast<BYTE>(text.size() >> 8));
        for (char16_t c : text) {
            out.push_back(static_cast<BYTE>(c));
            out.push_back(static_cast<BYTE>(c >> 8));
        }
        return at;
    };
    for (std::size_t i = 0; i < all.size(); ++i) {
        const std::size_t entry = 24 + 16 * i;
        const DWORD type = putText(all[i].type);
        const DWORD name = putText(all[i].name);
        if (out.size() + all[i].data.size() > kMaxResourceLibraryBytes) return {};
        const DWORD offset = static_cast<DWORD>(out.size());
        out.insert(out.end(), all[i].data.begin(), all[i].data.end());
        for (auto [at, value] : {std::pair<std::size_t, DWORD>{0, type}, {4, name}, {8, offset},
                                 {12, static_cast<DWORD>(all[i].data.size())}}) {
            for (int b = 0; b < 4; ++b) out[entry + at + b] = static_cast<BYTE>(value >> (8 * b));
        }
    }
    std::memcpy(out.data(), kResourceLibraryMagic, sizeof kResourceLibraryMagic);
    auto put = [&out](std::size_t at, DWORD v) {
        for (int b = 0; b < 4; ++b) out[at + b] = static_cast<BYTE>(v >> (8 * b));
    };
    put(8, kResourceLibraryFormat);
    put(12, static_cast<DWORD>(all.size()));
    put(16, static_cast<DWORD>(out.size()));
    // Has to be the last step: the CRC field is still zero here, which is what Crc assumes when it
    // checks the file.
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, out.data(), static_cast<uInt>(out.size()));
    put(20, static_cast<DWORD>(crc));
    return out;
}

}  // namespace platform::resources

namespace {

using platform::resources::detail::ResourceImage;

// A found resource: the image it is in (kept only weakly: a freed library takes its resources with
// it) and its entry. Handles are never reused.
struct Found {
    HMODULE module;
    std::weak_ptr<const ResourceImage> image;
    int index;
};

struct FoundTable {
    std::mutex lock;
    std::map<std::uintptr_t, Found> found;
    // Handle values step by 0x10: 0x70000000, then 0x70000010. They are table keys, not addresses,
    // and must not be dereferenced.
    std::uintptr_t next = 0x70000000;
};

FoundTable& Table()
{
    // Allocated once and not destroyed, so static destructors can still use resource handles.
    static FoundTable& table = *new FoundTable;
    return table;
}

// A resource name or type as text: MAKEINTRESOURCEW values become "#<number>".
std::u16string NameOf(LPCWSTR name)
{
    const auto value = reinterpret_cast<std::uintptr_t>(name);
    // MAKEINTRESOURCEW(5) and the string "#5" therefore name the same resource. Values below
    // 0x10000 must not be read as pointers.
    if (value < 0x10000) return u"#" + platform::Utf8ToUtf16(std::to_string(value));
    return std::u16string(name);
}

// The image and entry behind a resource handle of this module, or null with the error set.
std::shared_ptr<const ResourceImage> Resolve(HMODULE module, HRSRC resource, int& index)
{
    std::lock_guard<std::mutex> guard(Table().lock);
    auto it = Table().found.find(reinterpret_cast<std::uintptr_t>(resource));
    // A handle works only with the module it was found in.
    if (it == Table().found.end() || it->second.module != module) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    // Holding the image strongly keeps it alive while the caller reads the entry; null means the
    // library has been freed.
    auto image = it->second.image.lock();
    if (!image) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    index = it->second.index;
    return image;
}

}  // namespace

HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type)
{
    if (name == nullptr || type == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    bool loaded = false;
    auto image = platform::modules::detail::ModuleResources(module, loaded);
    if (!loaded) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!image) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    const std::u16string wantedType = NameOf(type);
    const int index = platform::resources::detail::FindEntry(*image, wantedType, NameOf(name));
    if (index < 0) {
        // Only chooses the error code: an unknown type is reported differently from a known type
        // that lacks this name.
        const bool typeKnown = std::any_of(image->entries.begin(), image->entries.end(), [&](const auto& e) {
            return e.type == platform::ToUpper(wantedType);
        });
        SetLastError(typeKnown ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(Table().lock);
    // Finding the same resource again returns the same handle, so repeated calls do not grow the
    // table. The image is compared too, so a module value now backed by another image gets a new
    // handle.
    for (const auto& [id, f] : Table().found) {
        if (f.module == module && f.index == index && f.image.lock() == image) return reinterpret_cast<HRSRC>(id);
    }
    const std::uintptr_t id = Table().next;
    Table().next += 0x10;
    Table().found.emplace(id, Found{module, image, index});
    return reinterpret_cast<HRSRC>(id);
}

// The pointer leads into the image itself, with no copy made. It does not keep the image alive, so
// it must not be used after the library is freed.
HGLOBAL LoadResource(HMODULE module, HRSRC resource)
{
    int index = 0;
    auto image = Resolve(module, resource, index);
    if (!image) return nullptr;
    const auto& entry = image->entries[static_cast<std::size_t>(index)];
    // A resource of no bytes still has a place: the end of its library's bytes.
    return const_cast<BYTE*>(image->bytes.data()) + entry.offset;
}

// 0 means failure or an empty resource; the last error is set only on failure.
DWORD SizeofResource(HMODULE module, HRSRC resource)
{
    int index = 0;
    auto image = Resolve(module, resource, index);
    if (!image) return 0;
    return image->entries[static_cast<std::size_t>(index)].size;
}

// LoadResource already returns the address of the bytes, so locking has nothing to do.
LPVOID LockResource(HGLOBAL resourceData) { return resourceData; }

// Nothing was allocated for the caller; in this API FALSE means success.
BOOL FreeResource(HGLOBAL) { return FALSE; }
