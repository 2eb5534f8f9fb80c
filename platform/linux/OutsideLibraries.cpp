// The test doubles of the outside libraries (platform/OutsideLibraries.h). Their connections are
// plain POSIX sockets to a loopback print port, or echo buffers.
#include "platform/OutsideLibraries.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "platform/Error.h"
#include "platform/Module.h"
#include "platform/Text.h"
#include "platform/linux/BuiltInModules.h"

namespace platform::outside {
namespace {

using modules::Proc;
using modules::SymbolTable;

constexpr DWORD kConnectionRefused = 10061;  // WSAECONNREFUSED
constexpr DWORD kConnectionReset = 10054;    // WSAECONNRESET
// When the log reaches this size, Record drops the older half, so a long run keeps at least the
// latest 5000 calls.
constexpr std::size_t kCallsKept = 10000;
constexpr const char16_t* kPrintClientName = u"DuDiza.dll";
constexpr const char16_t* kSessionLibraryName = u"WTSAPI32.dll";
// The position in this array is the slot number. It also indexes State::channels, marks a
// connection's owner and selects the template instances, so the order must agree in all of these
// places.
constexpr const char16_t* kChannelNames[3] = {u"qvpcoipw32.dll", u"QVICAW32.dll", u"QVRDPW32.dll"};

// Held through shared_ptr: the table has one reference and a running read or write has another.
// Closing a handle during a transfer therefore removes it from the table at once, but the socket
// is closed when the transfer ends.
struct Connection {
    explicit Connection(int owner) : owner(owner) {}
    ~Connection()
    {
        if (fd >= 0) ::close(fd);
    }
    // A copy would close the same descriptor a second time, perhaps after the system had given
    // that number to another file.
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int owner;       // -1: the print client, else the channel library's slot
    // Stays -1 for an echo connection, and ReadFrom and WriteTo choose their path by that.
    int fd = -1;     // a relay's socket
    std::string echo;
};

// Shared by all the fake libraries and by the functions that offer and withdraw them, with `lock`
// guarding its members. The mutex is not recursive, so code that holds it must not call a function
// that takes it again, such as FreeHanded or Calls.
struct State {
    std::mutex lock;
    PrintClientFake printClient;
    ChannelLibraryFake channels[3];
    std::u16string clientName;
    std::map<std::uintptr_t, std::shared_ptr<Connection>> connections;
    // Handles start above zero and are not reused, so 0 can mean failure or no session, and a
    // closed handle is not mistaken for a newer connection.
    std::uintptr_t nextHandle = 0x5000;
    // The handle behind the print client calls that take no handle, or 0 when none is open.
    std::uintptr_t singleSession = 0;
    std::vector<std::string> calls;
    int unfreed = 0;
};

State& TheState()
{
    // Allocated once and never deleted, so calls made while the process is shutting down still
    // find a valid lock and table.
    static State& state = *new State;
    return state;
}

// The caller must hold the lock. The entries are in the order in which the calls obtained it.
void Record(State& s, std::string call)
{
    if (s.calls.size() >= kCallsKept) s.calls.erase(s.calls.begin(), s.calls.begin() + kCallsKept / 2);
    s.calls.push_back(std::move(call));
}

// A new connection of `owner` under the lock: relayed to the port, or an echo. 0 with the last error
// set when the port does not answer.
std::uintptr_t Connect(State& s, int owner, WORD port)
{
    auto connection = std::make_shared<Connection>(owner);
    if (port != 0) {
        connection->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Any failure to create or connect the socket is reported as a refused connection. The
        // early return drops the last shared_ptr, whose destructor closes the descriptor.
        if (connection->fd < 0 || ::connect(connection->fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            SetLastError(kConnectionRefused);
            return 0;
        }
    }
    const std::uintptr_t handle = s.nextHandle;
    s.nextHandle += 0x10;
    s.connections.emplace(handle, std::move(connection));
    return handle;
}

// Comparing the owner keeps a handle of one library from working in another, just as an unknown
// handle does not. The returned pointer keeps the connection alive after the lock is released.
std::shared_ptr<Connection> Find(State& s, std::uintptr_t handle, int owner)
{
    auto it = s.connections.find(handle);
    if (it == s.connections.end() || it->second->owner != owner) return nullptr;
    return it->second;
}

void CloseOwnedBy(State& s, int owner)
{
    for (auto it = s.connections.begin(); it != s.connections.end();) {
        it = it->second->owner == owner ? s.connections.erase(it) : std::next(it);
    }
    // The single session was among the print client's connections just erased, so its handle must
    // not stay behind.
    if (owner < 0) s.singleSession = 0;
}

// Reads what is there within `waitMs` (-1: as long as it takes), outside the lock.
bool ReadFrom(Connection& c, void* buffer, DWORD size, DWORD* count, int waitMs)
{
    *count = 0;
    if (c.fd < 0) {
        // An echo gives back at most `size` bytes of what was written and keeps the rest for the
        // next read. It does not wait: with nothing stored it succeeds with 0 bytes.
        const std::size_t n = std::min<std::size_t>(size, c.echo.size());
        std::memcpy(buffer, c.echo.data(), n);
        c.echo.erase(0, n);
        *count = static_cast<DWORD>(n);
        return true;
    }
    pollfd waiting{c.fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, waitMs);
    // A timeout is a success with 0 bytes, so the caller cannot tell it from a connection that the
    // far end has closed.
    if (ready <= 0) return ready == 0;
    const ssize_t n = ::recv(c.fd, buffer, size, 0);
    if (n < 0) {
        SetLastError(kConnectionReset);
        return false;
    }
    *count = static_cast<DWORD>(n);  // 0: the far end closed
    return true;
}

bool WriteTo(Connection& c, const void* data, DWORD length)
{
    if (c.fd < 0) {
        c.echo.append(static_cast<const char*>(data), length);
        return true;
    }
    const auto* at = static_cast<const char*>(data);
    DWORD left = length;
    while (left > 0) {
        // A send may take just part of the data, so the loop goes on from where it stopped.
        // MSG_NOSIGNAL turns a closed far end into an error return instead of a SIGPIPE that would
        // end the process.
        const ssize_t n = ::send(c.fd, at, left, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            SetLastError(kConnectionReset);
            return false;
        }
        at += n;
        left -= static_cast<DWORD>(n);
    }
    return true;
}

// A fresh buffer the caller frees with the library's own freeing.
LPWSTR Hand(State& s, const void* bytes, std::size_t n)
{
    // The two extra zeroed bytes end the content with a UTF-16 terminator even when it brings
    // none, and give a valid pointer for n = 0. They are not part of the size the callers report.
    auto* const buffer = new unsigned char[n + 2]();
    if (n > 0) std::memcpy(buffer, bytes, n);
    // Counted under the lock that the caller holds; FreeHanded takes the count down again, and
    // UnfreedBuffers reports what is left.
    ++s.unfreed;
    return reinterpret_cast<LPWSTR>(buffer);
}

// Serves both the channel libraries and the session library, so they share one count. It takes the
// lock itself, and the array type in the delete must match the allocation in Hand.
void FreeHanded(void* memory)
{
    if (memory == nullptr) return;
    State& s = TheState();
    {
        std::lock_guard<std::mutex> guard(s.lock);
        --s.unfreed;
    }
    delete[] static_cast<unsigned char*>(memory);
}

// ---- the print client ----------------------------------------------------------------------------

DWORD Fail(DWORD code, DWORD lastError)
{
    SetLastError(lastError);
    return code;
}

// Here a nonzero result means success and 0 means failure with the last error set, the reverse of
// PcOpen, PcSend, PcReceive and PcClose.
DWORD PcInitialize(DWORD mode)
{
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    Record(s, "InitializeDLL " + std::to_string(mode));
    return s.printClient.initializeResult != 0 ? s.printClient.initializeResult : Fail(0, s.printClient.lastError);
}

DWORD PcFinalize()
{
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    Record(s, "FinalizeDLL");
    // Closes the connections of both the single session and the Ex calls. It comes before the
    // result is chosen, so they are gone even when a failure is reported.
    CloseOwnedBy(s, -1);
    return s.printClient.finalizeResult != 0 ? s.printClient.finalizeResult : Fail(0, s.printClient.lastError);
}

DWORD PcOpen()
{
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    Record(s, "OpenDLL");
    if (s.printClient.openResult != 0) return Fail(s.printClient.openResult, s.printClient.lastError);
    // Opening again replaces the earlier session. With none open the handle is 0, which is not in
    // the table, so the erase does nothing.
    s.connections.erase(s.singleSession);
    s.singleSession = Connect(s, -1, s.printClient.printPort);
    return s.singleSession != 0 ? 0 : GetLastError();
}

DWORD PcSend(DWORD length, const void* data)
{
    State& s = TheState();
    std::shared_ptr<Connection> c;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        Record(s, "SendDLL " + std::to_string(length));
        if (s.printClient.sendResult != 0) return Fail(s.printClient.sendResult, s.printClient.lastError);
        // The session is looked up under the lock, but the sending happens after its release, so a
        // slow peer does not block the other fake calls.
        c = Find(s, s.singleSession, -1);
    }
    if (!c) return ERROR_INVALID_HANDLE;
    return WriteTo(*c, data, length) ? 0 : GetLastError();
}

DWORD PcReceive(void* buffer, DWORD size, DWORD* received)
{
    State& s = TheState();
    std::shared_ptr<Connection> c;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        Record(s, "ReceiveDLL " + std::to_string(size));
        if (s.printClient.receiveResult != 0) return Fail(s.printClient.receiveResult, s.printClient.lastError);
        c = Find(s, s.singleSession, -1);
    }
    if (!c) return ERROR_INVALID_HANDLE;
    // With a wait of 0 the call returns at once, and no data yet is a success with a count of 0.
    // When it fails before this point, `received` is left untouched.
    return ReadFrom(*c, buffer, size, received, 0) ? 0 : GetLastError();
}

DWORD PcClose()
{
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    Record(s, "CloseDLL");
    // A configured failure returns before the erase, so the session stays open and is still
    // counted by OpenConnections.
    if (s.printClient.closeResult != 0) return Fail(s.printClient.closeResult, s.printClient.lastError);
    if (s.connections.erase(s.singleSession) == 0) return ERROR_INVALID_HANDLE;
    s.singleSession = 0;
    return 0;
}

// Opens a connection of its own on each call, independent of the single session, so several can
// exist side by side. The handle is written on success alone; otherwise the last error tells why.
BOOL PcOpenEx(HANDLE* connection)
{
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    Record(s, "OpenDLLEx");
    if (s.printClient.openResult != 0) return static_cast<BOOL>(Fail(FALSE, s.printClient.lastError));
    const std::uintptr_t handle = Connect(s, -1, s.printClient.printPort);
    if (handle == 0) return FALSE;
    *connection = reinterpret_cast<HANDLE>(handle);
    return TRUE;
}

BOOL PcSendEx(HANDLE connection, const void* data, DWORD length)
{
    State& s = TheState();
    std::shared_ptr<Connection> c;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        Record(s, "SendDLLEx " + std::to_string(length));
        if (s.printClient.sendResult != 0) return static_cast<BOOL>(Fail(FALSE, s.printClient.lastError));
        // Unlike PcSend, this looks up the handle it was given, and a missing connection is
        // reported through the last error with FALSE as the result.
        c = Find(s, reinterpret_cast<std::uintptr_t>(connection), -1);
    }
    if (!c) return static_cast<BOOL>(Fail(FALSE, ERROR_INVALID_HANDLE));
    return WriteTo(*c, data, length) ? TRUE : FALSE;
}

