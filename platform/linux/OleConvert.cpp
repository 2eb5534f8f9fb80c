// Type conversion and comparison of VARIANT values, and the automation date form. A value is first
// read into one neutral form (an exact integer, a double, currency, a boolean, text, ...) and then
// written as the target type with its range check, so every pair of types shares the same rules.
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "platform/Ole.h"
#include "platform/Text.h"

namespace {

// Read picks one of these, and the later steps switch on it instead of on the VARTYPE. Signed and
// Unsigned are kept apart so that both 64-bit ranges survive without loss, and Date is kept apart
// from Real because it turns into text differently although both are a double.
enum class Kind { Empty, Null, Signed, Unsigned, Real, Currency, Boolean, Text, Date, Object };

// Which member holds the value depends on kind: s serves Signed, Boolean (0 or -1) and Currency
// (in ten-thousandths, so 1.25 is 12500), while u serves Unsigned. Read leaves the other members
// at their defaults, and CompareNumbers relies on that when it takes s as 0 for Empty.
struct Neutral {
    Kind kind = Kind::Empty;
    std::int64_t s = 0;
    std::uint64_t u = 0;
    double d = 0;  // Real and Date
    std::u16string text;
    // Borrowed from the source VARIANT without a reference of its own, so it is valid only while
    // the source still holds the object. Write takes the reference that the result needs.
    IUnknown* object = nullptr;
    VARTYPE objectType = VT_EMPTY;
};

// Expects a freshly constructed `out`, since a case sets just the kind and the members that go
// with it. Arrays, by-reference values and types without a case end in the default, which is how
// VarCmp turns them away.
HRESULT Read(const VARIANT& v, Neutral& out)
{
    switch (v.vt) {
    case VT_EMPTY: out.kind = Kind::Empty; return S_OK;
    case VT_NULL: out.kind = Kind::Null; return S_OK;
    // The cast matters where plain char is unsigned: without it the byte 0xFF would be read as 255
    // instead of -1.
    case VT_I1: out.kind = Kind::Signed; out.s = static_cast<signed char>(v.cVal); return S_OK;
    case VT_I2: out.kind = Kind::Signed; out.s = v.iVal; return S_OK;
    case VT_I4: out.kind = Kind::Signed; out.s = v.lVal; return S_OK;
    case VT_INT: out.kind = Kind::Signed; out.s = v.intVal; return S_OK;
    case VT_I8: out.kind = Kind::Signed; out.s = v.llVal; return S_OK;
    case VT_UI1: out.kind = Kind::Unsigned; out.u = v.bVal; return S_OK;
    case VT_UI2: out.kind = Kind::Unsigned; out.u = v.uiVal; return S_OK;
    case VT_UI4: out.kind = Kind::Unsigned; out.u = v.ulVal; return S_OK;
    case VT_UINT: out.kind = Kind::Unsigned; out.u = v.uintVal; return S_OK;
    case VT_UI8: out.kind = Kind::Unsigned; out.u = v.ullVal; return S_OK;
    case VT_R4: out.kind = Kind::Real; out.d = v.fltVal; return S_OK;
    case VT_R8: out.kind = Kind::Real; out.d = v.dblVal; return S_OK;
    case VT_DATE: out.kind = Kind::Date; out.d = v.date; return S_OK;
    case VT_CY: out.kind = Kind::Currency; out.s = v.cyVal.int64; return S_OK;
    // Any nonzero boolVal becomes -1, so a stored 1 and VARIANT_TRUE convert and compare alike.
    case VT_BOOL: out.kind = Kind::Boolean; out.s = v.boolVal != 0 ? -1 : 0; return S_OK;
    case VT_BSTR:
        out.kind = Kind::Text;
        // The length comes from the BSTR and not from a terminator, so embedded NULs are kept. A
        // null BSTR has length 0 and reads as empty text.
        out.text.assign(v.bstrVal == nullptr ? u"" : v.bstrVal, SysStringLen(v.bstrVal));
        return S_OK;
    case VT_UNKNOWN:
    case VT_DISPATCH:
        out.kind = Kind::Object;
        out.object = v.punkVal;
        out.objectType = v.vt;
        return S_OK;
    default:
        return DISP_E_TYPEMISMATCH;
    }
}

// Strips blanks at both ends and narrows to ASCII for from_chars and sscanf. Text with a character
// above 0x7F comes back empty, just like blank text, so the callers reject both in the same way.
std::string Trimmed(std::u16string_view text)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && (text[begin] == u' ' || text[begin] == u'\t')) ++begin;
    while (end > begin && (text[end - 1] == u' ' || text[end - 1] == u'\t')) --end;
    std::string narrow;
    for (std::size_t i = begin; i < end; ++i) {
        if (text[i] > 0x7F) return {};  // no number or date holds other characters
        narrow.push_back(static_cast<char>(text[i]));
    }
    return narrow;
}

