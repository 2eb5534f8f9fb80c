// Owning holder of an array made with array new; copies share it and the last one deletes it.
#pragma once

#include "foundation/common/ChainHolder.h"

namespace Orvalis::System::Types {

template <typename T>
struct ArrayRelease {
    static T* Empty() noexcept { return nullptr; }
    static void Release(T* array) noexcept { delete[] array; }
};

template <typename T>
class CArrayPtr : public CChainHolder<T*, ArrayRelease<T>> {
    using Base = CChainHolder<T*, ArrayRelease<T>>;

public:
    CArrayPtr() noexcept = default;
    // Takes over an array made with `new T[n]`.
    explicit CArrayPtr(T* array) noexcept : Base(array) {}
    CArrayPtr& operator=(T* array) noexcept
    {
        this->Reset(array);
        return *this;
    }

    operator T*() const noexcept { return this->Get(); }
};

}  // namespace Orvalis::System::Types
