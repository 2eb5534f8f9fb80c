/*
 * Implements the single parameters, integers, strings and byte arrays, with the length and entry
 * helpers that sets use too. In binary form a parameter is a header byte followed by its value,
 * little-endian for integers and preceded by a length for strings and byte arrays. In text form it
 * is the header in hexadecimal, a comma, the value and a NUL, and readers move a shared cursor
 * past that NUL so that the next parameter can continue there. Errors are reported by exceptions,
 * for streams through ArmExceptions.
 */
#include "printers/params/Parameter.h"

#include <cstring>
#include <sstream>
#include <stdexcept>

#include "foundation/common/LittleEndian.h"
#include "platform/Text.h"
#include "printers/params/HexText.h"

namespace Orvalis::QVPairline::Protocol {

namespace {
// Indexed by the type number from the low three bits of the header, so the order must follow those
// numbers; 7 has no name.
const char* const kTypeNames[] = {"Int8", "Int16", "Int32", "Int64", "UTF-8 String", "Byte Array", "Parameter Set"};

// Has to run before MakeHeader, because the tag shares its byte with the type and has only five
// bits there.
void CheckTag(unsigned tag)
{
    if (tag > kMaxTag) throw std::invalid_argument("Specified tag value exceeds maximum.");
}

void AppendHex(CStringW& text, std::uint32_t value, const char* format = "%X")
{
    text += platform::WSprintf(format, value);
}
}  // namespace

CParameter::CParameter(unsigned tag, unsigned type)
{
    CheckTag(tag);
    m_header = MakeHeader(tag, type);
}

void CParameter::SetTag(unsigned tag)
{
    // A refused tag leaves the old header in place; the type is kept in either case.
    CheckTag(tag);
    m_header = MakeHeader(tag, GetType());
}

const char* CParameter::TypeName(unsigned type) { return type < 7 ? kTypeNames[type] : "Invalid"; }

void CParameter::ToBytes(std::string& bytes) const
{
    std::ostringstream out(std::ios::binary);
    Write(out);
    // Assigned only after Write has succeeded, so an exception leaves the caller's string
    // unchanged.
    bytes = out.str();
}

void CParameter::FromBytes(const std::string& bytes)
{
    std::istringstream in(bytes, std::ios::binary);
    Read(in);
}

void CParameter::ArmExceptions(std::ios& stream)
{
    // From here on a short read or failed write throws, and the callers need not test the stream.
    // The setting stays on the caller's stream, and a stream that has already failed throws right
    // here.
    stream.exceptions(std::ios::badbit | std::ios::failbit | std::ios::eofbit);
}

void CParameter::WriteLength(std::ostream& out, std::uint32_t length)
{
    if (length > 0xFFFF) throw std::overflow_error("Parameter value exceeds maximum size.");
    // The value 255 is kept as a marker for the long form. 254 is written as FE, 255 as FF FF 00
    // and 300 (0x12C) as FF 2C 01.
    if (length <= 254) {
        out.put(static_cast<char>(length));
    } else {
        const char bytes[3] = {static_cast<char>(0xFF), static_cast<char>(length & 0xFF), static_cast<char>(length >> 8)};
        out.write(bytes, 3);
    }
}

std::uint16_t CParameter::ReadLength(std::istream& in)
{
    const auto first = static_cast<unsigned char>(in.get());
    // Any other first byte is the length itself; after FF the two bytes 2C 01 give 300.
    if (first != 0xFF) return first;
    unsigned char bytes[2];
    in.read(reinterpret_cast<char*>(bytes), 2);
    return Orvalis::System::Types::LoadLe16(bytes);
}

void CParameter::WriteHeaderText(CStringW& text, unsigned char header)
{
    AppendHex(text, header);
    text += u',';
}

// Leaves the cursor behind the NUL, so the text needs a further NUL after its last entry for the
// next look at the cursor to stay inside it.
void CParameter::SkipEntry(const char16_t*& cursor)
{
    while (*cursor != 0) ++cursor;
    ++cursor;
}

// ---- integers ----

template <typename S, typename U, unsigned TYPE>
void CGenericParameter<S, U, TYPE>::Write(std::ostream& out) const
{
    ArmExceptions(out);
    out.put(static_cast<char>(m_header));
    auto bits = static_cast<U>(m_value);
    char bytes[sizeof(S)];
    // Shifting fixes the byte order whatever the machine's own is: the Int16 value -2 becomes
    // 0xFFFE and is written as FE FF.
    for (std::size_t i = 0; i < sizeof(S); ++i) {
        bytes[i] = static_cast<char>(static_cast<std::uint64_t>(bits) >> (8 * i));
    }
    out.write(bytes, sizeof(S));
}

template <typename S, typename U, unsigned TYPE>
void CGenericParameter<S, U, TYPE>::WriteText(CStringW& text) const
{
    // The cast to U below keeps a negative value at its own width: an Int8 of -1 gives "FF", not
    // "FFFFFFFF".
    WriteHeaderText(text, m_header);
    // Wider values contribute their low 32 bits, as the peers expect.
    AppendHex(text, static_cast<std::uint32_t>(static_cast<U>(m_value)));
    text += u'\0';
}

template <typename S, typename U, unsigned TYPE>
void CGenericParameter<S, U, TYPE>::ReadValue(std::istream& in, int)
{
    ArmExceptions(in);
    unsigned char bytes[sizeof(S)];
    in.read(reinterpret_cast<char*>(bytes), sizeof(S));
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < sizeof(S); ++i) bits |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    // Going through U restores the sign from the type's own width: FE FF gives 0xFFFE and so -2
    // for an Int16.
    m_value = static_cast<S>(static_cast<U>(bits));
}

