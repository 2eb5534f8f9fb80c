/*
 * Switches a privilege by name in a token that the constructor opens once and m_token then holds.
 * A failed open leaves m_token unassigned, which a caller notices when Set returns FALSE. Set
 * turns the name into a LUID, submits a one-entry list and then reads the last error, since the
 * return value of the adjustment alone does not prove that the privilege changed.
 */
#include "foundation/security/Privilege.h"

#include "foundation/log/DebugLog.h"
#include "platform/Error.h"
#include "platform/Security.h"

CPrivilege::CPrivilege(BOOL processToken)
{
    HANDLE token = INVALID_HANDLE_VALUE;
    // The thread's token is opened with TRUE for OpenAsSelf, so access is checked against the
    // process's identity and not against the impersonated user, who may lack the right to open it.
    if (processToken) {
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token)) {
            SetLastError(::GetLastError());
            QV_TRACE(1, "CPrivilege::CPrivilege", "OpenProcessToken failed with error %u.", GetLastError());
            return;
        }
    } else if (!OpenThreadToken(GetCurrentThread(), TOKEN_ADJUST_PRIVILEGES, TRUE, &token)) {
        SetLastError(::GetLastError());
        QV_TRACE(1, "CPrivilege::CPrivilege", "OpenThreadToken failed with error %u.", GetLastError());
        return;
    }
    m_token = token;
}

BOOL CPrivilege::Set(LPCWSTR privilegeName, BOOL enable)
{
    HANDLE token = m_token;
    // Both null and INVALID_HANDLE_VALUE count as no token.
    if (privilegeName == nullptr || privilegeName[0] == 0 || token == nullptr || token == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    TOKEN_PRIVILEGES privileges{};
    // A null system name looks the privilege up on this computer; a LUID holds only for the local
    // system until it restarts, so it is fetched anew for each call.
    if (!LookupPrivilegeValueW(nullptr, privilegeName, &privileges.Privileges[0].Luid)) {
        SetLastError(::GetLastError());
        QV_TRACE(1, "CPrivilege::Set", "LookupPrivilegeValue(%s) failed with error %u.", privilegeName, GetLastError());
        return FALSE;
    }
    privileges.PrivilegeCount = 1;
    // 0 disables the privilege but leaves it in the token, so it can be enabled again later.
    privileges.Privileges[0].Attributes = enable ? SE_PRIVILEGE_ENABLED : 0;
    // FALSE makes the call use the list; TRUE would ignore it and disable every privilege. The
    // previous state is not requested, as that would need TOKEN_QUERY access besides
    // TOKEN_ADJUST_PRIVILEGES.
    if (!AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr)) {
        SetLastError(::GetLastError());
        QV_TRACE(1, "CPrivilege::Set", "AdjustTokenPrivileges(%s) failed with error %u.", privilegeName, GetLastError());
        return FALSE;
    }
    // The adjustment succeeds even for a privilege the token lacks; only the last error tells.
    SetLastError(::GetLastError());
    if (GetLastError() == ERROR_NOT_ALL_ASSIGNED) {
        QV_TRACE(1, "CPrivilege::Set", "The process/thread token does not have the privilege '%s'.", privilegeName);
        return FALSE;
    }
    return TRUE;
}
