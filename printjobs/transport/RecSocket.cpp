/*
 * Listens for print clients, owns the list of all connections, accepted and outgoing, and keeps a
 * pool of idle connections to the connection service. Accepted sockets enter through OnAccept,
 * outgoing ones through StartNewOutConnectSocket; both leave through the periodic passes, which
 * remove a connection once its protocol is finished and its output is sent. The recursive m_csList
 * guards the list, and the flags m_bInPass and m_bTrashingSuppressed keep passes from nesting.
 * Cloud connections are parked in m_Retired on removal, because destroying one joins its I/O
 * thread and that must happen with no lock held.
 */
#include "printjobs/transport/RecSocket.h"

#include <algorithm>
#include <ctime>
#include <exception>
#include <new>

#include "classlib/Exceptions.h"
#include "foundation/config/Config.h"
#include "foundation/log/DebugLog.h"
#include "platform/System.h"
#include "printjobs/transport/AcceptedConnectionPass.h"
#include "printjobs/transport/CommunicationSocketAsyncMFC.h"
#include "printjobs/transport/CommunicationSocketAsyncWebsocket.h"
#include "printjobs/core/ConnectionContext.h"
#include "printjobs/transport/OutConnectionPass.h"
#include "printjobs/protocol/Proto.h"
#include "printjobs/core/VuVoveHandler.h"

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

DWORD ConfiguredPort(const CFullConfiguration* config)
{
    // Without a configuration the listener uses port 4000.
    return config != nullptr ? config->m_nPort : 4000;
}

// The framework's exception text, cut as the trace line has room for it.
CString ExceptionText(const CException& e)
{
    // The buffer is zeroed and one character longer than the length passed on, so the text is
    // terminated even when it fills the room given.
    char16_t text[246] = {};
    e.GetErrorMessage(text, 245);
    return CString(text);
}

}  // namespace

CRecSocket::CRecSocket(CConnectionContext& context, LPCWSTR address, int family)
    : m_Context(context), m_strAddress(address != nullptr ? address : u"")
{
    // Any family other than AF_INET6 is taken as AF_INET.
    m_nAddressFamily = family == AF_INET6 ? AF_INET6 : AF_INET;
}

CRecSocket::~CRecSocket()
{
    // The listener goes first, so that no new connection is accepted while the list is being
    // emptied.
    if (m_hSocket != INVALID_SOCKET) Close();
    RemoveAllConnections();
}

// Creates the socket and starts listening; returns 0 or an error code. The port comes from the
// configuration at the time of the call, so RestartListener picks up a changed port.
int CRecSocket::StartListener()
{
    const DWORD port = ConfiguredPort(m_Context.Config());
    // The range ends at 65534, so 65535 is refused along with 0.
    if (port < 1 || port > 65534) {
        QV_TRACE(1, "CRecSocket::StartListener", "Error %d", ERROR_INVALID_PARAMETER);
        return ERROR_INVALID_PARAMETER;
    }
    int result = 0;
    // An empty address is passed as null, which binds the listener to no particular local address.
    const LPCWSTR address = m_strAddress.IsEmpty() ? nullptr : m_strAddress.GetString();
    if (!CSocket_IPv6::Create(port, SOCK_STREAM, address)) {
        result = WSAGetLastError();
        QV_TRACE(1, "CRecSocket::StartListener", "Failed to create socket for IP '%s':%lu (address family: %d)",
                 m_strAddress, port, m_nAddressFamily);
        // A failed creation that left no error code must not look like success to the caller, who
        // tests for 0.
        if (result == 0) result = WSAEINVAL;
    }
    if (m_hSocket != INVALID_SOCKET) {
        if (!Listen(QV_LISTEN_BACKLOG)) {
            result = WSAGetLastError();
            QV_TRACE(1, "CRecSocket::StartListener", "listen failed for IP '%s':%lu (address family: %d), error %d",
                     m_strAddress, port, m_nAddressFamily, result);
            // Closes just the handle, so the next StartListener begins without a socket.
            CAsyncSocket::Close();
        } else {
            QV_TRACE(4, "CRecSocket::StartListener", "listening on IP '%s':%lu (address family: %d)", m_strAddress, port,
                     m_nAddressFamily);
        }
    }
    if (result != 0) QV_TRACE(1, "CRecSocket::StartListener", "Error %d", result);
    return result;
}

