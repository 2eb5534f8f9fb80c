// WSAEventSelect: a socket's network events recorded on an event object of its own kind. The object is
// a manual-reset event that, while a socket is selected on it, looks at the socket whenever a wait
// tries it: the waits poll such objects (NeedsPolling), so no thread of its own watches the socket.
// Everything the object keeps is guarded by the wait lock; the socket table's lock is taken inside it,
// never the other way round.
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "platform/Sync.h"
#include "platform/Winsock.h"
#include "platform/linux/KernelObject.h"
#include "platform/linux/SocketTable.h"

namespace platform::winsock {

// Held by shared pointer both from the handle table and from the socket's entry, so closing the
// event handle does not destroy it while a socket is still selected on it. It watches one
// descriptor at a time. Calls that name another descriptor leave the record alone, which covers a
// socket whose event has since been selected for a different one.
class EventSelection final : public platform::KernelObject {
public:
    bool TryAcquire(bool& abandoned) override
    {
        abandoned = false;
        // Once signalled, the socket is not looked at again until a reset. Acquiring does not
        // clear the signal, which is what makes the event manual-reset.
        if (!m_signalled) Check();
        return m_signalled;
    }
    // Atomic access lets this be asked without the wait lock.
    bool NeedsPolling() const override { return m_fd.load() >= 0; }

    // The rest under the wait lock.
    void Set() { m_signalled = true; }
    void Reset() { m_signalled = false; }

    // Starts with an empty record and everything enabled, so conditions that already hold, such as
    // waiting data, are reported by the next check. The signal itself is kept: an event that was
    // set stays set.
    void Associate(int fd, long events)
    {
        m_fd = fd;
        m_events = events;
        m_recorded = 0;
        for (int& e : m_errors) e = 0;
        m_readEnabled = true;
        m_writeEnabled = true;
        m_closeRecorded = false;
        m_connected = false;
    }

    // Only the descriptor goes; the signal stays as it is. The comparison keeps a socket that ends
    // its selection from detaching another that took over the event.
    void Dissociate(int fd)
    {
        if (m_fd.load() == fd) m_fd = -1;
    }

    // Called for a read or write that makes the next such event due again. Until then FD_READ or
    // FD_WRITE is not recorded a second time, even after Take has emptied the record.
    void Reenable(int fd, long event)
    {
        if (m_fd.load() != fd) return;
        if (event == FD_READ) m_readEnabled = true;
        if (event == FD_WRITE) m_writeEnabled = true;
    }

    // Takes the record; the event is reset when asked.
    void Take(int fd, WSANETWORKEVENTS& out, bool reset)
    {
        // Checks even when the event is already signalled, so that the result includes what
        // happened since the signal.
        if (m_fd.load() == fd) Check();
        out.lNetworkEvents = m_fd.load() == fd ? m_recorded : 0;
        // Error slots are indexed by bit number: FD_CONNECT_BIT is 4, so its event is 1 << 4 = 16
        // and its error is in iErrorCode[4]. Slots of events not reported are set to 0.
        for (int i = 0; i < FD_MAX_EVENTS; ++i) out.iErrorCode[i] = (out.lNetworkEvents & (1L << i)) != 0 ? m_errors[i] : 0;
        if (m_fd.load() == fd) {
            m_recorded = 0;
            for (int& e : m_errors) e = 0;
        }
        if (reset) m_signalled = false;
    }

private:
    void Record(int bit, int error)
    {
        m_recorded |= 1L << bit;
        m_errors[bit] = error;
        m_signalled = true;
    }

