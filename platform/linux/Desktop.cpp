/*
 * Lists this process's top-level windows as small text files that the user's other processes can
 * read, and carries posted messages between those processes as fixed-size datagrams. Publish opens
 * the process's Endpoint for a directory when a window first needs it, then writes the record;
 * Unpublish removes the record and closes the endpoint with the last counted window. A sender
 * looks up the target's record, checks that its process still lives and sends one Packet to the
 * socket named after that pid, where the receiving thread checks it again and queues it. Endpoints
 * and window counts sit in one State under its lock.
 */
#include "platform/linux/Desktop.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/Error.h"
#include "platform/System.h"
#include "platform/Text.h"

namespace platform::window::desktop {
namespace {

// One posted message on the wire between processes of the same machine (native byte order).
struct Packet {
    // ReceiveOne drops a packet unless magic, version and size all match its own, so a changed
    // layout needs a new kVersion.
    std::uint32_t magic;
    std::uint16_t version;
    std::uint16_t size;
    std::uint64_t hwnd;
    std::uint32_t message;
    // Fills the gap between message (ending at offset 20) and the 8-byte wParam at offset 24, so
    // the layout has no hidden padding and no byte goes out unset.
    std::uint32_t reserved;
    std::uint64_t wParam;
    std::int64_t lParam;
};
static_assert(sizeof(Packet) == 40);
constexpr std::uint32_t kMagic = 0x4F52574E;  // "ORWN"
constexpr std::uint16_t kVersion = 1;
constexpr const char* kRecordHeader = "ORVWINDOW 1";
// A limit for writer and reader alike: WriteRecord refuses a longer record, because ReadRecord
// would reject the file.
constexpr std::size_t kMaxRecordSize = 16384;

// The upper 32 bits of a handle are the pid of the process that made it, so the handle
// 0x000004D200000007 belongs to process 1234.
DWORD ProcessOf(HWND hwnd) { return static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(hwnd) >> 32); }

std::string DesktopDirectory() { return platform::StateDirectory() + "/windows"; }

std::string HandleName(HWND hwnd)
{
    char name[32];
    // Sixteen digits with leading zeros give each handle exactly one file name;
    // OtherProcessWindows and FindOtherProcessWindow rebuild the name and compare or open it.
    // Name, suffix and terminator take 21 of the 32 bytes.
    std::snprintf(name, sizeof(name), "%016llx.win",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(hwnd)));
    return name;
}

std::string EndpointName(DWORD pid) { return std::to_string(pid) + ".sock"; }

// The start time of a process in clock ticks since boot (field 22 of /proc/<pid>/stat); with the pid it
// names one process, even after the pid has been given to another. 0 when the process is gone.
std::uint64_t StartTimeOf(DWORD pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return 0;
    // The command name in parentheses may itself hold blanks and parentheses.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) return 0;
    // What follows the last parenthesis starts at field 3, so the loop reads twenty fields and
    // leaves the 22nd in `field`.
    std::istringstream rest(line.substr(close + 1));
    std::string field;
    for (int index = 3; index <= 22; ++index) {
        if (!(rest >> field)) return 0;
    }
    char* end = nullptr;
    const unsigned long long value = std::strtoull(field.c_str(), &end, 10);
    return end != nullptr && *end == 0 ? value : 0;
}

std::uint64_t OwnStartTime()
{
    // Read once and kept, since the value goes into every record this process writes. A child made
    // by fork after the first call inherits the parent's value.
    static const std::uint64_t start = StartTimeOf(static_cast<DWORD>(getpid()));
    return start;
}

