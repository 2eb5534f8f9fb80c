/*
 * Forwards calls to a print client library through function pointers that LoadFunctionAddresses
 * binds and ResetFunctionAddresses clears. Until an entry is bound, its wrapper returns a fixed
 * fallback instead of calling through null. The plain functions work without a connection
 * argument, while the Ex functions take a handle for each connection.
 */
#include "vcclient/PrintClientDll.h"

namespace Orvalis::Glydex {
namespace {

constexpr const char16_t* kFile = u"PrintClientDll";
// Returned by the open, send, receive and close wrappers when unbound; InitializeDLL and
// FinalizeDLL return 0 instead.
constexpr DWORD kUnbound = 0xFFFFFFFF;

}  // namespace

// The && chain stops at the first bind that fails, and the pointers after it keep their former
// values.
bool CPrintClientDll::LoadFunctionAddresses()
{
    return ORV_BIND_ENTRY(InitializeDLL, true) && ORV_BIND_ENTRY(OpenDLL, true) && ORV_BIND_ENTRY(SendDLL, true) &&
           ORV_BIND_ENTRY(ReceiveDLL, true) && ORV_BIND_ENTRY(CloseDLL, true) && ORV_BIND_ENTRY(FinalizeDLL, true) &&
           ORV_BIND_ENTRY(OpenDLLEx, false) && ORV_BIND_ENTRY(SendDLLEx, false) &&
           ORV_BIND_ENTRY(ReceiveDLLEx, false) && ORV_BIND_ENTRY(CloseDLLEx, false);
}

// Every pointer bound above must be cleared here, or its wrapper would go on calling the old
// address.
void CPrintClientDll::ResetFunctionAddresses()
{
    m_InitializeDLL = nullptr;
    m_OpenDLL = nullptr;
    m_SendDLL = nullptr;
    m_ReceiveDLL = nullptr;
    m_CloseDLL = nullptr;
    m_FinalizeDLL = nullptr;
    m_OpenDLLEx = nullptr;
    m_SendDLLEx = nullptr;
    m_ReceiveDLLEx = nullptr;
    m_CloseDLLEx = nullptr;
}

DWORD CPrintClientDll::InitializeDLL(DWORD mode) { return m_InitializeDLL != nullptr ? m_InitializeDLL(mode) : 0; }

DWORD CPrintClientDll::OpenDLL() { return m_OpenDLL != nullptr ? m_OpenDLL() : kUnbound; }

DWORD CPrintClientDll::SendDLL(DWORD length, const void* data)
{
    return m_SendDLL != nullptr ? m_SendDLL(length, data) : kUnbound;
}

DWORD CPrintClientDll::ReceiveDLL(void* buffer, DWORD size, DWORD* received)
{
    return m_ReceiveDLL != nullptr ? m_ReceiveDLL(buffer, size, received) : kUnbound;
}

DWORD CPrintClientDll::CloseDLL() { return m_CloseDLL != nullptr ? m_CloseDLL() : kUnbound; }

DWORD CPrintClientDll::FinalizeDLL() { return m_FinalizeDLL != nullptr ? m_FinalizeDLL() : 0; }

BOOL CPrintClientDll::OpenDLLEx(HANDLE* connection) { return m_OpenDLLEx != nullptr ? m_OpenDLLEx(connection) : FALSE; }

// Data comes before length here, the reverse of SendDLL.
BOOL CPrintClientDll::SendDLLEx(HANDLE connection, const void* data, DWORD length)
{
    return m_SendDLLEx != nullptr ? m_SendDLLEx(connection, data, length) : FALSE;
}

BOOL CPrintClientDll::ReceiveDLLEx(HANDLE connection, void* buffer, DWORD size, DWORD* received)
{
    return m_ReceiveDLLEx != nullptr ? m_ReceiveDLLEx(connection, buffer, size, received) : FALSE;
}

BOOL CPrintClientDll::CloseDLLEx(HANDLE connection) { return m_CloseDLLEx != nullptr ? m_CloseDLLEx(connection) : FALSE; }

// All four are needed: a library that lacks just CloseDLLEx does not count as capable.
bool CPrintClientDll::IsMultiSessionCapable() const
{
    return m_OpenDLLEx != nullptr && m_SendDLLEx != nullptr && m_ReceiveDLLEx != nullptr && m_CloseDLLEx != nullptr;
}

}  // namespace Orvalis::Glydex
