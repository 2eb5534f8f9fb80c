// WSAAsyncSelect: the socket is watched on the io_context of the thread that owns the window, and each
// event becomes a posted message there. The watch uses the socket's own descriptor (a copy would double
// what every connection costs of the process's descriptor limit). A watch is let go of only on its
// owner's thread, so a socket closed on another thread while its watch still holds the descriptor is
// closed by the watch when it lets go: until then the number cannot name a new socket, whose watch
// would lose its registration to the old one's release.
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include "platform/System.h"
#include "platform/Window.h"
#include "platform/Winsock.h"
#include "platform/linux/MessageQueue.h"
#include "platform/linux/SocketTable.h"

namespace platform::winsock {

// Closes the descriptor when the last watch that still held it has let go of it.
class DescriptorCloser {
public:
    explicit DescriptorCloser(int fd) : m_fd(fd) {}
    DescriptorCloser(const DescriptorCloser&) = delete;
    DescriptorCloser& operator=(const DescriptorCloser&) = delete;
    ~DescriptorCloser()
    {
        if (m_armed) ::close(m_fd);
    }
    // No watch took it along: the caller closes the descriptor itself.
    void Disarm() { m_armed = false; }

private:
    const int m_fd;
    bool m_armed = true;
};

class Selection : public std::enable_shared_from_this<Selection> {
public:
    Selection(int fd, HWND window, UINT message, long events, std::shared_ptr<platform::window::MessageQueue> queue)
        : m_fd(fd), m_window(window), m_message(message), m_events(events), m_queue(std::move(queue))
    {
    }
    Selection(const Selection&) = delete;
    Selection& operator=(const Selection&) = delete;
    // A release that was posted but never ran (the owner's loop went away first) happens here.
    ~Selection() { Release(); }

    HWND Window() const { return m_window; }
    UINT Message() const { return m_message; }
    long Events() const { return m_events; }

    // From any thread; the watching itself always happens on the owner's thread.
    void Start()
    {
        OnOwner([](Selection& self) { self.Begin(); });
    }

    void Changed()
    {
        OnOwner([](Selection& self) {
            self.Refresh();
            self.ArmAll();
        });
    }

    void Reenable(long event)
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (event == FD_READ || event == FD_ACCEPT) m_readEnabled = true;
            if (event == FD_WRITE) m_writeEnabled = true;
            if (event == FD_OOB) m_oobEnabled = true;
        }
        OnOwner([](Selection& self) { self.ArmAll(); });
    }

    // No message is posted after this returns. The descriptor is let go of on the owner's thread: at
    // once when that is this thread (or the owner's loop has ended), which gives true, else later.
    bool End()
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_active = false;
        }
        if (OnOwnerThread() || m_queue->Ended()) {
            Release();
            return true;
        }
        boost::asio::post(m_queue->Io(), [self = shared_from_this()] { self->Release(); });
        return false;
    }

    bool Released()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_released;
    }

    // The socket is being closed: true when this watch still holds the descriptor and takes `closer`
    // along, so the descriptor is closed once the watch has let go of it.
    bool CloseWhenReleased(const std::shared_ptr<DescriptorCloser>& closer)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_released) return false;
        m_closer = closer;
        return true;
    }

