/*
 * Reads one hexadecimal number by hand, digit by digit, in a 64-bit accumulator that makes a
 * 32-bit overflow visible.
 */
#include "printers/params/HexText.h"

namespace Orvalis::QVPairline::Protocol {

namespace {
int HexDigit(char16_t c)
{
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}
bool IsSpace(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }
}  // namespace

std::uint32_t HexToUInt32(const char16_t* text, const char16_t** end, bool& overflow)
{
    overflow = false;
    const char16_t* p = text;
    while (IsSpace(*p)) ++p;
    bool negative = false;
    if (*p == u'+' || *p == u'-') {
        negative = *p == u'-';
        ++p;
    }
    // The prefix counts only with a digit behind it: "0xG" reads as 0 and ends at the x.
    if (p[0] == u'0' && (p[1] == u'x' || p[1] == u'X') && HexDigit(p[2]) >= 0) p += 2;
    const char16_t* digits = p;
    std::uint64_t value = 0;
    for (int d; (d = HexDigit(*p)) >= 0; ++p) {
        // After an overflow the digits are still consumed, so that end lies behind the whole
        // number.
        if (!overflow) {
            value = value * 16 + static_cast<unsigned>(d);
            if (value > 0xFFFFFFFFull) overflow = true;
        }
    }
    if (p == digits) {
        if (end != nullptr) *end = text;
        return 0;
    }
    if (end != nullptr) *end = p;
    if (overflow) return 0xFFFFFFFFu;
    auto result = static_cast<std::uint32_t>(value);
    // Negation wraps: "-1" gives 0xFFFFFFFF.
    return negative ? static_cast<std::uint32_t>(0u - result) : result;
}

}  // namespace Orvalis::QVPairline::Protocol
