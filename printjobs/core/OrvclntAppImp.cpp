/*
 * Builds up, drives and takes down the client's run-time state. InitInstance creates and loads the
 * configuration, opens the socket layer and makes the printer list; StartNetworking then fills
 * m_Listeners through CreateSockDaemons and lets BuildConnections open outgoing connections and
 * start the listeners. The later passes take m_csListeners and hand their work to the listeners.
 * The first listener has a special part: OutConnect, CleanupClosedConnections and
 * CreateNewConnectionIfPossible use it alone, so the order of the list matters. ExitInstance ends
 * pending requests and connections before the destructor gives up the printer list and the
 * configuration.
 */
#include "printjobs/core/OrvclntAppImp.h"

#include <algorithm>
#include <atomic>

#include "classlib/AsyncSocket.h"
#include "foundation/log/DebugLog.h"
#include "platform/File.h"
#include "platform/MessageBox.h"
#include "platform/Resources.h"
#include "platform/Security.h"
#include "platform/SocketOwner.h"
#include "platform/Sync.h"
#include "platform/System.h"
#include "platform/Window.h"
#include "platform/Winsock.h"
#include "printers/PrinterList.h"
#include "printjobs/protocol/AsyncPropertyRequest.h"
#include "printjobs/transport/CommunicationSocketAsync.h"
#include "printjobs/transport/RecSocket.h"

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// Texts of the string table, with the program's own wording when the table lacks them.
constexpr UINT IDS_COULD_NOT_WRITE_CONFIG = 5;
constexpr UINT IDS_CAPTION = 10;
constexpr UINT IDS_PORT_IN_USE = 13;
constexpr UINT IDS_SOCKET_INIT_FAILED = 14;
constexpr UINT IDS_NOT_ALLOWED = 19;
constexpr UINT IDS_PRINTER_LIST_FAILED = 69;

// An entry that exists but is empty counts as missing, so a box built from this text shows the
// fallback and not a blank line.
CString LoadText(UINT id, const char16_t* fallback)
{
    CString text;
    if (!text.LoadString(id) || text.IsEmpty()) text = fallback;
    return text;
}

CString Caption() { return LoadText(IDS_CAPTION, u"Orvalis Client"); }

constexpr UINT kErrorBox = MB_SERVICE_NOTIFICATION | MB_TOPMOST | MB_SETFOREGROUND | MB_ICONERROR;

BOOL IsLoopback(const CString& address) { return address == u"127.0.0.1" || address == u"::1" ? TRUE : FALSE; }

// Two tests are needed because CreateSockDaemons makes IPv6 listeners in two ways: the one for all
// addresses has the family but no address, while one from BoundIPs is given just its address,
// whose text must then parse as IPv6. The parsed bytes in probe are not used.
BOOL IsIpv6Listener(const CRecSocket& listener)
{
    if (listener.GetAddressFamily() == AF_INET6) return TRUE;
    in6_addr probe{};
    return !listener.GetAddress().IsEmpty() && InetPtonW(AF_INET6, listener.GetAddress(), &probe) == 1 ? TRUE : FALSE;
}

// The core of the process, for the main window's handlers; set while one lives.
std::atomic<COrvclntAppImp*> g_current{nullptr};

}  // namespace

COrvclntAppImp::COrvclntAppImp()
{
    // The context gets the lock at once but a null configuration; CreateConfiguration repeats this
    // call with the real pointer.
    m_Context.SetConfiguration(&m_csConfig, nullptr);
    m_Context.SetPreviewLoader(&m_VuVove);
    m_Context.SetCore(this);
    m_pWriters = std::make_unique<CPacketWriterPool>();
    m_Context.SetPacketWriters(m_pWriters.get());
    // Published last, so that whoever finds the core through Current() meets a context that is
    // already filled in.
    g_current.store(this);
}