    // Looks at the socket once without blocking and records what is new. The order is connect,
    // then read or close, then write, and nothing after the connect step runs until the socket is
    // known to be connected.
    void Check()
    {
        const int fd = m_fd.load();
        if (fd < 0) return;
        pollfd p{fd, POLLIN | POLLOUT, 0};
        if (::poll(&p, 1, 0) <= 0) return;
        const bool connecting = WithEntry(fd, [](SocketEntry& entry) { return entry.connectPending; });
        if (connecting) {
            // A pending connect has ended, well or badly, once the socket turns writable or shows
            // an error or hang-up.
            if ((p.revents & (POLLOUT | POLLERR | POLLHUP)) == 0) return;
            const int outcome = TakeConnectOutcome(fd);
            if ((m_events & FD_CONNECT) != 0) Record(FD_CONNECT_BIT, outcome);
            // A failed connect is reported through FD_CONNECT alone; m_connected stays false, so
            // no close or write event follows from this check.
            if (outcome != 0) return;
            m_connected = true;
        }
        if (!m_connected) {
            // A socket that was connected before it was selected (accepted, or connected blocking).
            sockaddr_storage peer{};
            socklen_t length = sizeof(peer);
            // On Linux a TCP socket that was never connected polls as writable and hung up.
            // Without this test it would be reported as closed and ready for writing.
            if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return;
            m_connected = true;
        }
        if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0 && m_readEnabled && !m_closeRecorded &&
            (m_events & (FD_READ | FD_CLOSE)) != 0) {
            // Data is announced first; the close only once nothing is left before it.
            char byte = 0;
            // Peeking leaves the byte for the program's own read. It is needed because poll
            // reports POLLIN for waiting data and for the end of the stream alike; a result of 0
            // means the end. While m_readEnabled is false this step is skipped, so a close is
            // noticed only after the next re-enable.
            const ssize_t peeked = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            const int err = errno;
            if (peeked > 0) {
                if ((m_events & FD_READ) != 0) {
                    Record(FD_READ_BIT, 0);
                    m_readEnabled = false;
                }
            } else if (peeked == 0 || (err != EAGAIN && err != EWOULDBLOCK && err != EINTR)) {
                m_closeRecorded = true;
                if ((m_events & FD_CLOSE) != 0) Record(FD_CLOSE_BIT, peeked == 0 ? 0 : WSAErrorFromErrno(err));
            }
        }
        if ((p.revents & POLLOUT) != 0 && m_writeEnabled && (m_events & FD_WRITE) != 0) {
            Record(FD_WRITE_BIT, 0);
            // A socket stays writable most of the time, so without this each check would signal
            // the event anew.
            m_writeEnabled = false;
        }
    }

    bool m_signalled = false;
    std::atomic<int> m_fd{-1};
    long m_events = 0;
    long m_recorded = 0;
    int m_errors[FD_MAX_EVENTS] = {};
    bool m_readEnabled = true;
    bool m_writeEnabled = true;
    bool m_closeRecorded = false;
    bool m_connected = false;
};

namespace {

std::shared_ptr<EventSelection> SelectionOf(int fd)
{
    return WithEntry(fd, [](SocketEntry& entry) { return entry.eventSelection; });
}

int Fail(int error)
{
    WSASetLastError(error);
    return SOCKET_ERROR;
}

}  // namespace

// SelectionOf has finished with the socket table before the wait lock is taken, which keeps the
// lock order. Should the selection change in between, the descriptor test in Reenable makes the
// call harmless.
void ReenableEventSelection(int fd, long event)
{
    const auto selection = SelectionOf(fd);
    if (!selection) return;
    platform::LockWaitState();
    selection->Reenable(fd, event);
    platform::UnlockWaitState();
}

void EndEventSelection(int fd)
{
    // Moving the pointer out empties the entry and keeps the object alive for Dissociate, even if
    // its event handle is already closed.
    const auto previous = WithEntry(fd, [](SocketEntry& entry) { return std::move(entry.eventSelection); });
    if (!previous) return;
    platform::LockWaitState();
    previous->Dissociate(fd);
    platform::UnlockWaitState();
}

bool HasEventSelection(int fd) { return SelectionOf(fd) != nullptr; }

}  // namespace platform::winsock

using platform::winsock::EventSelection;

