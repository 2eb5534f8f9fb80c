// dialog_probe: shows the program's small dialogs on the desktop page, one after the other, for the
// browser tests, and writes one line per answer to standard output:
//   url <page URL>
//   password <result> <typed text>     (twice: once for OK, once for Cancel)
//   paper <index>                       (for each choice in the Printer dialog's paper list)
//   about <result>
//   box <result>
// A dialog "Printer" stays open beside them with the name given after --printer as its text.
#include <cstdio>
#include <cstring>
#include <string>

#include "classlib/WinMain.h"
#include "platform/DesktopPage.h"
#include "platform/Dialog.h"
#include "platform/MessageBox.h"
#include "platform/Text.h"
#include "shell/AboutDlg.h"
#include "shell/BBPwDlg.h"
#include "shell/OrvclntStrings.h"

namespace {

constexpr WORD kPrinterDialog = 950;

void Say(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

INT_PTR PrinterProc(HWND dialog, UINT message, WPARAM wParam, LPARAM)
{
    if (message == WM_COMMAND && LOWORD(static_cast<DWORD>(wParam)) == 11 && HIWORD(static_cast<DWORD>(wParam)) == CBN_SELCHANGE) {
        Say("paper " + std::to_string(SendDlgItemMessageW(dialog, 11, CB_GETCURSEL, 0, 0)));
        return TRUE;
    }
    return message == WM_INITDIALOG ? TRUE : FALSE;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string printer = "Printer";
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--printer") == 0) printer = argv[i + 1];
    }
    RegisterProgramStrings();
    RegisterAboutTemplate();
    RegisterDevicePasswordTemplate();
    std::string error;
    auto shown = platform::dialogs::ParseDialogTemplate(
        "dialog \"Printer\" 0 0 200 40 WS_POPUP|WS_CAPTION|WS_VISIBLE\n"
        "control 10 Static \"\" 7 7 186 12\n"
        "control 11 ComboBox \"\" 7 22 100 60 CBS_DROPDOWNLIST|WS_TABSTOP\n",
        error);
    if (!shown) {
        std::fprintf(stderr, "dialog_probe: %s\n", error.c_str());
        return 2;
    }
    platform::dialogs::RegisterDialogTemplate(nullptr, kPrinterDialog, std::move(*shown));
    const std::string url = platform::ui::StartDesktopPage();
    if (url.empty()) return 1;
    Say("url " + url);
    const HWND printerDialog = CreateDialogParamW(nullptr, MAKEINTRESOURCEW(kPrinterDialog), nullptr, &PrinterProc, 0);
    SetDlgItemTextW(printerDialog, 10, platform::Utf8ToUtf16(printer).c_str());
    for (const char16_t* paper : {u"Letter", u"A4", u"<i>Legal</i>"}) {
        SendDlgItemMessageW(printerDialog, 11, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(paper));
    }
    SendDlgItemMessageW(printerDialog, 11, CB_SETCURSEL, 0, 0);

    for (int round = 0; round < 2; ++round) {
        CBBPwDlg password(10 - round, 10);
        const INT_PTR result = password.DoModal();
        Say("password " + std::to_string(result) + " " + password.m_strPassword.Utf8());
    }
    CAboutDlg about([] { return CString(u"Orvalis Client for TCP/IP (probe)"); });
    Say("about " + std::to_string(about.DoModal()));
    Say("box " + std::to_string(MessageBoxW(nullptr, u"Keep the <b>changes</b>?", u"Probe", MB_YESNO | MB_ICONQUESTION)));
    DestroyWindow(printerDialog);
    platform::ui::StopDesktopPage();
    return 0;
}
