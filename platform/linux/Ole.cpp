// BSTR, VARIANT copy and clear, and SAFEARRAY storage. The memory behind these is handed between
// callers as the Windows calls hand it, so it is plain malloc'd blocks owned by whoever holds the
// pointer, released only through the matching free call here.
#include "platform/Ole.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// ---- BSTR

constexpr std::size_t kBstrPrefix = sizeof(std::uint32_t);

// ---- VARIANT types

bool IsElementType(VARTYPE type)
{
    switch (type) {
    case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_I4: case VT_UI4: case VT_INT: case VT_UINT:
    case VT_I8: case VT_UI8: case VT_R4: case VT_R8: case VT_CY: case VT_DATE: case VT_BSTR: case VT_DISPATCH:
    case VT_ERROR: case VT_BOOL: case VT_VARIANT: case VT_UNKNOWN: case VT_DECIMAL:
        return true;
    default:
        return false;
    }
}

// Whether a VARIANT may hold this type: a plain value, an array of an element type, or a reference.
bool IsVariantType(VARTYPE vt)
{
    const VARTYPE base = vt & VT_TYPEMASK;
    const VARTYPE flags = vt & ~VT_TYPEMASK;
    // Rejects flag bits other than array and by-reference, so a vector type such as VT_VECTOR |
    // VT_I4 fails here.
    if ((flags & ~(VT_ARRAY | VT_BYREF)) != 0) return false;
    // The array flag is tested before the base rules below, so VT_ARRAY | VT_VARIANT is accepted
    // although a plain VT_VARIANT is not, and VT_ARRAY | VT_EMPTY is refused.
    if (flags & VT_ARRAY) return IsElementType(base);
    if (base == VT_EMPTY || base == VT_NULL) return (flags & VT_BYREF) == 0;
    // A VARIANT can't directly hold another one, only point to it.
    if (base == VT_VARIANT) return (flags & VT_BYREF) != 0;
    return IsElementType(base);
}

// Bytes one element takes in the data block. BSTR and interface elements are stored as bare
// pointers, so their size follows the platform's pointer width. Zero means the type can't be an
// element.
ULONG ElementSize(VARTYPE type)
{
    switch (type) {
    case VT_I1: case VT_UI1: return 1;
    case VT_I2: case VT_UI2: case VT_BOOL: return 2;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR: return 4;
    case VT_I8: case VT_UI8: case VT_R8: case VT_CY: case VT_DATE: return 8;
    case VT_BSTR: case VT_DISPATCH: case VT_UNKNOWN: return sizeof(void*);
    case VT_VARIANT: return sizeof(VARIANT);
    case VT_DECIMAL: return sizeof(DECIMAL);
    default: return 0;
    }
}

// ---- SAFEARRAY. The descriptor is preceded by a block that keeps the element type, so that
// SafeArrayGetVartype answers for every array made here.

struct ArrayPrefix {
    VARTYPE type;
};
constexpr std::size_t kArrayPrefix = 16;  // keeps the descriptor aligned

// Measured from the start of the bounds rather than from sizeof(SAFEARRAY), so that a bound
// declared inside the struct isn't counted twice.
std::size_t DescriptorSize(UINT dims)
{
    return offsetof(SAFEARRAY, rgsabound) + static_cast<std::size_t>(dims) * sizeof(SAFEARRAYBOUND);
}

// Steps back from the descriptor to the block AllocateDescriptor put in front of it. Valid only
// for descriptors made there; for one built any other way this would read memory outside it.
VARTYPE TypeOf(const SAFEARRAY* array)
{
    const auto* prefix = reinterpret_cast<const ArrayPrefix*>(reinterpret_cast<const BYTE*>(array) - kArrayPrefix);
    return prefix->type;
}

// Bounds by dimension number (1 = first), stored last dimension first.
SAFEARRAYBOUND& BoundOf(SAFEARRAY* array, UINT dim) { return array->rgsabound[array->cDims - dim]; }

