/*
 * Exercises CVar, a VARIANT that owns its value: element access on arrays, redimensioning, checked
 * conversions, comparison, and reading and writing streams. GetElement hands out one child CVar
 * per parent array, and assigning to that child writes through to the parent's array and marks it
 * modified, up through nested arrays. Failures arrive as _com_error, which Thrown turns into an
 * HRESULT, and many tests then check that the old value is still there. Arrays are built with the
 * plain SAFEARRAY calls, and the write-back tests also read them that way, so errors in CVar
 * cannot cancel out.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>
#include <vector>

#include "foundation/text/Var.h"
#include "platform/Ole.h"
#include "tests/support/CaseName.h"

namespace {

// The HRESULT that `action` throws as _com_error, S_OK when it throws nothing.
HRESULT Thrown(const std::function<void()>& action)
{
    // Other exception types are not caught here and fail the test, so an S_OK result really means
    // that nothing was thrown.
    try {
        action();
    } catch (const _com_error& e) {
        return e.Error();
    }
    return S_OK;
}

// What a COM call does with an output VARIANT: fills it with a byte array.
void FillWithBytes(VARIANT* out, const std::vector<BYTE>& bytes)
{
    // Whatever out held is overwritten without being cleared, so it must own nothing when it is
    // passed in. A failing ASSERT only leaves this function, not the calling test.
    SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
    ASSERT_NE(array, nullptr);
    void* data = nullptr;
    ASSERT_EQ(SafeArrayAccessData(array, &data), S_OK);
    std::memcpy(data, bytes.data(), bytes.size());
    SafeArrayUnaccessData(array);
    out->vt = VT_ARRAY | VT_UI1;
    out->parray = array;
}

// A two-dimensional VT_I4 array whose element (i, j) holds 10 * i + j.
CVar TwoDimensional(ULONG first, ULONG second, LONG firstLower = 0, LONG secondLower = 0)
{
    // Each bound is the element count followed by the lower index, so {3, -1} covers the indexes
    // -1 to 1.
    SAFEARRAYBOUND bounds[2] = {{first, firstLower}, {second, secondLower}};
    SAFEARRAY* array = SafeArrayCreate(VT_I4, 2, bounds);
    for (ULONG i = 0; i < first; ++i) {
        for (ULONG j = 0; j < second; ++j) {
            LONG at[2] = {firstLower + static_cast<LONG>(i), secondLower + static_cast<LONG>(j)};
            // The value tells where an element came from: 21 can only be (2, 1).
            LONG value = static_cast<LONG>(10 * i + j);
            EXPECT_EQ(SafeArrayPutElement(array, at, &value), S_OK);
        }
    }
    // The CVar has to take a copy, because the source array is destroyed before result is
    // returned.
    CVar result(array);
    SafeArrayDestroy(array);
    return result;
}

CVar IntArray(const std::vector<LONG>& values)
{
    SAFEARRAY* array = SafeArrayCreateVector(VT_I4, 0, static_cast<ULONG>(values.size()));
    for (LONG i = 0; i < static_cast<LONG>(values.size()); ++i) {
        LONG value = values[static_cast<std::size_t>(i)];
        EXPECT_EQ(SafeArrayPutElement(array, &i, &value), S_OK);
    }
    CVar result(array);
    SafeArrayDestroy(array);
    return result;
}

// Reads the SAFEARRAY directly, past GetElement and its child, so it shows what was really stored.
LONG ArrayInt(CVar& var, LONG i)
{
    LONG value = 0;
    EXPECT_EQ(SafeArrayGetElement(var.ToSafeArray(), &i, &value), S_OK);
    return value;
}

// ---- the account dialog's road: output pointer, count, elements, bytes

TEST(VarObjectSid, BytesOfAnOutputArrayReadInOrder)
{
    const std::vector<BYTE> bytes = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0};
    CVar sid;
    FillWithBytes(sid.GetOutPtr(), bytes);
    ASSERT_EQ(sid.GetElementCount(), 12);
    std::vector<BYTE> read;
    for (LONG i = 0; i < sid.GetElementCount(); ++i) read.push_back(sid.GetElement(i).ToByte());
    EXPECT_EQ(read, bytes);
    EXPECT_EQ(Thrown([&] { sid.GetElement(12); }), DISP_E_BADINDEX);
    EXPECT_EQ(Thrown([&] { sid.GetElement(-1); }), DISP_E_BADINDEX);
}

TEST(VarObjectSid, ReadOnlyValueRefusesItsOutputPointer)
{
    CVar value;
    // Assigned before the flag is set; the three refused calls below must leave exactly this value
    // behind.
    value = 7;
    value.ReadOnly = true;
    EXPECT_EQ(Thrown([&] { value.GetOutPtr(); }), E_ACCESSDENIED);
    EXPECT_EQ(Thrown([&] { value = 8; }), E_ACCESSDENIED);
    EXPECT_EQ(Thrown([&] { value.Clear(); }), E_ACCESSDENIED);
    EXPECT_EQ(value.vt, VT_I4);
    EXPECT_EQ(value.lVal, 7);
}

// ---- element counts

struct CountCase {
    const char* what;
    std::function<void(CVar&)> fill;
    LONG expected;
    friend void PrintTo(const CountCase& c, std::ostream* os) { *os << c.what; }
};

class VarCount : public ::testing::TestWithParam<CountCase> {};

TEST_P(VarCount, CountsElements)
{
    CVar value;
    GetParam().fill(value);
    EXPECT_EQ(value.GetElementCount(), GetParam().expected);
}

// An empty value has no element, but VT_NULL counts as one. For arrays the dimensions are
// multiplied, 3 * 2 = 6 and 3 * 0 = 0, and lower bounds play no part.
INSTANTIATE_TEST_SUITE_P(
    Var, VarCount,
    ::testing::Values(CountCase{"empty", [](CVar&) {}, 0}, CountCase{"null", [](CVar& v) { v.GetOutPtr()->vt = VT_NULL; }, 1},
                      CountCase{"int", [](CVar& v) { v = 5; }, 1},
                      CountCase{"text", [](CVar& v) { v = u"abc"; }, 1},
                      CountCase{"three by two", [](CVar& v) { v = TwoDimensional(3, 2); }, 6},
                      CountCase{"three by two off zero", [](CVar& v) { v = TwoDimensional(3, 2, -1, 5); }, 6},
                      CountCase{"a dimension without elements", [](CVar& v) { v = TwoDimensional(3, 0); }, 0}),
    testsupport::CaseName());

// ---- element access

TEST(VarElement, ScalarIsItsOwnOnlyElement)
{
    CVar value;
    value = 42;
    // Comparing addresses shows that index 0 of a scalar is the object itself, not a child with a
    // copy.
    EXPECT_EQ(&value.GetElement(0), &value);
    EXPECT_EQ(Thrown([&] { value.GetElement(1); }), DISP_E_BADINDEX);
    CVar empty;
    EXPECT_EQ(Thrown([&] { empty.GetElement(1); }), DISP_E_BADINDEX);
}

TEST(VarElement, OneChildShowsTheLastElementAskedFor)
{
    CVar array = IntArray({10, 20, 30});
    CVar& first = array.GetElement(0);
    EXPECT_EQ(first.ToInt(), 10);
    // Refills the child that first already refers to, so a caller that needs two elements at once
    // has to copy one of them.
    CVar& second = array.GetElement(2);
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(first.ToInt(), 30);
}

struct FlatCase {
    const char* what;
    LONG flat;
    LONG expected;  // 10 * first index + second index
    friend void PrintTo(const FlatCase& c, std::ostream* os) { *os << c.what; }
};

class VarFlatIndex : public ::testing::TestWithParam<FlatCase> {};

// A flat index f stands for the element (f % 3, f / 3): 4 is (1, 1), which holds 11, and 5 is (2,
// 1), which holds 21.
TEST_P(VarFlatIndex, FirstDimensionVariesFastest)
{
    CVar array = TwoDimensional(3, 2);
    EXPECT_EQ(array.GetElement(GetParam().flat).ToInt(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Var, VarFlatIndex,
                         ::testing::Values(FlatCase{"first", 0, 0}, FlatCase{"second of the first row", 1, 10},
                                           FlatCase{"third", 2, 20}, FlatCase{"next column", 3, 1},
                                           FlatCase{"middle", 4, 11}, FlatCase{"last", 5, 21}),
                         testsupport::CaseName());

TEST(VarElement, BoundsOffZeroAndPastTheEnd)
{
    CVar array = TwoDimensional(3, 2, -1, 5);
    // Flat indexes start at zero whatever the bounds are: 4 gives the offsets (1, 1), that is the
    // array indexes (0, 6).
    EXPECT_EQ(array.GetElement(4).ToInt(), 11);
    EXPECT_EQ(Thrown([&] { array.GetElement(6); }), DISP_E_BADINDEX);
    // An array without elements refuses index 0 as well, so it is not treated like a scalar.
    CVar hollow = TwoDimensional(3, 0);
    EXPECT_EQ(Thrown([&] { hollow.GetElement(0); }), DISP_E_BADINDEX);
}

TEST(VarElement, ChildTakesTheParentsFlags)
{
    CVar array = IntArray({1, 2});
    array.ReadOnly = true;
    CVar& element = array.GetElement(1);
    EXPECT_TRUE(element.IsReadOnly());
    EXPECT_FALSE(element.IsModified());
    EXPECT_EQ(Thrown([&] { element = 5; }), E_ACCESSDENIED);
    EXPECT_EQ(ArrayInt(array, 1), 2);
    // The flags are taken over at each GetElement call, so the child fetched next is no longer
    // read-only.
    array.ReadOnly = false;
    EXPECT_FALSE(array.GetElement(0).IsReadOnly());
}

// ---- write back

TEST(VarWriteBack, ChangedElementReachesTheArray)
{
    CVar array = IntArray({1, 2, 3});
    // Starts from a clear flag, so that IsModified below can only be true because of the write to
    // the element.
    array.ResetModified();
    array.GetElement(1) = 42;
    EXPECT_EQ(ArrayInt(array, 1), 42);
    EXPECT_TRUE(array.IsModified());
    // Converted to the array's element type.
    array.GetElement(2) = u"7";
    EXPECT_EQ(ArrayInt(array, 2), 7);
    EXPECT_EQ(Thrown([&] { array.GetElement(0) = u"seven"; }), DISP_E_TYPEMISMATCH);
    // 1e12 is far above 2147483647, the largest VT_I4. Neither failed write may touch the element,
    // which still holds 1.
    EXPECT_EQ(Thrown([&] { array.GetElement(0) = 1e12; }), DISP_E_OVERFLOW);
    EXPECT_EQ(ArrayInt(array, 0), 1);
}

TEST(VarWriteBack, TwoDimensionalElementGoesToItsPlace)
{
    CVar array = TwoDimensional(3, 2);
    array.GetElement(5) = 99;
    LONG at[2] = {2, 1};
    LONG value = 0;
    ASSERT_EQ(SafeArrayGetElement(array.ToSafeArray(), at, &value), S_OK);
    EXPECT_EQ(value, 99);
}

TEST(VarWriteBack, ChangeTravelsUpThroughNestedArrays)
{
    CVar outer;
    outer.AutoGrow = true;
    // AutoGrow first turns the empty value into an array of two variants, and the assignment then
    // puts a whole array into the second.
    outer.GetElement(1) = IntArray({5, 6});
    ASSERT_EQ(outer.GetElementCount(), 2);
    outer.ResetModified();
    CVar& inner = outer.GetElement(1);
    ASSERT_EQ(inner.GetElementCount(), 2);
    inner.GetElement(0) = 50;
    EXPECT_TRUE(outer.IsModified());
    // Fetching the inner array again loads the child from outer's storage; a change kept only in
    // the child would show the old 5.
    EXPECT_EQ(outer.GetElement(1).GetElement(0).ToInt(), 50);
}

// ---- growing and re-dimensioning

TEST(VarRedim, AutoGrowTurnsAnEmptyValueIntoAVariantArray)
{
    CVar value;
    value.AutoGrow = true;
    CVar& element = value.GetElement(4);
    EXPECT_EQ(value.vt, VT_ARRAY | VT_VARIANT);
    EXPECT_EQ(value.GetElementCount(), 5);
    EXPECT_TRUE(element.IsEmpty());
    element = u"five";
    EXPECT_STREQ(reinterpret_cast<const char*>(value.GetElement(4).ToStringA()), "five");
}

TEST(VarRedim, AutoGrowKeepsAScalarAsElementZero)
{
    CVar value;
    value = 3;
    value.AutoGrow = true;
    // Growing a scalar moves it into element 0 of a new variant array, here of three elements,
    // before the 9 is stored.
    value.GetElement(2) = 9;
    ASSERT_EQ(value.vt, VT_ARRAY | VT_VARIANT);
    EXPECT_EQ(value.GetElement(0).ToInt(), 3);
    EXPECT_EQ(value.GetElement(2).ToInt(), 9);
}

TEST(VarRedim, NewTypeConvertsTheKeptElements)
{
    CVar array = IntArray({1, 2, 3});
    // Shrinks and converts in one step: 1 and 2 become texts and the 3 is dropped.
    array.Redim(VT_BSTR, 2);
    ASSERT_EQ(array.vt, VT_ARRAY | VT_BSTR);
    ASSERT_EQ(array.GetElementCount(), 2);
    EXPECT_EQ(std::u16string(array.GetElement(0).ToString()), u"1");
    EXPECT_EQ(std::u16string(array.GetElement(1).ToString()), u"2");
    array.Redim(VT_BSTR, 4);
    EXPECT_EQ(array.GetElementCount(), 4);
    EXPECT_EQ(std::u16string(array.GetElement(1).ToString()), u"2");
    // An added element has no text yet, but ToString must still return a pointer, since building a
    // string from null is undefined.
    EXPECT_EQ(std::u16string(array.GetElement(3).ToString()), u"");
}

struct RedimFailure {
    const char* what;
    VARTYPE type;
    LONG count;
    bool twoDimensional;
    bool readOnly;
    HRESULT expected;
    friend void PrintTo(const RedimFailure& c, std::ostream* os) { *os << c.what; }
};

class VarRedimFails : public ::testing::TestWithParam<RedimFailure> {};

TEST_P(VarRedimFails, KeepsTheValue)
{
    const auto& c = GetParam();
    CVar value = c.twoDimensional ? TwoDimensional(2, 2) : IntArray({4, 5});
    value.ReadOnly = c.readOnly;
    EXPECT_EQ(Thrown([&] { value.Redim(c.type, c.count); }), c.expected);
    EXPECT_EQ(value.GetElementCount(), c.twoDimensional ? 4 : 2);
}

// The read-only row asks for a type and count that are otherwise acceptable, so the flag alone
// causes its refusal.
INSTANTIATE_TEST_SUITE_P(
    Var, VarRedimFails,
    ::testing::Values(RedimFailure{"read only", VT_I4, 3, false, true, E_ACCESSDENIED},
                      RedimFailure{"negative count", VT_I4, -1, false, false, E_INVALIDARG},
                      RedimFailure{"eight byte integers", VT_I8, 3, false, false, DISP_E_BADVARTYPE},
                      RedimFailure{"null", VT_NULL, 3, false, false, DISP_E_BADVARTYPE},
                      RedimFailure{"two dimensions", VT_I4, 3, true, false, E_FAIL}),
    testsupport::CaseName());

// ---- conversions

struct ByteCase {
    const char* what;
    std::function<void(CVar&)> fill;
    HRESULT expected;
    unsigned char value;
    friend void PrintTo(const ByteCase& c, std::ostream* os) { *os << c.what; }
};

class VarToByte : public ::testing::TestWithParam<ByteCase> {};

TEST_P(VarToByte, RangeChecked)
{
    CVar value;
    GetParam().fill(value);
    unsigned char result = 0;
    EXPECT_EQ(Thrown([&] { result = value.ToByte(); }), GetParam().expected);
    if (GetParam().expected == S_OK) {
        EXPECT_EQ(result, GetParam().value);
    }
}

// Values outside 0 to 255 are refused and not wrapped, so 256 does not become 0. Text is parsed
// with blanks around it allowed, and 2.5 rounds to the even neighbor 2, where rounding half up
// would give 3.
INSTANTIATE_TEST_SUITE_P(
    Var, VarToByte,
    ::testing::Values(ByteCase{"255", [](CVar& v) { v = 255; }, S_OK, 255},
                      ByteCase{"256", [](CVar& v) { v = 256; }, DISP_E_OVERFLOW, 0},
                      ByteCase{"minus one", [](CVar& v) { v = -1; }, DISP_E_OVERFLOW, 0},
                      ByteCase{"text", [](CVar& v) { v = u" 17 "; }, S_OK, 17},
                      ByteCase{"word", [](CVar& v) { v = u"abc"; }, DISP_E_TYPEMISMATCH, 0},
                      ByteCase{"half rounds to even", [](CVar& v) { v = 2.5; }, S_OK, 2},
                      ByteCase{"null", [](CVar& v) { v.GetOutPtr()->vt = VT_NULL; }, DISP_E_TYPEMISMATCH, 0},
                      ByteCase{"array", [](CVar& v) { v = IntArray({1}); }, DISP_E_TYPEMISMATCH, 0}),
    testsupport::CaseName());

TEST(VarConvert, NarrowingConversionsOverflow)
{
    CVar value;
    value = 40000;
    EXPECT_EQ(value.ToInt(), 40000);
    // 40000 exceeds 32767, the largest short, but fits an unsigned short with its limit of 65535.
    EXPECT_EQ(Thrown([&] { value.ToShort(); }), DISP_E_OVERFLOW);
    EXPECT_EQ(Thrown([&] { value.ToChar(); }), DISP_E_OVERFLOW);
    EXPECT_EQ(value.ToUShort(), 40000);
    value = 5000000000.0;
    EXPECT_EQ(Thrown([&] { value.ToLong(); }), DISP_E_OVERFLOW);
    // The literal needs a 64-bit long; VT_I4 holds 32 bits, so the assignment itself is refused
    // and the earlier double stays.
    EXPECT_EQ(Thrown([&] { value = 5000000000L; }), DISP_E_OVERFLOW);
    EXPECT_EQ(value.vt, VT_R8);
}

TEST(VarConvert, CacheFollowsTheValue)
{
    CVar value;
    value = 5;
    EXPECT_EQ(std::u16string(value.ToString()), u"5");
    EXPECT_STREQ(value.ToStringA(), "5");
    // Both text forms were already asked for with 5, so a stale cache would show here.
    value = 6;
    EXPECT_EQ(std::u16string(value.ToString()), u"6");
    EXPECT_STREQ(value.ToStringA(), "6");
    value = true;
    // True is stored as VARIANT_TRUE, which is -1, and that shows in the number and the text
    // alike.
    EXPECT_EQ(value.ToInt(), -1);
    EXPECT_TRUE(value.ToBool());
    EXPECT_EQ(std::u16string(value.ToString()), u"-1");
}

TEST(VarConvert, TimesRoundTrip)
{
    // The third field is the day of the week and the fourth the day, so this is the leap day, 29
    // February 2024.
    const SYSTEMTIME time{2024, 2, 4, 29, 13, 45, 10, 0};
    CVar value;
    value = time;
    EXPECT_EQ(value.vt, VT_DATE);
    const SYSTEMTIME back = value.ToSystemTime();
    EXPECT_EQ(back.wYear, 2024);
    EXPECT_EQ(back.wMonth, 2);
    EXPECT_EQ(back.wDay, 29);
    EXPECT_EQ(back.wHour, 13);
    EXPECT_EQ(back.wMinute, 45);
    EXPECT_EQ(back.wSecond, 10);
    const FILETIME fileTime = value.ToFileTime();
    CVar again;
    again = fileTime;
    EXPECT_EQ(again.date, value.date);
    // A day the month does not have is refused, not carried over into March, and the old date
    // stays.
    const SYSTEMTIME february30{2024, 2, 5, 30, 0, 0, 0, 0};
    EXPECT_EQ(Thrown([&] { value = february30; }), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(value.ToSystemTime().wDay, 29);
}

// Counts its references, so the tests see every reference the cache takes and gives back.
class CountedObject : public IDispatch {
public:
    // Answers every interface with the same object, and counts the reference handed out as COM
    // requires.
    HRESULT QueryInterface(REFIID, void** object) override
    {
        *object = this;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++references; }
    // Does not delete at zero, because the object lives on the test's stack.
    ULONG Release() override { return --references; }
    ULONG references = 1;
};

TEST(VarConvert, InterfaceReferencesAreGivenBack)
{
    CountedObject object;
    {
        CVar value;
        value = static_cast<IDispatch*>(&object);
        EXPECT_EQ(object.references, 2u);
        EXPECT_EQ(value.ToUnknown(), &object);
        EXPECT_EQ(value.ToUnknown(), &object);
        EXPECT_EQ(object.references, 3u);  // one for the value, one for its cached entry
        // A new value releases both references, the stored one and the cached one.
        value = 1;
        EXPECT_EQ(object.references, 1u);
        value = static_cast<IUnknown*>(&object);
        EXPECT_EQ(value.ToDispatch(), &object);
        EXPECT_EQ(object.references, 3u);
    }
    EXPECT_EQ(object.references, 1u);
}

// ---- comparisons

struct CompareCase {
    const char* what;
    std::function<void(CVar&)> left;
    std::function<void(CVar&)> right;
    // All three flags are false for pairs without an order, such as null and int.
    bool equal;
    bool less;
    bool greater;
    friend void PrintTo(const CompareCase& c, std::ostream* os) { *os << c.what; }
};

class VarCompare : public ::testing::TestWithParam<CompareCase> {};

TEST_P(VarCompare, OrdersValues)
{
    CVar a;
    CVar b;
    GetParam().left(a);
    GetParam().right(b);
    EXPECT_EQ(a == b, GetParam().equal);
    EXPECT_EQ(a != b, !GetParam().equal);
    EXPECT_EQ(a < b, GetParam().less);
    EXPECT_EQ(a > b, GetParam().greater);
}

auto Null() { return [](CVar& v) { v.GetOutPtr()->vt = VT_NULL; }; }

// The type is part of equality: an int 1 and a short 1 are unequal and neither is less. Read as
// signed, 0xFFFFFFF0 would be -16 and sort below 0x7FFFFFFF; read as unsigned, the char -5 would
// be 251 and sort above 5. Arrays are only equal or unequal and have no order.
INSTANTIATE_TEST_SUITE_P(
    Var, VarCompare,
    ::testing::Values(
        CompareCase{"two nulls", Null(), Null(), true, false, false},
        CompareCase{"null and int", Null(), [](CVar& v) { v = 1; }, false, false, false},
        CompareCase{"different types", [](CVar& v) { v = 1; }, [](CVar& v) { v = static_cast<short>(1); }, false,
                    false, false},
        CompareCase{"ints", [](CVar& v) { v = -3; }, [](CVar& v) { v = 2; }, false, true, false},
        CompareCase{"large unsigned", [](CVar& v) { v = 0xFFFFFFF0u; }, [](CVar& v) { v = 0x7FFFFFFFu; }, false,
                    false, true},
        CompareCase{"signed chars", [](CVar& v) { v = static_cast<char>(-5); }, [](CVar& v) { v = static_cast<char>(5); },
                    false, true, false},
        CompareCase{"texts", [](CVar& v) { v = u"abc"; }, [](CVar& v) { v = u"abd"; }, false, true, false},
        CompareCase{"equal texts", [](CVar& v) { v = u"abc"; }, [](CVar& v) { v = u"abc"; }, true, false, false},
        CompareCase{"equal arrays", [](CVar& v) { v = IntArray({1, 2}); }, [](CVar& v) { v = IntArray({1, 2}); },
                    true, false, false},
        CompareCase{"arrays differ", [](CVar& v) { v = IntArray({1, 2}); }, [](CVar& v) { v = IntArray({1, 3}); },
                    false, false, false},
        CompareCase{"array lengths differ", [](CVar& v) { v = IntArray({1}); }, [](CVar& v) { v = IntArray({1, 2}); },
                    false, false, false}),
    testsupport::CaseName());

// ---- the rest of the value's handling

TEST(VarValue, AttachAndDetachMoveTheValue)
{
    CVar value;
    VARIANT outside;
    VariantInit(&outside);
    outside.vt = VT_BSTR;
    outside.bstrVal = SysAllocString(u"moved");
    value.Attach(&outside);
    // The BSTR has changed hands, so the source must be empty or both would free it.
    EXPECT_EQ(outside.vt, VT_EMPTY);
    EXPECT_EQ(std::u16string(value.ToString()), u"moved");
    EXPECT_EQ(Thrown([&] { value.Attach(nullptr); }), E_INVALIDARG);
    EXPECT_EQ(Thrown([&] { value.Detach(nullptr); }), E_POINTER);
    VARIANT target;
    VariantInit(&target);
    target.vt = VT_BSTR;
    target.bstrVal = SysAllocString(u"overwritten");  // cleared first, so nothing leaks
    value.Detach(&target);
    EXPECT_TRUE(value.IsEmpty());
    EXPECT_EQ(std::u16string(target.bstrVal), u"moved");
    VariantClear(&target);
}

TEST(VarValue, ClassNameAndCreate)
{
    CVar value;
    EXPECT_TRUE(value.IsA(u"CVar"));
    EXPECT_FALSE(value.IsA(u"CVAR"));
    EXPECT_FALSE(value.IsA(u"CComVariant"));
    EXPECT_EQ(Thrown([&] { value.IsA(nullptr); }), E_INVALIDARG);
    std::unique_ptr<CVar> made(value.Create());
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(made->IsEmpty());
}

TEST(VarValue, ChangeTypeInPlace)
{
    CVar value;
    value = u"12";
    value.ChangeType(VT_I4);
    EXPECT_EQ(value.vt, VT_I4);
    EXPECT_EQ(value.lVal, 12);
    EXPECT_EQ(Thrown([&] { value.ChangeType(VT_NULL); }), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(value.lVal, 12);
    EXPECT_TRUE(value.HasValue());
}

TEST(VarValue, NarrowTextGoesThroughTheAnsiCodePage)
{
    CVar value;
    value = "caf\xE9";  // é in code page 1252
    EXPECT_EQ(std::u16string(value.ToString()), u"caf\u00E9");
    EXPECT_STREQ(value.ToStringA(), "caf\xE9");
}

}  // namespace

namespace {

// A stream over a byte vector; a read past the end gives what is left.
class MemoryStream : public ISequentialStream {
public:
    MemoryStream() = default;
    explicit MemoryStream(std::vector<BYTE> bytes) : bytes(std::move(bytes)) {}
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT Read(void* buffer, ULONG size, ULONG* read) override
    {
        // A short read still returns S_OK, so a reader has to compare the count with what it asked
        // for.
        const ULONG n = std::min<ULONG>(size, static_cast<ULONG>(bytes.size() - at));
        // An empty vector may return a null data pointer, which memcpy must not get.
        if (n > 0) std::memcpy(buffer, bytes.data() + at, n);
        at += n;
        *read = n;
        return S_OK;
    }
    HRESULT Write(const void* buffer, ULONG size, ULONG* written) override
    {
        // Appends without moving at, so a test can write and then read the same stream from its
        // start.
        bytes.insert(bytes.end(), static_cast<const BYTE*>(buffer), static_cast<const BYTE*>(buffer) + size);
        *written = size;
        return S_OK;
    }
    std::vector<BYTE> bytes;
    std::size_t at = 0;
};

struct StreamCase {
    const char* what;
    std::function<void(CVar&)> fill;
    std::vector<BYTE> bytes;  // empty: not checked
    friend void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.what; }
};

class VarStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(VarStream, WrittenAndReadBack)
{
    CVar value;
    GetParam().fill(value);
    MemoryStream stream;
    value.WriteToStream(&stream);
    if (!GetParam().bytes.empty()) {
        EXPECT_EQ(stream.bytes, GetParam().bytes);
    }
    CVar back;
    back = 12345;
    back.ReadFromStream(&stream);
    // The reader must consume exactly what was written, or a value that follows in the stream
    // would be misread.
    EXPECT_EQ(stream.at, stream.bytes.size());
    EXPECT_EQ(back.vt, value.vt);
    EXPECT_TRUE(back == value);
}

// A value is its two-byte type, low byte first, then its data. The text ab has the length 6: four
// bytes of characters and a two-byte terminator; a BSTR without text has the length 0. An array
// has its type, a four-byte count and then its elements, each with its own type.
INSTANTIATE_TEST_SUITE_P(
    Var, VarStream,
    ::testing::Values(
        StreamCase{"empty", [](CVar&) {}, {0, 0}},
        StreamCase{"int", [](CVar& v) { v = 0x01020304; }, {3, 0, 4, 3, 2, 1}},
        StreamCase{"byte", [](CVar& v) { v = static_cast<unsigned char>(0xAB); }, {17, 0, 0xAB}},
        StreamCase{"bool", [](CVar& v) { v = true; }, {11, 0, 0xFF, 0xFF}},
        StreamCase{"text", [](CVar& v) { v = u"ab"; }, {8, 0, 6, 0, 0, 0, 'a', 0, 'b', 0, 0, 0}},
        StreamCase{"no text", [](CVar& v) { v.GetOutPtr()->vt = VT_BSTR; }, {8, 0, 0, 0, 0, 0}},
        StreamCase{"double", [](CVar& v) { v = 0.1; }, {}},
        StreamCase{"date", [](CVar& v) { v = SYSTEMTIME{2020, 1, 0, 2, 3, 4, 5, 0}; }, {}},
        StreamCase{"int array", [](CVar& v) { v = IntArray({7, -8}); },
                   {3, 0x20, 2, 0, 0, 0, 3, 0, 7, 0, 0, 0, 3, 0, 0xF8, 0xFF, 0xFF, 0xFF}},
        StreamCase{"nested", [](CVar& v) {
                       v.AutoGrow = true;
                       v.GetElement(0) = u"first";
                       v.GetElement(1) = IntArray({1, 2, 3});
                   },
                   {}}),
    testsupport::CaseName());

struct BadStreamCase {
    const char* what;
    std::vector<BYTE> bytes;
    HRESULT expected;
    friend void PrintTo(const BadStreamCase& c, std::ostream* os) { *os << c.what; }
};

class VarBadStream : public ::testing::TestWithParam<BadStreamCase> {};

TEST_P(VarBadStream, RefusedAndTheValueKept)
{
    MemoryStream stream(GetParam().bytes);
    CVar value;
    // The read has to succeed as a whole before it replaces anything, since 77 must survive even a
    // stream that breaks off halfway.
    value = 77;
    EXPECT_EQ(Thrown([&] { value.ReadFromStream(&stream); }), GetParam().expected);
    EXPECT_EQ(value.vt, VT_I4);
    EXPECT_EQ(value.lVal, 77);
}

std::vector<BYTE> NestedArrays(int depth)
{
    std::vector<BYTE> bytes;
    // Each level adds the six bytes of a variant array with one element, and the innermost element
    // is empty.
    for (int i = 0; i < depth; ++i) bytes.insert(bytes.end(), {12, 0x20, 1, 0, 0, 0});
    bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

// Lengths are checked before data is read: 0x100002 bytes of text give an invalid data error, not
// an end of stream. The count 0x7FFFFFFF with one element present has to end with end of stream,
// not with a failed allocation for the full count. An unknown element type is refused even when
// the array has no elements.
INSTANTIATE_TEST_SUITE_P(
    Var, VarBadStream,
    ::testing::Values(BadStreamCase{"nothing", {}, HRESULT_FROM_WIN32(ERROR_HANDLE_EOF)},
                      BadStreamCase{"int cut short", {3, 0, 1, 2}, HRESULT_FROM_WIN32(ERROR_HANDLE_EOF)},
                      BadStreamCase{"text too long", {8, 0, 2, 0, 0x10, 0}, HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
                      BadStreamCase{"odd text length", {8, 0, 3, 0, 0, 0, 'a', 0, 0}, HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
                      BadStreamCase{"no terminator", {8, 0, 2, 0, 0, 0, 'a', 0}, HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
                      BadStreamCase{"text cut short", {8, 0, 6, 0, 0, 0, 'a', 0}, HRESULT_FROM_WIN32(ERROR_HANDLE_EOF)},
                      BadStreamCase{"array count beyond the stream", {3, 0x20, 0xFF, 0xFF, 0xFF, 0x7F, 3, 0, 1, 0, 0, 0},
                                    HRESULT_FROM_WIN32(ERROR_HANDLE_EOF)},
                      BadStreamCase{"unknown type", {0x7F, 0}, DISP_E_BADVARTYPE},
                      BadStreamCase{"array of an unknown type", {0x7F, 0x20, 0, 0, 0, 0}, DISP_E_BADVARTYPE},
                      BadStreamCase{"object", {13, 0}, E_NOTIMPL},
                      BadStreamCase{"arrays nested too deep", NestedArrays(17), HRESULT_FROM_WIN32(ERROR_INVALID_DATA)}),
    testsupport::CaseName());

TEST(VarStreamDepth, SixteenNestedArraysAreRead)
{
    // Sixteen levels are the deepest accepted nesting; the table above refuses seventeen.
    MemoryStream stream(NestedArrays(16));
    CVar value;
    value.ReadFromStream(&stream);
    EXPECT_EQ(value.vt, VT_ARRAY | VT_VARIANT);
}

TEST(VarWords, ReadsOneWordAtATime)
{
    std::basic_stringbuf<char16_t> buffer(u"  first\tsecond\n");
    std::basic_istream<char16_t> in(&buffer);
    CVar value;
    ASSERT_TRUE(in >> value);
    EXPECT_EQ(value.vt, VT_BSTR);
    EXPECT_EQ(std::u16string(value.ToString()), u"first");
    ASSERT_TRUE(in >> value);
    EXPECT_EQ(std::u16string(value.ToString()), u"second");
    // Only white space is left, so reading fails and the value keeps the previous word.
    EXPECT_FALSE(in >> value);
    EXPECT_EQ(std::u16string(value.ToString()), u"second");
}

}  // namespace
