/*
 * Builds the framework's exceptions and the English text each one carries. A cause code and a file
 * or archive name are turned into a sentence by FileMessage or ArchiveMessage, and CException
 * keeps that sentence in UTF-16 for GetErrorMessage and in UTF-8 for what(). Windows error numbers
 * enter through ThrowOsError, which maps them to a cause with OsErrorToException and keeps the
 * number beside it. The AfxThrow functions throw by value for callers that already know the cause.
 */
#include "classlib/Exceptions.h"

#include <algorithm>

#include "platform/Error.h"
#include "platform/Format.h"

namespace {

// The sentence is chosen by cause alone; `osError` appears only in the default case, which also
// serves genericException. With the constructor's default of -1 that text reads "An unknown error
// (-1) occurred while accessing" and the name.
std::u16string FileMessage(int cause, LONG osError, const CString& fileName)
{
    const std::u16string name = fileName.IsEmpty() ? std::u16string(u"an unnamed file") : fileName.Str();
    switch (cause) {
    case CFileException::none: return u"No error occurred.";
    case CFileException::fileNotFound: return platform::WSprintf("%s was not found.", name);
    case CFileException::badPath: return platform::WSprintf("%s contains an invalid path.", name);
    case CFileException::tooManyOpenFiles: return platform::WSprintf("%s could not be opened because there are too many open files.", name);
    case CFileException::accessDenied: return platform::WSprintf("Access to %s was denied.", name);
    case CFileException::invalidFile: return platform::WSprintf("An invalid file handle was associated with %s.", name);
    case CFileException::removeCurrentDir: return platform::WSprintf("%s could not be removed because it is the current directory.", name);
    case CFileException::directoryFull: return platform::WSprintf("%s could not be created because the directory is full.", name);
    case CFileException::badSeek: return platform::WSprintf("Seek failed on %s.", name);
    case CFileException::hardIO: return platform::WSprintf("A hardware I/O error was reported while accessing %s.", name);
    case CFileException::sharingViolation: return platform::WSprintf("A sharing violation occurred while accessing %s.", name);
    case CFileException::lockViolation: return platform::WSprintf("A locking violation occurred while accessing %s.", name);
    case CFileException::diskFull: return platform::WSprintf("Disk full while accessing %s.", name);
    case CFileException::endOfFile: return platform::WSprintf("An attempt was made to access %s past its end.", name);
    default: return platform::WSprintf("An unknown error (%d) occurred while accessing %s.", osError, name);
    }
}

std::u16string ArchiveMessage(int cause, const CString& name)
{
    const std::u16string what = name.IsEmpty() ? std::u16string(u"the archive") : name.Str();
    switch (cause) {
    case CArchiveException::none: return u"No error occurred.";
    case CArchiveException::readOnly: return platform::WSprintf("Tried to write to %s, which is open for loading.", what);
    case CArchiveException::endOfFile: return platform::WSprintf("Unexpected end of %s.", what);
    case CArchiveException::writeOnly: return platform::WSprintf("Tried to read from %s, which is open for storing.", what);
    case CArchiveException::badIndex: return platform::WSprintf("%s has an invalid format.", what);
    case CArchiveException::badClass: return platform::WSprintf("%s holds an object of an unexpected class.", what);
    case CArchiveException::badSchema: return platform::WSprintf("%s holds an object of an unsupported schema.", what);
    // Reached by genericException and by numbers outside the enumeration.
    default: return platform::WSprintf("An unexpected error occurred while reading or writing %s.", what);
    }
}

}  // namespace

CException::CException(std::u16string message) { SetMessage(std::move(message)); }

// Both forms are replaced together so that what() and GetErrorMessage cannot disagree. Converting
// here also leaves what(), which is noexcept, nothing to do but return a pointer that stays valid
// until the message is next set.
void CException::SetMessage(std::u16string message)
{
    m_message = std::move(message);
    m_what = platform::Utf16ToUtf8(m_message);
}

BOOL CException::GetErrorMessage(LPWSTR error, UINT maxError, PUINT helpContext) const
{
    if (helpContext != nullptr) *helpContext = 0;
    // Besides refusing a missing buffer, this keeps maxError - 1 below from wrapping round to a
    // huge count when maxError is 0.
    if (error == nullptr || maxError == 0) return FALSE;
    // One unit is held back for the terminator: with maxError 5, "Out of memory." is copied as
    // "Out " and a zero. A shortened message still returns TRUE.
    const std::size_t n = std::min<std::size_t>(m_message.size(), maxError - 1);
    std::copy_n(m_message.data(), n, error);
    error[n] = 0;
    return m_message.empty() ? FALSE : TRUE;
}

CMemoryException::CMemoryException() : CException(u"Out of memory.") {}

// The base starts with an empty text because Set writes the cause, error number, name and message
// together, the same way as when an existing object is refilled.
CFileException::CFileException(int cause, LONG osError, LPCWSTR fileName) : CException(std::u16string())
{
    Set(cause, osError, fileName);
}

void CFileException::Set(int cause, LONG osError, LPCWSTR fileName)
{
    m_cause = cause;
    m_lOsError = osError;
    m_strFileName = fileName;
    SetMessage(FileMessage(cause, osError, m_strFileName));
}

int CFileException::OsErrorToException(LONG osError)
{
    // The cast matches the unsigned ERROR_ constants; -1 becomes 4294967295, matches no case and
    // ends as genericException. Several numbers share one cause, so the exact one survives only in
    // m_lOsError. No number maps to directoryFull: code that wants that cause has to name it.
    switch (static_cast<DWORD>(osError)) {
    case ERROR_SUCCESS: return none;
    case ERROR_FILE_NOT_FOUND: return fileNotFound;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_NAME:
    case ERROR_DIRECTORY: return badPath;
    case ERROR_TOO_MANY_OPEN_FILES: return tooManyOpenFiles;
    case ERROR_ACCESS_DENIED: return accessDenied;
    case ERROR_INVALID_HANDLE: return invalidFile;
    case ERROR_CURRENT_DIRECTORY: return removeCurrentDir;
    case ERROR_NEGATIVE_SEEK: return badSeek;
    case ERROR_WRITE_FAULT:
    case ERROR_READ_FAULT:
    case ERROR_GEN_FAILURE: return hardIO;
    case ERROR_SHARING_VIOLATION: return sharingViolation;
    case ERROR_LOCK_VIOLATION: return lockViolation;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return diskFull;
    case ERROR_HANDLE_EOF: return endOfFile;
    default: return genericException;
    }
}

void CFileException::ThrowOsError(LONG osError, LPCWSTR fileName)
{
    throw CFileException(OsErrorToException(osError), osError, fileName);
}

// The message is built from the parameters, not the members, because the base class is constructed
// before m_cause and m_strFileName exist. Changing those members later does not alter the text.
CArchiveException::CArchiveException(int cause, LPCWSTR archiveName)
    : CException(ArchiveMessage(cause, CString(archiveName))), m_cause(cause), m_strFileName(archiveName)
{
}

void AfxThrowMemoryException() { throw CMemoryException(); }

void AfxThrowFileException(int cause, LONG osError, LPCWSTR fileName) { throw CFileException(cause, osError, fileName); }

void AfxThrowArchiveException(int cause, LPCWSTR archiveName) { throw CArchiveException(cause, archiveName); }
