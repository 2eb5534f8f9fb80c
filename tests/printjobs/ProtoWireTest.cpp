// The readers of the wire format on their own: job-header flags, the job header's fixed part and its
// strings, the packet header.
#include <gtest/gtest.h>

#include "printjobs/protocol/ProtoWire.h"
#include "tests/printjobs/ProtoTestSupport.h"
#include "tests/support/CaseName.h"

namespace prototest {
namespace {

// Feeds hand-made byte arrays and flag words straight into the wire-format functions and compares
// the results with fixed values; no socket or protocol object takes part. The flag, header and
// string tests are tables: a row struct holds the input and the expected result, a parameterized
// fixture receives one row through GetParam, and the friend PrintTo makes a failure show the row's
// label. Every test builds its own input and shares no state with another, so their order does not
// matter.
struct FlagsCase {
    const char* what;
    WORD flags;
    WORD rewritten;
    bool accepted;        // without a preview component above version 2
    bool acceptedWithV3;  // with one
    friend void PrintTo(const FlagsCase& c, std::ostream* os) { *os << c.what; }
};

class JobFlags : public ::testing::TestWithParam<FlagsCase> {};

TEST_P(JobFlags, RewriteAndCheck)
{
    const FlagsCase& c = GetParam();
    EXPECT_EQ(RewriteJobFlags(c.flags), c.rewritten);
    // Both checks take the expected rewritten word, not what RewriteJobFlags returned, so a wrong
    // rewrite fails once and does not disturb the acceptance results.
    EXPECT_EQ(IsAcceptedJobFlags(c.rewritten, false), c.accepted);
    EXPECT_EQ(IsAcceptedJobFlags(c.rewritten, true), c.acceptedWithV3);
}

// The rows that change have 2 set and 1 clear: 6 becomes 1, 14 becomes 3, 18 becomes 16, and
// 0x8002 keeps its high bit as 0x8000. With both 1 and 2 set, as in 3 and 19, the word stays as it
// is. 16 alone is refused in either column, while 17 and 19 need the newer component.
INSTANTIATE_TEST_SUITE_P(Proto, JobFlags,
                         ::testing::Values(FlagsCase{"raw", 0, 0, true, true}, FlagsCase{"emf", 1, 1, true, true},
                                           FlagsCase{"emf waiting", 3, 3, true, true},
                                           FlagsCase{"older emf", 6, 1, true, true},
                                           FlagsCase{"older emf waiting", 14, 3, true, true},
                                           FlagsCase{"older raw", 2, 0, true, true},
                                           FlagsCase{"older with bit 4", 18, 16, false, false},
                                           FlagsCase{"bit 4 emf", 17, 17, false, true},
                                           FlagsCase{"bit 4 emf waiting", 19, 19, false, true},
                                           FlagsCase{"print to format", 32, 32, true, true},
                                           FlagsCase{"print to format waiting", 34, 32, true, true},
                                           FlagsCase{"high bits kept", 0x8002, 0x8000, false, false},
                                           FlagsCase{"every bit", 0xFFFF, 0xFFFF, false, false}),
                         testsupport::CaseName());

struct HeaderCase {
    const char* what;
    Bytes header;
    bool ok;
    // Compared only when ok is true; in a refused row it asserts nothing.
    bool v2;
    friend void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.what; }
};

class JobHeaderFixedPart : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(JobHeaderFixedPart, IsReadInsideTheHeader)
{
    // The header lies at the end of a buffer, so a read past it would leave the buffer.
    const Bytes& bytes = GetParam().header;
    std::unique_ptr<BYTE[]> exact(new BYTE[bytes.size() + 1]);
    std::copy(bytes.begin(), bytes.end(), exact.get());
    CJobHeaderView view;
    EXPECT_EQ(ReadJobHeader(exact.get(), bytes.size(), view), GetParam().ok);
    if (GetParam().ok) {
        EXPECT_EQ(view.IsV2, GetParam().v2);
    }
}

// Six 16-bit words make the 12-byte fixed part, and the first word repeats the header's total
// length. The third word, the user offset, decides the form: 12 puts the string right behind the
// fixed part and means the first form, while 13 claims a longer fixed part, which fifteen bytes
// cannot hold, so that row is refused.
INSTANTIATE_TEST_SUITE_P(
    Proto, JobHeaderFixedPart,
    ::testing::Values(HeaderCase{"first form", JobHeader({}), true, false},
                      HeaderCase{"second form", JobHeader({0, "u", "d", true, "u", "d"}), true, true},
                      HeaderCase{"fixed part only", Concat({Le16(12), Le16(0), Le16(0), Le16(0), Le16(0), Le16(0)}),
                                 true, false},
                      HeaderCase{"eleven bytes", Concat({Le16(11), Le16(0), Le16(0), Le16(0), Le16(0), {0}}), false,
                                 false},
                      HeaderCase{"second form in fifteen bytes",
                                 Concat({Le16(15), Le16(0), Le16(13), Le16(0), Le16(0), Le16(0), {'a', 'b', 0}}), false,
                                 false},
                      HeaderCase{"user offset 12 is the first form",
                                 Concat({Le16(14), Le16(0), Le16(12), Le16(0), Le16(0), Le16(0), {'a', 0}}), true,
                                 false}),
    testsupport::CaseName());

struct StringCase {
    const char* what;
    WORD offset;
    bool present;
    std::string text;
    // True when a NUL was found before the header's end, false when the end cut the string off.
    bool terminated;
    friend void PrintTo(const StringCase& c, std::ostream* os) { *os << c.what; }
};

class JobHeaderStrings : public ::testing::TestWithParam<StringCase> {};

TEST_P(JobHeaderStrings, StayInsideTheHeader)
{
    // 12 bytes fixed part, then "ab\0cd" without a final NUL.
    const Bytes header = Concat({Le16(17), Le16(0), Le16(12), Le16(15), Le16(0), Le16(0), {'a', 'b', 0, 'c', 'd'}});
    // Both outputs start empty and false, so a row without a string also shows that a refused
    // offset leaves no text behind.
    std::string_view text;
    bool terminated = false;
    EXPECT_EQ(JobHeaderString(header.data(), header.size(), GetParam().offset, text, terminated), GetParam().present);
    EXPECT_EQ(std::string(text), GetParam().text);
    EXPECT_EQ(terminated, GetParam().terminated);
}

// The header is 17 bytes long, so 16 is the last usable offset and 17 is already outside. Offset
// 12 stops at the NUL in byte 14; offset 15 finds none, so the text ends with the header and
// terminated stays false.
INSTANTIATE_TEST_SUITE_P(Proto, JobHeaderStrings,
                         ::testing::Values(StringCase{"terminated", 12, true, "ab", true},
                                           StringCase{"up to the end", 15, true, "cd", false},
                                           StringCase{"last byte", 16, true, "d", false},
                                           StringCase{"none", 0, false, "", false},
                                           StringCase{"at the end", 17, false, "", false},
                                           StringCase{"far outside", 0xFFFF, false, "", false}),
                         testsupport::CaseName());

TEST(PacketHeaderBytes, AreLittleEndian)
{
    // Ten bytes without padding: a 2-byte field, then two 4-byte fields at offsets 2 and 6. Laying
    // a normally aligned struct over them would misplace the second field. Bytes 0x10 0x20 0x30
    // 0x40 have the lowest first and give 0x40302010.
    const Bytes header = {0x02, 0x01, 0x10, 0x20, 0x30, 0x40, 0x01, 0x02, 0x03, 0x04};
    const CPacketHeader decoded = DecodePacketHeader(header.data());
    EXPECT_EQ(decoded.SequenceNumber, 0x0102);
    EXPECT_EQ(decoded.CompressedPacketSize, 0x40302010u);
    EXPECT_EQ(decoded.OrignalPacketSize, 0x04030201u);
}

TEST(CommandNames, OfKnownAndUnknownCommands)
{
    EXPECT_STREQ(GetCommandName(240), "CMD_GET_CONV");
    EXPECT_STREQ(GetCommandName(13), "CMD_SEND_PRINT_DATA_COMPREX");
    // A number without a name gives a fixed text instead of null, so the result can be used as a
    // string without a check.
    EXPECT_STREQ(GetCommandName(10), "UNKNOWN");
}

}  // namespace
}  // namespace prototest
