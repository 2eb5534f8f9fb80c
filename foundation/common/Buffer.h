// A sized buffer of bytes, characters or wide characters. Copies share one allocation through the
// storage holder's chain, and each copy keeps its own size and capacity. Sizes and capacities count
// elements, not bytes.
#pragma once

#include <algorithm>
#include <new>

#include "foundation/common/ArrayPtr.h"
#include "platform/WinTypes.h"

namespace Orvalis::System::Types {

template <typename T>
class CBuffer {
public:
    CBuffer() = default;
    CBuffer(const CBuffer&) = default;
    CBuffer& operator=(const CBuffer&) = default;
    virtual ~CBuffer() { Free(); }

    // Makes room for `count` zeroed elements; nothing of the previous contents is kept. Within the
    // capacity the storage is reused and zeroed as a whole, so every copy sharing it sees the zeros;
    // beyond it a new allocation is made and the old one is let go. A failed allocation leaves an
    // empty buffer and is reported, never thrown.
    bool Allocate(DWORD count)
    {
        if (count == 0) return false;
        if (count <= m_capacity) {
            std::fill_n(m_storage.Get(), m_capacity, T{});
            m_size = count;
            return true;
        }
        Free();
        T* const storage = new (std::nothrow) T[count]();
        if (storage == nullptr) return false;
        m_storage = storage;
        m_size = count;
        m_capacity = count;
        return true;
    }

    // Lets go of the storage; the last buffer sharing it frees it.
    void Free()
    {
        m_storage = nullptr;
        m_size = 0;
        m_capacity = 0;
    }

    T* GetData() const { return m_storage.Get(); }
    DWORD GetSize() const { return m_size; }
    DWORD GetCapacity() const { return m_capacity; }

private:
    CArrayPtr<T> m_storage;
    DWORD m_size = 0;
    DWORD m_capacity = 0;
};

}  // namespace Orvalis::System::Types