COrvclntAppImp::~COrvclntAppImp()
{
    // The order matters: the printers stop first, then the context and the configuration lose
    // their plain pointers to the list, and only then is the list freed. Freeing it earlier would
    // leave both with a dangling pointer.
    if (m_pPrinterList) {
        m_pPrinterList->StopAll(TRUE);
        m_Context.SetPrinterList(nullptr);
        {
            CSingleLock lock(&m_csConfig, TRUE);
            if (m_pConfig) m_pConfig->SetPrinterList(nullptr, nullptr);
        }
        m_pPrinterList.reset();
    }
    DestroySockDaemons();
    // Clears the global only if it still names this core; a core constructed later has overwritten
    // it and must stay reachable.
    COrvclntAppImp* self = this;
    g_current.compare_exchange_strong(self, nullptr);
    // The context drops its pointer before the configuration is freed, but keeps the lock, which
    // is a member and outlives this body.
    m_Context.SetConfiguration(&m_csConfig, nullptr);
    m_pConfig.reset();
}

COrvclntAppImp* COrvclntAppImp::Current() { return g_current.load(); }

// Called when either side is created, so the order of creation does not matter: without a list the
// configuration gets null, and CreatePrinterList calls again once the list exists.
void COrvclntAppImp::ShareListWithConfiguration()
{
    if (m_pConfig) m_pConfig->SetPrinterList(m_pPrinterList.get(), m_pPrinterList.get());
}

CFullConfiguration* COrvclntAppImp::CreateConfiguration()
{
    // Held across the test and the whole set-up, so a second caller gets either the finished
    // configuration or waits for it. The returned pointer stays the core's property.
    CSingleLock lock(&m_csConfig, TRUE);
    if (!m_pConfig) {
        m_pConfig = std::make_unique<CFullConfiguration>(TRUE);
        m_pConfig->SetRunning(true);
        m_pConfig->SetRunModes(this);
        m_pConfig->SetPreviewLoader(&m_VuVove);
        ShareListWithConfiguration();
        m_Context.SetConfiguration(&m_csConfig, m_pConfig.get());
    }
    return m_pConfig.get();
}

BOOL COrvclntAppImp::InitInstance()
{
    CFullConfiguration* config = CreateConfiguration();
    if (config == nullptr || config->m_bRegistryError != 0) return FALSE;
    // A run that clears the cache ends here with FALSE whether or not it worked, so FALSE from
    // InitInstance does not by itself mean failure. Success is silent; a failure is logged and,
    // unless the quiet flag is set, shown.
    if (m_bClearCache) {
        CString server;
        bool userHivePreferred = false;
        {
            // The two values are copied under the lock so that the clearing itself runs without
            // holding it.
            CSingleLock lock(&m_csConfig, TRUE);
            config->GetConfigServer(server);
            userHivePreferred = config->m_bHKCUPreferred != 0;
        }
        if (CPrinterList::ClearCachedPrinterIDs(server, userHivePreferred)) return FALSE;
        QV_TRACE(1, "COrvclntAppImp::InitInstance", "ClearCachedPrinterIDs was not successful.");
        if (!m_bQuiet) {
            ::QVMessageBox(LoadText(IDS_COULD_NOT_WRITE_CONFIG, u"Could not write configuration."), Caption(),
                           MB_ICONERROR, IDOK, TRUE);
        }
        return FALSE;
    }
    {
        CSingleLock lock(&m_csConfig, TRUE);
        config->Load();
    }
    if (!AfxSocketInit()) {
        ::QVMessageBox(LoadText(IDS_SOCKET_INIT_FAILED, u"Socket initialization failed"), Caption(),
                       MB_SERVICE_NOTIFICATION | MB_ICONERROR, IDOK, TRUE);
        return FALSE;
    }
    if (!IsConfigurationMode()) {
        // The delay is configured in seconds and Sleep takes milliseconds: 5 waits 5000 ms. It
        // blocks this thread before the printer list is made.
        if (config->m_nStartDelay != 0) Sleep(config->m_nStartDelay * 1000);
        // On failure control falls through to the box at the end, which both modes share.
        if (CreatePrinterList()) return TRUE;
    } else {
        if (!IsAdmin()) {
            ::QVMessageBox(LoadText(IDS_NOT_ALLOWED, u"Operation is not allowed."), Caption(), MB_ICONERROR, IDOK, TRUE);
            return FALSE;
        }
        if (CreatePrinterList()) {
            if (m_bConfigMode) {
                if (CMainWindowServices* window = GetMainWindowServices()) window->SetStatus(1, nullptr);
            }
            // A double click on the tray icon: the main window opens the configuration pages.
            if (m_hMainWnd != nullptr) SendMessageW(m_hMainWnd, WM_USER, 0, 515);
            return TRUE;
        }
    }
    ::QVMessageBox(LoadText(IDS_PRINTER_LIST_FAILED,
                            u"Orvalis Client could not initialize printer list. Client is terminated."),
                   Caption(), kErrorBox, IDOK, TRUE);
    return FALSE;
}

