// The driver's view of a route to the print client: one connection per handle, bytes in and out.
// Every result is a Windows error code, 0 for success; the driver tells 232 (nothing waiting), 995
// and 996 (read aborted or incomplete) apart from real failures, and streams keep their last error.
#pragma once

#include "platform/WinTypes.h"
#include "vcclient/Types.h"

namespace Orvalis::VirtualChannel {

// Opaque and pointer-sized; 0 is never a connection.
using StreamHandle = UINT_PTR;

class CClientStream : public System::Types::CErrorHandler {
public:
    CClientStream() = default;
    CClientStream(const CClientStream&) = delete;
    CClientStream& operator=(const CClientStream&) = delete;
    ~CClientStream() override = default;

    // Binds the stream to its route; may be called again.
    virtual DWORD Init(HMODULE driverModule) = 0;
    virtual DWORD Open(StreamHandle* handle) = 0;
    // At most `size` bytes; a count of 0 with result 0 means nothing was ready.
    virtual DWORD Read(StreamHandle handle, void* buffer, DWORD size, DWORD* count, DWORD milliseconds) = 0;
    // All bytes; a time-out of 0 means no limit.
    virtual DWORD Write(StreamHandle handle, const void* data, DWORD length, DWORD milliseconds) = 0;
    virtual DWORD Close(StreamHandle handle) = 0;
    // Releases the route; Init may bind it again.
    virtual DWORD Cleanup() = 0;
    virtual bool SupportsMultipleSessions() = 0;
};

}  // namespace Orvalis::VirtualChannel
