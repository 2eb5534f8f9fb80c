// The property blob's extraction over any blob, as a properties request with any option word cuts a
// stored blob down, and the advanced capabilities' text on its own. Input: the option word (u16,
// little-endian), then the blob.
#include <cstdint>
#include <string_view>
#include <vector>

#include "classlib/MemFile.h"
#include "printers/PrinterProperty.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) return 0;
    const PropertyRequestOptions options = PropertyRequestOptions::FromOptionWord(data[0] | (data[1] << 8));
    std::vector<BYTE> blob(data + 2, data + size);

    CMemFile source(blob.empty() ? nullptr : blob.data(), static_cast<UINT>(blob.size()));
    CMemFile destination;
    const BOOL extracted = CPrinterProperty::ExtractPropertyParts(source, destination, options);
    if (extracted && destination.GetLength() == 0) fuzzsupport::Broken("property_blob", "an extraction without bytes");
    if (!extracted && destination.GetLength() != 0) fuzzsupport::Broken("property_blob", "a failed extraction left bytes");

    const std::u16string text = fuzzsupport::Utf16Le(data + 2, size - 2);
    CStringW reduced;
    CPrinterProperty::GetClearCapabilitiesString(text, options, reduced);
    return 0;
}