// Texts in a record: UTF-8 with '%', controls and DEL written as %XX, so a record is one value per line.
std::string Escape(const std::u16string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : platform::Utf16ToUtf8(text)) {
        // Bytes from 0x80 up pass unchanged, so UTF-8 stays readable. The text "50%" followed by a
        // line feed becomes "50%25%0A"; without this a line feed in a title would start a new
        // field.
        if (c < 0x20 || c == 0x7F || c == '%') {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

bool Unescape(const std::string& text, std::u16string& out)
{
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            bytes.push_back(text[i]);
            continue;
        }
        // Both digits must be there: for "a%2" the sign is at index 1 and 1 + 2 reaches the size
        // 3, so the text is refused, while "%25" passes with 0 + 2 < 3.
        if (i + 2 >= text.size()) return false;
        const auto digit = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            // Upper case is enough, as Escape writes no other.
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        const int high = digit(text[i + 1]);
        const int low = digit(text[i + 2]);
        if (high < 0 || low < 0) return false;
        bytes.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    // The check for valid UTF-8 has to come after decoding, because %XX can spell bytes that form
    // no character.
    return platform::Utf8ToUtf16Strict(bytes, out);
}

bool ParseNumber(const std::string& text, int base, std::uint64_t& value)
{
    // The largest 64-bit value, 18446744073709551615, has 20 digits, so anything longer cannot
    // fit.
    if (text.empty() || text.size() > 20) return false;
    char* end = nullptr;
    // strtoull reports an overflow through errno alone and does not clear it on success, so an old
    // error would otherwise look like a failed parse.
    errno = 0;
    value = std::strtoull(text.c_str(), &end, base);
    return errno == 0 && end != nullptr && *end == 0;
}

// A record with the start time of its process, which IsLive needs but callers outside do not get.
struct StoredRecord {
    Record record;
    std::uint64_t startTime = 0;
};

// Parses a record file; false for anything that is not exactly one well-formed record.
bool ParseRecord(const std::string& content, StoredRecord& out)
{
    std::istringstream lines(content);
    std::string line;
    if (!std::getline(lines, line) || line != kRecordHeader) return false;
    std::map<std::string, std::string> fields;
    while (std::getline(lines, line)) {
        // Only the first blank separates key and value, so blanks inside a title survive. A line
        // without a blank is a key with an empty value.
        const std::size_t space = line.find(' ');
        const std::string key = line.substr(0, space);
        const std::string value = space == std::string::npos ? std::string() : line.substr(space + 1);
        // A repeated key makes the whole record invalid instead of one value silently winning.
        // Unknown keys are accepted and ignored.
        if (key.empty() || !fields.emplace(key, value).second) return false;
    }
    std::uint64_t pid = 0, start = 0, tid = 0, hwnd = 0;
    // A missing key yields an empty text here, which ParseNumber refuses.
    if (!ParseNumber(fields["pid"], 10, pid) || !ParseNumber(fields["start"], 10, start) ||
        !ParseNumber(fields["tid"], 10, tid) || !ParseNumber(fields["hwnd"], 16, hwnd)) {
        return false;
    }
    // The pid is stored twice, as a field and in the upper half of the handle, and both must
    // agree. Callers can therefore rely on processId and ProcessOf(hwnd) being the same.
    if (pid == 0 || pid > 0xFFFFFFFFu || tid > 0xFFFFFFFFu || ProcessOf(reinterpret_cast<HWND>(hwnd)) != pid) return false;
    // Empty texts are legal for class and title, so a missing field has to be told apart from an
    // empty one before operator[] would create it.
    if (!fields.count("class") || !fields.count("title")) return false;
    if (!Unescape(fields["class"], out.record.className) || !Unescape(fields["title"], out.record.title)) return false;
    out.record.hwnd = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(hwnd));
    out.record.processId = static_cast<DWORD>(pid);
    out.record.threadId = static_cast<DWORD>(tid);
    out.startTime = start;
    return true;
}

bool ReadRecord(const std::string& path, StoredRecord& out)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    // One byte more than the limit is asked for, so a file that is too long shows as length 16385
    // rather than being cut to a valid size.
    std::string content(kMaxRecordSize + 1, '\0');
    file.read(content.data(), static_cast<std::streamsize>(content.size()));
    const std::size_t length = static_cast<std::size_t>(file.gcount());
    if (length == 0 || length > kMaxRecordSize) return false;
    content.resize(length);
    return ParseRecord(content, out);
}