int CRecSocket::RestartListener()
{
    if (m_hSocket != INVALID_SOCKET) Close();
    return StartListener();
}

void CRecSocket::Close()
{
    // A pause belongs to the old handle; left set, it would make OnAccept ignore the notifications
    // of a restarted listener.
    m_bAcceptPaused = FALSE;
    CancelBlockingCall();
    // Notifications still queued for the handle are dropped by the framework until its dead message
    // is handled, so nothing needs to be pumped here.
    CSocket::Close();
}

// Takes one waiting connection per notification and hands it to the list. The object is created
// before the accept because the accept fills it; on a failure the unique_ptr destroys it again.
void CRecSocket::OnAccept(int error)
{
    // Queued before the listener paused: an accepted socket would find no notifications to take over.
    if (m_bAcceptPaused) return;
    try {
        std::unique_ptr<CommunicationSocketAsyncMFC> connection(new (std::nothrow) CommunicationSocketAsyncMFC(m_Context));
        if (!connection) {
            QV_TRACE(1, "CRecSocket::OnAccept", "Error:unable to create data-socket");
            return;
        }
        // Not the blocking accept: a connection that vanished before it was taken must not stall the
        // loop thread until the next one arrives.
        if (!CAsyncSocket::Accept(*connection)) {
            const int failure = WSAGetLastError();
            // With no descriptor free the client stays in the backlog, and further attempts would
            // fail the same way, so notifications are switched off for a while instead.
            if (failure == WSAEMFILE || failure == WSAENOBUFS) {
                PauseAccepting(failure);
                return;
            }
            QV_TRACE(1, "CRecSocket::OnAccept", "Error in Accept (DataS 0x%x)", connection->GetDataS());
            return;
        }
        // The first accept that succeeds ends the stretch at the limit, so a later shortage is
        // logged prominently again.
        if (m_bAtDescriptorLimit) {
            m_bAtDescriptorLimit = FALSE;
            QV_TRACE(4, "CRecSocket::OnAccept", "accepting connections again on '%s' (address family: %d)",
                     m_strAddress, m_nAddressFamily);
        }
        // Kept as a plain pointer because ownership moves into the list below, while the
        // connection is still needed for the trace.
        CommunicationSocketAsyncMFC* accepted = connection.get();
        accepted->SendWithoutDelay();
        CProto* proto = accepted->GetProto();
        {
            Lock hold(m_csList);
            m_Connections.push_back(std::move(connection));
        }
        QV_TRACE(4, "CRecSocket::OnAccept", "(DataS 0x%x) accepted with (Proto 0x%x, Addressfamily: %d)",
                 accepted->GetDataS(), proto != nullptr ? proto->GetNumber() : 0, m_nAddressFamily);
        // Started after the connection is listed and the list lock is released, so protocol code
        // does not run under that lock here. If it throws, the connection stays in the list.
        if (proto != nullptr) proto->InitPeerConn();
    } catch (const CException& e) {
        QV_TRACE(1, "CRecSocket::OnAccept", "Exception: %s", ExceptionText(e));
    } catch (const std::exception& e) {
        QV_TRACE(1, "CRecSocket::OnAccept", "Exception: %s", e.what());
    }
}

// Takes the connection out of the list and passes ownership to the caller, who must hold m_csList
// and give a valid index. Later entries move down by one, so a loop that removes entry i must look
// at i again.
std::unique_ptr<CommunicationSocketAsync> CRecSocket::Unlist(std::size_t index)
{
    std::unique_ptr<CommunicationSocketAsync> connection = std::move(m_Connections[index]);
    m_Connections.erase(m_Connections.begin() + static_cast<std::ptrdiff_t>(index));
    return connection;
}

