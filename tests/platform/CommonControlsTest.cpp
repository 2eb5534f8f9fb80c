/*
 * Drives one registered dialog holding a list view, two combo boxes and a tab control, and checks
 * what its procedure was told and what the controls held at the end. A test fills a Script, Run
 * hands its address to the modal dialog, and ControlsProc fills the controls, calls the script's
 * init hook, posts the inputs and last a click on Cancel. The Cancel command is therefore handled
 * after the inputs, and that is when the final state is copied into the Outcome. The tool tip test
 * instead opens a modeless dialog with a procedure of its own and sends its messages directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/CommonControls.h"
#include "platform/Dialog.h"
#include "platform/MessageBox.h"
#include "tests/support/CaseName.h"
#include "tests/support/TestStateDir.h"

namespace {

using namespace platform::dialogs;

constexpr WORD kDialog = 905;
// These numbers are repeated as plain digits in kTemplate, so the two must change together.
constexpr int kList = 20, kCombo = 21, kTabs = 22, kDropList = 23;

// Controls 1 and 2 are IDOK and IDCANCEL; ControlsProc ends each run by clicking 2. The two combo
// boxes differ in style only: CBS_DROPDOWN has an edit field to type in, CBS_DROPDOWNLIST has
// none.
const char* const kTemplate = R"(dialog "Controls" 0 0 240 160 WS_POPUP|WS_CAPTION
control 22 SysTabControl32 "" 2 2 236 120 WS_TABSTOP
control 20 SysListView32 "" 8 20 150 80 LVS_REPORT|LVS_SHOWSELALWAYS|WS_TABSTOP
control 21 ComboBox "" 160 20 70 60 CBS_DROPDOWN|WS_TABSTOP
control 23 ComboBox "" 160 40 70 60 CBS_DROPDOWNLIST|WS_TABSTOP
control 1 Button "OK" 130 140 50 14 BS_DEFPUSHBUTTON|WS_TABSTOP
control 2 Button "Cancel" 185 140 50 14 WS_TABSTOP
)";

// One message a person's input posts to a control.
struct Input {
    int control;
    UINT message;
    // The item or tab index for the click, check and choose messages, where -1 means no item; the
    // key for WM_KEYDOWN and the character for WM_CHAR.
    WPARAM wParam;
    // Carries kListControl or kListShift for a click with a key held; the default lets the other
    // inputs leave it out.
    LPARAM lParam = 0;
};

// What the dialog saw and held when it was cancelled.
struct Outcome {
    std::vector<UINT> notes;                      // WM_NOTIFY codes, in order
    std::vector<std::pair<int, WORD>> commands;   // WM_COMMAND: control, code
    int checkChanges = 0;                         // LVN_ITEMCHANGED that changed the state image
    // The first two are comma separated indexes as Indexes writes them, such as "0,2", and empty
    // when no item qualifies.
    std::string selected, checked, comboText;
    // -2 is neither an index nor the -1 for no selection, so a run that never reached Cancel can't
    // pass for one that found nothing selected.
    int comboSelection = -2, tab = -2;
};

// Input and result of one run. The dialog procedure keeps only its address, so it must live until
// the modal call returns.
struct Script {
    std::vector<Input> inputs;
    // Called once the controls are filled and before an input is posted; may be left empty.
    std::function<void(HWND)> init;
    bool refuseTabChange = false;
    Outcome outcome;
};

// Tests the items in ascending order and joins the indexes that pass: with items 0 and 2 kept the
// result is "0,2".
std::string Indexes(HWND list, const std::function<bool(int)>& keep)
{
    std::string text;
    for (int i = 0; i < ListView_GetItemCount(list); ++i) {
        if (!keep(i)) continue;
        if (!text.empty()) text += ",";
        text += std::to_string(i);
    }
    return text;
}

INT_PTR ControlsProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Only WM_INITDIALOG carries the Script's address, so it is kept here for the later messages,
    // separately for each thread.
    static thread_local Script* script = nullptr;
    if (message == WM_INITDIALOG) {
        // Set before the controls are touched, because filling them can send notifications back
        // into this procedure while it is still in WM_INITDIALOG.
        script = reinterpret_cast<Script*>(lParam);
        const HWND list = GetDlgItem(dialog, kList);
        ListView_SetExtendedListViewStyle(list, LVS_EX_CHECKBOXES);
        const char16_t* columns[] = {u"Printer", u"ID", u"Class"};
        for (int c = 0; c < 3; ++c) {
            // The mask names text and width only, so the other fields are not taken. The cast is
            // needed because the same structure also serves for reading text back.
            LVCOLUMNW column{LVCF_TEXT | LVCF_WIDTH, LVCFMT_LEFT, 50, const_cast<LPWSTR>(columns[c]), 0, c};
            ListView_InsertColumn(list, c, &column);
        }
        const char16_t* names[] = {u"Alpha", u"Beta", u"Gamma", u"Delta"};
        for (int i = 0; i < 4; ++i) {
            LVITEMW item{};
            item.mask = LVIF_TEXT;
            item.iItem = i;
            item.pszText = const_cast<LPWSTR>(names[i]);
            ListView_InsertItem(list, &item);
            // Subitem 1 gets the character '1' + i, so Alpha reads "1" and Beta, at index 1, reads
            // "2".
            ListView_SetItemText(list, i, 1, std::u16string(1, static_cast<char16_t>(u'1' + i)).c_str());
        }
        // Both combo boxes get the same order, which the expected results count on: A4 is 0,
        // Letter 1 and Legal 2.
        for (const char16_t* text : {u"A4", u"Letter", u"Legal"}) {
            SendDlgItemMessageW(dialog, kCombo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
            SendDlgItemMessageW(dialog, kDropList, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
        }
        for (int t = 0; t < 3; ++t) {
            const char16_t* captions[] = {u"Setup", u"Assignment", u"Advanced"};
            TCITEMW tab{TCIF_TEXT, 0, 0, const_cast<LPWSTR>(captions[t]), 0, -1, 0};
            TabCtrl_InsertItem(GetDlgItem(dialog, kTabs), t, &tab);
        }
        // Comes before the posting, so a control disabled or limited here is already so when the
        // first input arrives.
        if (script->init) script->init(dialog);
        // Posted rather than sent, so the inputs wait until initialisation has returned and are
        // then handled by the modal loop in this order.
        for (const Input& input : script->inputs) PostMessageW(GetDlgItem(dialog, input.control), input.message, input.wParam, input.lParam);
        // Queued last, so that its WM_COMMAND reads the controls after the inputs have taken
        // effect.
        PostMessageW(GetDlgItem(dialog, IDCANCEL), BM_CLICK, 0, 0);
        return TRUE;
    }
    // Before the first WM_INITDIALOG on this thread there is no Script to record into.
    if (script == nullptr) return FALSE;
    Outcome& out = script->outcome;
    if (message == WM_NOTIFY) {
        const auto* header = reinterpret_cast<const NMHDR*>(lParam);
        out.notes.push_back(header->code);
        if (header->code == LVN_ITEMCHANGED) {
            const auto* change = reinterpret_cast<const NMLISTVIEW*>(lParam);
            // The check box is held in the state image bits: unchecked is 0x1000 and checked
            // 0x2000, so a toggle leaves 0x3000 after the XOR. A change of selection or focus
            // alone leaves these bits equal and is not counted.
            if (((change->uNewState ^ change->uOldState) & LVIS_STATEIMAGEMASK) != 0) ++out.checkChanges;
        }
        // TRUE is the refusal, given only to TCN_SELCHANGING, the question asked before a tab
        // changes. The notification has already been recorded, so a refused change still counts as
        // asked.
        return header->code == TCN_SELCHANGING && script->refuseTabChange ? TRUE : FALSE;
    }
    if (message == WM_COMMAND) {
        const int id = LOWORD(static_cast<DWORD>(wParam));
        // The low word of wParam is the control's number and the high word its notification code.
        out.commands.emplace_back(id, HIWORD(static_cast<DWORD>(wParam)));
        // The controls must be read before EndDialog, since they are gone once DialogBoxParamW has
        // returned to the test.
        if (id == IDCANCEL) {
            const HWND list = GetDlgItem(dialog, kList);
            out.selected = Indexes(list, [list](int i) { return (ListView_GetItemState(list, i, LVIS_SELECTED) & LVIS_SELECTED) != 0; });
            out.checked = Indexes(list, [list](int i) { return ListView_GetCheckState(list, i) != FALSE; });
            char16_t text[64] = {};
            GetDlgItemTextW(dialog, kCombo, text, 64);
            // Each UTF-16 unit is narrowed to one char, which holds for the ASCII texts used in
            // these cases.
            out.comboText = std::string(text, text + std::char_traits<char16_t>::length(text));
            out.comboSelection = static_cast<int>(SendDlgItemMessageW(dialog, kCombo, CB_GETCURSEL, 0, 0));
            out.tab = TabCtrl_GetCurSel(GetDlgItem(dialog, kTabs));
            EndDialog(dialog, IDCANCEL);
        }
        return TRUE;
    }
    return FALSE;
}

class CommonControlsTest : public testsupport::StateDirTest {
protected:
    // Registers the template under a null module and kDialog, the same pair that the tests pass
    // when they open the dialog. A template that does not parse stops the test here with the
    // parser's message.
    void SetUp() override
    {
        std::string error;
        auto parsed = ParseDialogTemplate(kTemplate, error);
        ASSERT_TRUE(parsed) << error;
        RegisterDialogTemplate(nullptr, kDialog, *parsed);
    }
    // Blocks until ControlsProc has ended the dialog, so the Outcome is complete on return. A
    // result other than IDCANCEL, such as a dialog that failed to open, fails the test.
    static void Run(Script& script)
    {
        EXPECT_EQ(DialogBoxParamW(nullptr, MAKEINTRESOURCEW(kDialog), nullptr, &ControlsProc, reinterpret_cast<LPARAM>(&script)), IDCANCEL);
    }
    static int Count(const std::vector<UINT>& notes, UINT code) { return static_cast<int>(std::count(notes.begin(), notes.end(), code)); }
};

// ---- list view: a person's clicks, check box clicks and keys ----

struct ListCase {
    const char* what;
    std::vector<Input> inputs;
    bool disabled;
    // Written in the form of Indexes: ascending, separated by commas, without spaces.
    const char* selected;
    const char* checked;
    int checkChanges;
    int clicks;  // NM_CLICK
    // GoogleTest finds this by argument lookup and prints the case's words on failure instead of
    // the bytes of the structure.
    friend void PrintTo(const ListCase& c, std::ostream* os) { *os << c.what; }
};
class ListInput : public CommonControlsTest, public ::testing::WithParamInterface<ListCase> {};

// Posts the case's inputs and compares the end state as well as the number of reports, so a
// control that reaches the right state with surplus notifications fails too.
TEST_P(ListInput, ClicksSelectAndCheckAsAPersonWould)
{
    const ListCase& c = GetParam();
    Script script;
    script.inputs = c.inputs;
    // Posted messages still reach a disabled window, so the list itself has to refuse them.
    if (c.disabled) script.init = [](HWND dialog) { EnableWindow(GetDlgItem(dialog, kList), FALSE); };
    Run(script);
    EXPECT_EQ(script.outcome.selected, c.selected);
    EXPECT_EQ(script.outcome.checked, c.checked);
    EXPECT_EQ(script.outcome.checkChanges, c.checkChanges);
    EXPECT_EQ(Count(script.outcome.notes, NM_CLICK), c.clicks);
}

// Keys 0x20 and 0x28 are space and down. Checking 1, 3 and 1 again leaves only 3 checked after
// three changes, and selects nothing. In the uncheck case item 2 is checked first (one change),
// then 0 and 2 are selected with 2 focused; space follows the focused item and clears both, but 0
// was clear already, so only 2 reports and the total is two. Keys add no NM_CLICK, which is why
// the down key case counts one click.
INSTANTIATE_TEST_SUITE_P(
    Dialogs, ListInput,
    ::testing::Values(
        ListCase{"click selects one", {{kList, kListClick, 1}, {kList, kListClick, 2}}, false, "2", "", 0, 2},
        ListCase{"control click adds and removes", {{kList, kListClick, 0}, {kList, kListClick, 2, kListControl}, {kList, kListClick, 3, kListControl}, {kList, kListClick, 0, kListControl}}, false, "2,3", "", 0, 4},
        ListCase{"shift click selects a range", {{kList, kListClick, 1}, {kList, kListClick, 3, kListShift}}, false, "1,2,3", "", 0, 2},
        ListCase{"click on no item clears", {{kList, kListClick, 1}, {kList, kListClick, static_cast<WPARAM>(-1)}}, false, "", "", 0, 2},
        ListCase{"check box click toggles", {{kList, kListCheck, 1}, {kList, kListCheck, 3}, {kList, kListCheck, 1}}, false, "", "3", 3, 3},
        ListCase{"space checks all selected", {{kList, kListClick, 0}, {kList, kListClick, 2, kListControl}, {kList, WM_KEYDOWN, 0x20}}, false, "0,2", "0,2", 2, 2},
        ListCase{"space unchecks when the focused is checked", {{kList, kListCheck, 2}, {kList, kListClick, 0}, {kList, kListClick, 2, kListControl}, {kList, WM_KEYDOWN, 0x20}}, false, "0,2", "", 2, 3},
        ListCase{"down key moves the selection", {{kList, kListClick, 0}, {kList, WM_KEYDOWN, 0x28}, {kList, WM_KEYDOWN, 0x28}}, false, "2", "", 0, 1},
        ListCase{"disabled list refuses clicks and checks", {{kList, kListClick, 1}, {kList, kListCheck, 1}, {kList, WM_KEYDOWN, 0x20}}, true, "", "", 0, 0}),
    testsupport::CaseName{});

// Works wholly in the init hook, so the changes come from the program and not from posted input,
// yet their notifications are recorded in the same Outcome.
TEST_F(CommonControlsTest, ProgramChangesReportTheOldAndNewCheckButRefreshTheirItemsTexts)
{
    Script script;
    // Starts as "x" so that the later comparison with an empty text can't pass without the read.
    std::u16string second, missing = u"x";
    int countAfterDelete = 0;
    script.init = [&](HWND dialog) {
        const HWND list = GetDlgItem(dialog, kList);
        ListView_SetCheckState(list, 1, TRUE);
        ListView_SetCheckState(list, 1, TRUE);  // no change, no report
        // Index -1 addresses all items at once.
        ListView_SetItemState(list, -1, LVIS_SELECTED, LVIS_SELECTED);
        char16_t text[16] = {};
        ListView_GetItemText(list, 1, 1, text, 16);
        second = text;
        // There is no item 9. The buffer still holds "2" from the read before, so the call has to
        // empty it for the test to pass.
        ListView_GetItemText(list, 9, 0, text, 16);
        missing = text;
        // The items behind the deleted one move up and must take their check and selection along.
        ListView_DeleteItem(list, 0);
        countAfterDelete = ListView_GetItemCount(list);
    };
    Run(script);
    EXPECT_EQ(second, u"2");
    EXPECT_EQ(missing, u"");
    EXPECT_EQ(countAfterDelete, 3);
    // Only the first SetCheckState counts: the repeat changes nothing, and selecting leaves the
    // state image bits alone.
    EXPECT_EQ(script.outcome.checkChanges, 1);
    EXPECT_EQ(script.outcome.checked, "0");  // Beta moved up to index 0
    EXPECT_EQ(script.outcome.selected, "0,1,2");
}

// ---- combo boxes: choices and typing ----

struct ComboCase {
    const char* what;
    std::vector<Input> inputs;
    bool disabled;
    // 0 means that no CB_LIMITTEXT is sent.
    UINT limit;
    const char* text;
    // -1 stands for no selection, as CB_GETCURSEL reports it.
    int selection;
    int selChanges;
    int editChanges;
    friend void PrintTo(const ComboCase& c, std::ostream* os) { *os << c.what; }
};
class ComboInput : public CommonControlsTest, public ::testing::WithParamInterface<ComboCase> {};

// Checks the text, the selection and how often each kind of change was reported.
TEST_P(ComboInput, EditableComboTakesChoicesAndTyping)
{
    const ComboCase& c = GetParam();
    Script script;
    script.inputs = c.inputs;
    script.init = [&c](HWND dialog) {
        if (c.disabled) EnableWindow(GetDlgItem(dialog, kCombo), FALSE);
        if (c.limit != 0) SendDlgItemMessageW(dialog, kCombo, CB_LIMITTEXT, c.limit, 0);
    };
    Run(script);
    EXPECT_EQ(script.outcome.comboText, c.text);
    EXPECT_EQ(script.outcome.comboSelection, c.selection);
    int sel = 0, edit = 0;
    for (const auto& [id, code] : script.outcome.commands) {
        // The list of commands also holds the closing Cancel, so only those of the editable combo
        // box are counted.
        if (id != kCombo) continue;
        sel += code == CBN_SELCHANGE ? 1 : 0;
        edit += code == CBN_EDITCHANGE ? 1 : 0;
    }
    EXPECT_EQ(sel, c.selChanges);
    EXPECT_EQ(edit, c.editChanges);
}

// Choosing 0 and typing x gives "A4x", which is no longer the chosen entry, so the selection falls
// to -1. Typing a, b and backspace makes three edit reports and leaves "a". With a limit of 2 the
// third character is dropped without a report. Index 7 lies beyond the three entries and changes
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Dialogs, ComboInput,
    ::testing::Values(
        ComboCase{"choice puts its text", {{kCombo, kComboChoose, 1}}, false, 0, "Letter", 1, 1, 0},
        ComboCase{"typing after a choice edits and unselects", {{kCombo, kComboChoose, 0}, {kCombo, WM_CHAR, u'x'}}, false, 0, "A4x", -1, 1, 1},
        ComboCase{"backspace edits", {{kCombo, WM_CHAR, u'a'}, {kCombo, WM_CHAR, u'b'}, {kCombo, WM_CHAR, VK_BACK}}, false, 0, "a", -1, 0, 3},
        ComboCase{"limit stops typing", {{kCombo, WM_CHAR, u'a'}, {kCombo, WM_CHAR, u'b'}, {kCombo, WM_CHAR, u'c'}}, false, 2, "ab", -1, 0, 2},
        ComboCase{"choice out of range is nothing", {{kCombo, kComboChoose, 7}}, false, 0, "", -1, 0, 0},
        ComboCase{"disabled refuses typing and choice", {{kCombo, WM_CHAR, u'a'}, {kCombo, kComboChoose, 1}}, true, 0, "", -1, 0, 0}),
    testsupport::CaseName{});

// Uses SendMessageW inside the init hook, so each effect can be read back on the next line.
TEST_F(CommonControlsTest, DropDownListShowsItsSelectionAndIgnoresTyping)
{
    Script script;
    std::u16string shown, typed;
    LRESULT exact = 0, prefix = 0;
    script.init = [&](HWND dialog) {
        const HWND list = GetDlgItem(dialog, kDropList);
        SendMessageW(list, CB_SETCURSEL, 2, 0);
        char16_t text[16] = {};
        GetWindowTextW(list, text, 16);
        shown = text;
        SendMessageW(list, WM_CHAR, u'z', 0);
        GetWindowTextW(list, text, 16);
        typed = text;
        // Starting at -1 searches from the first entry. "letter" must find "Letter" at 1, so the
        // whole text counts but its case does not.
        exact = SendMessageW(list, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(u"letter"));
        // "Le" begins both Letter and Legal; the search from the top meets Letter first, hence 1,
        // although Legal was selected.
        prefix = SendMessageW(list, CB_SELECTSTRING, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(u"Le"));
    };
    Run(script);
    EXPECT_EQ(shown, u"Legal");
    EXPECT_EQ(typed, u"Legal");
    EXPECT_EQ(exact, 1);
    EXPECT_EQ(prefix, 1);
}

// ---- tab control ----

struct TabCase {
    const char* what;
    // Tab indexes, chosen one after the other.
    std::vector<WPARAM> chosen;
    bool refuse;
    bool disabled;
    int tab;
    // How often TCN_SELCHANGING asked and how often TCN_SELCHANGE reported.
    int changing, changed;
    friend void PrintTo(const TabCase& c, std::ostream* os) { *os << c.what; }
};
class TabInput : public CommonControlsTest, public ::testing::WithParamInterface<TabCase> {};

// A change takes two steps: the owner is asked first and told only if it did not refuse, so the
// two counts differ exactly when a change is refused.
TEST_P(TabInput, ChoosingATabAsksThenReports)
{
    const TabCase& c = GetParam();
    Script script;
    for (WPARAM tab : c.chosen) script.inputs.push_back({kTabs, kTabChoose, tab});
    script.refuseTabChange = c.refuse;
    if (c.disabled) script.init = [](HWND dialog) { EnableWindow(GetDlgItem(dialog, kTabs), FALSE); };
    Run(script);
    EXPECT_EQ(script.outcome.tab, c.tab);
    EXPECT_EQ(Count(script.outcome.notes, TCN_SELCHANGING), c.changing);
    EXPECT_EQ(Count(script.outcome.notes, TCN_SELCHANGE), c.changed);
}

// Tab 0 is shown at the start. Choosing 2 and then 1 asks and reports twice; the refused choice
// asks once, reports nothing and stays on 0. Choosing the shown tab, an index past the three tabs
// or a disabled control does not even ask.
INSTANTIATE_TEST_SUITE_P(Dialogs, TabInput,
                         ::testing::Values(TabCase{"two changes", {2, 1}, false, false, 1, 2, 2},
                                           TabCase{"the shown tab again is nothing", {0}, false, false, 0, 0, 0},
                                           TabCase{"refused change keeps the tab", {2}, true, false, 0, 1, 0},
                                           TabCase{"out of range is nothing", {5}, false, false, 0, 0, 0},
                                           TabCase{"disabled refuses", {2}, false, true, 0, 0, 0}),
                         testsupport::CaseName{});

// ---- tool tips ----

INT_PTR TipOwnerProc(HWND dialog, UINT message, WPARAM, LPARAM lParam)
{
    // The tip sends this to the window named in the tool's entry when the text was left to be
    // asked for.
    if (message == WM_NOTIFY && reinterpret_cast<const NMHDR*>(lParam)->code == TTN_NEEDTEXTW) {
        auto* need = reinterpret_cast<NMTTDISPINFOW*>(lParam);
        char16_t text[64] = {};
        // Read at the moment of asking, so the answer follows the combo box's current text.
        GetDlgItemTextW(dialog, kCombo, text, 64);
        std::u16string answer = u"now: ";
        answer += text;
        std::copy(answer.begin(), answer.end(), need->szText);
        return TRUE;
    }
    return message == WM_INITDIALOG ? TRUE : FALSE;
}

// Compares a tool with a fixed text to one whose text the owner supplies. No message loop runs
// here; what the test needs is sent directly.
TEST_F(CommonControlsTest, ToolTipTextsAreFixedOrAskedOfTheOwnerWhenThePointerRests)
{
    const HWND dialog = CreateDialogParamW(nullptr, MAKEINTRESOURCEW(kDialog), nullptr, &TipOwnerProc, 0);
    ASSERT_NE(dialog, nullptr);
    const HWND tip = CreateWindowExW(0, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP, 0, 0, 0, 0, dialog, nullptr, nullptr, nullptr);
    ASSERT_NE(tip, nullptr);
    const HWND combo = GetDlgItem(dialog, kCombo), list = GetDlgItem(dialog, kList);
    // With TTF_IDISHWND the tool's identifier is the control's window handle, which is how
    // ToolTipOf can be asked by control.
    TTTOOLINFOW fixed{sizeof(TTTOOLINFOW), TTF_IDISHWND, dialog, reinterpret_cast<UINT_PTR>(list), {}, nullptr, const_cast<LPWSTR>(u"the printers"), 0};
    // LPSTR_TEXTCALLBACKW in place of a text makes the tip ask the dialog for it.
    TTTOOLINFOW asked{sizeof(TTTOOLINFOW), TTF_IDISHWND, dialog, reinterpret_cast<UINT_PTR>(combo), {}, nullptr, LPSTR_TEXTCALLBACKW, 0};
    EXPECT_TRUE(SendMessageW(tip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&fixed)));
    EXPECT_TRUE(SendMessageW(tip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&asked)));
    // The same tool a second time is refused.
    EXPECT_FALSE(SendMessageW(tip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&asked)));
    // Set after the tool was added, so the text expected below can only come from asking later.
    SetWindowTextW(combo, u"A very long printer name");

    std::u16string text;
    EXPECT_EQ(ToolTipOf(list, text), tip);
    EXPECT_EQ(text, u"the printers");
    EXPECT_EQ(ToolTipOf(combo, text), tip);
    // The tool is known, but its owner has not been asked yet, so the text is empty.
    EXPECT_EQ(text, u"");
    // Stands in for the pointer resting on the control and makes the tip ask TipOwnerProc.
    SendMessageW(tip, kToolTipAsk, reinterpret_cast<WPARAM>(combo), 0);
    ToolTipOf(combo, text);
    EXPECT_EQ(text, u"now: A very long printer name");
    SendMessageW(tip, TTM_ACTIVATE, FALSE, 0);
    // A deactivated tip keeps its tools but counts as showing none.
    EXPECT_EQ(ToolTipOf(list, text), nullptr);
    // The tip is owned by the dialog and would be destroyed with it, so it goes first.
    DestroyWindow(tip);
    DestroyWindow(dialog);
}

}  // namespace
