// OLE automation values: BSTR, VARIANT, SAFEARRAY and the type conversion between VARIANT types, in
// the Windows layout (a 24-byte VARIANT, a BSTR with its byte length in front, a SAFEARRAY whose
// bounds are kept last dimension first). Only the types the system's code uses are converted; by
// reference values are copied and cleared as references but never converted.
#pragma once

#include <cstdint>

#include "platform/ComError.h"
#include "platform/WinTypes.h"

using VARTYPE = std::uint16_t;
using VARIANT_BOOL = std::int16_t;
using SHORT = std::int16_t;
using USHORT = std::uint16_t;
using FLOAT = float;
using DOUBLE = double;
using DATE = double;  // days since 30 December 1899, the time of day as the fraction
using LCID = DWORD;
using OLECHAR = char16_t;
using BSTR = OLECHAR*;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;

constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

enum VARENUM : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_CY = 6,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_DECIMAL = 14,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_VECTOR = 0x1000,
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000,
    VT_TYPEMASK = 0x0FFF,
};

// Currency: a 64-bit integer scaled by 10,000.
union CY {
    struct {
        ULONG Lo;
        LONG Hi;
    };
    LONGLONG int64;
};

struct DECIMAL {
    USHORT wReserved;
    BYTE scale;
    BYTE sign;
    ULONG Hi32;
    ULONGLONG Lo64;
};

struct GUID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
};
using IID = GUID;
using REFIID = const IID&;

// The two interfaces a VARIANT can hold. Their reference counts are what VariantClear and VariantCopy
// change.
struct IUnknown {
    virtual HRESULT QueryInterface(REFIID riid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};
struct IDispatch : IUnknown {
protected:
    ~IDispatch() = default;
};

// A stream of bytes: Read reports how many bytes it gave (fewer at the end), Write how many it took.
struct ISequentialStream : IUnknown {
    virtual HRESULT Read(void* buffer, ULONG size, ULONG* read) = 0;
    virtual HRESULT Write(const void* buffer, ULONG size, ULONG* written) = 0;

protected:
    ~ISequentialStream() = default;
};

struct SAFEARRAYBOUND {
    ULONG cElements;
    LONG lLbound;
};

constexpr USHORT FADF_AUTO = 0x0001;
constexpr USHORT FADF_STATIC = 0x0002;
constexpr USHORT FADF_FIXEDSIZE = 0x0010;
constexpr USHORT FADF_HAVEVARTYPE = 0x0080;
constexpr USHORT FADF_BSTR = 0x0100;
constexpr USHORT FADF_UNKNOWN = 0x0200;
constexpr USHORT FADF_DISPATCH = 0x0400;
constexpr USHORT FADF_VARIANT = 0x0800;

// Variable-length: cDims bounds, rgsabound[0] being the last dimension (the one numbered cDims).
struct SAFEARRAY {
    USHORT cDims;
    USHORT fFeatures;
    ULONG cbElements;
    ULONG cLocks;
    void* pvData;
    SAFEARRAYBOUND rgsabound[1];
};
using LPSAFEARRAY = SAFEARRAY*;

struct VARIANT {
    union {
        struct {
            VARTYPE vt;
            WORD wReserved1;
            WORD wReserved2;
            WORD wReserved3;
            union {
                LONGLONG llVal;
                LONG lVal;
                BYTE bVal;
                SHORT iVal;
                FLOAT fltVal;
                DOUBLE dblVal;
                VARIANT_BOOL boolVal;
                SCODE scode;
                CY cyVal;
                DATE date;
                BSTR bstrVal;
                IUnknown* punkVal;
                IDispatch* pdispVal;
                SAFEARRAY* parray;
                CHAR cVal;
                USHORT uiVal;
                ULONG ulVal;
                ULONGLONG ullVal;
                INT intVal;
                UINT uintVal;
                void* byref;
                VARIANT* pvarVal;
                struct {
                    void* pvRecord;
                    void* pRecInfo;
                } brecVal;
            };
        };
        DECIMAL decVal;
    };
};
using VARIANTARG = VARIANT;
using LPVARIANT = VARIANT*;

static_assert(sizeof(VARIANT) == 24, "a VARIANT has the Windows size");

// ---- BSTR: the characters follow a 4-byte byte count and end in a NUL that the count leaves out.
// A null BSTR is the empty text for every function here.
BSTR SysAllocString(const OLECHAR* text);
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);  // null text: `length` characters left 0
void SysFreeString(BSTR text);
UINT SysStringLen(BSTR text);
UINT SysStringByteLen(BSTR text);

// ---- VARIANT.
void VariantInit(VARIANTARG* value);
// Releases what the value owns (text, interface reference, array) and leaves VT_EMPTY. A type that
// is none of the VARIANT types: DISP_E_BADVARTYPE, the value untouched.
HRESULT VariantClear(VARIANTARG* value);
// Clears the target, then copies: texts and arrays deeply, interfaces with a reference added.
HRESULT VariantCopy(VARIANTARG* target, const VARIANTARG* source);

