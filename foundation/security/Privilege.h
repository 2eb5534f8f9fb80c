// Enables or disables one named privilege in the access token of the process or of the calling
// thread. The token is opened once, by the constructor; the object keeps the system error code of its
// last failure. A privilege enabled through it stays enabled after the object is gone, so callers
// disable it again when done.
#pragma once

#include "foundation/common/ErrorHandler.h"
#include "foundation/common/WinHandle.h"
#include "platform/Sync.h"
#include "platform/WinTypes.h"

class CPrivilege : public CErrorHandler {
public:
    // With processToken false the thread's token is opened, which exists only while the thread
    // impersonates (ERROR_NO_TOKEN otherwise).
    explicit CPrivilege(BOOL processToken);

    // FALSE for a null or empty name or without a token (the last error then stays as it was), when
    // the name is no privilege, when the adjustment fails, and when the token does not hold the
    // privilege (ERROR_NOT_ALL_ASSIGNED).
    BOOL Set(LPCWSTR privilegeName, BOOL enable);
    BOOL Enable(LPCWSTR privilegeName) { return Set(privilegeName, TRUE); }
    BOOL Disable(LPCWSTR privilegeName) { return Set(privilegeName, FALSE); }

private:
    CWinHandle<HANDLE, CloseHandle> m_token;
};
