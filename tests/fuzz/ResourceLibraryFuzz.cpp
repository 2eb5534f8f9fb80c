// The resource library reader over any bytes, and its round trip: the resources of a library that
// reads, built into a library again, read back as the same resources. The file's size field and
// checksum are set from the input before it is read, so the fuzzer reaches the entries behind them
// (a wrong size or checksum is a single comparison).
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/ResourceLibrary.h"
#include "platform/linux/ResourceImage.h"
#include "tests/fuzz/FuzzSupport.h"

namespace resources = platform::resources;

namespace {

constexpr std::size_t kSizeOffset = 16;
constexpr std::size_t kCrcOffset = 20;
constexpr std::size_t kHeaderBytes = 24;

void PutU32(std::vector<BYTE>& bytes, std::size_t at, DWORD value)
{
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<BYTE>(value >> (8 * i));
}

void Seal(std::vector<BYTE>& bytes)
{
    if (bytes.size() < kHeaderBytes) return;
    PutU32(bytes, kSizeOffset, static_cast<DWORD>(bytes.size()));
    PutU32(bytes, kCrcOffset, 0);
    PutU32(bytes, kCrcOffset, static_cast<DWORD>(crc32(0, bytes.data(), static_cast<uInt>(bytes.size()))));
}

std::vector<resources::LibraryResource> Resources(const resources::detail::ResourceImage& image)
{
    std::vector<resources::LibraryResource> all;
    for (const auto& entry : image.entries) {
        const BYTE* data = image.bytes.data() + entry.offset;
        all.push_back({entry.type, entry.name, std::vector<BYTE>(data, data + entry.size)});
    }
    return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<BYTE> bytes(data, data + size);
    Seal(bytes);
    const auto image = resources::detail::ParseResourceLibrary(bytes);
    if (image == nullptr) return 0;
    for (const auto& entry : image->entries) {
        if (resources::detail::FindEntry(*image, entry.type, entry.name) < 0) {
            fuzzsupport::Broken("resource_library", "a resource of the library is not found by its name");
        }
    }

    const std::vector<resources::LibraryResource> read = Resources(*image);
    const std::vector<BYTE> built = resources::BuildResourceLibrary(read);
    if (built.empty()) fuzzsupport::Broken("resource_library", "the resources of a library that reads do not build");
    const auto again = resources::detail::ParseResourceLibrary(built);
    if (again == nullptr) fuzzsupport::Broken("resource_library", "a built library does not read");
    const std::vector<resources::LibraryResource> back = Resources(*again);
    if (back.size() != read.size()) fuzzsupport::Broken("resource_library", "the built library holds other resources");
    for (std::size_t i = 0; i < read.size(); ++i) {
        if (back[i].type != read[i].type || back[i].name != read[i].name || back[i].data != read[i].data) {
            fuzzsupport::Broken("resource_library", "a resource comes back changed");
        }
    }
    return 0;
}
