/*
 * Drives a modal dialog with posted keystrokes and clicks and checks what field exchange leaves in
 * its members when OK is pressed. The fixture registers the template and an answerer that records
 * message box texts and replies OK. Each case sets the inputs before DoModal; OnInitDialog then
 * queues the typing, the clicks, OK and a probe, and the result depends on that order. Either OK
 * closes the dialog, or the probe finds it still open and cancels it.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "classlib/Controls.h"
#include "classlib/Dialog.h"
#include "platform/MessageBox.h"
#include "platform/Text.h"
#include "tests/support/CaseName.h"
#include "tests/support/TestStateDir.h"

namespace {

constexpr WORD kDialog = 901;
constexpr UINT kProbe = WM_APP + 7;
// kFirstColour is the first of three consecutive radio button ids, so id 24 corresponds to index 1
// in m_colour.
constexpr int kName = 20, kPort = 21, kKeep = 22, kFirstColour = 23;

// WS_GROUP on control 23 opens the radio group and on control 1 starts the next, which makes 23 to
// 25 one set of choices.
const char* const kTemplate = R"(dialog "Fields" 0 0 200 120 WS_POPUP|WS_CAPTION
control 20 Edit "" 5 5 100 12 WS_TABSTOP
control 21 Edit "" 5 20 100 12 WS_TABSTOP
control 22 Button "Keep" 5 35 60 10 BS_AUTOCHECKBOX|WS_TABSTOP
control 23 Button "Red" 5 50 60 10 BS_AUTORADIOBUTTON|WS_GROUP
control 24 Button "Green" 5 60 60 10 BS_AUTORADIOBUTTON
control 25 Button "Blue" 5 70 60 10 BS_AUTORADIOBUTTON
control 1 Button "OK" 100 100 40 14 BS_DEFPUSHBUTTON|WS_GROUP
control 2 Button "Cancel" 150 100 40 14
)";

// A dialog whose fields are typed and clicked by posted messages, then OK is pressed; a probe after
// OK sees whether the dialog stayed open and where the focus went.
class FieldsDialog : public CDialog {
public:
    FieldsDialog() : CDialog(kDialog) {}

    // These starting values are what a failed OK must leave behind, so the failing cases expect
    // "old", 1, 0 and 2.
    CString m_name = CString(u"old");
    int m_port = 1;
    int m_keep = 0;
    int m_colour = 2;
    CEdit m_nameEdit;

    std::u16string typeName, typePort;
    std::vector<int> clicks;
    bool stayedOpen = false;
    int focusId = 0;
    UINT nameLimit = 0;

protected:
    // Used both to load the controls and to read them back. Each DDV check directly follows the
    // DDX call for its field, because a failing check puts the focus on the control exchanged
    // last. The name is read before the port, so a bad port also tests that an already accepted
    // name is not kept.
    void DoDataExchange(CDataExchange* pDX) override
    {
        DDX_Control(pDX, kName, m_nameEdit);
        DDX_Text(pDX, kName, m_name);
        DDV_MaxChars(pDX, m_name, 5);
        DDX_Text(pDX, kPort, m_port);
        DDV_MinMaxInt(pDX, m_port, 1, 65535);
        DDX_Check(pDX, kKeep, m_keep);
        DDX_Radio(pDX, kFirstColour, m_colour);
    }
    BOOL OnInitDialog() override
    {
        // Must run first: it loads the fields and attaches m_nameEdit, which the limit query on
        // the next line needs.
        CDialog::OnInitDialog();
        nameLimit = m_nameEdit.GetLimitText();
        // Replace what the load wrote, as a person would: erase, then type.
        for (int i = 0; i < 8; ++i) {
            ::PostMessageW(GetDlgItem(kName), WM_CHAR, VK_BACK, 0);
            ::PostMessageW(GetDlgItem(kPort), WM_CHAR, VK_BACK, 0);
        }
        // The eight backspaces queued above outnumber the characters of "old" and "1", so typing
        // starts in empty fields.
        for (char16_t ch : typeName) ::PostMessageW(GetDlgItem(kName), WM_CHAR, ch, 0);
        for (char16_t ch : typePort) ::PostMessageW(GetDlgItem(kPort), WM_CHAR, ch, 0);
        for (int id : clicks) ::PostMessageW(GetDlgItem(id), BM_CLICK, 0, 0);
        ::PostMessageW(GetDlgItem(IDOK), BM_CLICK, 0, 0);
        // Queued behind OK on purpose. If OK closes the dialog, the modal loop ends before the
        // probe is handled and stayedOpen remains false.
        PostMessage(kProbe);
        return TRUE;
    }
    BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override
    {
        if (message != kProbe) return CDialog::OnWndMsg(message, wParam, lParam, result);
        stayedOpen = true;
        // The focus is read before EndDialog, while the dialog and its controls still exist.
        focusId = ::GetDlgCtrlID(::GetFocus());
        EndDialog(IDCANCEL);
        return TRUE;
    }
};

// One run: what to type and click, then the expected outcome. The message and focus values are
// compared only when closes is false.
struct ExchangeCase {
    const char* what;
    std::u16string name, port;
    std::vector<int> clicks;
    bool closes;
    std::u16string message;  // the box's text when it fails
    int focus;               // the control focused after a failure
    std::u16string nameAfter;
    int portAfter, keepAfter, colourAfter;
    // GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its
    // raw bytes.
    friend void PrintTo(const ExchangeCase& c, std::ostream* os) { *os << c.what; }
};
class FieldExchange : public testsupport::StateDirTest, public ::testing::WithParamInterface<ExchangeCase> {
protected:
    void SetUp() override
    {
        std::string error;
        auto parsed = platform::dialogs::ParseDialogTemplate(kTemplate, error);
        ASSERT_TRUE(parsed) << error;
        platform::dialogs::RegisterDialogTemplate(nullptr, kDialog, *parsed);
        platform::ui::SetMessageBoxAnswerer([this](std::u16string_view text, std::u16string_view, UINT) {
            m_boxes.emplace_back(text);
            return IDOK;
        });
    }
    // The answerer captures the fixture, so it has to be removed before the fixture is destroyed.
    void TearDown() override { platform::ui::SetMessageBoxAnswerer(nullptr); }
    std::vector<std::u16string> m_boxes;
};

TEST_P(FieldExchange, OkWritesAllMembersOrNoneAndFocusesTheFailingField)
{
    const ExchangeCase& c = GetParam();
    FieldsDialog dialog;
    dialog.typeName = c.name;
    dialog.typePort = c.port;
    dialog.clicks = c.clicks;
    const INT_PTR result = dialog.DoModal();
    EXPECT_EQ(result, c.closes ? IDOK : IDCANCEL);
    EXPECT_EQ(dialog.stayedOpen, !c.closes);
    // The limit of 5 comes from DDV_MaxChars, and it must already be in force when the dialog has
    // loaded, before any typing.
    EXPECT_EQ(dialog.nameLimit, 5u);
    if (c.closes) {
        EXPECT_TRUE(m_boxes.empty());
    } else {
        ASSERT_EQ(m_boxes.size(), 1u);
        EXPECT_EQ(m_boxes[0], c.message);
        EXPECT_EQ(dialog.focusId, c.focus);
    }
    EXPECT_EQ(dialog.m_name, CString(c.nameAfter));
    EXPECT_EQ(dialog.m_port, c.portAfter);
    EXPECT_EQ(dialog.m_keep, c.keepAfter);
    EXPECT_EQ(dialog.m_colour, c.colourAfter);
    EXPECT_EQ(dialog.m_hWnd, nullptr);
}

// In the first case, clicking Keep turns 0 into 1 and clicking id 24 selects colour 1. The second
// also clicks Keep, but port 0 is below 1, so m_keep must still be 0 afterwards.
INSTANTIATE_TEST_SUITE_P(
    Dialogs, FieldExchange,
    ::testing::Values(
        ExchangeCase{"all valid", u"alpha", u"631", {kKeep, kFirstColour + 1}, true, u"", 0, u"alpha", 631, 1, 1},
        ExchangeCase{"port below range", u"alpha", u"0", {kKeep}, false,
                     u"Please enter an integer between 1 and 65535.", kPort, u"old", 1, 0, 2},
        ExchangeCase{"port above range", u"b", u"70000", {}, false, u"Please enter an integer between 1 and 65535.",
                     kPort, u"old", 1, 0, 2},
        ExchangeCase{"port empty", u"b", u"", {}, false, u"Please enter an integer.", kPort, u"old", 1, 0, 2},
        // The field's limit cuts typing at five, so the name passes and the typed tail is gone.
        ExchangeCase{"name beyond its limit", u"abcdefgh", u"9", {}, true, u"", 0, u"abcde", 9, 0, 2},
        ExchangeCase{"radio changes", u"x", u"2", {kFirstColour}, true, u"", 0, u"x", 2, 0, 0}),
    testsupport::CaseName{});

}  // namespace