// A number written in text: an exact integer when it is one, else a double.
HRESULT ParseNumber(std::u16string_view text, Neutral& out)
{
    std::string narrow = Trimmed(text);
    if (narrow.empty()) return DISP_E_TYPEMISMATCH;
    const char* begin = narrow.data();
    const char* end = begin + narrow.size();
    // from_chars takes a minus sign but no plus, so a leading plus is skipped here. A lone "+"
    // then leaves nothing and is refused.
    if (*begin == '+') ++begin;
    if (begin == end) return DISP_E_TYPEMISMATCH;
    std::int64_t s = 0;
    auto [ps, es] = std::from_chars(begin, end, s);
    // The whole text must be consumed: "12.5" stops at the point, so ps is not end and the text
    // goes on to the double attempt. "9223372036854775808" is one past the signed range and is
    // caught by the unsigned attempt.
    if (es == std::errc() && ps == end) {
        out.kind = Kind::Signed;
        out.s = s;
        return S_OK;
    }
    std::uint64_t u = 0;
    auto [pu, eu] = std::from_chars(begin, end, u);
    if (eu == std::errc() && pu == end) {
        out.kind = Kind::Unsigned;
        out.u = u;
        return S_OK;
    }
    double d = 0;
    auto [pd, ed] = std::from_chars(begin, end, d, std::chars_format::general);
    // Even when the value is out of range, pd stands behind the matched number, so "1e999" is
    // reported as overflow while "1e999x" is a type mismatch. The word "inf", which from_chars
    // also reads, counts as overflow.
    if (pd != end || (ed != std::errc() && ed != std::errc::result_out_of_range)) return DISP_E_TYPEMISMATCH;
    if (ed == std::errc::result_out_of_range || !std::isfinite(d)) return DISP_E_OVERFLOW;
    out.kind = Kind::Real;
    out.d = d;
    return S_OK;
}

// ---- dates: days since 30 December 1899; before it, the day counts down while the time of day still
// counts up (-1.25 is 29 December 1899, 06:00).

constexpr double kMinDate = -657434.0;   // 1 January 100
constexpr double kMaxDate = 2958465.99999;  // 31 December 9999, the last second

