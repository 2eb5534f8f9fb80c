/*
 * Converts bytes to and from Base64 text, and UTF-8 to and from UTF-16. Both Base64 directions
 * rest on one alphabet, whose decode table is built from it at compile time, so the two cannot
 * drift apart. The functions keep no state; the UTF-8 work is passed on to the platform helpers.
 */
#include "foundation/text/Utf8.h"

#include <array>
#include <stdexcept>

#include "platform/Text.h"

namespace {

// A character's position is its 6-bit value, so the order must not change.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// -1 for every byte outside the alphabet ("=" included), so the decoder stops there.
constexpr std::array<signed char, 256> BuildDecodeTable()
{
    std::array<signed char, 256> table{};
    for (auto& entry : table) entry = -1;
    // The cast keeps the index in 0 to 255 where plain char is signed.
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
    return table;
}
constexpr std::array<signed char, 256> kDecode = BuildDecodeTable();

}  // namespace

std::string Base64Encode(const BYTE* data, DWORD length)
{
    std::string out;
    if (data == nullptr || length == 0) return out;
    // Rounds up to whole groups: 4 bytes give 6 / 3 * 4 = 8 characters.
    out.reserve((static_cast<std::size_t>(length) + 2) / 3 * 4);
    DWORD i = 0;
    for (; i + 3 <= length; i += 3) {
        const unsigned b0 = data[i], b1 = data[i + 1], b2 = data[i + 2];
        // The bytes 4D 61 6E split into 19, 22, 5 and 46, which is TWFu.
        out.push_back(kAlphabet[b0 >> 2]);
        out.push_back(kAlphabet[((b0 << 4) & 0x3F) | (b1 >> 4)]);
        out.push_back(kAlphabet[((b1 << 2) & 0x3F) | (b2 >> 6)]);
        out.push_back(kAlphabet[b2 & 0x3F]);
    }
    const DWORD rest = length - i;
    if (rest > 0) {
        const unsigned b0 = data[i];
        // A missing second byte counts as zero bits: 4D alone gives TQ==, and 4D 61 gives TWE=.
        const unsigned b1 = rest == 2 ? data[i + 1] : 0;
        out.push_back(kAlphabet[b0 >> 2]);
        out.push_back(kAlphabet[((b0 << 4) & 0x3F) | (b1 >> 4)]);
        out.push_back(rest == 2 ? kAlphabet[(b1 << 2) & 0x3F] : '=');
        out.push_back('=');
    }
    return out;
}

std::vector<BYTE> Base64Decode(const std::string& text)
{
    std::vector<BYTE> out;
    if (text.size() >= 4) out.reserve(text.size() / 4 * 3);
    unsigned group[4] = {};
    int count = 0;
    for (const char ch : text) {
        const int value = kDecode[static_cast<unsigned char>(ch)];
        if (value < 0) break;
        group[count++] = static_cast<unsigned>(value);
        if (count == 4) {
            // The cast to BYTE drops the bits that belong to the byte before.
            out.push_back(static_cast<BYTE>((group[0] << 2) | (group[1] >> 4)));
            out.push_back(static_cast<BYTE>((group[1] << 4) | (group[2] >> 2)));
            out.push_back(static_cast<BYTE>((group[2] << 6) | group[3]));
            count = 0;
        }
    }
    // TWE= stops with three values, 19, 22 and 4, which give 4D and 61. A single left-over
    // character holds only 6 bits and gives nothing.
    if (count >= 2) out.push_back(static_cast<BYTE>((group[0] << 2) | (group[1] >> 4)));
    if (count == 3) out.push_back(static_cast<BYTE>((group[1] << 4) | (group[2] >> 2)));
    return out;
}

std::u16string Utf8ToWide(const std::string& text)
{
    std::u16string out;
    if (!platform::Utf8ToUtf16Strict(text, out)) throw std::range_error("invalid UTF-8 sequence");
    return out;
}

std::string WideToUtf8(const std::u16string& text) { return platform::Utf16ToUtf8(text); }
