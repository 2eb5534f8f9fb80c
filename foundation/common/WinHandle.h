// Owning holder of a handle together with the function that closes it (a registry key, a kernel
// handle, a printer, a device context). Copies share the handle; the last one closes it.
#pragma once

#include <cstdint>
#include <type_traits>

#include "foundation/common/ChainHolder.h"

template <typename H, auto Closer>
struct HandleRelease {
    static H Empty() noexcept
    {
        if constexpr (std::is_pointer_v<H>) {
            return reinterpret_cast<H>(static_cast<std::intptr_t>(-1));
        } else {
            return static_cast<H>(-1);
        }
    }
    // 0 and -1 are what failed opens leave behind, so a holder of one is destroyed without a call.
    // The closer's result is of no use here: there is nobody left to tell.
    static void Release(H handle) noexcept
    {
        if (handle == H{} || handle == Empty()) return;
        static_cast<void>(Closer(handle));
    }
};

template <typename H, auto Closer>
class CWinHandle : public Orvalis::System::Types::CChainHolder<H, HandleRelease<H, Closer>> {
    using Base = Orvalis::System::Types::CChainHolder<H, HandleRelease<H, Closer>>;

public:
    CWinHandle() noexcept = default;
    explicit CWinHandle(H handle) noexcept : Base(handle) {}
    CWinHandle& operator=(H handle) noexcept
    {
        this->Reset(handle);
        return *this;
    }

    operator H() const noexcept { return this->Get(); }
};