// Total number of elements, or false when it overflows what 32 bits of bytes can address.
bool TotalElements(const SAFEARRAY* array, ULONG& total)
{
    // Counted in 64 bits and checked after each dimension. Since the byte count so far fits 32
    // bits, the next product can't wrap 64. With 8-byte elements and bounds of 30000 by 20000, the
    // second step gives 4,800,000,000 bytes and fails. A later empty dimension doesn't rescue
    // bounds that already grew too large.
    std::uint64_t count = 1;
    for (UINT i = 0; i < array->cDims; ++i) {
        count *= array->rgsabound[i].cElements;
        if (count * array->cbElements > std::numeric_limits<std::uint32_t>::max()) return false;
    }
    total = static_cast<ULONG>(count);
    return true;
}

// Gives a zeroed descriptor with no data and no locks; the caller fills in the bounds and pvData.
// The returned pointer lies inside the allocated block, so it must go back through FreeDescriptor,
// not free.
SAFEARRAY* AllocateDescriptor(VARTYPE type, UINT dims)
{
    void* block = std::calloc(1, kArrayPrefix + DescriptorSize(dims));
    if (block == nullptr) return nullptr;
    static_cast<ArrayPrefix*>(block)->type = type;
    auto* array = reinterpret_cast<SAFEARRAY*>(static_cast<BYTE*>(block) + kArrayPrefix);
    array->cDims = static_cast<USHORT>(dims);
    array->cbElements = ElementSize(type);
    array->fFeatures = FADF_HAVEVARTYPE;
    if (type == VT_BSTR) array->fFeatures |= FADF_BSTR;
    if (type == VT_UNKNOWN) array->fFeatures |= FADF_UNKNOWN;
    if (type == VT_DISPATCH) array->fFeatures |= FADF_DISPATCH;
    if (type == VT_VARIANT) array->fFeatures |= FADF_VARIANT;
    return array;
}

// Frees only the descriptor and its prefix. The element data is a separate block that the caller
// deals with first.
void FreeDescriptor(SAFEARRAY* array) { std::free(reinterpret_cast<BYTE*>(array) - kArrayPrefix); }

BYTE* ElementAt(SAFEARRAY* array, ULONG flat) { return static_cast<BYTE*>(array->pvData) + flat * array->cbElements; }

// Releases what elements [from, to) own and zeroes them.
void ReleaseElements(SAFEARRAY* array, ULONG from, ULONG to)
{
    const VARTYPE type = TypeOf(array);
    for (ULONG i = from; i < to; ++i) {
        BYTE* at = ElementAt(array, i);
        if (type == VT_BSTR) {
            // Pointers are moved in and out of slots with memcpy, since the data block is only raw
            // bytes.
            BSTR text = nullptr;
            std::memcpy(&text, at, sizeof text);
            SysFreeString(text);
        } else if (type == VT_UNKNOWN || type == VT_DISPATCH) {
            IUnknown* object = nullptr;
            std::memcpy(&object, at, sizeof object);
            if (object != nullptr) object->Release();
        } else if (type == VT_VARIANT) {
            VariantClear(reinterpret_cast<VARIANT*>(at));
        }
        // Leaves the slot as a null pointer or an empty VARIANT, so a second release of the same
        // slot does nothing.
        std::memset(at, 0, array->cbElements);
    }
}

// The flat position of an index vector (first dimension first and fastest), or false when an index
// lies outside its dimension.
bool FlatIndex(SAFEARRAY* array, const LONG* indices, ULONG& flat)
{
    // Each dimension's stride is the product of the sizes before it. With 3 elements from 1 in the
    // first dimension and 4 from 0 in the second, indices {2, 3} give 1 + 3 * 3 = 10 out of 12
    // slots.
    std::uint64_t position = 0;
    std::uint64_t stride = 1;
    for (UINT dim = 1; dim <= array->cDims; ++dim) {
        const SAFEARRAYBOUND& bound = BoundOf(array, dim);
        // Widened before subtracting, as an index far from a negative lower bound could overflow a
        // LONG. An empty dimension refuses every index.
        const std::int64_t offset = static_cast<std::int64_t>(indices[dim - 1]) - bound.lLbound;
        if (offset < 0 || offset >= static_cast<std::int64_t>(bound.cElements)) return false;
        position += static_cast<std::uint64_t>(offset) * stride;
        stride *= bound.cElements;
    }
    flat = static_cast<ULONG>(position);
    return true;
}

