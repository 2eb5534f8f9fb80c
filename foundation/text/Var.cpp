/*
 * Implements a VARIANT value with cached conversions, element access for arrays, comparison and a
 * binary stream form. Most assignments build a new VARIANT first and hand it to Replace, and each
 * change ends in OnChanged, which drops the cached conversions. An array lends out its elements
 * through one reused child object; when the child changes, OnChanged writes it back into the array
 * and then notifies the array in turn. Errors leave as COM exceptions, and writing is refused
 * while ReadOnly is set.
 */
#include "foundation/text/Var.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "foundation/common/LittleEndian.h"
#include "platform/Text.h"

namespace {

// Bits of Cache.valid, one for each cached conversion. The narrow text has its own string in the
// cache; the others each use one of the entries.
constexpr DWORD kBool = 0x001;
constexpr DWORD kSigned = 0x002;
constexpr DWORD kUnsigned = 0x004;
constexpr DWORD kDate = 0x008;
constexpr DWORD kCurrency = 0x010;
constexpr DWORD kFloat = 0x020;
constexpr DWORD kDouble = 0x040;
constexpr DWORD kWide = 0x080;
constexpr DWORD kNarrow = 0x100;
constexpr DWORD kUnknown = 0x200;
constexpr DWORD kDispatch = 0x400;

// Success codes other than S_OK pass, which Compare relies on: the results of VarCmp are such
// codes.
void Check(HRESULT hr)
{
    if (FAILED(hr)) _com_issue_error(hr);
}

// VT_EMPTY is not in the list, so Redim refuses it with DISP_E_BADVARTYPE.
bool IsRedimType(VARTYPE type)
{
    switch (type) {
    case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_CY: case VT_DATE: case VT_BSTR: case VT_DISPATCH:
    case VT_ERROR: case VT_BOOL: case VT_VARIANT: case VT_UNKNOWN: case VT_DECIMAL: case VT_I1: case VT_UI1:
    case VT_UI2: case VT_UI4: case VT_INT: case VT_UINT:
        return true;
    default:
        return false;
    }
}

// The per-dimension indices of a flat index, first dimension first (and varying fastest). False
// when a dimension has no elements, so the array has none.
bool SplitIndex(SAFEARRAY* array, LONG flat, std::vector<LONG>& indices)
{
    // For a 3 by 2 array with lower bounds 0 the strides are 1 and 3. Flat index 4 is 4 / 3 = 1 in
    // the second dimension with 1 left for the first, so the indices are 1, 1. Flat index 7 gives
    // 2 in the second dimension, which is outside its bounds.
    const UINT dims = SafeArrayGetDim(array);
    if (dims == 0) return false;
    std::vector<std::int64_t> counts(dims);
    std::vector<std::int64_t> strides(dims);
    std::vector<LONG> lower(dims);
    std::int64_t stride = 1;
    for (UINT d = 0; d < dims; ++d) {
        LONG lb = 0;
        LONG ub = 0;
        Check(SafeArrayGetLBound(array, d + 1, &lb));
        Check(SafeArrayGetUBound(array, d + 1, &ub));
        // Counted in 64 bits, because the distance between two LONG bounds may not fit a LONG.
        counts[d] = static_cast<std::int64_t>(ub) - lb + 1;
        if (counts[d] <= 0) return false;
        lower[d] = lb;
        strides[d] = stride;
        stride *= counts[d];
    }
    indices.assign(dims, 0);
    std::int64_t rest = flat;
    for (UINT d = dims; d-- > 0;) {
        // The last dimension takes what is left, so an index past the end lands outside its bounds
        // and the array call refuses it.
        const std::int64_t at = lower[d] + rest / strides[d];
        if (at > std::numeric_limits<LONG>::max()) _com_issue_error(DISP_E_BADINDEX);
        indices[d] = static_cast<LONG>(at);
        rest %= strides[d];
    }
    return true;
}

// Where an element's data goes in a VARIANT of its type.
void* DataOf(VARIANT& value, VARTYPE type) { return type == VT_DECIMAL ? static_cast<void*>(&value.decVal) : &value.llVal; }

// Plain numbers for the types the system's comparison does not order by value.
bool IsPlainNumberType(VARTYPE type) { return type == VT_I1 || type == VT_UI2 || type == VT_UI4 || type == VT_UI8; }

}  // namespace

CVar::CVar() = default;

CVar::CVar(const VARIANT& value)
{
    // After a failed copy the object holds a plain error code, which owns nothing, so its
    // destruction has nothing to release.
    const HRESULT hr = VariantCopy(this, &value);
    if (FAILED(hr)) {
        vt = VT_ERROR;
        scode = hr;
        _com_issue_error(hr);
    }
}

