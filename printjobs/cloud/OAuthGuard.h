// Serialises token refreshes of one user account across processes: a named semaphore per user,
// waited for at construction (at most 5 minutes; the refresh goes on after a time-out) and released
// at destruction when it was obtained.
#pragma once

#include <string>

#include "platform/WinTypes.h"

class OAuthGuard {
public:
    OAuthGuard();
    virtual ~OAuthGuard();
    OAuthGuard(const OAuthGuard&) = delete;
    OAuthGuard& operator=(const OAuthGuard&) = delete;

    const std::u16string& Name() const { return m_name; }
    DWORD WaitResult() const { return m_waitResult; }

    // "Global\<user>-kelvoaTokenSync": the process user's SID, else its user principal name, else a
    // new GUID (a semaphore of this process's own).
    static std::u16string SemaphoreName();
    static constexpr DWORD kWaitMilliseconds = 300000;

private:
    std::u16string m_name;
    HANDLE m_handle = nullptr;
    DWORD m_waitResult;
};

// A new GUID in its registry text form with braces; empty when none can be made.
std::u16string CreateGuidString();
