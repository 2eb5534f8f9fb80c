// The listener of the print port and the owner of connection objects. Each listener accepts print
// servers on the configured Port for its address (empty: all addresses of its family) and keeps their
// connections; the first listener of the run-time core also holds the pool of outgoing connections to
// the connection service. The passes that free finished connections and refill the pool run here,
// driven by the main window's timers, the idle time and the core.
//
// Everything runs on the thread of the message loop that owns the listener; the list lock is recursive
// because handlers called under it may come back into the list. Connections are deleted only by the
// passes and RemoveAllConnections, never by a handler.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/config/QVConnInfo.h"
#include "printjobs/transport/AsyncSocket_IPv6.h"

class CConnectionContext;
class CommunicationSocketAsync;

// Results of the pool operations.
constexpr int QV_POOL_OK = 0;
constexpr int QV_POOL_NO_OBJECT = -1;
constexpr int QV_POOL_STOPPING = -2;
constexpr int QV_POOL_NO_REPLACEMENT = -3;
constexpr int QV_POOL_NO_SOCKET = -4;

// The backlog of a listening socket: as long as the system allows, so a burst of print servers that
// connect at once waits there instead of being dropped by the system unseen.
constexpr int QV_LISTEN_BACKLOG = SOMAXCONN;
// How long a listener takes no connections once none could be accepted for want of a descriptor
// (milliseconds). They wait in the backlog meanwhile; a listener that stayed watched would be
// announced again at once and keep the loop from everything else, the passes that free descriptors
// included.
constexpr DWORD QV_ACCEPT_PAUSE_MS = 1000;

class CRecSocket : public CSocket_IPv6 {
public:
    // `address` empty or null: all addresses of `family`; an IPv6 address literal makes the listener
    // an IPv6 one whatever the family given.
    // Its connections are made with `context`.
    explicit CRecSocket(CConnectionContext& context, LPCWSTR address = nullptr, int family = AF_INET);
    // Closes the listening socket and removes all connections.
    ~CRecSocket() override;

    const CString& GetAddress() const { return m_strAddress; }
    BOOL IsListening() const { return m_hSocket != INVALID_SOCKET ? TRUE : FALSE; }

    // Creates and binds the listening socket on the configured Port for the address and listens. 0, 87
    // (ERROR_INVALID_PARAMETER) for a Port outside 1..65534, or the socket error (10048: in use).
    int StartListener();
    // Closes the listening socket if open and starts it again; the port can be bound again at once, as
    // the listening socket allows that while old connections linger.
    int RestartListener();
    // Closes the listening socket; the connections stay.
    void Close() override;

    // ---- Passes and the pool

    // Frees the finished connections and the pool connections given up (first listener, timer 2).
    // Accepted connections stay until their protocol object has finished.
    void CleanupClosedSockets();
    // Every out-connection is given up; those that have begun talking are closed.
    void CloseOutConnections();
    void ClosePreviewJobs();
    // Opens an idle out-connection when fewer than the minimum are idle (first listener).
    void CreateNewConnectionIfPossible();
    int CreateAndInitializeConnectionServiceConnection(const CONNSVCINFO& settings, int idleCount);
    // Connections until `idleCount` reaches the minimum (MinConnectionCount, at least 1); the OR of
    // the results.
    int CreateIdleConnections(const CONNSVCINFO& settings, int idleCount);
    int CreateIdleConnection(const CONNSVCINFO& settings);
    // The transport for the settings with a copy of them, or none.
    std::unique_ptr<CommunicationSocketAsync> CreateConnectionObject(const CONNSVCINFO& settings);
    // The server text begins with "wss:" (letter case aside).
    static BOOL IsCloudConnection(const CONNSVCINFO& settings);
    // Creates the connection's socket, lists it and starts connecting; the listener owns it from here
    // (also when its socket cannot be created: it is deleted then).
    int StartNewOutConnectSocket(std::unique_ptr<CommunicationSocketAsync> connection);
    int ReplaceConnection(CommunicationSocketAsync* old);
    // Marks the listener stopping, disconnects and deletes every connection.
    void RemoveAllConnections();
    // FALSE suppresses TrashAndReconnect (and the clean-up pass) until TRUE.
    void EnableTrashing(BOOL enable);
    BOOL IsTrashingSuppressed() const { return m_bTrashingSuppressed != 0 ? TRUE : FALSE; }
    // The periodic pass over all connections (timer 1 and idle time).
    void TrashAndReconnect();
    // A listener that stopped taking connections for want of descriptors takes them again once it
    // has paused QV_ACCEPT_PAUSE_MS by `tick` (GetTickCount); the pass calls it.
    void ResumeAccepting(DWORD tick);
    BOOL IsAcceptPaused() const { return m_bAcceptPaused; }