// Days since 1 January 1970 in the Gregorian calendar. The year is taken to start in March, so the
// leap day falls at its end and month lengths follow one formula. For 1 January 1970, y becomes
// 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
constexpr std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil, with the same March-based year. For z = 0, era is 4, doe 135080,
// yoe 369, doy 306 and mp 10, which gives day 1 and month 1; the last line then moves the year
// from 1969 to 1970, as January and February belong to the next civil year.
void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d)
{
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

// This is -25569. Subtracting it turns a count from 1970 into the whole part of a DATE, and adding
// it goes back.
const std::int64_t kDateEpoch = DaysFromCivil(1899, 12, 30);

bool IsLeap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Needs m in 1 to 12, as it indexes the table directly. Both callers test the month earlier in the
// same condition, and that order has to stay.
unsigned DaysInMonth(unsigned y, unsigned m)
{
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

bool FieldsToDate(unsigned y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s, DATE& date)
{
    if (y < 100 || y > 9999 || mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo) || h > 23 || mi > 59 || s > 59)
        return false;
    const double days = static_cast<double>(DaysFromCivil(y, mo, d) - kDateEpoch);
    const double fraction = (h * 3600.0 + mi * 60.0 + s) / 86400.0;
    // Before the epoch the fraction is subtracted, so that it still measures time since midnight:
    // 29 December 1899, 18:00 has days -1 and fraction 0.75 and becomes -1.75.
    date = days >= 0 ? days + fraction : days - fraction;
    return true;
}

bool DateToFields(DATE date, SYSTEMTIME& t)
{
    // The bounds are a day wider than the real range, because times on 1 January 100 lie below
    // kMinDate (06:00 is -657434.25). The test also keeps the later casts within range; the year
    // check further down settles the exact limits.
    if (!std::isfinite(date) || date < kMinDate - 1 || date > kMaxDate + 1) return false;
    double whole = std::trunc(date);
    // Rounding to the nearest second absorbs the error of the binary fraction, where truncation
    // could show a time one second early. For -1.25 the whole part is -1 and 0.25 * 86400 gives
    // 21600 seconds, which is 06:00.
    std::int64_t seconds = std::llround(std::fabs(date - whole) * 86400.0);
    if (seconds >= 86400) {  // rounds up into the next day
        seconds -= 86400;
        whole += date < 0 ? -1 : 1;
    }
    std::int64_t y = 0;
    unsigned m = 0;
    unsigned d = 0;
    const std::int64_t day = static_cast<std::int64_t>(whole) + kDateEpoch;
    CivilFromDays(day, y, m, d);
    if (y < 100 || y > 9999) return false;
    t.wYear = static_cast<WORD>(y);
    t.wMonth = static_cast<WORD>(m);
    t.wDay = static_cast<WORD>(d);
    // Adding 7 before the last remainder keeps days before 1970 from giving a negative weekday:
    // day -1 gives (-1 + 7 + 4) % 7 = 3, a Wednesday.
    t.wDayOfWeek = static_cast<WORD>(((day % 7) + 7 + 4) % 7);  // 1 January 1970 was a Thursday
    t.wHour = static_cast<WORD>(seconds / 3600);
    t.wMinute = static_cast<WORD>(seconds / 60 % 60);
    t.wSecond = static_cast<WORD>(seconds % 60);
    t.wMilliseconds = 0;
    return true;
}

HRESULT ParseDate(std::u16string_view text, DATE& date)
{
    const std::string narrow = Trimmed(text);
    unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    char tail = 0;
    // The %c at the end catches anything after the seconds: it raises the count to 7, which is
    // refused. A time without seconds gives 5 and is refused too.
    const int n = std::sscanf(narrow.c_str(), "%4u-%2u-%2u %2u:%2u:%2u%c", &y, &mo, &d, &h, &mi, &s, &tail);
    if (n != 3 && n != 6) return DISP_E_TYPEMISMATCH;
    // A date alone must be ten characters long, so "1999-12-3" and "1999-12-31x" both fail
    // although three fields were read.
    if (n == 3 && narrow.size() != 10) return DISP_E_TYPEMISMATCH;
    return FieldsToDate(y, mo, d, h, mi, s, date) ? S_OK : DISP_E_TYPEMISMATCH;
}

// Midnight is written as the date alone, so the DATE 0 gives "1899-12-30"; both forms can be read
// back by ParseDate. An empty result means the date is out of range, and ToText reports it as
// overflow.
std::u16string FormatDate(DATE date)
{
    SYSTEMTIME t{};
    if (!DateToFields(date, t)) return {};
    char text[64];
    if (t.wHour == 0 && t.wMinute == 0 && t.wSecond == 0) {
        std::snprintf(text, sizeof text, "%04u-%02u-%02u", t.wYear, t.wMonth, t.wDay);
    } else {
        std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour,
                      t.wMinute, t.wSecond);
    }
    return platform::Utf8ToUtf16(text);
}

// ---- the neutral form into a target

// The value as an exact integer within [lo, hi] (signed range) or [0, uhi] (unsigned targets).
struct IntegerRange {
    // Selects which bounds count: uhi when true, lo and hi when false. Write passes 0 for the ones
    // not in use.
    bool isUnsigned;
    std::int64_t lo;
    std::int64_t hi;
    std::uint64_t uhi;
};