BOOL PcReceiveEx(HANDLE connection, void* buffer, DWORD size, DWORD* received)
{
    State& s = TheState();
    std::shared_ptr<Connection> c;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        Record(s, "ReceiveDLLEx " + std::to_string(size));
        if (s.printClient.receiveResult != 0) return static_cast<BOOL>(Fail(FALSE, s.printClient.lastError));
        c = Find(s, reinterpret_cast<std::uintptr_t>(connection), -1);
    }
    if (!c) return static_cast<BOOL>(Fail(FALSE, ERROR_INVALID_HANDLE));
    return ReadFrom(*c, buffer, size, received, 0) ? TRUE : FALSE;
}

BOOL PcCloseEx(HANDLE connection)
{
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    Record(s, "CloseDLLEx");
    if (s.printClient.closeResult != 0) return static_cast<BOOL>(Fail(FALSE, s.printClient.lastError));
    const auto it = s.connections.find(reinterpret_cast<std::uintptr_t>(connection));
    // The owner is tested as well, so a channel library's handle is refused here and its
    // connection stays open.
    if (it == s.connections.end() || it->second->owner != -1) return static_cast<BOOL>(Fail(FALSE, ERROR_INVALID_HANDLE));
    s.connections.erase(it);
    return TRUE;
}

// ---- the channel libraries -----------------------------------------------------------------------