// The cast selects the VARIANT constructor. Only the value is copied, not the child, the link to a
// parent or the flags.
CVar::CVar(const CVar& other) : CVar(static_cast<const VARIANT&>(other)) {}

// Makes a deep copy and leaves the caller's array alone. Type and parray are set after both calls
// succeeded, so a failure leaves no half-made array behind.
CVar::CVar(const SAFEARRAY* array)
{
    SAFEARRAY* copy = nullptr;
    VARTYPE type = VT_EMPTY;
    Check(SafeArrayGetVartype(const_cast<SAFEARRAY*>(array), &type));
    Check(SafeArrayCopy(const_cast<SAFEARRAY*>(array), &copy));
    vt = static_cast<VARTYPE>(VT_ARRAY | type);
    parray = copy;
}

CVar::~CVar()
{
    // The child goes first (it may still point here), then the cache's members, then the value.
    child.reset();
}

bool CVar::IsA(LPCWSTR className) const
{
    if (className == nullptr) _com_issue_error(E_INVALIDARG);
    return std::u16string_view(className) == u"CVar";
}

// Runs after the value has changed. For an element bound to an array, the write-back comes before
// the parent's own notice, and that notice climbs on through nested elements up to a value without
// a parent.
void CVar::OnChanged()
{
    Modified = true;
    // Interface references are given back at once rather than held until the next conversion.
    for (const int entry : {8, 9}) {
        if (Cache.entries[entry].vt != VT_EMPTY) Cache.entries[entry].Clear();
    }
    Cache.valid = 0;
    if (parent != nullptr) {
        writeBack(*parent, *this);
        parent->OnChanged();
    }
}

CVar* CVar::Create() const { return new (std::nothrow) CVar(); }

void CVar::CheckWritable() const
{
    if (ReadOnly) _com_issue_error(E_ACCESSDENIED);
}

// Notice is given before the caller writes through the pointer; the write itself goes unseen,
// which is why GetElement calls OnChanged once more after loading. The old value is not released
// here, so it should be empty.
VARIANT* CVar::GetOutPtr()
{
    CheckWritable();
    OnChanged();
    return this;
}

// An empty value counts 0 and any other single value 1, VT_NULL included. For an array it is the
// product of all dimensions, so 3 by 2 gives 6.
LONG CVar::GetElementCount() const
{
    if ((vt & VT_ARRAY) == 0) return vt == VT_EMPTY ? 0 : 1;
    if (parray == nullptr) return 0;
    const UINT dims = SafeArrayGetDim(parray);
    if (dims == 0) return 0;
    std::int64_t count = 1;
    for (UINT d = 1; d <= dims; ++d) {
        LONG lb = 0;
        LONG ub = 0;
        Check(SafeArrayGetLBound(parray, d, &lb));
        Check(SafeArrayGetUBound(parray, d, &ub));
        count *= static_cast<std::int64_t>(ub) - lb + 1;
        if (count <= 0) return 0;
    }
    return static_cast<LONG>(count);
}

// The same object is handed out each time, so a reference from an earlier GetElement shows the new
// element after the next call.
CVar& CVar::GetChild()
{
    if (!child) {
        child.reset(Create());
        if (!child) _com_issue_error(E_OUTOFMEMORY);
    }
    // The link must be cut before Clear, or the emptied child would be written over the array
    // element it stood for. ReadOnly is reset because Clear refuses a read-only value.
    child->parent = nullptr;
    child->ReadOnly = false;
    child->Clear();
    return *child;
}

// Called last in GetElement: loading changes the child, and with the link already set each of
// those changes would be written straight back.
void CVar::BindChild(CVar& element)
{
    element.writeBack = &CVar::WriteBackElement;
    element.Modified = false;
    element.parent = this;
}