// Copies one element's value from `from` (an element slot or the caller's data) into `to`.
HRESULT CopyElement(VARTYPE type, ULONG size, BYTE* to, const void* from)
{
    if (type == VT_BSTR) {
        BSTR text = nullptr;
        std::memcpy(&text, from, sizeof text);
        BSTR copy = nullptr;
        // The duplicate is made before the old string is freed. A failed allocation therefore
        // leaves the slot unchanged, and copying a slot onto itself doesn't read freed memory.
        if (text != nullptr && (copy = SysAllocStringLen(text, SysStringLen(text))) == nullptr) return E_OUTOFMEMORY;
        BSTR old = nullptr;
        std::memcpy(&old, to, sizeof old);
        SysFreeString(old);
        std::memcpy(to, &copy, sizeof copy);
    } else if (type == VT_UNKNOWN || type == VT_DISPATCH) {
        IUnknown* object = nullptr;
        std::memcpy(&object, from, sizeof object);
        // The new reference is taken before the old one is dropped; if both are the same object,
        // the opposite order could destroy it in between.
        if (object != nullptr) object->AddRef();
        IUnknown* old = nullptr;
        std::memcpy(&old, to, sizeof old);
        if (old != nullptr) old->Release();
        std::memcpy(to, &object, sizeof object);
    } else if (type == VT_VARIANT) {
        return VariantCopy(reinterpret_cast<VARIANT*>(to), static_cast<const VARIANT*>(from));
    } else {
        std::memcpy(to, from, size);
    }
    return S_OK;
}

}  // namespace

// Stops at the first zero character. Text with embedded zeros has to go through SysAllocStringLen
// with an explicit length.
BSTR SysAllocString(const OLECHAR* text)
{
    if (text == nullptr) return nullptr;
    UINT length = 0;
    while (text[length] != 0) ++length;
    return SysAllocStringLen(text, length);
}

// Lays out a byte count, the characters and a terminator in one block, and returns a pointer to
// the characters. With a two-byte OLECHAR, "abc" takes 4 + 6 + 2 = 12 bytes and the prefix holds
// 6. The count leaves out the terminator.
BSTR SysAllocStringLen(const OLECHAR* text, UINT length)
{
    const std::uint64_t bytes = static_cast<std::uint64_t>(length) * sizeof(OLECHAR);
    // Keeps the whole block, prefix and terminator included, within 32 bits, so the cast for the
    // stored count loses nothing.
    if (bytes > std::numeric_limits<std::uint32_t>::max() - kBstrPrefix - sizeof(OLECHAR)) return nullptr;
    auto* block = static_cast<BYTE*>(std::malloc(kBstrPrefix + bytes + sizeof(OLECHAR)));
    if (block == nullptr) return nullptr;
    const auto byteCount = static_cast<std::uint32_t>(bytes);
    std::memcpy(block, &byteCount, sizeof byteCount);
    auto* chars = reinterpret_cast<OLECHAR*>(block + kBstrPrefix);
    // A null source asks for a zero-filled buffer of the given length, which the caller can write
    // into.
    if (text != nullptr) {
        std::memcpy(chars, text, bytes);
    } else {
        std::memset(chars, 0, bytes);
    }
    chars[length] = 0;
    return chars;
}

// Takes the pointer to the characters and steps back to the start of the block, so anything not
// allocated by the functions above must not be passed in.
void SysFreeString(BSTR text)
{
    if (text != nullptr) std::free(reinterpret_cast<BYTE*>(text) - kBstrPrefix);
}

// Reads the stored count instead of scanning, so embedded zeros are included. A null BSTR counts
// as an empty string.
UINT SysStringByteLen(BSTR text)
{
    if (text == nullptr) return 0;
    std::uint32_t bytes = 0;
    std::memcpy(&bytes, reinterpret_cast<BYTE*>(text) - kBstrPrefix, sizeof bytes);
    return bytes;
}

UINT SysStringLen(BSTR text) { return SysStringByteLen(text) / sizeof(OLECHAR); }

void VariantInit(VARIANTARG* value)
{
    if (value == nullptr) return;
    std::memset(value, 0, sizeof *value);
    value->vt = VT_EMPTY;
}

