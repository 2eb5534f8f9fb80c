/*
 * Drives the dialog layer from a text template to a closed dialog: the template is parsed,
 * registered under one number, opened modally or modelessly, and fed by posted or sent messages.
 * Many of the modal tests hand a record through the init parameter; the shared procedure keeps its
 * address, runs the test's hook, posts the scripted keys and logs commands until OK or Cancel ends
 * the loop, and the test then reads the record. Input is queued during WM_INITDIALOG because
 * DialogBoxParamW blocks the test until the dialog ends. The modeless tests send instead and look
 * at the live controls.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Dialog.h"
#include "platform/MessageBox.h"
#include "platform/Resources.h"
#include "platform/Text.h"
#include "tests/support/CaseName.h"
#include "tests/support/TestStateDir.h"

namespace {

using platform::dialogs::ParseDialogTemplate;

// UnknownTemplateFails uses the number after this one, 901, and needs it to stay unregistered.
constexpr WORD kDialog = 900;

// A dialog with one of each control kind the dialogs use.
const char* const kTemplate = R"(# test dialog
dialog "Probe" 0 0 200 120 WS_POPUP|WS_CAPTION
control 10 Static "Name:" 5 5 40 8
control 11 Edit "" 50 5 100 12 WS_TABSTOP
control 12 Button "Keep" 5 20 60 10 BS_AUTOCHECKBOX|WS_TABSTOP
control 13 Button "Red" 5 35 60 10 BS_AUTORADIOBUTTON|WS_GROUP|WS_TABSTOP
control 14 Button "Green" 5 45 60 10 BS_AUTORADIOBUTTON
control 15 Button "Square" 5 60 60 10 BS_AUTORADIOBUTTON|WS_GROUP
control 16 Button "Round" 5 70 60 10 BS_AUTORADIOBUTTON
control 1 Button "OK" 100 100 40 14 BS_DEFPUSHBUTTON|WS_TABSTOP|WS_GROUP
control 2 Button "Cancel" 150 100 40 14 WS_TABSTOP
control 17 ComboBox "" 100 5 80 60 CBS_DROPDOWNLIST
)";

// The assertion leaves only this function when parsing fails, so nothing is registered; since it
// is called from SetUp, gtest then skips the test body.
void RegisterProbe()
{
    std::string error;
    auto parsed = ParseDialogTemplate(kTemplate, error);
    ASSERT_TRUE(parsed) << error;
    platform::dialogs::RegisterDialogTemplate(nullptr, kDialog, *parsed);
}

// Reads at most 255 characters and a terminator. The zeroed buffer turns a failed read into an
// empty string.
std::u16string Text(HWND dialog, int id)
{
    char16_t buffer[256] = {};
    GetDlgItemTextW(dialog, id, buffer, 256);
    return buffer;
}

struct ParseCase {
    const char* what;
    const char* text;
    bool ok;
    // Looked for only when ok is false, so the accepted cases leave it empty. A part of the
    // message is enough, which leaves the rest of the wording free.
    const char* errorPart;
    friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.what; }
};
class TemplateParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(TemplateParse, AcceptsTheTextFormOrSaysWhichLineIsWrong)
{
    std::string error;
    const auto parsed = ParseDialogTemplate(GetParam().text, error);
    // The parser's own message is streamed, so an unexpected refusal of a good template shows its
    // reason.
    EXPECT_EQ(parsed.has_value(), GetParam().ok) << error;
    if (!GetParam().ok) {
        EXPECT_NE(error.find(GetParam().errorPart), std::string::npos) << error;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Dialogs, TemplateParse,
    ::testing::Values(
        ParseCase{"whole template", kTemplate, true, ""},
        ParseCase{"escaped quote in a text", "dialog \"say \\\"hi\\\"\" 0 0 10 10\n", true, ""},
        ParseCase{"no dialog line", "control 1 Button \"OK\" 0 0 1 1\n", false, "line 1"},
        ParseCase{"unknown style", "dialog \"x\" 0 0 10 10 WS_FANCY\n", false, "unknown style WS_FANCY"},
        ParseCase{"unclosed text", "dialog \"x 0 0 10 10\n", false, "closing quote"},
        ParseCase{"place too short", "dialog \"x\" 0 0 10 10\ncontrol 1 Button \"OK\" 0 0 1\n", false, "line 2"},
        ParseCase{"number out of range", "dialog \"x\" 0 0 99999 10\n", false, "four numbers"},
        ParseCase{"two dialogs", "dialog \"x\" 0 0 1 1\ndialog \"y\" 0 0 1 1\n", false, "second dialog"}),
    testsupport::CaseName{});

// What the dialog procedure of a driven dialog saw.
struct Seen {
    std::vector<std::pair<int, WORD>> commands;  // control id, notification
    std::u16string textAtOk;
    // Stays null when no command arrives at all.
    HWND focusAtFirstCommand = nullptr;
    // script[i] and values[i] make up one message, so both lists must grow together.
    std::vector<UINT> script;  // messages (WM_CHAR, WM_KEYDOWN) for the edit posted at WM_INITDIALOG
    std::vector<WPARAM> values;
    // Runs before the script is posted, so styles, limits and disabled states are in place when
    // the keys arrive.
    std::function<void(HWND)> init;
    // Called for Cancel as well as OK, just before EndDialog, while the controls can still be
    // asked.
    std::function<void(HWND)> onOk;
};

// WM_COMMAND carries no user pointer, so the record given at WM_INITDIALOG is kept in a static,
// one per thread. Until the first WM_INITDIALOG on a thread it is null, and commands are then left
// unhandled.
INT_PTR CALLBACK_Probe(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    static thread_local Seen* seen = nullptr;
    if (message == WM_INITDIALOG) {
        seen = reinterpret_cast<Seen*>(lParam);
        if (seen->init) seen->init(dialog);
        // The keys are posted so that they pass through the dialog's message loop, where Enter and
        // Escape turn into commands. Sent straight to the edit they would bypass that step.
        for (std::size_t i = 0; i < seen->script.size(); ++i) {
            PostMessageW(GetDlgItem(dialog, 11), seen->script[i], seen->values[i], 0);
        }
        // TRUE lets the dialog manager set the initial focus itself, which the focus test depends
        // on.
        return TRUE;
    }
    if (message == WM_COMMAND && seen != nullptr) {
        const int id = LOWORD(static_cast<DWORD>(wParam));
        // Has to come before the entry is added, as the list is never empty afterwards.
        if (seen->commands.empty()) seen->focusAtFirstCommand = GetFocus();
        seen->commands.emplace_back(id, HIWORD(static_cast<DWORD>(wParam)));
        if (id == IDOK || id == IDCANCEL) {
            // The text is taken before the dialog is told to end, because the test can no longer
            // reach the edit once Run returns.
            seen->textAtOk = Text(dialog, 11);
            if (seen->onOk) seen->onOk(dialog);
            EndDialog(dialog, id);
        }
        return TRUE;
    }
    return FALSE;
}

class DialogTest : public testsupport::StateDirTest {
protected:
    void SetUp() override { RegisterProbe(); }
    // Blocks until the procedure calls EndDialog, then gives back the id of the button that closed
    // the dialog. The record lives in the calling test and so outlasts the dialog.
    INT_PTR Run(Seen& seen) { return DialogBoxParamW(nullptr, MAKEINTRESOURCEW(kDialog), nullptr, &CALLBACK_Probe, reinterpret_cast<LPARAM>(&seen)); }
};

struct EditCase {
    const char* what;
    // Added to the style the template gave the edit, so 0 changes nothing.
    DWORD addStyle;
    // With 0 no limit message is sent and the edit keeps its default limit.
    UINT limit;
    bool disabled;
    std::u16string typed;  // VK_BACK stands for a backspace
    std::u16string expected;
    // How many EN_MAXTEXT notifications the refused characters must produce.
    int maxTextNotes;
    friend void PrintTo(const EditCase& c, std::ostream* os) { *os << c.what; }
};
class EditInput : public DialogTest, public ::testing::WithParamInterface<EditCase> {};

TEST_P(EditInput, TypedCharactersFollowStyleLimitAndEnabledState)
{
    const EditCase& c = GetParam();
    Seen seen;
    seen.init = [&c](HWND dialog) {
        const HWND edit = GetDlgItem(dialog, 11);
        SetWindowLongPtrW(edit, GWL_STYLE, GetWindowLongPtrW(edit, GWL_STYLE) | static_cast<LONG_PTR>(c.addStyle));
        if (c.limit != 0) SendMessageW(edit, EM_LIMITTEXT, c.limit, 0);
        if (c.disabled) EnableWindow(edit, FALSE);
    };
    for (char16_t ch : c.typed) {
        seen.script.push_back(WM_CHAR);
        seen.values.push_back(ch);
    }
    // Enter follows the text in the same queue and presses the default button OK. Without it the
    // loop would never end and Run would not return.
    seen.script.push_back(WM_KEYDOWN);
    seen.values.push_back(VK_RETURN);
    EXPECT_EQ(Run(seen), IDOK);
    EXPECT_EQ(seen.textAtOk, c.expected);
    int maxText = 0;
    // Counts only the edit's limit notifications; other codes from the edit are free to appear in
    // the log.
    for (const auto& [id, code] : seen.commands) maxText += id == 11 && code == EN_MAXTEXT ? 1 : 0;
    EXPECT_EQ(maxText, c.maxTextNotes);
}

// In the limit case eighteen digits are typed against a limit of fourteen: the first fourteen
// stay, and the remaining four bring one notification each. "ab", a backspace and "c" leave "ac".
// The disabled case still expects OK, so the final Enter must reach the dialog although the edit
// refuses the letters before it.
INSTANTIATE_TEST_SUITE_P(
    Dialogs, EditInput,
    ::testing::Values(EditCase{"plain text", 0, 0, false, u"abc", u"abc", 0},
                      EditCase{"backspace removes the last", 0, 0, false, u"ab\bc", u"ac", 0},
                      EditCase{"backspace on empty", 0, 0, false, u"\b\bx", u"x", 0},
                      EditCase{"limit stops at fourteen", 0, 14, false, u"123456789012345678", u"12345678901234", 4},
                      EditCase{"number style refuses letters", ES_NUMBER, 0, false, u"1a2-3", u"123", 0},
                      EditCase{"password keeps the text", ES_PASSWORD, 0, false, u"s3cret", u"s3cret", 0},
                      EditCase{"disabled refuses input", 0, 0, true, u"abc", u"", 0},
                      EditCase{"read-only refuses input", ES_READONLY, 0, false, u"abc", u"", 0}),
    testsupport::CaseName{});

struct ClickCase {
    const char* what;
    std::vector<int> clicks;
    // Switched off before any click is handled; a click on one of these must not reach the
    // procedure.
    std::vector<int> disabled;
    friend void PrintTo(const ClickCase& c, std::ostream* os) { *os << c.what; }
};
class ButtonClicks : public DialogTest, public ::testing::WithParamInterface<ClickCase> {};

TEST_P(ButtonClicks, CheckBoxesToggleAndRadioButtonsStayInTheirGroup)
{
    const ClickCase& c = GetParam();
    Seen seen;
    seen.init = [&](HWND dialog) {
        for (int id : c.disabled) EnableWindow(GetDlgItem(dialog, id), FALSE);
        for (int id : c.clicks) PostMessageW(GetDlgItem(dialog, id), BM_CLICK, 0, 0);
        // Cancel is posted last. Posted messages keep their order, so the earlier clicks are all
        // reported before this one ends the dialog.
        PostMessageW(GetDlgItem(dialog, IDCANCEL), BM_CLICK, 0, 0);
    };
    // The procedure ends the dialog at Cancel; the check states are read from the commands' order.
    EXPECT_EQ(Run(seen), IDCANCEL);
    std::vector<int> clicked;
    for (const auto& [id, code] : seen.commands) {
        if (code == BN_CLICKED && id != IDCANCEL) clicked.push_back(id);
    }
    std::vector<int> expectedClicked;
    // The expected list is the clicks less those on disabled buttons, with order and repeats kept:
    // clicks 12, 13 with 12 disabled leave 13, while 12, 12 stays two entries.
    for (int id : c.clicks) {
        if (std::find(c.disabled.begin(), c.disabled.end(), id) == c.disabled.end()) expectedClicked.push_back(id);
    }
    EXPECT_EQ(clicked, expectedClicked);
}

INSTANTIATE_TEST_SUITE_P(Dialogs, ButtonClicks,
                         ::testing::Values(ClickCase{"check box twice", {12, 12}, {}},
                                           ClickCase{"radio in each group", {13, 16}, {}},
                                           ClickCase{"disabled button reports nothing", {12, 13}, {12}}),
                         testsupport::CaseName{});

// Check states need the dialog alive, so a modeless dialog is driven here by sending.
struct StateCase {
    const char* what;
    std::vector<int> clicks;
    std::vector<int> disabled;
    // In rising order of id, since the test gathers the checked buttons by scanning upwards.
    std::vector<int> checkedAfter;
    friend void PrintTo(const StateCase& c, std::ostream* os) { *os << c.what; }
};
class ButtonStates : public DialogTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(ButtonStates, ChecksAfterClicks)
{
    const StateCase& c = GetParam();
    // With no procedure of its own, the dialog's built-in handling alone has to keep the check
    // marks right.
    const HWND dialog = CreateDialogParamW(nullptr, MAKEINTRESOURCEW(kDialog), nullptr, nullptr, 0);
    ASSERT_NE(dialog, nullptr);
    for (int id : c.disabled) EnableWindow(GetDlgItem(dialog, id), FALSE);
    // A sent click is finished when the call returns, so no message loop is needed before the
    // states are read.
    for (int id : c.clicks) SendMessageW(GetDlgItem(dialog, id), BM_CLICK, 0, 0);
    std::vector<int> checked;
    // 12 is the check box, 13 and 14 the first radio group, 15 and 16 the second.
    for (int id = 12; id <= 16; ++id) {
        if (IsDlgButtonChecked(dialog, id) == BST_CHECKED) checked.push_back(id);
    }
    EXPECT_EQ(checked, c.checkedAfter);
    DestroyWindow(dialog);
    // Once the dialog is destroyed its old handle must no longer lead to a control.
    EXPECT_EQ(GetDlgItem(dialog, 12), nullptr);
}

// WS_GROUP on 13 and on 15 begins a group that runs up to the next control with that style.
// Clicking 14, 15, 16 therefore leaves 14 checked in the first group, while 16 takes the mark from
// 15 in the second.
INSTANTIATE_TEST_SUITE_P(
    Dialogs, ButtonStates,
    ::testing::Values(StateCase{"check box on", {12}, {}, {12}}, StateCase{"check box on and off", {12, 12}, {}, {}},
                      StateCase{"radio moves within its group", {13, 14}, {}, {14}},
                      StateCase{"groups are apart", {14, 15, 16}, {}, {14, 16}},
                      StateCase{"disabled check box stays", {12}, {12}, {}},
                      StateCase{"disabled radio keeps the group", {13, 14}, {14}, {13}}),
    testsupport::CaseName{});

struct ComboCase {
    const char* what;
    std::vector<int> chosen;  // the person's choices, in order
    bool disabled;
    // Also used as an index into the three item names, so it has to stay between 0 and 2.
    int selectionAfter;
    int notes;  // CBN_SELCHANGE reports
    friend void PrintTo(const ComboCase& c, std::ostream* os) { *os << c.what; }
};
class ComboChoice : public DialogTest, public ::testing::WithParamInterface<ComboCase> {};

TEST_P(ComboChoice, APersonsChoiceSelectsAndReportsWhileTheProgramsSelectionDoesNot)
{
    const ComboCase& c = GetParam();
    Seen seen;
    seen.init = [&c](HWND dialog) {
        const HWND combo = GetDlgItem(dialog, 17);
        for (const char16_t* item : {u"Letter", u"A4", u"Legal"}) SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item));
        // The program's own selection, A4 at index 1. It must not raise CBN_SELCHANGE, which is
        // why the first case expects no notes.
        SendMessageW(combo, CB_SETCURSEL, 1, 0);
        if (c.disabled) EnableWindow(combo, FALSE);
        // Posted after the combo box may have been disabled, so a refused choice leaves index 1
        // selected.
        for (int index : c.chosen) PostMessageW(combo, platform::dialogs::kComboChoose, static_cast<WPARAM>(index), 0);
        PostMessageW(GetDlgItem(dialog, IDOK), BM_CLICK, 0, 0);
    };
    // Differs from CB_ERR, which is -1, so a hook that never ran can be told from a combo box
    // without a selection.
    int selection = -2;
    std::u16string text;
    seen.onOk = [&](HWND dialog) {
        selection = static_cast<int>(SendDlgItemMessageW(dialog, 17, CB_GETCURSEL, 0, 0));
        char16_t buffer[32] = {};
        // Without a selection there is no entry to fetch. The longest item has six characters and
        // fits the buffer with room to spare.
        if (selection >= 0) SendDlgItemMessageW(dialog, 17, CB_GETLBTEXT, static_cast<WPARAM>(selection), reinterpret_cast<LPARAM>(buffer));
        text = buffer;
    };
    EXPECT_EQ(Run(seen), IDOK);
    EXPECT_EQ(selection, c.selectionAfter);
    int notes = 0;
    for (const auto& [id, code] : seen.commands) notes += id == 17 && code == CBN_SELCHANGE ? 1 : 0;
    EXPECT_EQ(notes, c.notes);
    // Must list the items in the order in which the init hook added them.
    const char16_t* names[] = {u"Letter", u"A4", u"Legal"};
    EXPECT_EQ(text, names[c.selectionAfter]);
}

// Choosing 2 and then 0 gives two reports and ends on the first item. Index 5 lies beyond the
// three items, so it neither moves the selection nor reports.
INSTANTIATE_TEST_SUITE_P(Dialogs, ComboChoice,
                         ::testing::Values(ComboCase{"set by the program only", {}, false, 1, 0},
                                           ComboCase{"two choices", {2, 0}, false, 0, 2},
                                           ComboCase{"beyond the list", {5}, false, 1, 0},
                                           ComboCase{"disabled refuses", {2}, true, 1, 0}),
                         testsupport::CaseName{});

TEST_F(DialogTest, InitDialogFocusesTheFirstTabStopAndEscapeCancels)
{
    Seen seen;
    HWND edit = nullptr;
    seen.init = [&](HWND dialog) {
        edit = GetDlgItem(dialog, 11);
        PostMessageW(edit, WM_KEYDOWN, VK_ESCAPE, 0);
    };
    EXPECT_EQ(Run(seen), IDCANCEL);
    // Control 10 is a label without WS_TABSTOP, so the edit, 11, is the first tab stop.
    EXPECT_EQ(seen.focusAtFirstCommand, edit);
    // Exactly one command: setting the initial focus must not have logged a notification of its
    // own.
    ASSERT_EQ(seen.commands.size(), 1u);
    EXPECT_EQ(seen.commands.back().first, IDCANCEL);
}

// A dialog opened from the loop of another, closed from a thread of its own by a posted command.
TEST_F(DialogTest, NestedModalLoopsEndInnerFirstAndAPostFromAnotherThreadCloses)
{
    struct Outer {
        static INT_PTR Proc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
        {
            static thread_local std::vector<INT_PTR>* results = nullptr;
            if (message == WM_INITDIALOG) {
                results = reinterpret_cast<std::vector<INT_PTR>*>(lParam);
                // Opening the inner dialog waits for this posted message, so the outer one has
                // finished its initialisation and its own loop is running.
                PostMessageW(dialog, WM_APP, 0, 0);
                return TRUE;
            }
            if (message == WM_APP) {
                // The inner dialog runs its own loop here; the outer one waits beneath it.
                const INT_PTR inner = DialogBoxParamW(nullptr, MAKEINTRESOURCEW(kDialog), dialog, &Inner, 0);
                results->push_back(inner);
                // A modal dialog disables its owner while it runs; the 1 shows that the owner was
                // enabled again by the time the inner call returned.
                results->push_back(IsWindowEnabled(dialog) ? 1 : 0);
                // The join waits only for the posting. The command itself is handled by the outer
                // loop after this procedure returns.
                std::thread([dialog] { PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0); }).join();
                return TRUE;
            }
            if (message == WM_COMMAND && LOWORD(static_cast<DWORD>(wParam)) == IDCANCEL) {
                // 77 here and 55 in the inner dialog are no button ids, so the results can only
                // come from these EndDialog calls.
                EndDialog(dialog, 77);
                return TRUE;
            }
            return FALSE;
        }
        static INT_PTR Inner(HWND dialog, UINT message, WPARAM wParam, LPARAM)
        {
            if (message == WM_INITDIALOG) {
                const HWND ok = GetDlgItem(dialog, IDOK);
                // The click is already queued before the inner loop starts and must still be
                // waiting for it.
                std::thread([ok] { PostMessageW(ok, BM_CLICK, 0, 0); }).join();
                return TRUE;
            }
            if (message == WM_COMMAND && LOWORD(static_cast<DWORD>(wParam)) == IDOK) {
                EndDialog(dialog, 55);
                return TRUE;
            }
            return FALSE;
        }
    };
    std::vector<INT_PTR> results;
    EXPECT_EQ(DialogBoxParamW(nullptr, MAKEINTRESOURCEW(kDialog), nullptr, &Outer::Proc, reinterpret_cast<LPARAM>(&results)), 77);
    EXPECT_EQ(results, (std::vector<INT_PTR>{55, 1}));
}

TEST_F(DialogTest, EndDialogFromAnotherThreadEndsTheLoop)
{
    struct Proc {
        static INT_PTR Run(HWND dialog, UINT message, WPARAM, LPARAM)
        {
            if (message == WM_INITDIALOG) {
                // The thread is not waited for, so EndDialog may run before the loop begins or
                // while it sleeps waiting for a message. Both have to end it.
                std::thread([dialog] { EndDialog(dialog, 9); }).detach();
                return TRUE;
            }
            return FALSE;
        }
    };
    EXPECT_EQ(DialogBoxParamW(nullptr, MAKEINTRESOURCEW(kDialog), nullptr, &Proc::Run, 0), 9);
}

TEST_F(DialogTest, QuitInsideTheLoopEndsItAndReachesTheOuterLoop)
{
    struct Proc {
        static INT_PTR Run(HWND, UINT message, WPARAM, LPARAM)
        {
            if (message == WM_INITDIALOG) PostQuitMessage(3);
            return message == WM_INITDIALOG ? TRUE : FALSE;
        }
    };
    // The result is 0 because the quit, not EndDialog, ended the dialog.
    EXPECT_EQ(DialogBoxParamW(nullptr, MAKEINTRESOURCEW(kDialog), nullptr, &Proc::Run, 0), 0);
    MSG msg{};
    // The dialog's loop must pass the quit on with its exit code, or this call would wait for a
    // message that never comes. It also takes the quit out of the queue.
    EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), FALSE);
    EXPECT_EQ(msg.wParam, 3u);
}

TEST_F(DialogTest, UnknownTemplateFails)
{
    EXPECT_EQ(DialogBoxParamW(nullptr, MAKEINTRESOURCEW(kDialog + 1), nullptr, nullptr, 0), -1);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
}

TEST_F(DialogTest, ViewsNeverCarryAPasswordAndFollowVisibility)
{
    const HWND dialog = CreateDialogParamW(nullptr, MAKEINTRESOURCEW(kDialog), nullptr, nullptr, 0);
    ASSERT_NE(dialog, nullptr);
    const HWND edit = GetDlgItem(dialog, 11);
    SetWindowLongPtrW(edit, GWL_STYLE, GetWindowLongPtrW(edit, GWL_STYLE) | ES_PASSWORD);
    SetWindowTextW(edit, u"hunter2");
    // The template has no WS_VISIBLE, so the created dialog is not yet among the visible ones.
    EXPECT_TRUE(platform::dialogs::VisibleDialogs().empty());
    ShowWindow(dialog, SW_SHOW);
    const auto views = platform::dialogs::VisibleDialogs();
    ASSERT_EQ(views.size(), 1u);
    // Keeps the test from passing when the view lists no edit at all.
    bool sawEdit = false;
    for (const auto& control : views[0].controls) {
        if (control.id != 11) continue;
        sawEdit = true;
        EXPECT_TRUE(control.text.empty());
        // The seven characters of the text appear only as a count.
        EXPECT_EQ(control.passwordLength, 7u);
    }
    EXPECT_TRUE(sawEdit);
    DestroyWindow(dialog);
    EXPECT_TRUE(platform::dialogs::VisibleDialogs().empty());
}

}  // namespace
