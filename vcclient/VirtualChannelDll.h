// The maker's nested-session channel libraries ("qvpcoipw32.dll", "QVICAW32.dll", "QVRDPW32.dll"):
// a virtual channel of the outer session by name, its reads and writes, and session information.
#pragma once

#include "platform/WinTypes.h"
#include "vcclient/Lib.h"

namespace Orvalis::Glydex {

class CVirtualChannelDll : public System::CLib {
public:
    using OpenProc = BOOL(HANDLE* channel, DWORD reserved, const char16_t* userName, const char* channelName,
                          DWORD flags);
    using CloseProc = BOOL(HANDLE channel);
    using ReadProc = BOOL(HANDLE channel, LONG timeoutSeconds, void* buffer, DWORD size, DWORD* read);
    using WriteProc = BOOL(HANDLE channel, const void* data, DWORD length, DWORD* written);
    using GetDllVersionProc = DWORD();
    using QuerySessionInformationProc = BOOL(HANDLE server, DWORD sessionId, DWORD infoClass, LPWSTR* buffer,
                                             DWORD* bytes);
    using FreeMemoryProc = void(void* memory);

    explicit CVirtualChannelDll(const char16_t* path) : CLib(path, true) {}
    ~CVirtualChannelDll() override = default;

    bool LoadFunctionAddresses() override;
    void ResetFunctionAddresses() override;

    // While unbound each sets ERROR_INVALID_FUNCTION and gives 0; freeing does nothing.
    BOOL VirtualChannelOpen(HANDLE* channel, DWORD reserved, const char16_t* userName, const char* channelName,
                            DWORD flags);
    BOOL VirtualChannelClose(HANDLE channel);
    // A time-out of -1 seconds waits without limit.
    BOOL VirtualChannelRead(HANDLE channel, LONG timeoutSeconds, void* buffer, DWORD size, DWORD* read);
    BOOL VirtualChannelWrite(HANDLE channel, const void* data, DWORD length, DWORD* written);
    DWORD GetDllVersion();
    BOOL VirtualChannelQuerySessionInformation(HANDLE server, DWORD sessionId, DWORD infoClass, LPWSTR* buffer,
                                               DWORD* bytes);
    void VirtualChannelFreeMemory(void* memory);

private:
    OpenProc* m_VirtualChannelOpen = nullptr;
    CloseProc* m_VirtualChannelClose = nullptr;
    ReadProc* m_VirtualChannelRead = nullptr;
    WriteProc* m_VirtualChannelWrite = nullptr;
    GetDllVersionProc* m_GetDllVersion = nullptr;
    QuerySessionInformationProc* m_VirtualChannelQuerySessionInformation = nullptr;
    FreeMemoryProc* m_VirtualChannelFreeMemory = nullptr;
};

}  // namespace Orvalis::Glydex