// Releases what the value owns and leaves it VT_EMPTY. On failure the value is untouched. The type
// tag is read first, so the VARIANT must have been initialised.
HRESULT VariantClear(VARIANTARG* value)
{
    if (value == nullptr) return E_INVALIDARG;
    if (!IsVariantType(value->vt)) return DISP_E_BADVARTYPE;
    // A by-reference value points at storage belonging to someone else, so only the pointer is
    // forgotten and the target stays as it is.
    if ((value->vt & VT_BYREF) == 0) {
        if (value->vt & VT_ARRAY) {
            if (value->parray != nullptr) {
                // Fails while the array is locked; returning before VariantInit keeps the VARIANT
                // as the array's owner, so it can be cleared again after unlocking.
                const HRESULT hr = SafeArrayDestroy(value->parray);
                if (FAILED(hr)) return hr;
            }
        } else if (value->vt == VT_BSTR) {
            SysFreeString(value->bstrVal);
        } else if (value->vt == VT_UNKNOWN || value->vt == VT_DISPATCH) {
            if (value->punkVal != nullptr) value->punkVal->Release();
        }
    }
    VariantInit(value);
    return S_OK;
}

HRESULT VariantCopy(VARIANTARG* target, const VARIANTARG* source)
{
    if (target == nullptr || source == nullptr) return E_INVALIDARG;
    // Without this, clearing the target below would also release the source's value.
    if (target == source) return S_OK;
    if (!IsVariantType(source->vt)) return DISP_E_BADVARTYPE;
    // Made complete before the target is cleared, so a failed copy leaves the target as it was.
    VARIANT copy;
    // The bitwise copy is already complete for numbers, by-reference values and null pointers. The
    // branches below replace or add a reference for what the source owns.
    std::memcpy(&copy, source, sizeof copy);
    if ((source->vt & VT_BYREF) == 0) {
        if (source->vt & VT_ARRAY) {
            if (source->parray != nullptr) {
                const HRESULT hr = SafeArrayCopy(source->parray, &copy.parray);
                if (FAILED(hr)) return hr;
            }
        } else if (source->vt == VT_BSTR) {
            if (source->bstrVal != nullptr) {
                copy.bstrVal = SysAllocStringLen(source->bstrVal, SysStringLen(source->bstrVal));
                if (copy.bstrVal == nullptr) return E_OUTOFMEMORY;
            }
        } else if ((source->vt == VT_UNKNOWN || source->vt == VT_DISPATCH) && source->punkVal != nullptr) {
            // Before the target lets go of its value, which may be this very object.
            source->punkVal->AddRef();
        }
    }
    // The target must hold a valid VARIANT. This fails if its type is not a valid one or if it
    // holds a locked array, and the duplicate is then released again.
    const HRESULT hr = VariantClear(target);
    if (FAILED(hr)) {
        VariantClear(&copy);
        return hr;
    }
    // Ownership of the duplicate passes to the target here, so `copy` must not be cleared
    // afterwards.
    std::memcpy(target, &copy, sizeof copy);
    return S_OK;
}

SAFEARRAY* SafeArrayCreate(VARTYPE type, UINT dims, SAFEARRAYBOUND* bounds)
{
    // The dimension count is stored in a USHORT, hence the upper limit.
    if (!IsElementType(type) || dims == 0 || dims > 0xFFFF || bounds == nullptr) return nullptr;
    SAFEARRAY* array = AllocateDescriptor(type, dims);
    if (array == nullptr) return nullptr;
    // The caller lists bounds from the first dimension; BoundOf turns them round for storage. For
    // two dimensions, bounds[0] lands in rgsabound[1].
    for (UINT dim = 1; dim <= dims; ++dim) BoundOf(array, dim) = bounds[dim - 1];
    ULONG total = 0;
    if (!TotalElements(array, total)) {
        FreeDescriptor(array);
        return nullptr;
    }
    // Zeroed memory makes each slot a valid null pointer, empty VARIANT or zero number, which
    // CopyElement and ReleaseElements rely on. An array without elements still gets a block, so
    // null can only mean that memory ran out.
    array->pvData = std::calloc(total == 0 ? 1 : total, array->cbElements);
    if (array->pvData == nullptr) {
        FreeDescriptor(array);
        return nullptr;
    }
    return array;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE type, LONG lowerBound, ULONG elements)
{
    SAFEARRAYBOUND bound{elements, lowerBound};
    return SafeArrayCreate(type, 1, &bound);
}