// Disposes of a connection taken from the list, in two ways. An ordinary socket is destroyed on
// the spot; a cloud connection is closed without waiting and moved to m_Retired, since callers
// hold m_csList here and its I/O thread may want that lock.
void CRecSocket::Discard(std::unique_ptr<CommunicationSocketAsync> connection)
{
    if (dynamic_cast<CommunicationSocketAsyncWebsocket*>(connection.get()) != nullptr) {
        // Its I/O thread stops now; it is joined where no lock is held.
        connection->Close();
        m_Retired.push_back(std::move(connection));
        return;
    }
    connection.reset();
}

// Hands the parked cloud connections to the caller, added to what the vector already holds.
// Nothing is destroyed under the lock; the caller should let the vector go once it holds no lock,
// as that joins the I/O threads.
void CRecSocket::TakeRetired(std::vector<std::unique_ptr<CommunicationSocketAsync>>& into)
{
    Lock hold(m_csList);
    for (auto& connection : m_Retired) into.push_back(std::move(connection));
    m_Retired.clear();
}

// Reports one state for each cloud connection in the list and skips the others. An HTTP answer
// that refused the upgrade comes before the transport error, since it says more about the cause.
std::vector<CRecSocket::WebsocketConnectionState> CRecSocket::GetWebsocketConnectionStates() const
{
    Lock hold(m_csList);
    std::vector<WebsocketConnectionState> states;
    for (const auto& connection : m_Connections) {
        auto* cloud = dynamic_cast<CommunicationSocketAsyncWebsocket*>(connection.get());
        if (cloud == nullptr) continue;
        const unsigned status = cloud->GetHandshakeStatus();
        const boost::system::error_code result = cloud->GetLastResult();
        WebsocketConnectionState state{0, 0, {}};
        if (status != 0 && status != 101) {
            state.code = static_cast<int>(status);
            state.text = std::string(boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status)));
            // A 503 gives severity 1, a 401 severity 2 and a redirect such as 302 severity 0.
            state.severity = status >= 500 ? 1 : (status >= 400 ? 2 : 0);
        } else if (result) {
            state.code = result.value();
            state.text = result.message();
            state.severity = 1;
        } else {
            // With no error, a status of 0 means that no answer has come so far and is reported
            // with an empty text.
            state.code = static_cast<int>(status);
            state.text = status == 101 ? "Switching Protocols" : "";
        }
        states.push_back(std::move(state));
    }
    return states;
}

// A connection without a protocol object counts as finished. Pending output still holds it back,
// so that the last answer reaches the peer before the socket goes.
BOOL CRecSocket::IsDone(CommunicationSocketAsync& connection)
{
    CProto* proto = connection.GetProto();
    if (proto != nullptr && !proto->IsFinished()) return FALSE;
    return connection.HasPendingOutput() ? FALSE : TRUE;
}

void CRecSocket::CleanupClosedSockets()
{
    Lock hold(m_csList);
    // Inside a receive or another pass (a nested message loop) the connection on the stack must not go.
    if (m_bTrashingSuppressed || m_bInPass) return;
    m_bInPass = 1;
    for (std::size_t i = 0; i < m_Connections.size();) {
        CommunicationSocketAsync& connection = *m_Connections[i];
        // A pool connection whose out-connect flag was taken away, as CloseOutConnections does, is
        // no longer wanted even if its protocol has not finished.
        const BOOL givenUp = connection.IsPoolConnection() && !connection.IsOutConnect();
        CProto* proto = connection.GetProto();
        const BOOL finished = proto == nullptr || proto->IsFinished();
        if ((givenUp || finished) && !connection.HasPendingOutput()) {
            QV_TRACE(8, "CRecSocket::CleanupClosedSockets",
                     "removing socket object from internal list. Reason: Socket disconnected %d, Proto closed: %d",
                     givenUp ? 1 : 0, finished ? 1 : 0);
            Discard(Unlist(i));
            // No increment: the next connection has moved into this place.
            continue;
        }
        ++i;
    }
    m_bInPass = 0;
}

