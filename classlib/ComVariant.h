// CComVariant: a VARIANT that owns its value (the framework's automation value). It is a VARIANT,
// so every VARIANT call takes it; destruction clears it.
#pragma once

#include <cstring>

#include "platform/Ole.h"

class CComVariant : public VARIANT {
public:
    CComVariant() noexcept { VariantInit(this); }
    // A copy that fails leaves VT_ERROR with the failure code, as the framework does.
    CComVariant(const VARIANT& source) noexcept
    {
        VariantInit(this);
        InternalCopy(&source);
    }
    CComVariant(const CComVariant& source) noexcept : CComVariant(static_cast<const VARIANT&>(source)) {}
    CComVariant& operator=(const CComVariant& source) noexcept
    {
        if (this != &source) InternalCopy(&source);
        return *this;
    }
    CComVariant& operator=(const VARIANT& source) noexcept
    {
        if (static_cast<const VARIANT*>(this) != &source) InternalCopy(&source);
        return *this;
    }
    ~CComVariant() { Clear(); }

    HRESULT Clear() noexcept { return VariantClear(this); }
    HRESULT Copy(const VARIANT* source) noexcept { return VariantCopy(this, source); }
    // Takes over the source's value; the source is left VT_EMPTY.
    HRESULT Attach(VARIANT* source) noexcept
    {
        if (source == nullptr) return E_INVALIDARG;
        const HRESULT hr = Clear();
        if (FAILED(hr)) return hr;
        std::memcpy(static_cast<VARIANT*>(this), source, sizeof(VARIANT));
        source->vt = VT_EMPTY;
        return S_OK;
    }
    // Hands the value over to the target, which is cleared first; this one is left VT_EMPTY.
    HRESULT Detach(VARIANT* target) noexcept
    {
        if (target == nullptr) return E_POINTER;
        const HRESULT hr = VariantClear(target);
        if (FAILED(hr)) return hr;
        std::memcpy(target, static_cast<VARIANT*>(this), sizeof(VARIANT));
        vt = VT_EMPTY;
        return S_OK;
    }
    // Converts the source (this value when null) into this one.
    HRESULT ChangeType(VARTYPE type, const VARIANT* source = nullptr) noexcept
    {
        return VariantChangeType(this, source == nullptr ? this : source, 0, type);
    }

private:
    void InternalCopy(const VARIANT* source) noexcept
    {
        const HRESULT hr = Copy(source);
        if (FAILED(hr)) {
            vt = VT_ERROR;
            scode = hr;
        }
    }
};
