/*
 * Keeps the calling thread's last-error value, turns errno numbers into Windows error codes, and
 * supplies the system wording for a fixed set of codes. The three parts meet only through the
 * last-error slot: ErrorFromErrno returns a code without storing it, so a caller that wants
 * GetLastError to see it passes it to SetLastError. FormatMessageW looks its code up in a constant
 * table and uses the slot to say why it returned 0. The slot is per thread and the table is never
 * written, so none of this needs a lock.
 */
#include "platform/Error.h"

#include <cerrno>
#include <string>

namespace {
// One slot per thread, so a failure on one thread cannot overwrite the code another is about to
// read. A new thread starts with ERROR_SUCCESS.
thread_local DWORD t_lastError = ERROR_SUCCESS;
}

DWORD GetLastError() { return t_lastError; }

void SetLastError(DWORD error) { t_lastError = error; }

namespace platform {

// Several errno values share one result, so the mapping cannot be reversed. Pass errno as saved
// right after the failing call, since later library calls may change it.
DWORD ErrorFromErrno(int err)
{
    switch (err) {
    case 0: return ERROR_SUCCESS;
    // ENOENT does not say which part of a path is missing, so a missing parent directory also
    // comes out as file not found. Path not found arises only from ENOTDIR, where a component
    // exists but is no directory.
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EEXIST: return ERROR_FILE_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOSPC: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_INVALID_NAME;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case EBUSY:
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case ENOSYS:
    // On Linux ENOTSUP has the same value as EOPNOTSUPP, so it is covered here, and a case of its
    // own would not compile.
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    case EIO: return ERROR_GEN_FAILURE;
    // Windows likewise answers access denied when a directory is opened as if it were a file.
    case EISDIR: return ERROR_ACCESS_DENIED;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    // Values without a case, such as EINTR and EAGAIN, become a general failure, never success.
    default: return ERROR_GEN_FAILURE;
    }
}

}  // namespace platform

namespace {

struct SystemText {
    DWORD code;
    // Points to a literal without the line end, which FormatMessageW appends.
    const char16_t* text;
};

// The texts of the errors the service reports with the system's words.
constexpr SystemText kSystemTexts[] = {
    {ERROR_SUCCESS, u"The operation completed successfully."},
    {ERROR_FILE_NOT_FOUND, u"The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, u"The system cannot find the path specified."},
    {ERROR_ACCESS_DENIED, u"Access is denied."},
    {ERROR_INVALID_HANDLE, u"The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, u"Not enough memory resources are available to process this command."},
    {ERROR_INVALID_DATA, u"The data is invalid."},
    {ERROR_OUTOFMEMORY, u"Not enough memory resources are available to complete this operation."},
    {ERROR_NOT_SUPPORTED, u"The request is not supported."},
    {ERROR_PRINT_CANCELLED, u"Your file waiting to be printed was deleted."},
    {ERROR_INVALID_PARAMETER, u"The parameter is incorrect."},
    {ERROR_DISK_FULL, u"There is not enough space on the disk."},
    {ERROR_INSUFFICIENT_BUFFER, u"The data area passed to a system call is too small."},
    {ERROR_NO_TOKEN, u"An attempt was made to reference a token that does not exist."},
    {ERROR_PRIVILEGE_NOT_HELD, u"A required privilege is not held by the client."},
    {ERROR_NO_SUCH_USER, u"The specified account does not exist."},
    {ERROR_LOGON_FAILURE, u"The user name or password is incorrect."},
    {ERROR_NO_SUCH_PACKAGE, u"A specified authentication package is unknown."},
    {ERROR_INVALID_DATATYPE, u"The specified datatype is invalid."},
    {ERROR_INVALID_PRINTER_NAME, u"The printer name is invalid."},
    {ERROR_INVALID_PRINTER_STATE, u"The state of the printer is invalid."},
    {ERROR_SPL_NO_STARTDOC, u"No StartDocPrinter call was issued."},
    {1057, u"The account name is invalid or does not exist, or the password is invalid for the account name specified."},
    {1060, u"The specified service does not exist as an installed service."},
    {1061, u"The service cannot accept control messages at this time."},
    {1062, u"The service has not been started."},
    {1072, u"The specified service has been marked for deletion."},
    {1073, u"The specified service already exists."},
    // The Winsock numbers that a connection's user gets to see.
    {10051, u"A socket operation was attempted to an unreachable network."},
    {10053, u"An established connection was aborted by the software in your host machine."},
    {10054, u"An existing connection was forcibly closed by the remote host."},
    {10060, u"A connection attempt failed because the connected party did not properly respond after a period of "
            u"time, or established connection failed because connected host has failed to respond."},
    {10061, u"No connection could be made because the target machine actively refused it."},
    {10065, u"A socket operation was attempted to an unreachable host."},
};

}  // namespace

// Returns the number of characters written, without the terminator, or 0 with the reason in the
// last error. On success the last error is left alone. The texts are English whatever languageId
// asks for.
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer, DWORD size,
                     void* arguments)
{
    if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || buffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    for (const auto& entry : kSystemTexts) {
        if (entry.code != messageId) continue;
        std::u16string text(entry.text);
        text += u"\r\n";
        // Size counts characters and must leave room for the terminator. "Access is denied." has
        // 17 characters, 19 with the line end, so a size of 19 fails and 20 succeeds with a result
        // of 19. Nothing is written to a buffer that is too small.
        if (size <= text.size()) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        text.copy(buffer, text.size());
        // u16string::copy writes no terminator, so it is added here.
        buffer[text.size()] = 0;
        return static_cast<DWORD>(text.size());
    }
    // Reached only when no table entry has the code; the buffer is untouched.
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
}