bool IsLive(const StoredRecord& stored)
{
    // The pid alone is not enough, since the system may have given it to a new process; that one
    // has another start time.
    return platform::ProcessExists(stored.record.processId) && StartTimeOf(stored.record.processId) == stored.startTime;
}

// The directory exists, is ours, and only we can enter it.
bool PrepareDirectory(const std::string& directory)
{
    // Creates the last level only, so the state directory itself must exist. An existing directory
    // is fine here and is examined next.
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat info{};
    // lstat does not follow a symbolic link, so a link in the directory's place is refused even
    // when it leads to a directory of ours.
    if (::lstat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return false;
    if ((info.st_mode & 0777) != 0700 && ::chmod(directory.c_str(), 0700) != 0) return false;
    return true;
}

// A socket address for a file in a directory; a path too long for sun_path is reached through a
// descriptor of the directory instead.
class UnixAddress {
public:
    UnixAddress(const std::string& directory, const std::string& name)
    {
        std::string path = directory + "/" + name;
        // The terminator must fit as well, hence >=: with the 108 bytes Linux gives sun_path, the
        // longest direct path has 107 characters.
        if (path.size() >= sizeof(m_address.sun_path)) {
            // The descriptor stays open as long as this object, because the path below leads
            // through it; the address must not be used after the object is gone.
            m_directory = ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (m_directory < 0) return;
            path = "/proc/self/fd/" + std::to_string(m_directory) + "/" + name;
            if (path.size() >= sizeof(m_address.sun_path)) return;
        }
        m_address.sun_family = AF_UNIX;
        std::memcpy(m_address.sun_path, path.c_str(), path.size() + 1);
        m_valid = true;
    }
    UnixAddress(const UnixAddress&) = delete;
    UnixAddress& operator=(const UnixAddress&) = delete;
    ~UnixAddress()
    {
        if (m_directory >= 0) ::close(m_directory);
    }
    bool Valid() const { return m_valid; }
    const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&m_address); }
    // The whole structure is passed. The zeros behind the path do no harm, as the kernel ends a
    // path name at the first zero byte.
    socklen_t Size() const { return static_cast<socklen_t>(sizeof(m_address)); }

private:
    sockaddr_un m_address{};
    int m_directory = -1;
    bool m_valid = false;
};

// Owns one descriptor and closes it on every way out of a function; -1 stands for none.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : m_fd(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor()
    {
        if (m_fd >= 0) ::close(m_fd);
    }
    int Get() const { return m_fd; }

private:
    int m_fd;
};

// The endpoint of this process in one desktop directory, with the thread that receives from it.
class Endpoint {
public:
    explicit Endpoint(std::string directory) : m_directory(std::move(directory)) {}
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;
    ~Endpoint() { Stop(); }

