/*
 * Pins down text conversion between UTF-16, UTF-8 and code page bytes, plus case-blind comparison.
 * Valid text must survive both directions unchanged; malformed input either becomes replacement
 * characters or makes the call fail, depending on the function called.
 */
#include <gtest/gtest.h>

#include "platform/Error.h"
#include "platform/Text.h"

using namespace platform;

struct Utf8Case {
    const char* what;
    std::u16string wide;
    std::string utf8;
    // Makes a failing case print its label instead of its raw strings.
    friend void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.what; }
};

class Utf8RoundTrip : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8RoundTrip, BothDirections)
{
    const auto& c = GetParam();
    EXPECT_EQ(Utf16ToUtf8(c.wide), c.utf8);
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.wide);
}

INSTANTIATE_TEST_SUITE_P(Text, Utf8RoundTrip,
    ::testing::Values(Utf8Case{"ascii", u"abc", "abc"},
                      Utf8Case{"two-byte", u"\u00e9", "\xc3\xa9"},
                      Utf8Case{"three-byte", u"\u20ac", "\xe2\x82\xac"},
                      Utf8Case{"surrogate pair is one 4-byte sequence", u"\U0001F600", "\xf0\x9f\x98\x80"},
                      Utf8Case{"empty", u"", ""}));

TEST(Text, LoneSurrogatesBecomeReplacementCharacter)
{
    EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xef\xbf\xbd");
    // The literal is split because a hex escape would otherwise take the following 'a' as another
    // digit.
    EXPECT_EQ(Utf16ToUtf8(std::u16string{char16_t(0xDC00), u'a'}), "\xef\xbf\xbd" "a");
}

TEST(Text, MalformedUtf8)
{
    EXPECT_EQ(Utf8ToUtf16("\xc3"), u"\uFFFD");                 // truncated
    EXPECT_EQ(Utf8ToUtf16("\xc0\xaf"), u"\uFFFD\uFFFD");       // overlong
    // One replacement per byte: ED cannot be followed by A0, and A0 and 80 cannot start a
    // sequence.
    EXPECT_EQ(Utf8ToUtf16("\xed\xa0\x80"), u"\uFFFD\uFFFD\uFFFD");  // encoded surrogate
    std::u16string out = u"keep";
    EXPECT_FALSE(Utf8ToUtf16Strict("a\xff", out));
    // A failed strict conversion must leave the caller's string as it was.
    EXPECT_EQ(out, u"keep");
}

TEST(Text, LocalCodePage)
{
    EXPECT_EQ(GetACP(), 1252u);
    EXPECT_EQ(AnsiToUtf16("\x80\xe9"), u"\u20ac\u00e9");
    // U+4E2D does not exist in code page 1252, so it turns into '?'.
    EXPECT_EQ(Utf16ToAnsi(u"\u20ac\u00e9\u4e2d"), "\x80\xe9?");
    std::u16string out;
    EXPECT_FALSE(CodePageToUtf16(99999, "x", out));
}

TEST(Text, WindowsConvertersNegotiateSize)
{
    const char16_t text[] = u"h\u00e9";
    // Length -1 means the text is NUL-terminated and the NUL is counted; a zero-size buffer only
    // asks for the size.
    const int needed = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(needed, 4);  // h, two bytes, NUL
    char small[2];
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, -1, small, 2, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    char16_t wide[8] = {};
    // With an explicit length no NUL is written, so the zeroed array ends the string read below.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "\xe9z", 2, wide, 8), 2);
    EXPECT_EQ(std::u16string(wide), u"\u00e9z");
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "\xff", 1, wide, 8), 0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
}

TEST(Text, CaseInsensitiveCompare)
{
    EXPECT_EQ(CompareNoCase(u"Software\\Orvalis", u"SOFTWARE\\orvalis"), 0);
    // Case folding must reach beyond ASCII.
    EXPECT_EQ(CompareNoCase(u"\u00e9", u"\u00c9"), 0);
    EXPECT_LT(CompareNoCase(u"ab", u"abc"), 0);
    EXPECT_GT(CompareNoCase(u"b", u"A"), 0);
}
