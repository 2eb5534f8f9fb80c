// The transport interface under the print protocol: every print connection is one transport object
// that owns exactly one protocol object. The transport moves bytes; the protocol object interprets
// them, answers through Send and asks for the peer's address. Each transport carries the connection
// context it was made with and hands it to its protocol object.
#pragma once

#include <memory>

#include "classlib/String.h"
#include "platform/WinTypes.h"

class CConnectionContext;
class CProto;

class CommunicationBase {
public:
    explicit CommunicationBase(CConnectionContext& context);
    CommunicationBase(const CommunicationBase&) = delete;
    CommunicationBase& operator=(const CommunicationBase&) = delete;
    // Deletes the owned protocol object.
    virtual ~CommunicationBase();

    // TRUE while this is an active outgoing connection (a pool connection to the connection service or
    // the cloud service); reconnect, keep-alive and pool counting act only on such connections.
    virtual BOOL IsOutConnect() = 0;
    // Ends the connection in order: what Send has queued is still written, then the close arrives as
    // HandleOnClose like after AsyncClose, so the protocol object is finished and the connection freed.
    virtual void Disconnect() = 0;
    // Writes all `length` bytes or fails: the result is `length` once every byte is written or queued
    // for writing, SOCKET_ERROR (-1) with the thread's last error otherwise. An answer is never cut
    // short silently.
    virtual int Send(const void* bytes, int length) = 0;
    // As the socket layer's receive: the count, 0 when the peer closed, -1 with the thread's last error
    // (WSAEWOULDBLOCK when nothing is waiting).
    virtual int Receive(void* buffer, int length, int flags = 0) = 0;
    // The peer's numeric address and port.
    virtual BOOL GetPeerName(CString& address, UINT& port) = 0;
    // Whether the process at the other end runs as an administrator of this computer; only a connection
    // within this computer can tell, and FALSE means no or unknown.
    virtual BOOL IsPeerAdministrator() { return FALSE; }

    CConnectionContext& GetContext() const { return m_Context; }

protected:
    CConnectionContext& m_Context;
    // The owned protocol object; may be absent.
    std::unique_ptr<CProto> m_pProto;
};
