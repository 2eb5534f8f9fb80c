/*
 * Checks Sprintf, which takes printf formats with Windows additions and accepts wide and narrow
 * strings alike.
 */
#include <gtest/gtest.h>

#include "platform/Format.h"

using platform::Sprintf;

TEST(Format, WideAndNarrowTextsPrintThroughPercentS)
{
    std::u16string wide = u"Dr\u00fccker";
    const char16_t* raw = u"raw";
    const char16_t* none = nullptr;
    // The literal is split after \xbc because a hexadecimal escape would otherwise take in the
    // following c.
    EXPECT_EQ(Sprintf("%s|%S|%s|%s", wide, std::string("n"), raw, none), "Dr\xc3\xbc" "cker|n|raw|(null)");
}

TEST(Format, WindowsLengthPrefixesAndPadding)
{
    EXPECT_EQ(Sprintf("%02d/%03d %04d", 5, 7, 123456), "05/007 123456");
    EXPECT_EQ(Sprintf("%I64d %lu %.2x", static_cast<long long>(1) << 40, 7ul, 10), "1099511627776 7 0a");
    EXPECT_EQ(Sprintf("100%%"), "100%");
}

TEST(Format, MismatchedArgumentsNeverThrow)
{
    std::string out;
    // Two conversions with one argument: the complaint goes into the returned text.
    EXPECT_NO_THROW(out = Sprintf("%d %d", 1));
    EXPECT_NE(out.find("format error"), std::string::npos);
}
