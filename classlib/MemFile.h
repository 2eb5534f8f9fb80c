// The framework's memory file: a growable buffer read and written like a file. The buffer comes from
// the allocator functions (malloc, realloc, free and memcpy unless a derived class replaces them), so
// a buffer handed out by Detach is released with std::free. A derived class that replaces the
// allocator closes the file in its own destructor, since this one can only call its own Free.
#pragma once

#include "classlib/File.h"

class CMemFile : public CFile {
public:
    enum BufferCommand : UINT { bufferRead, bufferWrite, bufferCommit, bufferCheck };
    enum BufferFlags : UINT { bufferDirect = 0x01, bufferBlocking = 0x02 };

    // The buffer grows in steps of `growBytes` and belongs to the file.
    explicit CMemFile(UINT growBytes = 1024);
    // As Attach.
    CMemFile(BYTE* buffer, UINT bufferSize, UINT growBytes = 0);
    ~CMemFile() override;

    // Works on the caller's buffer, which the file does not free. With growBytes 0 the buffer cannot
    // grow and the file's length is the whole buffer; otherwise the file starts empty and grows into
    // a buffer of its own allocator (the caller's bytes are copied there and the caller's buffer is
    // left alone).
    void Attach(BYTE* buffer, UINT bufferSize, UINT growBytes = 0);
    // Hands the buffer to the caller and leaves the file empty.
    BYTE* Detach();

    // A memory file is not opened by name.
    BOOL Open(LPCWSTR fileName, UINT openFlags, CFileException* error = nullptr) override;
    ULONGLONG GetPosition() const override;
    // May move past the end: the next write fills the gap with zeros.
    ULONGLONG Seek(LONGLONG offset, UINT from) override;
    // New bytes read as zeros. Growing a buffer that cannot grow, or an allocation failure, throws
    // CMemoryException.
    void SetLength(ULONGLONG newLength) override;
    ULONGLONG GetLength() const override;
    UINT Read(void* buffer, UINT count) override;
    void Write(const void* buffer, UINT count) override;
    void Flush() override;
    // Frees the buffer when the file owns it; sizes, position and growth step become 0.
    void Close() override;
    void Abort() override;

    // Direct access to the buffer for archives. bufferCheck answers bufferDirect. bufferRead hands out
    // up to `count` bytes from the position (-1: to the end of the buffer) and moves past them;
    // bufferWrite makes room for `count` bytes; bufferCommit moves the position `count` bytes on after
    // a direct write.
    virtual UINT GetBufferPtr(UINT command, UINT count = 0, void** bufferStart = nullptr, void** bufferMax = nullptr);

protected:
    virtual BYTE* Alloc(SIZE_T bytes);
    virtual BYTE* Realloc(BYTE* memory, SIZE_T bytes);
    virtual BYTE* Memcpy(BYTE* target, const BYTE* source, SIZE_T count);
    virtual void Free(BYTE* memory);
    // Makes the buffer hold at least `newLength` bytes, in steps of the growth step.
    virtual void GrowFile(SIZE_T newLength);

    SIZE_T m_nGrowBytes;
    SIZE_T m_nPosition;
    SIZE_T m_nBufferSize;
    SIZE_T m_nFileSize;
    BYTE* m_lpBuffer;
    BOOL m_bAutoDelete;

private:
    // Zeros the bytes between the end of the data and `upTo` (after a seek or growth past the end).
    void ZeroGap(SIZE_T upTo);
};
