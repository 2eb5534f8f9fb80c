// The application object: what each command line does and its exit code, and the mode fields the
// switches set.
#include "shell/OrvclntApp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/config/Config.h"
#include "platform/MessageBox.h"
#include "printjobs/core/OrvclntAppImp.h"
#include "tests/support/CaseName.h"
#include "tests/shell/ShellTestSupport.h"
#include "tests/support/TestStateDir.h"

namespace {

using Args = std::vector<std::u16string>;

using shelltest::MachineValue;
using shelltest::SetMachineValue;

struct ShownBox {
    std::u16string text;
    std::u16string caption;
};

// Catches every message box the application shows through the platform layer, so a test can check
// the boxes without anyone answering them.
class AppTest : public testsupport::StateDirTest {
protected:
    void SetUp() override
    {
        // The answerer captures this fixture and is held outside it, so TearDown has to remove it
        // before the fixture is destroyed. Replying IDOK lets the code that opened the box carry
        // on at once.
        platform::ui::SetMessageBoxAnswerer([this](std::u16string_view text, std::u16string_view caption, UINT) {
            m_boxes.push_back({std::u16string(text), std::u16string(caption)});
            return IDOK;
        });
    }
    void TearDown() override { platform::ui::SetMessageBoxAnswerer(nullptr); }

    std::vector<ShownBox> m_boxes;
    COrvclntAppImp m_core;
    // Built from a reference to m_core, so it must stay declared after it: members are constructed
    // in this order and destroyed in reverse.
    COrvclntApp m_app{m_core};
};

// textStart is compared only when caption is set; rows that expect no box leave both null.
struct ModeCase {
    const char* what;
    Args arguments;
    BOOL goesOn;      // DoService's answer: the program goes on as an application
    int exitCode;
    const char16_t* caption;  // of the box shown, null: none
    const char16_t* textStart;
    friend void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.what; }
};

class Modes : public AppTest, public ::testing::WithParamInterface<ModeCase> {};

// Parsing has to come first, since DoService acts on the parsed switches. The exit code is read
// after DoService, which is what the table describes.
TEST_P(Modes, EachCommandLineEndsWithItsExitCode)
{
    const ModeCase& c = GetParam();
    m_app.ParseCommandLine(c.arguments);
    EXPECT_EQ(m_app.DoService(), c.goesOn);
    EXPECT_EQ(m_app.GetExitCode(), c.exitCode);
    if (c.caption == nullptr) {
        EXPECT_TRUE(m_boxes.empty()) << (m_boxes.empty() ? std::string() : CString(m_boxes[0].text).Utf8());
    } else {
        // ASSERT rather than EXPECT: with no box recorded, the test must stop before m_boxes[0] is
        // read.
        ASSERT_EQ(m_boxes.size(), 1u);
        EXPECT_EQ(m_boxes[0].caption, c.caption);
        // rfind from position 0 can match only at the very start, so this is a prefix test. The
        // rest of the usage text may change without touching the table.
        EXPECT_EQ(m_boxes[0].text.rfind(c.textStart, 0), 0u) << CString(m_boxes[0].text).Utf8();
    }
}

constexpr const char16_t* kUsageStart = u"Orv32svc /h\n\nOrv32svc /install [/e0] [/e1] [/q]";

