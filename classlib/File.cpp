/*
 * Wraps a Windows file handle and turns failed calls into CFileException. Open translates the
 * framework's flags into CreateFileW arguments and marks the handle as one to close on
 * destruction; a handle passed to the constructor is not marked. The other operations work on
 * m_hFile and its file position, and report failure through ThrowLastError with the name Open
 * stored. Close and Abort both return the object to the empty state, and only Close reports a
 * failure.
 */
#include "classlib/File.h"

#include "platform/Error.h"
#include "platform/File.h"
#include "platform/Sync.h"

HANDLE const CFile::hFileNull = INVALID_HANDLE_VALUE;

CFile::CFile() : m_hFile(hFileNull), m_bCloseOnDelete(FALSE) {}

CFile::CFile(HANDLE file) : m_hFile(file), m_bCloseOnDelete(FALSE) {}

CFile::CFile(LPCWSTR fileName, UINT openFlags) : CFile()
{
    CFileException error;
    // During construction this call reaches CFile::Open even when a derived class overrides it.
    if (!Open(fileName, openFlags, &error)) throw error;
}

CFile::~CFile()
{
    if (m_hFile != hFileNull && m_bCloseOnDelete) Abort();
}

// Has to be called straight after the failed call, before anything else can replace the thread's
// last error.
void CFile::ThrowLastError() const
{
    CFileException::ThrowOsError(static_cast<LONG>(GetLastError()), m_strFileName);
}

BOOL CFile::Open(LPCWSTR fileName, UINT openFlags, CFileException* error)
{
    if (m_hFile != hFileNull) Abort();
    m_strFileName = fileName;
    DWORD access = GENERIC_READ;
    // Access is a two-bit number, not separate flags. modeRead is 0 and so cannot be tested as a
    // bit; it falls to the default, GENERIC_READ.
    switch (openFlags & 3) {
    case modeWrite: access = GENERIC_WRITE; break;
    case modeReadWrite: access = GENERIC_READ | GENERIC_WRITE; break;
    default: break;
    }
    DWORD share = 0;
    // Sharing is likewise one number in bits 4 to 6: shareDenyRead, 0x30, is not a mix of 0x10 and
    // 0x20. shareExclusive and shareCompat both leave `share` at 0.
    switch (openFlags & 0x70) {
    case shareDenyWrite: share = FILE_SHARE_READ; break;
    case shareDenyRead: share = FILE_SHARE_WRITE; break;
    case shareDenyNone: share = FILE_SHARE_READ | FILE_SHARE_WRITE; break;
    default: break;
    }
    DWORD disposition = OPEN_EXISTING;
    // modeNoTruncate counts only together with modeCreate; alone it still needs an existing file.
    if (openFlags & modeCreate) disposition = (openFlags & modeNoTruncate) ? OPEN_ALWAYS : CREATE_ALWAYS;

    HANDLE file = CreateFileW(fileName, access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        // Read once and kept, so the mapped cause and the stored number come from the same error.
        const LONG osError = static_cast<LONG>(GetLastError());
        if (error != nullptr) error->Set(CFileException::OsErrorToException(osError), osError, fileName);
        return FALSE;
    }
    m_hFile = file;
    m_bCloseOnDelete = TRUE;
    return TRUE;
}

ULONGLONG CFile::GetPosition() const
{
    LARGE_INTEGER zero{}, position{};
    if (!SetFilePointerEx(m_hFile, zero, &position, FILE_CURRENT)) ThrowLastError();
    return static_cast<ULONGLONG>(position.QuadPart);
}

ULONGLONG CFile::Seek(LONGLONG offset, UINT from)
{
    LARGE_INTEGER distance{}, position{};
    distance.QuadPart = offset;
    // `from` is passed on unchanged, so the SeekPosition values must stay equal to FILE_BEGIN,
    // FILE_CURRENT and FILE_END.
    if (!SetFilePointerEx(m_hFile, distance, &position, from)) ThrowLastError();
    return static_cast<ULONGLONG>(position.QuadPart);
}

void CFile::SetLength(ULONGLONG newLength)
{
    // As the framework does it: the position is left at the new end.
    Seek(static_cast<LONGLONG>(newLength), begin);
    if (!SetEndOfFile(m_hFile)) ThrowLastError();
}

ULONGLONG CFile::GetLength() const
{
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(m_hFile, &size)) ThrowLastError();
    return static_cast<ULONGLONG>(size.QuadPart);
}

UINT CFile::Read(void* buffer, UINT count)
{
    if (count == 0) return 0;
    DWORD read = 0;
    if (!ReadFile(m_hFile, buffer, count, &read, nullptr)) ThrowLastError();
    return read;
}

void CFile::Write(const void* buffer, UINT count)
{
    if (count == 0) return;
    DWORD written = 0;
    if (!WriteFile(m_hFile, buffer, count, &written, nullptr)) ThrowLastError();
    // A write can succeed yet be short; that is reported as a full disk.
    if (written != count) AfxThrowFileException(CFileException::diskFull, static_cast<LONG>(ERROR_DISK_FULL), m_strFileName);
}

void CFile::Flush()
{
    if (m_hFile == hFileNull) return;
    if (!FlushFileBuffers(m_hFile)) ThrowLastError();
}

void CFile::Close()
{
    BOOL ok = TRUE;
    if (m_hFile != hFileNull) ok = CloseHandle(m_hFile);
    // The handle is forgotten before the failure is thrown, so the destructor does not close it a
    // second time.
    m_hFile = hFileNull;
    m_bCloseOnDelete = FALSE;
    if (!ok) ThrowLastError();
}

void CFile::Abort()
{
    if (m_hFile != hFileNull) CloseHandle(m_hFile);
    m_hFile = hFileNull;
    m_bCloseOnDelete = FALSE;
}
