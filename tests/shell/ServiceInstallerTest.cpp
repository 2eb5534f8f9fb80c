// Installing and removing the service: for each way of giving the account (switches, the logon
// dialog) and each state of the service, the unit written or removed, the boxes and the exit code. The
// units go to a directory of the test's own.
#include "shell/ServiceInstaller.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/config/Config.h"
#include "platform/MessageBox.h"
#include "platform/System.h"
#include "printjobs/core/OrvclntAppImp.h"
#include "shell/OrvclntApp.h"
#include "shell/OrvclntStrings.h"
#include "tests/foundation/TraceFile.h"
#include "tests/shell/LogonDialogDriver.h"
#include "tests/support/CaseName.h"
#include "tests/support/ComputerName.h"
#include "tests/support/PamTestConfig.h"

namespace {

using shelltest::Click;
using shelltest::LogonScript;
using shelltest::Type;
using testsupport::kPamRightPassword;
using Args = std::vector<std::u16string>;

constexpr const char16_t* kServiceName = u"Orv32svc";

using testsupport::ComputerName;

// Plays the installer's logon dialog from scripts, so a test can run an install without a person
// at the screen. The factory method is the one thing replaced; parsing, account checks, unit
// writing and message boxes stay those of CServiceInstaller.
class ScriptedInstaller : public CServiceInstaller {
public:
    ScriptedInstaller(const CCmdLineHelper& args, COrvclntAppImp& core, std::deque<LogonScript> scripts)
        : CServiceInstaller(args, core), m_scripts(std::move(scripts))
    {
    }
    int dialogsShown = 0;

protected:
    std::unique_ptr<CServiceLogonDlg> MakeLogonDialog(LPCWSTR account, LPCWSTR password) override
    {
        ++dialogsShown;
        // TRUE offers the system account in the dialog, which is why a script of a bare OK
        // installs the service without a named account.
        return std::make_unique<shelltest::DrivenLogonDlg>(account, password, TRUE, m_scripts);
    }

private:
    std::deque<LogonScript> m_scripts;
};

// One message box as the answerer saw it. The defaulted comparison lets a test compare whole
// vectors, so the number of boxes, their order, texts and captions all have to match.
struct Box {
    std::u16string text;
    std::u16string caption;
    bool operator==(const Box&) const = default;
    friend void PrintTo(const Box& b, std::ostream* os) { *os << CString(b.caption + u": " + b.text).Utf8(); }
};

// Gives each test its own unit directory, a PAM set-up that knows the right password, a trace file
// and a recorder in place of real message boxes. Tests drive the installer through Run or
// InstallAs and then look at m_boxes, the unit file and the trace.
class Installer : public testsupport::TraceFileTest {
protected:
    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp here, and GoogleTest leaves out the test body but still
        // calls TearDown. TearDown must therefore cope with m_pam and m_dir not being set.
        if (!testsupport::PamTestConfig::Available()) GTEST_SKIP() << "pam_pwdfile is not installed";
        m_pam = std::make_unique<testsupport::PamTestConfig>(m_state.Path());
        EnableTrace(0xFF);
        m_dir = m_state.Path() + "/units";
        ::mkdir(m_dir.c_str(), 0755);
        ::setenv("ORV_UNIT_DIR", m_dir.c_str(), 1);
        platform::service::ResetServiceDatabase();
        RegisterProgramStrings();
        RegisterServiceLogonTemplates();
        // Answering IDOK at once keeps a box from waiting for a person. The lambda holds this, so
        // it has to be taken out again before the fixture goes.
        platform::ui::SetMessageBoxAnswerer([this](std::u16string_view text, std::u16string_view caption, UINT) {
            m_boxes.push_back({std::u16string(text), std::u16string(caption)});
            return IDOK;
        });
    }
    // Runs after skipped and failed tests too. The answerer goes first because it points at this
    // fixture, and the base class comes last, after the fixture's own settings are undone.
    void TearDown() override
    {
        platform::ui::SetMessageBoxAnswerer(nullptr);
        ::unsetenv("ORV_UNIT_DIR");
        // Tests set service states or make the manager unavailable and don't undo it themselves;
        // they rely on this reset and the one in SetUp.
        platform::service::ResetServiceDatabase();
        testsupport::TraceFileTest::TearDown();
    }

