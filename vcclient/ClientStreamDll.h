// The in-process route to the print client: its library "DuDiza.dll" loaded into the host's process
// and handed the print connection's bytes through its entry points, without a network hop. The
// single-session library has one connection at a time, named by the stream's own address; the
// multi-session one hands out a handle per connection.
#pragma once

#include "platform/WinTypes.h"
#include "vcclient/ClientStream.h"
#include "vcclient/PrintClientDll.h"
#include "vcclient/Types.h"

namespace Orvalis::VirtualChannel {

constexpr const char16_t* kPrintClientLibrary = u"DuDiza.dll";
// What the stream answers for the library's failures, whatever the library said.
constexpr DWORD kLibraryNotReady = 21;      // ERROR_NOT_READY: InitializeDLL failed without an error
constexpr DWORD kLibraryOpenFailed = 110;   // ERROR_OPEN_FAILED
constexpr DWORD kLibraryIoFailed = 1117;    // ERROR_IO_DEVICE

class CClientStreamDll : public CClientStream {
public:
    CClientStreamDll() = default;
    ~CClientStreamDll() override;

    // Loads and initialises the library, after releasing one kept from before.
    DWORD Init(HMODULE driverModule) override;
    DWORD Open(StreamHandle* handle) override;
    // The library never waits; the time-out is not used.
    DWORD Read(StreamHandle handle, void* buffer, DWORD size, DWORD* count, DWORD milliseconds) override;
    DWORD Write(StreamHandle handle, const void* data, DWORD length, DWORD milliseconds) override;
    DWORD Close(StreamHandle handle) override;
    // Finalises and unloads the library.
    DWORD Cleanup() override;
    bool SupportsMultipleSessions() override { return m_multiSession; }

private:
    // Sets the error and returns it.
    DWORD Fail(DWORD code);
    // The single-session library's one connection.
    bool IsSelf(StreamHandle handle) const { return handle == reinterpret_cast<StreamHandle>(this); }

    System::Types::CClassPtr<Glydex::CPrintClientDll> m_library;
    bool m_multiSession = false;
};

}  // namespace Orvalis::VirtualChannel
