/*
 * Holds one library with one resolved entry point; Bind keeps each step that succeeded, so a retry
 * repeats only what failed.
 */
#include "foundation/system/LibraryHandle.h"

#include "foundation/log/DebugLog.h"

FARPROC CLibraryHandle::Bind(LPCWSTR library, LPCSTR entryPoint)
{
    if (library == nullptr || entryPoint == nullptr) return nullptr;
    if (m_pfnEntry != nullptr) return m_strEntryName == entryPoint ? m_pfnEntry : nullptr;
    if (m_hModule == nullptr) m_hModule = LoadLibraryW(library);
    if (m_hModule == nullptr) return nullptr;
    m_pfnEntry = GetProcAddress(m_hModule, entryPoint);
    if (m_pfnEntry != nullptr) m_strEntryName = entryPoint;
    return m_pfnEntry;
}

void CLibraryHandle::Free()
{
    m_pfnEntry = nullptr;
    m_strEntryName.clear();
    // A second Free, such as the destructor's after an explicit one, ends here and releases
    // nothing twice.
    if (m_hModule == nullptr) return;
    if (!FreeLibrary(m_hModule)) QV_TRACE(1, "CLibraryHandle::Free", "FreeLibrary failed with error %u", GetLastError());
    m_hModule = nullptr;
}
