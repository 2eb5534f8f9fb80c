// The settings of the outgoing connections to the connection service, and the connection mode that
// says whether those connections (and the listeners) are used. The configuration holds one; every
// listener and out-connection keeps its own copy of the plain record.
#pragma once

#include "classlib/Object.h"
#include "classlib/String.h"
#include "platform/WinTypes.h"

constexpr DWORD QV_DEFAULT_CONN_PORT = 4001;

// ConnMode bits.
constexpr DWORD CONNMODE_USE_CONNSERVICE = 0x1;  // keep a pool of out-connections to the connection service
constexpr DWORD CONNMODE_NO_LISTENERS = 0x2;     // start no listeners
constexpr DWORD CONNMODE_ON_DEMAND = 0x4;        // report a closed out-connection to the main window

// Plain record copied by value. m_nConnAuthKey authenticates this client to the connection service:
// it is a secret and is never traced or shown.
struct CONNSVCINFO {
    DWORD m_nConnUID = 0;
    DWORD m_nConnAuthKey = 0;
    DWORD m_nConnPort = QV_DEFAULT_CONN_PORT;
    DWORD m_nConnWait = 300;
    CString m_strConnServer;
    CString m_strProxyServer;
    DWORD m_nConnKeepAlive = 0;
    // No setting fills it, so an out-connection never times out for idleness.
    DWORD m_nQVIdleTimeout = 0;
    DWORD m_nInitialConnectionCount = 2;
    DWORD m_nMaxConnectionCount = 100;
};

class CQVConnInfo : public CObject {
    DECLARE_SERIAL(CQVConnInfo)

public:
    CQVConnInfo() = default;
    CQVConnInfo(const CQVConnInfo&) = default;
    CQVConnInfo& operator=(const CQVConnInfo&) = default;
    ~CQVConnInfo() override = default;

    // Whether the out-connections must be rebuilt when `a` is replaced by `b`. With the connection
    // service off in both, nothing else matters; otherwise only what identifies the connection
    // (server without regard to case, client ID, port, key) counts.
    static BOOL IsDifferent(const CQVConnInfo& a, const CQVConnInfo& b);

    BOOL HasConnServer() const { return m_Info.m_strConnServer.IsEmpty() ? FALSE : TRUE; }
    BOOL UsesConnService() const { return (m_nConnMode & CONNMODE_USE_CONNSERVICE) != 0 ? TRUE : FALSE; }

    // The archive form: ConnMode, ConnServer, ConnPort, ConnAuthKey, ConnUID, ConnWait and, from
    // schema 3 on, ConnKeepAlive; a record of an older schema takes the running configuration's.
    void Serialize(CArchive& ar) override;

    DWORD m_nConnMode = 0;
    CONNSVCINFO m_Info;
};

// An external module record that configuration archives may carry; this system never fills one.
class CExternModul : public CObject {
    DECLARE_SERIAL(CExternModul)

public:
    // The archive form: the second text, then the first.
    void Serialize(CArchive& ar) override;

    CString m_strFirst;
    CString m_strSecond;
};