    // On failure whatever was opened stays in the members, and the destructor releases it through
    // Stop. The thread starts last, because it reads both descriptors without a lock.
    bool Open()
    {
        m_socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        m_stop = ::eventfd(0, EFD_CLOEXEC);
        if (m_socket < 0 || m_stop < 0) return false;
        const int on = 1;
        // The kernel then tells who sent each datagram.
        if (::setsockopt(m_socket, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0) return false;
        const std::string name = EndpointName(static_cast<DWORD>(getpid()));
        UnixAddress address(m_directory, name);
        if (!address.Valid()) return false;
        ::unlink((m_directory + "/" + name).c_str());  // left by an earlier process with this pid
        if (::bind(m_socket, address.Get(), address.Size()) != 0) return false;
        ::chmod((m_directory + "/" + name).c_str(), 0600);
        // Set only once the socket file is ours, so that Stop does not remove a file this object
        // did not create.
        m_bound = true;
        m_thread = std::thread([this] { Receive(); });
        return true;
    }

    // The order matters: wake the thread, join it, and only then close the descriptors it polls. A
    // second call finds nothing left to do, as every member is reset.
    void Stop()
    {
        if (m_thread.joinable()) {
            const std::uint64_t one = 1;
            if (::write(m_stop, &one, sizeof(one)) < 0) {
                // An eventfd counter cannot overflow from one write; nothing else can fail here.
            }
            m_thread.join();
        }
        if (m_bound) ::unlink((m_directory + "/" + EndpointName(static_cast<DWORD>(getpid()))).c_str());
        m_bound = false;
        // Takes away the records of windows still published, for instance when the process exits
        // without Unpublish.
        for (const auto& file : m_files) ::unlink(file.c_str());
        m_files.clear();
        if (m_socket >= 0) ::close(m_socket);
        if (m_stop >= 0) ::close(m_stop);
        m_socket = m_stop = -1;
    }

    std::set<std::string>& Files() { return m_files; }

private:
    void Receive()
    {
        for (;;) {
            pollfd fds[2] = {{m_socket, POLLIN, 0}, {m_stop, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // The stop event is looked at first, so messages still waiting in the socket are
            // dropped once stopping has begun.
            if (fds[1].revents != 0) return;
            // One datagram is taken per round; poll reports the socket again at once while more
            // are waiting.
            if (fds[0].revents != 0) ReceiveOne();
        }
    }

    void ReceiveOne()
    {
        Packet packet{};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        iovec data{&packet, sizeof(packet)};
        msghdr header{};
        header.msg_iov = &data;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof(control);
        // With MSG_TRUNC the call returns the datagram's real length, so a longer one fails the
        // comparison below instead of passing as its first 40 bytes. MSG_DONTWAIT keeps the thread
        // from blocking here, where the stop event could not wake it.
        const ssize_t received = ::recvmsg(m_socket, &header, MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC);
        if (received != static_cast<ssize_t>(sizeof(packet)) || (header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
            return;
        }
        // Only the same user's processes reach the directory, and the kernel's word on the sender is
        // checked as well; what the message means is for the window procedure to check.
        const ucred* sender = nullptr;
        for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
                sender = reinterpret_cast<const ucred*>(CMSG_DATA(c));
            }
        }
        if (sender == nullptr || sender->uid != ::geteuid()) return;
        if (packet.magic != kMagic || packet.version != kVersion || packet.size != sizeof(packet)) return;
        const HWND hwnd = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(packet.hwnd));
        // The sender made the same message check in PostToOtherProcess, but that ran in another
        // process, so it is repeated here. The handle must also be one of this process.
        if (ProcessOf(hwnd) != static_cast<DWORD>(getpid()) || !CrossesProcesses(packet.message)) return;
        platform::window::PostFromOtherProcess(hwnd, packet.message, static_cast<WPARAM>(packet.wParam),
                                               static_cast<LPARAM>(packet.lParam));
    }

    const std::string m_directory;
    int m_socket = -1;
    int m_stop = -1;
    bool m_bound = false;
    std::thread m_thread;
    std::set<std::string> m_files;
};

// Never destroyed: windows may be published and posted to while static objects go away. The endpoints
// are closed at exit by the handler below.
struct State {
    // Guards all the other members.
    std::mutex lock;
    // The pid these entries belong to; a different getpid() means this is a forked child.
    DWORD owner = 0;
    std::map<std::string, std::unique_ptr<Endpoint>> endpoints;
    // Published windows per directory; the endpoint closes when its count reaches zero.
    std::map<std::string, int> users;
};

void CloseAtExit();

State& TheState()
{
    static State* const state = [] {
        auto* created = new State;
        created->owner = static_cast<DWORD>(getpid());
        std::atexit(CloseAtExit);
        return created;
    }();
    return *state;
}

// A child made by fork without exec has the parent's records and endpoints in memory but not its
// threads: it leaves them alone and starts afresh.
void AdoptAfterFork(State& state)
{
    if (state.owner == static_cast<DWORD>(getpid())) return;
    // Released, not destroyed: the destructor would join a thread that does not run in this
    // process and unlink the parent's record files. The caller must hold the lock.
    for (auto& entry : state.endpoints) static_cast<void>(entry.second.release());
    state.endpoints.clear();
    state.users.clear();
    state.owner = static_cast<DWORD>(getpid());
}

void CloseAtExit()
{
    State& state = TheState();
    std::map<std::string, std::unique_ptr<Endpoint>> endpoints;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        // A forked child that ends through exit also runs this handler and must leave the parent's
        // records in place.
        if (state.owner != static_cast<DWORD>(getpid())) return;
        endpoints.swap(state.endpoints);
        state.users.clear();
    }
    endpoints.clear();  // joins the receiving threads, outside the lock
}