BOOL COrvclntAppImp::CreatePrinterList()
{
    if (m_pPrinterList) return TRUE;
    // The list borrows the lock, the configuration, the modes and the preview loader from this
    // core, so it has to be destroyed before them; the destructor sees to that.
    m_pPrinterList = std::make_unique<CPrinterList>(CPrinterListEnvironment{
        .ConfigLock = &m_csConfig, .Config = m_pConfig.get(), .Modes = this, .Preview = &m_VuVove});
    m_Context.SetPrinterList(m_pPrinterList.get());
    CString selected;
    {
        CSingleLock lock(&m_csConfig, TRUE);
        ShareListWithConfiguration();
        // In GUI mode the list exists and is shared but stays uninitialised, and that counts as
        // success.
        if (m_bGUIMode) return TRUE;
        // The name stays empty when m_nUseWDefault is not 0, so a stored selection is then
        // ignored. It is copied out because Initialize runs after the lock is released.
        if (m_pConfig && m_pConfig->m_nUseWDefault == 0) selected = m_pConfig->m_strSelectedPrinter;
    }
    return m_pPrinterList->Initialize(selected, TRUE);
}

BOOL COrvclntAppImp::IsAdmin()
{
    // This computer's administrators are root and the members of the print administrators' group.
    const DWORD uid = platform::security::ProcessUserId();
    std::string why;
    if (platform::sockets::IsAdministrator(uid, why)) {
        QV_TRACE(4, "COrvclntAppImp::IsAdmin", "IsAdmin(): Current user (uid %u) is an administrator", uid);
        return TRUE;
    }
    QV_TRACE(4, "COrvclntAppImp::IsAdmin", "IsAdmin(): %s", why.c_str());
    return FALSE;
}

BOOL COrvclntAppImp::StartNetworking()
{
    // Configuration mode has no listeners to start, so success is reported without touching the
    // network.
    if (IsConfigurationMode()) return TRUE;
    // CreateSockDaemons appends to the list and never empties it, so a repeated start would
    // otherwise leave the old listeners beside the new ones.
    DestroySockDaemons();
    if (!CreateSockDaemons() || !BuildConnections(FALSE)) return FALSE;
    // The main window starts its timers itself once networking stands.
    return TRUE;
}

