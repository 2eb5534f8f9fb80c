// A logon with a password, in the Windows shape: LogonUserW proves the password of an account of this
// computer with PAM (service "orv32svc", so /etc/pam.d/orv32svc, else /etc/pam.d/other) and hands out
// a token whose user is that account. The password is held only for the PAM conversation and wiped
// after it; it is never logged.
#pragma once

#include <string>

#include "platform/Security.h"

constexpr DWORD LOGON32_LOGON_INTERACTIVE = 2;
constexpr DWORD LOGON32_LOGON_NETWORK = 3;
constexpr DWORD LOGON32_LOGON_BATCH = 4;
constexpr DWORD LOGON32_LOGON_SERVICE = 5;
constexpr DWORD LOGON32_PROVIDER_DEFAULT = 0;

// The domain null, "." or this computer's name. ERROR_LOGON_FAILURE for an unknown account, another
// domain or a password PAM refuses; the token is closed with CloseHandle.
BOOL LogonUserW(LPCWSTR user, LPCWSTR domain, LPCWSTR password, DWORD logonType, DWORD logonProvider,
                PHANDLE token);

namespace platform::security {

// Test hook: PAM reads its configuration from this directory (pam_start_confdir) instead of
// /etc/pam.d; empty goes back to /etc/pam.d.
void SetPamConfigDirectory(const std::string& directory);

}  // namespace platform::security