// Splits the value into a sign and a 64-bit magnitude, then tests that against the range, so
// signed and unsigned sources share one check. On success just one of s and u is written, chosen
// by range.isUnsigned; on failure neither is.
HRESULT ToInteger(const Neutral& n, const IntegerRange& range, std::int64_t& s, std::uint64_t& u)
{
    bool negative = false;
    std::uint64_t magnitude = 0;
    switch (n.kind) {
    case Kind::Empty:
        break;
    case Kind::Signed:
    case Kind::Boolean:
        if (n.kind == Kind::Boolean && range.isUnsigned && n.s != 0) {
            // True is all bits set in the target's width.
            u = range.uhi;
            return S_OK;
        }
        negative = n.s < 0;
        // Adding 1 before negating avoids overflow for the smallest int64, whose positive
        // counterpart does not fit: it gives 9223372036854775807 + 1 in unsigned arithmetic.
        magnitude = negative ? static_cast<std::uint64_t>(-(n.s + 1)) + 1 : static_cast<std::uint64_t>(n.s);
        break;
    case Kind::Unsigned:
        magnitude = n.u;
        break;
    case Kind::Real:
    case Kind::Date:
    case Kind::Currency: {
        double value = n.kind == Kind::Currency ? static_cast<double>(n.s) / 10000.0 : n.d;
        if (n.kind == Kind::Currency) {
            // Exact: the quotient rounded half to even.
            std::int64_t q = n.s / 10000;
            std::int64_t r = n.s % 10000;
            // A half goes to the even neighbour: 2.5 is stored as 25000, so q is 2 and stays,
            // while 3.5 has q = 3 and becomes 4. The next line mirrors this for negative amounts,
            // where r is negative as well.
            if (r > 5000 || (r == 5000 && (q & 1))) ++q;
            if (r < -5000 || (r == -5000 && (q & 1))) --q;
            value = static_cast<double>(q);
        }
        if (!std::isfinite(value)) return DISP_E_OVERFLOW;
        value = std::nearbyint(value);  // the default rounding mode: half to even
        // Casting a double outside the integer type's range is undefined, so this wide test has to
        // come before the casts. The target's narrower range is checked after the switch.
        if (value >= 18446744073709551616.0 || value < -9223372036854775808.0) return DISP_E_OVERFLOW;
        negative = value < 0;
        magnitude = negative ? static_cast<std::uint64_t>(-(value + 1)) + 1 : static_cast<std::uint64_t>(value);
        break;
    }
    default:
        return DISP_E_TYPEMISMATCH;
    }
    if (range.isUnsigned) {
        if (negative && magnitude != 0) return DISP_E_OVERFLOW;
        if (magnitude > range.uhi) return DISP_E_OVERFLOW;
        u = magnitude;
        return S_OK;
    }
    if (negative) {
        // The limit is the magnitude of lo, formed without overflow: for VT_I1 it is 127 + 1 =
        // 128, so -128 passes and -129 does not.
        if (magnitude > static_cast<std::uint64_t>(-(range.lo + 1)) + 1) return DISP_E_OVERFLOW;
        s = magnitude == 0 ? 0 : -static_cast<std::int64_t>(magnitude - 1) - 1;
    } else {
        if (magnitude > static_cast<std::uint64_t>(range.hi)) return DISP_E_OVERFLOW;
        s = static_cast<std::int64_t>(magnitude);
    }
    return S_OK;
}

// Integers beyond 2^53 may lose their low digits here, which is why CompareNumbers keeps integer
// pairs away from it. Empty falls to the default and counts as 0.
double AsDouble(const Neutral& n)
{
    switch (n.kind) {
    case Kind::Signed:
    case Kind::Boolean: return static_cast<double>(n.s);
    case Kind::Unsigned: return static_cast<double>(n.u);
    case Kind::Currency: return static_cast<double>(n.s) / 10000.0;
    case Kind::Real:
    case Kind::Date: return n.d;
    default: return 0;
    }
}

bool IsNumeric(Kind k)
{
    return k == Kind::Empty || k == Kind::Signed || k == Kind::Unsigned || k == Kind::Real || k == Kind::Currency ||
           k == Kind::Boolean || k == Kind::Date;
}

std::u16string FormatReal(double value, int digits)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*G", digits, value);
    return platform::Utf8ToUtf16(text);
}

