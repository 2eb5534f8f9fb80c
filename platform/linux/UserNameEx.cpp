/*
 * Fails for every name format, telling an unmapped principal name apart from unsupported formats.
 */
#include "platform/Error.h"
#include "platform/Security.h"

BOOL GetUserNameExW(EXTENDED_NAME_FORMAT format, LPWSTR, ULONG* size)
{
    if (size == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    SetLastError(format == NameUserPrincipal ? ERROR_NONE_MAPPED : ERROR_NOT_SUPPORTED);
    return FALSE;
}
