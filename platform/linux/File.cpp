/*
 * Implements the Win32 file, directory, temporary-name and search calls on top of POSIX
 * descriptors and paths. CreateFileW wraps a descriptor in a shared FileObject behind a handle,
 * and the handle calls look that object up, check the access it was granted and work on its
 * descriptor. Share modes live in one process-wide table keyed by device and inode: CreateFileW
 * checks the entries there and adds its own, the object's destructor removes it, and deletion and
 * renaming consult it. The table knows this process's handles only. FindFirstFileW reads and sorts
 * the directory once, and FindNextFileW steps through that stored list.
 */
#include "platform/File.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Format.h"
#include "platform/Sync.h"
#include "platform/System.h"
#include "platform/Text.h"
#include "platform/linux/KernelObject.h"

namespace platform {
namespace {

// Open handles of this process by file identity, for share-mode checks. Never destroyed, so a file
// closed by a static object's destructor at exit still finds it.
struct OpenEntry {
    // Holds only GENERIC_READ and GENERIC_WRITE bits; an append-only opening is stored as
    // GENERIC_WRITE, so the checks need no case of their own for it.
    DWORD access;
    // What this opening tolerates from others, as FILE_SHARE_* bits.
    DWORD share;
};
// Inode numbers are unique only within one device, so both parts make the key. Two hard links to a
// file give the same FileId and therefore share their entries, whatever path each was opened by.
struct FileId {
    dev_t dev;
    ino_t ino;
    bool operator<(const FileId& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};
struct OpenFiles {
    // Guards `entries`. The mutex is not recursive: SharingAllows expects it to be held already,
    // while DeletionAllowed and the FileObject destructor take it themselves and must run without
    // it.
    std::mutex lock;
    // A multimap, because one file may be open several times and each opening keeps its own access
    // and share bits.
    std::multimap<FileId, OpenEntry> entries;
};
OpenFiles& Opened()
{
    static OpenFiles& files = *new OpenFiles;
    return files;
}

constexpr DWORD kReadWrite = GENERIC_READ | GENERIC_WRITE;

// Whether a new opening with `access`/`share` fits beside every opening already there.
bool SharingAllows(const FileId& id, DWORD access, DWORD share)
{
    // The caller holds the lock and keeps it until its own entry is inserted; otherwise two
    // conflicting openings could both pass the check.
    auto range = Opened().entries.equal_range(id);
    for (auto it = range.first; it != range.second; ++it) {
        const OpenEntry& e = it->second;
        // The test runs both ways: the first two lines hold the new access against what earlier
        // openings share, the last two hold their access against what the new one shares. With a
        // file open for reading that shares only reading, a second opening for writing fails on
        // the write test even if it shares everything itself.
        if ((access & GENERIC_READ) && !(e.share & FILE_SHARE_READ)) return false;
        if ((access & GENERIC_WRITE) && !(e.share & FILE_SHARE_WRITE)) return false;
        if ((e.access & GENERIC_READ) && !(share & FILE_SHARE_READ)) return false;
        if ((e.access & GENERIC_WRITE) && !(share & FILE_SHARE_WRITE)) return false;
    }
    return true;
}

// Whether the file at `path` may be deleted or renamed: every handle open on it shares deletion.
bool DeletionAllowed(const std::string& path)
{
    // lstat rather than stat, because unlink and rename act on a symbolic link itself and not on
    // the file it leads to.
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return true;  // the call itself reports the missing file
    std::lock_guard<std::mutex> guard(Opened().lock);
    auto range = Opened().entries.equal_range(FileId{st.st_dev, st.st_ino});
    for (auto it = range.first; it != range.second; ++it) {
        if (!(it->second.share & FILE_SHARE_DELETE)) return false;
    }
    return true;
}

using OpenIterator = std::multimap<FileId, OpenEntry>::iterator;

class FileObject final : public KernelObject {
public:
    // Takes ownership of `fd`. An empty `deleteOnClose` means the file is kept; otherwise it is
    // the path to unlink when the object dies.
    FileObject(int fd, DWORD access, std::string deleteOnClose)
        : m_fd(fd), m_access(access), m_deleteOnClose(std::move(deleteOnClose))
    {
    }
    // Runs when the last reference goes, which may be after CloseHandle if another thread is still
    // inside a call on this file. The entry leaves the table before the descriptor is closed:
    // while the descriptor is open the inode cannot be reused, so an entry never describes a
    // different, newer file.
    ~FileObject() override
    {
        // Not set when the opening was refused by the share check. CreateFileW drops the object
        // while holding the lock in that case, so taking it here again would deadlock.
        if (m_entry) {
            std::lock_guard<std::mutex> guard(Opened().lock);
            Opened().entries.erase(*m_entry);
        }
        if (!m_deleteOnClose.empty()) ::unlink(m_deleteOnClose.c_str());
        ::close(m_fd);
    }
    // A file handle is always signalled, as on Windows once no I/O is pending.
    bool TryAcquire(bool& abandoned) override
    {
        abandoned = false;
        return true;
    }
    int Fd() const { return m_fd; }
    DWORD Access() const { return m_access; }
    // Under the open-files lock.
    void SetEntry(OpenIterator entry) { m_entry = entry; }
    // The file's identity when it was opened (set before the handle is handed out, never changed).
    std::optional<FileId> Identity() const { return m_entry ? std::optional<FileId>((*m_entry)->first) : std::nullopt; }

private:
    int m_fd;
    DWORD m_access;
    std::string m_deleteOnClose;
    // Multimap iterators stay valid while other entries come and go, so this one can be kept until
    // the destructor erases it.
    std::optional<OpenIterator> m_entry;
};

// The state of one search: the complete result list, taken when the search began, and the position
// of the next entry to hand out.
class FindObject final : public KernelObject {
public:
    // Never acquired, so a search handle does not count as signalled in a wait.
    bool TryAcquire(bool& abandoned) override
    {
        abandoned = false;
        return false;
    }
    std::vector<WIN32_FIND_DATAW> found;
    // Index into `found`. It is set to 1 by FindFirstFileW, which hands out entry 0 itself, and
    // equals found.size() once the search is exhausted.
    std::size_t next = 0;
};

// Shared entry check for path parameters: null gives ERROR_INVALID_PARAMETER, an empty name
// ERROR_PATH_NOT_FOUND. On false `out` is untouched and the last error is set, so callers just
// return their own failure value.
bool PathArgument(LPCWSTR name, std::string& out)
{
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (*name == 0) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    out = Utf16ToUtf8(name);
    return true;
}

// Purely textual: "dir/a.txt" gives "dir", "/a.txt" gives "/", and a bare "a.txt" gives ".", so
// the result can always be passed to stat.
std::string ParentOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// errno to a Windows error, telling a missing directory (ERROR_PATH_NOT_FOUND) from a missing file.
DWORD PathError(int err, const std::string& path)
{
    // Linux reports ENOENT for both cases, so the parent is looked up to decide. For "logs/a.txt"
    // the answer is ERROR_FILE_NOT_FOUND when "logs" is a directory and ERROR_PATH_NOT_FOUND when
    // it is not. `err` is a parameter because this stat may overwrite errno.
    if (err == ENOENT) {
        struct stat st{};
        if (::stat(ParentOf(path).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
        return ERROR_FILE_NOT_FOUND;
    }
    return ErrorFromErrno(err);
}

BOOL FailWith(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

// The returned reference keeps the descriptor open for the length of the caller's operation, even
// if another thread closes the handle meanwhile. On null the last error is already set.
std::shared_ptr<FileObject> FileFromHandle(HANDLE handle)
{
    auto file = LookupObjectAs<FileObject>(handle);
    if (!file) SetLastError(ERROR_INVALID_HANDLE);
    return file;
}

FILETIME ToFileTime(const timespec& ts)
{
    // FILETIME counts 100 ns units from 1601, so the seconds are shifted to that epoch first and
    // the nanoseconds divided by 100; 250 ns adds 2 units. A time before 1970 works too: -1 wraps
    // as unsigned, and adding the offset wraps it back to 11644473599.
    const ULONGLONG v = (static_cast<ULONGLONG>(ts.tv_sec) + 11644473600ULL) * 10000000ULL +
                        static_cast<ULONGLONG>(ts.tv_nsec / 100);
    return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

// Read-only is judged from the owner's write bit alone, not from whether this process could write.
// A directory reports only the directory attribute, whatever its mode.
DWORD AttributesOf(const struct stat& st)
{
    if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
    return (st.st_mode & S_IWUSR) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
}

// Common to both pointer calls. `position` is written only on success, and on failure the last
// error is set.
bool Seek(int fd, LONGLONG distance, DWORD method, LONGLONG& position)
{
    int whence = SEEK_SET;
    switch (method) {
    case FILE_BEGIN: whence = SEEK_SET; break;
    case FILE_CURRENT: whence = SEEK_CUR; break;
    case FILE_END: whence = SEEK_END; break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return false;
    }
    const off_t result = ::lseek(fd, static_cast<off_t>(distance), whence);
    if (result < 0) {
        // `whence` is one of three valid values by now, so EINVAL is taken to mean that the
        // resulting offset would lie before the start of the file.
        SetLastError(errno == EINVAL ? ERROR_NEGATIVE_SEEK : ErrorFromErrno(errno));
        return false;
    }
    position = result;
    return true;
}

// Copies every byte of `from` into `to`; false with the last error set.
bool CopyBytes(int from, int to)
{
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            SetLastError(ErrorFromErrno(errno));
            return false;
        }
        // write may accept fewer bytes than offered, so the rest of the block is offered again
        // from `done`. If 65536 bytes were read and 40000 written, the next round sends the
        // remaining 25536. An interrupted call moves nothing and is simply repeated.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(to, buffer + done, static_cast<size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                SetLastError(ErrorFromErrno(errno));
                return false;
            }
            done += w;
        }
    }
}

// Shared by CopyFileW and the cross-device branch of MoveFileExW. Both descriptors are closed on
// every path, and the last error is set whenever the result is FALSE.
BOOL CopyFileUtf8(const std::string& from, const std::string& to, bool failIfExists)
{
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return FailWith(PathError(errno, from));
    struct stat st{};
    // Opening a directory read-only succeeds on Linux, so it has to be turned away here, before
    // the destination is created or emptied.
    if (::fstat(in, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(in);
        return FailWith(ERROR_ACCESS_DENIED);
    }
    // O_EXCL makes the existence test and the creation one step. The source's permission bits
    // apply only when the destination is created, and the umask still reduces them.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (failIfExists ? O_EXCL : O_TRUNC);
    const int out = ::open(to.c_str(), flags, st.st_mode & 0777);
    if (out < 0) {
        // Saved because closing `in` may change errno.
        const int err = errno;
        ::close(in);
        return FailWith(err == EEXIST ? ERROR_FILE_EXISTS : PathError(err, to));
    }
    const bool ok = CopyBytes(in, out);
    ::close(in);
    // Close can report a delayed write error, so it counts as a failed copy. The test order
    // matters: close runs in either case, but its error is reported only when CopyBytes succeeded,
    // so an earlier error is not overwritten.
    if (::close(out) != 0 && ok) return FailWith(ErrorFromErrno(errno));
    return ok ? TRUE : FALSE;
}

// The private temporary directory; created on demand and refused when it is not ours alone.
bool TempDirectory(std::string& out)
{
    const std::string dir = StateDirectory() + "/tmp";
    // Creates one level only, so the state directory must already exist. EEXIST is the normal case
    // after the first call.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        SetLastError(ErrorFromErrno(errno));
        return false;
    }
    struct stat st{};
    // lstat makes a symbolic link fail the directory test instead of being followed. Type and
    // owner are checked before the mode is changed below.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
        SetLastError(ErrorFromErrno(errno));
        return false;
    }
    out = dir + "/";
    return true;
}

// False means the entry is to be left out of the results, either because its name does not fit or
// because it can no longer be examined; no last error is set.
bool FillFindData(const std::string& dir, const std::string& name, WIN32_FIND_DATAW& data)
{
    const std::u16string wide = Utf8ToUtf16(name);
    // cFileName holds MAX_PATH units including the NUL, so 259 units is the longest name that
    // fits. The terminator comes from zeroing the structure before the copy.
    if (wide.size() >= MAX_PATH) return false;
    struct stat st{};
    if (::lstat((dir + "/" + name).c_str(), &st) != 0) return false;
    data = WIN32_FIND_DATAW{};
    data.dwFileAttributes = AttributesOf(st);
    // The time of the last inode change stands in for a creation time, which struct stat does not
    // carry; a chmod therefore moves it.
    data.ftCreationTime = ToFileTime(st.st_ctim);
    data.ftLastAccessTime = ToFileTime(st.st_atim);
    data.ftLastWriteTime = ToFileTime(st.st_mtim);
    const ULONGLONG size = S_ISDIR(st.st_mode) ? 0 : static_cast<ULONGLONG>(st.st_size);
    // The size is split into two 32-bit halves: 5 GiB is 0x140000000, giving 1 in the high part
    // and 0x40000000 in the low one.
    data.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data.nFileSizeLow = static_cast<DWORD>(size);
    std::copy(wide.begin(), wide.end(), data.cFileName);
    return true;
}

}  // namespace
}  // namespace platform

