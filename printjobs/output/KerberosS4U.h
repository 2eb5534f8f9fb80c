// Acting as a print job's user: a token for a user principal name without the user's password (the
// service-for-user logon of the Kerberos package), impersonated on the calling thread, so that the
// spooler records that user as the owner of the job the thread starts.
//
// The name comes from the print server's job header and is believed as it stands: whoever can send a
// job can name any account of the domain (see README.md, TryImpersonification).
//
// Failures of the system calls are raised as CKerberosS4UError ("error") after a trace line with the
// function's name and the system's text; the callers catch them.
#pragma once

#include <stdexcept>

#include "platform/WinTypes.h"

class CKerberosS4UError : public std::runtime_error {
public:
    CKerberosS4UError() : std::runtime_error("error") {}
};

class CKerberosS4U {
public:
    CKerberosS4U() = default;
    CKerberosS4U(const CKerberosS4U&) = delete;
    CKerberosS4U& operator=(const CKerberosS4U&) = delete;
    // Back to the service's own identity; a failure is only traced.
    ~CKerberosS4U();

    // Reverts first, then impersonates the user as the last step, so no partial impersonation stays in
    // force. FALSE when no token was handed out; raises CKerberosS4UError on a failed system call.
    BOOL Impersonate(LPCWSTR userPrincipalName);
    // Raises CKerberosS4UError when the thread cannot revert.
    void Revert();

    // A primary token for the user; the caller closes it. Raises CKerberosS4UError.
    static HANDLE S4U_Logon(LPCWSTR userPrincipalName);
    // Traces success, or raises the status's Windows error through LogError.
    static void CheckForNTError(const char* functionName, LONG status);
    [[noreturn]] static void LogError(const char* functionName, DWORD errorCode);
};
