/*
 * Binds a library's query and free functions under the names given by the derived class and calls
 * them through two pointers, where null means unbound.
 */
#include "vcclient/SessionInfoDll.h"

namespace Orvalis::Glydex {

bool CSessionInfoDll::LoadFunctionAddresses()
{
    return Bind(m_query, m_queryName, true, m_logFile, static_cast<unsigned int>(__LINE__)) &&
           Bind(m_free, m_freeName, true, m_logFile, static_cast<unsigned int>(__LINE__));
}

void CSessionInfoDll::ResetFunctionAddresses()
{
    m_query = nullptr;
    m_free = nullptr;
}

BOOL CSessionInfoDll::QuerySessionInformation(HANDLE server, DWORD sessionId, DWORD infoClass, LPWSTR* buffer, DWORD* bytes)
{
    return m_query != nullptr ? m_query(server, sessionId, infoClass, buffer, bytes) : FALSE;
}

void CSessionInfoDll::FreeMemory(void* memory)
{
    // Answers must be freed before ResetFunctionAddresses, as nothing is released afterwards.
    if (m_free != nullptr) m_free(memory);
}

}  // namespace Orvalis::Glydex