using namespace platform;

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES, DWORD disposition,
                   DWORD flagsAndAttributes, HANDLE templateFile)
{
    std::string path;
    if (!PathArgument(fileName, path)) return INVALID_HANDLE_VALUE;
    if (templateFile != nullptr && templateFile != INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    const bool deleteOnClose = (flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0;
    // A handle that may delete its file is only handed out when every other handle shares deletion,
    // and it then shares deletion itself.
    // An append-only handle is a writing one to the share checks and WriteFile.
    const bool appendOnly = (desiredAccess & FILE_APPEND_DATA) != 0 && (desiredAccess & GENERIC_WRITE) == 0;
    // For example GENERIC_READ with FILE_APPEND_DATA becomes read and write access, opened O_RDWR
    // | O_APPEND. A request with none of these bits leaves 0: the descriptor is opened read-only,
    // but ReadFile and WriteFile refuse it.
    const DWORD access = (desiredAccess & kReadWrite) | (appendOnly ? GENERIC_WRITE : 0);
    int flags = O_CLOEXEC | (appendOnly ? O_APPEND : 0);
    if (access == kReadWrite) {
        flags |= O_RDWR;
    } else if (access == GENERIC_WRITE) {
        flags |= O_WRONLY;
    } else {
        flags |= O_RDONLY;
    }
    bool truncate = false;
    switch (disposition) {
    case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: flags |= O_CREAT; truncate = true; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: flags |= O_CREAT; break;
    case TRUNCATE_EXISTING:
        if (!(access & GENERIC_WRITE)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
        }
        truncate = true;
        break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
    }
    // Whether the file was there before, to report ERROR_ALREADY_EXISTS; O_EXCL first so that the
    // answer is exact even when another process creates the file at the same moment.
    bool existed = true;
    int fd = -1;
    if (flags & O_CREAT) {
        // A file removed between the two tries is simply created on the next round.
        for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
            // An exclusive success proves that this call created the file. On EEXIST, all but
            // CREATE_NEW open the existing file without O_CREAT. A dangling symbolic link answers
            // EEXIST and then ENOENT every round, so the limit of eight tries also ends that loop.
            fd = ::open(path.c_str(), flags | O_EXCL, 0666);
            if (fd >= 0) {
                existed = false;
            } else if (errno == EEXIST && !(flags & O_EXCL)) {
                fd = ::open(path.c_str(), flags & ~O_CREAT);
                if (fd < 0 && errno != ENOENT) break;
            } else {
                break;
            }
        }
    } else {
        fd = ::open(path.c_str(), flags);
    }
    if (fd < 0) {
        const int err = errno;
        SetLastError(err == EEXIST ? ERROR_FILE_EXISTS : PathError(err, path));
        return INVALID_HANDLE_VALUE;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    // Taken from the descriptor, not the path, so it names the file actually opened even if the
    // path is renamed in between.
    const FileId id{st.st_dev, st.st_ino};
    const DWORD share = shareMode & (FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    // The object owns `fd` from here on, so the returns below need no close of their own.
    auto object = std::make_shared<FileObject>(fd, access, deleteOnClose ? path : std::string());
    {
        std::lock_guard<std::mutex> guard(Opened().lock);
        if (!SharingAllows(id, access, share) ||
            (deleteOnClose && !(share & FILE_SHARE_DELETE))) {
            object.reset();  // closes the descriptor; a file this call created stays, as on Windows
            SetLastError(ERROR_SHARING_VIOLATION);
            return INVALID_HANDLE_VALUE;
        }
        // Inserted under the same lock as the check, which makes check and registration one step
        // for all threads.
        object->SetEntry(Opened().entries.emplace(id, OpenEntry{access, share}));
    }
    // Truncation waits for the share check, so a refused opening never empties someone else's file.
    // A handle without write access may still be asked to empty its file, as Windows allows.
    if (truncate && (access & GENERIC_WRITE ? ::ftruncate(fd, 0) : ::truncate(path.c_str(), 0)) != 0) {
        SetLastError(ErrorFromErrno(errno));
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = InsertObject(std::move(object));
    // Set last, and also on success, because callers tell a newly created file from an existing
    // one by this value alone.
    SetLastError((disposition == OPEN_ALWAYS || disposition == CREATE_ALWAYS) && existed ? ERROR_ALREADY_EXISTS
                                                                                        : ERROR_SUCCESS);
    return handle;
}

// Loops until the request is filled, so a short count with TRUE means end of file; at the very end
// that is TRUE with 0 bytes. The count is zeroed before any check, so early failures report 0 as
// well.
BOOL ReadFile(HANDLE handle, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped)
{
    if (read != nullptr) *read = 0;
    if (overlapped != nullptr) return FailWith(ERROR_NOT_SUPPORTED);
    auto file = FileFromHandle(handle);
    if (!file) return FALSE;
    if (!(file->Access() & GENERIC_READ)) return FailWith(ERROR_ACCESS_DENIED);
    if (buffer == nullptr && toRead > 0) return FailWith(ERROR_INVALID_PARAMETER);
    DWORD done = 0;
    while (done < toRead) {
        const ssize_t n = ::read(file->Fd(), static_cast<char*>(buffer) + done, toRead - done);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            // Bytes read before the error are already in the buffer and the file position has
            // moved past them, so the count is reported with the failure.
            if (read != nullptr) *read = done;
            return FailWith(ErrorFromErrno(errno));
        }
        done += static_cast<DWORD>(n);
    }
    if (read != nullptr) *read = done;
    return TRUE;
}

// The counterpart of ReadFile, with the same order of checks. It repeats partial writes until
// everything is out, so TRUE means `toWrite` bytes were accepted; on an error `written` tells how
// many went out before it.
BOOL WriteFile(HANDLE handle, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED overlapped)
{
    if (written != nullptr) *written = 0;
    if (overlapped != nullptr) return FailWith(ERROR_NOT_SUPPORTED);
    auto file = FileFromHandle(handle);
    if (!file) return FALSE;
    if (!(file->Access() & GENERIC_WRITE)) return FailWith(ERROR_ACCESS_DENIED);
    if (buffer == nullptr && toWrite > 0) return FailWith(ERROR_INVALID_PARAMETER);
    DWORD done = 0;
    while (done < toWrite) {
        const ssize_t n = ::write(file->Fd(), static_cast<const char*>(buffer) + done, toWrite - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (written != nullptr) *written = done;
            return FailWith(ErrorFromErrno(errno));
        }
        done += static_cast<DWORD>(n);
    }
    if (written != nullptr) *written = done;
    return TRUE;
}

// The low part is widened as unsigned when a high part is given: high 0 with distance -1 means
// 4294967295 forward, while high -1 with distance -1 means one byte back. Without a high part the
// same distance is simply -1.
DWORD SetFilePointer(HANDLE handle, LONG distance, PLONG distanceHigh, DWORD moveMethod)
{
    auto file = FileFromHandle(handle);
    if (!file) return INVALID_SET_FILE_POINTER;
    // Without a high part the distance is a signed 32-bit value; with one, the two form 64 bits.
    const LONGLONG move = distanceHigh == nullptr
                              ? static_cast<LONGLONG>(distance)
                              : static_cast<LONGLONG>((static_cast<ULONGLONG>(static_cast<DWORD>(*distanceHigh)) << 32) |
                                                      static_cast<DWORD>(distance));
    // Only a move from the beginning can be judged by its sign; from the current position or the
    // end, a negative distance is ordinary.
    if (distanceHigh == nullptr && moveMethod == FILE_BEGIN && move < 0) {
        SetLastError(ERROR_NEGATIVE_SEEK);
        return INVALID_SET_FILE_POINTER;
    }
    LONGLONG position = 0;
    if (!Seek(file->Fd(), move, moveMethod, position)) return INVALID_SET_FILE_POINTER;
    // Without a high part the result has to fit the return value, and 0xFFFFFFFF is reserved for
    // failure, so 0xFFFFFFFE is the largest position that can be returned.
    if (distanceHigh != nullptr) {
        *distanceHigh = static_cast<LONG>(position >> 32);
    } else if (position > 0xFFFFFFFELL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    const DWORD low = static_cast<DWORD>(position);
    // A position whose low part looks like the failure value is told apart by a cleared last error.
    if (low == INVALID_SET_FILE_POINTER) SetLastError(NO_ERROR);
    return low;
}

// The position travels through `newPosition`, so no value is reserved for failure and the last
// error need not be consulted on success. A null pointer just discards it.
BOOL SetFilePointerEx(HANDLE handle, LARGE_INTEGER distance, PLARGE_INTEGER newPosition, DWORD moveMethod)
{
    auto file = FileFromHandle(handle);
    if (!file) return FALSE;
    LONGLONG position = 0;
    if (!Seek(file->Fd(), distance.QuadPart, moveMethod, position)) return FALSE;
    if (newPosition != nullptr) newPosition->QuadPart = position;
    return TRUE;
}

BOOL GetFileSizeEx(HANDLE handle, PLARGE_INTEGER size)
{
    auto file = FileFromHandle(handle);
    if (!file) return FALSE;
    if (size == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
    struct stat st{};
    if (::fstat(file->Fd(), &st) != 0) return FailWith(ErrorFromErrno(errno));
    size->QuadPart = st.st_size;
    return TRUE;
}

// The last error from GetFileSizeEx stands on failure. A file of exactly 0xFFFFFFFF bytes returns
// the failure value too, so the last error is cleared for callers to tell the two apart.
DWORD GetFileSize(HANDLE handle, LPDWORD sizeHigh)
{
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle, &size)) return INVALID_FILE_SIZE;
    if (sizeHigh != nullptr) *sizeHigh = static_cast<DWORD>(static_cast<ULONGLONG>(size.QuadPart) >> 32);
    const DWORD low = static_cast<DWORD>(size.QuadPart);
    if (low == INVALID_FILE_SIZE) SetLastError(NO_ERROR);
    return low;
}

BOOL FlushFileBuffers(HANDLE handle)
{
    auto file = FileFromHandle(handle);
    if (!file) return FALSE;
    if (!(file->Access() & GENERIC_WRITE)) return FailWith(ERROR_ACCESS_DENIED);
    if (::fsync(file->Fd()) != 0) return FailWith(ErrorFromErrno(errno));
    return TRUE;
}

// The current position becomes the size: the file is cut there, or extended with zero bytes if the
// position lies past its end. The position itself does not move.
BOOL SetEndOfFile(HANDLE handle)
{
    auto file = FileFromHandle(handle);
    if (!file) return FALSE;
    if (!(file->Access() & GENERIC_WRITE)) return FailWith(ERROR_ACCESS_DENIED);
    const off_t position = ::lseek(file->Fd(), 0, SEEK_CUR);
    if (position < 0 || ::ftruncate(file->Fd(), position) != 0) return FailWith(ErrorFromErrno(errno));
    return TRUE;
}

BOOL DeleteFileW(LPCWSTR fileName)
{
    std::string path;
    if (!PathArgument(fileName, path)) return FALSE;
    struct stat st{};
    // Directories get a fixed error here instead of whatever unlink reports. With lstat, a
    // symbolic link to a directory is not a directory and can be deleted.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return FailWith(ERROR_ACCESS_DENIED);
    if (!DeletionAllowed(path)) return FailWith(ERROR_SHARING_VIOLATION);
    if (::unlink(path.c_str()) != 0) return FailWith(PathError(errno, path));
    return TRUE;
}

// A move takes the old name away, so open handles on the source must share deletion; when
// replacing, the same holds for the target. Without the replace flag, RENAME_NOREPLACE lets the
// kernel refuse an existing target in the same step as the rename.
BOOL MoveFileExW(LPCWSTR existingName, LPCWSTR newName, DWORD flags)
{
    std::string from;
    std::string to;
    if (!PathArgument(existingName, from) || !PathArgument(newName, to)) return FALSE;
    if (!DeletionAllowed(from)) return FailWith(ERROR_SHARING_VIOLATION);
    const bool replace = (flags & MOVEFILE_REPLACE_EXISTING) != 0;
    if (replace && !DeletionAllowed(to)) return FailWith(ERROR_SHARING_VIOLATION);
    const int rc = replace ? ::rename(from.c_str(), to.c_str())
                           : ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    if (rc == 0) return TRUE;
    const int err = errno;
    if (err == EEXIST || err == ENOTEMPTY) return FailWith(ERROR_ALREADY_EXISTS);
    // rename cannot cross file systems, so a permitted move becomes copy and delete. The source is
    // unlinked only after the copy has fully succeeded, and `!replace` carries over the rule about
    // existing targets. A directory cannot be moved this way, since CopyFileUtf8 refuses it.
    if (err == EXDEV && (flags & MOVEFILE_COPY_ALLOWED)) {
        if (!CopyFileUtf8(from, to, !replace)) return FALSE;
        if (::unlink(from.c_str()) != 0) return FailWith(ErrorFromErrno(errno));
        return TRUE;
    }
    return FailWith(err == ENOENT ? PathError(err, from) : ErrorFromErrno(err));
}

BOOL CopyFileW(LPCWSTR existingName, LPCWSTR newName, BOOL failIfExists)
{
    std::string from;
    std::string to;
    if (!PathArgument(existingName, from) || !PathArgument(newName, to)) return FALSE;
    return CopyFileUtf8(from, to, failIfExists != FALSE);
}

BOOL CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES)
{
    std::string path;
    if (!PathArgument(pathName, path)) return FALSE;
    // mkdir creates only the last component, so ENOENT here means that a parent is missing and
    // needs no second look through PathError.
    if (::mkdir(path.c_str(), 0777) != 0) {
        return FailWith(errno == EEXIST ? ERROR_ALREADY_EXISTS
                                        : (errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno)));
    }
    return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR pathName)
{
    std::string path;
    if (!PathArgument(pathName, path)) return FALSE;
    if (::rmdir(path.c_str()) != 0) {
        const int err = errno;
        // POSIX allows either code for a directory that still has entries.
        if (err == ENOTEMPTY || err == EEXIST) return FailWith(ERROR_DIR_NOT_EMPTY);
        if (err == ENOTDIR) return FailWith(ERROR_DIRECTORY);
        return FailWith(PathError(err, path));
    }
    return TRUE;
}

// Uses stat and so describes the target of a symbolic link, whereas a search describes the link
// itself.
DWORD GetFileAttributesW(LPCWSTR fileName)
{
    std::string path;
    if (!PathArgument(fileName, path)) return INVALID_FILE_ATTRIBUTES;
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
        SetLastError(PathError(errno, path));
        return INVALID_FILE_ATTRIBUTES;
    }
    return AttributesOf(st);
}