bool WriteRecord(const std::string& directory, const std::string& name, const Record& record)
{
    std::string content = std::string(kRecordHeader) + "\n";
    content += "pid " + std::to_string(record.processId) + "\n";
    content += "start " + std::to_string(OwnStartTime()) + "\n";
    content += "tid " + std::to_string(record.threadId) + "\n";
    char hwnd[32];
    std::snprintf(hwnd, sizeof(hwnd), "%llx",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(record.hwnd)));
    content += std::string("hwnd ") + hwnd + "\n";
    content += "class " + Escape(record.className) + "\n";
    content += "title " + Escape(record.title) + "\n";
    // Checked before any file is touched, so an earlier record of the window stays as it was.
    if (content.size() > kMaxRecordSize) return false;
    // Written aside and renamed, so a reader sees the old record or the new one, never half of one.
    const std::string temporary = directory + "/." + name + ".tmp";
    // The temporary file lies in the same directory because rename replaces atomically only within
    // one file system. Its suffix .tmp keeps OtherProcessWindows from reading it.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // A short write, as on a full disk, counts as failure, and the incomplete file is removed
    // instead of renamed.
    const bool written = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), (directory + "/" + name).c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace

bool CrossesProcesses(UINT message)
{
    switch (message) {
    case WM_NULL:
    case WM_CLOSE:
    case WM_COMMAND:
    case WM_SYSCOMMAND: return true;
    // Everything from 0x0400 up passes, registered messages from 0xC000 included. A message such
    // as WM_SETTEXT (0x000C) is refused, since its lParam is a pointer that means nothing in
    // another process.
    default: return message >= WM_USER;
    }
}

Listing Publish(const Record& record, const Listing& listing)
{
    State& state = TheState();
    const std::string name = HandleName(record.hwnd);
    std::unique_lock<std::mutex> guard(state.lock);
    AdoptAfterFork(state);
    if (!listing.Empty()) {
        // A new title: the record is rewritten where it is.
        const std::string directory = listing.directory;
        // The listing's own directory is used, not a newly computed one, so the rewrite hits the
        // file that exists. If it fails, the old record and the listing stay valid.
        WriteRecord(directory, name, record);
        return listing;
    }
    const std::string directory = DesktopDirectory();
    if (!PrepareDirectory(directory)) return {};
    auto& endpoint = state.endpoints[directory];
    if (!endpoint) {
        endpoint = std::make_unique<Endpoint>(directory);
        if (!endpoint->Open()) {
            // Without this the empty slot would remain in the map; now the next Publish tries to
            // open the endpoint again.
            state.endpoints.erase(directory);
            return {};
        }
    }
    // The endpoint is open before the record appears, so a process that finds the record also
    // finds a socket to send to. The window is counted only after its record is written.
    if (!WriteRecord(directory, name, record)) return {};
    endpoint->Files().insert(directory + "/" + name);
    ++state.users[directory];
    return {directory, directory + "/" + name};
}

