#include "foundation/files/AdvancedMemFile.h"

#include "foundation/log/DebugLog.h"

namespace {

// The buffer of another memory file, read without moving its position. A derived class may name the
// protected member, and the member pointer it gets then reads it from any memory file.
struct CMemFileBuffer : CMemFile {
    static const BYTE* Of(const CMemFile& file)
    {
        constexpr BYTE* CMemFile::*buffer = &CMemFileBuffer::m_lpBuffer;
        return file.*buffer;
    }
};

}  // namespace

CAdvMemFile& CAdvMemFile::operator=(const CMemFile& source)
{
    if (&source == this) return *this;
    if (m_lpBuffer != nullptr) Close();
    const ULONGLONG length = source.GetLength();
    const BYTE* bytes = CMemFileBuffer::Of(source);
    if (bytes == nullptr || length == 0) return *this;

    BYTE* copy = length <= static_cast<ULONGLONG>(static_cast<SIZE_T>(-1)) ? Alloc(static_cast<SIZE_T>(length)) : nullptr;
    if (copy == nullptr) {
        QV_TRACE(1, "CAdvMemFile::operator =", "Allocation of %u bytes failed.", static_cast<UINT>(length));
        AfxThrowMemoryException();
    }
    Memcpy(copy, bytes, static_cast<SIZE_T>(length));
    m_lpBuffer = copy;
    m_nBufferSize = static_cast<SIZE_T>(length);
    m_nFileSize = static_cast<SIZE_T>(length);
    m_nPosition = 0;
    m_nGrowBytes = 0;
    m_bAutoDelete = TRUE;
    return *this;
}
