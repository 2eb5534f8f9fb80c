/*
 * Pins down the binary and text forms of typed parameters and parameter sets, along with the
 * limits and errors around them. Both forms start with a header that holds the tag times eight
 * plus a type number; the binary form follows it with little-endian values or length-prefixed
 * content, the text form with a comma and the value. Tables compare exact output, and the text
 * table also reads it back. The remaining tests cover size, tag and nesting limits, malformed
 * input, typed access, validation, dumping, cloning and exception wrapping. Small helpers build
 * the expected bytes and entries, and ReadSetBytes strips the header that BinaryOf includes.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "printers/params/ParamSet.h"
#include "printers/params/StdException.h"
#include "tests/support/CaseName.h"

using namespace Orvalis::QVPairline::Protocol;

namespace {

// Takes ints so that values above 127 can be listed without narrowing errors. Appending one char
// at a time keeps embedded zero bytes, which a C string would end at.
std::string Bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

std::string BinaryOf(const CParameter& p)
{
    std::string bytes;
    p.ToBytes(bytes);
    return bytes;
}

// Reads a whole binary form (header included) into a fresh set.
void ReadSetBytes(CParamSet& set, const std::string& bytes)
{
    // substr(1) throws out_of_range on an empty string, so this check has to come first.
    ASSERT_FALSE(bytes.empty());
    // FromBytes expects what follows the header, since the object already has its type and tag.
    // The dropped byte is not checked here.
    set.FromBytes(bytes.substr(1));
}

// Puts a NUL behind each entry, the last one included. The string's own terminator then acts as
// the second NUL that ends the list when a reader walks c_str().
std::u16string Entries(std::initializer_list<const char16_t*> entries)
{
    std::u16string out;
    for (const char16_t* e : entries) {
        out += e;
        out.push_back(0);
    }
    return out;
}

// Accepts E or a type derived from it and compares the whole message. An exception of another type
// leaves this function and fails the test in the framework.
template <typename E>
void ExpectThrowText(const std::function<void()>& f, const char* text)
{
    try {
        f();
        FAIL() << "no exception, expected: " << text;
    } catch (const E& e) {
        EXPECT_STREQ(e.what(), text);
    }
}

}  // namespace

struct GoldenCase {
    const char* what;
    // A factory, because the table's cases are copied and a unique_ptr cannot be.
    std::function<std::unique_ptr<CParameter>()> make;
    std::string bytes;
    std::uint32_t size;
    friend void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.what; }
};

class GoldenBytes : public ::testing::TestWithParam<GoldenCase> {};

// GetSize is checked separately from the written bytes, because a wrong size would upset the limit
// checks of a set that holds the parameter. It counts the header and length bytes too.
TEST_P(GoldenBytes, WritesExactBytesAndSize)
{
    const auto& c = GetParam();
    auto p = c.make();
    EXPECT_EQ(BinaryOf(*p), c.bytes);
    EXPECT_EQ(p->GetSize(), c.size);
}

// The header is tag * 8 + type: int16 with tag 1 gives 8 + 1 = 0x09, a string with tag 3 gives 24
// + 4 = 0x1C, and tag 31 gives 0xF8. The length of a set counts its children's bytes, so one int32
// makes 5. A null string ignores the length passed with it and is written as empty.
INSTANTIATE_TEST_SUITE_P(
    Params, GoldenBytes,
    ::testing::Values(
        GoldenCase{"int8", [] { return std::make_unique<CInt8Parameter>(2, -1); }, Bytes({0x10, 0xFF}), 2},
        GoldenCase{"int16", [] { return std::make_unique<CInt16Parameter>(1, 0x1234); }, Bytes({0x09, 0x34, 0x12}), 3},
        GoldenCase{"int32", [] { return std::make_unique<CInt32Parameter>(2, 0x105); }, Bytes({0x12, 0x05, 0x01, 0, 0}), 5},
        GoldenCase{"int64 keeps 64 bits", [] { return std::make_unique<CInt64Parameter>(0, 0x0102030405060708LL); },
                   Bytes({0x03, 8, 7, 6, 5, 4, 3, 2, 1}), 9},
        GoldenCase{"set holding int32",
                   [] {
                       auto s = std::make_unique<CParamSet>(0);
                       s->AddInt32(2, 0x105);
                       return s;
                   },
                   Bytes({0x06, 0x05, 0x12, 0x05, 0x01, 0, 0}), 7},
        GoldenCase{"empty set", [] { return std::make_unique<CParamSet>(1); }, Bytes({0x0E, 0x00}), 2},
        GoldenCase{"string abc", [] { return std::make_unique<CStringParameter>(3, "abc", 3); },
                   Bytes({0x1C, 0x03, 'a', 'b', 'c'}), 5},
        GoldenCase{"string from null", [] { return std::make_unique<CStringParameter>(3, nullptr, 5); }, Bytes({0x1C, 0x00}), 2},
        GoldenCase{"tag 31", [] { return std::make_unique<CInt8Parameter>(31, 1); }, Bytes({0xF8, 0x01}), 2}),
    testsupport::CaseName());

// Lengths up to 254 take one byte. 0xFF marks the long form, so 255 itself already needs the
// marker and a 16-bit little-endian length: the size goes from 1 + 1 + 254 = 256 to 1 + 3 + 255 =
// 259. A length of 300 is 0x012C and is written FF 2C 01.
TEST(Params, LengthFieldBoundaries)
{
    const std::string s254(254, 'x');
    const std::string s255(255, 'y');
    CStringParameter a(0, s254.c_str(), 254);
    CStringParameter b(0, s255.c_str(), 255);
    EXPECT_EQ(a.GetSize(), 256u);
    EXPECT_EQ(BinaryOf(a).substr(0, 2), Bytes({0x04, 0xFE}));
    EXPECT_EQ(b.GetSize(), 259u);
    EXPECT_EQ(BinaryOf(b).substr(0, 4), Bytes({0x04, 0xFF, 0xFF, 0x00}));
    std::string bytes300(300, '\x5A');
    CBytesParameter c(1, reinterpret_cast<const unsigned char*>(bytes300.data()), 300);
    EXPECT_EQ(BinaryOf(c), Bytes({0x0D, 0xFF, 0x2C, 0x01}) + bytes300);
}

// The reader must not insist on the shortest form. The second read, on the same object, shows that
// new content replaces the old value.
TEST(Params, ReaderAcceptsLongFormForShortLengths)
{
    CStringParameter s(0, nullptr, 0);
    s.FromBytes(Bytes({0xFF, 0x05, 0x00, 'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(s.GetLength(), 5u);
    EXPECT_STREQ(s.GetData(), "hello");
    s.FromBytes(Bytes({0xFF, 0x00, 0x00}));
    EXPECT_EQ(s.GetLength(), 0u);
}

// The tag has the upper five bits of the header byte, so 31 is the largest that fits.
TEST(Params, TagLimit)
{
    ExpectThrowText<std::invalid_argument>([] { CInt8Parameter p(32, 0); }, "Specified tag value exceeds maximum.");
    CParamSet set;
    ExpectThrowText<std::invalid_argument>([&] { set.AddInt32(32, 1); }, "Specified tag value exceeds maximum.");
    // A refused parameter must not stay behind in the set.
    EXPECT_EQ(set.ChildCount(), 0u);
}

TEST(Params, AddSizeBoundaryAt65533)
{
    // An empty set (size 2) takes a child of 65533 bytes and refuses one of 65534.
    const std::string big(65529, 'b');  // bytes parameter: n + 4 = 65533
    CParamSet ok;
    // 2 + 65533 is 65535, the largest 16-bit number; one byte more would need a seventeenth bit.
    EXPECT_NO_THROW(ok.AddBytes(0, reinterpret_cast<const unsigned char*>(big.data()), 65529));
    CParamSet refused;
    const std::string bigger(65530, 'b');
    ExpectThrowText<std::overflow_error>(
        [&] { refused.AddBytes(0, reinterpret_cast<const unsigned char*>(bigger.data()), 65530); },
        "Parameter set exceeds maximum size.");
    EXPECT_EQ(refused.ChildCount(), 0u);
}

TEST(Params, WritingContentBeyond16BitsIsRefused)
{
    // Nested sets can grow after being added; writing must not wrap the length.
    auto first = std::make_unique<CParamSet>(1);
    auto second = std::make_unique<CParamSet>(2);
    // Taken before the move, because afterwards the unique_ptr is null. They stay usable since the
    // outer set keeps these very objects, not copies.
    CParamSet* a = first.get();
    CParamSet* b = second.get();
    CParamSet outer;
    outer.AddParamSet(std::move(first));
    outer.AddParamSet(std::move(second));
    const std::string chunk(40000, 'c');
    // Each chunk fits its own set, and the outer set accepted both while they were empty. With the
    // headers they come to 2 * 40008 = 80016 bytes, which shows only when the outer set is
    // written.
    a->AddBytes(0, reinterpret_cast<const unsigned char*>(chunk.data()), 40000);
    b->AddBytes(0, reinterpret_cast<const unsigned char*>(chunk.data()), 40000);
    std::ostringstream out;
    EXPECT_THROW(outer.Write(out), std::overflow_error);
}

// Three kinds of damage: type number 7, which does not exist; a set length of 3 where its int32
// child takes 5 bytes; and data that ends inside a value. The last is a stream failure, not a
// logic error, so callers can tell the kinds apart.
TEST(Params, BinaryReadErrors)
{
    CParamSet set;
    ExpectThrowText<std::logic_error>([&] { ReadSetBytes(set, Bytes({0x06, 0x02, 0x07, 0x00})); },
                                      "Invalid parameter type found.");
    ExpectThrowText<std::logic_error>([&] { ReadSetBytes(set, Bytes({0x06, 0x03, 0x12, 1, 0, 0, 0})); },
                                      "Invalid parameter set size found.");
    EXPECT_THROW(ReadSetBytes(set, Bytes({0x06, 0x07, 0x12, 1, 0})), std::ios_base::failure);
}

TEST(Params, BinaryNestingIsBounded)
{
    // 40 nested empty-ish sets, each claiming the rest: the reader stops at its depth limit.
    std::string bytes;
    // The input runs out after the fortieth header, which would raise a stream failure. The
    // logic_error expected below therefore proves that the depth limit came first.
    for (int i = 0; i < 40; ++i) bytes += Bytes({0x06, 0xFF, 0xFF, 0xFF});
    CParamSet set;
    EXPECT_THROW(ReadSetBytes(set, bytes), std::logic_error);
}

TEST(Params, BinaryRoundTripOfNestedSet)
{
    CParamSet set;
    set.AddInt8(2, 3);
    set.AddInt64(4, -5);
    // 0xFC on its own is not valid UTF-8, so this shows that string bytes are carried through as
    // they are.
    set.AddString(5, "Dr\xfc", 3);
    auto inner = std::make_unique<CParamSet>(6);
    inner->AddInt16(1, -2);
    set.AddParamSet(std::move(inner));
    const std::string bytes = BinaryOf(set);
    CParamSet back;
    ReadSetBytes(back, bytes);
    EXPECT_EQ(BinaryOf(back), bytes);
    EXPECT_EQ(back.GetInt64(4), -5);
    EXPECT_EQ(back.GetParamSet(6)->GetInt16(1), -2);
}

TEST(Params, TypedOperations)
{
    CParamSet set;
    // The arguments are tag, value and index. Index 5 in an empty set does not leave a gap; the
    // value becomes index 0.
    set.SetInt32(1, 7, 5);  // beyond the count: appended
    EXPECT_EQ(set.GetInt32(1, 0), 7);
    set.AddInt8(2, 1);
    set.AddInt8(3, 9);
    set.SetInt8(2, 4, 0);  // in place, keeps its position
    CStringW text;
    set.WriteTextEntries(text, false);
    EXPECT_EQ(text.Str(), Entries({u"A,7", u"10,4", u"18,9"}));
    // An index equal to the count is one past the last match, so Find throws where a Set call
    // would append.
    ExpectThrowText<std::logic_error>([&] { set.Find(MakeHeader(2, ParamInt8), set.Count(MakeHeader(2, ParamInt8))); },
                                      "Specified parameter not found in parameter set.");
    // Removing a tag that is not there changes nothing and does not throw.
    set.Remove(9, ParamInt8, 0);
    EXPECT_EQ(set.ChildCount(), 3u);
    set.Remove(2, ParamInt8, 0);
    EXPECT_FALSE(set.HasInt8(2));
}

struct TextCase {
    const char* what;
    std::function<void(CParamSet&)> fill;
    std::u16string entries;
    friend void PrintTo(const TextCase& c, std::ostream* os) { *os << c.what; }
};

class TextForm : public ::testing::TestWithParam<TextCase> {};

// The first comparison checks the writer by itself; without it, a writer and reader that shared
// the same mistake would still agree.
TEST_P(TextForm, WritesEntriesAndReadsThemBack)
{
    const auto& c = GetParam();
    CParamSet set;
    c.fill(set);
    CStringW text;
    set.WriteTextEntries(text, false);
    EXPECT_EQ(text.Str(), c.entries);
    CParamSet back;
    const char16_t* cursor = text.GetString();
    back.ReadTextEntries(cursor, false);
    CStringW again;
    back.WriteTextEntries(again, false);
    EXPECT_EQ(again.Str(), c.entries);
}

// Headers are the binary ones in hexadecimal, so int32 with tag 2 is 12. Numbers are written
// unsigned, which turns an int8 of -1 into FF. The 0 behind E says that nothing after it belongs
// to the nested set, so 10,1 is its sibling.
INSTANTIATE_TEST_SUITE_P(
    Params, TextForm,
    ::testing::Values(TextCase{"int32 and int8", [](CParamSet& s) { s.AddInt32(2, 0x105); s.AddInt8(2, 3); },
                               Entries({u"12,105", u"10,3"})},
                      TextCase{"int8 -1 unsigned", [](CParamSet& s) { s.AddInt8(2, -1); }, Entries({u"10,FF"})},
                      TextCase{"string", [](CParamSet& s) { s.AddString(1, "ab", 2); }, Entries({u"C,ab"})},
                      TextCase{"empty string", [](CParamSet& s) { s.AddString(1, nullptr, 0); }, Entries({u"C,"})},
                      TextCase{"bytes", [](CParamSet& s) { const unsigned char b[] = {0x0A, 0x0B}; s.AddBytes(1, b, 2); },
                               Entries({u"D,0A0B"})},
                      TextCase{"nested empty set then more",
                               [](CParamSet& s) {
                                   s.AddParamSet(std::make_unique<CParamSet>(1));
                                   s.AddInt8(2, 1);
                               },
                               Entries({u"E,0", u"10,1"})}),
    testsupport::CaseName());

// The text form loses the upper half of an int64: 4294967297 is 2^32 + 1 and comes out as 1. The
// binary form keeps all 64 bits.
TEST(Params, Int64TextCarriesLow32Bits)
{
    CParamSet set;
    set.AddInt64(2, 4294967297LL);
    CStringW text;
    set.WriteTextEntries(text, false);
    EXPECT_EQ(text.Str(), Entries({u"13,1"}));
}

TEST(Params, TextReadErrorsAndTruncation)
{
    struct ErrorCase {
        std::u16string entries;
        const char* text;
    };
    // 1FFFFFFFF needs 33 bits, 12 lacks its comma, 7 has an unknown type, and 0x102 is 32 * 8 + 2,
    // which means tag 32.
    const ErrorCase cases[] = {
        {Entries({u"12,1FFFFFFFF"}), "generic parameter value NOT found."},
        {Entries({u"12"}), "parameter value in set NOT found."},
        {Entries({u"7,1"}), "Invalid parameter type found."},
        {Entries({u"102,1"}), "Specified tag value exceeds maximum."},
    };
    for (const auto& c : cases) {
        CParamSet set;
        const char16_t* cursor = c.entries.c_str();
        try {
            set.ReadTextEntries(cursor, false);
            ADD_FAILURE() << "no exception for " << platform::N(c.entries);
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
    CParamSet set;
    // Unlike a value too wide for 32 bits, one too wide for its int8 is cut to the low byte
    // without an error: 1FF becomes FF.
    const std::u16string narrow = Entries({u"10,1FF"});
    const char16_t* cursor = narrow.c_str();
    set.ReadTextEntries(cursor, false);
    EXPECT_EQ(static_cast<unsigned char>(set.GetInt8(2)), 0xFF);
    // Two digits make one byte, so the unpaired last digit is dropped and a single 0A remains.
    const std::u16string odd = Entries({u"D,0A0"});
    cursor = odd.c_str();
    set.ReadTextEntries(cursor, false);
    std::uint32_t size = 0;
    const unsigned char* data = set.GetBytes(1, size);
    ASSERT_EQ(size, 1u);
    EXPECT_EQ(data[0], 0x0A);
}

TEST(Params, TextNestingIsBounded)
{
    std::u16string entries;
    // Each entry announces one child and the int8 below fills the innermost set, so the text is
    // well formed and depth is the one reason to throw.
    for (int i = 0; i < 40; ++i) entries += Entries({u"E,1"});
    entries += Entries({u"10,1"});
    CParamSet set;
    const char16_t* cursor = entries.c_str();
    EXPECT_THROW(set.ReadTextEntries(cursor, false), std::logic_error);
}

TEST(Params, Validate)
{
    // The two numbers after the header are required and repeatable: the int32 must be there
    // exactly once, the int8 may be missing or come several times.
    const ParamRuleRecord rules[] = {{MakeHeader(1, ParamInt32), 1, 0}, {MakeHeader(2, ParamInt8), 0, 1}};
    CParamSet empty;
    // Without rules an empty set passes and a filled one fails, because a parameter that no rule
    // lists is an error.
    EXPECT_TRUE(empty.Validate(nullptr, 0));
    CParamSet set;
    set.AddInt32(1, 5);
    EXPECT_FALSE(set.Validate(nullptr, 0));
    EXPECT_TRUE(set.Validate(rules, 2));
    set.AddInt8(2, 1);
    set.AddInt8(2, 2);  // repeatable
    EXPECT_TRUE(set.Validate(rules, 2));
    set.AddInt32(1, 6);  // not repeatable
    EXPECT_FALSE(set.Validate(rules, 2));
    CParamSet missing;
    missing.AddInt8(2, 1);
    EXPECT_FALSE(missing.Validate(rules, 2));
    CParamSet unlisted;
    unlisted.AddInt32(1, 1);
    unlisted.AddInt16(3, 1);
    EXPECT_FALSE(unlisted.Validate(rules, 2));
    // A null table with a count above zero is a caller's mistake, so it throws where bad content
    // would return false.
    EXPECT_THROW(unlisted.Validate(nullptr, 1), std::invalid_argument);
}

TEST(Params, DumpNamesMasksAndPlainForm)
{
    CParamSet set;
    set.AddInt8(2, 3);
    set.AddString(1, "secret", 6);
    const unsigned char b[] = {0x0A, 0xFF};
    set.AddBytes(3, b, 2);
    // The 1 hides the value, so the dump shows asterisks in place of the text, and the name
    // replaces the tag. Parameters without a record show the tag and the decimal header, such as 3
    // * 8 + 5 = 29 for the byte array.
    const ParamNameRecord names[] = {{MakeHeader(1, ParamString), 1, "Pin"}};
    set.SetRecords(names, 1);
    std::ostringstream out;
    set.Dump(out);
    EXPECT_EQ(out.str(),
              "Parameter[2 | 16 | Int8]: (3), Parameter[Pin | UTF-8 String]: (****), "
              "Parameter[3 | 29 | Byte Array]: (0A | FF)");
    EXPECT_THROW(set.SetRecords(nullptr, 1), std::invalid_argument);
}

TEST(Params, CloneIsDeep)
{
    CParamSet set;
    auto inner = std::make_unique<CParamSet>(4);
    inner->AddInt32(1, 1);
    set.AddParamSet(std::move(inner));
    auto copy = set.Clone();
    // Changes the original after cloning; a clone that shared the nested set would read 2 below.
    set.GetParamSet(4)->SetInt32(1, 2);
    EXPECT_EQ(static_cast<CParamSet*>(copy.get())->GetParamSet(4)->GetInt32(1), 1);
}

TEST(Params, StdExceptionCarriesTheSourceText)
{
    CParamSet set;
    try {
        try {
            set.GetInt32(1);
        } catch (const std::exception& e) {
            // The caught exception is gone by the time the outer handler reads the text, so the
            // wrapper has to hold its own copy.
            throw CStdException(e);
        }
    } catch (const CException& e) {
        EXPECT_STREQ(e.what(), "Specified parameter not found in parameter set.");
        EXPECT_STREQ(static_cast<const CStdException&>(e).GetMessage(), "Specified parameter not found in parameter set.");
    }
}