void CRecSocket::CloseOutConnections()
{
    Lock hold(m_csList);
    for (const auto& connection : m_Connections) {
        if (!connection->IsOutConnect()) continue;
        // Clearing the flag stops reconnects and probes, takes the connection out of the pool's
        // count and lets CleanupClosedSockets remove it.
        connection->SetOutConnect(FALSE);
        CProto* proto = connection->GetProto();
        // A protocol that has not started gets no close here; the cleared flag is enough for its
        // removal.
        if (proto != nullptr && proto->IsStarted()) connection->AsyncClose();
    }
}

void CRecSocket::ClosePreviewJobs()
{
    Lock hold(m_csList);
    for (const auto& connection : m_Connections) {
        CProto* proto = connection->GetProto();
        // The protocol object closes its job once, and never one the component has closed already.
        if (proto != nullptr) proto->ClosePreviewJob();
    }
}

// Both counters are reset here, so the caller need not initialise them. Idle connections are a
// subset of the out-connections: three of them with one idle give 3 and 1.
void CRecSocket::CountOutConnections(int& outConnections, int& idle) const
{
    Lock hold(m_csList);
    outConnections = 0;
    idle = 0;
    for (const auto& connection : m_Connections) {
        if (!connection->IsOutConnect()) continue;
        ++outConnections;
        CProto* proto = connection->GetProto();
        if (proto != nullptr && proto->IsIdle()) ++idle;
    }
}

// Tops up the idle connections to the configured minimum when there are too few and the pool is
// below its maximum. CountOutConnections takes the same lock again, which the recursive mutex
// allows, and keeping it here holds the counts steady until the decision is made.
void CRecSocket::CreateNewConnectionIfPossible()
{
    Lock hold(m_csList);
    int outConnections = 0;
    int idle = 0;
    CountOutConnections(outConnections, idle);
    const CFullConfiguration* config = m_Context.Config();
    if (config == nullptr) return;
    // A copy, so one set of values applies to the whole top-up.
    const CONNSVCINFO settings = config->m_ConnInfo.m_Info;
    const int minimum = static_cast<int>(std::max<DWORD>(settings.m_nInitialConnectionCount, 1));
    // A maximum of 0 means 2. Larger values are cut to 0x7FFFFFFF so that they stay positive as an
    // int.
    const int maximum = settings.m_nMaxConnectionCount == 0 ? 2 : static_cast<int>(std::min<DWORD>(settings.m_nMaxConnectionCount, 0x7FFFFFFF));
    if (idle >= minimum) {
        QV_TRACE(8, "CRecSocket::CreateNewConnectionIfPossible", "enough idle connections. Idle: %d, Connected: %d", idle,
                 outConnections);
        return;
    }
    if (outConnections < maximum) {
        QV_TRACE(8, "CRecSocket::CreateNewConnectionIfPossible", "Creating new idle connection... Idle: %d, Connected: %d",
                 idle, outConnections);
        const int result = CreateAndInitializeConnectionServiceConnection(settings, idle);
        if (result != 0) {
            QV_TRACE(1, "CRecSocket::CreateNewConnectionIfPossible",
                     "CreateAndInitializeConnectionServiceConnection returned an error: %d", result);
        }
        return;
    }
    QV_TRACE(4, "CRecSocket::CreateNewConnectionIfPossible", "connection limit reached: %d of %d", outConnections,
             maximum);
}

int CRecSocket::CreateAndInitializeConnectionServiceConnection(const CONNSVCINFO& settings, int idleCount)
{
    // Once RemoveAllConnections has begun, no new connection may enter the list.
    if (m_bStopping) return QV_POOL_STOPPING;
    return CreateIdleConnections(settings, idleCount);
}

