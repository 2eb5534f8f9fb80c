/*
 * Runs a modal property sheet from a script and checks which pages were applied, what their
 * members hold and which tab was active. A test adds pages and fills the step list before DoModal;
 * the sheet then runs one step per kStep message inside its modal loop and cancels itself when the
 * list is used up. The pages count their own calls, and those counters and values are read after
 * DoModal has returned. The parameterized cases cover OK and tab changes with good and bad fields,
 * while the fixture tests cover adding a page again, key routing and the Apply button.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "classlib/PropertySheet.h"
#include "platform/CommonControls.h"
#include "platform/MessageBox.h"
#include "tests/support/CaseName.h"
#include "tests/support/TestStateDir.h"

namespace {

// Page i is built from template kFirstPage + i, that is 910 to 912, so RegisterPages has to run
// before a page gets its window.
constexpr WORD kFirstPage = 910;
// Has to equal the control number 30 in the template text, because GetDlgItem and DDX_Text find
// the field by it.
constexpr int kValue = 30;
constexpr UINT kStep = WM_APP + 11;

// Three pages of one shape: a number field that must lie in 0..100.
void RegisterPages()
{
    const char* captions[] = {"Setup", "Assignment", "Advanced"};
    for (int i = 0; i < 3; ++i) {
        platform::dialogs::RegisterDialogTemplateText(
            nullptr, static_cast<WORD>(kFirstPage + i),
            std::string("dialog \"") + captions[i] + "\" 0 0 180 90 WS_CHILD|WS_CAPTION\n"
            "control 30 Edit \"\" 10 10 60 12 WS_TABSTOP\n");
    }
}

class NumberPage : public CPropertyPage {
public:
    explicit NumberPage(int index) : CPropertyPage(static_cast<UINT>(kFirstPage + index)) {}
    // A valid start value that differs from every typed one, so a 5 in the expected values means
    // nothing was stored.
    int m_value = 5;
    int inits = 0, applied = 0, resets = 0, spacesTaken = 0;

    // Space on the field is the page's own key: the field never sees it.
    BOOL PreTranslateMessage(MSG* message) override
    {
        // The comparison with the field's window limits this to a space typed there; other
        // messages take the base class's way. Returning TRUE marks the message as handled, so it
        // is not dispatched to the field.
        if (message->message == WM_KEYDOWN && message->wParam == 0x20 && message->hwnd == GetDlgItem(kValue)) {
            ++spacesTaken;
            return TRUE;
        }
        return CPropertyPage::PreTranslateMessage(message);
    }

protected:
    void DoDataExchange(CDataExchange* pDX) override
    {
        // The transfer comes before the range check, because DDV_MinMaxInt tests the number that
        // DDX_Text has just read. Both limits are allowed values: a case below applies 100.
        DDX_Text(pDX, kValue, m_value);
        DDV_MinMaxInt(pDX, m_value, 0, 100);
    }
    BOOL OnInitDialog() override
    {
        // Rises once per window made for the page, which is how a test sees that a page added
        // again got a new one.
        ++inits;
        return CPropertyPage::OnInitDialog();
    }
    BOOL OnApply() override
    {
        // Counted before the base class runs, so the number tells how often the sheet asked,
        // whatever the answer.
        ++applied;
        return CPropertyPage::OnApply();
    }
    void OnReset() override { ++resets; }
};

// Declared ahead because Step names the sheet while the sheet itself stores a list of steps.
struct TestSheet;
using Step = std::function<void(TestSheet&)>;

// A sheet that runs its steps one message after the other, so that what each step posts (a
// person's input) has run before the next step.
struct TestSheet : CPropertySheet {
    TestSheet() : CPropertySheet(u"Sheet") {}
    std::vector<Step> steps;
    std::size_t next = 0;
    NumberPage pages[3] = {NumberPage(0), NumberPage(1), NumberPage(2)};

    // Gives null while the page has no window, so a step chooses a tab before a later step types
    // on it.
    HWND Field(int page) { return pages[page].m_hWnd != nullptr ? pages[page].GetDlgItem(kValue) : nullptr; }
    void Type(int page, const char16_t* text) { ::SetWindowTextW(Field(page), text); }
    // Posted rather than sent: the step returns first, and the tab change runs when the loop takes
    // it from the queue.
    void Tab(int index) { ::PostMessageW(GetDlgItem(AFX_IDC_TAB_CONTROL), platform::dialogs::kTabChoose, static_cast<WPARAM>(index), 0); }
    void Press(int id) { ::PostMessageW(GetDlgItem(id), BM_CLICK, 0, 0); }

protected:
    BOOL OnInitDialog() override
    {
        const BOOL result = CPropertySheet::OnInitDialog();
        // Posted after the base class has set up the sheet, so the first step finds the tab
        // control and the buttons in place.
        PostMessage(kStep);
        return result;
    }
    BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override
    {
        if (message != kStep) return CPropertySheet::OnWndMsg(message, wParam, lParam, result);
        if (next < steps.size()) {
            // The index moves on before the step runs, and the next kStep is posted after it. With
            // Tab(1) as the step, the queue holds the tab choice and then kStep, so the following
            // step already finds page 1 shown.
            steps[next++](*this);
            PostMessage(kStep);
        } else {
            // This makes DoModal return IDCANCEL, which is why the cases that leave the sheet open
            // expect that result.
            Press(IDCANCEL);  // the end of the script, for a sheet still open
        }
        return TRUE;
    }
};

struct SheetCase {
    const char* what;
    // Pages beyond this number stay out of the sheet unless a step adds them, yet their counters
    // and values are still compared.
    int pagesAdded;
    std::vector<Step> steps;
    INT_PTR result;
    std::vector<int> applied;  // per page
    std::vector<int> values;   // the members after the sheet
    // Compared only when the sheet did not end with OK; the cases that do end with it carry -1
    // here.
    int activeAtEnd;
    friend void PrintTo(const SheetCase& c, std::ostream* os) { *os << c.what; }
};
class SheetRun : public testsupport::StateDirTest, public ::testing::WithParamInterface<SheetCase> {
protected:
    void SetUp() override { RegisterPages(); }
};

TEST_P(SheetRun, OkAppliesOnlyWhenEveryShownPageIsValid)
{
    const SheetCase& c = GetParam();
    TestSheet sheet;
    for (int i = 0; i < c.pagesAdded; ++i) sheet.AddPage(&sheet.pages[i]);
    sheet.steps = c.steps;
    // No case expects -2, so a script that stops before the added last step is noticed.
    int active = -2;
    // Added behind the case's own steps, so it reads the tab just before the sheet cancels itself.
    sheet.steps.push_back([&active](TestSheet& s) { active = s.GetActiveIndex(); });
    EXPECT_EQ(sheet.DoModal(), c.result);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(sheet.pages[i].applied, c.applied[i]) << "page " << i;
        EXPECT_EQ(sheet.pages[i].m_value, c.values[i]) << "page " << i;
    }
    // OK closes the sheet before the added step gets its turn, so there is no index to compare
    // then.
    if (c.result != IDOK) {
        EXPECT_EQ(active, c.activeAtEnd);
    }
}

const Step kOk = [](TestSheet& s) { s.Press(IDOK); };

// Leaving a page by its tab stores the field without applying the page. In the third case 42
// therefore reaches page 0's member, while 500 on page 1 fails the range check, leaves that member
// at 5 and stops OK, so all three applied counts stay 0. In the second case page 0 fails, and the
// 9 typed on page 1 is not stored either.
INSTANTIATE_TEST_SUITE_P(
    Dialogs, SheetRun,
    ::testing::Values(
        SheetCase{"ok applies the shown pages only", 3,
                  {[](TestSheet& s) { s.Type(0, u"42"); }, [](TestSheet& s) { s.Tab(1); }, [](TestSheet& s) { s.Type(1, u"7"); }, kOk},
                  IDOK, {1, 1, 0}, {42, 7, 5}, -1},
        SheetCase{"a bad field on a hidden page applies nothing and shows that page", 3,
                  {[](TestSheet& s) { s.Tab(1); }, [](TestSheet& s) { s.Type(1, u"9"); }, [](TestSheet& s) { s.Type(0, u"500"); }, kOk},
                  IDCANCEL, {0, 0, 0}, {5, 5, 5}, 0},
        SheetCase{"a bad field after a good page applies neither", 3,
                  {[](TestSheet& s) { s.Type(0, u"42"); }, [](TestSheet& s) { s.Tab(1); }, [](TestSheet& s) { s.Type(1, u"500"); }, kOk},
                  IDCANCEL, {0, 0, 0}, {42, 5, 5}, 1},
        SheetCase{"a bad field keeps its tab", 3,
                  {[](TestSheet& s) { s.Type(0, u"abc"); }, [](TestSheet& s) { s.Tab(2); }},
                  IDCANCEL, {0, 0, 0}, {5, 5, 5}, 0},
        SheetCase{"mended after a failure the next ok applies", 2,
                  {[](TestSheet& s) { s.Type(0, u"-1"); }, kOk, [](TestSheet& s) { s.Type(0, u"100"); }, kOk},
                  IDOK, {1, 0, 0}, {100, 5, 5}, -1},
        SheetCase{"a page added while shown is a new tab", 2,
                  {[](TestSheet& s) { s.AddPage(&s.pages[2]); }, [](TestSheet& s) { s.Tab(2); }, [](TestSheet& s) { s.Type(2, u"33"); }, kOk},
                  IDOK, {1, 0, 1}, {5, 5, 33}, -1},
        SheetCase{"the shown page removed gives way to its neighbour and is not applied", 3,
                  {[](TestSheet& s) { s.Tab(2); }, [](TestSheet& s) { s.Type(2, u"77"); }, [](TestSheet& s) { s.RemovePage(&s.pages[2]); }},
                  IDCANCEL, {0, 0, 0}, {5, 5, 5}, 1}),
    testsupport::CaseName{});

class SheetPages : public testsupport::StateDirTest {
protected:
    // Posting takes the key through the modal loop, where PreTranslateMessage sees it; a sent
    // message would go straight to the control.
    static void Key(HWND control, WPARAM key) { ::PostMessageW(control, WM_KEYDOWN, key, 0); }

    void SetUp() override { RegisterPages(); }
};

TEST_F(SheetPages, APageAddedAgainIsMadeAnewFromItsMembers)
{
    TestSheet sheet;
    for (auto& page : sheet.pages) sheet.AddPage(&page);
    std::u16string shownAgain;
    int tabs = 0;
    sheet.steps = {[](TestSheet& s) { s.Tab(2); },
                   [](TestSheet& s) { s.Type(2, u"61"); },
                   [&tabs](TestSheet& s) {
                       s.RemovePage(2);
                       // Read between removal and adding, when two of the three tabs are left.
                       tabs = s.GetTabControl()->GetItemCount();
                       s.AddPage(&s.pages[2]);
                   },
                   [](TestSheet& s) { s.Tab(2); },
                   [&shownAgain](TestSheet& s) {
                       char16_t text[16] = {};
                       ::GetWindowTextW(s.Field(2), text, 16);
                       shownAgain = text;
                   }};
    EXPECT_EQ(sheet.DoModal(), IDCANCEL);
    EXPECT_EQ(tabs, 2);
    // The typed 61 went with the removed window, and the new one was filled from m_value, which is
    // still 5.
    EXPECT_EQ(shownAgain, u"5");
    EXPECT_EQ(sheet.pages[2].inits, 2);
    EXPECT_EQ(sheet.pages[2].resets, 1);  // Cancel resets the pages that have a window
}

TEST_F(SheetPages, APageTakesItsKeysFirstAndEnterOnAFieldPressesTheSheetsOk)
{
    TestSheet sheet;
    sheet.AddPage(&sheet.pages[0]);
    sheet.steps = {[](TestSheet& s) {
                       s.Type(0, u"64");
                       Key(s.Field(0), 0x20);
                   },
                   [](TestSheet& s) { Key(s.Field(0), VK_RETURN); }};
    // No step presses OK, so only the Enter key can give this result; had it done nothing, the end
    // of the script would have given IDCANCEL.
    EXPECT_EQ(sheet.DoModal(), IDOK);
    EXPECT_EQ(sheet.pages[0].spacesTaken, 1);
    EXPECT_EQ(sheet.pages[0].applied, 1);
    EXPECT_EQ(sheet.pages[0].m_value, 64);
}

TEST_F(SheetPages, ApplyButtonFollowsModifiedPagesAndAppliesWithoutClosing)
{
    TestSheet sheet;
    sheet.AddPage(&sheet.pages[0]);
    sheet.AddPage(&sheet.pages[1]);
    // Each starts as the opposite of what is expected, so a step that never ran fails the test.
    BOOL enabledBefore = TRUE, enabledModified = FALSE, enabledAfter = TRUE;
    sheet.steps = {[&](TestSheet& s) {
                       enabledBefore = ::IsWindowEnabled(s.GetDlgItem(ID_APPLY_NOW));
                       s.Type(0, u"12");
                       s.pages[0].SetModified();
                       enabledModified = ::IsWindowEnabled(s.GetDlgItem(ID_APPLY_NOW));
                   },
                   [](TestSheet& s) { s.Press(ID_APPLY_NOW); },
                   [&](TestSheet& s) { enabledAfter = ::IsWindowEnabled(s.GetDlgItem(ID_APPLY_NOW)); }};
    EXPECT_EQ(sheet.DoModal(), IDCANCEL);
    EXPECT_FALSE(enabledBefore);
    EXPECT_TRUE(enabledModified);
    EXPECT_FALSE(enabledAfter);
    EXPECT_EQ(sheet.pages[0].applied, 1);
    // The sheet was cancelled in the end, yet the value taken over by Apply stays.
    EXPECT_EQ(sheet.pages[0].m_value, 12);
}

}  // namespace
