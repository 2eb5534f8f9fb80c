// CVar: an automation value (a VARIANT) with a read-only flag, a modified flag, arrays that can grow
// on access, a cache of converted values and element access into arrays. Element access goes through
// one child CVar that stays bound to its array: a change made to the child is written back into the
// array element it holds. Every failure is thrown as _com_error with its HRESULT.
//
// A CVar and its child belong to one thread.
#pragma once

#include <istream>
#include <memory>
#include <string>

#include "classlib/ComVariant.h"
#include "foundation/common/Property.h"
#include "platform/ComError.h"
#include "platform/Ole.h"

class CVar : public CComVariant {
public:
    // Converted values, valid entry by entry until the value changes.
    struct mapcache {
        mapcache() = default;
        mapcache(const mapcache&) = delete;
        mapcache& operator=(const mapcache&) = delete;

        DWORD valid = 0;
        // VT_BOOL, VT_I4, VT_UI4, VT_DATE, VT_CY, VT_R4, VT_R8, VT_BSTR, VT_UNKNOWN, VT_DISPATCH.
        CComVariant entries[10];
        std::string narrow;  // made from the VT_BSTR entry
    };

    CVar();
    // Copies the value; a failed copy leaves VT_ERROR with the HRESULT and throws.
    CVar(const VARIANT& value);
    CVar(const CVar& other);
    // Copies the array; VT_ARRAY with the array's element type.
    explicit CVar(const SAFEARRAY* array);
    virtual ~CVar();

    virtual bool IsA(LPCWSTR className) const;
    virtual void OnChanged();
    // A new empty CVar, or null when memory is exhausted.
    virtual CVar* Create() const;

    // ---- the value as the output parameter of a call (not cleared first)
    VARIANT* GetOutPtr();

    // ---- elements
    LONG GetElementCount() const;
    // The element at a flat index, the first dimension varying fastest. The same child object is
    // returned every time, loaded with the element asked for last.
    CVar& GetElement(LONG index);
    void Redim(VARTYPE elementType, LONG count);
    void Clear();

    // ---- assignment (E_ACCESSDENIED on a read-only value)
    CVar& operator=(const CVar& other);
    CVar& operator=(const VARIANT& value);
    CVar& operator=(char value);
    CVar& operator=(unsigned char value);
    CVar& operator=(short value);
    CVar& operator=(unsigned short value);
    CVar& operator=(int value);
    CVar& operator=(long value);  // VT_I4: a value beyond 32 bits throws DISP_E_OVERFLOW
    CVar& operator=(unsigned int value);
    CVar& operator=(unsigned long value);
    CVar& operator=(float value);
    CVar& operator=(double value);
    CVar& operator=(const CY& value);
    CVar& operator=(bool value);
    CVar& operator=(LPCWSTR value);
    CVar& operator=(const std::u16string& value);
    CVar& operator=(LPCSTR value);  // in the thread's ANSI code page
    CVar& operator=(IDispatch* value);
    CVar& operator=(IUnknown* value);
    CVar& operator=(const SYSTEMTIME& value);
    CVar& operator=(const FILETIME& value);
    CVar& operator=(const SAFEARRAY* value);

    // ---- conversions through the cache (narrowing ones throw DISP_E_OVERFLOW)
    bool ToBool();
    char ToChar();
    short ToShort();
    int ToInt();
    long ToLong();
    unsigned char ToByte();
    unsigned short ToUShort();
    unsigned int ToUInt();
    unsigned long ToULong();
    SYSTEMTIME ToSystemTime();
    FILETIME ToFileTime();
    CY ToCurrency();
    float ToFloat();
    double ToDouble();
    // Valid until the value changes.
    LPCWSTR ToString();
    const char* ToStringA();
    IUnknown* ToUnknown();
    IDispatch* ToDispatch();
    // The held array (not a copy); DISP_E_TYPEMISMATCH for a value that is no array.
    SAFEARRAY* ToSafeArray();

    // ---- comparisons
    bool operator==(const CVar& other) const;
    bool operator!=(const CVar& other) const { return !(*this == other); }
    bool operator<(const CVar& other) const;
    bool operator>(const CVar& other) const;

    // ---- taking over and handing over
    void Attach(VARIANT* source);  // the source becomes VT_EMPTY; null: E_INVALIDARG
    void Detach(VARIANT* target);  // the target is cleared first; null: E_POINTER
    void ChangeType(VARTYPE type);
    void CopyFrom(const VARIANT* source);

    // ---- streams: the 2-byte VARTYPE, then the value (numbers, booleans, errors, currency and dates
    // as their 1 to 8 bytes; arrays as a 4-byte element count and each element written the same way;
    // everything else as text: a 4-byte byte length counting the terminator, 0 for no text, then the
    // UTF-16 characters and the terminator). Objects are not written (E_NOTIMPL). Reading refuses a text
    // above 1,048,576 bytes, arrays nested deeper than 16 and a stream that ends early; the value is
    // replaced only when all of it was read.
    void WriteToStream(ISequentialStream* stream) const;
    void ReadFromStream(ISequentialStream* stream);

    // ---- flags
    void SetAutoGrow(bool grow) { AutoGrow = grow; }
    bool IsModified() const { return Modified; }
    void ResetModified() { Modified = false; }
    bool IsReadOnly() const { return ReadOnly; }
    bool IsEmpty() const { return vt == VT_EMPTY; }
    bool IsNull() const { return vt == VT_NULL; }
    bool HasValue() const { return vt != VT_EMPTY && vt != VT_NULL; }

    // Stores the bound child's value into its element of the parent array.
    static void WriteBackElement(CVar& parent, CVar& child);

    CProperty<bool, false> ReadOnly;
    CPropertyR<bool, false, CVar> Modified;
    CProperty<bool, false> AutoGrow;
    CPropertyZ<mapcache> Cache;

private:
    void ReadValue(ISequentialStream* stream, VARTYPE type, int depth);

    void CheckWritable() const;
    // Replaces the value with `fresh`, which this object then owns.
    void Replace(VARIANT& fresh);
    void AssignObject(IUnknown* object, VARTYPE type);
    VARIANT& Converted(DWORD bit, int entry, VARTYPE type);
    CVar& GetChild();
    void BindChild(CVar& child);
    int Compare(const CVar& other, bool& ordered) const;

    CVar* parent = nullptr;
    std::unique_ptr<CVar> child;
    void (*writeBack)(CVar& parent, CVar& child) = nullptr;
    LONG index = 0;
};

// One whitespace-delimited word as a VT_BSTR value; no word sets the stream's failbit.
std::basic_istream<char16_t>& operator>>(std::basic_istream<char16_t>& in, CVar& value);