HRESULT SafeArrayDestroy(SAFEARRAY* array)
{
    if (array == nullptr) return S_OK;
    // Someone may still hold a pointer from SafeArrayAccessData, so every lock has to be undone
    // before the array can go.
    if (array->cLocks > 0) return DISP_E_ARRAYISLOCKED;
    ULONG total = 0;
    if (TotalElements(array, total)) ReleaseElements(array, 0, total);
    std::free(array->pvData);
    FreeDescriptor(array);
    return S_OK;
}

// Makes a deep copy: strings, nested arrays and VARIANTs are duplicated, while interface pointers
// gain a reference. The source may be locked; the copy starts with no locks. A null source
// succeeds and yields null.
HRESULT SafeArrayCopy(SAFEARRAY* source, SAFEARRAY** copy)
{
    if (copy == nullptr) return E_INVALIDARG;
    *copy = nullptr;
    if (source == nullptr) return S_OK;
    std::vector<SAFEARRAYBOUND> bounds(source->cDims);
    // Back to first-dimension-first order, as SafeArrayCreate expects.
    for (UINT dim = 1; dim <= source->cDims; ++dim) bounds[dim - 1] = BoundOf(source, dim);
    SAFEARRAY* made = SafeArrayCreate(TypeOf(source), source->cDims, bounds.data());
    if (made == nullptr) return E_OUTOFMEMORY;
    ULONG total = 0;
    TotalElements(source, total);
    // Both arrays have the same bounds, so equal flat positions mean equal indices and no index
    // vector is needed.
    for (ULONG i = 0; i < total; ++i) {
        const HRESULT hr = CopyElement(TypeOf(source), source->cbElements, ElementAt(made, i), ElementAt(source, i));
        if (FAILED(hr)) {
            // Slots not reached yet are still zero, so a partly filled copy can be destroyed in
            // the normal way.
            SafeArrayDestroy(made);
            return hr;
        }
    }
    *copy = made;
    return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* array) { return array == nullptr ? 0 : array->cDims; }

UINT SafeArrayGetElemsize(SAFEARRAY* array) { return array == nullptr ? 0 : array->cbElements; }

HRESULT SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* type)
{
    if (array == nullptr || type == nullptr) return E_INVALIDARG;
    *type = TypeOf(array);
    return S_OK;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* array, UINT dim, LONG* bound)
{
    if (array == nullptr || bound == nullptr) return E_INVALIDARG;
    if (dim < 1 || dim > array->cDims) return DISP_E_BADINDEX;
    *bound = BoundOf(array, dim).lLbound;
    return S_OK;
}

// The upper bound is inclusive: 5 elements from 1 give 5. An empty dimension gives one less than
// its lower bound, such as -1 when it starts at 0.
HRESULT SafeArrayGetUBound(SAFEARRAY* array, UINT dim, LONG* bound)
{
    if (array == nullptr || bound == nullptr) return E_INVALIDARG;
    if (dim < 1 || dim > array->cDims) return DISP_E_BADINDEX;
    const SAFEARRAYBOUND& b = BoundOf(array, dim);
    *bound = static_cast<LONG>(static_cast<std::int64_t>(b.lLbound) + b.cElements - 1);
    return S_OK;
}

// Hands the caller a copy of its own to release. For a VARIANT, `value` must already be
// initialised, since VariantCopy clears it first; for other types the old content of `value` is
// overwritten without being released.
HRESULT SafeArrayGetElement(SAFEARRAY* array, LONG* indices, void* value)
{
    if (array == nullptr || indices == nullptr || value == nullptr) return E_INVALIDARG;
    ULONG flat = 0;
    if (!FlatIndex(array, indices, flat)) return DISP_E_BADINDEX;
    const VARTYPE type = TypeOf(array);
    const BYTE* at = ElementAt(array, flat);
    // Held during the copy so that the array can't be destroyed or resized by code that runs
    // meanwhile, such as an object's AddRef.
    ++array->cLocks;
    HRESULT hr = S_OK;
    if (type == VT_BSTR) {
        BSTR text = nullptr;
        std::memcpy(&text, at, sizeof text);
        BSTR copy = nullptr;
        if (text != nullptr && (copy = SysAllocStringLen(text, SysStringLen(text))) == nullptr) hr = E_OUTOFMEMORY;
        if (SUCCEEDED(hr)) std::memcpy(value, &copy, sizeof copy);
    } else if (type == VT_UNKNOWN || type == VT_DISPATCH) {
        IUnknown* object = nullptr;
        std::memcpy(&object, at, sizeof object);
        if (object != nullptr) object->AddRef();
        std::memcpy(value, &object, sizeof object);
    } else if (type == VT_VARIANT) {
        hr = VariantCopy(static_cast<VARIANT*>(value), reinterpret_cast<const VARIANT*>(at));
    } else {
        std::memcpy(value, at, array->cbElements);
    }
    --array->cLocks;
    return hr;
}