// The result has two meanings. With a path of 10 units, a buffer of 11 or more is filled and 10
// returned, without the NUL; a smaller or null buffer is left alone and 11 returned, with it. Zero
// means failure.
DWORD GetTempPathW(DWORD bufferLength, LPWSTR buffer)
{
    std::string dir;
    if (!TempDirectory(dir)) return 0;
    const std::u16string wide = Utf8ToUtf16(dir);
    const DWORD needed = static_cast<DWORD>(wide.size() + 1);
    if (buffer == nullptr || bufferLength < needed) return needed;
    std::copy(wide.begin(), wide.end(), buffer);
    buffer[wide.size()] = 0;
    return needed - 1;
}

// A nonzero `unique` only composes a name and creates nothing. Zero searches for a free number and
// leaves an empty file behind that reserves it. The caller's buffer must hold MAX_PATH units,
// since its size is not passed.
UINT GetTempFileNameW(LPCWSTR pathName, LPCWSTR prefixString, UINT unique, LPWSTR tempFileName)
{
    if (pathName == nullptr || tempFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string base(pathName);
    if (base.empty() || base.back() != u'/') base.push_back(u'/');
    // Three units of the prefix count: directory "/t", prefix "report" and number 31 give
    // "/t/rep1F.TMP".
    if (prefixString != nullptr) base.append(std::u16string_view(prefixString).substr(0, 3));
    // Room for up to four hex digits, ".TMP" and the NUL within MAX_PATH.
    if (base.size() + 4 + 4 + 1 > MAX_PATH) {
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return 0;
    }
    auto nameFor = [&](UINT number) {
        return base + Utf8ToUtf16(Sprintf("%X.TMP", number));
    };
    auto store = [&](const std::u16string& name) {
        std::copy(name.begin(), name.end(), tempFileName);
        tempFileName[name.size()] = 0;
    };
    // Names use 16 bits, so a value such as 0x10000 becomes 0 and takes the searching branch.
    unique &= 0xFFFF;
    if (unique != 0) {
        store(nameFor(unique));
        return unique;
    }
    // Start from a number that differs between processes and calls, then take the first free one.
    static std::atomic<UINT> counter{0};
    const UINT start = (GetCurrentProcessId() * 31 + GetTickCount() + counter.fetch_add(1)) & 0xFFFF;
    for (UINT i = 0; i < 0x10000; ++i) {
        const UINT number = (start + i) & 0xFFFF;
        // Zero is the failure result and cannot be handed out, which leaves 65535 candidates, each
        // tried once as the sum wraps at 0xFFFF.
        if (number == 0) continue;
        const std::u16string name = nameFor(number);
        const std::string utf8 = Utf16ToUtf8(name);
        // O_EXCL tests and reserves the name in one step, so two callers arriving at the same
        // number cannot both get it.
        const int fd = ::open(utf8.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            store(name);
            return number;
        }
        // Errors other than a taken name, such as a missing directory, would recur for each
        // number, so the search stops at once.
        if (errno != EEXIST) {
            SetLastError(PathError(errno, utf8));
            return 0;
        }
    }
    SetLastError(ERROR_FILE_EXISTS);
    return 0;
}

// Only the last component may hold wildcards; the directory part goes to opendir as it is. The
// whole result is gathered and sorted now, so files created or removed later do not change a
// running search.
HANDLE FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findData)
{
    std::string pattern;
    if (!PathArgument(fileName, pattern)) return INVALID_HANDLE_VALUE;
    if (findData == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const auto slash = pattern.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : pattern.substr(0, slash));
    std::string wanted = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
    // fnmatch would demand a dot for this pattern, while Windows lets it match names without one.
    if (wanted == "*.*") wanted = "*";
    // Only '*' and '?' are wildcards in Windows names; a bracket is an ordinary character.
    std::string match;
    for (char c : wanted) {
        // "[[]" is a bracket expression containing just '[', so "a[1].txt" becomes "a[[]1].txt"
        // and matches that literal name.
        if (c == '[') {
            match += "[[]";
        } else {
            match.push_back(c);
        }
    }
    // Reached when the pattern ends in '/', as in "dir/", which leaves no name to look for.
    if (match.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno));
        return INVALID_HANDLE_VALUE;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(d)) {
        // FNM_NOESCAPE makes a backslash an ordinary character. Without FNM_PERIOD, "*" also
        // matches names that begin with a dot, "." and ".." included.
        if (::fnmatch(match.c_str(), entry->d_name, FNM_CASEFOLD | FNM_NOESCAPE) == 0) names.push_back(entry->d_name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    auto object = std::make_shared<FindObject>();
    for (const auto& name : names) {
        WIN32_FIND_DATAW data;
        // An entry that vanished between readdir and the lstat inside is skipped rather than
        // ending the search.
        if (FillFindData(dir, name, data)) object->found.push_back(data);
    }
    if (object->found.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    *findData = object->found[0];
    object->next = 1;
    return InsertObject(std::move(object));
}

// Reaching the end leaves `next` where it is, so further calls keep returning ERROR_NO_MORE_FILES.
BOOL FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW findData)
{
    auto object = LookupObjectAs<FindObject>(find);
    if (!object) return FailWith(ERROR_INVALID_HANDLE);
    if (findData == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
    if (object->next >= object->found.size()) return FailWith(ERROR_NO_MORE_FILES);
    *findData = object->found[object->next++];
    return TRUE;
}

BOOL FindClose(HANDLE find)
{
    // The lookup by type comes first, so that only a search handle is closed through this call.
    if (!LookupObjectAs<FindObject>(find)) return FailWith(ERROR_INVALID_HANDLE);
    return CloseHandle(find);
}

namespace platform {

// Compares the identity recorded at opening with what the path leads to now, following symbolic
// links as the opening did. `size` is written only on TRUE. A plain mismatch returns FALSE without
// setting the last error.
BOOL IsFileAtPath(HANDLE file, LPCWSTR path, ULONGLONG* size)
{
    auto object = FileFromHandle(file);
    std::string name;
    if (!object || !PathArgument(path, name)) return FALSE;
    const std::optional<FileId> held = object->Identity();
    // One look at the path: a deleted file is no longer there, and whatever took its name since is
    // another file (inode numbers are not given again while the handle keeps the old one alive).
    struct stat named{};
    if (!held || ::stat(name.c_str(), &named) != 0 || held->dev != named.st_dev || held->ino != named.st_ino) {
        return FALSE;
    }
    if (size != nullptr) *size = static_cast<ULONGLONG>(named.st_size);
    return TRUE;
}

}  // namespace platform
