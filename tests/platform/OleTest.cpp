/*
 * Exercises the OLE automation layer through its public calls: string memory layout, conversion
 * and copying of variants, array bounds and ownership, and the range of dates. Conversions are
 * table-driven: a row fills a source, the test converts it, then turns the result into text so
 * that one string column can check results of different types. Variants are held in a wrapper that
 * clears them on scope exit, while bare strings and arrays are freed by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include "platform/Ole.h"
#include "platform/Text.h"
#include "tests/support/CaseName.h"

namespace {

// A VARIANT that clears itself.
struct Value : VARIANT {
    // Has to come first: VariantClear decides by vt what to free, so an uninitialised vt would
    // make the destructor free garbage. It also sets VT_EMPTY, which is why the "empty" rows need
    // no fill code.
    Value() { VariantInit(this); }
    ~Value() { VariantClear(this); }
    // A copy would hold the same string or array pointer, and both destructors would free it.
    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;
};

TEST(Bstr, CountsBytesAndEndsInNul)
{
    // The length is passed because the text holds a NUL; a scan for the end would stop after "ab".
    BSTR text = SysAllocStringLen(u"ab\0cd", 5);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(SysStringLen(text), 5u);
    EXPECT_EQ(SysStringByteLen(text), 10u);
    EXPECT_EQ(text[5], 0);
    std::uint32_t prefix = 0;
    // The length prefix sits in the four bytes before the first character and counts bytes without
    // the terminator: 5 units of 2 bytes give 10.
    std::memcpy(&prefix, reinterpret_cast<BYTE*>(text) - 4, 4);
    EXPECT_EQ(prefix, 10u);
    SysFreeString(text);
    // A null BSTR stands for the empty string, so it has length 0 and freeing it does nothing.
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    SysFreeString(nullptr);
}

// ---- conversions

struct ConvertCase {
    const char* what;
    // Gets a freshly initialised source. Whatever it allocates belongs to that variant and is
    // freed when the test's Value goes out of scope.
    std::function<void(VARIANT&)> fill;
    VARTYPE target;
    // Applies to the tested conversion only; the later step to text uses its own flag.
    USHORT flags;
    HRESULT expected;
    const char16_t* asText;  // the converted value turned into text, when the conversion succeeds
    friend void PrintTo(const ConvertCase& c, std::ostream* os) { *os << c.what; }
};

// Overwrites v without clearing it, so v must not own anything yet. Afterwards v owns the new
// string.
void SetText(VARIANT& v, const char16_t* text)
{
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(text);
}

class Convert : public ::testing::TestWithParam<ConvertCase> {};

TEST_P(Convert, ChangesTypeWithItsRules)
{
    const auto& c = GetParam();
    Value source;
    c.fill(source);
    Value target;
    // A known value goes in first so that a failed conversion that still writes shows up. Several
    // failing rows also ask for VT_I4, where the type alone would reveal nothing; the 99 does.
    target.vt = VT_I4;
    target.lVal = 99;
    EXPECT_EQ(VariantChangeType(&target, &source, c.flags, c.target), c.expected);
    if (FAILED(c.expected)) {
        EXPECT_EQ(target.vt, VT_I4);  // untouched
        EXPECT_EQ(target.lVal, 99);
        return;
    }
    EXPECT_EQ(target.vt, c.target);
    Value text;
    // VARIANT_ALPHABOOL makes a boolean read "True" or "False" here. The "bool to text" row still
    // expects "-1", because its value already became text in the first conversion, without the
    // flag.
    ASSERT_EQ(VariantChangeType(&text, &target, VARIANT_ALPHABOOL, VT_BSTR), S_OK);
    EXPECT_EQ(platform::N(text.bstrVal == nullptr ? u"" : text.bstrVal), platform::N(c.asText));
}

INSTANTIATE_TEST_SUITE_P(
    Ole, Convert,
    ::testing::Values(
        ConvertCase{"i4 to byte", [](VARIANT& v) { v.vt = VT_I4; v.lVal = 200; }, VT_UI1, 0, S_OK, u"200"},
        ConvertCase{"i4 too big for a byte", [](VARIANT& v) { v.vt = VT_I4; v.lVal = 256; }, VT_UI1, 0,
                    DISP_E_OVERFLOW, nullptr},
        ConvertCase{"negative to unsigned", [](VARIANT& v) { v.vt = VT_I4; v.lVal = -1; }, VT_UI4, 0,
                    DISP_E_OVERFLOW, nullptr},
        ConvertCase{"smallest i2", [](VARIANT& v) { v.vt = VT_I4; v.lVal = -32768; }, VT_I2, 0, S_OK, u"-32768"},
        ConvertCase{"below i2", [](VARIANT& v) { v.vt = VT_I4; v.lVal = -32769; }, VT_I2, 0, DISP_E_OVERFLOW, nullptr},
        ConvertCase{"half to even down", [](VARIANT& v) { v.vt = VT_R8; v.dblVal = 2.5; }, VT_I4, 0, S_OK, u"2"},
        ConvertCase{"half to even up", [](VARIANT& v) { v.vt = VT_R8; v.dblVal = -3.5; }, VT_I4, 0, S_OK, u"-4"},
        ConvertCase{"not a number", [](VARIANT& v) { v.vt = VT_R8; v.dblVal = NAN; }, VT_I4, 0, DISP_E_OVERFLOW,
                    nullptr},
        ConvertCase{"currency rounds", [](VARIANT& v) { v.vt = VT_CY; v.cyVal.int64 = 15000; }, VT_I4, 0, S_OK, u"2"},
        ConvertCase{"currency as text", [](VARIANT& v) { v.vt = VT_CY; v.cyVal.int64 = -12345; }, VT_BSTR, 0, S_OK,
                    u"-1.2345"},
        ConvertCase{"text with spaces", [](VARIANT& v) { SetText(v, u" 42 "); }, VT_I4, 0, S_OK, u"42"},
        ConvertCase{"text with exponent", [](VARIANT& v) { SetText(v, u"1e3"); }, VT_I4, 0, S_OK, u"1000"},
        ConvertCase{"text beyond 64 bits", [](VARIANT& v) { SetText(v, u"99999999999999999999"); }, VT_I8, 0,
                    DISP_E_OVERFLOW, nullptr},
        ConvertCase{"largest u8 text", [](VARIANT& v) { SetText(v, u"18446744073709551615"); }, VT_UI8, 0, S_OK,
                    u"18446744073709551615"},
        ConvertCase{"word to number", [](VARIANT& v) { SetText(v, u"twelve"); }, VT_I4, 0, DISP_E_TYPEMISMATCH,
                    nullptr},
        ConvertCase{"empty text to number", [](VARIANT& v) { SetText(v, u""); }, VT_I4, 0, DISP_E_TYPEMISMATCH, nullptr},
        ConvertCase{"text to bool", [](VARIANT& v) { SetText(v, u"TRUE"); }, VT_BOOL, 0, S_OK, u"True"},
        ConvertCase{"number text to bool", [](VARIANT& v) { SetText(v, u"0"); }, VT_BOOL, 0, S_OK, u"False"},
        ConvertCase{"bool to text", [](VARIANT& v) { v.vt = VT_BOOL; v.boolVal = VARIANT_TRUE; }, VT_BSTR, 0, S_OK,
                    u"-1"},
        ConvertCase{"bool to i4", [](VARIANT& v) { v.vt = VT_BOOL; v.boolVal = VARIANT_TRUE; }, VT_I4, 0, S_OK, u"-1"},
        ConvertCase{"null to number", [](VARIANT& v) { v.vt = VT_NULL; }, VT_I4, 0, DISP_E_TYPEMISMATCH, nullptr},
        ConvertCase{"empty to number", [](VARIANT&) {}, VT_I4, 0, S_OK, u"0"},
        ConvertCase{"empty to text", [](VARIANT&) {}, VT_BSTR, 0, S_OK, u""},
        ConvertCase{"double to text", [](VARIANT& v) { v.vt = VT_R8; v.dblVal = 0.1; }, VT_BSTR, 0, S_OK, u"0.1"},
        ConvertCase{"float to text", [](VARIANT& v) { v.vt = VT_R4; v.fltVal = 0.1f; }, VT_BSTR, 0, S_OK, u"0.1"},
        ConvertCase{"double too big for a float", [](VARIANT& v) { v.vt = VT_R8; v.dblVal = 1e300; }, VT_R4, 0,
                    DISP_E_OVERFLOW, nullptr},
        ConvertCase{"date text", [](VARIANT& v) { SetText(v, u"2024-02-29 13:45:10"); }, VT_DATE, 0, S_OK,
                    u"2024-02-29 13:45:10"},
        ConvertCase{"midnight", [](VARIANT& v) { SetText(v, u"1899-12-29"); }, VT_DATE, 0, S_OK, u"1899-12-29"},
        ConvertCase{"day that does not exist", [](VARIANT& v) { SetText(v, u"2023-02-29"); }, VT_DATE, 0,
                    DISP_E_TYPEMISMATCH, nullptr},
        ConvertCase{"before the epoch keeps its time", [](VARIANT& v) { v.vt = VT_DATE; v.date = -1.25; }, VT_BSTR, 0,
                    S_OK, u"1899-12-29 06:00:00"},
        ConvertCase{"date as number", [](VARIANT& v) { v.vt = VT_DATE; v.date = 2.5; }, VT_R8, 0, S_OK, u"2.5"},
        ConvertCase{"array to number", [](VARIANT& v) { v.vt = VT_ARRAY | VT_I4; v.parray = SafeArrayCreateVector(VT_I4, 0, 1); },
                    VT_I4, 0, DISP_E_TYPEMISMATCH, nullptr}),
    testsupport::CaseName());

// Source and target are the same variant, so the number must be read from the string before the
// string is released. A leaked string would not fail these expectations; only a leak checker would
// see it.
TEST(Convert, InPlaceReleasesTheOldText)
{
    Value value;
    SetText(value, u"17");
    ASSERT_EQ(VariantChangeType(&value, &value, 0, VT_UI2), S_OK);
    EXPECT_EQ(value.vt, VT_UI2);
    EXPECT_EQ(value.uiVal, 17);
}

TEST(Convert, CopyIsDeep)
{
    Value source;
    source.vt = VT_ARRAY | VT_BSTR;
    source.parray = SafeArrayCreateVector(VT_BSTR, 0, 2);
    LONG at = 1;
    BSTR text = SysAllocString(u"kept");
    ASSERT_EQ(SafeArrayPutElement(source.parray, &at, text), S_OK);  // copied in
    SysFreeString(text);
    Value copy;
    ASSERT_EQ(VariantCopy(&copy, &source), S_OK);
    // The copy needs an array of its own, or both variants would destroy the same one.
    ASSERT_NE(copy.parray, source.parray);
    // Clearing the source before the read is the point: a copy that shared the array or its
    // strings would now read freed memory.
    VariantClear(&source);
    BSTR read = nullptr;
    // The element comes out as a new string that the caller has to free.
    ASSERT_EQ(SafeArrayGetElement(copy.parray, &at, &read), S_OK);
    EXPECT_EQ(std::u16string(read), u"kept");
    SysFreeString(read);
}

// ---- arrays

TEST(SafeArray, BoundsAndLayoutFirstDimensionFastest)
{
    // Each bound is a count followed by a lower bound: 3 elements from -1 run to 1, and 2 elements
    // from 10 run to 11.
    SAFEARRAYBOUND bounds[2] = {{3, -1}, {2, 10}};
    SAFEARRAY* array = SafeArrayCreate(VT_I2, 2, bounds);
    ASSERT_NE(array, nullptr);
    LONG lb = 0;
    LONG ub = 0;
    EXPECT_EQ(SafeArrayGetLBound(array, 1, &lb), S_OK);
    EXPECT_EQ(SafeArrayGetUBound(array, 1, &ub), S_OK);
    EXPECT_EQ(lb, -1);
    EXPECT_EQ(ub, 1);
    EXPECT_EQ(SafeArrayGetLBound(array, 2, &lb), S_OK);
    EXPECT_EQ(SafeArrayGetUBound(array, 2, &ub), S_OK);
    EXPECT_EQ(lb, 10);
    EXPECT_EQ(ub, 11);
    // Dimensions are numbered from 1, so for two dimensions both 3 and 0 are out of range.
    EXPECT_EQ(SafeArrayGetUBound(array, 3, &ub), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayGetUBound(array, 0, &ub), DISP_E_BADINDEX);
    LONG at[2] = {0, 11};  // flat position 1 + 3 * 1
    SHORT value = 7;
    EXPECT_EQ(SafeArrayPutElement(array, at, &value), S_OK);
    void* data = nullptr;
    ASSERT_EQ(SafeArrayAccessData(array, &data), S_OK);
    EXPECT_EQ(static_cast<SHORT*>(data)[4], 7);
    // Access to the data holds a lock, and a locked array refuses to be destroyed. It stays
    // usable, so the last call can destroy it once the lock is gone.
    EXPECT_EQ(SafeArrayDestroy(array), DISP_E_ARRAYISLOCKED);
    SafeArrayUnaccessData(array);
    // Only the first index is wrong: 2 lies above the upper bound 1, while 10 is valid.
    LONG outside[2] = {2, 10};
    EXPECT_EQ(SafeArrayPutElement(array, outside, &value), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayDestroy(array), S_OK);
}

TEST(SafeArray, RedimFreesWhatItCutsOff)
{
    SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, 3);
    ASSERT_NE(array, nullptr);
    for (LONG i = 0; i < 3; ++i) {
        Value element;
        SetText(element, u"text");
        // The array stores its own copy of the variant and its text; the local element frees the
        // original at the end of each pass.
        ASSERT_EQ(SafeArrayPutElement(array, &i, &element), S_OK);
    }
    // Going from 3 elements to 1 drops two that own text. Growing to 4 afterwards must yield empty
    // elements, not the old contents.
    SAFEARRAYBOUND smaller{1, 0};
    EXPECT_EQ(SafeArrayRedim(array, &smaller), S_OK);
    SAFEARRAYBOUND larger{4, 0};
    EXPECT_EQ(SafeArrayRedim(array, &larger), S_OK);
    Value read;
    LONG at = 0;
    ASSERT_EQ(SafeArrayGetElement(array, &at, &read), S_OK);
    EXPECT_EQ(std::u16string(read.bstrVal), u"text");
    // Releases the first element's text before the variant is filled again.
    VariantClear(&read);
    at = 3;
    ASSERT_EQ(SafeArrayGetElement(array, &at, &read), S_OK);
    EXPECT_EQ(read.vt, VT_EMPTY);
    EXPECT_EQ(SafeArrayDestroy(array), S_OK);  // the sanitizer sees any text left behind
}

TEST(SafeArray, RefusesWhatItCannotHold)
{
    // 0x10000 times 0x10000 is 2^32 elements, which wraps to 0 in 32 bits. The size has to be
    // checked without wrapping, or a tiny block would pass for a huge array.
    SAFEARRAYBOUND huge[2] = {{0x10000, 0}, {0x10000, 0}};
    EXPECT_EQ(SafeArrayCreate(VT_I4, 2, huge), nullptr);
    SAFEARRAYBOUND one{1, 0};
    EXPECT_EQ(SafeArrayCreate(VT_NULL, 1, &one), nullptr);
    EXPECT_EQ(SafeArrayCreate(VT_I4, 0, &one), nullptr);
}

TEST(VariantTime, SystemTimesWithinTheRange)
{
    // The fields are year, month, day of week, day. 1 January 100 is the earliest date a DATE can
    // hold, 657434 days before day zero, so year 99 is refused.
    SYSTEMTIME time{100, 1, 0, 1, 0, 0, 0, 0};
    DATE date = 0;
    EXPECT_TRUE(SystemTimeToVariantTime(&time, &date));
    EXPECT_EQ(date, -657434.0);
    time.wYear = 99;
    EXPECT_FALSE(SystemTimeToVariantTime(&time, &date));
    SYSTEMTIME back{};
    // Half a day after day zero is noon on 1899-12-30.
    EXPECT_TRUE(VariantTimeToSystemTime(0.5, &back));
    EXPECT_EQ(back.wYear, 1899);
    EXPECT_EQ(back.wMonth, 12);
    EXPECT_EQ(back.wDay, 30);
    EXPECT_EQ(back.wHour, 12);
    // The last valid day, 9999-12-31, is number 2958465, so 3000000 is beyond it.
    EXPECT_FALSE(VariantTimeToSystemTime(3e6, &back));
}

}  // namespace
