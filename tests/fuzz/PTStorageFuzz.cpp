// The driver feature database's packed form over any bytes, as the resource library's "XML_DATA"
// resource holds it: the flags (u32, little-endian), then the payload, deciphered and uncompressed as
// they say into the database's text.
#include <cstdint>
#include <memory>

#include "printtickets/PTStorage.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 4) return 0;
    const DWORD flags = data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<DWORD>(data[3]) << 24);
    const std::vector<BYTE> payload(data + 4, data + size);
    CPTStorage storage;
    std::unique_ptr<BYTE[]> converted;
    DWORD convertedSize = 0;
    if (storage.ConvertDataToXML(flags, static_cast<DWORD>(payload.size()), payload.data(), converted, convertedSize)) {
        if (converted == nullptr && convertedSize > payload.size()) {
            fuzzsupport::Broken("ptstorage", "unconverted input counted longer than it is");
        }
    }
    return 0;
}