// The FALSE rows all end in the usage box, even with /q, and /q or /rr alone counts as no command.
// The address after /GUI must be a separate argument, as the colon form is rejected. In the mixed
// rows /GUI prevails over /install, and /clearCache is accepted beside other switches.
INSTANTIATE_TEST_SUITE_P(
    OrvclntApp, Modes,
    ::testing::Values(
        ModeCase{"help", {u"/h"}, FALSE, QV_EXIT_USAGE, u"Syntax", kUsageStart},
        ModeCase{"question mark", {u"/?"}, FALSE, QV_EXIT_USAGE, u"Syntax", kUsageStart},
        ModeCase{"help with dash", {u"-h"}, FALSE, QV_EXIT_USAGE, u"Syntax", kUsageStart},
        ModeCase{"help shown also when quiet", {u"/h", u"/q"}, FALSE, QV_EXIT_USAGE, u"Syntax", kUsageStart},
        ModeCase{"quiet alone", {u"/q"}, FALSE, QV_EXIT_USAGE, u"Syntax", kUsageStart},
        ModeCase{"re-read alone", {u"/rr"}, FALSE, QV_EXIT_USAGE, u"Syntax", kUsageStart},
        ModeCase{"unknown switch", {u"/frobnicate"}, FALSE, QV_EXIT_USAGE, u"Syntax", kUsageStart},
        ModeCase{"GUI with a colon", {u"/GUI:10.1.2.3"}, FALSE, QV_EXIT_USAGE, u"Syntax", kUsageStart},
        ModeCase{"local configuration", {u"/config"}, TRUE, QV_EXIT_OK, nullptr, nullptr},
        ModeCase{"configuration quietly", {u"/config", u"/q"}, TRUE, QV_EXIT_OK, nullptr, nullptr},
        ModeCase{"configuration of a service", {u"/GUI", u"10.1.2.3"}, TRUE, QV_EXIT_OK, nullptr, nullptr},
        ModeCase{"GUI before install", {u"/install", u"/GUI"}, TRUE, QV_EXIT_OK, nullptr, nullptr},
        ModeCase{"clear the cache", {u"/clearCache"}, TRUE, QV_EXIT_OK, nullptr, nullptr},
        ModeCase{"clear the cache whatever else", {u"/clearCache", u"/GUI", u"/rr"}, TRUE, QV_EXIT_OK, nullptr, nullptr}),
    testsupport::CaseName());

// The four DWORD flags are compared exactly with 0 or 1, not merely as zero or nonzero.
struct OptionCase {
    const char* what;
    Args arguments;
    DWORD guiMode, configMode, quiet, clearCache;
    const char16_t* target;
    DWORD port;
    friend void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.what; }
};

class ModeOptions : public AppTest, public ::testing::WithParamInterface<OptionCase> {};

// DoService is not called here, so the fields show what ApplyModeOptions alone makes of the parsed
// switches.
TEST_P(ModeOptions, SetTheCoresModeFields)
{
    const OptionCase& c = GetParam();
    m_app.ParseCommandLine(c.arguments);
    m_app.ApplyModeOptions();
    EXPECT_EQ(m_core.m_bGUIMode, c.guiMode);
    EXPECT_EQ(m_core.m_bConfigMode, c.configMode);
    EXPECT_EQ(m_core.m_bQuiet, c.quiet);
    EXPECT_EQ(m_core.m_bClearCache, c.clearCache);
    EXPECT_EQ(m_core.m_strGUITargetAddress.Str(), c.target);
    // The getter has to agree with the field, including the empty target when /GUI is not given.
    EXPECT_EQ(m_core.GetGUITarget().Str(), c.target);
    EXPECT_EQ(m_core.m_nGUITargetPort, c.port);
    EXPECT_TRUE(m_boxes.empty()) << "an invalid port shows no box";
}