// Works on the stored ten-thousandths without a double, so no digit is lost. The fraction is
// padded to four digits before its trailing zeros go: 10500 gives 1 and "0500", hence "1.05", and
// -12500 gives "-1.25".
std::u16string FormatCurrency(std::int64_t value)
{
    const bool negative = value < 0;
    const std::uint64_t magnitude =
        negative ? static_cast<std::uint64_t>(-(value + 1)) + 1 : static_cast<std::uint64_t>(value);
    std::string text = std::to_string(magnitude / 10000);
    std::uint64_t fraction = magnitude % 10000;
    if (fraction != 0) {
        char digits[8];
        std::snprintf(digits, sizeof digits, "%04u", static_cast<unsigned>(fraction));
        std::string f = digits;
        while (!f.empty() && f.back() == '0') f.pop_back();
        text += "." + f;
    }
    return platform::Utf8ToUtf16((negative ? "-" : "") + text);
}

HRESULT ToText(const Neutral& n, VARTYPE sourceType, USHORT flags, std::u16string& text)
{
    switch (n.kind) {
    case Kind::Empty: text.clear(); return S_OK;
    case Kind::Signed: text = platform::Utf8ToUtf16(std::to_string(n.s)); return S_OK;
    case Kind::Unsigned: text = platform::Utf8ToUtf16(std::to_string(n.u)); return S_OK;
    // A float holds about seven significant digits, so a VT_R4 of 0.1 is written as "0.1" and not
    // with the extra digits it gains when widened to double.
    case Kind::Real: text = FormatReal(n.d, sourceType == VT_R4 ? 7 : 15); return S_OK;
    case Kind::Currency: text = FormatCurrency(n.s); return S_OK;
    case Kind::Boolean:
        if (flags & VARIANT_ALPHABOOL) {
            text = n.s != 0 ? u"True" : u"False";
        } else {
            text = n.s != 0 ? u"-1" : u"0";
        }
        return S_OK;
    case Kind::Date:
        text = FormatDate(n.d);
        return text.empty() ? DISP_E_OVERFLOW : S_OK;
    case Kind::Text: text = n.text; return S_OK;
    default: return DISP_E_TYPEMISMATCH;
    }
}