CVar& CVar::GetElement(LONG i)
{
    if (i < 0) _com_issue_error(DISP_E_BADINDEX);
    // Growing keeps the element type of an array; anything else becomes an array of VARIANT. With
    // AutoGrow, asking for element 2 of a single value makes three elements, the old value being
    // element 0.
    if (AutoGrow && i >= GetElementCount()) {
        // Here i + 1 would overflow.
        if (i == std::numeric_limits<LONG>::max()) _com_issue_error(DISP_E_BADINDEX);
        Redim((vt & VT_ARRAY) ? static_cast<VARTYPE>(vt & ~VT_ARRAY) : static_cast<VARTYPE>(VT_VARIANT), i + 1);
    }
    if ((vt & VT_ARRAY) == 0) {
        // A single value is its own element 0, so writing to the result changes this object
        // directly.
        if (i == 0) return *this;
        _com_issue_error(DISP_E_BADINDEX);
    }
    std::vector<LONG> indices;
    if (parray == nullptr || !SplitIndex(parray, i, indices)) _com_issue_error(DISP_E_BADINDEX);

    CVar& element = GetChild();
    element.index = i;
    const auto type = static_cast<VARTYPE>(vt & ~VT_ARRAY);
    // A VARIANT element brings its own type. For the others the call fills in just the data, and
    // the type is set only after it succeeded.
    if (type == VT_VARIANT) {
        Check(SafeArrayGetElement(parray, indices.data(), element.GetOutPtr()));
    } else {
        Check(SafeArrayGetElement(parray, indices.data(), DataOf(element, type)));
        element.vt = type;
    }
    // The child has no parent yet, so this drops its old conversions without touching the array.
    element.OnChanged();
    // Copied only now, since a read-only child could not have been loaded through GetOutPtr.
    element.ReadOnly = static_cast<bool>(ReadOnly);
    element.AutoGrow = static_cast<bool>(AutoGrow);
    BindChild(element);
    return element;
}

void CVar::WriteBackElement(CVar& parentArray, CVar& element)
{
    // The indices are worked out afresh, because the array may have been resized since the element
    // was fetched; an index that no longer exists raises an error.
    std::vector<LONG> indices;
    if (parentArray.parray == nullptr || !SplitIndex(parentArray.parray, element.index, indices))
        _com_issue_error(DISP_E_BADINDEX);
    const auto type = static_cast<VARTYPE>(parentArray.vt & ~VT_ARRAY);
    if (type == VT_VARIANT) {
        Check(SafeArrayPutElement(parentArray.parray, indices.data(), static_cast<VARIANT*>(&element)));
        return;
    }
    // A typed array takes only its own type, so text "12" put into a VT_I4 array is stored as the
    // number 12, and text that is no number raises an error.
    CComVariant converted;
    Check(VariantChangeType(&converted, &element, 0, type));
    // SafeArrayPutElement wants the pointer itself for strings and interfaces and the address of
    // the data for other types. It makes its own copy or reference, so `converted` still releases
    // its own.
    void* data = (type == VT_BSTR || type == VT_DISPATCH || type == VT_UNKNOWN) ? converted.byref
                                                                              : DataOf(converted, type);
    Check(SafeArrayPutElement(parentArray.parray, indices.data(), data));
}

// Resizes in place when the element type stays the same. Otherwise it builds a new array and
// carries over as many elements as fit.
void CVar::Redim(VARTYPE elementType, LONG count)
{
    CheckWritable();
    if (count < 0) _com_issue_error(E_INVALIDARG);
    // Only the VT_VECTOR bit is dropped; a type with VT_ARRAY set fails the check below.
    const auto type = static_cast<VARTYPE>(elementType & ~VT_VECTOR);
    if (!IsRedimType(type)) _com_issue_error(DISP_E_BADVARTYPE);
    if (vt != (VT_ARRAY | type) || parray == nullptr) {
        SAFEARRAY* made = SafeArrayCreateVector(type, 0, static_cast<ULONG>(count));
        if (made == nullptr) _com_issue_error(E_OUTOFMEMORY);
        CVar fresh;
        fresh.vt = static_cast<VARTYPE>(VT_ARRAY | type);
        fresh.parray = made;
        const LONG keep = std::min(count, GetElementCount());
        for (LONG k = keep - 1; k >= 0; --k) {
            CVar& from = GetElement(k);
            CVar& to = fresh.GetElement(k);
            // The assignment writes back into the new array and converts on the way. If an element
            // cannot be converted, `fresh` frees the new array and this object keeps its old
            // value.
            to = from;
        }
        const HRESULT hr = VariantClear(this);
        if (FAILED(hr)) {
            vt = VT_ERROR;
            scode = hr;
            _com_issue_error(hr);
        }
        std::memcpy(static_cast<VARIANT*>(this), static_cast<VARIANT*>(&fresh), sizeof(VARIANT));
        // The array now belongs to this object; without this line the destructor of `fresh` would
        // destroy it.
        fresh.vt = VT_EMPTY;
    } else {
        // SafeArrayRedim changes only the last dimension, so a count for the whole array makes
        // sense for one dimension only. The lower bound becomes 0.
        if (SafeArrayGetDim(parray) != 1) _com_issue_error(E_FAIL);
        SAFEARRAYBOUND bound{static_cast<ULONG>(count), 0};
        Check(SafeArrayRedim(parray, &bound));
    }
    OnChanged();
}