BOOL COrvclntAppImp::CreateSockDaemons()
{
    // The configuration lock comes before the listener list's, so the addresses are copied first.
    CStringList bound{10};
    if (m_pConfig) {
        CSingleLock lock(&m_csConfig, TRUE);
        bound.CopyFrom(m_pConfig->m_BoundIPs);
    }
    Lock hold(m_csListeners);
    int tcp[] = {IPPROTO_TCP, 0};
    BYTE buffer[2048];
    DWORD length = sizeof(buffer);
    // The return value is the number of entries, or negative on an error such as a buffer that is
    // too small; both that and 0 end the attempt.
    const INT count = EnumProtocolsW(tcp, buffer, &length);
    if (count <= 0) {
        QV_TRACE(1, "COrvclntAppImp::CreateSockDaemons", "no TCP protocol found..");
        return FALSE;
    }
    BOOL ipv4 = FALSE;
    BOOL ipv6 = FALSE;
    const auto* protocols = reinterpret_cast<const PROTOCOL_INFOW*>(buffer);
    for (INT i = 0; i < count; ++i) {
        if (protocols[i].iAddressFamily == AF_INET) ipv4 = TRUE;
        if (protocols[i].iAddressFamily == AF_INET6) ipv6 = TRUE;
    }
    if (!ipv4) QV_TRACE(2, "COrvclntAppImp::CreateSockDaemons", "no IPv4 protocol found..");
    if (!ipv6) QV_TRACE(2, "COrvclntAppImp::CreateSockDaemons", "no IPv6 protocol found..");

    auto add = [this](const CString& address) {
        m_Listeners.push_back(std::make_unique<CRecSocket>(m_Context, address));
    };
    try {
        BOOL anyListed = FALSE;
        BOOL ipv4Loopback = FALSE;
        BOOL ipv6Loopback = FALSE;
        // Example with both families present and BoundIPs holding "::1" and " ::1": the first is
        // added, the second equals it once trimmed and is skipped, and the missing IPv4 loopback
        // is added below, which makes two listeners. Blank entries do not count as listed, so a
        // list of blanks gives the listeners for all addresses.
        for (POSITION pos = bound.GetHeadPosition(); pos != nullptr;) {
            CString address = bound.GetNext(pos);
            address.Trim();
            if (address.IsEmpty()) continue;
            // The same address twice would only fail to bind the second time.
            bool duplicate = false;
            for (const auto& listener : m_Listeners) duplicate = duplicate || listener->GetAddress() == address;
            anyListed = TRUE;
            if (address == u"127.0.0.1") ipv4Loopback = TRUE;
            if (address == u"::1") ipv6Loopback = TRUE;
            if (!duplicate) add(address);
        }
        if (anyListed) {
            if (!ipv4Loopback && ipv4) add(u"127.0.0.1");
            if (!ipv6Loopback && ipv6) add(u"::1");
        } else {
            if (ipv4) add(CString());
            if (ipv6) m_Listeners.push_back(std::make_unique<CRecSocket>(m_Context, nullptr, AF_INET6));
        }
    } catch (const std::bad_alloc&) {
        // Listeners made before the failure stay in the list until the next DestroySockDaemons.
        return FALSE;
    }
    return TRUE;
}

void COrvclntAppImp::DescribeListeners(std::vector<std::string>& listening, std::vector<std::string>& failed)
{
    Lock hold(m_csListeners);
    const DWORD port = m_pConfig ? m_pConfig->m_nPort : 4000;
    for (const auto& listener : m_Listeners) {
        const BOOL ipv6 = IsIpv6Listener(*listener);
        std::string address = listener->GetAddress().IsEmpty() ? (ipv6 ? "::" : "0.0.0.0") : listener->GetAddress().Utf8();
        if (ipv6) address = "[" + address + "]";
        (listener->IsListening() ? listening : failed).push_back(address + ":" + std::to_string(port));
    }
}

void COrvclntAppImp::DestroySockDaemons()
{
    std::unique_lock<std::recursive_mutex> hold(m_csListeners);
    while (!m_Listeners.empty()) {
        // Ownership moves to a local and the entry leaves the list first, so code that runs while
        // the lock is open finds neither a null entry nor the dying listener. The loop tests the
        // list afresh after each relock, since it may have changed meanwhile.
        std::unique_ptr<CRecSocket> listener = std::move(m_Listeners.back());
        m_Listeners.pop_back();
        if (listener->IsListening()) listener->Close();
        // Deleting a listener deletes its connections, whose handlers may want the list.
        hold.unlock();
        listener.reset();
        hold.lock();
    }
}

// Closes the outgoing connections in either mode, reopens them if the connection service is used,
// then starts the listeners unless the settings rule it out. Works on a copy of the connection
// settings, so the configuration lock is not held while connections open and close.
BOOL COrvclntAppImp::BuildConnections(BOOL settingsChanged)
{
    if (!m_pConfig) return FALSE;
    CQVConnInfo connInfo;
    {
        CSingleLock lock(&m_csConfig, TRUE);
        connInfo = m_pConfig->m_ConnInfo;
    }
    CMainWindowServices* window = GetMainWindowServices();
    if (connInfo.UsesConnService()) {
        CloseOutConnections();
        // Tested after the close, so an incomplete configuration also ends the connections that
        // were running.
        if (!connInfo.HasConnServer()) {
            QV_TRACE(1, "COrvclntAppImp::BuildConnections", "Invalid Connection Mode Configuration!");
            return FALSE;
        }
        // Never the authentication key.
        QV_TRACE(4, "COrvclntAppImp::BuildConnections", "connecting to the connection service %s:%lu as client %lu",
                 connInfo.m_Info.m_strConnServer, connInfo.m_Info.m_nConnPort, connInfo.m_Info.m_nConnUID);
        if (!OutConnect(nullptr, TRUE)) return FALSE;
    } else {
        CloseOutConnections();
        if (GetListenerCount() > 0 && window != nullptr) window->SetStatus(1, u"CLOSED");
    }
    // A call for changed settings renews only the outgoing side and leaves the listeners as they
    // are. An empty list must leave here with TRUE, because RestartAllListeners reports FALSE when
    // there was nothing to start.
    if (settingsChanged || GetListenerCount() == 0 || (connInfo.m_nConnMode & CONNMODE_NO_LISTENERS) != 0) return TRUE;
    if (!RestartAllListeners(TRUE)) return FALSE;
    if (!connInfo.UsesConnService() && window != nullptr) window->SetStatus(1, nullptr);
    return TRUE;
}

