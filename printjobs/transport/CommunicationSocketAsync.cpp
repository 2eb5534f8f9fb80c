/*
 * Drives a link to the connection service from connect through registration, receiving and closing
 * to the next attempt, whichever transport carries the bytes. A transport reports in through the
 * three handlers, and they act back on it through its virtual Send, Receive, ShutDown and Close.
 * Received bytes go on to the protocol object after leading keep-alive answers are taken out.
 * Failures do not reconnect on the spot: they set the reconnect-pending flag, and ReConnect must
 * be called later to start the attempt. A try-only mutex keeps receiving and reconnecting on
 * different threads apart.
 */
#include "printjobs/transport/CommunicationSocketAsync.h"

#include <ctime>
#include <new>

#include "foundation/services/AppServices.h"
#include "foundation/config/Config.h"
#include "foundation/log/DebugLog.h"
#include "foundation/common/LittleEndian.h"
#include "platform/Winsock.h"
#include "printjobs/core/ConnectionContext.h"
#include "printjobs/protocol/Proto.h"

namespace {

// Atomic, so connections made on different threads get different numbers; the first one gets 1.
std::atomic<DWORD> g_nDataSCounter{0};

// 1 January 1971, 00:00:00 local time: long past, so a first connect never waits for ConnWait.
std::int64_t LongPast()
{
    // tm_year counts from 1900, so 71 is 1971. One hour ahead of UTC the result is 31,536,000 -
    // 3,600 = 31,532,400; the same date in 1970 would give a negative time there.
    std::tm start{};
    start.tm_year = 71;
    start.tm_mon = 0;
    start.tm_mday = 1;
    start.tm_isdst = -1;
    const std::time_t t = std::mktime(&start);
    return t == static_cast<std::time_t>(-1) ? 0 : static_cast<std::int64_t>(t);
}

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

void SetStatus(int indicator, LPCWSTR stateText)
{
    if (CMainWindowServices* window = GetMainWindowServices()) window->SetStatus(indicator, stateText);
}

// A null text becomes an empty string here, while the wide overload passes null on. With two
// pointer overloads a bare nullptr is ambiguous, hence the casts at the calls.
void SetStatus(int indicator, const char* stateText)
{
    const std::u16string text = platform::Utf8ToUtf16(stateText != nullptr ? stateText : "");
    SetStatus(indicator, text.c_str());
}

// The connect errors after which the connection is tried again.
const char* RetriedConnectErrorName(int error)
{
    // Keep in step with the retried cases of HandleOnConnect: a code missing here would be traced
    // without a name.
    switch (error) {
    case WSAETIMEDOUT: return "WSAETIMEDOUT";
    case WSAENETUNREACH: return "WSAENETUNREACH";
    case WSAEHOSTUNREACH: return "WSAEHOSTUNREACH";
    case WSAECONNREFUSED: return "WSAECONNREFUSED";
    case WSAEINVAL: return "WSAEINVAL";
    default: return "";
    }
}

}  // namespace

CommunicationBase::CommunicationBase(CConnectionContext& context) : m_Context(context) {}

// Defined here because the header only declares CProto, and unique_ptr needs the complete type to
// delete it.
CommunicationBase::~CommunicationBase() = default;

// m_tLastActivity copies m_tConnect, which works only while m_tConnect is declared before it.
// CreateProto passes on a transport whose derived part is not built yet, so the CProto constructor
// must not call Send or the other pure virtuals.
CommunicationSocketAsync::CommunicationSocketAsync(CConnectionContext& context)
    : CommunicationBase(context),
      m_tLastFailure(LongPast()),
      m_tConnect(Now()),
      m_tLastActivity(m_tConnect),
      m_nDataS(g_nDataSCounter.fetch_add(1) + 1)
{
    CreateProto(CProto::MODE_PEER);
}

CommunicationSocketAsync::~CommunicationSocketAsync() = default;

