// The state directory and the registry's files are private to the account that runs the program,
// whatever its umask: the registry holds the cloud tokens and secrets.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/File.h"
#include "platform/FileMapping.h"
#include "platform/Registry.h"
#include "platform/Sync.h"
#include "platform/System.h"
#include "tests/support/CaseName.h"
#include "tests/support/TestStateDir.h"

namespace {

namespace fs = std::filesystem;

mode_t ModeOf(const std::string& path)
{
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return static_cast<mode_t>(-1);
    return st.st_mode & 07777;
}

void WriteSecret()
{
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\kelvoa\\Auth", &key));
    const std::u16string token = u"secret-refresh-token";
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, u"RefreshToken", 0, REG_SZ, reinterpret_cast<const BYTE*>(token.c_str()),
                                            static_cast<DWORD>((token.size() + 1) * 2)));
    RegCloseKey(key);
}

// Runs with the most permissive umask, in a state directory that does not exist yet, so every file
// and directory below is made by the program under test.
class StateFiles : public testsupport::StateDirTest {
protected:
    void SetUp() override
    {
        m_dir = m_state.Path() + "/nested/state";
        platform::SetStateDirectory(m_dir);
        platform::TakeStateNotices();
        m_umask = ::umask(0);
    }
    void TearDown() override
    {
        ::umask(m_umask);
        platform::TakeStateNotices();
    }
    // Everything the program keeps there: the registry (with its log and index files), a named
    // object, a named section and the private temporary directory.
    void CreateEverything()
    {
        WriteSecret();
        HANDLE mutex = CreateMutexW(nullptr, FALSE, u"StateFilesTestMutex");
        ASSERT_NE(mutex, nullptr);
        HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, u"StateFilesTestSection");
        ASSERT_NE(section, nullptr);
        char16_t temp[MAX_PATH] = {};
        ASSERT_NE(0u, GetTempPathW(MAX_PATH, temp));
        CloseHandle(section);
        CloseHandle(mutex);
    }
    std::string m_dir;
    mode_t m_umask = 022;
};

struct EntryCase {
    const char* what;
    const char* name;  // below the state directory; "" is the directory itself
    mode_t mode;
};

class StateFileModes : public StateFiles, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(StateFileModes, AreOwnerOnlyUnderAPermissiveUmask)
{
    CreateEverything();
    const EntryCase& c = GetParam();
    const std::string path = *c.name == 0 ? m_dir : m_dir + "/" + c.name;
    EXPECT_EQ(ModeOf(path), c.mode) << path;
}

INSTANTIATE_TEST_SUITE_P(Entries, StateFileModes,
                         ::testing::Values(EntryCase{"state directory", "", 0700},
                                           EntryCase{"registry database", "registry.db", 0600},
                                           EntryCase{"registry write ahead log", "registry.db-wal", 0600},
                                           EntryCase{"registry shared index", "registry.db-shm", 0600},
                                           EntryCase{"named objects", "sync", 0700},
                                           EntryCase{"named sections", "sections", 0700},
                                           EntryCase{"temporary directory", "tmp", 0700}),
                         testsupport::CaseName());

TEST_F(StateFiles, NothingBelowTheStateDirectoryIsOpenToGroupOrOthers)
{
    CreateEverything();
    std::vector<std::string> open;
    for (const auto& entry : fs::recursive_directory_iterator(m_dir)) {
        if ((ModeOf(entry.path().string()) & 077) != 0) open.push_back(entry.path().string());
    }
    EXPECT_TRUE(open.empty()) << open.front();
}

TEST_F(StateFiles, AnExistingDirectoryKeepsItsMode)
{
    fs::create_directories(m_dir);
    ::chmod(m_dir.c_str(), 0750);
    WriteSecret();
    EXPECT_EQ(ModeOf(m_dir), 0750u);
    EXPECT_EQ(ModeOf(m_dir + "/registry.db"), 0600u);
}

struct ExistingCase {
    const char* what;
    const char* name;
    mode_t before;
    mode_t after;
    bool noticed;
};

class ExistingRegistryFile : public StateFiles, public ::testing::WithParamInterface<ExistingCase> {};

// A database left by an earlier version (made by the umask) is made private when it is opened, and
// the program is told; a mode that is private already is never widened.
TEST_P(ExistingRegistryFile, IsTightenedAtOpenNeverLoosened)
{
    const ExistingCase& c = GetParam();
    fs::create_directories(m_dir);
    const std::string path = m_dir + "/" + c.name;
    if (std::string(c.name) != "registry.db") {
        // A side file beside a database that is already private.
        const int db = ::open((m_dir + "/registry.db").c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(db, 0);
        ::close(db);
    }
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_EQ(0, ::chmod(path.c_str(), c.before));
    if ((c.before & S_IWUSR) != 0) {
        WriteSecret();
    } else {
        // The owner may not write it: the open reads, or fails; either way the mode stays.
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, &key) == ERROR_SUCCESS) RegCloseKey(key);
    }
    EXPECT_EQ(ModeOf(path), c.after);
    const std::vector<std::string> notices = platform::TakeStateNotices();
    bool noticed = false;
    for (const std::string& notice : notices) noticed = noticed || notice.find(path) != std::string::npos;
    EXPECT_EQ(noticed, c.noticed);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ExistingRegistryFile,
    ::testing::Values(ExistingCase{"readable by everyone", "registry.db", 0644, 0600, true},
                      ExistingCase{"readable by the group", "registry.db", 0640, 0600, true},
                      ExistingCase{"writable by everyone", "registry.db", 0666, 0600, true},
                      ExistingCase{"private already", "registry.db", 0600, 0600, false},
                      ExistingCase{"read only for its owner", "registry.db", 0400, 0400, false},
                      ExistingCase{"write ahead log readable by everyone", "registry.db-wal", 0644, 0600, true},
                      ExistingCase{"shared index readable by everyone", "registry.db-shm", 0644, 0600, true}),
    testsupport::CaseName());

}  // namespace
