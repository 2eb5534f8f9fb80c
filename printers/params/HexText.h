// Hexadecimal numbers of the parameter text form, read as the C runtime's base-16 wcstoul reads them
// with a 32-bit unsigned long: leading white space, a sign and a 0x prefix are accepted, the number ends
// at the first other character, no digits give 0.
#pragma once

#include <cstdint>

namespace Orvalis::QVPairline::Protocol {

// `overflow` is set when the digits do not fit in 32 bits (the value is then 0xFFFFFFFF).
std::uint32_t HexToUInt32(const char16_t* text, const char16_t** end, bool& overflow);

}  // namespace Orvalis::QVPairline::Protocol