    // ---- Forwarders to the protocol object that owns the request or the preview job

    void NotifyPropertyRequestFinished(int requestId);
    BOOL NotifyPropertyRequestTimeout(UINT timerId);
    void ProcessAsynchronousWriteResult(UINT_PTR jobHandle, UINT event);
    BOOL StopPrintPressed(UINT_PTR jobHandle, int code);

    // ---- What the pool holds

    // Connections listed (accepted and out-connections), and the one at that place of the list (none
    // beyond its end); on the listener's thread.
    int GetConnectionCount() const;
    CommunicationSocketAsync* GetConnection(int index) const;
    // Out-connections, and those of them that are idle.
    void CountOutConnections(int& outConnections, int& idle) const;

    // One entry per cloud connection: the HTTP status of its upgrade (else its last error's value),
    // the reason text, and severity 2 for statuses 400-499, 1 for 500 and above and for errors, 0
    // otherwise.
    struct WebsocketConnectionState {
        int severity;
        int code;
        std::string text;
    };
    std::vector<WebsocketConnectionState> GetWebsocketConnectionStates() const;

    // Cloud connections the passes have given up: their destruction waits for their I/O thread, which
    // may want the locks a pass holds, so the caller destroys them once it holds no lock.
    void TakeRetired(std::vector<std::unique_ptr<CommunicationSocketAsync>>& into);

protected:
    void OnAccept(int error) override;

private:
    // Takes the connection out of the list; the caller deletes it. Under the list lock.
    std::unique_ptr<CommunicationSocketAsync> Unlist(std::size_t index);
    // Deletes a connection a pass took out, or keeps it for TakeRetired (see there).
    void Discard(std::unique_ptr<CommunicationSocketAsync> connection);
    // Whether a pass may free the connection: its protocol object is gone or finished and nothing it
    // sent still waits to go out.
    static BOOL IsDone(CommunicationSocketAsync& connection);
    // The registration-answer time-out, the reconnects and the keep-alive probes of an active
    // out-connection join the pass here.
    void ServiceOutConnection(CommunicationSocketAsync& connection, std::int64_t now, DWORD answerPeriod);
    // No descriptor is free for a new connection: the listener stops taking them for a moment.
    void PauseAccepting(int error);

    CConnectionContext& m_Context;
    CString m_strAddress;
    mutable std::recursive_mutex m_csList;
    std::vector<std::unique_ptr<CommunicationSocketAsync>> m_Connections;
    // Under the list lock.
    std::vector<std::unique_ptr<CommunicationSocketAsync>> m_Retired;
    DWORD m_bStopping = 0;
    DWORD m_bTrashingSuppressed = 0;
    // A pass that deletes connections is running.
    DWORD m_bInPass = 0;
    // The listening socket's notifications are off since the tick, for want of descriptors.
    BOOL m_bAcceptPaused = FALSE;
    DWORD m_dwAcceptPausedAt = 0;
    // The last accept failed for want of descriptors (said once until one succeeds again).
    BOOL m_bAtDescriptorLimit = FALSE;
};