// Does two jobs. With a connection it asks the first listener to replace that one; with null it
// has the first listener create new connections from the configured settings. The status argument
// matters only in the first case. FALSE means there is no listener or the creation returned
// something other than 0.
BOOL COrvclntAppImp::OutConnect(CommunicationSocketAsync* connection, BOOL status)
{
    Lock hold(m_csListeners);
    if (m_Listeners.empty()) return FALSE;
    CRecSocket& first = *m_Listeners.front();
    CMainWindowServices* window = GetMainWindowServices();
    if (connection != nullptr) {
        if (status && window != nullptr) window->SetStatus(1, nullptr);
        first.ReplaceConnection(connection);
        return TRUE;
    }
    if (window != nullptr) window->SetStatus(0, u"CREATED");
    CONNSVCINFO settings;
    {
        CSingleLock lock(&m_csConfig, TRUE);
        if (m_pConfig) settings = m_pConfig->m_ConnInfo.m_Info;
    }
    if (first.CreateAndInitializeConnectionServiceConnection(settings, 0) != 0) {
        QV_TRACE(1, "COrvclntAppImp::OutConnect", "Connect failed.");
        return FALSE;
    }
    return TRUE;
}

// Tries each listener even after a failure. If IPv4 starts and IPv6 finds the port taken, one box
// appears and the result is still TRUE; an empty list gives FALSE.
BOOL COrvclntAppImp::RestartAllListeners(BOOL showErrors)
{
    Lock hold(m_csListeners);
    const DWORD port = m_pConfig ? m_pConfig->m_nPort : 4000;
    BOOL anyStarted = FALSE;
    for (const auto& listener : m_Listeners) {
        const int result = listener->RestartListener();
        if (result == 0) {
            anyStarted = TRUE;
            continue;
        }
        QV_TRACE(1, "COrvclntAppImp::RestartAllListeners", "restarting listener failed");
        if (!showErrors) continue;
        const BOOL ipv6 = IsIpv6Listener(*listener);
        // A taken port is shown for any address, loopback included, unlike the other errors below.
        if (result == WSAEADDRINUSE) {
            CString text = platform::WSprintf(
                "%s", LoadText(IDS_PORT_IN_USE,
                               u"The specified TCP port is already occupied by an application. Port number: %lu"));
            text = platform::WSprintf(text.Utf8(), port);
            if (ipv6) text += u" [IPv6]";
            ::QVMessageBox(text, Caption(), kErrorBox, IDOK, TRUE);
            continue;
        }
        CString text = platform::WSprintf("%s (%s:%d)", LoadText(IDS_SOCKET_INIT_FAILED, u"Socket initialization failed"),
                                          listener->GetAddress(), port);
        if (ipv6) text += u" [IPv6]";
        // Only a listener on a specific address outside loopback brings up a box; for loopback and
        // for the listeners on all addresses the log entry has to do.
        if (!listener->GetAddress().IsEmpty() && !IsLoopback(listener->GetAddress())) {
            ::QVMessageBox(text, Caption(), kErrorBox, IDOK, TRUE);
        } else {
            QV_TRACE(2, "COrvclntAppImp::RestartAllListeners", "  Messagebox for localhost not shown: %s", text);
        }
    }
    return anyStarted;
}

