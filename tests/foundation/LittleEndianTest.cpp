/*
 * Checks the little-endian reader, writer and fixed-size loads and stores against known bytes, at
 * the edges of the buffer above all. A table of reads at given offsets covers what fits and what
 * is refused, and two further tests cover the position of sequential reads and the patching of
 * appended data. The round trip writes each value in three widths, reads it back, and compares the
 * bytes with those of the fixed-size stores.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "foundation/common/LittleEndian.h"

using Orvalis::System::Types::CLittleEndianReader;
using Orvalis::System::Types::CLittleEndianWriter;
using Orvalis::System::Types::LoadLe16;
using Orvalis::System::Types::LoadLe32;
using Orvalis::System::Types::LoadLe64;
using Orvalis::System::Types::StoreLe16;
using Orvalis::System::Types::StoreLe32;
using Orvalis::System::Types::StoreLe64;

namespace {

// The bytes all differ, so a wrong order or offset gives a wrong value. The last has its high bit
// set, which would expose sign extension when it is widened.
const std::vector<std::uint8_t> kEight = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xF8};

// One read of `width` bytes at `offset` into kEight, cut to `size` bytes: what it gives, or that it
// is refused.
struct ReadCase {
    const char* name;
    // The length told to the reader; kEight itself always has eight bytes behind it.
    std::size_t size;
    std::size_t offset;
    int width;
    bool fits;
    // Used only when fits is true; refused rows carry 0 as a filler.
    std::uint64_t expected;
    friend void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }
};

class LittleEndianRead : public ::testing::TestWithParam<ReadCase> {};

// Picks the overload of At by the width, with 8 as the default case. Each variable starts as a
// pattern of 0xAA bytes and is copied to value even after a refusal, which lets the caller see
// whether At wrote to it.
bool ReadAt(const CLittleEndianReader& reader, std::size_t offset, int width, std::uint64_t& value)
{
    bool ok = false;
    switch (width) {
    case 1: { std::uint8_t v = 0xAA; ok = reader.At(offset, v); value = v; break; }
    case 2: { std::uint16_t v = 0xAAAA; ok = reader.At(offset, v); value = v; break; }
    case 4: { std::uint32_t v = 0xAAAAAAAA; ok = reader.At(offset, v); value = v; break; }
    default: { std::uint64_t v = 0xAAAAAAAAAAAAAAAA; ok = reader.At(offset, v); value = v; break; }
    }
    return ok;
}

TEST_P(LittleEndianRead, GivesTheValueOrRefusesAndLeavesItAlone)
{
    const ReadCase& c = GetParam();
    const CLittleEndianReader reader(kEight.data(), c.size);
    std::uint64_t value = 0;
    ASSERT_EQ(ReadAt(reader, c.offset, c.width, value), c.fits);
    if (c.fits) {
        EXPECT_EQ(value, c.expected);
    } else {
        // The refused read leaves the caller's value untouched.
        EXPECT_EQ(value, 0xAAAAAAAAAAAAAAAA >> (64 - 8 * c.width));
    }
}

// Rows come in pairs around the limit: four bytes at offset 4 end exactly at 8 and fit, while at
// offset 5 they would end at 9. With offset SIZE_MAX, adding the width of 4 wraps round to 3, so a
// plain check of offset plus width against the size would let it through.
INSTANTIATE_TEST_SUITE_P(
    Foundation, LittleEndianRead,
    ::testing::Values(ReadCase{"u16_at_start", 8, 0, 2, true, 0x0201},
                      ReadCase{"u32_at_start", 8, 0, 4, true, 0x04030201},
                      ReadCase{"u64_whole_buffer", 8, 0, 8, true, 0xF807060504030201},
                      ReadCase{"u32_ending_at_the_last_byte", 8, 4, 4, true, 0xF8070605},
                      ReadCase{"u16_ending_at_the_last_byte", 8, 6, 2, true, 0xF807},
                      ReadCase{"u8_last_byte", 8, 7, 1, true, 0xF8},
                      ReadCase{"u32_one_byte_past_the_end", 8, 5, 4, false, 0},
                      ReadCase{"u16_starting_at_the_end", 8, 8, 2, false, 0},
                      ReadCase{"u8_starting_past_the_end", 8, 9, 1, false, 0},
                      ReadCase{"offset_that_wraps_around", 8, SIZE_MAX, 4, false, 0},
                      ReadCase{"u32_from_three_bytes", 3, 0, 4, false, 0},
                      ReadCase{"u64_from_seven_bytes", 7, 0, 8, false, 0},
                      ReadCase{"u16_from_no_bytes", 0, 0, 2, false, 0},
                      ReadCase{"u16_from_exactly_two_bytes", 2, 0, 2, true, 0x0201}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST(LittleEndianReader, SequentialReadsAdvanceAndAShortOneKeepsThePosition)
{
    // Only seven of the eight bytes are given, so an overrun would read the real 0xF8 behind them
    // rather than fail by itself.
    CLittleEndianReader reader(kEight.data(), 7);
    std::uint16_t word = 0;
    std::uint32_t dword = 0;
    ASSERT_TRUE(reader.ReadU16(word));
    EXPECT_EQ(word, 0x0201);
    ASSERT_TRUE(reader.ReadU32(dword));
    EXPECT_EQ(dword, 0x06050403u);
    EXPECT_EQ(reader.Position(), 6u);
    EXPECT_EQ(reader.Remaining(), 1u);

    // One byte is left, so both the read and the skip of two are refused. The position must stay
    // at 6, or the one-byte read below would miss 0x07.
    EXPECT_FALSE(reader.ReadU16(word));
    EXPECT_EQ(word, 0x0201);
    EXPECT_EQ(reader.Position(), 6u);
    EXPECT_FALSE(reader.Skip(2));

    std::uint8_t byte = 0;
    ASSERT_TRUE(reader.ReadU8(byte));
    EXPECT_EQ(byte, 0x07);
    EXPECT_EQ(reader.Remaining(), 0u);
    // Skipping nothing is allowed even at the very end.
    EXPECT_TRUE(reader.Skip(0));
}

// The appends lay out bytes 0 to 3, 4 to 5, 6, and 7 to 14, which makes 15. Patch may overwrite
// these but never grows the buffer.
TEST(LittleEndianWriter, AppendsThenPatchesWhatIsThereOnly)
{
    std::vector<std::uint8_t> buffer;
    CLittleEndianWriter writer(buffer);
    writer.AppendU32(0);
    writer.AppendU16(0xBEEF);
    writer.AppendU8(0x7F);
    writer.AppendU64(0x1122334455667788);
    ASSERT_EQ(writer.Size(), 15u);

    EXPECT_TRUE(writer.Patch<std::uint32_t>(0, 0xCAFEF00D));
    // Offset 13 is the last at which two bytes fit; at 14 the second would fall outside. SIZE_MAX
    // - 1 plus 4 wraps round to 2, so that refusal guards against overflow in the range check.
    EXPECT_TRUE(writer.Patch<std::uint16_t>(13, 0xA1B2));
    EXPECT_FALSE(writer.Patch<std::uint16_t>(14, 0xFFFF));
    EXPECT_FALSE(writer.Patch<std::uint32_t>(SIZE_MAX - 1, 0xFFFFFFFF));
    EXPECT_EQ(buffer.size(), 15u);

    // The last two bytes were 0x22 and 0x11, the top of the 64-bit value, until the patch replaced
    // them with 0xB2 and 0xA1.
    const std::vector<std::uint8_t> expected = {0x0D, 0xF0, 0xFE, 0xCA, 0xEF, 0xBE, 0x7F, 0x88,
                                                0x77, 0x66, 0x55, 0x44, 0x33, 0xB2, 0xA1};
    EXPECT_EQ(buffer, expected);
}

// Values written by the writer come back from the reader, and the fixed-size loads and stores agree
// with both.
struct RoundTripCase {
    const char* name;
    std::uint64_t value;
    friend void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }
};

class LittleEndianRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// The two narrower writes keep only the low bits: 0x0123456789ABCDEF goes out as 0xCDEF, then
// 0x89ABCDEF, then whole.
TEST_P(LittleEndianRoundTrip, EveryWidthReadsBackWhatWasWritten)
{
    const std::uint64_t value = GetParam().value;
    std::vector<std::uint8_t> buffer;
    CLittleEndianWriter writer(buffer);
    writer.AppendU16(static_cast<std::uint16_t>(value));
    writer.AppendU32(static_cast<std::uint32_t>(value));
    writer.AppendU64(value);

    CLittleEndianReader reader(buffer.data(), buffer.size());
    std::uint16_t word = 0;
    std::uint32_t dword = 0;
    std::uint64_t qword = 0;
    ASSERT_TRUE(reader.ReadU16(word));
    ASSERT_TRUE(reader.ReadU32(dword));
    ASSERT_TRUE(reader.ReadU64(qword));
    EXPECT_EQ(word, static_cast<std::uint16_t>(value));
    EXPECT_EQ(dword, static_cast<std::uint32_t>(value));
    EXPECT_EQ(qword, value);
    EXPECT_EQ(reader.Remaining(), 0u);

    // Room for 2 + 4 + 8 bytes at offsets 0, 2 and 6, the same layout that the writer produced, so
    // the two can be compared byte for byte. Offsets 2 and 6 also put the wider values at
    // addresses that need not be aligned.
    std::uint8_t fixed[14] = {};
    StoreLe16(fixed, static_cast<std::uint16_t>(value));
    StoreLe32(fixed + 2, static_cast<std::uint32_t>(value));
    StoreLe64(fixed + 6, value);
    EXPECT_EQ(std::vector<std::uint8_t>(fixed, fixed + 14), buffer);
    EXPECT_EQ(LoadLe16(fixed), word);
    EXPECT_EQ(LoadLe32(fixed + 2), dword);
    EXPECT_EQ(LoadLe64(fixed + 6), qword);
}

// In 0x8000000080008000 the top bit is set in the low 16 bits, in the low 32 and in the whole
// value, so sign extension would show at each width.
INSTANTIATE_TEST_SUITE_P(Foundation, LittleEndianRoundTrip,
                         ::testing::Values(RoundTripCase{"zero", 0}, RoundTripCase{"all_ones", ~std::uint64_t{0}},
                                           RoundTripCase{"high_bit_of_each_width", 0x8000000080008000},
                                           RoundTripCase{"distinct_bytes", 0x0123456789ABCDEF}),
                         [](const ::testing::TestParamInfo<RoundTripCase>& info) { return std::string(info.param.name); });

}  // namespace
