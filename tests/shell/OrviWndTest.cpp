/*
 * Checks when the main window really shows a message box, what it leaves in the event log and the
 * trace instead, and how the window offers itself to the process as its services object. An
 * answerer set before each box test stands in for the real box: it records the text, caption and
 * type and answers IDYES. The default answer passed in differs from IDYES, so the result alone
 * tells whether a box was shown. The core is built before the window and is not passed to it, so
 * the window finds the program's mode through the core that exists at that moment.
 */
#include "shell/OrviWnd.h"

#include <gtest/gtest.h>


#include "foundation/log/DebugLog.h"
#include "platform/EventLog.h"
#include "platform/MessageBox.h"
#include "platform/Resources.h"
#include "printjobs/core/OrvclntAppImp.h"
#include "tests/foundation/ConfigTestSupport.h"
#include "tests/foundation/TraceFile.h"
#include "tests/support/CaseName.h"
#include "tests/support/TestStateDir.h"

using namespace conftest;

namespace {

struct ShownBox {
    std::u16string text, caption;
    UINT type;
};

class OrviWndTest : public testsupport::StateDirTest {
protected:
    void SetUp() override
    {
        // The answerer gets views, so the strings are copied before they are kept. It captures
        // this fixture and must not stay set after it; TearDown takes it out.
        platform::ui::SetMessageBoxAnswerer([this](std::u16string_view text, std::u16string_view caption, UINT type) {
            m_shown.push_back({std::u16string(text), std::u16string(caption), type});
            return IDYES;
        });
        platform::eventlog::StartRecording();
    }
    void TearDown() override
    {
        platform::ui::SetMessageBoxAnswerer(nullptr);
        platform::eventlog::StopRecording();
        // Takes out the table that NullCaptionTakesTheProgramsName registers, so the built-in
        // caption is back for the next test.
        platform::resources::UnregisterStringTable(nullptr);
    }
    std::vector<ShownBox> m_shown;
};

struct BoxCase {
    const char* what;
    bool core;
    DWORD configMode, guiMode, quiet;
    const char16_t* target;
    UINT type;
    bool shown;
    std::size_t events;
    friend void PrintTo(const BoxCase& c, std::ostream* os) { *os << c.what; }
};

class MessageBoxPolicy : public OrviWndTest, public ::testing::WithParamInterface<BoxCase> {};

TEST_P(MessageBoxPolicy, ShowsOnlyInteractivelyAndReportsServiceTexts)
{
    const BoxCase& c = GetParam();
    // Declared before the window and so destroyed after it. In the row without a core the pointer
    // stays null and the window has to manage alone.
    std::unique_ptr<COrvclntAppImp> core;
    if (c.core) {
        core = std::make_unique<COrvclntAppImp>();
        core->m_bConfigMode = c.configMode;
        core->m_bGUIMode = c.guiMode;
        core->m_bQuiet = c.quiet;
        core->SetGUITarget(c.target);
    }
    COrviWnd window;
    // 42 is the answer for a box that is not shown; it differs from IDYES, so the two outcomes
    // cannot be mixed up.
    int result = window.QVMessageBox(u"Socket initialization failed", u"Orvalis Client", c.type, 42, TRUE);
    EXPECT_EQ(result, c.shown ? IDYES : 42);
    EXPECT_EQ(m_shown.size(), c.shown ? 1u : 0u);
    auto events = platform::eventlog::Recorded();
    ASSERT_EQ(events.size(), c.events);
    if (c.events == 1) {
        EXPECT_EQ(events[0].type, EVENTLOG_ERROR_TYPE);
        ASSERT_EQ(events[0].strings.size(), 1u);
        EXPECT_EQ(events[0].strings[0], u"Socket initialization failed");
    }
}

constexpr UINT kService = MB_SERVICE_NOTIFICATION | MB_ICONERROR;

// A box needs a configuration mode, or the target QV_CHANGE_FOR_SERVICE, and no quiet flag. The
// event log is written only outside these modes and only for text marked MB_SERVICE_NOTIFICATION:
// a quiet configuration run with marked text gives neither box nor event.
INSTANTIATE_TEST_SUITE_P(
    OrviWnd, MessageBoxPolicy,
    ::testing::Values(BoxCase{"service, marked text", true, 0, 0, 0, u"", kService, false, 1},
                      BoxCase{"service, plain text", true, 0, 0, 0, u"", MB_OK, false, 0},
                      BoxCase{"no core yet", false, 0, 0, 0, u"", kService, false, 1},
                      BoxCase{"local configuration", true, 1, 0, 0, u"", MB_OK, true, 0},
                      BoxCase{"configuration instance", true, 0, 1, 0, u"server1", kService, true, 0},
                      BoxCase{"configuration, quiet", true, 1, 0, 1, u"", kService, false, 0},
                      BoxCase{"service asking about a change", true, 0, 0, 0, QV_CHANGE_FOR_SERVICE, MB_YESNO, true, 0}),
    testsupport::CaseName());

TEST_F(OrviWndTest, NullCaptionTakesTheProgramsName)
{
    COrvclntAppImp core;
    core.m_bConfigMode = 1;
    COrviWnd window;
    window.QVMessageBox(u"text", nullptr, MB_OK, 0, TRUE);
    // String 10 of the table becomes the caption as soon as it is registered. The first call ran
    // without a table and got the built-in name, so the caption is looked up at each call.
    platform::resources::RegisterStringTable(nullptr, {{10, u"Client From Table"}});
    window.QVMessageBox(u"text", nullptr, MB_OK, 0, TRUE);
    ASSERT_EQ(m_shown.size(), 2u);
    EXPECT_EQ(m_shown[0].caption, u"Orvalis Client");
    EXPECT_EQ(m_shown[1].caption, u"Client From Table");
}

class OrviWndTrace : public testsupport::TraceFileTest {};

TEST_F(OrviWndTrace, EveryTextReachesTheTraceAsAWarning)
{
    EnableTrace(QV_TRACE_WARNING);
    // No core exists here, so the text has to reach the trace without any help from the program's
    // mode.
    COrviWnd window;
    window.QVMessageBox(u"Could not write configuration.", nullptr, MB_OK, 1, TRUE);
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(TagOf(lines[0]), "_WRN_");
    EXPECT_NE(AfterPrefix(lines[0]).find("[COrviWnd::QVMessageBox] Messagebox text: Could not write configuration."), std::string::npos);
}

TEST_F(OrviWndTest, ServesTheProcessWhileItLives)
{
    EXPECT_EQ(GetMainWindowServices(), nullptr);
    {
        // The constructor registers the window and the destructor takes it out again, so the
        // pointer is null on both sides of this block.
        COrviWnd window;
        EXPECT_EQ(GetMainWindowServices(), &window);
        EXPECT_EQ(window.GetConnectionState(), 0);
        EXPECT_TRUE(window.SetStatus(1, u"CREATED"));
        EXPECT_EQ(GetMainWindowServices()->GetConnectionState(), 1);
        // The text argument may be left out; the state changes to 0 all the same.
        window.SetStatus(0);
        EXPECT_EQ(window.GetConnectionState(), 0);
    }
    EXPECT_EQ(GetMainWindowServices(), nullptr);
}

}  // namespace