// Closes without looking at queued output; a transport that queues has to override this, as the
// TCP one does.
void CommunicationSocketAsync::Disconnect() { AsyncClose(); }

void CommunicationSocketAsync::NoteActivity() { m_tLastActivity = Now(); }

void CommunicationSocketAsync::CreateProto(int mode)
{
    // The old object goes before the new one is made, so two never share the connection. Pointers
    // taken from GetProto earlier are dangling afterwards.
    m_pProto.reset();
    m_pProto.reset(new (std::nothrow) CProto(mode, this, m_Context));
    if (!m_pProto) QV_TRACE(1, "CommunicationSocketAsync::CreateProto", "no protocol object (DataS 0x%x)", m_nDataS);
}

BOOL CommunicationSocketAsync::HandleOnConnect(int error)
{
    QV_TRACE(8, "CommunicationSocketAsync::HandleOnConnect", "handling OnConnect: %d... (DataS 0x%x)", error, m_nDataS);
    if (!IsOutConnect()) {
        // The pool gave the connection up while it was connecting.
        QV_TRACE(4, "CommunicationSocketAsync::HandleOnConnect", "Closing Socket in HandleOnConnect (DataS 0x%x)", m_nDataS);
        if (CProto* proto = GetProto()) proto->SetFinished(TRUE);
        return FALSE;
    }
    switch (error) {
    case 0: {
        QV_TRACE(4, "CommunicationSocketAsync::HandleOnConnect", "authentication (DataS 0x%x)", m_nDataS);
        m_bPeerCloseHandled = FALSE;
        BYTE uid[4];
        BYTE key[4];
        // Little-endian, as the connection service reads the registration.
        Orvalis::System::Types::StoreLe32(uid, m_Settings.m_nConnUID);
        Orvalis::System::Types::StoreLe32(key, m_Settings.m_nConnAuthKey);
        // The service gets eight bytes, UID first: a UID of 0x01020304 leaves as 04 03 02 01. Send
        // writes or queues everything or fails, so a result below 4 means an error, and the key is
        // not tried after a failed UID.
        if (Send(uid, 4) < 4 || Send(key, 4) < 4) {
            TriggerReconnectAfterConnectError();
            return FALSE;
        }
        m_tConnect = Now();
        m_bWaitingForAck0 = 1;
        return TRUE;
    }
    // The socket is already connected, so no second registration is sent and no retry is used up.
    case WSAEISCONN:
        QV_TRACE(2, "CommunicationSocketAsync::HandleOnConnect", "Connection error: WSAEISCONN (DataS 0x%x)", m_nDataS);
        return TRUE;
    case WSAETIMEDOUT:
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
    case WSAECONNREFUSED:
    case WSAEINVAL:
        QV_TRACE(2, "CommunicationSocketAsync::HandleOnConnect", "Connection error: %s (DataS 0x%x)",
                 RetriedConnectErrorName(error), m_nDataS);
        // TRUE keeps the socket; the new attempt comes later through the pending flag.
        TriggerReconnectAfterConnectError();
        return TRUE;
    default:
        QV_TRACE(1, "CommunicationSocketAsync::HandleOnConnect",
                 "Unhandled error in OnConnect: %d, no more reconnects ... (DataS 0x%x)", error, m_nDataS);
        SetOutConnect(FALSE);
        if (CProto* proto = GetProto()) {
            proto->SetFinished(TRUE);
            SetStatus(0, proto->GetStateName());
        }
        return TRUE;
    }
}