void CVar::Clear()
{
    CheckWritable();
    Check(VariantClear(this));
    if (child) {
        // Unlinked first, so that emptying the child does not write to an array that is already
        // gone.
        child->parent = nullptr;
        // The child's flag mirrors an earlier state of this object; its value is ours to drop.
        child->ReadOnly = false;
        child->Clear();
    }
    OnChanged();
}

// ---- assignment

void CVar::Replace(VARIANT& fresh)
{
    // Takes over what `fresh` owns, and callers must not clear it afterwards. If the old value
    // cannot be released, for instance a locked array, the new one is freed here and the old one
    // stays.
    const HRESULT hr = VariantClear(this);
    if (FAILED(hr)) {
        VariantClear(&fresh);
        _com_issue_error(hr);
    }
    std::memcpy(static_cast<VARIANT*>(this), &fresh, sizeof(VARIANT));
    OnChanged();
}

CVar& CVar::operator=(const CVar& other)
{
    if (this != &other) CopyFrom(&other);
    return *this;
}

CVar& CVar::operator=(const VARIANT& value)
{
    CopyFrom(&value);
    return *this;
}

void CVar::CopyFrom(const VARIANT* source)
{
    CheckWritable();
    if (source == nullptr) _com_issue_error(E_INVALIDARG);
    if (source == static_cast<const VARIANT*>(this)) return;
    VARIANT copy;
    VariantInit(&copy);
    // The copy is made before the old value is released, so the source may be part of this value,
    // such as an element of the array being replaced.
    Check(VariantCopy(&copy, source));
    Replace(copy);
}

// Defines the assignments whose value goes into the VARIANT as it is. They own no memory, so only
// Replace can fail after the write check.
#define CVAR_ASSIGN(Type, Vt, Member)            \
    CVar& CVar::operator=(Type value)            \
    {                                            \
        CheckWritable();                         \
        VARIANT fresh;                           \
        VariantInit(&fresh);                     \
        fresh.vt = Vt;                           \
        fresh.Member = value;                    \
        Replace(fresh);                          \
        return *this;                            \
    }

CVAR_ASSIGN(char, VT_I1, cVal)
CVAR_ASSIGN(unsigned char, VT_UI1, bVal)
CVAR_ASSIGN(short, VT_I2, iVal)
CVAR_ASSIGN(unsigned short, VT_UI2, uiVal)
CVAR_ASSIGN(int, VT_I4, lVal)
CVAR_ASSIGN(unsigned int, VT_UI4, ulVal)
CVAR_ASSIGN(float, VT_R4, fltVal)
CVAR_ASSIGN(double, VT_R8, dblVal)
CVAR_ASSIGN(const CY&, VT_CY, cyVal)
#undef CVAR_ASSIGN

CVar& CVar::operator=(long value)
{
    CheckWritable();
    // A long may have 64 bits where LONG has 32. There 3000000000 raises an overflow instead of
    // being cut.
    if (value < std::numeric_limits<LONG>::min() || value > std::numeric_limits<LONG>::max())
        _com_issue_error(DISP_E_OVERFLOW);
    return *this = static_cast<int>(value);
}

CVar& CVar::operator=(unsigned long value)
{
    CheckWritable();
    if (value > std::numeric_limits<ULONG>::max()) _com_issue_error(DISP_E_OVERFLOW);
    return *this = static_cast<unsigned int>(value);
}

CVar& CVar::operator=(bool value)
{
    CheckWritable();
    VARIANT fresh;
    VariantInit(&fresh);
    fresh.vt = VT_BOOL;
    // VARIANT_TRUE is -1, not 1, so the bool cannot be stored directly.
    fresh.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    Replace(fresh);
    return *this;
}

CVar& CVar::operator=(const std::u16string& value)
{
    CheckWritable();
    VARIANT fresh;
    VariantInit(&fresh);
    // The length is passed along, so zero characters inside the text are kept. The type is set
    // after the allocation, so VT_BSTR is never paired with a failed one.
    fresh.bstrVal = SysAllocStringLen(value.data(), static_cast<UINT>(value.size()));
    if (fresh.bstrVal == nullptr) _com_issue_error(E_OUTOFMEMORY);
    fresh.vt = VT_BSTR;
    Replace(fresh);
    return *this;
}

// A null pointer becomes an empty string, not an empty value.
CVar& CVar::operator=(LPCWSTR value) { return *this = std::u16string(value == nullptr ? u"" : value); }

CVar& CVar::operator=(LPCSTR value) { return *this = platform::AnsiToUtf16(value == nullptr ? "" : value); }

void CVar::AssignObject(IUnknown* object, VARTYPE type)
{
    CheckWritable();
    VARIANT fresh;
    VariantInit(&fresh);
    fresh.vt = type;
    fresh.punkVal = object;
    // The new reference is taken before Replace releases the old value, so assigning the object
    // already held does not destroy it. A null object is stored as a null pointer of the given
    // type.
    if (object != nullptr) object->AddRef();
    Replace(fresh);
}

