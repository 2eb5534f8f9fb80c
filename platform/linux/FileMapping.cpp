// Named sections as files under <state>/sections/, mapped shared. Each holder (handle or view) keeps
// a shared flock on its own descriptor of the file; whether anyone holds it is tested with an
// exclusive try-lock, always under the directory's own lock file, so a test and a creation never
// overlap between processes.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Error.h"
#include "platform/FileMapping.h"
#include "platform/System.h"
#include "platform/Text.h"
#include "platform/linux/KernelObject.h"

namespace platform {
namespace {

// The result of mkdir is ignored because the directory usually exists; if it cannot be created,
// opening the lock file inside it fails and DirectoryLock reports that through Held().
std::string SectionDirectory()
{
    const std::string dir = StateDirectory() + "/sections";
    ::mkdir(dir.c_str(), 0700);
    return dir;
}

// Encodes the name so that it forms a single path component: "Local\A" becomes
// "section-Local%5CA". As '%' is itself encoded, two different UTF-8 names cannot yield the same
// file, and the prefix keeps them apart from ".lock".
std::string SectionPath(const std::u16string& name)
{
    static const char* hex = "0123456789ABCDEF";
    std::string encoded;
    for (unsigned char c : Utf16ToUtf8(name)) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
            encoded.push_back(static_cast<char>(c));
        } else {
            encoded.push_back('%');
            encoded.push_back(hex[c >> 4]);
            encoded.push_back(hex[c & 15]);
        }
    }
    return SectionDirectory() + "/section-" + encoded;
}

// The directory's lock, held across every test-and-create or test-and-open.
class DirectoryLock {
public:
    DirectoryLock()
    {
        const std::string path = SectionDirectory() + "/.lock";
        m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // flock belongs to the open file description, and each DirectoryLock opens its own. It
        // therefore excludes other threads of this process too, and a second one nested in the
        // same thread would wait forever.
        if (m_fd >= 0) ::flock(m_fd, LOCK_EX);
    }
    ~DirectoryLock()
    {
        // Closing the only descriptor releases the lock.
        if (m_fd >= 0) ::close(m_fd);
    }
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;
    bool Held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

class SectionObject final : public KernelObject {
public:
    SectionObject(int fd, std::string path, bool writable) : m_fd(fd), m_path(std::move(path)), m_writable(writable) {}
    // The exclusive try-lock succeeds only when no other descriptor holds its shared lock, which
    // is the test for being last. The descriptor is closed before the directory lock goes, so
    // nobody can count this holder while it is leaving. If the directory lock is not held, the
    // file stays and the next creation resets it.
    ~SectionObject() override
    {
        // The last holder removes the file, as the last handle ends a section on Windows.
        DirectoryLock lock;
        if (lock.Held() && ::flock(m_fd, LOCK_EX | LOCK_NB) == 0) ::unlink(m_path.c_str());
        ::close(m_fd);
    }
    SectionObject(const SectionObject&) = delete;
    SectionObject& operator=(const SectionObject&) = delete;
    bool TryAcquire(bool& abandoned) override
    {
        abandoned = false;
        return false;
    }
    int Fd() const { return m_fd; }
    bool Writable() const { return m_writable; }

private:
    int m_fd;
    std::string m_path;
    // The descriptor is open for reading and writing in either case; MapViewOfFile enforces this
    // flag.
    bool m_writable;
};

struct View {
    // The exact length given to mmap, which munmap needs again.
    SIZE_T size;
    std::shared_ptr<SectionObject> section;  // keeps the section alive while the view exists
};

std::mutex& ViewLock()
{
    static std::mutex* lock = new std::mutex;
    return *lock;
}

std::map<const void*, View>& Views()
{
    static auto* views = new std::map<const void*, View>;
    return *views;
}

// True when some holder keeps the file; the descriptor then holds a shared lock of its own.
bool JoinHolders(int fd)
{
    // Relies on the caller holding the directory lock: changing a flock from exclusive to shared
    // is not atomic, and without that lock another process could slip in between.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        ::flock(fd, LOCK_SH);
        return false;
    }
    ::flock(fd, LOCK_SH);
    return true;
}

}  // namespace
}  // namespace platform

using namespace platform;

HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, LPCWSTR name)
{
    // Only named sections without a backing file are supported, because the name is what the
    // section's own file is found by.
    if (file != INVALID_HANDLE_VALUE || name == nullptr || *name == 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    if ((protect != PAGE_READWRITE && protect != PAGE_READONLY) || (maximumSizeHigh == 0 && maximumSizeLow == 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const off_t size = static_cast<off_t>((static_cast<ULONGLONG>(maximumSizeHigh) << 32) | maximumSizeLow);
    const std::string path = SectionPath(name);
    DirectoryLock lock;
    if (!lock.Held()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    const bool existed = JoinHolders(fd);
    // Cutting to 0 drops the old contents, and growing to `size` then reads as zeros. A section
    // that is already held keeps its size and contents, and the size asked for is ignored.
    if (!existed) {
        // A file nobody holds is what a dead holder left: it starts over, zeroed, at the size asked.
        // It also gets the section's mode back, whatever mode the left-over file had.
        if (::fchmod(fd, 0600) != 0 || ::ftruncate(fd, 0) != 0 || ::ftruncate(fd, size) != 0) {
            ::close(fd);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
    }
    HANDLE handle = InsertObject(std::make_shared<SectionObject>(fd, path, protect == PAGE_READWRITE));
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

HANDLE OpenFileMappingW(DWORD desiredAccess, BOOL, LPCWSTR name)
{
    if (name == nullptr || *name == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::string path = SectionPath(name);
    DirectoryLock lock;
    const bool writable = (desiredAccess & FILE_MAP_WRITE) != 0;
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // A file without holders is a left-over and not a section, so it is removed and reported as
    // not found. Doing this under the directory lock keeps it from hitting a file that
    // CreateFileMappingW is just setting up.
    if (!lock.Held() || !JoinHolders(fd)) {
        if (lock.Held()) ::unlink(path.c_str());
        ::close(fd);
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    HANDLE handle = InsertObject(std::make_shared<SectionObject>(fd, path, writable));
    SetLastError(ERROR_SUCCESS);
    return handle;
}

LPVOID MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes)
{
    auto section = LookupObjectAs<SectionObject>(mapping);
    if (!section) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    const bool write = (desiredAccess & FILE_MAP_WRITE) != 0;
    if (write && !section->Writable()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    struct stat st {};
    if (::fstat(section->Fd(), &st) != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    const ULONGLONG offset = (static_cast<ULONGLONG>(offsetHigh) << 32) | offsetLow;
    const ULONGLONG total = static_cast<ULONGLONG>(st.st_size);
    // The order of the tests matters: `offset >= total` comes first, so `total - offset` cannot
    // wrap. mmap demands the page alignment. With 8192 bytes in total, 4096-byte pages and offset
    // 4096, at most 4096 bytes may be asked for, and 0 asks for all of them.
    if (offset >= total || offset % static_cast<ULONGLONG>(::sysconf(_SC_PAGESIZE)) != 0 || bytes > total - offset) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const SIZE_T length = bytes != 0 ? bytes : static_cast<SIZE_T>(total - offset);
    void* view = ::mmap(nullptr, length, write ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, section->Fd(),
                        static_cast<off_t>(offset));
    if (view == MAP_FAILED) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::lock_guard<std::mutex> hold(ViewLock());
    // Holding the section here lets the caller close the mapping handle while the view remains
    // usable.
    Views()[view] = View{length, section};
    return view;
}

BOOL UnmapViewOfFile(LPCVOID address)
{
    // Declared before the guard and so destroyed after it: dropping the last reference runs the
    // section's destructor, which may wait for the directory lock, and other threads' views should
    // not wait with it.
    std::shared_ptr<SectionObject> section;  // released after the view lock
    std::lock_guard<std::mutex> hold(ViewLock());
    // Only the exact address MapViewOfFile returned is found, not one inside the view. Unmapping
    // and erasing share one lock hold, so if another thread's mmap gets the same address at once,
    // its new entry goes in only after the old one is gone.
    auto it = Views().find(address);
    if (it == Views().end()) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return FALSE;
    }
    ::munmap(const_cast<void*>(address), it->second.size);
    section = std::move(it->second.section);
    Views().erase(it);
    return TRUE;
}

namespace platform::sections {

// Gives the length as mapped, not rounded up to whole pages, and 0 for an address that does not
// start a view.
SIZE_T ViewSize(LPCVOID address)
{
    std::lock_guard<std::mutex> hold(ViewLock());
    auto it = Views().find(address);
    return it == Views().end() ? 0 : it->second.size;
}

}  // namespace platform::sections
