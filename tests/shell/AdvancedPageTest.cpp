// The Advanced and Connection Service pages in a sheet of their own over a configuration program's
// running configuration: values loaded, edited, checked with their ranges and messages, and applied;
// the Connection Service page following the Advanced page's check box; read-only mode.
#include "shell/Advanced.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include <functional>

#include "platform/Dialog.h"
#include "shell/ConnSvcPage.h"
#include "shell/ParameterProps.h"
#include "tests/shell/ConfPageTestSupport.h"
#include "tests/support/CaseName.h"

namespace {

using conftest::TextOf;
using Sheet = CParameterProps;
using Step = std::function<void(Sheet&)>;

// Plays a person's input into the configuration sheet and checks what reaches the configuration. A
// test fills m_config, then gives Run a list of steps; Run starts the core and the main window,
// opens the sheet and drains the message queue after each step, so that what one step posted is
// done before the next looks. A sheet that OK has closed is destroyed during that draining, so
// whatever a test wants from the controls is copied into its locals by a step beforehand. The
// larger groups share one test body over a table of cases.
HWND AdvancedField(Sheet& s, int id) { return s.GetAdvancedPage().GetDlgItem(id); }
HWND ConnField(Sheet& s, int id) { return s.GetConnSvcPage().GetDlgItem(id); }
// Keeps the pointer and not the characters, so the text must outlive the step, as the string
// literals used here do. The field is looked up when the step runs, because no sheet exists yet
// while the list of steps is being built.
Step TypeAdvanced(int id, const char16_t* text)
{
    return [id, text](Sheet& s) { ::SetWindowTextW(AdvancedField(s, id), text); };
}
// The page must be in the sheet and have its window by the time this runs, so the tests put
// kToConnSvc somewhere before it.
Step TypeConn(int id, const char16_t* text)
{
    return [id, text](Sheet& s) { ::SetWindowTextW(ConnField(s, id), text); };
}
// The click is sent, so the page's handler has finished when the step returns. On a check box it
// turns the present state over, which means that the starting configuration decides whether the
// click switches it on or off.
Step ClickAdvanced(int id)
{
    return [id](Sheet& s) { ::SendMessageW(AdvancedField(s, id), BM_CLICK, 0, 0); };
}
// A person's click on the tab of the page.
Step TabTo(CPropertyPage& (*page)(Sheet&))
{
    // Posted, so the page changes in the Pump after the step and not within it. The index is
    // worked out only now, since the check box adds and removes pages while a test runs; the page
    // has to be in the sheet at this point.
    return [page](Sheet& s) {
        ::PostMessageW(s.GetDlgItem(AFX_IDC_TAB_CONTROL), platform::dialogs::kTabChoose,
                       static_cast<WPARAM>(s.GetPageIndex(&page(s))), 0);
    };
}
// A plain function, because TabTo takes a function pointer to name a page of a sheet that is
// opened only later.
CPropertyPage& AdvancedOf(Sheet& s) { return s.GetAdvancedPage(); }
CPropertyPage& ConnSvcOf(Sheet& s) { return s.GetConnSvcPage(); }
const Step kToAdvanced = TabTo(AdvancedOf);
const Step kToConnSvc = TabTo(ConnSvcOf);
// Sent, so the checks, the boxes and the applying are over when this returns. The main window's
// share, saving and destroying the sheet, follows in the next Pump; steps that copy the
// configuration right after calling this depend on that gap.
const Step kOk = [](Sheet& s) { ::SendMessageW(s.GetDlgItem(IDOK), BM_CLICK, 0, 0); };

// Starts from no bandwidth limit, port 4000 and the connection service off, which gives a sheet of
// three pages. Tests change these values before Run, since the pages take them over when the sheet
// opens.
class PagesTest : public conftest::ConfPageTest {
protected:
    void SetUp() override
    {
        // Creates m_config, so it has to come before the assignments below.
        ConfPageTest::SetUp();
        m_config->m_nBandwidth = 0;
        m_config->m_nPort = 4000;
        m_config->m_ConnInfo.m_nConnMode = 0;
    }
    // The sheet as the main window opens it, at the Advanced page, then the steps one after the
    // other as a person's input; whether OK closed it at the end (the main window then saved).
    bool Run(const std::vector<Step>& steps)
    {
        Start();
        // An ASSERT_ in Start leaves only Start itself, so the failure has to be asked for here
        // before the window is used.
        if (HasFatalFailure()) return false;
        m_window.OpenConfigSheet(0);
        Sheet* sheet = m_window.GetConfigSheet();
        EXPECT_NE(sheet, nullptr);
        if (sheet == nullptr) return false;
        // The sheet opens at its first page. Turning to the Advanced page here brings its controls
        // up, so a step list can begin with them without a tab step of its own.
        kToAdvanced(*sheet);
        Pump();
        for (const Step& step : steps) {
            // Fetched anew for each step, because the last Pump may have let the main window
            // destroy the sheet. Steps left over after that are skipped and do not run on a
            // dangling pointer.
            sheet = m_window.GetConfigSheet();
            if (sheet == nullptr) break;
            step(*sheet);
            Pump();
        }
        // The sheet is still there after a refused OK and also when the steps never pressed OK;
        // both give false.
        return m_window.GetConfigSheet() == nullptr;
    }
};

// ---- The Advanced page

struct AdvancedCase {
    const char* what;
    // In the configuration's unit, a thousand times the number in the field: a stored 5000 stands
    // for 5 on the page.
    DWORD storedBandwidth;
    std::vector<Step> edits;
    // With IDOK the test body adds the closing OK itself. IDCANCEL only says that the sheet is
    // still open at the end: nothing presses Cancel, and a case that wants a refused OK has
    // kOkThenLook among its edits.
    INT_PTR result;
    // The texts of all boxes in the order they came up; an empty list means that none may appear.
    std::vector<std::u16string> boxes;
    DWORD bandwidth;  // the configuration's after the sheet
    DWORD port;
    // Read after the edits but before the closing OK. For a refused case the edits include the OK,
    // so this is what the refusal left in the field.
    std::u16string bandwidthField;  // the field's text at the end
    std::u16string portField;
    // GoogleTest finds this through argument-dependent lookup and prints the case's words in place
    // of its raw bytes.
    friend void PrintTo(const AdvancedCase& c, std::ostream* os) { *os << c.what; }
};
class AdvancedPage : public PagesTest, public ::testing::WithParamInterface<AdvancedCase> {};

TEST_P(AdvancedPage, ChecksTheFieldsAndAppliesThemOnlyWhenAllPass)
{
    const AdvancedCase& c = GetParam();
    m_config->m_nBandwidth = c.storedBandwidth;
    std::vector<Step> steps = c.edits;
    std::u16string bandwidthField, portField;
    // The field windows go with the sheet, so their text is copied out while it is still open.
    // Capturing the locals by reference works because Run calls the steps before it returns.
    steps.push_back([&](Sheet& s) {
        bandwidthField = TextOf(AdvancedField(s, IDC_BANDWIDTH));
        portField = TextOf(AdvancedField(s, IDC_PORT));
    });
    // Refused cases get no further OK, since it would check the fields again after they have been
    // read and could add a second box to the list.
    if (c.result == IDOK) steps.push_back(kOk);
    EXPECT_EQ(Run(steps), c.result == IDOK);
    EXPECT_EQ(BoxTexts(), c.boxes);
    EXPECT_EQ(m_config->m_nBandwidth, c.bandwidth);
    EXPECT_EQ(m_config->m_nPort, c.port);
    EXPECT_EQ(bandwidthField, c.bandwidthField);
    EXPECT_EQ(portField, c.portField);
}

const std::u16string kBandwidthRange = u"Enter an integer between 1 and 10000.";
// The highest port here is 65534, one less than the 65535 that the Connection Service page takes
// for its server port.
const std::u16string kPortRange = u"Enter an integer between 1 and 65534.";
// A failed OK leaves the sheet open; the fields are looked at then.
const Step kOkThenLook = kOk;

// A stored 1500 is shown as 1500 / 1000 = 1 and goes back as 1 * 1000 = 1000, so OK alone drops
// the odd 500. A number outside its range is replaced in the field: 10001 by 0, port 65535 by the
// running 4000. Text that is no number stays as typed, as with -5 and 12a. The pairs 10000 and
// 10001, 65534 and 65535 stand on either side of the upper limits.
INSTANTIATE_TEST_SUITE_P(
    ConfPages, AdvancedPage,
    ::testing::Values(
        AdvancedCase{"a stored 1500 shows as 1 and is stored as 1000", 1500, {}, IDOK, {}, 1000, 4000, u"1", u"4000"},
        AdvancedCase{"the check box turned on shows 0, which ok refuses", 0,
                     {ClickAdvanced(IDC_BANDWIDTH_ON), kOkThenLook}, IDCANCEL, {kBandwidthRange}, 0, 4000, u"0", u"4000"},
        AdvancedCase{"a bandwidth above 10000 is refused and reset to 0", 0,
                     {ClickAdvanced(IDC_BANDWIDTH_ON), TypeAdvanced(IDC_BANDWIDTH, u"10001"), kOkThenLook}, IDCANCEL,
                     {kBandwidthRange}, 0, 4000, u"0", u"4000"},
        AdvancedCase{"a bandwidth of 10000 is stored times 1000", 0,
                     {ClickAdvanced(IDC_BANDWIDTH_ON), TypeAdvanced(IDC_BANDWIDTH, u"10000")}, IDOK, {}, 10000000, 4000,
                     u"10000", u"4000"},
        AdvancedCase{"the check box turned off stores no limit", 5000, {ClickAdvanced(IDC_BANDWIDTH_ON)}, IDOK, {}, 0, 4000,
                     u"0", u"4000"},
        AdvancedCase{"a minus sign in the bandwidth is no positive integer", 0,
                     {ClickAdvanced(IDC_BANDWIDTH_ON), TypeAdvanced(IDC_BANDWIDTH, u"-5"), kOkThenLook}, IDCANCEL,
                     {u"Enter a positive integer."}, 0, 4000, u"-5", u"4000"},
        AdvancedCase{"port 65535 cannot be listened on and the running port comes back", 0,
                     {TypeAdvanced(IDC_PORT, u"65535"), kOkThenLook}, IDCANCEL, {kPortRange}, 0, 4000, u"0", u"4000"},
        AdvancedCase{"port 0 is refused", 0, {TypeAdvanced(IDC_PORT, u"0"), kOkThenLook}, IDCANCEL, {kPortRange}, 0, 4000,
                     u"0", u"4000"},
        AdvancedCase{"port 65534 is stored", 0, {TypeAdvanced(IDC_PORT, u"65534")}, IDOK, {}, 0, 65534, u"0", u"65534"},
        AdvancedCase{"a letter after the digits is no integer", 0, {TypeAdvanced(IDC_PORT, u"12a"), kOkThenLook}, IDCANCEL,
                     {u"Enter an integer."}, 0, 4000, u"0", u"12a"},
        AdvancedCase{"12 between blanks is 12", 0, {TypeAdvanced(IDC_PORT, u" 12\t ")}, IDOK, {}, 0, 12, u"0", u" 12\t "}),
    testsupport::CaseName{});

// ---- The Connection Service page

struct ConnCase {
    const char* what;
    std::vector<Step> edits;
    // Here the test body presses OK in every case, so IDCANCEL means that this OK was refused and
    // the sheet stayed open.
    INT_PTR result;
    std::vector<std::u16string> boxes;
    // For a refused case these are the values from SetUp, as nothing may have been applied.
    DWORD uid, port, key;  // the configuration's after the sheet
    const char16_t* server;
    int focusId;  // the control with the focus before OK was pressed last; 0: not looked at
    friend void PrintTo(const ConnCase& c, std::ostream* os) { *os << c.what; }
};
class ConnSvcPage : public PagesTest, public ::testing::WithParamInterface<ConnCase> {
protected:
    // The service is on, so the sheet opens with the Connection Service page in it. The proxy
    // server and the two connection counts are not touched by the cases; they are set to show that
    // OK changes the existing record and does not replace it with one holding the page's fields
    // alone.
    void SetUp() override
    {
        PagesTest::SetUp();
        CQVConnInfo& info = m_config->m_ConnInfo;
        info.m_nConnMode = CONNMODE_USE_CONNSERVICE;
        info.m_Info.m_nConnUID = 7;
        info.m_Info.m_nConnAuthKey = 4242;
        info.m_Info.m_nConnPort = 4001;
        info.m_Info.m_strConnServer = u"conn.example.org";
        info.m_Info.m_strProxyServer = u"proxy.example.org:8080";
        info.m_Info.m_nInitialConnectionCount = 5;
        info.m_Info.m_nMaxConnectionCount = 50;
    }
};

TEST_P(ConnSvcPage, ChecksTheFieldsAndKeepsWhatThePageDoesNotShow)
{
    const ConnCase& c = GetParam();
    // First of all the page is shown, so that the edits find its controls.
    std::vector<Step> steps = {kToConnSvc};
    steps.insert(steps.end(), c.edits.begin(), c.edits.end());
    int focusId = 0;
    // What OK handed to the configuration, before the main window saved it (the registry keeps no
    // connection counts).
    CQVConnInfo applied;
    // OK is called inside this step, not listed as one of its own, because Run would pump in
    // between and the save would come before the copy. After a refused OK the copy simply holds
    // the SetUp values.
    steps.push_back([&](Sheet& s) {
        kOk(s);
        applied = m_config->m_ConnInfo;
    });
    // Reached only when OK was refused, since Run stops once the sheet is gone; otherwise focusId
    // stays 0. The Pump in between lets a posted change of focus take effect first.
    steps.push_back([&focusId](Sheet&) { focusId = ::GetDlgCtrlID(::GetFocus()); });
    EXPECT_EQ(Run(steps), c.result == IDOK);
    EXPECT_EQ(BoxTexts(), c.boxes);
    const CONNSVCINFO& info = applied.m_Info;
    EXPECT_EQ(info.m_nConnUID, c.uid);
    EXPECT_EQ(info.m_nConnPort, c.port);
    EXPECT_EQ(info.m_nConnAuthKey, c.key);
    EXPECT_EQ(info.m_strConnServer, CString(c.server));
    EXPECT_EQ(info.m_strProxyServer, CString(u"proxy.example.org:8080"));
    EXPECT_EQ(info.m_nInitialConnectionCount, 5u);
    EXPECT_EQ(info.m_nMaxConnectionCount, 50u);
    EXPECT_EQ(applied.m_nConnMode, CONNMODE_USE_CONNSERVICE);
    // Also holds for the case that typed 5000 into the Advanced page's port: one failing field on
    // this page keeps the whole sheet from being applied.
    EXPECT_EQ(m_config->m_nPort, 4000u);
    if (c.focusId != 0) {
        EXPECT_EQ(focusId, c.focusId);
    }
}

// The limit is the largest signed 32-bit number, 2^31 - 1, although the values are kept as DWORD.
// 2147483648 and 4294967295 still fit a DWORD, so they are read as numbers and fail on the range,
// with this message.
const std::u16string kDwordRange = u"Enter an integer between 0 and 2147483647.";

INSTANTIATE_TEST_SUITE_P(
    ConfPages, ConnSvcPage,
    ::testing::Values(
        ConnCase{"unchanged values stay", {}, IDOK, {}, 7, 4001, 4242, u"conn.example.org", 0},
        ConnCase{"new values are applied", {TypeConn(IDC_CONN_UID, u"2147483647"), TypeConn(IDC_CONN_AUTHKEY, u"99"),
                  TypeConn(IDC_CONN_PORT, u"65535"), TypeConn(IDC_CONN_SERVER, u"10.1.2.3")},
                 IDOK, {}, 2147483647, 65535, 99, u"10.1.2.3", 0},
        ConnCase{"client ID 2147483648 is out of range", {TypeConn(IDC_CONN_UID, u"2147483648")}, IDCANCEL, {kDwordRange},
                 7, 4001, 4242, u"conn.example.org", IDC_CONN_UID},
        ConnCase{"an authentication key out of range", {TypeConn(IDC_CONN_AUTHKEY, u"4294967295")}, IDCANCEL, {kDwordRange},
                 7, 4001, 4242, u"conn.example.org", IDC_CONN_AUTHKEY},
        ConnCase{"server port 0 is refused", {TypeConn(IDC_CONN_PORT, u"0")}, IDCANCEL,
                 {u"Enter an integer between 1 and 65535."}, 7, 4001, 4242, u"conn.example.org", IDC_CONN_PORT},
        ConnCase{"a retry interval with a minus sign", {TypeConn(IDC_CONN_WAIT, u"-1")}, IDCANCEL,
                 {u"Enter a positive integer."}, 7, 4001, 4242, u"conn.example.org", IDC_CONN_WAIT},
        ConnCase{"a server of digits only is no address", {TypeConn(IDC_CONN_SERVER, u"12345")}, IDCANCEL,
                 {u"The network address is invalid."}, 7, 4001, 4242, u"conn.example.org", IDC_CONN_SERVER},
        ConnCase{"a server with a blank is no address", {TypeConn(IDC_CONN_SERVER, u"conn example")}, IDCANCEL,
                 {u"The network address is invalid."}, 7, 4001, 4242, u"conn.example.org", IDC_CONN_SERVER},
        ConnCase{"a failing field on the page applies nothing of the advanced page",
                 {TypeAdvanced(IDC_PORT, u"5000"), TypeConn(IDC_CONN_UID, u"x")},
                 IDCANCEL, {u"Enter a positive integer."}, 7, 4001, 4242, u"conn.example.org", IDC_CONN_UID}),
    testsupport::CaseName{});

TEST_F(PagesTest, TheKeyFieldIsMaskedAndTheStatusNeverHoldsTheKey)
{
    m_config->m_ConnInfo.m_nConnMode = CONNMODE_USE_CONNSERVICE;
    m_config->m_ConnInfo.m_Info.m_nConnAuthKey = 987654;
    // The double blank and the one at the end belong to the expected text: the page has to show
    // the configuration's status unchanged.
    m_config->m_strConnectionStatus = u"Connected:  conn.example.org:4001 7 ";
    bool masked = false, keySeen = false;
    std::u16string status;
    Run({kToConnSvc, [&](Sheet& s) {
                       // The field is expected to show m_strConnectionStatus and not the word
                       // passed here.
                       m_window.SetStatus(1, u"CONNECTED");
                       status = TextOf(ConnField(s, IDC_CONN_STATUS));
                       // Goes through the controls of all visible dialogs, so the key would also
                       // be noticed in a label or in the status line.
                       for (const auto& dialog : platform::dialogs::VisibleDialogs()) {
                           for (const auto& control : dialog.controls) {
                               if (control.text.find(u"987654") != std::u16string::npos) keySeen = true;
                               // A masked field reports no text, only how many characters it
                               // holds: 6 for 987654. As masked starts out false, the test also
                               // fails if this control is never met.
                               if (control.hwnd == ConnField(s, IDC_CONN_AUTHKEY))
                                   masked = control.text.empty() && control.passwordLength == 6;
                           }
                       }
                   }});
    EXPECT_TRUE(masked);
    EXPECT_FALSE(keySeen);
    EXPECT_EQ(status, u"Connected:  conn.example.org:4001 7 ");
}

// ---- The check box and the page

TEST_F(PagesTest, TheCheckBoxAddsThePageAndTurnedOffAndOnShowsTheConfigurationsValuesAgain)
{
    m_config->m_ConnInfo.m_nConnMode = 0;
    m_config->m_ConnInfo.m_Info.m_nConnUID = 5;
    std::vector<int> counts;
    std::u16string uidShownAgain;
    const Step count = [&counts](Sheet& s) { counts.push_back(s.GetPageCount()); };
    // The counts run 3, 4 with the box on, 3 with it off, 4 with it on again. The 99 typed in
    // between goes with the removed page, and the page added the second time reads 5 from the
    // configuration.
    const bool closed = Run({count,
                   ClickAdvanced(IDC_USE_CONNSERVICE),
                   count,
                   kToConnSvc,
                   TypeConn(IDC_CONN_UID, u"99"),
                   kToAdvanced,
                   ClickAdvanced(IDC_USE_CONNSERVICE),
                   count,
                   ClickAdvanced(IDC_USE_CONNSERVICE),
                   count,
                   kToConnSvc,
                   [&uidShownAgain](Sheet& s) { uidShownAgain = TextOf(ConnField(s, IDC_CONN_UID)); },
                   kOk});
    EXPECT_TRUE(closed);
    EXPECT_EQ(counts, (std::vector<int>{3, 4, 3, 4}));
    EXPECT_EQ(uidShownAgain, u"5");
    EXPECT_EQ(m_config->m_ConnInfo.m_nConnMode & CONNMODE_USE_CONNSERVICE, CONNMODE_USE_CONNSERVICE);
    // Turning the box off discarded the typed 99, and the last OK applied the freshly loaded 5.
    EXPECT_EQ(m_config->m_ConnInfo.m_Info.m_nConnUID, 5u);
    EXPECT_TRUE(BoxTexts().empty());
}

TEST_F(PagesTest, ThePageTheCheckBoxAddedIsAppliedWithTheConnectionServiceTurnedOn)
{
    m_config->m_ConnInfo.m_nConnMode = 0;
    // Differs from the 42 typed later, so the final value can only have come from the field.
    m_config->m_ConnInfo.m_Info.m_nConnUID = 5;
    CQVConnInfo applied;
    EXPECT_TRUE(Run({ClickAdvanced(IDC_USE_CONNSERVICE), kToConnSvc, TypeConn(IDC_CONN_UID, u"42"),
                     TypeConn(IDC_CONN_SERVER, u"conn.example.org"), [&applied, this](Sheet& s) {
                         // The copy is taken before the next Pump, in which the main window saves
                         // the configuration.
                         kOk(s);
                         applied = m_config->m_ConnInfo;
                     }}));
    EXPECT_EQ(applied.m_nConnMode, CONNMODE_USE_CONNSERVICE);
    EXPECT_EQ(applied.m_Info.m_nConnUID, 42u);
    EXPECT_EQ(applied.m_Info.m_strConnServer, CString(u"conn.example.org"));
}

TEST_F(PagesTest, TurnedOffTheCheckBoxDropsThePageAndTheConnectionServiceWithoutItsValues)
{
    // With both flags set, an expected mode of 0 shows that CONNMODE_NO_LISTENERS does not stay
    // behind when the service is turned off.
    m_config->m_ConnInfo.m_nConnMode = CONNMODE_USE_CONNSERVICE | CONNMODE_NO_LISTENERS;
    m_config->m_ConnInfo.m_Info.m_nConnUID = 5;
    int countAfter = 0;
    EXPECT_TRUE(Run({kToConnSvc, TypeConn(IDC_CONN_UID, u"99"), kToAdvanced, ClickAdvanced(IDC_USE_CONNSERVICE),
                     [&countAfter](Sheet& s) { countAfter = s.GetPageCount(); }, kOk}));
    EXPECT_EQ(countAfter, 3);
    EXPECT_EQ(m_config->m_ConnInfo.m_nConnMode, 0u);
    // The 99 was a valid entry, yet it is dropped with its page; the stored client ID is kept for
    // the next time the service is turned on.
    EXPECT_EQ(m_config->m_ConnInfo.m_Info.m_nConnUID, 5u);
}

TEST_F(PagesTest, AConfigurationWithoutTheConnectionServiceLeavesTheCheckBoxOffAndTheModeAlone)
{
    // At this version the check box is disabled and off although the mode has the flag. OK must
    // not take the empty box for a person's wish to turn the service off, so the stored mode has
    // to survive.
    m_config->m_nVersion = 2;
    m_config->m_ConnInfo.m_nConnMode = CONNMODE_USE_CONNSERVICE;
    BOOL enabled = TRUE;
    int count = 0;
    EXPECT_TRUE(Run({[&](Sheet& s) {
                         enabled = ::IsWindowEnabled(AdvancedField(s, IDC_USE_CONNSERVICE));
                         count = s.GetPageCount();
                     },
                     kOk}));
    EXPECT_FALSE(enabled);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(m_config->m_ConnInfo.m_nConnMode, CONNMODE_USE_CONNSERVICE);
}

// ---- The sheet's buttons

RECT SheetRectOf(Sheet& s, int id)
{
    // An id of 0 stands for the sheet's own window. GetWindowRect gives screen coordinates, so the
    // rectangles of the sheet and its controls can be compared directly.
    RECT rect{};
    ::GetWindowRect(id == 0 ? s.m_hWnd : s.GetDlgItem(id), &rect);
    return rect;
}
// Exact to the pixel, for buttons that must return to the very place they had; kPixel is for sizes
// worked out by calculation.
bool SameRect(const RECT& a, const RECT& b)
{
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
// The sheet keeps places and sizes in dialog units (2 for 3 pixels): an edge given in pixels comes
// back up to 2 pixels off.
constexpr LONG kPixel = 2;
// The sheet template's buttons are 50 dialog units (75 pixels) wide; a slot is 20 pixels wider.
constexpr LONG kSlot = 95;

TEST_F(PagesTest, OkAndCancelSitUnderTheTabControlAtItsRightEdgeAndTheSheetEndsBelowThem)
{
    RECT sheet{}, tab{}, ok{}, cancel{};
    BOOL applyShown = TRUE;
    EXPECT_TRUE(Run({[&](Sheet& s) {
                         sheet = SheetRectOf(s, 0);
                         tab = SheetRectOf(s, AFX_IDC_TAB_CONTROL);
                         ok = SheetRectOf(s, IDOK);
                         cancel = SheetRectOf(s, IDCANCEL);
                         applyShown = ::IsWindowVisible(s.GetDlgItem(ID_APPLY_NOW));
                     },
                     kOk}));
    EXPECT_NEAR(cancel.right, tab.right, kPixel);
    EXPECT_NEAR(cancel.right - cancel.left, kSlot, kPixel);
    EXPECT_NEAR(ok.right - ok.left, kSlot, kPixel);
    // Ten pixels lie between the two buttons, and OK stands to the left of Cancel.
    EXPECT_NEAR(ok.right, cancel.left - 10, kPixel);
    EXPECT_GE(ok.top, tab.bottom) << "under the tab control";
    EXPECT_EQ(ok.top, cancel.top);
    // The margin below the buttons equals the one left of the tab control: if the tab starts 12
    // pixels inside the sheet, the sheet ends 12 pixels under Cancel, give or take kPixel.
    EXPECT_NEAR(sheet.bottom, cancel.bottom + (tab.left - sheet.left), kPixel);
    EXPECT_FALSE(applyShown);
}

struct ButtonsCase {
    const char* what;
    // Decides what the one click on the check box does: from 0 it adds the fourth page, from the
    // service turned on it removes it.
    DWORD connMode;
    int pagesAfter;
    friend void PrintTo(const ButtonsCase& c, std::ostream* os) { *os << c.what; }
};
class SheetButtons : public PagesTest, public ::testing::WithParamInterface<ButtonsCase> {};

TEST_P(SheetButtons, TheCheckBoxPutsOkAndCancelBackAndOkInUse)
{
    const ButtonsCase& c = GetParam();
    m_config->m_ConnInfo.m_nConnMode = c.connMode;
    RECT ok{}, cancel{}, okAfter{}, cancelAfter{};
    BOOL okShown = FALSE, okEnabled = FALSE;
    int pages = 0;
    EXPECT_TRUE(Run({[&](Sheet& s) {
                         // The places are noted before the button is disturbed, as they are the
                         // measure for what the page change has to restore.
                         ok = SheetRectOf(s, IDOK);
                         cancel = SheetRectOf(s, IDCANCEL);
                         // Whatever moved, hid or disabled OK while the pages changed.
                         const HWND button = s.GetDlgItem(IDOK);
                         ::MoveWindow(button, 0, 0, 30, 30, TRUE);
                         ::ShowWindow(button, SW_HIDE);
                         ::EnableWindow(button, FALSE);
                     },
                     ClickAdvanced(IDC_USE_CONNSERVICE),
                     [&](Sheet& s) {
                         okAfter = SheetRectOf(s, IDOK);
                         cancelAfter = SheetRectOf(s, IDCANCEL);
                         okShown = ::IsWindowVisible(s.GetDlgItem(IDOK));
                         okEnabled = ::IsWindowEnabled(s.GetDlgItem(IDOK));
                         pages = s.GetPageCount();
                     },
                     kOk}));
    EXPECT_EQ(pages, c.pagesAfter);
    // OK was moved to the corner at 30 by 30, so equality here means that the page change laid the
    // buttons out again.
    EXPECT_TRUE(SameRect(okAfter, ok)) << okAfter.left << "," << okAfter.top << " instead of " << ok.left << "," << ok.top;
    EXPECT_TRUE(SameRect(cancelAfter, cancel));
    EXPECT_TRUE(okShown);
    EXPECT_TRUE(okEnabled);
}

INSTANTIATE_TEST_SUITE_P(ConfPages, SheetButtons,
                         ::testing::Values(ButtonsCase{"the page added", 0, 4},
                                           ButtonsCase{"the page removed", CONNMODE_USE_CONNSERVICE, 3}),
                         testsupport::CaseName{});

// ---- Read-only mode

struct ReadOnlyCase {
    const char* what;
    DWORD adminOnly;
    DWORD uid;
    bool readOnly;
    friend void PrintTo(const ReadOnlyCase& c, std::ostream* os) { *os << c.what; }
};
class ReadOnlyPages : public PagesTest, public ::testing::WithParamInterface<ReadOnlyCase> {};

// The texts are set straight into the controls, which works on disabled ones too. That way the
// read-only case shows that OK itself leaves the values alone, not just that a person cannot type.
TEST_P(ReadOnlyPages, AnOrdinaryUserWithAdminOnlyChangesNothing)
{
    const ReadOnlyCase& c = GetParam();
    m_config->m_bAdminOnly = c.adminOnly;
    m_config->m_nBandwidth = 2000;
    m_config->m_ConnInfo.m_nConnMode = CONNMODE_USE_CONNSERVICE;
    m_config->m_ConnInfo.m_Info.m_nConnUID = 5;
    // Set before Run opens the sheet; TearDown puts the process's own identity back for the next
    // test.
    platform::security::SetProcessUserId(c.uid);
    std::vector<int> enabledAdvanced, enabledConn;
    const bool closed = Run({
        [&](Sheet& s) {
            for (int id : {IDC_BANDWIDTH, IDC_PORT, IDC_PORT_LABEL, IDC_BANDWIDTH_ON, IDC_USE_CONNSERVICE})
                if (::IsWindowEnabled(AdvancedField(s, id))) enabledAdvanced.push_back(id);
            // What a disabled field would hold had it been typed into.
            ::SetWindowTextW(AdvancedField(s, IDC_BANDWIDTH), u"9");
            ::SetWindowTextW(AdvancedField(s, IDC_PORT), u"5000");
        },
        kToConnSvc,
        [&](Sheet& s) {
            for (int id : {IDC_CONN_SERVER, IDC_CONN_PORT, IDC_CONN_UID, IDC_CONN_AUTHKEY, IDC_CONN_WAIT, IDC_CONN_KEEPALIVE,
                           IDC_CONN_SERVER_LABEL, IDC_CONN_PORT_LABEL, IDC_CONN_UID_LABEL, IDC_CONN_AUTHKEY_LABEL,
                           IDC_CONN_WAIT_LABEL, IDC_CONN_KEEPALIVE_LABEL, IDC_CONN_STATUS})
                if (::IsWindowEnabled(ConnField(s, id))) enabledConn.push_back(id);
            ::SetWindowTextW(ConnField(s, IDC_CONN_UID), u"77");
        },
        kOk});
    EXPECT_TRUE(closed);
    EXPECT_TRUE(BoxTexts().empty());
    if (c.readOnly) {
        EXPECT_TRUE(enabledAdvanced.empty());
        // The status stays enabled in read-only mode, as the only one of the 13 controls looked
        // at.
        EXPECT_EQ(enabledConn, (std::vector<int>{IDC_CONN_STATUS}));
        EXPECT_EQ(m_config->m_nBandwidth, 2000u);
        EXPECT_EQ(m_config->m_nPort, 4000u);
        EXPECT_EQ(m_config->m_ConnInfo.m_Info.m_nConnUID, 5u);
    } else {
        EXPECT_EQ(enabledAdvanced.size(), 5u);
        EXPECT_EQ(enabledConn.size(), 13u);
        // The typed 9 is stored as 9 * 1000.
        EXPECT_EQ(m_config->m_nBandwidth, 9000u);
        EXPECT_EQ(m_config->m_nPort, 5000u);
        EXPECT_EQ(m_config->m_ConnInfo.m_Info.m_nConnUID, 77u);
    }
}

// Only both conditions together make the sheet read-only: root may edit despite the admin-only
// setting, and an ordinary user may edit when it is off.
INSTANTIATE_TEST_SUITE_P(ConfPages, ReadOnlyPages,
                         ::testing::Values(ReadOnlyCase{"admin only and an ordinary user", 1, conftest::kOrdinaryUser, true},
                                           ReadOnlyCase{"admin only and root", 1, 0, false},
                                           ReadOnlyCase{"open to everyone", 0, conftest::kOrdinaryUser, false}),
                         testsupport::CaseName{});

}  // namespace