void COrvclntAppImp::CleanupClosedConnections()
{
    // Destroyed after the lock is given back (see CRecSocket::TakeRetired).
    std::vector<std::unique_ptr<CommunicationSocketAsync>> retired;
    // Declared after the vector on purpose: locals are destroyed in reverse order, so the lock
    // goes first and the connections after it. Swapping the two would destroy connections under
    // the lock.
    Lock hold(m_csListeners);
    if (m_Listeners.empty()) {
        QV_TRACE(8, "COrvclntAppImp::CleanupClosedConnections", "Socket daemons is empty. We won't cleanup sockets");
        return;
    }
    // Only the first listener is asked, the same one that OutConnect gives its connections to.
    m_Listeners.front()->CleanupClosedSockets();
    m_Listeners.front()->TakeRetired(retired);
}

void COrvclntAppImp::CreateNewConnectionIfPossible()
{
    Lock hold(m_csListeners);
    if (m_Listeners.empty()) {
        QV_TRACE(8, "COrvclntAppImp::CreateNewConnectionIfPossible", "Socket daemons is empty. We won't create new sockets");
        return;
    }
    m_Listeners.front()->CreateNewConnectionIfPossible();
}

// The form for callers that report whether a connection is in use; with FALSE it does nothing.
void COrvclntAppImp::CreateNewConnectionIfPossible(BOOL inUse)
{
    if (inUse) CreateNewConnectionIfPossible();
}

void COrvclntAppImp::CloseOutConnections()
{
    Lock hold(m_csListeners);
    for (const auto& listener : m_Listeners) listener->CloseOutConnections();
}

// Returns copies, so the caller can read them without the lock, though they may be out of date by
// then.
std::vector<CRecSocket::WebsocketConnectionState> COrvclntAppImp::CollectWebsocketStates() const
{
    Lock hold(m_csListeners);
    std::vector<CRecSocket::WebsocketConnectionState> states;
    for (const auto& listener : m_Listeners) {
        std::vector<CRecSocket::WebsocketConnectionState> own = listener->GetWebsocketConnectionStates();
        states.insert(states.end(), own.begin(), own.end());
    }
    return states;
}

void COrvclntAppImp::ClosePreviewJobs()
{
    Lock hold(m_csListeners);
    for (const auto& listener : m_Listeners) listener->ClosePreviewJobs();
}

void COrvclntAppImp::TrashAndReconnect()
{
    // Destroyed after the lock is given back (see CRecSocket::TakeRetired).
    std::vector<std::unique_ptr<CommunicationSocketAsync>> retired;
    Lock hold(m_csListeners);
    // Unlike CleanupClosedConnections this visits each listener and gathers their retired
    // connections in one vector, to be destroyed together at the end.
    for (const auto& listener : m_Listeners) {
        listener->TrashAndReconnect();
        listener->TakeRetired(retired);
    }
}

void COrvclntAppImp::NotifyPropertyRequestFinished(int requestId)
{
    Lock hold(m_csListeners);
    for (const auto& listener : m_Listeners) listener->NotifyPropertyRequestFinished(requestId);
}

void COrvclntAppImp::ProcessAsynchronousWriteResult(UINT_PTR jobHandle, UINT event)
{
    Lock hold(m_csListeners);
    for (const auto& listener : m_Listeners) listener->ProcessAsynchronousWriteResult(jobHandle, event);
}

BOOL COrvclntAppImp::NotifyPropertyRequestTimeout(UINT timerId)
{
    Lock hold(m_csListeners);
    // The first listener that answers TRUE ends the search, so the later ones are not asked; FALSE
    // means none of them took the timer.
    for (const auto& listener : m_Listeners) {
        if (listener->NotifyPropertyRequestTimeout(timerId)) return TRUE;
    }
    return FALSE;
}

BOOL COrvclntAppImp::StopPrintPressed(UINT_PTR jobHandle, int code)
{
    Lock hold(m_csListeners);
    // Stops at the first listener that accepts the job handle, as with the timeouts above.
    for (const auto& listener : m_Listeners) {
        if (listener->StopPrintPressed(jobHandle, code)) return TRUE;
    }
    return FALSE;
}

