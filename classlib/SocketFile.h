// A file over a connected blocking socket, for archives that read and write a peer. Only reading,
// writing and closing mean anything; the operations of a seekable file throw
// CFileException::genericException. Failures throw CFileException (genericException) with the
// socket's error number.
#pragma once

#include "classlib/File.h"
#include "classlib/Socket.h"

class CSocketFile : public CFile {
public:
    // The socket stays the caller's. Archive-compatible reads return what one receive gives (the
    // archive asks again for the rest); otherwise a read waits for all bytes or the end of the stream.
    explicit CSocketFile(CSocket* socket, BOOL archiveCompatible = TRUE);
    ~CSocketFile() override;

    BOOL Open(LPCWSTR fileName, UINT openFlags, CFileException* error = nullptr) override;
    ULONGLONG GetPosition() const override;
    ULONGLONG Seek(LONGLONG offset, UINT from) override;
    void SetLength(ULONGLONG newLength) override;
    ULONGLONG GetLength() const override;
    UINT Read(void* buffer, UINT count) override;
    void Write(const void* buffer, UINT count) override;
    void Flush() override;
    // Leaves the socket open: it belongs to the caller.
    void Close() override;
    void Abort() override;

    CSocket* m_pSocket;
    BOOL m_bArchiveCompatible;

private:
    [[noreturn]] void ThrowSocketError() const;
};