void CommunicationSocketAsync::HandleOnReceive(int error)
{
    std::unique_lock<std::recursive_mutex> hold(m_csReconnect, std::try_to_lock);
    if (!hold.owns_lock()) {
        QV_TRACE(4, "CommunicationSocketAsync::HandleOnReceive",
                 "ignored received data because of started ReConnect() (DataS 0x%x)", m_nDataS);
        return;
    }
    // No pass may delete connections while one of them is inside its protocol code.
    m_Context.EnableTrashing(FALSE);
    BYTE buffer[QV_RECEIVE_CHUNK];
    const int received = Receive(buffer, sizeof(buffer), 0);
    if (received == SOCKET_ERROR) {
        // Saved first, because the status and trace calls below may change the thread's last
        // error.
        const int failure = WSAGetLastError();
        if (failure != WSAEWOULDBLOCK) {
            SetStatus(1, static_cast<LPCWSTR>(nullptr));
            QV_TRACE(1, "CommunicationSocketAsync::HandleOnReceive",
                     "Error occured in CommunicationSocketAsync::OnReceived (%lu) (DataS 0x%x)", failure, m_nDataS);
            // A broken connection is a close as well: the protocol object learns of it and finishes.
            HandleOnClose(failure);
            if (GetProto() == nullptr || !GetProto()->IsWaitingForUser()) Close();
        }
    } else if (received == 0) {
        QV_TRACE(4, "CommunicationSocketAsync::HandleOnReceive", "Received data count %d (DataS 0x%x; nErrorCode %d)",
                 received, m_nDataS, error);
        // The peer's end of stream always reaches the close handling, whichever notification sees it.
        const BOOL wasOutConnect = IsOutConnect();
        HandleOnClose(error);
        // A peer that only ended its sending still gets the rest of the answer; the pass frees the
        // connection once it is out.
        if ((GetProto() == nullptr || !GetProto()->IsWaitingForUser()) && !HasPendingOutput()) Close();
        // HandleOnClose normally clears the out flag, so the value saved before it decides whether
        // to reconnect.
        if (wasOutConnect) TriggerReconnectAfterConnectError();
    } else {
        NoteActivity();
        const BYTE* data = buffer;
        int length = received;
        CProto* proto = GetProto();
        // Only bytes ahead of the first header can be keep-alive answers; later a 250 is ordinary
        // data and must stay. Received 250 250 1 2 reaches the protocol as 1 2, and a read of
        // nothing but 250s does not reach it at all.
        while (length > 0 && IsOutConnect() && proto != nullptr && proto->GetState() == CProto::WAITFIRSTHEADER &&
               *data == GATEWAY_AYT_ACK) {
            ++data;
            --length;
            m_bKeepAliveAnswered = 1;
        }
        if (length > 0 && proto != nullptr) proto->GetReceivedData(length, data);
    }
    // Every branch above ends here; a return added in between would leave trashing disabled for
    // the context.
    m_Context.EnableTrashing(TRUE);
}

void CommunicationSocketAsync::HandleOnClose(int error)
{
    QV_TRACE(4, "CommunicationSocketAsync::HandleOnClose", "Socket OnClose Event, Error code: %d (DataS 0x%x)", error,
             m_nDataS);
    CProto* proto = GetProto();
    if (proto != nullptr && proto->IsWaitingForUser()) {
        QV_TRACE(2, "CommunicationSocketAsync::HandleOnClose",
                 "Canceled socket closing, socket marked as wait_for_user (DataS 0x%x)", m_nDataS);
        return;
    }
    // Tested after the wait-for-user return, so a close put off there is not marked as handled and
    // a later report still gets through. ReConnect and a successful connect clear the mark.
    if (m_bPeerCloseHandled) return;
    m_bPeerCloseHandled = TRUE;
    if (IsOutConnect()) {
        QV_TRACE(4, "CommunicationSocketAsync::HandleOnClose", "OnClose: Try to reconnect to QVConnect (DataS 0x%x)",
                 m_nDataS);
        // Another thread may be rewriting the running configuration (a configuration sent by a peer).
        bool onDemand = false;
        {
            CSingleLock configLock(&m_Context.ConfigLock(), TRUE);
            const CFullConfiguration* config = m_Context.Config();
            // A missing configuration counts as not on demand. Only this flag leaves the block, so
            // the status call runs without the configuration lock.
            onDemand = config != nullptr && (config->m_ConnInfo.m_nConnMode & CONNMODE_ON_DEMAND) != 0;
        }
        if (onDemand) {
            QV_TRACE(4, "CommunicationSocketAsync::HandleOnClose", "on_demand (DataS 0x%x)", m_nDataS);
            SetStatus(0, static_cast<LPCWSTR>(nullptr));
        }
        SetOutConnect(FALSE);
    }
    // With output still queued the TCP transport puts this off until the queue is written, so a
    // waiting answer is not cut.
    ShutDown(SD_SEND);
    if (proto != nullptr) proto->OnConnClose();
}