constexpr USHORT VARIANT_NOVALUEPROP = 0x01;
constexpr USHORT VARIANT_ALPHABOOL = 0x02;
constexpr USHORT VARIANT_NOUSEROVERRIDE = 0x04;
constexpr USHORT VARIANT_LOCALBOOL = 0x10;
// Converts into `target` (which may be the source itself). Numbers convert with range checks
// (DISP_E_OVERFLOW) and round half to even; texts are read and written in the invariant form (a point
// before the decimals; "True"/"False" for booleans only with VARIANT_ALPHABOOL, else "-1"/"0"); dates
// as text are "YYYY-MM-DD hh:mm:ss" (the time part left out at midnight). VT_NULL converts to nothing
// but itself and VT_EMPTY; anything converts to VT_EMPTY. Refused pairs: DISP_E_TYPEMISMATCH. On a
// failure the target is not changed.
HRESULT VariantChangeType(VARIANTARG* target, const VARIANTARG* source, USHORT flags, VARTYPE type);
HRESULT VariantChangeTypeEx(VARIANTARG* target, const VARIANTARG* source, LCID locale, USHORT flags, VARTYPE type);

constexpr HRESULT VARCMP_LT = 0;
constexpr HRESULT VARCMP_EQ = 1;
constexpr HRESULT VARCMP_GT = 2;
constexpr HRESULT VARCMP_NULL = 3;
constexpr ULONG NORM_IGNORECASE = 0x00000001;
constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
// Numbers (and booleans, dates, currency) by value, texts by their characters (NORM_IGNORECASE folds
// case); a VT_NULL on either side gives VARCMP_NULL. Other pairs: DISP_E_TYPEMISMATCH.
HRESULT VarCmp(const VARIANT* left, const VARIANT* right, LCID locale, ULONG flags);

// Times between 1 January 100 and 31 December 9999; outside that, or with fields out of range, FALSE.
INT SystemTimeToVariantTime(const SYSTEMTIME* time, DATE* date);
INT VariantTimeToSystemTime(DATE date, SYSTEMTIME* time);
BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* time);
BOOL SystemTimeToFileTime(const SYSTEMTIME* time, FILETIME* fileTime);

// ---- SAFEARRAY. `rgsabound` and index vectors name the first dimension first; the first dimension
// varies fastest in the data. Element types: VT_I1, VT_UI1, VT_I2, VT_UI2, VT_I4, VT_UI4, VT_INT,
// VT_UINT, VT_I8, VT_UI8, VT_R4, VT_R8, VT_CY, VT_DATE, VT_BSTR, VT_DISPATCH, VT_ERROR, VT_BOOL,
// VT_VARIANT, VT_UNKNOWN, VT_DECIMAL; others make no array. Element counts whose total size does not
// fit in 32 bits make none either.
SAFEARRAY* SafeArrayCreate(VARTYPE type, UINT dims, SAFEARRAYBOUND* bounds);
SAFEARRAY* SafeArrayCreateVector(VARTYPE type, LONG lowerBound, ULONG elements);
// Frees the elements (texts, references, VARIANTs) and the array; a locked array: DISP_E_ARRAYISLOCKED.
HRESULT SafeArrayDestroy(SAFEARRAY* array);
HRESULT SafeArrayCopy(SAFEARRAY* source, SAFEARRAY** copy);
UINT SafeArrayGetDim(SAFEARRAY* array);
UINT SafeArrayGetElemsize(SAFEARRAY* array);
HRESULT SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* type);
// `dim` counts from 1; another: DISP_E_BADINDEX.
HRESULT SafeArrayGetLBound(SAFEARRAY* array, UINT dim, LONG* bound);
HRESULT SafeArrayGetUBound(SAFEARRAY* array, UINT dim, LONG* bound);
// One index per dimension; one outside its bounds: DISP_E_BADINDEX. Get copies out (a new BSTR, a
// VARIANT copy, a reference added); Put copies in: `value` points at the data, except for VT_BSTR,
// VT_UNKNOWN and VT_DISPATCH, where it is the text or interface itself.
HRESULT SafeArrayGetElement(SAFEARRAY* array, LONG* indices, void* value);
HRESULT SafeArrayPutElement(SAFEARRAY* array, LONG* indices, void* value);
// Changes the last dimension (the one numbered cDims); elements cut off are freed, new ones are zero.
HRESULT SafeArrayRedim(SAFEARRAY* array, SAFEARRAYBOUND* lastBound);
HRESULT SafeArrayLock(SAFEARRAY* array);
HRESULT SafeArrayUnlock(SAFEARRAY* array);
HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data);
HRESULT SafeArrayUnaccessData(SAFEARRAY* array);
