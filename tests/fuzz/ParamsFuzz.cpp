// The tagged parameter encoding over any bytes, in both its forms, and its round trip: a set that
// reads is written, and what was written reads back to a set that writes the same again. Input: a
// first byte whose lowest bit picks the form (0 binary, 1 text entries as UTF-16LE), then the form's
// bytes (binary: the set's value, behind its header).
#include <cstdint>
#include <exception>
#include <sstream>
#include <string>

#include "printers/params/ParamSet.h"
#include "tests/fuzz/FuzzSupport.h"

using Orvalis::QVPairline::Protocol::CParamSet;

namespace {

void Binary(const std::uint8_t* data, std::size_t size)
{
    CParamSet set;
    try {
        set.FromBytes(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const std::exception&) {
        return;  // refused: the reader's way of saying so
    }
    std::ostringstream dump;
    set.Dump(dump);
    std::string written;
    try {
        set.ToBytes(written);
    } catch (const std::exception& e) {
        fuzzsupport::Broken("params", std::string("a set that reads does not write: ") + e.what());
    }
    CParamSet back;
    try {
        back.FromBytes(written.substr(1));
    } catch (const std::exception& e) {
        fuzzsupport::Broken("params", std::string("the written set does not read: ") + e.what());
    }
    std::string again;
    back.ToBytes(again);
    if (again != written) fuzzsupport::Broken("params", "the written set reads back as another");
}

void Text(const std::uint8_t* data, std::size_t size)
{
    // Entries end at NUL and the list at an empty entry: two NULs close any text.
    std::u16string text = fuzzsupport::Utf16Le(data, size);
    text.append(2, u'\0');
    CParamSet set;
    try {
        const char16_t* cursor = text.c_str();
        set.ReadTextEntries(cursor, false);
    } catch (const std::exception&) {
        return;
    }
    CStringW written;
    try {
        set.WriteTextEntries(written, false);
    } catch (const std::exception& e) {
        fuzzsupport::Broken("params", std::string("entries that read do not write: ") + e.what());
    }
    CParamSet back;
    try {
        const char16_t* cursor = written.GetString();
        back.ReadTextEntries(cursor, false);
    } catch (const std::exception& e) {
        fuzzsupport::Broken("params", std::string("the written entries do not read: ") + e.what());
    }
    CStringW again;
    back.WriteTextEntries(again, false);
    if (again != written) fuzzsupport::Broken("params", "the written entries read back as others");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    if ((data[0] & 1) == 0) {
        Binary(data + 1, size - 1);
    } else {
        Text(data + 1, size - 1);
    }
    return 0;
}