// A port counts only from 2 to 65534: 2 and 65534 are stored, while 1, 65535 and 70000 leave the
// default 4000. The ten-digit value is 2^32 + 1, too large for a DWORD, and leaves 4000 as well. A
// rejected port does not undo the other switches: /GUI with 70000 still sets GUI mode and the
// loopback target. The port is also stored without /GUI.
INSTANTIATE_TEST_SUITE_P(
    OrvclntApp, ModeOptions,
    ::testing::Values(OptionCase{"nothing", {}, 0, 0, 0, 0, u"", 4000},
                      OptionCase{"GUI alone targets this computer", {u"/GUI"}, 1, 0, 0, 0, u"127.0.0.1", 4000},
                      OptionCase{"GUI with address and port", {u"/GUI", u"10.1.2.3", u"/p", u"4100"}, 1, 0, 0, 0,
                                 u"10.1.2.3", 4100},
                      OptionCase{"port too high", {u"/GUI", u"/p", u"70000"}, 1, 0, 0, 0, u"127.0.0.1", 4000},
                      OptionCase{"port 1", {u"/p", u"1"}, 0, 0, 0, 0, u"", 4000},
                      OptionCase{"port 2", {u"/p", u"2"}, 0, 0, 0, 0, u"", 2},
                      OptionCase{"port 65534", {u"/p", u"65534"}, 0, 0, 0, 0, u"", 65534},
                      OptionCase{"port 65535", {u"/p", u"65535"}, 0, 0, 0, 0, u"", 4000},
                      OptionCase{"port not a number", {u"/p", u"abc"}, 0, 0, 0, 0, u"", 4000},
                      OptionCase{"port of ten digits", {u"/p", u"4294967297"}, 0, 0, 0, 0, u"", 4000},
                      OptionCase{"port without value", {u"/p"}, 0, 0, 0, 0, u"", 4000},
                      OptionCase{"configuration, quiet", {u"/config", u"/q"}, 0, 1, 1, 0, u"", 4000},
                      OptionCase{"clear the cache", {u"/clearCache"}, 0, 0, 0, 1, u"", 4000}),
    testsupport::CaseName());

struct PrintStateCase {
    const char* what;
    Args arguments;
    DWORD stored;  // DefPrintState afterwards; 77: left as it was
    friend void PrintTo(const PrintStateCase& c, std::ostream* os) { *os << c.what; }
};

class DefaultPrintState : public AppTest, public ::testing::WithParamInterface<PrintStateCase> {};

TEST_P(DefaultPrintState, IsWrittenByE0AndE1)
{
    // 77 is neither of the values the switches write, so finding it afterwards proves the setting
    // was not touched. Starting from 0 or 1 could not tell "left alone" from "written again".
    SetMachineValue(u"DefPrintState", 77);
    m_app.ParseCommandLine(GetParam().arguments);
    m_app.ApplyModeOptions();
    EXPECT_EQ(MachineValue(u"DefPrintState", 0), GetParam().stored);
}

// With /e0 followed by /e1 the stored value is 1, so the two switches together do not cancel out
// or leave 77.
INSTANTIATE_TEST_SUITE_P(OrvclntApp, DefaultPrintState,
                         ::testing::Values(PrintStateCase{"e1", {u"/e1"}, 1}, PrintStateCase{"e0", {u"/e0"}, 0},
                                           PrintStateCase{"e1 wins over e0", {u"/e0", u"/e1"}, 1},
                                           PrintStateCase{"neither", {u"/q"}, 77}),
                         testsupport::CaseName());

// DoService answers TRUE for /clearCache, so the early end can be seen only by running
// InitInstance as a whole. Its FALSE means the message loop is not entered, and ExitInstance is
// then called by hand to obtain the exit code.
TEST_F(AppTest, ClearCacheEndsAfterTheClearingWithExitCodeZero)
{
    // The first entry is the program name, as in main, so the count is 2 for a single switch.
    const char* argv[] = {"Orv32svc", "/clearCache"};
    AfxSetProgramArguments(2, argv);
    EXPECT_FALSE(m_app.InitInstance());
    EXPECT_EQ(m_app.ExitInstance(), QV_EXIT_OK);
    EXPECT_EQ(m_app.GetOrviWnd(), nullptr) << "the main window is gone";
    // Takes back the arguments, so that a later test does not start with /clearCache and nothing
    // refers to the local argv. The checks above are EXPECTs, which continue after a failure, so
    // this line is still reached.
    AfxSetProgramArguments(0, nullptr);
}

}  // namespace