int CRecSocket::CreateIdleConnections(const CONNSVCINFO& settings, int idleCount)
{
    const int minimum = static_cast<int>(std::min<DWORD>(std::max<DWORD>(settings.m_nInitialConnectionCount, 1), 0x7FFFFFFF));
    int result = 0;
    // With a minimum of 3 and one idle connection, two are created. A failure does not stop the
    // others; the codes are combined bitwise, so the result is good for a test against 0 but need
    // not equal any single code.
    for (int n = idleCount; n < minimum; ++n) result |= CreateIdleConnection(settings);
    return result;
}

int CRecSocket::CreateIdleConnection(const CONNSVCINFO& settings)
{
    std::unique_ptr<CommunicationSocketAsync> connection = CreateConnectionObject(settings);
    if (!connection) return QV_POOL_NO_OBJECT;
    // Both flags are set before the connection is listed, because the passes decide by them
    // whether to service or remove it.
    connection->SetPoolConnection(TRUE);
    connection->SetOutConnect(TRUE);
    return StartNewOutConnectSocket(std::move(connection));
}

BOOL CRecSocket::IsCloudConnection(const CONNSVCINFO& settings)
{
    const CString& server = settings.m_strConnServer;
    return server.GetLength() >= 4 && server.Left(4).CompareNoCase(u"wss:") == 0 ? TRUE : FALSE;
}

// Picks the transport by the server's address and gives the object its settings, which
// ReplaceConnection later reads back to build a like one. Returns null when memory runs out, as
// the allocation does not throw for that.
std::unique_ptr<CommunicationSocketAsync> CRecSocket::CreateConnectionObject(const CONNSVCINFO& settings)
{
    std::unique_ptr<CommunicationSocketAsync> connection;
    if (IsCloudConnection(settings)) {
        connection.reset(new (std::nothrow) CommunicationSocketAsyncWebsocket(m_Context));
    } else {
        connection.reset(new (std::nothrow) CommunicationSocketAsyncMFC(m_Context));
    }
    if (connection) connection->SetSettings(settings);
    return connection;
}

int CRecSocket::StartNewOutConnectSocket(std::unique_ptr<CommunicationSocketAsync> connection)
{
    if (!connection) return QV_POOL_NO_OBJECT;
    // Done before listing, so a connection without a socket is destroyed on return and the passes
    // do not see it.
    if (!connection->Create(0, SOCK_STREAM, FD_ALL_EVENTS, nullptr)) {
        QV_TRACE(1, "CRecSocket::StartNewOutConnectSocket", "error in socket-create: %u", WSAGetLastError());
        return QV_POOL_NO_SOCKET;
    }
    Lock hold(m_csList);
    CommunicationSocketAsync* listed = connection.get();
    m_Connections.push_back(std::move(connection));
    QV_TRACE(8, "CRecSocket::StartNewOutConnectSocket", "(Re)connecting socket: %s", "true");
    // The outcome is not looked at: QV_POOL_OK means that the connection is listed and its attempt
    // was made. A failed one stays in the list for the later passes to handle.
    listed->ReConnect();
    return QV_POOL_OK;
}

// Starts a new connection with the settings and flags of the old one. The old object is only read;
// it stays in the list until a pass finds it done.
int CRecSocket::ReplaceConnection(CommunicationSocketAsync* old)
{
    if (old == nullptr) return QV_POOL_NO_OBJECT;
    if (m_bStopping) return QV_POOL_STOPPING;
    std::unique_ptr<CommunicationSocketAsync> connection = CreateConnectionObject(old->GetSettings());
    if (!connection) return QV_POOL_NO_REPLACEMENT;
    connection->SetPoolConnection(old->IsPoolConnection());
    connection->SetOutConnect(old->IsOutConnect());
    return StartNewOutConnectSocket(std::move(connection));
}

void CRecSocket::RemoveAllConnections()
{
    // Set before the list is emptied, so that the pool's creating methods refuse from here on.
    m_bStopping = 1;
    std::vector<std::unique_ptr<CommunicationSocketAsync>> gone;
    {
        Lock hold(m_csList);
        // The list is emptied under the lock but the connections are destroyed outside it: the
        // destructor of a cloud connection waits for its I/O thread, which may want this lock.
        gone.swap(m_Connections);
    }
    for (auto& connection : gone) {
        CProto* proto = connection->GetProto();
        // A finished protocol needs no disconnect; the others are ended properly before their
        // object goes.
        if (proto == nullptr || !proto->IsFinished()) connection->Disconnect();
        connection.reset();
    }
}

