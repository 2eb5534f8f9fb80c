// Owning holder of one object; copies share it and the last one deletes it (through the object's
// virtual destructor where it has one).
#pragma once

#include "foundation/common/ChainHolder.h"

namespace Orvalis::System::Types {

template <typename T>
struct ObjectRelease {
    static T* Empty() noexcept { return nullptr; }
    static void Release(T* object) noexcept { delete object; }
};

template <typename T>
class CClassPtr : public CChainHolder<T*, ObjectRelease<T>> {
    using Base = CChainHolder<T*, ObjectRelease<T>>;

public:
    CClassPtr() noexcept = default;
    // Takes over an object made with `new`.
    explicit CClassPtr(T* object) noexcept : Base(object) {}
    CClassPtr& operator=(T* object) noexcept
    {
        this->Reset(object);
        return *this;
    }

    operator T*() const noexcept { return this->Get(); }
    T* operator->() const noexcept { return this->Get(); }
    T& operator*() const noexcept { return *this->Get(); }
};

}  // namespace Orvalis::System::Types