template <typename S, typename U, unsigned TYPE>
void CGenericParameter<S, U, TYPE>::ReadTextValue(const char16_t*& cursor, int)
{
    bool overflow = false;
    const std::uint32_t value = HexToUInt32(cursor, nullptr, overflow);
    // Thrown before anything is changed, so value and cursor stay as they were.
    if (overflow) throw std::logic_error("generic parameter value NOT found.");
    m_value = static_cast<S>(static_cast<U>(value));
    SkipEntry(cursor);
}

// The template bodies are in this source file, so another integer type needs its own line here to
// link.
template class CGenericParameter<signed char, unsigned char, ParamInt8>;
template class CGenericParameter<short, unsigned short, ParamInt16>;
template class CGenericParameter<int, unsigned int, ParamInt32>;
template class CGenericParameter<std::int64_t, std::uint64_t, ParamInt64>;

// ---- strings and byte arrays ----

template <typename T, typename P, int TERMINATED, unsigned TYPE>
CVarParameter<T, P, TERMINATED, TYPE>::CVarParameter(unsigned tag, P data, std::uint16_t length) : CParameter(tag, TYPE)
{
    // Null data or length 0 leaves the value empty, without a terminator. The length does not
    // include the terminator: "hi" with length 2 is stored as 68 69 00.
    if (data != nullptr && length > 0) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(data);
        m_value.assign(bytes, bytes + length);
        if (TERMINATED) m_value.push_back(0);
    }
}

template <typename T, typename P, int TERMINATED, unsigned TYPE>
void CVarParameter<T, P, TERMINATED, TYPE>::Write(std::ostream& out) const
{
    ArmExceptions(out);
    const std::uint32_t length = GetLength();
    // Tested before the header goes out, so that a refused value leaves no partial parameter in
    // the stream.
    if (length > 0xFFFF) throw std::overflow_error("Parameter value exceeds maximum size.");
    out.put(static_cast<char>(m_header));
    WriteLength(out, length);
    if (length > 0) out.write(reinterpret_cast<const char*>(m_value.data()), length);
}

template <typename T, typename P, int TERMINATED, unsigned TYPE>
void CVarParameter<T, P, TERMINATED, TYPE>::WriteText(CStringW& text) const
{
    WriteHeaderText(text, m_header);
    if (!m_value.empty()) {
        if (TERMINATED) {
            const std::size_t chars = std::strlen(reinterpret_cast<const char*>(m_value.data()));
            // A NUL inside the string would end the text entry too early. The bytes 61 00 62 00
            // have a strlen of 1, and 2 differs from the size 4, so they are refused.
            if (chars + 1 != m_value.size()) throw std::invalid_argument("string size differs from data size.");
            text += platform::AnsiToUtf16(std::string_view(reinterpret_cast<const char*>(m_value.data()), chars));
        } else {
            for (unsigned char b : m_value) AppendHex(text, b, "%.2X");
        }
    }
    text += u'\0';
}

template <typename T, typename P, int TERMINATED, unsigned TYPE>
void CVarParameter<T, P, TERMINATED, TYPE>::ReadValue(std::istream& in, int)
{
    ArmExceptions(in);
    const std::uint16_t length = ReadLength(in);
    m_value.clear();
    if (length == 0) return;
    // The terminator is not in the stream; the vector gets one extra zero byte for it, which the
    // read does not touch.
    std::vector<unsigned char> value(length + (TERMINATED ? 1u : 0u), 0);
    in.read(reinterpret_cast<char*>(value.data()), length);
    m_value = std::move(value);
}

template <typename T, typename P, int TERMINATED, unsigned TYPE>
void CVarParameter<T, P, TERMINATED, TYPE>::ReadTextValue(const char16_t*& cursor, int)
{
    const char16_t* end = cursor;
    while (*end != 0) ++end;
    const std::u16string_view chars(cursor, static_cast<std::size_t>(end - cursor));
    m_value.clear();
    if (TERMINATED) {
        const std::string ansi = platform::Utf16ToAnsi(chars);
        m_value.assign(ansi.begin(), ansi.end());
        // Added for an empty entry as well, which is then stored as a single zero byte.
        m_value.push_back(0);
    } else {
        // Two characters make one byte, so "0AFF" gives 0A and FF; a last character without a
        // partner is ignored.
        const std::size_t n = chars.size() / 2;
        m_value.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            // The closing 0 ends the number after two digits; read in place, it would run on into
            // the following pairs.
            const char16_t pair[3] = {chars[2 * i], chars[2 * i + 1], 0};
            bool overflow = false;
            m_value.push_back(static_cast<unsigned char>(HexToUInt32(pair, nullptr, overflow)));
        }
    }
    cursor = end + 1;
}

template <typename T, typename P, int TERMINATED, unsigned TYPE>
void CVarParameter<T, P, TERMINATED, TYPE>::Dump(std::ostream& out) const
{
    if (TERMINATED) {
        // An empty value has no terminator to stop the output, so it is left out.
        if (!m_value.empty()) out << reinterpret_cast<const char*>(m_value.data());
        return;
    }
    for (std::size_t i = 0; i < m_value.size(); ++i) {
        if (i > 0) out << " | ";
        // The cast makes the byte print as a number; 0A and FF appear as "0A | FF".
        out << platform::Sprintf("%.2X", static_cast<unsigned>(m_value[i]));
    }
}

// The third argument decides whether a terminator is stored: strings have one, byte arrays do not.
template class CVarParameter<char, const char*, 1, ParamString>;
template class CVarParameter<unsigned char, const unsigned char*, 0, ParamBytes>;

}  // namespace Orvalis::QVPairline::Protocol
