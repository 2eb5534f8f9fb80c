/*
 * Binds the entry points of a nested-session channel library and forwards each call through the
 * pointer bound for it. LoadFunctionAddresses has to fill the pointers before calls reach the
 * library, and ResetFunctionAddresses sets them back to null. A bound call passes the library's
 * result through unchanged. Buffers from a session query go back through VirtualChannelFreeMemory,
 * so loading does not succeed with a query entry that lacks its free entry.
 */
#include "vcclient/VirtualChannelDll.h"

#include "platform/Error.h"

namespace Orvalis::Glydex {
namespace {

constexpr const char16_t* kFile = u"VirtualChannelDll";

// What every entry point answers while it is not bound.
template <typename R>
R Unbound()
{
    // Set on every unbound call, so a caller that reads the last error after a 0 does not see a
    // stale code.
    SetLastError(ERROR_INVALID_FUNCTION);
    // Zero is FALSE for the BOOL calls and version 0 for GetDllVersion.
    return R{0};
}

}  // namespace

bool CVirtualChannelDll::LoadFunctionAddresses()
{
    // The first bind to give false ends the chain and the load. The last two entries may still be
    // null after it, which the check below relies on.
    if (!(ORV_BIND_ENTRY(VirtualChannelOpen, true) && ORV_BIND_ENTRY(VirtualChannelClose, true) &&
          ORV_BIND_ENTRY(VirtualChannelRead, true) && ORV_BIND_ENTRY(VirtualChannelWrite, true) &&
          ORV_BIND_ENTRY(GetDllVersion, true) && ORV_BIND_ENTRY(VirtualChannelQuerySessionInformation, false) &&
          ORV_BIND_ENTRY(VirtualChannelFreeMemory, false))) {
        return false;
    }
    // Session information that cannot be freed again would leak with every answer: such a library
    // is refused rather than used.
    if (m_VirtualChannelQuerySessionInformation != nullptr && m_VirtualChannelFreeMemory == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        // This second bind decides the outcome when the query is bound and the free is not. With
        // the query null, the load succeeds whether or not the free was found.
        return ORV_BIND_ENTRY(VirtualChannelFreeMemory, true);
    }
    return true;
}

void CVirtualChannelDll::ResetFunctionAddresses()
{
    // A pointer left set here would still be called, since the methods test only for null.
    m_VirtualChannelOpen = nullptr;
    m_VirtualChannelClose = nullptr;
    m_VirtualChannelRead = nullptr;
    m_VirtualChannelWrite = nullptr;
    m_GetDllVersion = nullptr;
    m_VirtualChannelQuerySessionInformation = nullptr;
    m_VirtualChannelFreeMemory = nullptr;
}

BOOL CVirtualChannelDll::VirtualChannelOpen(HANDLE* channel, DWORD reserved, const char16_t* userName,
                                            const char* channelName, DWORD flags)
{
    if (m_VirtualChannelOpen == nullptr) return Unbound<BOOL>();
    return m_VirtualChannelOpen(channel, reserved, userName, channelName, flags);
}

BOOL CVirtualChannelDll::VirtualChannelClose(HANDLE channel)
{
    if (m_VirtualChannelClose == nullptr) return Unbound<BOOL>();
    return m_VirtualChannelClose(channel);
}

BOOL CVirtualChannelDll::VirtualChannelRead(HANDLE channel, LONG timeoutSeconds, void* buffer, DWORD size, DWORD* read)
{
    if (m_VirtualChannelRead == nullptr) return Unbound<BOOL>();
    return m_VirtualChannelRead(channel, timeoutSeconds, buffer, size, read);
}

BOOL CVirtualChannelDll::VirtualChannelWrite(HANDLE channel, const void* data, DWORD length, DWORD* written)
{
    if (m_VirtualChannelWrite == nullptr) return Unbound<BOOL>();
    return m_VirtualChannelWrite(channel, data, length, written);
}

DWORD CVirtualChannelDll::GetDllVersion()
{
    if (m_GetDllVersion == nullptr) return Unbound<DWORD>();
    return m_GetDllVersion();
}

BOOL CVirtualChannelDll::VirtualChannelQuerySessionInformation(HANDLE server, DWORD sessionId, DWORD infoClass,
                                                               LPWSTR* buffer, DWORD* bytes)
{
    if (m_VirtualChannelQuerySessionInformation == nullptr) return Unbound<BOOL>();
    return m_VirtualChannelQuerySessionInformation(server, sessionId, infoClass, buffer, bytes);
}

void CVirtualChannelDll::VirtualChannelFreeMemory(void* memory)
{
    // With no result to report, an unbound free leaves the last error untouched.
    if (m_VirtualChannelFreeMemory != nullptr) m_VirtualChannelFreeMemory(memory);
}

}  // namespace Orvalis::Glydex