CVar& CVar::operator=(IDispatch* value)
{
    AssignObject(value, VT_DISPATCH);
    return *this;
}

CVar& CVar::operator=(IUnknown* value)
{
    AssignObject(value, VT_UNKNOWN);
    return *this;
}

CVar& CVar::operator=(const SYSTEMTIME& value)
{
    CheckWritable();
    DATE date = 0;
    if (!SystemTimeToVariantTime(&value, &date)) _com_issue_error(DISP_E_TYPEMISMATCH);
    VARIANT fresh;
    VariantInit(&fresh);
    fresh.vt = VT_DATE;
    fresh.date = date;
    Replace(fresh);
    return *this;
}

CVar& CVar::operator=(const FILETIME& value)
{
    CheckWritable();
    SYSTEMTIME time{};
    if (!FileTimeToSystemTime(&value, &time)) _com_issue_error(DISP_E_TYPEMISMATCH);
    return *this = time;
}

CVar& CVar::operator=(const SAFEARRAY* value)
{
    CheckWritable();
    if (value == nullptr) _com_issue_error(E_INVALIDARG);
    // The deep copy is moved out of `copy`, whose type is then emptied so that its destructor
    // leaves the array alone. The caller keeps its own array.
    CVar copy(value);
    VARIANT fresh;
    std::memcpy(&fresh, static_cast<VARIANT*>(&copy), sizeof fresh);
    copy.vt = VT_EMPTY;
    Replace(fresh);
    return *this;
}

// ---- conversions

VARIANT& CVar::Converted(DWORD bit, int entry, VARTYPE type)
{
    // Converts on first use and answers from the cache until the next change. The bit is set only
    // after success, so a failed conversion is tried again on the next call. The reference points
    // into the cache.
    CComVariant& cached = Cache.entries[entry];
    if ((Cache.valid & bit) == 0) {
        Check(VariantChangeType(&cached, this, 0, type));
        Cache.valid |= bit;
    }
    return cached;
}

