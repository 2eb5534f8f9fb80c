/*
 * Keeps a file's contents in one heap or caller-supplied block, with a position, a data length and
 * a buffer size as shared state. Write, SetLength and the direct-access path make room through
 * GrowFile first, then clear unused bytes with ZeroGap, and only then move the length. The
 * position may lie beyond the length, but data never counts as present until the length covers it.
 * Ownership follows m_bAutoDelete: Attach clears it and a successful GrowFile sets it.
 */
#include "classlib/MemFile.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/Error.h"

CMemFile::CMemFile(UINT growBytes)
    : m_nGrowBytes(growBytes), m_nPosition(0), m_nBufferSize(0), m_nFileSize(0), m_lpBuffer(nullptr), m_bAutoDelete(TRUE)
{
}

CMemFile::CMemFile(BYTE* buffer, UINT bufferSize, UINT growBytes) : CMemFile(growBytes)
{
    Attach(buffer, bufferSize, growBytes);
}

CMemFile::~CMemFile()
{
    if (m_lpBuffer != nullptr && m_bAutoDelete) Free(m_lpBuffer);
    m_lpBuffer = nullptr;
}

void CMemFile::Attach(BYTE* buffer, UINT bufferSize, UINT growBytes)
{
    // Close has to come first: it still needs the old m_bAutoDelete to decide whether the previous
    // block is freed, and it zeroes the fields that are filled in below.
    Close();
    m_lpBuffer = buffer;
    m_nBufferSize = buffer != nullptr ? bufferSize : 0;
    m_nGrowBytes = growBytes;
    m_nFileSize = growBytes == 0 ? m_nBufferSize : 0;
    m_nPosition = 0;
    m_bAutoDelete = FALSE;
}

BYTE* CMemFile::Detach()
{
    // The growth step survives, unlike in Close, so a later write can start a fresh block. Once
    // detached, the block is no longer freed by this object.
    BYTE* buffer = m_lpBuffer;
    m_lpBuffer = nullptr;
    m_nFileSize = 0;
    m_nBufferSize = 0;
    m_nPosition = 0;
    return buffer;
}

BOOL CMemFile::Open(LPCWSTR, UINT, CFileException* error)
{
    if (error != nullptr) error->Set(CFileException::genericException, static_cast<LONG>(ERROR_NOT_SUPPORTED), nullptr);
    return FALSE;
}

ULONGLONG CMemFile::GetPosition() const { return m_nPosition; }

ULONGLONG CMemFile::Seek(LONGLONG offset, UINT from)
{
    LONGLONG base = 0;
    switch (from) {
    case begin: base = 0; break;
    case current: base = static_cast<LONGLONG>(m_nPosition); break;
    case end: base = static_cast<LONGLONG>(m_nFileSize); break;
    default: AfxThrowFileException(CFileException::badSeek, static_cast<LONG>(ERROR_INVALID_PARAMETER), m_strFileName);
    }
    // Both range tests avoid overflow by checking before the sum is used. With a length of 10, an
    // offset of -11 from the end gives -1 and throws, while +5 gives position 15, which is
    // accepted without changing the length.
    if ((offset < 0 && base + offset < 0) ||
        (offset > 0 && offset > std::numeric_limits<LONGLONG>::max() - base)) {
        AfxThrowFileException(CFileException::badSeek, static_cast<LONG>(ERROR_NEGATIVE_SEEK), m_strFileName);
    }
    m_nPosition = static_cast<SIZE_T>(base + offset);
    return m_nPosition;
}

void CMemFile::ZeroGap(SIZE_T upTo)
{
    if (upTo > m_nFileSize) std::memset(m_lpBuffer + m_nFileSize, 0, upTo - m_nFileSize);
}

void CMemFile::SetLength(ULONGLONG newLength)
{
    if (newLength > std::numeric_limits<SIZE_T>::max()) AfxThrowMemoryException();
    const auto length = static_cast<SIZE_T>(newLength);
    // Growing must precede ZeroGap, which writes through m_lpBuffer, and ZeroGap must precede the
    // new m_nFileSize, which it uses as the start of the gap. When shrinking, ZeroGap does nothing
    // and the block keeps its size.
    if (length > m_nBufferSize) GrowFile(length);
    ZeroGap(length);
    if (length < m_nPosition) m_nPosition = length;
    m_nFileSize = length;
}

ULONGLONG CMemFile::GetLength() const { return m_nFileSize; }

UINT CMemFile::Read(void* buffer, UINT count)
{
    // This test also protects the unsigned subtraction below, which would wrap around if the
    // position were past the end.
    if (count == 0 || m_nPosition >= m_nFileSize) return 0;
    const SIZE_T n = std::min<SIZE_T>(count, m_nFileSize - m_nPosition);
    Memcpy(static_cast<BYTE*>(buffer), m_lpBuffer + m_nPosition, n);
    m_nPosition += n;
    return static_cast<UINT>(n);
}