std::string NameOf(int slot) { return Utf16ToUtf8(kChannelNames[slot]); }

// The slot is a template parameter because the exported signature has no place for it: each
// library needs functions with addresses of their own that know which fake's settings to use.
template <int Slot>
BOOL VcOpen(HANDLE* channel, DWORD, const char16_t*, const char* channelName, DWORD)
{
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    const ChannelLibraryFake& fake = s.channels[Slot];
    Record(s, "VirtualChannelOpen " + NameOf(Slot) + " " + (channelName != nullptr ? channelName : ""));
    if (fake.openError != 0) return static_cast<BOOL>(Fail(FALSE, fake.openError));
    const std::uintptr_t handle = Connect(s, Slot, fake.printPort);
    if (handle == 0) return FALSE;
    *channel = reinterpret_cast<HANDLE>(handle);
    return TRUE;
}

template <int Slot>
BOOL VcClose(HANDLE channel)
{
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    Record(s, "VirtualChannelClose " + NameOf(Slot));
    // The configured error comes before the handle is looked up, so the channel stays open after
    // such a failure.
    if (s.channels[Slot].closeError != 0) return static_cast<BOOL>(Fail(FALSE, s.channels[Slot].closeError));
    const auto it = s.connections.find(reinterpret_cast<std::uintptr_t>(channel));
    if (it == s.connections.end() || it->second->owner != Slot) return static_cast<BOOL>(Fail(FALSE, ERROR_INVALID_HANDLE));
    s.connections.erase(it);
    return TRUE;
}