namespace {

template <typename T>
T Narrowed(std::int64_t value)
{
    // Compared in 64 bits, so that values of both source types fit: 300 raises an overflow for a
    // byte and passes for a short.
    if (value < std::numeric_limits<T>::min() || value > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
        _com_issue_error(DISP_E_OVERFLOW);
    return static_cast<T>(value);
}

}  // namespace

bool CVar::ToBool() { return Converted(kBool, 0, VT_BOOL).boolVal != VARIANT_FALSE; }
// The signed conversions share entry 1, so ToChar after ToInt converts nothing again. The limits
// are those of signed char, whatever the sign of plain char.
char CVar::ToChar() { return Narrowed<signed char>(Converted(kSigned, 1, VT_I4).lVal); }
short CVar::ToShort() { return Narrowed<short>(Converted(kSigned, 1, VT_I4).lVal); }
int CVar::ToInt() { return Converted(kSigned, 1, VT_I4).lVal; }
long CVar::ToLong() { return Converted(kSigned, 1, VT_I4).lVal; }
// The unsigned ones go through VT_UI4, so a negative number fails instead of wrapping round.
unsigned char CVar::ToByte() { return Narrowed<unsigned char>(Converted(kUnsigned, 2, VT_UI4).ulVal); }
unsigned short CVar::ToUShort() { return Narrowed<unsigned short>(Converted(kUnsigned, 2, VT_UI4).ulVal); }
unsigned int CVar::ToUInt() { return Converted(kUnsigned, 2, VT_UI4).ulVal; }
unsigned long CVar::ToULong() { return Converted(kUnsigned, 2, VT_UI4).ulVal; }

SYSTEMTIME CVar::ToSystemTime()
{
    SYSTEMTIME time{};
    if (!VariantTimeToSystemTime(Converted(kDate, 3, VT_DATE).date, &time)) _com_issue_error(DISP_E_TYPEMISMATCH);
    return time;
}

FILETIME CVar::ToFileTime()
{
    const SYSTEMTIME time = ToSystemTime();
    FILETIME fileTime{};
    if (!SystemTimeToFileTime(&time, &fileTime)) _com_issue_error(DISP_E_TYPEMISMATCH);
    return fileTime;
}

CY CVar::ToCurrency() { return Converted(kCurrency, 4, VT_CY).cyVal; }
float CVar::ToFloat() { return Converted(kFloat, 5, VT_R4).fltVal; }
double CVar::ToDouble() { return Converted(kDouble, 6, VT_R8).dblVal; }

// The text belongs to the cache: callers must not free it, and should copy it if they need it
// after the value changes.
LPCWSTR CVar::ToString()
{
    const BSTR text = Converted(kWide, 7, VT_BSTR).bstrVal;
    return text == nullptr ? u"" : text;
}

const char* CVar::ToStringA()
{
    if ((Cache.valid & kNarrow) == 0) {
        const BSTR text = Converted(kWide, 7, VT_BSTR).bstrVal;
        // Built from the wide text's stored length, so zero characters inside it are carried over;
        // a null string has length 0.
        Cache.narrow = platform::Utf16ToAnsi(std::u16string_view(text == nullptr ? u"" : text, SysStringLen(text)));
        Cache.valid |= kNarrow;
    }
    return Cache.narrow.c_str();
}

// No reference is added for the caller. The cache holds it and gives it up at the next change, so
// a caller that keeps the pointer longer needs its own AddRef.
IUnknown* CVar::ToUnknown() { return Converted(kUnknown, 8, VT_UNKNOWN).punkVal; }
IDispatch* CVar::ToDispatch() { return Converted(kDispatch, 9, VT_DISPATCH).pdispVal; }

SAFEARRAY* CVar::ToSafeArray()
{
    if ((vt & VT_ARRAY) == 0) _com_issue_error(DISP_E_TYPEMISMATCH);
    // This is the array itself, not a copy. Changes made through the pointer go past OnChanged and
    // the read-only check.
    return parray;
}

// ---- comparisons

// -1, 0 or 1; `ordered` false when the two have no order (a VT_NULL, different types, arrays that
// differ).
int CVar::Compare(const CVar& other, bool& ordered) const
{
    ordered = false;
    if (vt == VT_NULL && other.vt == VT_NULL) return 0;
    // Types are not converted for comparison: a VT_I2 of 5 and a VT_I4 of 5 count as different.
    if (vt != other.vt) return 1;
    if (vt & VT_ARRAY) {
        // Element access moves the child, so it runs on copies.
        CVar left(*this);
        CVar right(other);
        // Arrays are equal when they have the same count and equal elements in flat order; arrays
        // inside arrays come back here through the == below.
        const LONG count = left.GetElementCount();
        if (count != right.GetElementCount()) return 1;
        for (LONG i = 0; i < count; ++i) {
            const CVar a(left.GetElement(i));
            const CVar& b = right.GetElement(i);
            if (!(a == b)) return 1;
        }
        return 0;
    }
    ordered = true;
    if (IsPlainNumberType(vt)) {
        if (vt == VT_I1) {
            const auto a = static_cast<signed char>(cVal);
            const auto b = static_cast<signed char>(other.cVal);
            return a < b ? -1 : (a > b ? 1 : 0);
        }
        const std::uint64_t a = vt == VT_UI2 ? uiVal : (vt == VT_UI4 ? ulVal : ullVal);
        const std::uint64_t b = vt == VT_UI2 ? other.uiVal : (vt == VT_UI4 ? other.ulVal : other.ullVal);
        return a < b ? -1 : (a > b ? 1 : 0);
    }
    if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
        // Interfaces are compared by pointer, so they are the same or different but never less or
        // greater.
        ordered = false;
        return punkVal == other.punkVal ? 0 : 1;
    }
    const HRESULT hr = VarCmp(this, &other, LOCALE_USER_DEFAULT, 0);
    Check(hr);
    if (hr == VARCMP_NULL) {
        ordered = false;
        return 1;
    }
    return hr == VARCMP_LT ? -1 : (hr == VARCMP_GT ? 1 : 0);
}

bool CVar::operator==(const CVar& other) const
{
    bool ordered = false;
    return Compare(other, ordered) == 0;
}

bool CVar::operator<(const CVar& other) const
{
    bool ordered = false;
    // Compare also answers 1 for values that merely differ, so the flag has to be tested; without
    // it, operator> would call values of different types greater.
    return Compare(other, ordered) < 0 && ordered;
}

bool CVar::operator>(const CVar& other) const
{
    bool ordered = false;
    return Compare(other, ordered) > 0 && ordered;
}

// ---- taking over and handing over

void CVar::Attach(VARIANT* source)
{
    CheckWritable();
    if (source == nullptr) _com_issue_error(E_INVALIDARG);
    // Cleared before the source is emptied, so a failure loses neither value.
    Check(VariantClear(this));
    // Ownership moves with the bytes: nothing is copied or referenced again, and emptying the
    // source leaves one owner.
    std::memcpy(static_cast<VARIANT*>(this), source, sizeof(VARIANT));
    source->vt = VT_EMPTY;
    OnChanged();
}

