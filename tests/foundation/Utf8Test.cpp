/*
 * Checks the Base64 and UTF-8/UTF-16 conversions of the text library against fixed vectors and
 * round trips. Base64 decoding is lenient: it stops at the first character it cannot use and
 * returns the bytes completed so far, so a problem shows only as a shorter result. UTF-8 decoding
 * is strict and throws std::range_error, while encoding writes U+FFFD for a surrogate half without
 * its partner. Parameterized tables supply most of the input, with a label per row for the output.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/text/Utf8.h"
#include "tests/support/CaseName.h"

namespace {

std::vector<BYTE> Bytes(const std::string& s) { return std::vector<BYTE>(s.begin(), s.end()); }

std::string Encode(const std::string& s)
{
    return Base64Encode(reinterpret_cast<const BYTE*>(s.data()), static_cast<DWORD>(s.size()));
}

struct Base64Vector {
    const char* what;
    const char* plain;
    const char* encoded;
    const char* unpadded;
    friend void PrintTo(const Base64Vector& c, std::ostream* os) { *os << c.what; }
};

class Base64Rfc4648 : public ::testing::TestWithParam<Base64Vector> {};

TEST_P(Base64Rfc4648, EncodesAndDecodesBothWays)
{
    const auto& v = GetParam();
    EXPECT_EQ(Encode(v.plain), v.encoded);
    EXPECT_EQ(Base64Decode(v.encoded), Bytes(v.plain));
    // A sender that drops the padding still gets its bytes back.
    EXPECT_EQ(Base64Decode(v.unpadded), Bytes(v.plain));
}

INSTANTIATE_TEST_SUITE_P(Section10, Base64Rfc4648,
                         ::testing::Values(Base64Vector{"empty", "", "", ""}, Base64Vector{"f", "f", "Zg==", "Zg"},
                                           Base64Vector{"fo", "fo", "Zm8=", "Zm8"},
                                           Base64Vector{"foo", "foo", "Zm9v", "Zm9v"},
                                           Base64Vector{"foob", "foob", "Zm9vYg==", "Zm9vYg"},
                                           Base64Vector{"fooba", "fooba", "Zm9vYmE=", "Zm9vYmE"},
                                           Base64Vector{"foobar", "foobar", "Zm9vYmFy", "Zm9vYmFy"}),
                         testsupport::CaseName());

TEST(Base64, EveryByteValueRoundTrips)
{
    std::vector<BYTE> all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<BYTE>(255 - i));
    const std::string text = Base64Encode(all.data(), static_cast<DWORD>(all.size()));
    // 256 bytes make 86 groups of three, the last one partial, and 86 * 4 = 344 characters with
    // padding.
    EXPECT_EQ(text.size(), 344u);
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(Base64Decode(text), all);
}

TEST(Base64, NullDataGivesEmptyText) { EXPECT_EQ(Base64Encode(nullptr, 5), ""); }

TEST(Base64, ASingleCharacterOfAGroupGivesNothing)
{
    // One character carries six bits, too few for a byte, so it is dropped; in the second text the
    // group Zm9v is complete and only the trailing Y is lost.
    EXPECT_TRUE(Base64Decode("Z").empty());
    EXPECT_EQ(Base64Decode("Zm9vY"), Bytes("foo"));
}

TEST(Base64, WrappedTextDecodesOnlyItsFirstLine)
{
    const std::string plain(100, 'x');
    const std::string text = Encode(plain);
    const std::string wrapped = text.substr(0, 76) + "\r\n" + text.substr(76);
    // 76 characters are 19 full groups, and 19 * 3 = 57 bytes precede the line break that ends
    // decoding.
    EXPECT_EQ(Base64Decode(wrapped), Bytes(plain.substr(0, 57)));
}

TEST(Base64, StrayCharacterStopsDecodingAndKeepsWhatCameBefore)
{
    EXPECT_EQ(Base64Decode("Zm9v*YmFy"), Bytes("foo"));
    // The group is cut after Ym, whose 12 bits still hold one whole byte, the b.
    EXPECT_EQ(Base64Decode("Zm9vYm-Fy"), Bytes("foob"));
    // "=" in the middle ends the text as well.
    EXPECT_EQ(Base64Decode("Zg==Zm9v"), Bytes("f"));
    // Bytes above 0x7F are outside the alphabet, not letters of some code page.
    EXPECT_EQ(Base64Decode("Zm9v\xC3\xA9YmFy"), Bytes("foo"));
}

TEST(Utf8, NonBmpTextRoundTripsThroughOneFourByteSequence)
{
    // U+1F600 takes two UTF-16 units but one four-byte sequence; encoding each surrogate by itself
    // would give six bytes instead.
    const std::u16string wide = u"a\u00e9\u20ac\U0001F600z";
    const std::string utf8 = WideToUtf8(wide);
    EXPECT_EQ(utf8, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z");
    EXPECT_EQ(Utf8ToWide(utf8), wide);
}

TEST(Utf8, LoneSurrogatesBecomeTheReplacementCharacter)
{
    const std::u16string high{u'x', char16_t(0xD83D), u'y'};
    const std::u16string low{char16_t(0xDE00)};
    // Both halves are present but in the wrong order, so they do not pair and each is replaced.
    const std::u16string reversed{char16_t(0xDE00), char16_t(0xD83D)};
    EXPECT_EQ(WideToUtf8(high), "x\xEF\xBF\xBDy");
    EXPECT_EQ(WideToUtf8(low), "\xEF\xBF\xBD");
    EXPECT_EQ(WideToUtf8(reversed), "\xEF\xBF\xBD\xEF\xBF\xBD");
    // What was written reads back without an error.
    EXPECT_EQ(Utf8ToWide(WideToUtf8(high)), (std::u16string{u'x', char16_t(0xFFFD), u'y'}));
}

struct InvalidCase {
    const char* what;
    const char* bytes;
    friend void PrintTo(const InvalidCase& c, std::ostream* os) { *os << c.what; }
};

class InvalidUtf8 : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(InvalidUtf8, ThrowsRangeError) { EXPECT_THROW(Utf8ToWide(GetParam().bytes), std::range_error); }

// C0 AF would be a two-byte spelling of 2F, ED A0 BD is the surrogate D83D, and F4 90 80 80 would
// be U+110000, one past the last code point.
INSTANTIATE_TEST_SUITE_P(Sequences, InvalidUtf8,
                         ::testing::Values(InvalidCase{"lead byte without continuation", "\xC3\x28"},
                                           InvalidCase{"cut at the end", "abc\xE2\x82"},
                                           InvalidCase{"overlong slash", "\xC0\xAF"},
                                           InvalidCase{"encoded surrogate half", "\xED\xA0\xBD"},
                                           InvalidCase{"above U 10FFFF", "\xF4\x90\x80\x80"},
                                           InvalidCase{"lone continuation", "\x80"}, InvalidCase{"FF byte", "\xFF"}),
                         testsupport::CaseName());

TEST(Utf8, EmptyTexts)
{
    EXPECT_EQ(Utf8ToWide(""), u"");
    EXPECT_EQ(WideToUtf8(u""), "");
}

}  // namespace
