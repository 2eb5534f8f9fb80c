// The one little-endian reader and writer of the service's wire and file formats. A reader is given the
// bytes it may look at and refuses any read that would pass their end; a writer appends to a buffer or
// patches bytes already in it. The fixed-size loads and stores take spans whose extent says how many bytes
// they touch, for fields whose room the caller has already checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace Orvalis::System::Types {

template <typename T, std::size_t N = sizeof(T)>
constexpr T LoadLittleEndian(std::span<const std::uint8_t, N> bytes) noexcept
{
    static_assert(N == sizeof(T));
    T value = 0;
    for (std::size_t i = N; i-- > 0;) value = static_cast<T>((value << 8) | bytes[i]);
    return value;
}

template <typename T, std::size_t N = sizeof(T)>
constexpr void StoreLittleEndian(std::span<std::uint8_t, N> bytes, T value) noexcept
{
    static_assert(N == sizeof(T));
    for (std::size_t i = 0; i < N; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

constexpr std::uint16_t LoadLe16(const std::uint8_t* at) noexcept
{
    return LoadLittleEndian<std::uint16_t>(std::span<const std::uint8_t, 2>(at, 2));
}
constexpr std::uint32_t LoadLe32(const std::uint8_t* at) noexcept
{
    return LoadLittleEndian<std::uint32_t>(std::span<const std::uint8_t, 4>(at, 4));
}
constexpr std::uint64_t LoadLe64(const std::uint8_t* at) noexcept
{
    return LoadLittleEndian<std::uint64_t>(std::span<const std::uint8_t, 8>(at, 8));
}
constexpr void StoreLe16(std::uint8_t* at, std::uint16_t value) noexcept
{
    StoreLittleEndian(std::span<std::uint8_t, 2>(at, 2), value);
}
constexpr void StoreLe32(std::uint8_t* at, std::uint32_t value) noexcept
{
    StoreLittleEndian(std::span<std::uint8_t, 4>(at, 4), value);
}
constexpr void StoreLe64(std::uint8_t* at, std::uint64_t value) noexcept
{
    StoreLittleEndian(std::span<std::uint8_t, 8>(at, 8), value);
}

// Reads from the front of the bytes it was given, or at an offset into them. A read that does not fit
// returns false, leaves the value and the position as they were, and the reader can go on being asked.
class CLittleEndianReader {
public:
    constexpr CLittleEndianReader(const std::uint8_t* data, std::size_t size) noexcept : m_bytes(data, size) {}
    constexpr explicit CLittleEndianReader(std::span<const std::uint8_t> bytes) noexcept : m_bytes(bytes) {}

    constexpr std::size_t Size() const noexcept { return m_bytes.size(); }
    constexpr std::size_t Position() const noexcept { return m_position; }
    constexpr std::size_t Remaining() const noexcept { return m_bytes.size() - m_position; }

    constexpr bool Skip(std::size_t count) noexcept
    {
        if (count > Remaining()) return false;
        m_position += count;
        return true;
    }

    template <typename T>
    constexpr bool Read(T& value) noexcept
    {
        if (!At(m_position, value)) return false;
        m_position += sizeof(T);
        return true;
    }
    constexpr bool ReadU8(std::uint8_t& value) noexcept { return Read(value); }
    constexpr bool ReadU16(std::uint16_t& value) noexcept { return Read(value); }
    constexpr bool ReadU32(std::uint32_t& value) noexcept { return Read(value); }
    constexpr bool ReadU64(std::uint64_t& value) noexcept { return Read(value); }

    // The value at `offset` from the start, without moving the position.
    template <typename T>
    constexpr bool At(std::size_t offset, T& value) const noexcept
    {
        if (offset > m_bytes.size() || sizeof(T) > m_bytes.size() - offset) return false;
        value = LoadLittleEndian<T>(m_bytes.subspan(offset).template first<sizeof(T)>());
        return true;
    }

private:
    std::span<const std::uint8_t> m_bytes;
    std::size_t m_position = 0;
};

// Appends to a buffer the caller owns; Patch rewrites a field already appended (a length written once
// the rest is known) and refuses one that is not wholly inside the buffer.
class CLittleEndianWriter {
public:
    explicit CLittleEndianWriter(std::vector<std::uint8_t>& buffer) noexcept : m_buffer(buffer) {}

    template <typename T>
    void Append(T value)
    {
        const std::size_t at = m_buffer.size();
        m_buffer.resize(at + sizeof(T));
        StoreLittleEndian(std::span<std::uint8_t>(m_buffer).subspan(at).template first<sizeof(T)>(), value);
    }
    void AppendU8(std::uint8_t value) { Append(value); }
    void AppendU16(std::uint16_t value) { Append(value); }
    void AppendU32(std::uint32_t value) { Append(value); }
    void AppendU64(std::uint64_t value) { Append(value); }

    template <typename T>
    bool Patch(std::size_t offset, T value) noexcept
    {
        if (offset > m_buffer.size() || sizeof(T) > m_buffer.size() - offset) return false;
        StoreLittleEndian(std::span<std::uint8_t>(m_buffer).subspan(offset).template first<sizeof(T)>(), value);
        return true;
    }

    std::size_t Size() const noexcept { return m_buffer.size(); }

private:
    std::vector<std::uint8_t>& m_buffer;
};

}  // namespace Orvalis::System::Types
