// The framework's exceptions. They are thrown and caught by value (catch by reference); what() and
// GetErrorMessage give the same text.
#pragma once

#include <exception>
#include <string>

#include "classlib/Object.h"
#include "classlib/String.h"
#include "platform/WinTypes.h"

using PUINT = UINT*;

class CException : public CObject, public std::exception {
public:
    // Copies the message, cut to maxError - 1 characters and terminated; FALSE when there is none
    // (or no room). The help context is always 0.
    virtual BOOL GetErrorMessage(LPWSTR error, UINT maxError, PUINT helpContext = nullptr) const;
    const char* what() const noexcept override { return m_what.c_str(); }

protected:
    explicit CException(std::u16string message);
    void SetMessage(std::u16string message);

private:
    std::u16string m_message;
    std::string m_what;
};

class CMemoryException : public CException {
public:
    CMemoryException();
};

class CFileException : public CException {
public:
    enum {
        none,
        genericException,
        fileNotFound,
        badPath,
        tooManyOpenFiles,
        accessDenied,
        invalidFile,
        removeCurrentDir,
        directoryFull,
        badSeek,
        hardIO,
        sharingViolation,
        lockViolation,
        diskFull,
        endOfFile,
    };

    explicit CFileException(int cause = none, LONG osError = -1, LPCWSTR fileName = nullptr);

    // Fills the object in place (CFile::Open reports through one the caller passes).
    void Set(int cause, LONG osError, LPCWSTR fileName);

    // The cause that belongs to a Windows error number.
    static int OsErrorToException(LONG osError);
    [[noreturn]] static void ThrowOsError(LONG osError, LPCWSTR fileName = nullptr);

    int m_cause;
    LONG m_lOsError;
    CString m_strFileName;
};

class CArchiveException : public CException {
public:
    enum {
        none,
        genericException,
        readOnly,
        endOfFile,
        writeOnly,
        badIndex,
        badClass,
        badSchema,
    };

    explicit CArchiveException(int cause = none, LPCWSTR archiveName = nullptr);

    int m_cause;
    CString m_strFileName;
};

[[noreturn]] void AfxThrowMemoryException();
[[noreturn]] void AfxThrowFileException(int cause, LONG osError = -1, LPCWSTR fileName = nullptr);
[[noreturn]] void AfxThrowArchiveException(int cause, LPCWSTR archiveName = nullptr);
