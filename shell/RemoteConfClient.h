// The client side of the remote configuration exchanges with a running service over its print port:
// reading the service's configuration into this instance's running configuration (command 240),
// writing it back (241) and asking the service to re-read its printers (242). Each exchange opens
// its own connection, reads the service's first byte, sends one command header and reads the
// service's answer byte before the archive moves.
//
// Every connect, send and receive has a time limit, so a service that stops answering ends the
// exchange as a failure instead of holding the program. The configuration lock is taken only while
// the archive is read from or written to memory and applied, never while bytes move over the
// network or a message loop runs. A received archive is taken only when it reads to its end;
// anything less leaves the running configuration and the printer list as they were.
//
// Runs on the thread of the main window's message loop.
#pragma once

#include <memory>

#include "classlib/String.h"
#include "platform/WinTypes.h"

class CConnectionContext;

// The time limits of one exchange's steps, in milliseconds.
struct CRemoteConfTimeouts {
    DWORD Connect = 10000;
    DWORD Send = 10000;
    // For each receive, the archive's whole transfer included.
    DWORD Receive = 30000;
};

class CRemoteConfClient {
public:
    // The context's running configuration is what is read and written; its printer list takes the
    // service's printers.
    explicit CRemoteConfClient(CConnectionContext& context);
    CRemoteConfClient(const CRemoteConfClient&) = delete;
    CRemoteConfClient& operator=(const CRemoteConfClient&) = delete;
    ~CRemoteConfClient();

    void SetTimeouts(const CRemoteConfTimeouts& timeouts) { m_Timeouts = timeouts; }

    // 240: the configuration of the service at address and port, copied into the running
    // configuration, its printers into the printer list. FALSE (traced) when the service cannot be
    // reached, refuses, is another kind of peer, stops answering or sends an archive that does not
    // read to its end; nothing changes then.
    BOOL ReadRmtConf(const CString& address, DWORD port);
    // 241: the running configuration to the service; TRUE when the service answered that it took it.
    // Shows no box: the caller tells the user.
    BOOL WriteRmtConf(const CString& address, DWORD port);
    // 242: asks the service to re-read its printers and does not wait for its answer. The connection
    // stays open until the next re-read or until this object goes, so the service reads the command
    // to its end. The wait for the service's first byte lets the thread's messages run and is bounded
    // by the connect and receive limits. FALSE only when no socket can be made; a connection that
    // fails is traced and still TRUE.
    BOOL SendReReadPrinterConf(const CString& address, DWORD port);

private:
    class CTimedSocket;

    // The steps every exchange starts with: connect, the service's first byte, the header, the answer
    // byte. False (traced) when one fails or the peer is not a service.
    static bool OpenExchange(CTimedSocket& socket, const CString& address, DWORD port, DWORD command,
                             const CRemoteConfTimeouts& limits);

    CConnectionContext& m_Context;
    CRemoteConfTimeouts m_Timeouts;
    // The last re-read's connection.
    std::unique_ptr<CTimedSocket> m_pReread;
};