void CMemFile::Write(const void* buffer, UINT count)
{
    if (count == 0) return;
    // The end of the write must fit in SIZE_T, otherwise the sum would wrap to a small value and
    // skip the growth.
    if (m_nPosition > std::numeric_limits<SIZE_T>::max() - count) AfxThrowMemoryException();
    const SIZE_T endOfWrite = m_nPosition + count;
    if (endOfWrite > m_nBufferSize) GrowFile(endOfWrite);
    // Matters only after a seek past the end: with length 10 and position 15, bytes 10 to 14 are
    // cleared before the data goes in at 15.
    ZeroGap(m_nPosition);
    Memcpy(m_lpBuffer + m_nPosition, static_cast<const BYTE*>(buffer), count);
    m_nPosition = endOfWrite;
    if (m_nPosition > m_nFileSize) m_nFileSize = m_nPosition;
}

void CMemFile::Flush() {}

void CMemFile::Close()
{
    m_nGrowBytes = 0;
    m_nPosition = 0;
    m_nBufferSize = 0;
    m_nFileSize = 0;
    if (m_lpBuffer != nullptr && m_bAutoDelete) Free(m_lpBuffer);
    m_lpBuffer = nullptr;
}

void CMemFile::Abort() { Close(); }

void CMemFile::GrowFile(SIZE_T newLength)
{
    if (newLength <= m_nBufferSize) return;
    // A caller's fixed buffer cannot grow.
    if (m_nGrowBytes == 0) AfxThrowMemoryException();
    // Steps are added to the current size, not rounded to multiples of the step. An attached block
    // of 100 bytes with step 64 that must hold 150 becomes 164.
    SIZE_T size = m_nBufferSize;
    while (size < newLength) {
        if (size > std::numeric_limits<SIZE_T>::max() - m_nGrowBytes) AfxThrowMemoryException();
        size += m_nGrowBytes;
    }
    BYTE* grown = nullptr;
    if (m_lpBuffer == nullptr) {
        grown = Alloc(size);
    } else if (m_bAutoDelete) {
        grown = Realloc(m_lpBuffer, size);
    } else {
        // The caller's buffer is not ours to reallocate: copy it into one of our own.
        grown = Alloc(size);
        // Only the bytes the file counts as data are carried over; what else the caller's block
        // held is not.
        if (grown != nullptr) Memcpy(grown, m_lpBuffer, m_nFileSize);
    }
    // Thrown before any member changes, so after a failure the old block, its size and its
    // ownership still match.
    if (grown == nullptr) AfxThrowMemoryException();
    m_lpBuffer = grown;
    m_nBufferSize = size;
    m_bAutoDelete = TRUE;
}

UINT CMemFile::GetBufferPtr(UINT command, UINT count, void** bufferStart, void** bufferMax)
{
    if (command == bufferCheck) return bufferDirect;
    if (command == bufferCommit) {
        // Completes a bufferWrite: until this step the length does not include the bytes written
        // directly, so data that is not committed stays outside the file.
        m_nPosition += count;
        if (m_nPosition > m_nFileSize) m_nFileSize = m_nPosition;
        return 0;
    }
    if (bufferStart == nullptr || bufferMax == nullptr) return 0;
    if (command == bufferWrite) {
        if (m_nPosition + count > m_nBufferSize) GrowFile(m_nPosition + count);
        // Clears up to the position only; the `count` bytes after it are left for the caller to
        // fill.
        ZeroGap(m_nPosition);
        *bufferStart = m_lpBuffer + m_nPosition;
        *bufferMax = m_lpBuffer + std::max<SIZE_T>(m_nBufferSize, m_nPosition + count);
        return count;
    }
    // bufferRead
    const SIZE_T available = m_nPosition < m_nFileSize ? m_nFileSize - m_nPosition : 0;
    // A count of -1 means everything up to the data length, not the buffer size. With length 10
    // and position 4, a count of 8 or -1 gives 6 bytes.
    const SIZE_T n = count == static_cast<UINT>(-1) ? available : std::min<SIZE_T>(count, available);
    *bufferStart = m_lpBuffer != nullptr ? m_lpBuffer + m_nPosition : nullptr;
    *bufferMax = m_lpBuffer != nullptr ? m_lpBuffer + m_nPosition + n : nullptr;
    m_nPosition += n;
    return static_cast<UINT>(n);
}

BYTE* CMemFile::Alloc(SIZE_T bytes) { return static_cast<BYTE*>(std::malloc(bytes)); }

BYTE* CMemFile::Realloc(BYTE* memory, SIZE_T bytes) { return static_cast<BYTE*>(std::realloc(memory, bytes)); }

BYTE* CMemFile::Memcpy(BYTE* target, const BYTE* source, SIZE_T count)
{
    // A zero count occurs when GrowFile replaces an attached block before anything was written.
    if (count == 0) return target;
    return static_cast<BYTE*>(std::memcpy(target, source, count));
}

void CMemFile::Free(BYTE* memory) { std::free(memory); }