const IID kIidDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Writes the converted value into `out` (VT_EMPTY on entry).
HRESULT Write(Neutral n, VARTYPE sourceType, USHORT flags, VARTYPE type, VARIANT& out)
{
    if (n.kind == Kind::Null) {
        if (type == VT_NULL) {
            out.vt = VT_NULL;
            return S_OK;
        }
        return DISP_E_TYPEMISMATCH;
    }
    if (type == VT_NULL) {
        // Empty may become Null, but no other value may.
        if (n.kind != Kind::Empty) return DISP_E_TYPEMISMATCH;
        out.vt = VT_NULL;
        return S_OK;
    }
    if (type == VT_BSTR) {
        std::u16string text;
        const HRESULT hr = ToText(n, sourceType, flags, text);
        if (FAILED(hr)) return hr;
        out.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        if (out.bstrVal == nullptr) return E_OUTOFMEMORY;
        out.vt = VT_BSTR;
        return S_OK;
    }
    if (type == VT_UNKNOWN || type == VT_DISPATCH) {
        if (n.kind != Kind::Object) return DISP_E_TYPEMISMATCH;
        if (n.object == nullptr) {
            out.punkVal = nullptr;
        } else if (type == VT_DISPATCH && n.objectType != VT_DISPATCH) {
            void* dispatch = nullptr;
            // QueryInterface returns a pointer with its own reference, so this branch needs no
            // AddRef, unlike the one below that reuses the source's pointer.
            if (FAILED(n.object->QueryInterface(kIidDispatch, &dispatch))) return DISP_E_TYPEMISMATCH;
            out.pdispVal = static_cast<IDispatch*>(dispatch);
        } else {
            n.object->AddRef();
            out.punkVal = n.object;
        }
        out.vt = type;
        return S_OK;
    }
    if (n.kind == Kind::Text) {
        if (type == VT_DATE) {
            DATE date = 0;
            const HRESULT hr = ParseDate(n.text, date);
            if (FAILED(hr)) return hr;
            out.date = date;
            out.vt = VT_DATE;
            return S_OK;
        }
        if (type == VT_BOOL) {
            // The words are matched in any case and with blanks around them. Other text falls
            // through to the number path, so "5" becomes True and "yes" is a type mismatch.
            const std::u16string word = platform::ToLower(platform::Utf8ToUtf16(Trimmed(n.text)));
            if (word == u"true" || word == u"false") {
                out.boolVal = word == u"true" ? VARIANT_TRUE : VARIANT_FALSE;
                out.vt = VT_BOOL;
                return S_OK;
            }
        }
        // Copied because ParseNumber takes a view of the text while it writes its result into n.
        const std::u16string text = n.text;
        const HRESULT hr = ParseNumber(text, n);
        if (FAILED(hr)) return hr;
    }
    if (!IsNumeric(n.kind)) return DISP_E_TYPEMISMATCH;

    std::int64_t s = 0;
    std::uint64_t u = 0;
    auto integer = [&](bool isUnsigned, std::int64_t lo, std::int64_t hi, std::uint64_t uhi) {
        return ToInteger(n, IntegerRange{isUnsigned, lo, hi, uhi}, s, u);
    };
    HRESULT hr = S_OK;
    // A member of out may be written even when the range check failed. That does no harm, because
    // out.vt is set after the hr test and a failed result stays VT_EMPTY.
    switch (type) {
    case VT_I1: hr = integer(false, INT8_MIN, INT8_MAX, 0); out.cVal = static_cast<CHAR>(s); break;
    case VT_I2: hr = integer(false, INT16_MIN, INT16_MAX, 0); out.iVal = static_cast<SHORT>(s); break;
    case VT_I4: hr = integer(false, INT32_MIN, INT32_MAX, 0); out.lVal = static_cast<LONG>(s); break;
    case VT_INT: hr = integer(false, INT32_MIN, INT32_MAX, 0); out.intVal = static_cast<INT>(s); break;
    case VT_I8: hr = integer(false, INT64_MIN, INT64_MAX, 0); out.llVal = s; break;
    case VT_UI1: hr = integer(true, 0, 0, UINT8_MAX); out.bVal = static_cast<BYTE>(u); break;
    case VT_UI2: hr = integer(true, 0, 0, UINT16_MAX); out.uiVal = static_cast<USHORT>(u); break;
    case VT_UI4: hr = integer(true, 0, 0, UINT32_MAX); out.ulVal = static_cast<ULONG>(u); break;
    case VT_UINT: hr = integer(true, 0, 0, UINT32_MAX); out.uintVal = static_cast<UINT>(u); break;
    case VT_UI8: hr = integer(true, 0, 0, UINT64_MAX); out.ullVal = u; break;
    case VT_R4: {
        const double value = AsDouble(n);
        if (std::fabs(value) > FLT_MAX) return DISP_E_OVERFLOW;
        out.fltVal = static_cast<float>(value);
        break;
    }
    case VT_R8: out.dblVal = AsDouble(n); break;
    case VT_DATE: {
        const double value = AsDouble(n);
        if (value < kMinDate || value > kMaxDate) return DISP_E_OVERFLOW;
        out.date = value;
        break;
    }
    case VT_CY: {
        if (n.kind == Kind::Currency) {
            out.cyVal.int64 = n.s;
            break;
        }
        const double value = std::nearbyint(AsDouble(n) * 10000.0);
        // Written as a negated range test so that NaN is refused along with values that are too
        // large. The line above keeps four decimals: 1.23456 becomes 12346, which is 1.2346.
        if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0)) return DISP_E_OVERFLOW;
        out.cyVal.int64 = static_cast<LONGLONG>(value);
        break;
    }
    // Any nonzero value is True without rounding first, so 0.5 is True although it would convert
    // to the integer 0.
    case VT_BOOL: out.boolVal = AsDouble(n) != 0 || (n.kind == Kind::Unsigned && n.u != 0) ? VARIANT_TRUE : VARIANT_FALSE; break;
    default: return DISP_E_TYPEMISMATCH;
    }
    if (FAILED(hr)) return hr;
    out.vt = type;
    return S_OK;
}