void CommunicationSocketAsync::ReConnect()
{
    std::unique_lock<std::recursive_mutex> hold(m_csReconnect, std::try_to_lock);
    if (!hold.owns_lock()) {
        QV_TRACE(2, "CommunicationSocketAsync::ReConnect", "NO (re)connecting to CSvc (DataS 0x%x), retry needed", m_nDataS);
        // Zero puts the start of the ConnWait period far in the past, so the retry does not have
        // to sit out a wait.
        m_tLastFailure = 0;
        m_bReconnectPending = 1;
        return;
    }
    QV_TRACE(4, "CommunicationSocketAsync::ReConnect", "(re)connecting to CSvc (DataS 0x%x)", m_nDataS);
    // A started protocol object is not reused for a new connection. This also makes up for an
    // earlier failed allocation.
    if (GetProto() == nullptr || GetProto()->IsStarted()) CreateProto(CProto::MODE_PEER);
    m_bPeerCloseHandled = FALSE;
    Connect(m_Settings.m_strConnServer, m_Settings.m_nConnPort, m_Settings.m_strProxyServer);
    // Safe to clear after Connect only because the outcome arrives later: a handler run inside
    // Connect could set the flag for a retry, and this line would erase it.
    m_bReconnectPending = 0;
}

// Counts failures down from 3: the first leaves 2 and the second leaves 1, both asking for another
// attempt. The third finds 1 and either starts a ConnWait period with the count back at 3 or, when
// ConnWait is 0, gives the connection up. A successful connect does not refill the count, so
// failures between good connections add up.
void CommunicationSocketAsync::TriggerReconnectAfterConnectError()
{
    QV_TRACE(2, "CommunicationSocketAsync::TriggerReconnectAfterConnectError", "connection problem (DataS 0x%x)",
             m_nDataS);
    CProto* proto = GetProto();
    if (IsOutConnect() && proto != nullptr) proto->SetFinished(TRUE);
    const int retries = m_nRetriesLeft;
    m_nRetriesLeft = retries - 1;
    if (retries != 1) {
        QV_TRACE(2, "CommunicationSocketAsync::TriggerReconnectAfterConnectError",
                 "Error in OnConnect: %u, retrying... Retries left: %d (DataS 0x%x)", GetLastError(), retries - 1,
                 m_nDataS);
        // m_tLastFailure stays as it is, so these retries start no new ConnWait period.
        m_bReconnectPending = 1;
        return;
    }
    const char* stateName = proto != nullptr ? proto->GetStateName() : "";
    if (m_Settings.m_nConnWait != 0) {
        m_tLastFailure = Now();
        m_bReconnectPending = 1;
        m_nRetriesLeft = 3;
        SetStatus(0, stateName);
        return;
    }
    QV_TRACE(1, "CommunicationSocketAsync::TriggerReconnectAfterConnectError", "(re)connect to CSvc failed (DataS 0x%x)",
             m_nDataS);
    // Without the out flag the connection no longer counts as an active outgoing one, and no new
    // attempt is requested here.
    SetOutConnect(FALSE);
    SetStatus(0, stateName);
    if (proto != nullptr) proto->SetFinished(TRUE);
}
