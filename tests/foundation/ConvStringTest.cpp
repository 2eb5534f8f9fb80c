/*
 * Checks CConvString, a wide string that hands out a multibyte copy in a chosen code page. The
 * cases set a text, ask GetMultiByte for the copy and compare its bytes, and several read
 * GetCopyCapacity to see how the buffer was sized or kept. A subclass counts the calls to the
 * virtual Convert, which shows when a copy is reused.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/text/ConvString.h"

namespace {

// Counts the conversions the string makes.
class CountingConvString : public CConvString {
public:
    using CConvString::CConvString;
    using CConvString::operator=;
    int conversions = 0;

protected:
    int Convert(LPCWSTR text, LPSTR out, int room) override
    {
        ++conversions;
        return CConvString::Convert(text, out, room);
    }
};

TEST(ConvString, CopyIsSizedFourBytesPerCharacterPlusTerminator)
{
    CConvString s(u"abc", CP_UTF8);
    EXPECT_EQ(s.GetCopyCapacity(), 0u);
    EXPECT_STREQ(s.GetMultiByte(), "abc");
    // (3 + 1) * 4 = 16 bytes; before the first GetMultiByte nothing was allocated.
    EXPECT_EQ(s.GetCopyCapacity(), 16u);
}

TEST(ConvString, UnchangedTextConvertsOnceAndAChangeConvertsAgain)
{
    CountingConvString s(u"Dr\u00fccker \U0001F5A8");
    const char* first = s.GetMultiByte();
    // The literal is split after BC because the c that follows would otherwise be read as part of
    // the hex escape.
    EXPECT_STREQ(first, "Dr\xC3\xBC" "cker \xF0\x9F\x96\xA8");
    EXPECT_EQ(s.GetMultiByte(), first);
    EXPECT_EQ(s.conversions, 1);

    s = u"Queue";
    EXPECT_STREQ(s.GetMultiByte(), "Queue");
    EXPECT_EQ(s.conversions, 2);
    EXPECT_EQ(s.Str(), u"Queue");
}

TEST(ConvString, ShrinkingByMoreThanTheSlackReallocatesAndGrowingAlways)
{
    CConvString s(std::u16string(1000, u'x').c_str());
    ASSERT_NE(s.GetMultiByte(), nullptr);
    EXPECT_EQ(s.GetCopyCapacity(), 4004u);

    s = std::u16string(10, u'y').c_str();
    EXPECT_STREQ(s.GetMultiByte(), "yyyyyyyyyy");
    // Ten characters need 44 bytes; the 4004 held are 3960 too many, beyond the slack of 1024.
    EXPECT_EQ(s.GetCopyCapacity(), 44u);

    // Within 1024 bytes of slack the allocation is kept.
    s = std::u16string(5, u'z').c_str();
    EXPECT_STREQ(s.GetMultiByte(), "zzzzz");
    EXPECT_EQ(s.GetCopyCapacity(), 44u);

    s = std::u16string(11, u'w').c_str();
    EXPECT_EQ(std::strlen(s.GetMultiByte()), 11u);
    // Eleven characters need 48 bytes, and 44 are held, so even this small growth reallocates.
    EXPECT_EQ(s.GetCopyCapacity(), 48u);
}

TEST(ConvString, EmptyAndNullTextGiveAnEmptyStringNotNull)
{
    CConvString null(nullptr);
    ASSERT_NE(null.GetMultiByte(), nullptr);
    EXPECT_STREQ(null.GetMultiByte(), "");
    CConvString empty(u"");
    ASSERT_NE(empty.GetMultiByte(), nullptr);
    EXPECT_STREQ(empty.GetMultiByte(), "");
}

TEST(ConvString, LocalCodePageCopy)
{
    CConvString s(u"\u00e9t\u00e9", 1252);
    EXPECT_STREQ(s.GetMultiByte(), "\xE9t\xE9");
    // Sized by the same rule, though the copy in this code page takes only 4 bytes.
    EXPECT_EQ(s.GetCopyCapacity(), 16u);
}

TEST(ConvString, WideTextIsReadLikeAnyString)
{
    CConvString s(u"Printer");
    const CString& wide = s.Wide();
    EXPECT_EQ(wide.GetLength(), 7);
    EXPECT_EQ(wide.Find(u'n'), 3);
    s = CString(u"Other");
    EXPECT_EQ(std::u16string(static_cast<const char16_t*>(s)), u"Other");
    EXPECT_STREQ(s.GetMultiByte(), "Other");
}

}  // namespace