void CVar::Detach(VARIANT* target)
{
    CheckWritable();
    if (target == nullptr) _com_issue_error(E_POINTER);
    // The target is released first, so it must be an initialised VARIANT.
    Check(VariantClear(target));
    std::memcpy(target, static_cast<VARIANT*>(this), sizeof(VARIANT));
    vt = VT_EMPTY;
    OnChanged();
}

void CVar::ChangeType(VARTYPE type)
{
    CheckWritable();
    // Converts in place; when the conversion fails the exception leaves before OnChanged, and the
    // cache stays valid for the old value.
    Check(VariantChangeType(this, this, 0, type));
    OnChanged();
}

// ---- streams

namespace {

// In bytes with the terminator, so the longest text has 524287 characters.
constexpr ULONG kLongestText = 1048576;
constexpr int kDeepestArray = 16;

// The fixed size of a value written as its bytes, 0 for the types written otherwise.
ULONG FixedSize(VARTYPE type)
{
    switch (type) {
    case VT_I1: case VT_UI1: return 1;
    case VT_I2: case VT_UI2: case VT_BOOL: return 2;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR: return 4;
    case VT_I8: case VT_UI8: case VT_R8: case VT_CY: case VT_DATE: return 8;
    default: return 0;
    }
}

void WriteBytes(ISequentialStream* stream, const void* bytes, ULONG size)
{
    ULONG written = 0;
    Check(stream->Write(bytes, size, &written));
    // A short transfer can come with a success code, so the byte count is checked as well;
    // ReadBytes does the same at the end of the data.
    if (written != size) _com_issue_error(HRESULT_FROM_WIN32(ERROR_WRITE_FAULT));
}

void ReadBytes(ISequentialStream* stream, void* bytes, ULONG size)
{
    ULONG read = 0;
    Check(stream->Read(bytes, size, &read));
    if (read != size) _com_issue_error(HRESULT_FROM_WIN32(ERROR_HANDLE_EOF));
}

// Numbers go little-endian whatever the machine's order.
void WriteNumber(ISequentialStream* stream, std::uint64_t value, ULONG size)
{
    BYTE bytes[8];
    Orvalis::System::Types::StoreLe64(bytes, value);
    // Only the low `size` bytes go out: 0x0102 in two bytes is 02 01.
    WriteBytes(stream, bytes, size);
}

std::uint64_t ReadNumber(ISequentialStream* stream, ULONG size)
{
    BYTE bytes[8] = {};
    ReadBytes(stream, bytes, size);
    // The bytes not read stay zero, so the number is the first `size` bytes' value.
    return Orvalis::System::Types::LoadLe64(bytes);
}

}  // namespace

void CVar::WriteToStream(ISequentialStream* stream) const
{
    if (stream == nullptr) _com_issue_error(E_POINTER);
    // Each value starts with its type in two bytes: a VT_I4 of 5 is 03 00 05 00 00 00.
    WriteNumber(stream, vt, 2);
    if (vt & VT_ARRAY) {
        // Element access moves the child, so it runs on a copy.
        CVar copy(*this);
        const LONG count = copy.GetElementCount();
        WriteNumber(stream, static_cast<ULONG>(count), 4);
        // Elements are written in flat order, each with its own type. Bounds are not stored, so
        // any array is read back with one dimension starting at 0.
        for (LONG i = 0; i < count; ++i) copy.GetElement(i).WriteToStream(stream);
        return;
    }
    if (vt == VT_EMPTY || vt == VT_NULL) return;
    if (vt == VT_UNKNOWN || vt == VT_DISPATCH) _com_issue_error(E_NOTIMPL);
    if (const ULONG size = FixedSize(vt)) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &llVal, size);
        WriteNumber(stream, bits, size);
        return;
    }
    // Other types, VT_DECIMAL among them, travel as text under their own type number.
    CComVariant text;
    Check(VariantChangeType(&text, this, 0, VT_BSTR));
    if (text.bstrVal == nullptr) {
        WriteNumber(stream, 0, 4);
        return;
    }
    const UINT length = SysStringLen(text.bstrVal);
    // The terminator counts, so "AB" takes (2 + 1) * 2 = 6 bytes and an empty text 2. Length 0 is
    // therefore free to mark a null string.
    const std::uint64_t bytes = (static_cast<std::uint64_t>(length) + 1) * 2;
    if (bytes > kLongestText) _com_issue_error(HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
    WriteNumber(stream, bytes, 4);
    for (UINT i = 0; i <= length; ++i) WriteNumber(stream, text.bstrVal[i], 2);
}

