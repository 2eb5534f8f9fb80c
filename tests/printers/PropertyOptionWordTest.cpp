// The printer-properties command's option word as it comes on the wire, one bit at a time, against
// the request option each bit sets. The bits are written out as numbers here, not taken from the
// code's own constants, so a constant that names the wrong bit is caught.
#include <gtest/gtest.h>

#include "printers/PropertyRequestOptions.h"
#include "tests/support/CaseName.h"

namespace {

using Field = BYTE PropertyRequestOptions::*;

// One row of the single-bit table. A null field marks a bit that sets no option: it equals no
// entry of the test's field list, so each listed field is then expected to be 0.
struct BitCase {
    const char* what;
    DWORD word;
    Field field;
    bool advanced;  // keeps section 6
    // GoogleTest finds this friend through the argument's type and prints the row's name in a
    // failure message instead of the struct's raw bytes.
    friend void PrintTo(const BitCase& c, std::ostream* os) { *os << c.what; }
};

class OptionWordBit : public ::testing::TestWithParam<BitCase> {};

// Decodes a word with one bit set and compares each listed field with the row, so a bit that also
// sets a neighbour's field fails as surely as one that sets nothing.
TEST_P(OptionWordBit, SetsItsOwnFieldAndNoOther)
{
    // A field missing from this array goes unchecked, so a new option bit needs an entry here as
    // well as a row in the table below.
    static constexpr Field kAll[] = {
        &PropertyRequestOptions::EmptyProps, &PropertyRequestOptions::Comments, &PropertyRequestOptions::Color,
        &PropertyRequestOptions::Capability2, &PropertyRequestOptions::SecurePrint, &PropertyRequestOptions::Punch,
        &PropertyRequestOptions::Staple, &PropertyRequestOptions::Bind, &PropertyRequestOptions::NUp,
        &PropertyRequestOptions::ZippedPPD};
    const BitCase& c = GetParam();
    const PropertyRequestOptions options = PropertyRequestOptions::FromOptionWord(c.word);
    // The field must hold exactly 1, not the masked bit: for 0x040 Punch is 1 rather than 0x40,
    // and for 0x100 the mask itself would not fit a BYTE.
    for (Field field : kAll) EXPECT_EQ(options.*field, field == c.field ? 1 : 0);
    EXPECT_EQ(options.CacheMode, 0u);
    // Expected true for the rows from 0x010 to 0x200 and false for the four lower bits and the two
    // unused ones.
    EXPECT_EQ(options.WantsAdvancedCaps(), c.advanced);
    // Of the single bits only the zipped PPD form stands for the whole answer.
    EXPECT_EQ(options.AsksForEverything(), c.field == &PropertyRequestOptions::ZippedPPD);
}

INSTANTIATE_TEST_SUITE_P(PropertyRequest, OptionWordBit,
                         ::testing::Values(BitCase{"zipped PPD", 0x001, &PropertyRequestOptions::ZippedPPD, false},
                                           BitCase{"comments", 0x002, &PropertyRequestOptions::Comments, false},
                                           BitCase{"empty properties", 0x004, &PropertyRequestOptions::EmptyProps, false},
                                           BitCase{"color", 0x008, &PropertyRequestOptions::Color, false},
                                           BitCase{"capability 2", 0x010, &PropertyRequestOptions::Capability2, true},
                                           BitCase{"secure print", 0x020, &PropertyRequestOptions::SecurePrint, true},
                                           BitCase{"punch", 0x040, &PropertyRequestOptions::Punch, true},
                                           BitCase{"staple", 0x080, &PropertyRequestOptions::Staple, true},
                                           BitCase{"bind", 0x100, &PropertyRequestOptions::Bind, true},
                                           BitCase{"n-up", 0x200, &PropertyRequestOptions::NUp, true},
                                           // Bits above the tenth mean nothing.
                                           BitCase{"bit 10", 0x400, nullptr, false},
                                           BitCase{"top bit", 0x80000000, nullptr, false}),
                         testsupport::CaseName());

// A word that combines bits, with only the verdict of AsksForEverything expected, not the separate
// fields.
struct WordCase {
    const char* what;
    DWORD word;
    bool everything;
    friend void PrintTo(const WordCase& c, std::ostream* os) { *os << c.what; }
};

class OptionWord : public ::testing::TestWithParam<WordCase> {};

TEST_P(OptionWord, AsksForEverythingOnlyWithAllPartsAndNoEmptyProperties)
{
    EXPECT_EQ(PropertyRequestOptions::FromOptionWord(GetParam().word).AsksForEverything(), GetParam().everything);
}

// 0x3FA is the ten known bits, 0x3FF, less zipped PPD (0x001) and empty properties (0x004). Adding
// 0x004 gives 0x3FE and turns the answer to false, as does dropping 0x200 or 0x002. The zipped bit
// decides alone: 0x005 is true although it also carries empty properties.
INSTANTIATE_TEST_SUITE_P(PropertyRequest, OptionWord,
                         ::testing::Values(WordCase{"all parts", 0x3FA, true},
                                           WordCase{"all parts with higher bits", 0xFFFFFC00 | 0x3FA, true},
                                           WordCase{"all parts but empty properties too", 0x3FE, false},
                                           WordCase{"all parts but n-up", 0x1FA, false},
                                           WordCase{"all parts but comments", 0x3F8, false},
                                           WordCase{"zipped with empty properties", 0x005, true},
                                           WordCase{"nothing", 0x000, false}),
                         testsupport::CaseName());

}  // namespace
