/*
 * Refuses every module: Load resets the loader's state, logs a named module as not found and
 * returns FALSE.
 */
#include "printjobs/VuVoveHandler.h"

#include "foundation/DebugLog.h"

BOOL CVuVove::Load(LPCWSTR moduleName)
{
    m_hModule = nullptr;
    m_bExtendedInterface = FALSE;
    if (moduleName == nullptr || moduleName[0] == u'\0') return FALSE;
    QV_TRACE(1, "CVuVove::Load", "LoadLibrary for '%s' failed with error %u", moduleName, ERROR_MOD_NOT_FOUND);
    return FALSE;
}