// Counts the open requests to hold trashing. Two FALSE calls followed by two TRUE calls take the
// counter through 1, 2, 1 and 0, and the listeners are enabled again only at the last. A surplus
// TRUE is set back to 0 and still enables them.
void COrvclntAppImp::EnableTrashing(BOOL enable)
{
    Lock hold(m_csListeners);
    if (enable) {
        --m_nTrashingCounter;
    } else {
        ++m_nTrashingCounter;
    }
    if (m_nTrashingCounter < 0) {
        QV_TRACE(1, "COrvclntAppImp::EnableTrashing", "Trashing-lock counter below zero!");
        m_nTrashingCounter = 0;
    }
    // The cap leaves room for one more increment, 2147483646 to 2147483647, so the counter cannot
    // overflow the int before this test resets it.
    if (m_nTrashingCounter > 2147483645) {
        QV_TRACE(1, "COrvclntAppImp::EnableTrashing", "Trashing-lock counter overflow!");
        m_nTrashingCounter = 2147483646;
    }
    if (!enable) {
        for (const auto& listener : m_Listeners) listener->EnableTrashing(FALSE);
    } else if (m_nTrashingCounter <= 0) {
        for (const auto& listener : m_Listeners) listener->EnableTrashing(TRUE);
    }
}

BOOL COrvclntAppImp::OnIdle(LONG count)
{
    {
        Lock hold(m_csTrash);
        for (POSITION pos = m_TrashList.GetHeadPosition(); pos != nullptr;) {
            // GetNext moves pos on, so the entry's own position is kept for RemoveAt, and removing
            // it leaves pos valid.
            const POSITION at = pos;
            const CString path = m_TrashList.GetNext(pos);
            if (path.IsEmpty()) {
                m_TrashList.RemoveAt(at);
            } else if (DeleteFileW(path) || GetLastError() == ERROR_FILE_NOT_FOUND) {
                QV_TRACE(8, "COrvclntAppImp::OnIdle", "OnIdle(): File %s deleted", path);
                m_TrashList.RemoveAt(at);
            }
        }
        // With 51 entries left over the whole list is dropped and those files stay on disk; 50 are
        // kept and tried again.
        if (m_TrashList.GetCount() > QV_MAX_TRASH_ENTRIES) m_TrashList.RemoveAll();
    }
    // Runs after the trash lock is released, so the two locks are not held together here.
    TrashAndReconnect();
    return FALSE;
}

void COrvclntAppImp::AddToTrash(const CString& path)
{
    Lock hold(m_csTrash);
    m_TrashList.AddTail(path);
}

int COrvclntAppImp::ExitInstance()
{
    // The property requests' workers read the printer list, which goes with the core; the
    // print-to-format queue's temporary files are deleted here once there is such a queue.
    CAsyncPropertyRequest::WaitForPendingRequests();
    ClosePreviewJobs();
    DestroySockDaemons();
    // The connections are gone, and each waited for its packet's write: the threads end with nothing
    // left to do.
    m_Context.SetPacketWriters(nullptr);
    m_pWriters.reset();
    // Comes after the preview jobs are closed and the listeners are gone, since unloading takes
    // away the component's code.
    m_VuVove.Unload();
    return 0;
}

int COrvclntAppImp::GetListenerCount() const
{
    Lock hold(m_csListeners);
    return static_cast<int>(m_Listeners.size());
}

// The pointer is borrowed: it is good only until DestroySockDaemons removes that listener, and the
// lock no longer protects it after the return.
CRecSocket* COrvclntAppImp::GetListener(int index) const
{
    Lock hold(m_csListeners);
    if (index < 0 || static_cast<std::size_t>(index) >= m_Listeners.size()) return nullptr;
    return m_Listeners[static_cast<std::size_t>(index)].get();
}

int COrvclntAppImp::GetConnectionCount() const
{
    Lock hold(m_csListeners);
    int count = 0;
    for (const auto& listener : m_Listeners) count += listener->GetConnectionCount();
    return count;
}

int COrvclntAppImp::GetTrashCount() const
{
    Lock hold(m_csTrash);
    return m_TrashList.GetCount();
}