template <int Slot>
BOOL VcRead(HANDLE channel, LONG seconds, void* buffer, DWORD size, DWORD* read)
{
    State& s = TheState();
    std::shared_ptr<Connection> c;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        Record(s, "VirtualChannelRead " + NameOf(Slot) + " " + std::to_string(seconds));
        if (s.channels[Slot].readError != 0) return static_cast<BOOL>(Fail(FALSE, s.channels[Slot].readError));
        c = Find(s, reinterpret_cast<std::uintptr_t>(channel), Slot);
    }
    if (!c) return static_cast<BOOL>(Fail(FALSE, ERROR_INVALID_HANDLE));
    DWORD got = 0;
    // Negative seconds wait without limit, and others are turned into milliseconds for poll.
    // Because the wait can be that long, it must happen after the lock is released, or every other
    // call would stall.
    if (!ReadFrom(*c, buffer, size, &got, seconds < 0 ? -1 : seconds * 1000)) return FALSE;
    if (read != nullptr) *read = got;
    return TRUE;
}

template <int Slot>
BOOL VcWrite(HANDLE channel, const void* data, DWORD length, DWORD* written)
{
    State& s = TheState();
    std::shared_ptr<Connection> c;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        Record(s, "VirtualChannelWrite " + NameOf(Slot) + " " + std::to_string(length));
        if (s.channels[Slot].writeError != 0) return static_cast<BOOL>(Fail(FALSE, s.channels[Slot].writeError));
        c = Find(s, reinterpret_cast<std::uintptr_t>(channel), Slot);
    }
    if (!c) return static_cast<BOOL>(Fail(FALSE, ERROR_INVALID_HANDLE));
    if (!WriteTo(*c, data, length)) return FALSE;
    // WriteTo succeeds when all bytes have gone out, so the full length is the right count.
    if (written != nullptr) *written = length;
    return TRUE;
}