void CVar::ReadValue(ISequentialStream* stream, VARTYPE type, int depth)
{
    // `this` is a fresh, empty value owned by the reader.
    if (type & VT_ARRAY) {
        // Arrays inside arrays are read by recursion, so their depth is bounded.
        if (depth >= kDeepestArray) _com_issue_error(HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
        const auto element = static_cast<VARTYPE>(type & ~VT_ARRAY);
        // An empty trial array shows whether the element type can be used before anything more is
        // read from the stream.
        if (SAFEARRAY* probe = SafeArrayCreateVector(element, 0, 0)) {
            SafeArrayDestroy(probe);
        } else {
            _com_issue_error(DISP_E_BADVARTYPE);
        }
        const auto count = static_cast<ULONG>(ReadNumber(stream, 4));
        // Elements are read before the array is made, so a count the stream cannot back costs no
        // more memory than the bytes that are really there.
        std::vector<std::unique_ptr<CVar>> elements;
        for (ULONG i = 0; i < count; ++i) {
            auto next = std::make_unique<CVar>();
            next->ReadValue(stream, static_cast<VARTYPE>(ReadNumber(stream, 2)), depth + 1);
            elements.push_back(std::move(next));
        }
        SAFEARRAY* made = SafeArrayCreateVector(element, 0, count);
        if (made == nullptr) _com_issue_error(DISP_E_BADVARTYPE);
        // From here on this object owns the array, so it is freed if storing an element fails.
        // Each assignment below converts to the element type through the write-back.
        vt = type;
        parray = made;
        for (ULONG i = 0; i < count; ++i) GetElement(static_cast<LONG>(i)) = *elements[i];
        return;
    }
    if (type == VT_EMPTY || type == VT_NULL) {
        vt = type;
        return;
    }
    if (type == VT_UNKNOWN || type == VT_DISPATCH) _com_issue_error(E_NOTIMPL);
    if (const ULONG size = FixedSize(type)) {
        const std::uint64_t bits = ReadNumber(stream, size);
        std::memcpy(&llVal, &bits, size);
        vt = type;
        return;
    }
    if (type != VT_BSTR && type != VT_DECIMAL) _com_issue_error(DISP_E_BADVARTYPE);
    const auto bytes = static_cast<ULONG>(ReadNumber(stream, 4));
    if (bytes == 0) {
        vt = VT_BSTR;
        bstrVal = nullptr;
    } else {
        if (bytes > kLongestText || bytes % 2 != 0) _com_issue_error(HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
        std::u16string text(bytes / 2, u'\0');
        for (auto& c : text) c = static_cast<char16_t>(ReadNumber(stream, 2));
        // The last unit must be the terminator that the writer counted; it is checked and then
        // taken off.
        if (text.back() != 0) _com_issue_error(HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
        text.pop_back();
        *this = text;
    }
    // A decimal arrives as text and gets its real type here.
    if (type != VT_BSTR) ChangeType(type);
}

void CVar::ReadFromStream(ISequentialStream* stream)
{
    CheckWritable();
    if (stream == nullptr) _com_issue_error(E_POINTER);
    const auto type = static_cast<VARTYPE>(ReadNumber(stream, 2));
    // Everything is read into a separate value first, so a broken stream leaves this one
    // unchanged, though the stream has moved on.
    CVar fresh;
    fresh.ReadValue(stream, type, 0);
    VARIANT taken;
    std::memcpy(&taken, static_cast<VARIANT*>(&fresh), sizeof taken);
    fresh.vt = VT_EMPTY;
    Replace(taken);
}

// Takes one word delimited by white space and stores it as text: from "  42 7" the value becomes
// the string "42", not a number.
std::basic_istream<char16_t>& operator>>(std::basic_istream<char16_t>& in, CVar& value)
{
    using Traits = std::char_traits<char16_t>;
    auto isSpace = [](Traits::int_type c) {
        return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f';
    };
    std::basic_streambuf<char16_t>* buffer = in.rdbuf();
    if (buffer == nullptr || !in.good()) {
        in.setstate(std::ios_base::failbit);
        return in;
    }
    // Looks at the current character without taking it, so the white space that ends the word
    // stays in the stream for the next read.
    Traits::int_type c = buffer->sgetc();
    while (!Traits::eq_int_type(c, Traits::eof()) && isSpace(c)) c = buffer->snextc();
    std::u16string word;
    while (!Traits::eq_int_type(c, Traits::eof()) && !isSpace(c)) {
        word.push_back(Traits::to_char_type(c));
        c = buffer->snextc();
    }
    if (Traits::eq_int_type(c, Traits::eof())) in.setstate(std::ios_base::eofbit);
    // With nothing but white space left, the read fails and the value keeps what it had.
    if (word.empty()) {
        in.setstate(std::ios_base::failbit);
        return in;
    }
    value = word;
    return in;
}
