// The loopback route to the print client: a TCP connection per handle to its listener on this
// computer. When nobody listens the print client program is started, under a start mutex global to
// the computer so that driver instances of all sessions never start it at the same time.
#pragma once

#include "platform/WinTypes.h"
#include "vcclient/Buffer.h"
#include "vcclient/ClientStream.h"
#include "vcclient/Socket.h"
#include "vcclient/Synchronization.h"
#include "vcclient/Types.h"

namespace Orvalis::VirtualChannel {

constexpr const char16_t* kStartMutexName = u"Global\\QvClientStartSync";
constexpr const char16_t* kPrintClientProgram = u"Orvclnt32.exe";
constexpr DWORD kDefaultPrintPort = 4000;

class CClientStreamExe : public CClientStream {
public:
    // The waits of the start, in milliseconds; tests shorten them.
    struct Timing {
        DWORD connect = 10000;     // one connection attempt
        DWORD windowWait = 59999;  // the program's window must show within this
        DWORD reconnect = 60000;   // connection attempts after the window showed
        DWORD reconnectPause = 1000;
    };

    CClientStreamExe();
    explicit CClientStreamExe(const Timing& timing);
    ~CClientStreamExe() override;

    DWORD Init(HMODULE driverModule) override;
    DWORD Open(StreamHandle* handle) override;
    DWORD Read(StreamHandle handle, void* buffer, DWORD size, DWORD* count, DWORD milliseconds) override;
    DWORD Write(StreamHandle handle, const void* data, DWORD length, DWORD milliseconds) override;
    DWORD Close(StreamHandle handle) override;
    DWORD Cleanup() override { return 0; }
    bool SupportsMultipleSessions() override { return false; }

    // Read anew for every connection attempt, so a changed port counts at once.
    DWORD GetPort();
    bool FindSocket(StreamHandle handle);

private:
    Network::CSocket* Lookup(StreamHandle handle);
    // Starts the print client and connects once its window is there; the socket is kept on success.
    DWORD StartAndConnect(Network::CSocket& socket);

    Timing m_timing;
    System::Synchronization::CCriticalSection m_listLock;
    System::Synchronization::CMutex m_startMutex;
    System::Types::CPointerList<Network::CSocket> m_sockets;
    System::Types::CWideBuffer m_programPath;
};

}  // namespace Orvalis::VirtualChannel