// A plain switch, not a counter: after two calls to suppress, a single call to enable lets the
// passes run again.
void CRecSocket::EnableTrashing(BOOL enable) { m_bTrashingSuppressed = enable ? 0 : 1; }

void CRecSocket::PauseAccepting(int error)
{
    // Said once for a stretch at the limit, not at every retry.
    if (!m_bAtDescriptorLimit) {
        QV_TRACE(1, "CRecSocket::OnAccept",
                 "no descriptor free for a new connection on '%s' (error %d): connections wait in the backlog",
                 m_strAddress, error);
    } else {
        QV_TRACE(8, "CRecSocket::OnAccept", "still no descriptor free for a new connection (error %d)", error);
    }
    m_bAtDescriptorLimit = TRUE;
    // Set before the notifications are switched off, so that an accept notification already queued
    // is ignored by OnAccept.
    m_bAcceptPaused = TRUE;
    m_dwAcceptPausedAt = GetTickCount();
    // An event mask of 0 stops the notifications while the socket keeps listening, so clients
    // collect in the backlog.
    if (!AsyncSelect(0)) {
        QV_TRACE(1, "CRecSocket::OnAccept", "the listener's notifications could not be stopped (error %d)",
                 WSAGetLastError());
    }
}

// Switches the listener's notifications back on once the pause has lasted QV_ACCEPT_PAUSE_MS.
// Windows announces connections that are already waiting when the events are selected again, so
// the backlog is not forgotten.
void CRecSocket::ResumeAccepting(DWORD tick)
{
    if (!m_bAcceptPaused || m_hSocket == INVALID_SOCKET) return;
    // The unsigned difference stays right when the tick count wraps: a pause begun at 0xFFFFFFF0
    // and checked at 0x10 has lasted 32 ms.
    if (tick - m_dwAcceptPausedAt < QV_ACCEPT_PAUSE_MS) return;
    if (!AsyncSelect(FD_ALL_EVENTS)) {
        QV_TRACE(1, "CRecSocket::ResumeAccepting", "the listener's notifications could not be restarted (error %d)",
                 WSAGetLastError());
        // After a failure the pause starts over, so the next try comes after a full interval and
        // not on the next pass.
        m_dwAcceptPausedAt = tick;
        return;
    }
    m_bAcceptPaused = FALSE;
}

// The periodic pass over the list: removes what is done, closes accepted connections that were
// silent too long, and services the out-connections. It holds m_csList throughout, so everything
// it calls runs under that lock.
void CRecSocket::TrashAndReconnect()
{
    // Comes before the check for nesting, so a paused listener recovers even while passes are
    // suppressed.
    ResumeAccepting(GetTickCount());
    const std::int64_t now = Now();
    // The pass does not nest: message boxes and protocol code inside it may pump messages.
    if (m_bTrashingSuppressed || m_bInPass) return;
    m_bInPass = 1;
    const CFullConfiguration* config = m_Context.Config();
    const DWORD keepAlive = config != nullptr ? config->m_ConnInfo.m_Info.m_nConnKeepAlive : 0;
    // Half the keep-alive, but at least 1 second: 60 gives 30, while 1 and 0 both give 1.
    const DWORD answerPeriod = std::max<DWORD>(1, keepAlive / 2);
    {
        Lock hold(m_csList);
        for (std::size_t i = 0; i < m_Connections.size();) {
            CommunicationSocketAsync& connection = *m_Connections[i];
            // A connection silent too long is closed first, and goes with the finished ones.
            const BOOL done =
                IsDone(connection) || (CAcceptedConnectionPass::Run(connection, now, keepAlive) && IsDone(connection));
            if (done) {
                QV_TRACE(8, "CRecSocket::TrashAndReconnect", "deleting socket %p", static_cast<void*>(&connection));
                Discard(Unlist(i));
                continue;
            }
            if (CProto* proto = connection.GetProto()) proto->SendTempRejectsIfRequired();
            // Protocol code may pump messages and so change the list. The address is compared
            // before the object is used again, because the reference may refer to a connection
            // that has gone.
            if (i < m_Connections.size() && m_Connections[i].get() == &connection && connection.IsOutConnect()) {
                ServiceOutConnection(connection, now, answerPeriod);
            }
            ++i;
        }
    }
    m_bInPass = 0;
}