    // Does one run of the program's install or uninstall and returns its exit code. The command
    // line and the installer are new for each call, but m_core, m_boxes and the unit directory
    // carry over, so a second call in the same test works on what the first left behind and adds
    // its boxes to the same list.
    int Run(const Args& args, bool install, std::deque<LogonScript> scripts = {})
    {
        // As the program parses its own command line.
        CCmdLineHelper helper;
        AfxParseCommandLine(helper, args);
        ScriptedInstaller installer(helper, m_core, std::move(scripts));
        // Quiet is read from the parsed switches, as a flag of its own; the account switches reach
        // the installer through the helper given to its constructor.
        const BOOL quiet = helper.HasParam(u"q");
        if (install) {
            installer.InstallService(quiet);
        } else {
            installer.UninstallService(quiet);
        }
        m_dialogs = installer.dialogsShown;
        return installer.GetExitCode();
    }
    std::string UnitFile() const { return m_dir + "/orv32svc.service"; }
    bool UnitExists() const { return std::filesystem::exists(UnitFile()); }
    // Gives an empty string when there is no unit, since nothing can be read from a stream that
    // did not open. The password check in InstallCases relies on this for the cases that end
    // without a unit.
    std::string UnitText() const
    {
        std::ifstream in(UnitFile());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Puts a service in place as the starting point of a test, with an empty account list meaning
    // the system account. The assertion leaves just this helper on failure, not the calling test,
    // so a failed install shows up here first and later checks may fail after it.
    void InstallAs(const Args& account)
    {
        Args args{u"/install", u"/q"};
        args.insert(args.end(), account.begin(), account.end());
        ASSERT_EQ(Run(args, true), 0);
        // The boxes recorded up to here belong to the preparation; the test should see those of
        // its own step alone.
        m_boxes.clear();
    }

    std::unique_ptr<testsupport::PamTestConfig> m_pam;
    std::string m_dir;
    COrvclntAppImp m_core;
    std::vector<Box> m_boxes;
    int m_dialogs = 0;
};

// The caption tells who showed the box: Orv32svc marks the installer's own messages, Service those
// of the logon dialog.
const Box kRegistered{u"Service registered successfully.", u"Orv32svc"};
const Box kAborted{u"The service installation was aborted.", u"Orv32svc"};
const Box kDiffer{u"Passwords do not match", u"Service"};
const Box kInvalid{u"Invalid user name and/or password", u"Service"};

// The cases give the account as plain daemon, but the box is expected to name it with the computer
// in front, so the installer has to have qualified the name before it grants the right.
Box Granted()
{
    return {u"The account " + ComputerName() + u"\\daemon has been granted the \"Log On As A Service\" right.", u"Orv32svc"};
}

// One row of the install table. An empty scripts list goes with cases that are expected to finish
// without the dialog, either because they are quiet or because the switches say enough.
struct InstallCase {
    const char* what;
    Args args;
    std::vector<LogonScript> scripts;  // one per showing of the logon dialog
    int exitCode;
    const char* userLine;  // the unit's account line; "" none; null: no unit at all
    std::vector<Box> boxes;
    bool grantedBox = false;  // the logon-right box comes first
    friend void PrintTo(const InstallCase& c, std::ostream* os) { *os << c.what; }
};

class InstallCases : public Installer, public ::testing::WithParamInterface<InstallCase> {};

TEST_P(InstallCases, EachWayOfGivingTheAccountEndsWithItsUnitBoxesAndExitCode)
{
    const InstallCase& c = GetParam();
    // The scripts are copied into a deque because the table row is const and shared, while the
    // installer takes over the queue it is given.
    EXPECT_EQ(Run(c.args, true, std::deque<LogonScript>(c.scripts.begin(), c.scripts.end())), c.exitCode);
    std::vector<Box> expected = c.boxes;
    // The right is granted before the service is registered, so its box leads: a row with
    // {kRegistered} and grantedBox set expects {Granted(), kRegistered}.
    if (c.grantedBox) expected.insert(expected.begin(), Granted());
    EXPECT_EQ(m_boxes, expected);
    if (c.userLine == nullptr) {
        // A cancelled or failed install must leave nothing behind, not even a partly written unit.
        EXPECT_FALSE(UnitExists());
    } else {
        // An assertion and not an expectation, as the text checks below would only repeat the
        // failure on an empty string.
        ASSERT_TRUE(UnitExists());
        const std::string text = UnitText();
        if (*c.userLine == 0) {
            // The system account is expressed by leaving the line out, so User= must not occur
            // anywhere in the unit.
            EXPECT_EQ(text.find("User="), std::string::npos) << text;
        } else {
            // The line breaks on both sides make this a match of the whole line. Without them
            // User=daemon would also be found in a line such as User=daemon2.
            EXPECT_NE(text.find(std::string("\n") + c.userLine + "\n"), std::string::npos) << text;
        }
        EXPECT_NE(text.find("\nDescription=Orvalis Client component that receives, decompresses and decrypts print "
                            "jobs and forwards them to the respective printer.\n"),
                  std::string::npos);
        EXPECT_NE(text.find("\nWantedBy=multi-user.target\n"), std::string::npos);
    }
    // The password reaches neither the unit nor the trace.
    for (const char* secret : {"Right-pw-1", "Wrong-pw-2", "Other-pw-3"}) {
        // The check covers the passwords listed in the loop. A new case with a different password
        // needs its text added there, or it passes without being looked for.
        EXPECT_EQ(UnitText().find(secret), std::string::npos) << secret;
        EXPECT_EQ(FileText().find(secret), std::string::npos) << secret;
    }
}

const std::u16string kRight = kPamRightPassword;
// A person who picks a named account and fills in all three fields. The radio button has to be
// clicked first, because the account fields are disabled while the system account is chosen. The
// confirmation is separate so that a case can make the two passwords differ.
LogonScript Named(const std::u16string& account, const std::u16string& password, const std::u16string& confirmation)
{
    return {Click(IDC_LOGON_THIS_ACCOUNT), Type(IDC_LOGON_ACCOUNT, account), Type(IDC_LOGON_PASSWORD, password),
            Type(IDC_LOGON_CONFIRM_PASSWORD, confirmation), Click(IDOK)};
}
// Adds a last click to a script. A refused OK leaves the dialog open, so those scripts need a
// further button to end it. The script is taken by value, so the caller's own is unchanged.
LogonScript Then(LogonScript script, int button)
{
    script.push_back(Click(button));
    return script;
}

// Without /q, a missing account or password brings up the dialog; an account given with its
// password does not. With /q there is no dialog and no box, so an account lacking its password
// ends with QV_EXIT_INSTALL_NO_PASSWORD. When the account comes from a switch it is already filled
// in, and that script types the passwords alone. The network service is refused in the dialog but
// accepted from the switches, where the unit gets DynamicUser=yes in place of a User line. For an
// unknown account the failed grant is reported first, then the failed registration.
INSTANTIATE_TEST_SUITE_P(
    Shell, InstallCases,
    ::testing::Values(
        InstallCase{"quietly as the system account", {u"/install", u"/q"}, {}, 0, "", {}},
        InstallCase{"system account from the dialog", {u"/install"}, {{Click(IDOK)}}, 0, "", {kRegistered}},
        InstallCase{"named account from the dialog", {u"/install"}, {Named(u"daemon", kRight, kRight)}, 0,
                    "User=daemon", {kRegistered}, true},
        InstallCase{"wrong password in the dialog, then cancel", {u"/install"},
                    {Then(Named(u"daemon", u"Wrong-pw-2", u"Wrong-pw-2"), IDCANCEL)}, QV_EXIT_INSTALL_CANCELLED, nullptr,
                    {kInvalid, kAborted}},
        InstallCase{"passwords that differ in the dialog, then cancel", {u"/install"},
                    {Then(Named(u"daemon", kRight, u"Other-pw-3"), IDCANCEL)}, QV_EXIT_INSTALL_CANCELLED, nullptr,
                    {kDiffer, kAborted}},
        InstallCase{"a service account refused in the dialog", {u"/install"},
                    {Then({Click(IDC_LOGON_THIS_ACCOUNT), Type(IDC_LOGON_ACCOUNT, u"NT AUTHORITY\\NetworkService"),
                           Click(IDOK)},
                          IDCANCEL)},
                    QV_EXIT_INSTALL_CANCELLED, nullptr, {kInvalid, kAborted}},
        InstallCase{"cancelled at once", {u"/install"}, {{Click(IDCANCEL)}}, QV_EXIT_INSTALL_CANCELLED, nullptr, {kAborted}},
        InstallCase{"account from the switches", {u"/install", u"/username", u"daemon", u"/password", u"Right-pw-1"}, {},
                    0, "User=daemon", {kRegistered}, true},
        InstallCase{"account from the colon switches quietly", {u"/install", u"/q", u"/user:daemon", u"/password:Right-pw-1"},
                    {}, 0, "User=daemon", {}},
        InstallCase{"account without a password quietly", {u"/install", u"/q", u"/username", u"daemon"}, {},
                    QV_EXIT_INSTALL_NO_PASSWORD, nullptr, {}},
        InstallCase{"account without a password asks the dialog", {u"/install", u"/username", u"daemon"},
                    {{Type(IDC_LOGON_PASSWORD, kRight), Type(IDC_LOGON_CONFIRM_PASSWORD, kRight), Click(IDOK)}}, 0,
                    "User=daemon", {kRegistered}, true},
        InstallCase{"the network service from the switches", {u"/install", u"/q", u"/username", u"NT AUTHORITY\\NetworkService"},
                    {}, 0, "DynamicUser=yes", {}},
        InstallCase{"an unknown account from the switches", {u"/install", u"/username", u"nosuchuser-orv", u"/password", u"x"},
                    {}, QV_EXIT_INSTALL_FAILED, nullptr,
                    {{u"Couldn't grant the right \"Log On As A Service\" to the account " + ComputerName() +
                          u"\\nosuchuser-orv.",
                      u"Error"},
                     {u"Service registration failed:\n\nThe account name is invalid or does not exist, or the password is "
                      u"invalid for the account name specified.",
                      u"Error"}}}),
    testsupport::CaseName{});

// Installs as daemon, edits the unit by hand, then installs again with no account. The second run
// must bring back the program path and the automatic start yet leave the account alone; falling
// back to the system account would drop the User line.
TEST_F(Installer, OverAnExistingServiceTheUnitChangesInPlaceAndKeepsItsAccount)
{
    InstallAs({u"/username", u"daemon", u"/password", u"Right-pw-1"});
    // An older program path and a manual start, as a person may have left them.
    std::string text = UnitText();
    const auto exec = text.find("ExecStart=");
    // Replaces from ExecStart= up to, but not including, the line break, so the following line
    // stays a line of its own.
    text.replace(exec, text.find('\n', exec) - exec, "ExecStart=\"/old/Orv32svc\"");
    // 27 is the length of the searched text: 9 for WantedBy=, 17 for multi-user.target and 1 for
    // the line break. With that line gone the service counts as started by hand, which the trace
    // reports below as start type 3. Were the line missing, replace would throw and fail the test.
    text.replace(text.find("WantedBy=multi-user.target\n"), 27, "");
    // The temporary stream is closed at the end of this statement, so the edited unit is complete
    // on disk before the installer reads it.
    std::ofstream(UnitFile()) << text;

    EXPECT_EQ(Run({u"/install", u"/q"}, true), 0);
    const std::string after = UnitText();
    EXPECT_NE(after.find("\nUser=daemon\n"), std::string::npos) << after;
    EXPECT_NE(after.find("\nWantedBy=multi-user.target\n"), std::string::npos);
    EXPECT_EQ(after.find("/old/Orv32svc"), std::string::npos);
    const std::string trace = FileText();
    // The trace shows what the installer found before changing it. The account appears with the
    // computer name although the unit holds plain daemon.
    EXPECT_NE(trace.find("service exists - start type 3, path '\"/old/Orv32svc\"', account '" +
                         CString(ComputerName()).Utf8() + "\\daemon'"),
              std::string::npos);
    EXPECT_NE(trace.find("no account given, keeping the configured service account"), std::string::npos);
    EXPECT_NE(trace.find("service reconfigured to SERVICE_AUTO_START"), std::string::npos);
}

TEST_F(Installer, TheManagerUnavailableEndsWithFive)
{
    // Stays in force for both runs below, so installing and removing meet the same refusal.
    platform::service::SetManagerUnavailable(ERROR_ACCESS_DENIED);
    EXPECT_EQ(Run({u"/install", u"/username", u"NT AUTHORITY\\NetworkService", u"/password", u"x"}, true),
              QV_EXIT_NO_SERVICE_MANAGER);
    EXPECT_EQ(Run({u"/uninstall"}, false), QV_EXIT_NO_SERVICE_MANAGER);
    const Box cannot{u"Cannot open service manager:\n\nAccess is denied.", u"Error"};
    // Boxes add up over the two runs. Exactly one from each means that neither goes on to grant a
    // right or report a registration once the manager could not be opened.
    EXPECT_EQ(m_boxes, (std::vector<Box>{cannot, cannot}));
}

TEST_F(Installer, DefaultPrinterStateFollowsTheSwitch)
{
    // Starts with 1 so that the 0 expected later can't be just a value that was there from the
    // beginning.
    EXPECT_EQ(Run({u"/install", u"/q", u"/e1"}, true), 0);
    {
        // A new configuration object is loaded after each install, so the check sees what was
        // stored and not a value still held in memory.
        CFullConfiguration config(TRUE);
        config.Load();
        EXPECT_EQ(config.m_nDefPrintState, 1u);
    }
    // This run meets a service that already exists, so the switch has to take effect on a repeated
    // install as well.
    EXPECT_EQ(Run({u"/install", u"/q", u"/e0"}, true), 0);
    CFullConfiguration config(TRUE);
    config.Load();
    EXPECT_EQ(config.m_nDefPrintState, 0u);
}

// One row of the removal table. The state is applied only when installed is true; in the row for
// the missing service it has no effect.
struct RemoveCase {
    const char* what;
    bool installed;
    DWORD state;
    Args args;
    int exitCode;
    std::vector<Box> boxes;
    friend void PrintTo(const RemoveCase& c, std::ostream* os) { *os << c.what; }
};

class RemoveCases : public Installer, public ::testing::WithParamInterface<RemoveCase> {};

TEST_P(RemoveCases, EachStateOfTheServiceEndsWithItsBoxAndExitCode)
{
    const RemoveCase& c = GetParam();
    if (c.installed) {
        // The service has to exist before its state can be set. InstallAs also empties m_boxes, so
        // the comparison below sees the boxes of the removal alone.
        InstallAs({});
        platform::service::SetServiceState(kServiceName, c.state);
    }
    EXPECT_EQ(Run(c.args, false), c.exitCode);
    EXPECT_EQ(m_boxes, c.boxes);
    EXPECT_FALSE(UnitExists());
    // After removal there is no service left to ask about, and the query is expected to answer
    // SERVICE_STOPPED then too, as it does in the row where nothing was installed.
    EXPECT_EQ(platform::service::GetServiceState(kServiceName), DWORD{SERVICE_STOPPED});
    if (c.installed && c.state == SERVICE_RUNNING) {
        // 4 is the value of SERVICE_RUNNING. The trace line proves that the running service was
        // stopped before it was removed, which the final state alone would not show.
        EXPECT_NE(FileText().find("stopping service (state 4"), std::string::npos);
    }
}

const Box kRemoved{u"Service removed successfully.", u"Orv32svc"};

// Removing a service that isn't there still ends with exit code 0; the box alone tells the person.
// The quiet row uses a running service, so stopping it must work without a box as well.
INSTANTIATE_TEST_SUITE_P(
    Shell, RemoveCases,
    ::testing::Values(RemoveCase{"a running service", true, SERVICE_RUNNING, {u"/uninstall"}, 0, {kRemoved}},
                      RemoveCase{"a stopped service", true, SERVICE_STOPPED, {u"/uninstall"}, 0, {kRemoved}},
                      RemoveCase{"quietly", true, SERVICE_RUNNING, {u"/uninstall", u"/q"}, 0, {}},
                      RemoveCase{"a missing service", false, SERVICE_STOPPED, {u"/uninstall"}, 0,
                                 {{u"Service Orvclnt32 not found:\n\nThe specified service does not exist as an "
                                   u"installed service.",
                                   u"Orv32svc"}}}),
    testsupport::CaseName{});

// The program's command line reaches the installer: /deinstall is /uninstall.
class AppInstall : public Installer {};

// Goes through the application object and not through ScriptedInstaller, so no script could answer
// a logon dialog; both command lines carry /q for that reason. DoService returns false for both
// commands, and the outcome is read from GetExitCode. The upper-case /DEINSTALL also checks that
// switches are matched regardless of case. Each application object ends with its block, before the
// next one is made on the same m_core.
TEST_F(AppInstall, TheCommandLineInstallsAndRemoves)
{
    {
        COrvclntApp app(m_core);
        app.ParseCommandLine({u"/install", u"/q"});
        EXPECT_FALSE(app.DoService());
        EXPECT_EQ(app.GetExitCode(), 0);
        EXPECT_TRUE(UnitExists());
    }
    {
        COrvclntApp app(m_core);
        app.ParseCommandLine({u"/DEINSTALL", u"/q"});
        EXPECT_FALSE(app.DoService());
        EXPECT_EQ(app.GetExitCode(), 0);
        EXPECT_FALSE(UnitExists());
    }
    EXPECT_TRUE(m_boxes.empty());
}

}  // namespace