int Sign3(double a, double b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Exact where both are integers, so large 64-bit values do not compare equal through a double.
int CompareNumbers(const Neutral& a, const Neutral& b)
{
    auto integral = [](const Neutral& n) {
        return n.kind == Kind::Signed || n.kind == Kind::Unsigned || n.kind == Kind::Boolean || n.kind == Kind::Empty;
    };
    if (integral(a) && integral(b)) {
        // The signs are compared first, since a negative s cast to unsigned would look larger than
        // any positive value. After that both values are non-negative and can be compared as
        // uint64.
        const bool aNeg = a.kind != Kind::Unsigned && a.s < 0;
        const bool bNeg = b.kind != Kind::Unsigned && b.s < 0;
        if (aNeg != bNeg) return aNeg ? -1 : 1;
        if (aNeg) return a.s < b.s ? -1 : (a.s > b.s ? 1 : 0);
        const std::uint64_t au = a.kind == Kind::Unsigned ? a.u : static_cast<std::uint64_t>(a.s);
        const std::uint64_t bu = b.kind == Kind::Unsigned ? b.u : static_cast<std::uint64_t>(b.s);
        return au < bu ? -1 : (au > bu ? 1 : 0);
    }
    if (a.kind == Kind::Currency && b.kind == Kind::Currency) return a.s < b.s ? -1 : (a.s > b.s ? 1 : 0);
    return Sign3(AsDouble(a), AsDouble(b));
}

}  // namespace

HRESULT VariantChangeType(VARIANTARG* target, const VARIANTARG* source, USHORT flags, VARTYPE type)
{
    return VariantChangeTypeEx(target, source, LOCALE_USER_DEFAULT, flags, type);
}

// Builds the result in a local VARIANT and replaces the target at the end, so a failed conversion
// leaves the target as it was. The locale argument is ignored.
HRESULT VariantChangeTypeEx(VARIANTARG* target, const VARIANTARG* source, LCID, USHORT flags, VARTYPE type)
{
    if (target == nullptr || source == nullptr) return E_INVALIDARG;
    if (type == source->vt) {
        VARIANT copy;
        VariantInit(&copy);
        const HRESULT hr = VariantCopy(&copy, source);
        if (FAILED(hr)) return hr;
        const HRESULT cleared = VariantClear(target);
        if (FAILED(cleared)) {
            VariantClear(&copy);
            return cleared;
        }
        // A raw copy hands the ownership of the string, object or array to the target, so `copy`
        // must not be cleared afterwards.
        std::memcpy(target, &copy, sizeof copy);
        return S_OK;
    }
    if ((source->vt & (VT_ARRAY | VT_BYREF)) != 0 || (type & ~VT_TYPEMASK) != 0) return DISP_E_TYPEMISMATCH;
    Neutral value;
    HRESULT hr = Read(*source, value);
    if (FAILED(hr)) return hr;
    VARIANT converted;
    VariantInit(&converted);
    // For VT_EMPTY nothing is written, so converting any readable value to it just clears the
    // target.
    if (type != VT_EMPTY) {
        hr = Write(value, source->vt, flags, type, converted);
        if (FAILED(hr)) {
            VariantClear(&converted);
            return hr;
        }
    }
    // Only now, as the source may be the target itself and its text or object was still needed.
    hr = VariantClear(target);
    if (FAILED(hr)) {
        VariantClear(&converted);
        return hr;
    }
    std::memcpy(target, &converted, sizeof converted);
    return S_OK;
}

HRESULT VarCmp(const VARIANT* left, const VARIANT* right, LCID, ULONG flags)
{
    if (left == nullptr || right == nullptr) return E_INVALIDARG;
    Neutral a;
    Neutral b;
    if (FAILED(Read(*left, a)) || FAILED(Read(*right, b))) return DISP_E_TYPEMISMATCH;
    // VARCMP_NULL is returned as soon as one side is Null, even if both are, so two Nulls do not
    // compare as equal.
    if (a.kind == Kind::Null || b.kind == Kind::Null) return VARCMP_NULL;
    auto result = [](int c) { return c < 0 ? VARCMP_LT : (c > 0 ? VARCMP_GT : VARCMP_EQ); };
    if (a.kind == Kind::Text && b.kind == Kind::Text) {
        if (flags & NORM_IGNORECASE) return result(platform::CompareNoCase(a.text, b.text));
        return result(a.text.compare(b.text));
    }
    // A number is less than any text, as in the automation languages' comparisons.
    if (a.kind == Kind::Text && IsNumeric(b.kind)) return VARCMP_GT;
    if (b.kind == Kind::Text && IsNumeric(a.kind)) return VARCMP_LT;
    if (IsNumeric(a.kind) && IsNumeric(b.kind)) return result(CompareNumbers(a, b));
    return DISP_E_TYPEMISMATCH;
}

