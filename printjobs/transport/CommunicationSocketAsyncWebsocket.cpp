/*
 * Carries a print connection over a WebSocket, with an I/O thread of its own for each connection
 * attempt. Connect tears down the previous attempt, builds the I/O context, TLS context and
 * session in that order, and starts RunAttempt, which prepares the URL and then alternates between
 * network completions and window messages until the context stops. Results travel from the session
 * through the owner callbacks to the HandleOn... methods of the base. The transport lock guards
 * start and stop; code on the I/O thread merely tries it, because StopSocket holds it while
 * joining that thread.
 */
#include "printjobs/transport/CommunicationSocketAsyncWebsocket.h"

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context_base.hpp>

#include <chrono>
#include <exception>

#include "foundation/log/DebugLog.h"
#include "platform/Text.h"
#include "platform/Window.h"
#include "platform/Winsock.h"
#include "printjobs/cloud/WebSocketSettings.h"
#include "printjobs/protocol/Proto.h"

namespace net = boost::asio;

namespace {

// How often the I/O thread looks at its message queue while the connection is idle.
constexpr auto kMessagePumpInterval = std::chrono::milliseconds(20);

// Empties the calling thread's message queue without blocking. Windows belong to the thread that
// created them, so this has to run on the I/O thread for messages posted to that thread's windows
// to arrive.
void PumpThreadMessages()
{
    MSG message{};
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        // A quit message is taken out and dropped: the I/O context decides when this thread ends,
        // and the messages queued behind the quit are still dispatched.
        if (message.message == WM_QUIT) continue;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

}  // namespace

CommunicationSocketAsyncWebsocket::CommunicationSocketAsyncWebsocket(CConnectionContext& context)
    : CommunicationSocketAsync(context)
{
}

CommunicationSocketAsyncWebsocket::~CommunicationSocketAsyncWebsocket()
{
    QV_TRACE(QV_TRACE_INFO, "CommunicationSocketAsyncWebsocket::~CommunicationSocketAsyncWebsocket",
             " ~CommunicationSocketAsyncWebsocket called for %p", static_cast<void*>(this));
    // On any other thread StopSocket joins the I/O thread, so a thread that is still joinable
    // afterwards means the own-thread path was taken.
    StopSocket();
    if (m_thread.joinable()) {
        // Destroyed on its own I/O thread, which the owner must never do: the thread cannot join itself.
        QV_TRACE(QV_TRACE_ERROR, "CommunicationSocketAsyncWebsocket::~CommunicationSocketAsyncWebsocket",
                 "destroyed on its own I/O thread (DataS 0x%x)", GetDataS());
        // Destroying a joinable std::thread member would end the process anyway; ending it here
        // comes right after the trace that gives the reason.
        std::terminate();
    }
}

// Hands out a counted reference rather than the member itself, so a session in use by a caller
// stays alive even if StopSocket clears m_session in the meantime.
std::shared_ptr<WebsocketSession> CommunicationSocketAsyncWebsocket::Session() const
{
    std::lock_guard<std::mutex> hold(m_sessionLock);
    return m_session;
}

void CommunicationSocketAsyncWebsocket::SetSession(std::shared_ptr<WebsocketSession> session)
{
    std::lock_guard<std::mutex> hold(m_sessionLock);
    m_session = std::move(session);
}

// Once the thread is joined this is false for every caller. A thread that has returned but was not
// joined yet still counts as joinable, which is why StopSocket can test and join it.
bool CommunicationSocketAsyncWebsocket::OnOwnThread() const
{
    return m_thread.joinable() && m_thread.get_id() == std::this_thread::get_id();
}

int CommunicationSocketAsyncWebsocket::Send(const void* bytes, int length)
{
    const std::shared_ptr<WebsocketSession> session = Session();
    if (!session) {
        WSASetLastError(WSAENOTCONN);
        return SOCKET_ERROR;
    }
    const int sent = session->sync_write(bytes, length);
    // A failed or empty send does not count as activity, so it does not make the connection look
    // less idle.
    if (sent > 0) NoteActivity();
    return sent;
}

int CommunicationSocketAsyncWebsocket::Receive(void* buffer, int length, int /*flags*/)
{
    // Only the I/O thread receives, and only it replaces the session while the thread runs.
    if (!m_session) {
        WSASetLastError(WSAENOTCONN);
        return SOCKET_ERROR;
    }
    const int count = m_session->read_buffered(buffer, length);
    if (count == 0) {
        WSASetLastError(WSAEWOULDBLOCK);
        return SOCKET_ERROR;
    }
    return count;
}

BOOL CommunicationSocketAsyncWebsocket::GetPeerName(CString& address, UINT& port)
{
    const std::shared_ptr<WebsocketSession> session = Session();
    if (!session) return FALSE;
    address = CString(platform::Utf8ToUtf16(session->get_remote_address()).c_str());
    // The session supplies an address without a port, so the port is reported as 0.
    port = 0;
    return TRUE;
}

void CommunicationSocketAsyncWebsocket::Close()
{
    // Cleared before the close starts, so that the end of RunAttempt does not report a close that
    // this side asked for.
    m_bConnected.store(false);
    if (const std::shared_ptr<WebsocketSession> session = Session()) session->close_and_stop(1001, kCloseWaitMilliseconds);
}

// There is nothing to create before Connect, which builds all the objects of an attempt. The pool
// calls Create on every kind of transport and gives up the connection on FALSE, hence the plain
// TRUE.
BOOL CommunicationSocketAsyncWebsocket::Create(UINT, int, long, LPCWSTR) { return TRUE; }

BOOL CommunicationSocketAsyncWebsocket::ShutDown(int how)
{
    const std::shared_ptr<WebsocketSession> session = Session();
    if (!session) return FALSE;
    session->set_shutdown_flag(how);
    return TRUE;
}

void CommunicationSocketAsyncWebsocket::AsyncClose()
{
    const std::shared_ptr<WebsocketSession> session = Session();
    if (!session) return;
    QV_TRACE(QV_TRACE_INFO, "CommunicationSocketAsyncWebsocket::AsyncClose", "calling AsyncClose for %p",
             static_cast<void*>(this));
    // Both directions are marked as shut before the close goes out with 1000, the normal closure.
    // Unlike Close, this leaves m_bConnected as it is, so RunAttempt can still report the end to
    // the layers above.
    session->set_shutdown_flag(SD_BOTH);
    session->close_and_stop(1000, kCloseWaitMilliseconds);
}

BOOL CommunicationSocketAsyncWebsocket::HasPendingOutput()
{
    // Without a session nothing counts as pending; otherwise the pool would hold on to a
    // connection that has no way left to send.
    const std::shared_ptr<WebsocketSession> session = Session();
    return session && session->has_pending_output() ? TRUE : FALSE;
}

boost::system::error_code CommunicationSocketAsyncWebsocket::GetLastResult() const
{
    // The result has its own lock, so a state query does not have to wait for the transport lock,
    // which StopSocket may hold for seconds.
    std::lock_guard<std::mutex> hold(m_resultLock);
    return m_lastResult;
}

unsigned CommunicationSocketAsyncWebsocket::GetHandshakeStatus()
{
    const std::shared_ptr<WebsocketSession> session = Session();
    return session ? session->handshake_status() : 0;
}

void CommunicationSocketAsyncWebsocket::SetLastResult(const boost::system::error_code& result)
{
    std::lock_guard<std::mutex> hold(m_resultLock);
    m_lastResult = result;
}

BOOL CommunicationSocketAsyncWebsocket::Connect(LPCWSTR server, UINT port, LPCWSTR proxy)
{
    if (OnOwnThread()) {
        // A further attempt needs this thread to have ended; the pool's next pass starts it.
        QV_TRACE(QV_TRACE_ERROR, "CommunicationSocketAsyncWebsocket::Connect", "Connect on the own I/O thread refused (DataS 0x%x)",
                 GetDataS());
        // With this flag set, COutConnectionPass calls ReConnect once the wait after the last
        // failure is over, by then from outside this thread.
        SetReconnectPending(TRUE);
        return FALSE;
    }
    // The old thread must be joined and its objects released before new ones are assigned to the
    // same members.
    StopSocket();
    InternetURL url;
    if (!url.CrackURL(server)) {
        QV_TRACE(QV_TRACE_ERROR, "CommunicationSocketAsyncWebsocket::Connect",
                 "Parsing URL for cloud connection service failed...stopping connection tries");
        // The negative codes tell the failing stage apart: -1 for a URL that does not split, -2
        // for settings or token preparation, -3 for an exception while the attempt is being set
        // up.
        HandleOnConnect(-1);
        return FALSE;
    }
    url.port = std::to_string(port);
    std::lock_guard<std::recursive_mutex> hold(m_csTransport);
    try {
        m_ioc = std::make_unique<net::io_context>(1);
        QV_TRACE(QV_TRACE_INFO, "CommunicationSocketAsyncWebsocket::Connect", "   created ioc %p for %p",
                 static_cast<void*>(m_ioc.get()), static_cast<void*>(this));
        m_tls = std::make_unique<net::ssl::context>(net::ssl::context::tls_client);
        m_tls->set_options(net::ssl::context::no_sslv2 | net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                           net::ssl::context::no_tlsv1_1);
        m_tls->set_verify_mode(net::ssl::verify_peer);
        SetSession(std::make_shared<WebsocketSession>(*m_ioc, *m_tls));
        std::u16string proxyText = proxy != nullptr ? std::u16string(proxy) : std::u16string();
        // The thread starts last, when the context, TLS context and session it uses exist. URL and
        // proxy text are moved in as copies of its own, so the caller's pointers need not outlive
        // this call.
        m_thread = std::thread(&CommunicationSocketAsyncWebsocket::RunAttempt, this, std::move(url), std::move(proxyText));
    } catch (const std::exception& e) {
        QV_TRACE(QV_TRACE_ERROR, "CommunicationSocketAsyncWebsocket::Connect", "Connecting to websocket failed: %s", e.what());
        // No thread has started at this point, so this just releases what was built. The transport
        // lock is taken a second time here, which works because the mutex is recursive.
        StopSocket();
        HandleOnConnect(-3);
        return FALSE;
    }
    return TRUE;
}

// Adds the path suffix and the bearer header to the URL, on the I/O thread. On an exception it
// reports -2 and returns false, and RunAttempt then skips the session altogether.
bool CommunicationSocketAsyncWebsocket::PrepareAttempt(InternetURL& url)
{
    try {
        Communication::WebSocket::WebSocketSettings settings;
        // The attempt goes on with whatever token is stored, refreshed or not.
        (void)settings.RefreshAccessToken();
        std::string suffix = settings.GetUrlPathSuffix();
        url.AppendPath(suffix);
        std::string token = settings.GetAccessToken();
        SetBearerAuthorization(url, token);
        return true;
    } catch (const std::exception& e) {
        QV_TRACE(QV_TRACE_ERROR, "CommunicationSocketAsyncWebsocket::PrepareAttempt",
                 "could not prepare cloud connection service settings...stopping connection tries. exception: %S",
                 std::string(e.what()));
    }
    // Waiting for the lock could deadlock: StopSocket may hold it while joining this thread. When
    // the lock is taken, the failure goes unreported because the attempt is being stopped anyway.
    std::unique_lock<std::recursive_mutex> hold(m_csTransport, std::try_to_lock);
    if (hold.owns_lock()) HandleOnConnect(-2);
    return false;
}

void CommunicationSocketAsyncWebsocket::RunAttempt(InternetURL url, std::u16string proxy)
{
    if (PrepareAttempt(url)) {
        m_session->async_start_session(url, this, proxy.c_str());
        RunIo();
    }
    QV_TRACE(QV_TRACE_INFO, "CommunicationSocketAsyncWebsocket::RunAttempt", "Websocket connection stops for %p",
             static_cast<void*>(this));
    // Queued output cannot go out once the I/O has ended, and the pool keeps a connection for as
    // long as HasPendingOutput says TRUE.
    m_session->drop_pending_output();
    {
        std::unique_lock<std::recursive_mutex> hold(m_csTransport, std::try_to_lock);
        // The flag is still set if the connection was accepted above and neither Close nor
        // StopSocket cleared it; the loss is then reported here.
        if (hold.owns_lock() && m_bConnected.load()) {
            m_bConnected.store(false);
            HandleOnClose(0);
        }
    }
    // Windows of this thread (the protocol's answer windows) go with it; what was posted to them
    // is not delivered any more.
    PumpThreadMessages();
    QV_TRACE(QV_TRACE_INFO, "CommunicationSocketAsyncWebsocket::RunAttempt", "Websocket thread down for %p",
             static_cast<void*>(this));
}

void CommunicationSocketAsyncWebsocket::RunIo()
{
    for (;;) {
        // Waits up to 20 ms for one completion, so a message posted while the connection is idle
        // is picked up after about that time at the latest. The context stops when StopSocket says
        // so or when it runs out of work.
        m_ioc->run_one_for(kMessagePumpInterval);
        PumpThreadMessages();
        if (m_ioc->stopped()) return;
    }
}

void CommunicationSocketAsyncWebsocket::HandleWebsocketResult(const boost::system::error_code& result)
{
    QV_TRACE(QV_TRACE_INFO, "CommunicationSocketAsyncWebsocket::HandleWebsocketResult", "HandleWebsocketResult... for %p",
             static_cast<void*>(this));
    std::unique_lock<std::recursive_mutex> hold(m_csTransport, std::try_to_lock);
    // Held by another thread: that thread is stopping the connection.
    if (!hold.owns_lock()) return;
    // Stored before the layers above are told, so the detailed error is there for GetLastResult
    // during their handling.
    SetLastResult(result);
    if (result) {
        // Whatever went wrong, the layers above see one code, WSAECONNREFUSED; the real cause
        // stays in m_lastResult.
        if (!HandleOnConnect(WSAECONNREFUSED)) {
            QV_TRACE(QV_TRACE_ERROR, "CommunicationSocketAsyncWebsocket::HandleWebsocketResult",
                     "HandleOnConnect failed, closing websocket %p", static_cast<void*>(this));
            AsyncClose();
        }
        QV_TRACE(QV_TRACE_INFO, "CommunicationSocketAsyncWebsocket::HandleWebsocketResult",
                 "HandleWebsocketResult done for %p", static_cast<void*>(this));
        return;
    }
    // The connection counts as established only when the layers above accept it. If they refuse,
    // the flag stays false and RunAttempt reports no close for it.
    if (HandleOnConnect(0)) {
        m_bConnected.store(true);
    } else {
        AsyncClose();
    }
}

// Completions only try the transport lock: a thread that holds it is stopping the connection and
// may be waiting for this very thread to end.
void CommunicationSocketAsyncWebsocket::OnSessionReceive()
{
    std::unique_lock<std::recursive_mutex> hold(m_csTransport, std::try_to_lock);
    if (hold.owns_lock()) HandleOnReceive(0);
}

void CommunicationSocketAsyncWebsocket::OnSessionClose(int result)
{
    std::unique_lock<std::recursive_mutex> hold(m_csTransport, std::try_to_lock);
    if (hold.owns_lock()) HandleOnClose(result);
}

void CommunicationSocketAsyncWebsocket::StopSocket()
{
    QV_TRACE(QV_TRACE_INFO, "CommunicationSocketAsyncWebsocket::StopSocket", "StopSocket called for %p (ioc: %p)",
             static_cast<void*>(this), static_cast<void*>(m_ioc.get()));
    // Cleared ahead of the lock, so a thread that is just ending sees the flag down and does not
    // report this stop as a lost connection.
    m_bConnected.store(false);
    std::unique_lock<std::recursive_mutex> hold(m_csTransport);
    const bool ownThread = OnOwnThread();
    if (m_session) {
        m_session->close_and_stop(1001, kCloseWaitMilliseconds);
        // From the I/O thread the close cannot complete while this waits.
        for (int i = 0; i < 25 && !ownThread && m_thread.joinable() && !m_session->closed(); ++i) {
            QV_TRACE(QV_TRACE_INFO, "CommunicationSocketAsyncWebsocket::StopSocket", "Waiting for websocket to be closed...");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    // Makes RunIo return at its next check even if the close did not complete, so the join below
    // can finish.
    if (m_ioc) m_ioc->stop();
    if (m_thread.joinable()) {
        if (ownThread) {
            QV_TRACE(QV_TRACE_INFO, "CommunicationSocketAsyncWebsocket::StopSocket",
                     "StopSocket called from own thread, deferring final stopping...");
            // The session, TLS context and I/O context stay in place because this thread is still
            // running on them; a later call from another thread joins it and releases them.
            return;
        }
        // The thread's end only tries the transport lock, so holding it here cannot keep the thread.
        m_thread.join();
    }
    // The session was built on references to both contexts, so it is released first and the I/O
    // context last.
    SetSession(nullptr);
    m_tls.reset();
    if (m_ioc) QV_TRACE(QV_TRACE_INFO, "CommunicationSocketAsyncWebsocket::StopSocket", "deleting io context");
    m_ioc.reset();
    QV_TRACE(QV_TRACE_INFO, "CommunicationSocketAsyncWebsocket::StopSocket", "StopSocket done for %p", static_cast<void*>(this));
}