// Returns the configured number and, unlike the other calls of this library, leaves no entry in
// the log.
template <int Slot>
DWORD VcVersion()
{
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.channels[Slot].version;
}

template <int Slot>
BOOL VcQuery(HANDLE, DWORD session, DWORD infoClass, LPWSTR* buffer, DWORD* bytes)
{
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    const ChannelLibraryFake& fake = s.channels[Slot];
    Record(s, "VirtualChannelQuerySessionInformation " + NameOf(Slot) + " " + std::to_string(static_cast<LONG>(session)) +
                  " " + std::to_string(infoClass));
    if (fake.queryError != 0) return static_cast<BOOL>(Fail(FALSE, fake.queryError));
    // Class 16 answers with two bytes, the low one first, so a clientProtocol of 0x0102 is handed
    // out as 02 01. Class 10 answers with the client name and its terminator, 6 bytes for a name
    // of two characters. Other classes get the configured bytes as they are.
    if (infoClass == 16) {
        const unsigned char protocol[2] = {static_cast<unsigned char>(fake.clientProtocol & 0xFF),
                                           static_cast<unsigned char>(fake.clientProtocol >> 8)};
        *buffer = Hand(s, protocol, sizeof(protocol));
        *bytes = sizeof(protocol);
    } else if (infoClass == 10) {
        const std::size_t n = (fake.clientName.size() + 1) * sizeof(char16_t);
        *buffer = Hand(s, fake.clientName.c_str(), n);
        *bytes = static_cast<DWORD>(n);
    } else {
        *buffer = Hand(s, fake.information.data(), fake.information.size());
        *bytes = static_cast<DWORD>(fake.information.size());
    }
    return TRUE;
}

// ---- the session library ---------------------------------------------------------------------------

BOOL WtsQuery(HANDLE, DWORD, DWORD infoClass, LPWSTR* buffer, DWORD* bytes)
{
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    // Other classes get an empty string, so the caller still receives a buffer of 2 bytes that it
    // has to free.
    const std::u16string answer = infoClass == 10 ? s.clientName : std::u16string();
    const std::size_t n = (answer.size() + 1) * sizeof(char16_t);
    *buffer = Hand(s, answer.c_str(), n);
    *bytes = static_cast<DWORD>(n);
    return TRUE;
}

template <int Slot>
SymbolTable ChannelTable(bool withSessionInformation)
{
    SymbolTable table{{"VirtualChannelOpen", Proc(&VcOpen<Slot>)},
                      {"VirtualChannelClose", Proc(&VcClose<Slot>)},
                      {"VirtualChannelRead", Proc(&VcRead<Slot>)},
                      {"VirtualChannelWrite", Proc(&VcWrite<Slot>)},
                      {"GetDllVersion", Proc(&VcVersion<Slot>)}};
    // The query and its freeing function come as a pair, since a buffer handed out by one has to
    // go back through the other.
    if (withSessionInformation) {
        table["VirtualChannelQuerySessionInformation"] = Proc(&VcQuery<Slot>);
        table["VirtualChannelFreeMemory"] = Proc(&FreeHanded);
    }
    return table;
}