INT SystemTimeToVariantTime(const SYSTEMTIME* time, DATE* date)
{
    if (time == nullptr || date == nullptr) return FALSE;
    return FieldsToDate(time->wYear, time->wMonth, time->wDay, time->wHour, time->wMinute, time->wSecond, *date)
               ? TRUE
               : FALSE;
}

INT VariantTimeToSystemTime(DATE date, SYSTEMTIME* time)
{
    // NaN passes both comparisons and is turned away by DateToFields.
    if (time == nullptr || date < kMinDate || date > kMaxDate + 1) return FALSE;
    return DateToFields(date, *time) ? TRUE : FALSE;
}

namespace {
constexpr std::uint64_t kTicksPerSecond = 10000000;
const std::int64_t kFileTimeEpoch = DaysFromCivil(1601, 1, 1);
}  // namespace

BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* time)
{
    if (fileTime == nullptr || time == nullptr) return FALSE;
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(fileTime->dwHighDateTime) << 32) | fileTime->dwLowDateTime;
    // Ticks are 100 ns units since 1 January 1601, and values with the top bit set are refused.
    // The largest one left falls in the year 30828, which the year test below still has to
    // exclude.
    if (ticks > 0x7FFFFFFFFFFFFFFFull) return FALSE;
    const std::uint64_t seconds = ticks / kTicksPerSecond;
    const std::int64_t day = static_cast<std::int64_t>(seconds / 86400) + kFileTimeEpoch;
    std::int64_t y = 0;
    unsigned m = 0;
    unsigned d = 0;
    CivilFromDays(day, y, m, d);
    if (y > 30827) return FALSE;
    const std::uint64_t inDay = seconds % 86400;
    time->wYear = static_cast<WORD>(y);
    time->wMonth = static_cast<WORD>(m);
    time->wDay = static_cast<WORD>(d);
    time->wDayOfWeek = static_cast<WORD>(((day % 7) + 7 + 4) % 7);
    time->wHour = static_cast<WORD>(inDay / 3600);
    time->wMinute = static_cast<WORD>(inDay / 60 % 60);
    time->wSecond = static_cast<WORD>(inDay % 60);
    // The remainder within the second divided by 10000 ticks per millisecond; anything finer is
    // cut off.
    time->wMilliseconds = static_cast<WORD>(ticks % kTicksPerSecond / 10000);
    return TRUE;
}

// The weekday in the input is ignored. For 1 January 1970 days is 134774 and seconds 11644473600,
// so the ticks are 116444736000000000. The lower limit of 1601 keeps days from being negative,
// which the unsigned arithmetic relies on.
BOOL SystemTimeToFileTime(const SYSTEMTIME* time, FILETIME* fileTime)
{
    if (time == nullptr || fileTime == nullptr) return FALSE;
    if (time->wYear < 1601 || time->wYear > 30827 || time->wMonth < 1 || time->wMonth > 12 || time->wDay < 1 ||
        time->wDay > DaysInMonth(time->wYear, time->wMonth) || time->wHour > 23 || time->wMinute > 59 ||
        time->wSecond > 59 || time->wMilliseconds > 999)
        return FALSE;
    const std::int64_t days = DaysFromCivil(time->wYear, time->wMonth, time->wDay) - kFileTimeEpoch;
    const std::uint64_t seconds =
        static_cast<std::uint64_t>(days) * 86400 + time->wHour * 3600u + time->wMinute * 60u + time->wSecond;
    const std::uint64_t ticks = seconds * kTicksPerSecond + time->wMilliseconds * 10000ull;
    fileTime->dwLowDateTime = static_cast<DWORD>(ticks);
    fileTime->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return TRUE;
}
