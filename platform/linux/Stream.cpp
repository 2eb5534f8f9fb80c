/*
 * Implements IStream in memory, over a byte vector with one position shared by all holders of the
 * stream. CreateStreamOnHGlobal hands out the object with one reference, and the Release that
 * drops the last one deletes it. Reading, writing, seeking and resizing take m_lock, while the
 * reference count is atomic and needs no lock. The position may lie past the end: a read there
 * yields nothing, and a write there first fills the gap with zeros.
 */
#include "platform/Stream.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <vector>

namespace {

// Memory streams grow up to 2 GiB, the most a ULONG count of one call can address in the callers'
// arithmetic without wrapping.
constexpr ULONGLONG kMaxStreamBytes = 0x80000000ULL;

class MemoryStream final : public IStream {
public:
    HRESULT QueryInterface(REFIID, void** object) override
    {
        if (object == nullptr) return E_POINTER;
        // Every interface a caller asks this stream for is one it has: IUnknown, ISequentialStream or
        // IStream, which share one table.
        AddRef();
        *object = static_cast<IStream*>(this);
        return S_OK;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override
    {
        // Kept in a local because no member may be touched once the object has deleted itself.
        const ULONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }

    HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override
    {
        if (pv == nullptr && cb != 0) return E_POINTER;
        std::lock_guard<std::mutex> guard(m_lock);
        ULONG n = 0;
        if (m_position < m_bytes.size()) {
            // With 10 bytes stored and the position at 7, a request for 8 copies 3.
            n = static_cast<ULONG>(std::min<ULONGLONG>(cb, m_bytes.size() - m_position));
            std::memcpy(pv, m_bytes.data() + m_position, n);
            m_position += n;
        }
        // A short or empty read still returns S_OK, so a caller finds the end of the stream
        // through this count.
        if (pcbRead != nullptr) *pcbRead = n;
        return S_OK;
    }

    HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override
    {
        if (pcbWritten != nullptr) *pcbWritten = 0;
        if (pv == nullptr && cb != 0) return E_POINTER;
        std::lock_guard<std::mutex> guard(m_lock);
        // The sum cannot wrap: the position is at most 2^31 and cb is below 2^32, added in 64
        // bits.
        const ULONGLONG end = m_position + cb;
        if (end > kMaxStreamBytes) return STG_E_MEDIUMFULL;
        try {
            // Only ever grows, so overwriting the middle keeps the tail. With 4 bytes stored and
            // the position at 6, writing 2 makes the size 8, with bytes 4 and 5 zero.
            if (end > m_bytes.size()) m_bytes.resize(static_cast<std::size_t>(end), 0);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        if (cb != 0) std::memcpy(m_bytes.data() + m_position, pv, cb);
        m_position = end;
        if (pcbWritten != nullptr) *pcbWritten = cb;
        return S_OK;
    }

    HRESULT Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        LONGLONG base = 0;
        switch (dwOrigin) {
        case STREAM_SEEK_SET: base = 0; break;
        case STREAM_SEEK_CUR: base = static_cast<LONGLONG>(m_position); break;
        case STREAM_SEEK_END: base = static_cast<LONGLONG>(m_bytes.size()); break;
        default: return STG_E_INVALIDFUNCTION;
        }
        const LONGLONG move = dlibMove.QuadPart;
        // A large positive move is refused before it is added, so base + move cannot overflow.
        // With 100 bytes, STREAM_SEEK_END and -20 gives 80, while -101 is refused and leaves the
        // position alone.
        if ((move < 0 && base + move < 0) || (move > 0 && static_cast<ULONGLONG>(move) > kMaxStreamBytes) ||
            static_cast<ULONGLONG>(base + move) > kMaxStreamBytes) {
            return STG_E_INVALIDFUNCTION;
        }
        m_position = static_cast<ULONGLONG>(base + move);
        if (plibNewPosition != nullptr) plibNewPosition->QuadPart = m_position;
        return S_OK;
    }

    HRESULT SetSize(ULARGE_INTEGER libNewSize) override
    {
        if (libNewSize.QuadPart > kMaxStreamBytes) return STG_E_MEDIUMFULL;
        std::lock_guard<std::mutex> guard(m_lock);
        try {
            // The position stays where it is, even when shrinking leaves it past the end.
            m_bytes.resize(static_cast<std::size_t>(libNewSize.QuadPart), 0);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

private:
    // Private, so the stream cannot live on the stack or be deleted from outside; Release is the
    // way to end it.
    ~MemoryStream() = default;

    std::atomic<ULONG> m_refs{1};
    std::mutex m_lock;
    std::vector<BYTE> m_bytes;
    ULONGLONG m_position = 0;
};

}  // namespace

HRESULT CreateStreamOnHGlobal(HGLOBAL hGlobal, BOOL, IStream** ppstm)
{
    if (ppstm == nullptr) return E_POINTER;
    *ppstm = nullptr;
    // Only streams that allocate their own memory are supported, so an existing memory handle is
    // refused.
    if (hGlobal != nullptr) return E_INVALIDARG;
    auto* stream = new (std::nothrow) MemoryStream;
    if (stream == nullptr) return E_OUTOFMEMORY;
    *ppstm = stream;
    return S_OK;
}