private:
    bool OnOwnerThread() const { return m_queue->ThreadId() == GetCurrentThreadId(); }

    template <typename F>
    void OnOwner(F&& work)
    {
        if (OnOwnerThread()) {
            work(*this);
            return;
        }
        boost::asio::post(m_queue->Io(), [weak = weak_from_this(), work = std::forward<F>(work)] {
            if (const auto self = weak.lock()) work(*self);
        });
    }

    bool Active()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_active;
    }

    // Takes the descriptor out of the loop's watch without closing it (the socket owns it). The owner's
    // thread only, or once its loop has ended.
    void Release()
    {
        if (m_descriptor) {
            m_descriptor->release();
            m_descriptor.reset();
        }
        std::shared_ptr<DescriptorCloser> closer;
        std::lock_guard<std::mutex> guard(m_lock);
        m_released = true;
        closer = std::move(m_closer);
    }

    void Begin()
    {
        if (!Active() || m_descriptor) return;
        boost::system::error_code error;
        m_descriptor = std::make_unique<boost::asio::posix::stream_descriptor>(m_queue->Io());
        m_descriptor->assign(m_fd, error);
        if (error) {
            m_descriptor.reset();
            return;
        }
        int type = 0;
        socklen_t length = sizeof(type);
        ::getsockopt(m_fd, SOL_SOCKET, SO_TYPE, &type, &length);
        m_stream = type == SOCK_STREAM;
        Refresh();
        ArmAll();
    }

    // What the socket is now: listening, connected, or connecting.
    void Refresh()
    {
        int listening = 0;
        socklen_t length = sizeof(listening);
        m_listening = ::getsockopt(m_fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening != 0;
        m_connecting = WithEntry(m_fd, [](SocketEntry& entry) { return entry.connectPending; });
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof(peer);
        m_connected = !m_connecting && ::getpeername(m_fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0;
    }

    void ArmAll()
    {
        if (!m_descriptor || !Active()) return;
        ArmRead();
        ArmWrite();
        ArmOob();
    }

    void ArmRead()
    {
        bool enabled;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            enabled = m_readEnabled;
        }
        if (m_readArmed || m_closeSent || !enabled) return;
        if (m_listening ? (m_events & FD_ACCEPT) == 0 : (!m_connected || (m_events & (FD_READ | FD_CLOSE)) == 0)) return;
        m_readArmed = true;
        m_descriptor->async_wait(boost::asio::posix::descriptor_base::wait_read,
                                 [weak = weak_from_this()](const boost::system::error_code& error) {
                                     if (const auto self = weak.lock()) self->OnReadable(error);
                                 });
    }

    void ArmWrite()
    {
        bool enabled;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            enabled = m_writeEnabled;
        }
        if (m_writeArmed) return;
        if (!m_connecting && !(m_connected && enabled && (m_events & FD_WRITE) != 0)) return;
        m_writeArmed = true;
        m_descriptor->async_wait(boost::asio::posix::descriptor_base::wait_write,
                                 [weak = weak_from_this()](const boost::system::error_code& error) {
                                     if (const auto self = weak.lock()) self->OnWritable(error);
                                 });
    }

    void ArmOob()
    {
        bool enabled;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            enabled = m_oobEnabled;
        }
        if (m_oobArmed || !enabled || !m_connected || m_closeSent || (m_events & FD_OOB) == 0) return;
        m_oobArmed = true;
        m_descriptor->async_wait(boost::asio::posix::descriptor_base::wait_error,
                                 [weak = weak_from_this()](const boost::system::error_code& error) {
                                     if (const auto self = weak.lock()) self->OnException(error);
                                 });
    }

    void Notify(long event, int error)
    {
        if (!Active()) return;
        PostMessageW(m_window, m_message, static_cast<WPARAM>(m_fd),
                     WSAMAKESELECTREPLY(static_cast<WORD>(event), static_cast<WORD>(error)));
    }

    void Disable(bool& flag)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        flag = false;
    }

    void OnReadable(const boost::system::error_code& error)
    {
        m_readArmed = false;
        if (error || !Active()) return;
        if (m_listening) {
            Disable(m_readEnabled);
            Notify(FD_ACCEPT, 0);
            return;
        }
        if (!m_stream) {
            Disable(m_readEnabled);
            if ((m_events & FD_READ) != 0) Notify(FD_READ, 0);
            return;
        }
        // A peek tells data from the end of the stream: data is announced first, and the close only
        // once the reader has taken everything before it.
        char byte = 0;
        const ssize_t peeked = ::recv(m_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        const int err = errno;
        if (peeked > 0) {
            Disable(m_readEnabled);
            if ((m_events & FD_READ) != 0) Notify(FD_READ, 0);
            return;
        }
        if (peeked < 0 && (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)) {
            ArmRead();
            return;
        }
        m_closeSent = true;
        const bool ownShutdown = WithEntry(m_fd, [](SocketEntry& entry) { return entry.receiveShutdown; });
        if ((m_events & FD_CLOSE) != 0 && !ownShutdown) Notify(FD_CLOSE, peeked == 0 ? 0 : WSAErrorFromErrno(err));
    }

    void OnWritable(const boost::system::error_code& error)
    {
        m_writeArmed = false;
        if (error || !Active()) return;
        if (m_connecting) {
            m_connecting = false;
            const int outcome = TakeConnectOutcome(m_fd);
            if ((m_events & FD_CONNECT) != 0) Notify(FD_CONNECT, outcome);
            if (outcome != 0) return;
            m_connected = true;
            ArmRead();
            ArmOob();
        }
        bool enabled;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            enabled = m_writeEnabled;
            m_writeEnabled = false;
        }
        if (enabled && (m_events & FD_WRITE) != 0) Notify(FD_WRITE, 0);
    }

    void OnException(const boost::system::error_code& error)
    {
        m_oobArmed = false;
        if (error || !Active()) return;
        // A hang-up wakes this wait as well; only urgent data counts.
        char byte = 0;
        if (::recv(m_fd, &byte, 1, MSG_OOB | MSG_PEEK | MSG_DONTWAIT) > 0) {
            Disable(m_oobEnabled);
            Notify(FD_OOB, 0);
        }
    }

    const int m_fd;
    const HWND m_window;
    const UINT m_message;
    const long m_events;
    const std::shared_ptr<platform::window::MessageQueue> m_queue;

    // Shared with the threads that call the Winsock functions.
    std::mutex m_lock;
    bool m_active = true;
    bool m_released = false;
    std::shared_ptr<DescriptorCloser> m_closer;
    bool m_readEnabled = true;
    bool m_writeEnabled = true;
    bool m_oobEnabled = true;

    // The owner's thread only.
    std::unique_ptr<boost::asio::posix::stream_descriptor> m_descriptor;
    bool m_stream = true;
    bool m_listening = false;
    bool m_connected = false;
    bool m_connecting = false;
    bool m_closeSent = false;
    bool m_readArmed = false;
    bool m_writeArmed = false;
    bool m_oobArmed = false;
};

