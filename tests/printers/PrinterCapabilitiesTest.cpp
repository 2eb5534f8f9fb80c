// The advanced capability records: a new holder, the text form read back, the rule schema, and the
// reduction for a request's options.
#include "printers/PrinterCapabilities.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "tests/support/CaseName.h"

using Orvalis::QVPairline::Protocol::CParamSet;

namespace {

// Entries as a test writes them: "12,8" and so on, each followed by its NUL.
std::u16string Entries(std::initializer_list<const char16_t*> entries)
{
    std::u16string text;
    for (const char16_t* e : entries) {
        // Appending a const char16_t* stops at its own NUL, so the terminator has to be pushed
        // separately: {u"12,0"} becomes five characters, the last of them the NUL.
        text += e;
        text.push_back(u'\0');
    }
    return text;
}

// Every record, each group present; 0x800 as the preview bit.
const std::u16string kFullSet =
    Entries({u"12,BFF", u"22,3", u"10,1", u"32,5", u"20,2", u"42,32", u"11,2D", u"52,7", u"30,1", u"62,0", u"72,A",
             u"82,5", u"92,F", u"40,2", u"A2,3", u"50,1"});

TEST(PrinterCapabilities, ANewHolderHoldsOnlyAvailableCapabilitiesZero)
{
    // The number before the comma is hexadecimal and packs tag and type as tag * 8 + type, with
    // type 0 for Int8, 1 for Int16 and 2 for Int32. So 12 is 18 = 2 * 8 + 2, the Int32 of tag 2,
    // and 10 and 11 are the Int8 and Int16 of the same tag. The value is hexadecimal too: 42,32 is
    // tag 8 with 50.
    CPrinterCapabilities caps;
    EXPECT_EQ(caps.GetText().Str(), Entries({u"12,0"}));
}

TEST(PrinterCapabilities, TheTextFormReadsBackToTheSameSet)
{
    CPrinterCapabilities written;
    CParamSet& set = written.GetParamSet();
    // A record is identified by tag and type together: SetInt32(2), SetInt8(2) and SetInt16(2)
    // make three separate records.
    set.SetInt32(2, 0x3FD, 0);
    set.SetInt32(4, 0x7, 0);
    set.SetInt8(2, -1, 0);  // an Int8 of -1 is written FF and must come back as -1
    set.SetInt8(12, 3, 0);
    set.SetInt8(14, 2, 0);
    // The top bit is set, so the stored int is negative. The same 32-bit pattern has to come back,
    // which is why the check below compares it as unsigned.
    set.SetInt32(6, static_cast<int>(0x80000001u), 0);
    set.SetInt8(4, 1, 0);
    set.SetInt32(8, 50, 0);
    set.SetInt16(2, 45, 0);
    set.SetInt32(10, 0x1F, 0);
    set.SetInt8(6, 2, 0);
    set.SetInt32(12, 5, 0);
    set.SetInt32(14, 250, 0);
    set.SetInt32(16, 20, 0);
    set.SetInt32(18, 0x3F, 0);
    set.SetInt8(8, 4, 0);
    set.SetInt32(20, 0xF, 0);
    set.SetInt8(10, 1, 0);

    const CStringW text = written.GetText();
    CPrinterCapabilities read;
    read.ReadText(text.View());

    EXPECT_EQ(read.GetText().Str(), text.Str());
    std::string writtenBytes, readBytes;
    written.GetParamSet().ToBytes(writtenBytes);
    read.GetParamSet().ToBytes(readBytes);
    EXPECT_EQ(readBytes, writtenBytes) << "the same records with the same values in the same order";
    EXPECT_EQ(read.GetParamSet().GetInt8(2, 0), -1);
    EXPECT_EQ(static_cast<unsigned>(read.GetParamSet().GetInt32(6, 0)), 0x80000001u);
    EXPECT_TRUE(CPrinterCapabilities::ValidateBitmasks(read.GetParamSet()));
}

TEST(PrinterCapabilities, ReadingStopsAtTheEndOfTheTextGiven)
{
    // No closing empty entry: the reader must not run past the text.
    const std::u16string text = u"12,8";
    CPrinterCapabilities caps;
    // The view is exactly four characters long, so the last entry is closed by the end of the view
    // and not by a NUL. GetText() still writes the terminator, as the expected text shows.
    caps.ReadText(std::u16string_view(text.data(), text.size()));
    EXPECT_EQ(caps.GetText().Str(), Entries({u"12,8"}));
}

TEST(PrinterCapabilities, TheDumpNamesTheRecordsAsTheServersSpellThem)
{
    CPrinterCapabilities caps;
    caps.GetParamSet().SetInt32(6, 1, 0);
    std::ostringstream dump;
    caps.GetParamSet().Dump(dump);
    EXPECT_NE(dump.str().find("Parameter[AvailableCapabilities | Int32]: (0)"), std::string::npos) << dump.str();
    EXPECT_NE(dump.str().find("Parameter[StapleCapabilties | Int32]: (1)"), std::string::npos) << dump.str();
}

struct SchemaCase {
    const char* what;
    std::u16string text;
    bool valid;
    friend void PrintTo(const SchemaCase& c, std::ostream* os) { *os << c.what; }
};

class Schema : public ::testing::TestWithParam<SchemaCase> {};

TEST_P(Schema, ValidatesAgainstTheBitmaskRules)
{
    CPrinterCapabilities caps;
    // ReadText must replace what the new holder starts with. If the default mask 12,0 stayed, the
    // case "no mask" would have one after all.
    caps.ReadText(GetParam().text);
    EXPECT_EQ(CPrinterCapabilities::ValidateBitmasks(caps.GetParamSet()), GetParam().valid);
}

// Each invalid case breaks one rule: the mask must be there, StapleMax may not appear twice, and
// tag and type must be known together. 1A is 26 = 3 * 8 + 2, an Int32 under tag 3; 33 is 51 = 6 *
// 8 + 3, the staple tag 6 with type 3.
INSTANTIATE_TEST_SUITE_P(
    PrinterCapabilities, Schema,
    ::testing::Values(SchemaCase{"every record once", kFullSet, true},
                      SchemaCase{"only the mask", Entries({u"12,0"}), true},
                      SchemaCase{"no mask", Entries({u"32,1"}), false},
                      SchemaCase{"StapleMax twice", Entries({u"12,88", u"42,5", u"42,6"}), false},
                      SchemaCase{"a record of tag 3", Entries({u"12,0", u"1A,1"}), false},
                      SchemaCase{"a known tag with another type", Entries({u"12,0", u"33,1"}), false}),
    testsupport::CaseName());

struct ReductionCase {
    const char* what;
    DWORD optionWord;
    std::u16string source;
    std::u16string expected;
    friend void PrintTo(const ReductionCase& c, std::ostream* os) { *os << c.what; }
};

class Reduction : public ::testing::TestWithParam<ReductionCase> {};

TEST_P(Reduction, KeepsTheGroupsTheRequestAsksFor)
{
    const ReductionCase& c = GetParam();
    CPrinterCapabilities caps;
    caps.ReadText(c.source);
    CPrinterCapabilities::ReduceForRequest(caps.GetParamSet(), PropertyRequestOptions::FromOptionWord(c.optionWord));
    EXPECT_EQ(caps.GetText().Str(), c.expected);
}

using O = PropertyRequestOptions;

// The expected masks show which bits each option keeps: secure print 0x1, capability 2 0x2, punch
// 0x4, staple 0xC8, bind 0x110 and n-up 0x220, together 0x3FF. The preview bit 0x800 stays
// whatever is asked. Staple with n-up is therefore 0x800 + 0xC8 + 0x220 = 0xAE8. Bits are kept,
// not added: punch on 12,800 leaves 12,800.
INSTANTIATE_TEST_SUITE_P(
    PrinterCapabilities, Reduction,
    ::testing::Values(
        ReductionCase{"nothing asked", 0, kFullSet, Entries({u"12,800"})},
        ReductionCase{"secure print", O::kSecurePrint, kFullSet, Entries({u"12,801"})},
        ReductionCase{"capability 2", O::kCapability2, kFullSet, Entries({u"12,802"})},
        ReductionCase{"punch", O::kPunch, kFullSet, Entries({u"12,804", u"22,3", u"10,1"})},
        ReductionCase{"staple", O::kStaple, kFullSet, Entries({u"12,8C8", u"32,5", u"20,2", u"42,32", u"11,2D"})},
        ReductionCase{"bind", O::kBind, kFullSet,
                      Entries({u"12,910", u"52,7", u"30,1", u"62,0", u"72,A", u"82,5"})},
        ReductionCase{"n-up", O::kNUp, kFullSet, Entries({u"12,A20", u"92,F", u"40,2", u"A2,3", u"50,1"})},
        ReductionCase{"staple and n-up", O::kStaple | O::kNUp, kFullSet,
                      Entries({u"12,AE8", u"32,5", u"20,2", u"42,32", u"11,2D", u"92,F", u"40,2", u"A2,3", u"50,1"})},
        ReductionCase{"every group", 0x3F0, kFullSet, kFullSet},
        ReductionCase{"staple from 3FF", O::kStaple, Entries({u"12,3FF", u"32,1", u"20,1"}),
                      Entries({u"12,C8", u"32,1", u"20,1"})},
        ReductionCase{"the preview bit stays", O::kPunch, Entries({u"12,800"}), Entries({u"12,800"})},
        ReductionCase{"a second StapleMax goes with the first", 0, Entries({u"12,88", u"42,5", u"42,6"}),
                      Entries({u"12,0", u"42,6"}) /* one left: valid */}),
    testsupport::CaseName());

TEST(PrinterCapabilities, ReductionOfASetWithoutItsMaskRaises)
{
    CPrinterCapabilities caps;
    caps.ReadText(Entries({u"32,1"}));
    EXPECT_THROW(CPrinterCapabilities::ReduceForRequest(caps.GetParamSet(), O::Everything()), std::logic_error);
}

TEST(PrinterCapabilities, AReducedSetThatBreaksTheRulesRaises)
{
    CPrinterCapabilities caps;
    // Asking for staple keeps that group, so both StapleMax records survive and the check after
    // the reduction fails. With option word 0 the same source loses one of the two and passes.
    caps.ReadText(Entries({u"12,88", u"42,5", u"42,6"}));
    try {
        CPrinterCapabilities::ReduceForRequest(caps.GetParamSet(), O::FromOptionWord(O::kStaple));
        FAIL() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "CPrinterCapabilities_Bitmasks did not validate.");
    }
}

}  // namespace