// Ignores case, as Windows module names do, and returns -1 for a name that is not one of the
// three.
int SlotOf(const std::u16string& name)
{
    for (int i = 0; i < 3; ++i) {
        if (ToUpper(name) == ToUpper(kChannelNames[i])) return i;
    }
    return -1;
}

}  // namespace

}  // namespace platform::outside

namespace platform::modules::builtin {

SymbolTable PrintClient(bool multiSession)
{
    using namespace platform::outside;
    SymbolTable table{{"InitializeDLL", Proc(&PcInitialize)}, {"OpenDLL", Proc(&PcOpen)},
                      {"SendDLL", Proc(&PcSend)},             {"ReceiveDLL", Proc(&PcReceive)},
                      {"CloseDLL", Proc(&PcClose)},           {"FinalizeDLL", Proc(&PcFinalize)}};
    // Without multi-session support the Ex names are absent from the table, so a caller can tell
    // the two variants apart by looking them up.
    if (multiSession) {
        table["OpenDLLEx"] = Proc(&PcOpenEx);
        table["SendDLLEx"] = Proc(&PcSendEx);
        table["ReceiveDLLEx"] = Proc(&PcReceiveEx);
        table["CloseDLLEx"] = Proc(&PcCloseEx);
    }
    return table;
}

SymbolTable ChannelLibrary(int slot, bool withSessionInformation)
{
    using namespace platform::outside;
    // Turns the run-time slot into a template argument. Callers pass 0 to 2; the default covers
    // slot 2.
    switch (slot) {
    case 0: return ChannelTable<0>(withSessionInformation);
    case 1: return ChannelTable<1>(withSessionInformation);
    default: return ChannelTable<2>(withSessionInformation);
    }
}

SymbolTable RemoteSession()
{
    using namespace platform::outside;
    return {{"WTSQuerySessionInformationW", Proc(&WtsQuery)}, {"WTSFreeMemory", Proc(&FreeHanded)}};
}

std::vector<std::pair<std::u16string, SymbolTable>> ChosenOutsideLibraries()
{
    using namespace platform::outside;
    std::vector<std::pair<std::u16string, SymbolTable>> chosen;
    const char* const variable = std::getenv("ORV_OUTSIDE_LIBRARIES");
    if (variable == nullptr) return chosen;
    State& s = TheState();
    // Held until the return, which works because the table builders called below do not take the
    // lock themselves.
    std::lock_guard<std::mutex> guard(s.lock);
    std::stringstream entries(variable);
    std::string entry;
    // Entries are separated by semicolons and have the form name:option,option=value. For
    // "WTSAPI32.dll:client=PC1" the name ends at the colon, key is "client", value is "PC1", and
    // the session library will report PC1 as the client name.
    while (std::getline(entries, entry, ';')) {
        const std::size_t colon = entry.find(':');
        const std::u16string name = Utf8ToUtf16(entry.substr(0, colon));
        // Fresh settings for each entry, so options given for one library do not carry over to the
        // next.
        PrintClientFake printClient;
        ChannelLibraryFake channel;
        std::u16string client = u"VCHOST";
        std::stringstream options(colon == std::string::npos ? std::string() : entry.substr(colon + 1));
        std::string option;
        while (std::getline(options, option, ',')) {
            const std::size_t equals = option.find('=');
            const std::string key = option.substr(0, equals);
            const std::string value = equals == std::string::npos ? std::string() : option.substr(equals + 1);
            // Base 0 accepts decimal, 0x for hexadecimal and a leading 0 for octal. A value that
            // is no number gives 0, and for the port that means an echo instead of a relay.
            const auto number = static_cast<DWORD>(std::strtoul(value.c_str(), nullptr, 0));
            if (key == "multi") printClient.multiSession = true;
            if (key == "port") printClient.printPort = channel.printPort = static_cast<WORD>(number);
            if (key == "version") channel.version = number;
            if (key == "client") client = channel.clientName = Utf8ToUtf16(value);
        }
        // The name matches in any case, but the module is listed under the constant's spelling.
        // Entries with an unknown name are skipped without a message.
        if (ToUpper(name) == ToUpper(kPrintClientName)) {
            s.printClient = printClient;
            chosen.emplace_back(kPrintClientName, PrintClient(printClient.multiSession));
        } else if (ToUpper(name) == ToUpper(kSessionLibraryName)) {
            s.clientName = client;
            chosen.emplace_back(kSessionLibraryName, RemoteSession());
        } else if (const int slot = SlotOf(name); slot >= 0) {
            s.channels[slot] = channel;
            chosen.emplace_back(kChannelNames[slot], ChannelLibrary(slot, true));
        }
    }
    return chosen;
}

}  // namespace platform::modules::builtin

