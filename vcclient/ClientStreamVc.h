// The print route of a nested session: the remote-desktop client that loaded the driver runs inside
// an outer remote session, and the print client is behind that session's own 'VEVEZER' channel. The
// stream opens it through one of the maker's channel libraries and relays the bytes unchanged. It
// binds its library at its first open, and tries again at every open until one is accepted.
#pragma once

#include "platform/WinTypes.h"
#include "vcclient/Buffer.h"
#include "vcclient/ChannelLibrary.h"
#include "vcclient/ClientStream.h"
#include "vcclient/Types.h"
#include "vcclient/VirtualChannelDll.h"

namespace Orvalis::VirtualChannel {

// No channel library accepted.
constexpr DWORD kRouteNotAvailable = 50;  // ERROR_NOT_SUPPORTED

class CClientStreamVc : public CClientStream {
public:
    explicit CClientStreamVc(HMODULE driverModule) : m_module(driverModule) {}
    ~CClientStreamVc() override;

    // Accepts the first channel library of the right version whose probe open works. 0 also when
    // none does; only a missing user name fails.
    DWORD Init(HMODULE driverModule) override;
    DWORD Open(StreamHandle* handle) override;
    DWORD Read(StreamHandle handle, void* buffer, DWORD size, DWORD* count, DWORD milliseconds) override;
    // The library writes all; the time-out is not used.
    DWORD Write(StreamHandle handle, const void* data, DWORD length, DWORD milliseconds) override;
    DWORD Close(StreamHandle handle) override;
    DWORD Cleanup() override;
    bool SupportsMultipleSessions() override { return false; }

    bool GetCurrentUser();
    bool TryChannelDll(const CChannelLibraryChoice& choice, HMODULE driverModule);
    bool IsInitialised() const { return m_initialised; }

    // The channel libraries wait in whole seconds: 0 ms is no limit (-1), below a second no wait.
    static LONG TimeoutSeconds(DWORD milliseconds);

private:
    // The library's error after a failed call, kept and returned; logged unless quiet.
    DWORD LibraryFailure(const char* what, bool quiet);

    HMODULE m_module;
    bool m_initialised = false;
    System::Types::CClassPtr<Glydex::CVirtualChannelDll> m_library;
    System::Types::CWideBuffer m_user;
};

}  // namespace Orvalis::VirtualChannel
