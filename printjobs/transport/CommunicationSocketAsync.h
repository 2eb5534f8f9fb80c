// The common part of both transports (plain TCP and the cloud WebSocket): the connection-service
// settings of the connection, its reconnect state, and the three handlers through which a transport
// reports upward. A derived transport raises HandleOnConnect when a connect ended, HandleOnReceive
// whenever bytes may be read (the handler reads them through Receive), and HandleOnClose when the
// peer closed or after AsyncClose; every handler of a connection runs on the thread that owns it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "foundation/config/QVConnInfo.h"
#include "printjobs/transport/CommunicationBase.h"

// Keep-alive bytes of an out-connection: the probe sent while idle, and the answer that is taken out
// of the received bytes before the protocol sees them.
constexpr BYTE GATEWAY_AYT = 251;
constexpr BYTE GATEWAY_AYT_ACK = 250;

// The size of one read of received bytes: a whole packet of a job usually arrives in one read, so each
// packet costs one notification rather than one per 4 KiB.
constexpr int QV_RECEIVE_CHUNK = 65536;

class CommunicationSocketAsync : public CommunicationBase {
public:
    // Settings with their defaults, then a protocol object in mode 0 owned by this connection, made
    // with the connection's context.
    explicit CommunicationSocketAsync(CConnectionContext& context);
    ~CommunicationSocketAsync() override;

    BOOL IsOutConnect() override { return m_bOutConnect.load() != 0 ? TRUE : FALSE; }
    // AsyncClose once the queued output is written (see CommunicationBase).
    void Disconnect() override;

    // Closes the socket now, dropping output still queued; raises no handler itself.
    virtual void Close() = 0;
    // Creates the socket object (the TCP transport binds a local socket; the cloud transport only
    // returns TRUE).
    virtual BOOL Create(UINT port, int type, long events, LPCWSTR address) = 0;
    // Shuts down sending and/or receiving (SD_RECEIVE, SD_SEND, SD_BOTH); sending ends only after the
    // queued output is written.
    virtual BOOL ShutDown(int how) = 0;
    // Starts connecting; the outcome always arrives later through HandleOnConnect on the thread that
    // owns the connection, also when the attempt ended at once.
    virtual BOOL Connect(LPCWSTR server, UINT port, LPCWSTR proxy) = 0;
    // An orderly close that arrives later as HandleOnClose.
    virtual void AsyncClose() = 0;
    // The (re)connect step of the link to the connection service; the same for both transports.
    virtual void ReConnect();
    // TRUE while bytes that Send accepted are still waiting to be written; the pool keeps such a
    // connection until they are out (or the connection fails).
    virtual BOOL HasPendingOutput() { return FALSE; }

    // TRUE keeps the socket; FALSE makes the TCP transport close it.
    BOOL HandleOnConnect(int error);
    void HandleOnReceive(int error);
    void HandleOnClose(int error);
    void TriggerReconnectAfterConnectError();

    CProto* GetProto() const { return m_pProto.get(); }
    // Deletes the owned protocol object if any and creates a fresh one in `mode` with this connection
    // as its owner; an allocation failure leaves none.
    void CreateProto(int mode);

    void SetOutConnect(BOOL outConnect) { m_bOutConnect.store(outConnect != 0 ? 1 : 0); }
    // Made by the pool for the connection service (whether or not it is still an active one), so the
    // pool's clean-up may take it once it is given up; accepted connections never are.
    void SetPoolConnection(BOOL pool) { m_bPoolConnection = pool != 0 ? 1 : 0; }
    BOOL IsPoolConnection() const { return m_bPoolConnection != 0 ? TRUE : FALSE; }
    void SetReconnectPending(BOOL pending) { m_bReconnectPending = pending != 0 ? 1 : 0; }
    BOOL GetReconnectPending() const { return m_bReconnectPending != 0 ? TRUE : FALSE; }
    void SetWaitingForAck0(BOOL waiting) { m_bWaitingForAck0 = waiting != 0 ? 1 : 0; }
    BOOL GetWaitingForAck0() const { return m_bWaitingForAck0 != 0 ? TRUE : FALSE; }
    void SetKeepAliveAnswered(BOOL answered) { m_bKeepAliveAnswered = answered != 0 ? 1 : 0; }
    BOOL GetKeepAliveAnswered() const { return m_bKeepAliveAnswered != 0 ? TRUE : FALSE; }

    DWORD GetConnUID() const { return m_Settings.m_nConnUID; }
    const CString& GetConnServer() const { return m_Settings.m_strConnServer; }
    const CONNSVCINFO& GetSettings() const { return m_Settings; }
    void SetSettings(const CONNSVCINFO& settings) { m_Settings = settings; }

    // When bytes last came from the peer or went out to it (seconds since 1970; the construction time
    // at first): a pass closes an accepted connection that stays silent in the middle of an exchange.
    std::int64_t GetLastActivityTime() const { return m_tLastActivity; }
    void NoteActivity();

    std::int64_t GetLastFailureTime() const { return m_tLastFailure; }
    std::int64_t GetConnectTime() const { return m_tConnect; }
    int GetRetriesLeft() const { return m_nRetriesLeft; }

    // The object's number, shown in every trace line as "(DataS 0x%x)".
    DWORD GetDataS() const { return m_nDataS; }

protected:
    // Own copy of the connection-service settings, set by the factory.
    CONNSVCINFO m_Settings;
    // Start of the ConnWait period (seconds since 1970); a time long past at first.
    std::int64_t m_tLastFailure;
    // When the registration was sent; the construction time at first.
    std::int64_t m_tConnect;
    std::int64_t m_tLastActivity;
    DWORD m_bKeepAliveAnswered = 1;
    // Read by other threads (the pool counts out-connections of cloud transports).
    std::atomic<DWORD> m_bOutConnect{0};
    DWORD m_bReconnectPending = 0;
    DWORD m_bPoolConnection = 0;
    int m_nRetriesLeft = 3;
    DWORD m_bWaitingForAck0 = 0;
    const DWORD m_nDataS;
    // The peer's close has been handed to the protocol object; a second report of it is not news.
    BOOL m_bPeerCloseHandled = FALSE;
    // Only ever tried, never waited for, by ReConnect and HandleOnReceive.
    std::recursive_mutex m_csReconnect;
};