// Stores a copy, so the caller keeps ownership of what it passed. Existing locks don't prevent
// this.
HRESULT SafeArrayPutElement(SAFEARRAY* array, LONG* indices, void* value)
{
    if (array == nullptr || indices == nullptr) return E_INVALIDARG;
    const VARTYPE type = TypeOf(array);
    // For these types `value` is the BSTR or interface pointer itself, not the address of one.
    // Null is then a legitimate value to store, and CopyElement is given &value so that it finds
    // the pointer where it expects a slot.
    const bool pointerItself = type == VT_BSTR || type == VT_UNKNOWN || type == VT_DISPATCH;
    if (value == nullptr && !pointerItself) return E_INVALIDARG;
    ULONG flat = 0;
    if (!FlatIndex(array, indices, flat)) return DISP_E_BADINDEX;
    ++array->cLocks;
    const HRESULT hr = pointerItself ? CopyElement(type, array->cbElements, ElementAt(array, flat), &value)
                                     : CopyElement(type, array->cbElements, ElementAt(array, flat), value);
    --array->cLocks;
    return hr;
}

// Changes only the last dimension. Its stride is the largest, so existing elements keep their flat
// positions and the data can be moved as one run. Growing a 3 by 2 array to 3 by 4 keeps slots 0
// to 5 and adds zeroed slots 6 to 11.
HRESULT SafeArrayRedim(SAFEARRAY* array, SAFEARRAYBOUND* lastBound)
{
    if (array == nullptr || lastBound == nullptr || array->cDims == 0) return E_INVALIDARG;
    if (array->cLocks > 0) return DISP_E_ARRAYISLOCKED;
    ULONG oldTotal = 0;
    if (!TotalElements(array, oldTotal)) return E_UNEXPECTED;
    // The last dimension is stored first. The old bound is kept so that both failure paths below
    // can restore it, leaving the array as it was.
    const SAFEARRAYBOUND kept = array->rgsabound[0];
    array->rgsabound[0] = *lastBound;
    ULONG newTotal = 0;
    if (!TotalElements(array, newTotal)) {
        array->rgsabound[0] = kept;
        return E_OUTOFMEMORY;
    }
    void* data = std::calloc(newTotal == 0 ? 1 : newTotal, array->cbElements);
    if (data == nullptr) {
        array->rgsabound[0] = kept;
        return E_OUTOFMEMORY;
    }
    // Must come after the new block is secured, as it can't be undone, and before pvData changes,
    // because it works on the old block.
    if (newTotal < oldTotal) ReleaseElements(array, newTotal, oldTotal);
    // Surviving elements move bitwise, so their strings and references change blocks without being
    // copied. The old block is then freed without releasing them.
    std::memcpy(data, array->pvData, static_cast<std::size_t>(std::min(oldTotal, newTotal)) * array->cbElements);
    std::free(array->pvData);
    array->pvData = data;
    return S_OK;
}

// Locks are counted, and each needs its own unlock. While the count is above zero,
// SafeArrayDestroy and SafeArrayRedim refuse to run.
HRESULT SafeArrayLock(SAFEARRAY* array)
{
    if (array == nullptr) return E_INVALIDARG;
    ++array->cLocks;
    return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* array)
{
    if (array == nullptr) return E_INVALIDARG;
    // An unlock without a matching lock is refused, so the count can't drop below zero.
    if (array->cLocks == 0) return E_UNEXPECTED;
    --array->cLocks;
    return S_OK;
}

// The lock keeps the returned pointer valid, because resizing would free the block it points to.
// The elements lie with the first dimension varying fastest, and they still belong to the array.
// Pair each successful call with SafeArrayUnaccessData.
HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data)
{
    if (array == nullptr || data == nullptr) return E_INVALIDARG;
    ++array->cLocks;
    *data = array->pvData;
    return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* array) { return SafeArrayUnlock(array); }
