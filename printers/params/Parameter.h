// Typed, tagged parameters that carry a printer's advanced capabilities: a header byte (tag * 8 + type
// code), a compact little-endian binary form and a text form of NUL-terminated wide entries.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "classlib/String.h"

namespace Orvalis::QVPairline::Protocol {

enum ParamType : unsigned char {
    ParamInt8 = 0,
    ParamInt16 = 1,
    ParamInt32 = 2,
    ParamInt64 = 3,
    ParamString = 4,
    ParamBytes = 5,
    ParamSet = 6,
};

constexpr unsigned kMaxTag = 31;
// Sets nested deeper than this are refused by the readers: a peer's text or bytes cannot make the
// readers recurse without bound.
constexpr int kMaxNesting = 32;

inline unsigned char MakeHeader(unsigned tag, unsigned type) { return static_cast<unsigned char>(((tag << 3) | type) & 0xFF); }

class CParameter {
public:
    virtual ~CParameter() = default;

    unsigned char GetHeader() const { return m_header; }
    unsigned char GetType() const { return m_header & 7; }
    void SetTag(unsigned tag);
    unsigned char GetTag() const { return m_header >> 3; }

    virtual std::uint32_t GetSize() const = 0;
    virtual std::unique_ptr<CParameter> Clone() const = 0;
    // Binary form: header, then value. Content longer than its 16-bit length field can describe is
    // refused with std::overflow_error instead of being written with a wrapped length.
    virtual void Write(std::ostream& out) const = 0;
    void ToBytes(std::string& bytes) const;
    virtual void WriteText(CStringW& text) const = 0;
    // Reads the value that follows the header.
    void Read(std::istream& in) { ReadValue(in, 0); }
    void FromBytes(const std::string& bytes);
    // Parses the value of a text entry; the cursor moves past the entry's terminator.
    void ReadText(const char16_t*& cursor) { ReadTextValue(cursor, 0); }
    virtual void Dump(std::ostream& out) const = 0;

    // The display name of a type code ("Int8", ..., "Parameter Set").
    static const char* TypeName(unsigned type);

protected:
    CParameter(unsigned tag, unsigned type);
    friend class CParamSet;
    virtual void ReadValue(std::istream& in, int depth) = 0;
    virtual void ReadTextValue(const char16_t*& cursor, int depth) = 0;

    static void ArmExceptions(std::ios& stream);
    static void WriteLength(std::ostream& out, std::uint32_t length);
    static std::uint16_t ReadLength(std::istream& in);
    static std::uint32_t SizeWithLength(std::uint32_t contentSize) { return contentSize + (contentSize < 255 ? 2 : 4); }
    static void WriteHeaderText(CStringW& text, unsigned char header);
    static void SkipEntry(const char16_t*& cursor);

    unsigned char m_header;
};

// Integers of 8, 16, 32 and 64 bits; S and U view the same stored bits.
template <typename S, typename U, unsigned TYPE>
class CGenericParameter final : public CParameter {
public:
    static constexpr unsigned kType = TYPE;
    using ValueType = S;
    CGenericParameter(unsigned tag, S value) : CParameter(tag, TYPE), m_value(value) {}

    S GetValue() const { return m_value; }
    void SetValue(S value) { m_value = value; }

    std::uint32_t GetSize() const override { return 1 + sizeof(S); }
    std::unique_ptr<CParameter> Clone() const override { return std::make_unique<CGenericParameter>(*this); }
    void Write(std::ostream& out) const override;
    void WriteText(CStringW& text) const override;
    void Dump(std::ostream& out) const override { out << static_cast<std::uint64_t>(static_cast<U>(m_value)); }

protected:
    void ReadValue(std::istream& in, int depth) override;
    void ReadTextValue(const char16_t*& cursor, int depth) override;

private:
    S m_value;
};

using CInt8Parameter = CGenericParameter<signed char, unsigned char, ParamInt8>;
using CInt16Parameter = CGenericParameter<short, unsigned short, ParamInt16>;
using CInt32Parameter = CGenericParameter<int, unsigned int, ParamInt32>;
using CInt64Parameter = CGenericParameter<std::int64_t, std::uint64_t, ParamInt64>;

// Strings (TERMINATED: one zero byte stored after the characters) and byte arrays.
template <typename T, typename P, int TERMINATED, unsigned TYPE>
class CVarParameter final : public CParameter {
public:
    CVarParameter(unsigned tag, P data, std::uint16_t length);

    // The stored bytes (a string's include its terminator); null when empty.
    P GetData() const { return m_value.empty() ? nullptr : reinterpret_cast<P>(m_value.data()); }
    std::uint32_t GetStoredSize() const { return static_cast<std::uint32_t>(m_value.size()); }
    // Characters of a string, bytes of an array.
    std::uint32_t GetLength() const
    {
        if (m_value.empty()) return 0;
        return static_cast<std::uint32_t>(m_value.size()) - (TERMINATED ? 1 : 0);
    }

    std::uint32_t GetSize() const override { return SizeWithLength(GetLength()); }
    std::unique_ptr<CParameter> Clone() const override { return std::make_unique<CVarParameter>(*this); }
    void Write(std::ostream& out) const override;
    void WriteText(CStringW& text) const override;
    void Dump(std::ostream& out) const override;

protected:
    void ReadValue(std::istream& in, int depth) override;
    void ReadTextValue(const char16_t*& cursor, int depth) override;

private:
    std::vector<unsigned char> m_value;
};

using CStringParameter = CVarParameter<char, const char*, 1, ParamString>;
using CBytesParameter = CVarParameter<unsigned char, const unsigned char*, 0, ParamBytes>;

}  // namespace Orvalis::QVPairline::Protocol