void CRecSocket::ServiceOutConnection(CommunicationSocketAsync& connection, std::int64_t now, DWORD answerPeriod)
{
    COutConnectionPass::Run(connection, now, answerPeriod);
}

// Passes the end of a property request to the connection that started it. Request number 0 matches
// nothing, as it would otherwise fit connections without a request; the first match ends the
// search.
void CRecSocket::NotifyPropertyRequestFinished(int requestId)
{
    Lock hold(m_csList);
    for (const auto& connection : m_Connections) {
        CProto* proto = connection->GetProto();
        if (proto != nullptr && requestId != 0 && proto->GetPropertyRequestNumber() == requestId) {
            proto->NotifyPropertyRequestFinished();
            return;
        }
    }
}

BOOL CRecSocket::NotifyPropertyRequestTimeout(UINT timerId)
{
    Lock hold(m_csList);
    for (const auto& connection : m_Connections) {
        CProto* proto = connection->GetProto();
        // The timer carries the property request's number as its id, so the two can be compared
        // directly. FALSE tells the caller that the timer belongs to no connection in this list.
        if (proto != nullptr && timerId != 0 && static_cast<UINT>(proto->GetPropertyRequestNumber()) == timerId) {
            proto->NotifyPropertyRequestTimeout();
            return TRUE;
        }
    }
    return FALSE;
}

// Finds the connection by the handle of its preview job and lets its protocol deal with the event.
// If the job's connection has left the list, the event is dropped silently.
void CRecSocket::ProcessAsynchronousWriteResult(UINT_PTR jobHandle, UINT event)
{
    Lock hold(m_csList);
    for (const auto& connection : m_Connections) {
        CProto* proto = connection->GetProto();
        if (proto != nullptr && jobHandle != 0 && proto->GetPreviewJobHandle() == jobHandle) {
            proto->ProcessAsynchronousWriteResult(event);
            return;
        }
    }
}

// Cancels the job with this handle and returns TRUE, or FALSE if no listed connection has it. A
// handle of 0 is excluded so that it cannot hit a connection without a job.
BOOL CRecSocket::StopPrintPressed(UINT_PTR jobHandle, int code)
{
    Lock hold(m_csList);
    for (const auto& connection : m_Connections) {
        CProto* proto = connection->GetProto();
        if (proto != nullptr && jobHandle != 0 && proto->GetPreviewJobHandle() == jobHandle) {
            QV_TRACE(4, "CRecSocket::StopPrintPressed", "got StopPrintPressed (%d). canceling the job...", code);
            proto->StopPrint(code);
            return TRUE;
        }
    }
    return FALSE;
}

// The lock covers just this reading, so the number may be out of date by the time the caller uses
// it.
int CRecSocket::GetConnectionCount() const
{
    Lock hold(m_csList);
    return static_cast<int>(m_Connections.size());
}

CommunicationSocketAsync* CRecSocket::GetConnection(int index) const
{
    Lock hold(m_csList);
    // The negative test comes first because the cast would turn -1 into a huge index. An index out
    // of range gives null, so a caller looping by GetConnectionCount must expect it when the list
    // shrinks.
    if (index < 0 || static_cast<std::size_t>(index) >= m_Connections.size()) return nullptr;
    // The list keeps ownership. The lock ends with this call, so the pointer is good only until a
    // pass or RemoveAllConnections takes the connection away.
    return m_Connections[static_cast<std::size_t>(index)].get();
}