namespace {

// Under the table's lock: the selection just taken off the socket joins those that may still hold its
// descriptor; those that have let go of it are forgotten.
void Ending(SocketEntry& entry, const std::shared_ptr<Selection>& ended)
{
    std::erase_if(entry.ending, [](const std::shared_ptr<Selection>& selection) { return selection->Released(); });
    if (ended) entry.ending.push_back(ended);
}

std::shared_ptr<Selection> SelectionOf(int fd)
{
    return WithEntry(fd, [](SocketEntry& entry) { return entry.selection; });
}

// Replaces the socket's selection; the one it had is ended.
int Select(int fd, HWND window, UINT message, long events)
{
    std::shared_ptr<Selection> created;
    if (events != 0 && message != 0) {
        auto queue = platform::window::QueueOfWindow(window);
        if (!queue) {
            WSASetLastError(WSAEINVAL);
            return SOCKET_ERROR;
        }
        created = std::make_shared<Selection>(fd, window, message, events, std::move(queue));
    }
    const auto previous = WithEntry(fd, [&created](SocketEntry& entry) {
        auto old = std::move(entry.selection);
        entry.selection = created;
        Ending(entry, old);
        return old;
    });
    if (previous) previous->End();
    if (created) created->Start();
    return 0;
}

}  // namespace

void SelectionChanged(int fd)
{
    if (const auto selection = SelectionOf(fd)) selection->Changed();
}

void Reenable(int fd, long event)
{
    if (const auto selection = SelectionOf(fd)) selection->Reenable(event);
    ReenableEventSelection(fd, event);
}

void InheritSelection(int listening, int accepted)
{
    const auto selection = SelectionOf(listening);
    if (!selection) return;
    const int flags = ::fcntl(accepted, F_GETFL);
    if (flags >= 0) ::fcntl(accepted, F_SETFL, flags | O_NONBLOCK);
    Select(accepted, selection->Window(), selection->Message(), selection->Events());
}

void EndSelection(int fd)
{
    const auto previous = WithEntry(fd, [](SocketEntry& entry) {
        auto old = std::move(entry.selection);
        entry.selection.reset();
        Ending(entry, old);
        return old;
    });
    if (previous) previous->End();
    EndEventSelection(fd);
}

bool CloseWithSelections(int fd)
{
    const auto ending = WithEntry(fd, [](SocketEntry& entry) { return std::move(entry.ending); });
    // Gone before the number can be free for a new socket, whose entry it would otherwise take along.
    EraseEntry(fd);
    const auto closer = std::make_shared<DescriptorCloser>(fd);
    bool handed = false;
    for (const auto& selection : ending) {
        if (selection->CloseWhenReleased(closer)) handed = true;
    }
    if (!handed) closer->Disarm();
    return handed;
}

bool HasSelection(int fd) { return SelectionOf(fd) != nullptr || HasEventSelection(fd); }

}  // namespace platform::winsock

int WSAAsyncSelect(SOCKET s, HWND window, UINT message, long events)
{
    using namespace platform::winsock;
    const int fd = Descriptor(s);
    int type = 0;
    socklen_t length = sizeof(type);
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0) {
        WSASetLastError(WSAENOTSOCK);
        return SOCKET_ERROR;
    }
    if ((events & ~FD_ALL_EVENTS) != 0) {
        WSASetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        WSASetLastError(WSAErrorFromErrno(errno));
        return SOCKET_ERROR;
    }
    return Select(fd, window, message, events);
}
