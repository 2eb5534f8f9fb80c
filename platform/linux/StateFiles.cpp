/*
 * Creates the state directory and database files with owner-only modes, and strips group and other
 * bits from database files that already exist. MakePrivateDatabase either creates the database
 * file itself or hands it to TightenIfThere, which opens it and lets Tighten judge and change it
 * through the descriptor. What was changed, or could not be, goes as text into one process-wide
 * list under g_noticeLock, where it stays until TakeStateNotices collects it.
 */
#include "platform/linux/StateFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/Format.h"
#include "platform/System.h"

namespace platform::statefiles {
namespace {

constexpr mode_t kGroupAndOthers = S_IRWXG | S_IRWXO;

std::mutex g_noticeLock;

// Never destroyed: the registry may open its file while the process exits.
std::vector<std::string>& Notices()
{
    static auto* notices = new std::vector<std::string>;
    return *notices;
}

// Takes group and others' bits from an existing file of ours; never adds any.
void Tighten(int fd, const std::string& path)
{
    struct stat st{};
    // A file that is private already ends here, so repeated calls add no further notice for it.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & kGroupAndOthers) == 0) return;
    const mode_t before = st.st_mode & 07777;
    // Set-id bits go as well: 0664 becomes 0600, and 04755 becomes 0700.
    const mode_t after = before & ~(kGroupAndOthers | S_ISUID | S_ISGID);
    if (::fchmod(fd, after) == 0) {
        AddNotice(Sprintf("%s was readable by group or others (mode %04o); made private (mode %04o)", path, before,
                          after));
    } else {
        AddNotice(Sprintf("%s is readable by group or others (mode %04o) and could not be made private (error %d)",
                          path, before, errno));
    }
}

void TightenIfThere(const std::string& path)
{
    // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
    // from hanging on a FIFO. Checking and changing through one descriptor means both concern the
    // same file, even if the path is replaced meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    Tighten(fd, path);
    ::close(fd);
}

}  // namespace

bool MakePrivateDirectory(const std::string& dir)
{
    if (::mkdir(dir.c_str(), 0700) != 0) {
        if (errno == EEXIST) return true;
        if (errno != ENOENT) return false;
        std::error_code ec;
        // The error is dropped because the second mkdir shows whether the parents are there.
        std::filesystem::create_directories(std::filesystem::path(dir).parent_path(), ec);
        if (::mkdir(dir.c_str(), 0700) != 0) return errno == EEXIST;
    }
    // Ours: the umask may have taken bits from 0700 (the owner's own as well).
    return ::chmod(dir.c_str(), 0700) == 0;
}

void MakePrivateDatabase(const std::string& file)
{
    // O_EXCL tells a file made here from one that existed: only the former is set to 0600
    // outright.
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::fchmod(fd, 0600);
        ::close(fd);
    } else {
        TightenIfThere(file);
    }
    for (const char* side : {"-wal", "-shm", "-journal"}) TightenIfThere(file + side);
}

void AddNotice(std::string line)
{
    std::lock_guard<std::mutex> lock(g_noticeLock);
    Notices().push_back(std::move(line));
}

}  // namespace platform::statefiles

namespace platform {

std::vector<std::string> TakeStateNotices()
{
    std::lock_guard<std::mutex> lock(statefiles::g_noticeLock);
    std::vector<std::string> taken;
    // Swapping under the lock empties the list, so each notice is handed out once.
    taken.swap(statefiles::Notices());
    return taken;
}

}  // namespace platform
