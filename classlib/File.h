// The framework's file: a Windows file handle with member functions that throw CFileException on
// failure. CMemFile and the later socket and archive files derive from it and replace the virtuals.
#pragma once

#include "classlib/Exceptions.h"
#include "classlib/Object.h"
#include "classlib/String.h"
#include "platform/WinTypes.h"

class CFile : public CObject {
public:
    enum OpenFlags : UINT {
        modeRead = 0x0000,
        modeWrite = 0x0001,
        modeReadWrite = 0x0002,
        shareCompat = 0x0000,
        shareExclusive = 0x0010,
        shareDenyWrite = 0x0020,
        shareDenyRead = 0x0030,
        shareDenyNone = 0x0040,
        modeNoInherit = 0x0080,
        modeCreate = 0x1000,
        modeNoTruncate = 0x2000,
        typeText = 0x4000,
        typeBinary = 0x8000,
    };
    enum SeekPosition : UINT { begin = 0, current = 1, end = 2 };

    static HANDLE const hFileNull;

    CFile();
    // Wraps a handle the caller keeps owning.
    explicit CFile(HANDLE file);
    // Opens or throws CFileException.
    CFile(LPCWSTR fileName, UINT openFlags);
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;
    // Closes a file this object opened; failures are ignored.
    ~CFile() override;

    // modeCreate empties an existing file unless modeNoTruncate is given. FALSE on failure, with the
    // cause in `error` when one is passed.
    virtual BOOL Open(LPCWSTR fileName, UINT openFlags, CFileException* error = nullptr);

    virtual ULONGLONG GetPosition() const;
    // Returns the new position; a position before the start throws badSeek.
    virtual ULONGLONG Seek(LONGLONG offset, UINT from);
    void SeekToBegin() { Seek(0, begin); }
    ULONGLONG SeekToEnd() { return Seek(0, end); }
    virtual void SetLength(ULONGLONG newLength);
    virtual ULONGLONG GetLength() const;
    // Bytes read; 0 at the end.
    virtual UINT Read(void* buffer, UINT count);
    // All bytes or an exception.
    virtual void Write(const void* buffer, UINT count);
    virtual void Flush();
    virtual void Close();
    // Closes without reporting failures.
    virtual void Abort();

    virtual CString GetFilePath() const { return m_strFileName; }
    operator HANDLE() const { return m_hFile; }

    HANDLE m_hFile;

protected:
    [[noreturn]] void ThrowLastError() const;

    BOOL m_bCloseOnDelete;
    CString m_strFileName;
};
