// Services as systemd unit files: what the service manager's client calls write, read back, stop and
// remove, in a unit directory of the test's own (systemd is never asked here).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ServiceControl.h"
#include "platform/System.h"
#include "platform/Text.h"
#include "tests/support/CaseName.h"
#include "tests/support/ComputerName.h"
#include "tests/support/TestStateDir.h"

namespace {

// The name has a capital letter while UnitFile() looks for orv32svc.service, so on a
// case-sensitive file system the tests pass only if the unit's file name is the service's name in
// lower case.
constexpr const char16_t* kName = u"Orv32svc";

using testsupport::ComputerName;

// Gives each test an empty unit directory and an open manager handle. The services database and
// the environment variable belong to the whole process, so SetUp and TearDown both reset them and
// one test's services don't reach the next.
class ServiceUnits : public testsupport::StateDirTest {
protected:
    void SetUp() override
    {
        m_dir = m_state.Path() + "/units";
        ::mkdir(m_dir.c_str(), 0755);
        ::setenv("ORV_UNIT_DIR", m_dir.c_str(), 1);
        // The variable is set before the reset and the reset comes before the open, so the manager
        // opened below works on a fresh database with this test's directory already in place.
        platform::service::ResetServiceDatabase();
        m_manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        // A fatal failure here skips the test's body, but gtest still runs TearDown, which is why
        // that checks the handle for null.
        ASSERT_NE(m_manager, nullptr);
    }
    void TearDown() override
    {
        if (m_manager != nullptr) CloseServiceHandle(m_manager);
        ::unsetenv("ORV_UNIT_DIR");
        platform::service::ResetServiceDatabase();
    }
    std::string UnitFile() const { return m_dir + "/orv32svc.service"; }
    // A missing file reads as empty text. A check that something is absent would then pass for the
    // wrong reason, so the tests first assert that the service was created.
    std::string UnitText() const
    {
        std::ifstream in(UnitFile());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Returns null when the service is refused, with the reason in GetLastError(). Otherwise the
    // caller closes the handle. The defaults make an automatic service with a quoted absolute
    // path, so a test names only what it varies.
    SC_HANDLE Create(const char16_t* account, const char16_t* password, DWORD start = SERVICE_AUTO_START,
                     const char16_t* path = u"\"/opt/orvalis/Orv32svc\"")
    {
        // The three nulls after the path are the load order group, the tag and the dependencies.
        return CreateServiceW(m_manager, kName, u"QV Client Service Windows", SERVICE_ALL_ACCESS,
                              SERVICE_WIN32_OWN_PROCESS, start, SERVICE_ERROR_NORMAL, path, nullptr, nullptr, nullptr,
                              account, password);
    }
    // Asks twice, as the call is meant to be used: once for the size, once for the data. The
    // result and the strings it points to lie in m_config, so they are good only until the next
    // Config() call or the end of the test.
    QUERY_SERVICE_CONFIGW* Config(SC_HANDLE service)
    {
        DWORD needed = 0;
        // With no buffer the call must fail and still report in `needed` how many bytes the
        // structure and its strings take.
        EXPECT_FALSE(QueryServiceConfigW(service, nullptr, 0, &needed));
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        m_config.assign(needed, 0);
        EXPECT_TRUE(QueryServiceConfigW(service, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(m_config.data()), needed, &needed));
        return reinterpret_cast<QUERY_SERVICE_CONFIGW*>(m_config.data());
    }

    std::string m_dir;
    SC_HANDLE m_manager = nullptr;
    // Owns the bytes behind the pointer that Config() returns.
    std::vector<BYTE> m_config;
};

struct AccountCase {
    const char* what;
    std::u16string account;  // "%" stands for this computer's name
    // NO_ERROR means the service is created. With any other value the test ends after checking the
    // refusal, and `line` and `readBack` go unused.
    DWORD error;
    const char* line;        // the account's line in the unit, null: none
    // Expected lpServiceStartName, with "%" replaced as in `account`.
    std::u16string readBack;
    friend void PrintTo(const AccountCase& c, std::ostream* os) { *os << c.what; }
};

class UnitAccounts : public ServiceUnits, public ::testing::WithParamInterface<AccountCase> {};

// Replaces the first "%" only. On a computer named HOST, "%\daemon" becomes "HOST\daemon", while
// "LocalSystem" has no "%" and comes back unchanged.
std::u16string WithComputer(std::u16string text)
{
    if (const auto at = text.find(u'%'); at != std::u16string::npos) text.replace(at, 1, ComputerName());
    return text;
}

TEST_P(UnitAccounts, TheAccountIsTheUnitsUserAndThePasswordIsNeverWritten)
{
    const AccountCase& c = GetParam();
    const std::u16string account = WithComputer(c.account);
    // An empty account in the table is passed as null, the call's own way of giving no account.
    // The password goes along in every case, so the search below means something for each of them.
    SC_HANDLE service = Create(account.empty() ? nullptr : account.c_str(), u"Secret-pw-9");
    if (c.error != NO_ERROR) {
        EXPECT_EQ(service, nullptr);
        EXPECT_EQ(GetLastError(), c.error);
        // A refused account must leave no unit behind.
        EXPECT_FALSE(std::filesystem::exists(UnitFile()));
        return;
    }
    ASSERT_NE(service, nullptr);
    const std::string text = UnitText();
    EXPECT_EQ(text.find("Secret-pw-9"), std::string::npos);
    // Every account key other than the expected one must be missing. For "User=daemon" the "User="
    // pass checks nothing and the "DynamicUser=" pass demands absence. The leading line break
    // keeps "User=" from matching inside "DynamicUser=yes".
    for (const char* key : {"User=", "DynamicUser="}) {
        if (c.line == nullptr || std::string(c.line).rfind(key, 0) != 0) {
            EXPECT_EQ(text.find(std::string("\n") + key), std::string::npos) << text;
        }
    }
    if (c.line != nullptr) {
        // Line breaks on both sides make this match a whole line: "User=daemon" would not be found
        // in "User=daemon2".
        EXPECT_NE(text.find(std::string("\n") + c.line + "\n"), std::string::npos) << text;
    }
    // The account reads back in its full form, so a bare "daemon" returns with the computer's name
    // in front.
    EXPECT_EQ(std::u16string(Config(service)->lpServiceStartName), WithComputer(c.readBack));
    CloseServiceHandle(service);
}

INSTANTIATE_TEST_SUITE_P(
    Platform, UnitAccounts,
    ::testing::Values(AccountCase{"no account runs as root", u"", NO_ERROR, nullptr, u"LocalSystem"},
                      AccountCase{"LocalSystem runs as root", u"LocalSystem", NO_ERROR, nullptr, u"LocalSystem"},
                      AccountCase{"an account of this computer", u"%\\daemon", NO_ERROR, "User=daemon", u"%\\daemon"},
                      AccountCase{"a bare user name", u"daemon", NO_ERROR, "User=daemon", u"%\\daemon"},
                      AccountCase{"the network service", u"NT AUTHORITY\\NetworkService", NO_ERROR, "DynamicUser=yes",
                                  u"NT AUTHORITY\\NetworkService"},
                      AccountCase{"an unknown account", u"%\\nosuchuser-orv", ERROR_INVALID_SERVICE_ACCOUNT, nullptr, u""},
                      AccountCase{"an account of another domain", u"ELSEWHERE\\daemon", ERROR_INVALID_SERVICE_ACCOUNT,
                                  nullptr, u""}),
    testsupport::CaseName{});

TEST_F(ServiceUnits, TheUnitStartsTheProgramWithTheRootServicesStateDirectory)
{
    // The path holds a blank, a "%" and a "$", each of which has a meaning of its own in a systemd
    // command line.
    SC_HANDLE service = Create(nullptr, nullptr, SERVICE_AUTO_START, u"\"/opt/my tools/100%/$HOME/Orv32svc\" /x \"a b\"");
    ASSERT_NE(service, nullptr);
    const std::string text = UnitText();
    // systemd expands "%" and "$" in ExecStart, so each is doubled to stand for itself:
    // "100%/$HOME" is written as "100%%/$$HOME". Every argument is quoted, even "/x", which came
    // without quotes.
    EXPECT_NE(text.find("\nExecStart=\"/opt/my tools/100%%/$$HOME/Orv32svc\" \"/x\" \"a b\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("\nEnvironment=\"ORV_STATE_DIR=") + platform::RootStateDirectory() + "\"\n"),
              std::string::npos);
    // The service manager makes the state directory private to the service's account.
    EXPECT_NE(text.find("\nStateDirectoryMode=0700\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nDescription=QV Client Service Windows\n"), std::string::npos);
    EXPECT_NE(text.find("\nWantedBy=multi-user.target\n"), std::string::npos);
    // Read back in the service manager's form.
    QUERY_SERVICE_CONFIGW* config = Config(service);
    // Reading back undoes the doubling and the added quotes: "/x" is bare again, and only the
    // arguments with blanks keep their quotes.
    EXPECT_EQ(std::u16string(config->lpBinaryPathName), u"\"/opt/my tools/100%/$HOME/Orv32svc\" /x \"a b\"");
    EXPECT_EQ(config->dwStartType, DWORD{SERVICE_AUTO_START});
    EXPECT_EQ(std::u16string(config->lpDisplayName), u"QV Client Service Windows");
    CloseServiceHandle(service);
}

TEST_F(ServiceUnits, ACreatedUnitIsNotCreatedTwice)
{
    SC_HANDLE first = Create(nullptr, nullptr);
    ASSERT_NE(first, nullptr);
    // The first handle is still open here, and the second call must return null rather than
    // another handle to the same service.
    EXPECT_EQ(Create(nullptr, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS);
    CloseServiceHandle(first);
}

TEST_F(ServiceUnits, ChangingKeepsWhatIsNotGivenAndReplacesTheFileWhole)
{
    SC_HANDLE created = Create(u"daemon", u"Secret-pw-9", SERVICE_DEMAND_START);
    ASSERT_NE(created, nullptr);
    // A service started on demand is wanted by no target. The line must appear once the start type
    // becomes automatic below.
    EXPECT_EQ(UnitText().find("WantedBy="), std::string::npos);
    CloseServiceHandle(created);
    // The link shares the file's inode. Writing the unit in place would change the text under both
    // names, while putting a new file in its place leaves the link with the old text.
    std::filesystem::create_hard_link(UnitFile(), m_dir + "/old-unit");

    // Service names are matched without regard to case, so this opens the service created as
    // "Orv32svc".
    SC_HANDLE service = OpenServiceW(m_manager, u"ORV32SVC", SERVICE_ALL_ACCESS);
    ASSERT_NE(service, nullptr);
    // The nulls between the path and the new display name are the group, tag, dependencies,
    // account and password; null means that the setting is kept.
    ASSERT_TRUE(ChangeServiceConfigW(service, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                     u"\"/usr/local/bin/Orv32svc\"", nullptr, nullptr, nullptr, nullptr, nullptr,
                                     u"New Name"));
    SERVICE_DESCRIPTIONW description{const_cast<LPWSTR>(u"Receives print jobs (100%).")};
    ASSERT_TRUE(ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &description));
    const std::string text = UnitText();
    EXPECT_NE(text.find("\nUser=daemon\n"), std::string::npos) << "no account given keeps the account";
    EXPECT_NE(text.find("\nWantedBy=multi-user.target\n"), std::string::npos);
    // The description takes over the Description line, with "%" doubled as in ExecStart. The
    // display name must survive beside it, as the read-back below shows.
    EXPECT_NE(text.find("\nDescription=Receives print jobs (100%%).\n"), std::string::npos) << text;
    QUERY_SERVICE_CONFIGW* config = Config(service);
    EXPECT_EQ(std::u16string(config->lpBinaryPathName), u"\"/usr/local/bin/Orv32svc\"");
    EXPECT_EQ(std::u16string(config->lpDisplayName), u"New Name");
    // The old unit was not written over in place: the file under the other name still holds it.
    std::ifstream old(m_dir + "/old-unit");
    std::stringstream oldText;
    oldText << old.rdbuf();
    EXPECT_NE(oldText.str().find("/opt/orvalis/Orv32svc"), std::string::npos);
    // Nothing but the unit and the link is left in the directory.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_dir), std::filesystem::directory_iterator()), 2);
    CloseServiceHandle(service);
}

TEST_F(ServiceUnits, AStoppedUnitIsRemovedAndThenAbsent)
{
    SC_HANDLE created = Create(nullptr, nullptr);
    ASSERT_NE(created, nullptr);
    CloseServiceHandle(created);
    // Sets the state directly, because nothing here actually starts the program.
    platform::service::SetServiceState(kName, SERVICE_RUNNING);

    SC_HANDLE service = OpenServiceW(m_manager, kName, SERVICE_ALL_ACCESS);
    ASSERT_NE(service, nullptr);
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    ASSERT_TRUE(QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof status, &needed));
    EXPECT_EQ(status.dwCurrentState, DWORD{SERVICE_RUNNING});
    SERVICE_STATUS after{};
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &after));
    EXPECT_EQ(after.dwCurrentState, DWORD{SERVICE_STOPPED});
    // Stopping is not repeatable: a service already stopped answers with an error.
    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &after));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);

    ASSERT_TRUE(DeleteService(service));
    EXPECT_FALSE(std::filesystem::exists(UnitFile()));
    // The handle outlives the file, but queries through it fail as marked for deletion. Once it is
    // closed, opening by name reports that the service doesn't exist.
    EXPECT_FALSE(QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof status, &needed));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
    CloseServiceHandle(service);
    EXPECT_EQ(OpenServiceW(m_manager, kName, SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(ServiceUnits, TheSpoolerStaysAServiceOfTheProcess)
{
    // Opens right after the reset in SetUp, so the spooler is there without any unit or
    // CreateServiceW call.
    SC_HANDLE spooler = OpenServiceW(m_manager, u"Spooler", SERVICE_ALL_ACCESS);
    ASSERT_NE(spooler, nullptr);
    // Only the start type is asked to change; SERVICE_NO_CHANGE and the nulls leave the rest. Even
    // that is refused.
    EXPECT_FALSE(ChangeServiceConfigW(spooler, SERVICE_NO_CHANGE, SERVICE_DEMAND_START, SERVICE_NO_CHANGE, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(CreateServiceW(m_manager, u"Spooler", u"Spooler", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                             SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, u"\"/bin/true\"", nullptr, nullptr, nullptr,
                             nullptr, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS);
    EXPECT_FALSE(std::filesystem::exists(m_dir + "/spooler.service"));
    CloseServiceHandle(spooler);
}

TEST_F(ServiceUnits, ANameOrPathAUnitCannotHoldIsRefused)
{
    // Used as a file name, this would lead out of the unit directory.
    EXPECT_EQ(CreateServiceW(m_manager, u"../evil", u"x", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                             SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, u"\"/bin/true\"", nullptr, nullptr, nullptr,
                             nullptr, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    // A line break in the path would end the ExecStart line, and what follows would be read as
    // further lines of the unit, here a User= setting.
    EXPECT_EQ(Create(nullptr, nullptr, SERVICE_AUTO_START, u"\"/bin/true\"\n[Service]\nUser=root"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Create(nullptr, nullptr, SERVICE_AUTO_START, u"relative/Orv32svc"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // None of the three refusals may leave anything behind, not even a partly written file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_dir), std::filesystem::directory_iterator()), 0);
}

}  // namespace