namespace platform::outside {

// The settings are stored first and the module registered afterwards, so whoever loads it finds
// them in place. The inner block releases the lock before RegisterFakeModule is called.
void OfferPrintClient(const PrintClientFake& fake)
{
    {
        State& s = TheState();
        std::lock_guard<std::mutex> guard(s.lock);
        s.printClient = fake;
    }
    modules::SymbolTable table = modules::builtin::PrintClient(fake.multiSession);
    // Removes a single entry point to imitate a library that lacks it. A name that is not in the
    // table changes nothing.
    table.erase(fake.missingEntryPoint);
    modules::RegisterFakeModule(kPrintClientName, std::move(table));
}

void WithdrawPrintClient()
{
    // The module is withdrawn before its connections are closed. The settings stay in the state
    // until the next offer overwrites them.
    modules::UnregisterFakeModule(kPrintClientName);
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    CloseOwnedBy(s, -1);
}

// Returns false and changes nothing when the name is not one of the channel libraries. Offering a
// library again replaces its settings but leaves its open connections alone.
bool OfferChannelLibrary(const std::u16string& name, const ChannelLibraryFake& fake)
{
    const int slot = SlotOf(name);
    if (slot < 0) return false;
    {
        State& s = TheState();
        std::lock_guard<std::mutex> guard(s.lock);
        s.channels[slot] = fake;
    }
    modules::SymbolTable table = modules::builtin::ChannelLibrary(slot, fake.withSessionInformation);
    table.erase(fake.missingEntryPoint);
    modules::RegisterFakeModule(kChannelNames[slot], std::move(table));
    return true;
}

void WithdrawChannelLibrary(const std::u16string& name)
{
    const int slot = SlotOf(name);
    if (slot < 0) return;
    modules::UnregisterFakeModule(kChannelNames[slot]);
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    // Only this slot's connections are closed; the other libraries keep theirs.
    CloseOwnedBy(s, slot);
}

void OfferRemoteSession(const std::u16string& clientName)
{
    {
        State& s = TheState();
        std::lock_guard<std::mutex> guard(s.lock);
        s.clientName = clientName;
    }
    modules::RegisterFakeModule(kSessionLibraryName, modules::builtin::RemoteSession());
}

void WithdrawRemoteSession() { modules::UnregisterFakeModule(kSessionLibraryName); }

// Must be called without the lock, as the functions it uses take it themselves. The count of
// unfreed buffers is not reset, so a leak can still be seen afterwards.
void WithdrawAll()
{
    WithdrawPrintClient();
    for (const char16_t* name : kChannelNames) WithdrawChannelLibrary(name);
    WithdrawRemoteSession();
    ClearCalls();
}

// Returns a copy made under the lock, so the caller can go through it while other threads keep
// recording.
std::vector<std::string> Calls()
{
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.calls;
}

void ClearCalls()
{
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    s.calls.clear();
}

// Counts the entries of the table for all owners together. A connection closed in the middle of a
// transfer is no longer included.
int OpenConnections()
{
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    return static_cast<int>(s.connections.size());
}

int UnfreedBuffers()
{
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.unfreed;
}

}  // namespace platform::outside