void Unpublish(Listing& listing)
{
    if (listing.Empty()) return;
    State& state = TheState();
    std::unique_ptr<Endpoint> closing;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        AdoptAfterFork(state);
        ::unlink(listing.file.c_str());
        const auto endpoint = state.endpoints.find(listing.directory);
        if (endpoint != state.endpoints.end()) {
            endpoint->second->Files().erase(listing.file);
            // With two windows the count goes from 2 to 1 and the endpoint stays; the next call
            // brings it to 0 and moves the endpoint out, to be destroyed after the lock is
            // released.
            if (--state.users[listing.directory] <= 0) {
                closing = std::move(endpoint->second);
                state.endpoints.erase(endpoint);
                state.users.erase(listing.directory);
            }
        }
    }
    closing.reset();  // joins its thread outside the lock
    // Emptied, so a repeated call returns at the first line.
    listing = {};
}

std::vector<Record> OtherProcessWindows()
{
    std::vector<Record> found;
    const std::string directory = DesktopDirectory();
    std::error_code ec;
    std::filesystem::directory_iterator it(directory, ec);
    // No directory means that nothing has been published yet, which is an empty result and not an
    // error.
    if (ec) return found;
    const DWORD self = static_cast<DWORD>(getpid());
    for (const auto& entry : it) {
        const std::string path = entry.path().string();
        // Passes over the .sock endpoints and the temporary files, which share the directory.
        if (entry.path().extension() != ".win" || entry.path().filename().string()[0] == '.') continue;
        StoredRecord stored;
        // The name must be the one the handle inside gives, so a copied or renamed record is not
        // listed as a second window.
        if (!ReadRecord(path, stored) || entry.path().filename().string() != HandleName(stored.record.hwnd)) continue;
        if (stored.record.processId == self) continue;
        if (!IsLive(stored)) {
            ::unlink(path.c_str());  // its process has ended
            continue;
        }
        found.push_back(std::move(stored.record));
    }
    return found;
}

std::optional<Record> FindOtherProcessWindow(HWND hwnd)
{
    // Needs no scan of the directory, as the handle itself gives the file name. A handle with no
    // pid in its upper half, or with our own, cannot be a window of another process.
    if (ProcessOf(hwnd) == 0 || ProcessOf(hwnd) == static_cast<DWORD>(getpid())) return std::nullopt;
    StoredRecord stored;
    if (!ReadRecord(DesktopDirectory() + "/" + HandleName(hwnd), stored) || stored.record.hwnd != hwnd) {
        return std::nullopt;
    }
    if (!IsLive(stored)) return std::nullopt;
    return stored.record;
}

// ERROR_SUCCESS means that the datagram reached the other process's socket, not that the window
// has handled the message or still exists by then.
DWORD PostToOtherProcess(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (!CrossesProcesses(message)) return ERROR_MESSAGE_SYNC_ONLY;
    const auto record = FindOtherProcessWindow(hwnd);
    if (!record) return ERROR_INVALID_WINDOW_HANDLE;
    FileDescriptor sender(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sender.Get() < 0) return platform::ErrorFromErrno(errno);
    UnixAddress address(DesktopDirectory(), EndpointName(record->processId));
    if (!address.Valid()) return ERROR_INVALID_WINDOW_HANDLE;
    Packet packet{};
    packet.magic = kMagic;
    packet.version = kVersion;
    packet.size = sizeof(packet);
    packet.hwnd = reinterpret_cast<std::uintptr_t>(hwnd);
    packet.message = message;
    packet.wParam = static_cast<std::uint64_t>(wParam);
    packet.lParam = static_cast<std::int64_t>(lParam);
    // MSG_DONTWAIT keeps a receiver that has stopped reading from blocking the sender.
    if (::sendto(sender.Get(), &packet, sizeof(packet), MSG_DONTWAIT | MSG_NOSIGNAL, address.Get(), address.Size()) ==
        static_cast<ssize_t>(sizeof(packet))) {
        return ERROR_SUCCESS;
    }
    // A full queue is reported apart from the rest, as the window is still there and a later
    // attempt can succeed. Other errors, such as a refused connection, are taken to mean that the
    // window is gone.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return ERROR_NOT_ENOUGH_QUOTA;
    return ERROR_INVALID_WINDOW_HANDLE;
}

}  // namespace platform::window::desktop