WSAEVENT WSACreateEvent() { return platform::InsertObject(std::make_shared<EventSelection>()); }

BOOL WSACloseEvent(WSAEVENT event) { return CloseHandle(event); }

BOOL WSASetEvent(WSAEVENT event)
{
    const auto selection = platform::LookupObjectAs<EventSelection>(event);
    // Handles that are not from WSACreateEvent, such as ordinary events, go to the plain call.
    if (!selection) return SetEvent(event);
    platform::ChangeAndSignal(*selection, [&] { selection->Set(); });
    return TRUE;
}

BOOL WSAResetEvent(WSAEVENT event)
{
    const auto selection = platform::LookupObjectAs<EventSelection>(event);
    if (!selection) return ResetEvent(event);
    platform::ChangeAndSignal(*selection, [&] { selection->Reset(); });
    return TRUE;
}

DWORD WSAWaitForMultipleEvents(DWORD count, const WSAEVENT* events, BOOL waitAll, DWORD timeout, BOOL alertable)
{
    // Alertable waits are refused rather than quietly run as ordinary ones.
    if (alertable) {
        WSASetLastError(WSAEINVAL);
        return WSA_WAIT_FAILED;
    }
    const DWORD result = WaitForMultipleObjects(count, events, waitAll, timeout);
    if (result == WAIT_FAILED) WSASetLastError(static_cast<int>(GetLastError()));
    return result;
}

int WSAEventSelect(SOCKET s, WSAEVENT event, long networkEvents)
{
    using namespace platform::winsock;
    const int fd = Descriptor(s);
    int type = 0;
    socklen_t length = sizeof(type);
    // Asking for the type serves only to find out whether the descriptor is a socket.
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0) return Fail(WSAENOTSOCK);
    if ((networkEvents & ~FD_ALL_EVENTS) != 0) return Fail(WSAEINVAL);
    const auto selection = platform::LookupObjectAs<EventSelection>(event);
    // An event from CreateEvent does not qualify, as it cannot watch a socket. With networkEvents
    // 0 the event is not needed and may be null.
    if (networkEvents != 0 && !selection) return Fail(WSA_INVALID_HANDLE);
    // Any earlier selection of the socket ends first, a WSAAsyncSelect included.
    EndSelection(fd);
    if (networkEvents == 0) return 0;
    unsigned long on = 1;
    // Selecting makes the socket non-blocking, as Winsock does. Cancelling with 0 returns before
    // this.
    if (ioctlsocket(s, static_cast<long>(FIONBIO), &on) != 0) return SOCKET_ERROR;
    platform::ChangeAndSignal(*selection, [&] { selection->Associate(fd, networkEvents); });
    WithEntry(fd, [&selection](SocketEntry& entry) { entry.eventSelection = selection; });
    return 0;
}

int WSAEnumNetworkEvents(SOCKET s, WSAEVENT event, LPWSANETWORKEVENTS networkEvents)
{
    using namespace platform::winsock;
    if (networkEvents == nullptr) return Fail(WSAEFAULT);
    const int fd = Descriptor(s);
    const auto selection = SelectionOf(fd);
    const auto given = event != nullptr ? platform::LookupObjectAs<EventSelection>(event) : nullptr;
    // Fails before the record is taken, so a bad event handle loses no events.
    if (event != nullptr && !given) return Fail(WSA_INVALID_HANDLE);
    platform::LockWaitState();
    if (selection) {
        // The socket's own event is reset under the same lock as the record is taken, so an event
        // arriving between the two cannot be lost. With a null event the record is taken but the
        // signal stays.
        selection->Take(fd, *networkEvents, selection == given);
    } else {
        networkEvents->lNetworkEvents = 0;
        for (int& e : networkEvents->iErrorCode) e = 0;
    }
    // An event other than the socket's own is only reset; its record stays.
    if (given && given != selection) given->Reset();
    platform::UnlockWaitState();
    return 0;
}
