/*
 * Shows message boxes by one of three routes and returns the id of the chosen button. An installed
 * answerer comes first; otherwise a running desktop page gets a dialog built from a template made
 * on the spot. With neither, the text goes to standard error and the default button is the answer.
 * The button list and the default-answer table must agree on the buttons of each type.
 */
#include "platform/MessageBox.h"

#include <algorithm>
#include <atomic>
#include <vector>
#include <cstdio>
#include <mutex>

#include "platform/DesktopPage.h"
#include "platform/Dialog.h"
#include "platform/Resources.h"
#include "platform/Text.h"

namespace {

// Guards g_answerer, which one thread may replace while another shows a box.
std::mutex g_lock;
platform::ui::MessageBoxAnswerer g_answerer;

// The buttons of a box's type, with their answers.
std::vector<std::pair<const char16_t*, int>> ButtonsOf(UINT type)
{
    switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL: return {{u"OK", IDOK}, {u"Cancel", IDCANCEL}};
    case MB_ABORTRETRYIGNORE: return {{u"&Abort", IDABORT}, {u"&Retry", IDRETRY}, {u"&Ignore", IDIGNORE}};
    case MB_YESNOCANCEL: return {{u"&Yes", IDYES}, {u"&No", IDNO}, {u"Cancel", IDCANCEL}};
    case MB_YESNO: return {{u"&Yes", IDYES}, {u"&No", IDNO}};
    case MB_RETRYCANCEL: return {{u"&Retry", IDRETRY}, {u"Cancel", IDCANCEL}};
    case MB_CANCELTRYCONTINUE: return {{u"Cancel", IDCANCEL}, {u"&Try Again", IDTRYAGAIN}, {u"&Continue", IDCONTINUE}};
    // Unknown types get a lone OK, matching the fallback to row 0 in DefaultButtonResult.
    default: return {{u"OK", IDOK}};
    }
}

INT_PTR BoxProc(HWND dialog, UINT message, WPARAM wParam, LPARAM)
{
    if (message != WM_COMMAND) return message == WM_INITDIALOG ? TRUE : FALSE;
    const int id = LOWORD(static_cast<DWORD>(wParam));
    // Escape and the window's close come as IDCANCEL; a box without Cancel answers them with nothing.
    if (GetDlgItem(dialog, id) == nullptr) return TRUE;
    EndDialog(dialog, id);
    return TRUE;
}

// A box as a dialog of the page: the text, and the type's buttons with its default one first in line.
int ShowOnPage(std::u16string_view text, std::u16string_view caption, UINT type)
{
    // Template numbers run from 0xF000 to 0xFFFE and then start over, which keeps them within a
    // WORD.
    static std::atomic<unsigned> next{0};
    // Each box gets a template number of its own, so boxes of two threads never swap their texts.
    const WORD number = static_cast<WORD>(0xF000 + (next++ % 0x0FFF));
    DialogTemplate box;
    box.caption = std::u16string(caption);
    box.style = WS_POPUP | WS_CAPTION | DS_MODALFRAME;
    const auto buttons = ButtonsOf(type);
    const int defaultAnswer = platform::ui::DefaultButtonResult(type);
    // No type has more than three buttons, and 56 * 3 + 10 is 178, so the width comes out as 200.
    box.cx = static_cast<short>(std::max<std::size_t>(200, 56 * buttons.size() + 10));
    box.cy = 80;
    DialogControlTemplate label;
    label.id = 0xFFFF;
    label.className = u"Static";
    label.text = std::u16string(text);
    label.x = 10;
    label.y = 10;
    label.cx = static_cast<short>(box.cx - 20);
    label.cy = 40;
    box.controls.push_back(label);
    // Places the row at the right in steps of 56: two buttons in a width of 200 start at 88 and
    // 144, and the last one ends at 194.
    short x = static_cast<short>(box.cx - 56 * static_cast<short>(buttons.size()));
    for (const auto& [name, answer] : buttons) {
        DialogControlTemplate button;
        // The control id is the answer itself, so BoxProc can end the dialog with the id it
        // receives.
        button.id = static_cast<WORD>(answer);
        button.className = u"Button";
        button.text = name;
        button.style |= WS_TABSTOP | (answer == defaultAnswer ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON);
        button.x = x;
        button.y = 58;
        button.cx = 50;
        button.cy = 14;
        x = static_cast<short>(x + 56);
        box.controls.push_back(button);
    }
    platform::dialogs::RegisterDialogTemplate(nullptr, number, std::move(box));
    const INT_PTR answer = DialogBoxParamW(nullptr, MAKEINTRESOURCEW(number), nullptr, &BoxProc, 0);
    // Zero or a negative result carries no button's answer, so the default one is returned.
    return answer > 0 ? static_cast<int>(answer) : defaultAnswer;
}

}  // namespace

namespace platform::ui {

void SetMessageBoxAnswerer(MessageBoxAnswerer answerer)
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_answerer = std::move(answerer);
}

int DefaultButtonResult(UINT type)
{
    // Rows follow the MB_ type value and columns the default-button number; 0 marks a button the
    // type does not have.
    static constexpr int kButtons[][3] = {
        {IDOK, 0, 0},                      // MB_OK
        {IDOK, IDCANCEL, 0},               // MB_OKCANCEL
        {IDABORT, IDRETRY, IDIGNORE},      // MB_ABORTRETRYIGNORE
        {IDYES, IDNO, IDCANCEL},           // MB_YESNOCANCEL
        {IDYES, IDNO, 0},                  // MB_YESNO
        {IDRETRY, IDCANCEL, 0},            // MB_RETRYCANCEL
        {IDCANCEL, IDTRYAGAIN, IDCONTINUE} // MB_CANCELTRYCONTINUE
    };
    UINT set = type & MB_TYPEMASK;
    if (set >= sizeof kButtons / sizeof kButtons[0]) set = 0;
    // MB_YESNO with MB_DEFBUTTON2 gives row 4, column 1, which is IDNO. MB_OKCANCEL with
    // MB_DEFBUTTON3 finds a 0 and falls back to IDOK.
    UINT button = (type & MB_DEFMASK) >> 8;
    if (button > 2 || kButtons[set][button] == 0) button = 0;
    return kButtons[set][button];
}

}  // namespace platform::ui

int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type)
{
    (void)owner;
    std::u16string_view textView = text != nullptr ? std::u16string_view(text) : std::u16string_view();
    std::u16string_view captionView = caption != nullptr ? std::u16string_view(caption) : std::u16string_view(u"Error");
    platform::ui::MessageBoxAnswerer answerer;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        // Copied so that the answerer runs without the lock; one that shows another box or
        // replaces itself would otherwise deadlock.
        answerer = g_answerer;
    }
    if (answerer) return answerer(textView, captionView, type);
    // A service's boxes stay on its standard error: it never starts the page.
    if (platform::ui::DesktopPageRunning()) return ShowOnPage(textView, captionView, type);
    std::fprintf(stderr, "[%s] %s\n", platform::Utf16ToUtf8(captionView).c_str(), platform::Utf16ToUtf8(textView).c_str());
    return platform::ui::DefaultButtonResult(type);
}
