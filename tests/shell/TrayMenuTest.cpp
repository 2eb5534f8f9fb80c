// The tray menu of a process that shows its dialogs on the desktop page.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Session.h"
#include "platform/DesktopPage.h"
#include "platform/Dialog.h"
#include "platform/Registry.h"
#include "platform/ShellNotify.h"
#include "platform/Text.h"
#include "printjobs/core/OrvclntAppImp.h"
#include "shell/AboutDlg.h"
#include "shell/OrviWnd.h"
#include "shell/OrvclntStrings.h"
#include "shell/svc_status_notification.h"
#include "shell/svc_status_provider.h"
#include "tests/support/CaseName.h"
#include "tests/support/TestStateDir.h"

namespace {

using namespace platform::notifyicons;

// The state directory belongs to the base class, so it exists before m_core and m_window are built
// and is removed only after both are destroyed.
class TrayMenuTest : public testsupport::StateDirTest {
protected:
    void SetUp() override
    {
        RegisterProgramStrings();
        RegisterAboutTemplate();
        m_core.CreateConfiguration();
        ASSERT_TRUE(m_window.Create());
        // The tests pick an item from a second thread, so an open menu has to stay up until a
        // choice is made. TearDown switches this off again, so it does not carry over into later
        // tests of the process.
        SetMenusWaitForChoice(true);
    }
    void TearDown() override
    {
        SetMenusWaitForChoice(false);
        m_window.DestroyWindow();
        // Messages still queued for this thread are taken out without being dispatched, so the
        // next test does not start with leftovers of this one.
        MSG message{};
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        }
    }
    COrvclntAppImp m_core;
    COrviWnd m_window;
};

TEST_F(TrayMenuTest, OnlyAProcessThatShowsDialogsHasTheIcon)
{
    // Desktop pages are not allowed yet, so this call must add no icon; the same call after
    // AllowDesktopPage must.
    m_window.ShowTrayIcon();
    EXPECT_FALSE(Find(m_window, 1));
    platform::ui::AllowDesktopPage();
    m_window.ShowTrayIcon();
    platform::ui::AllowDesktopPage(false);  // no dialog of this test starts a page
    const auto icon = Find(m_window, 1);
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->callbackMessage, WM_TRAY_CALLBACK);
    // Destroying the window has to take its icon with it, without a separate call.
    m_window.DestroyWindow();
    EXPECT_FALSE(Find(m_window, 1));
}

TEST_F(TrayMenuTest, RightClickOffersConfigureReloadAboutAndLoginAndAboutOpensTheDialog)
{
    std::optional<ShownMenuView> seen;
    // SendMessageW to a window of this thread returns only when the menu has been answered, so the
    // answer must come from another thread. `seen` needs no lock because it is read only after
    // join().
    std::thread person([&] {
        // Polls for up to 500 * 5 ms = 2.5 s. If no menu appears, `seen` stays empty and the
        // assertion after join() fails.
        for (int i = 0; i < 500 && !ShownMenu(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        seen = ShownMenu();
        ChooseFromShownMenu(ID_CTX_ABOUT);
    });
    // The message goes straight to the window, so no icon has to be shown first. The 1 is the icon
    // id that the test above looks up.
    SendMessageW(m_window, WM_TRAY_CALLBACK, 1, QV_TRAY_SHOW_MENU);
    person.join();
    ASSERT_TRUE(seen);
    // The count is asserted, not merely expected, because the lines below index the items.
    ASSERT_EQ(seen->items.size(), 4u);
    EXPECT_EQ(seen->items[0].id, ID_CTX_CONFIGURE);
    EXPECT_TRUE(seen->items[0].isDefault);
    EXPECT_EQ(seen->items[1].id, ID_CTX_RELOAD_PRINTERS);
    EXPECT_EQ(seen->items[2].id, ID_CTX_ABOUT);
    EXPECT_EQ(seen->items[3].id, ID_CTX_LOGIN);  // no access token is stored
    // The choice arrives as the command, which opens the About dialog beside the menu's window.
    MSG message{};
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    bool aboutShown = false;
    for (const auto& dialog : platform::dialogs::VisibleDialogs()) aboutShown = aboutShown || dialog.topmost;
    EXPECT_TRUE(aboutShown);
}

// Creates the key when it is missing. A failed ASSERT here leaves only this helper; the calling
// test records the failure and runs on.
void SetAuthText(const char16_t* name, const std::u16string& text)
{
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\kelvoa\\Auth", &key));
    // The size is in bytes and includes the terminating null: a token of 22 characters is stored
    // as (22 + 1) * 2 = 46 bytes.
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                            static_cast<DWORD>((text.size() + 1) * 2)));
    RegCloseKey(key);
}

struct LoginCase {
    const char* what;
    const char16_t* storedToken;  // "" for none
    WORD offered;                 // the login item the menu shows
    const char16_t* text;
    const char* toolArguments;    // what the login tool was started with
};

// A configuration instance with its tray menu; the login tool is a script that notes its arguments,
// and a service side listens for the commands the menu sends it.
class TrayLoginMenu : public TrayMenuTest, public ::testing::WithParamInterface<LoginCase> {
protected:
    void SetUp() override
    {
        TrayMenuTest::SetUp();
        m_core.m_bConfigMode = 1;
        // A configuration mode runs in the person's session; a service run earlier in this process
        // left it at session 0, where the login tool is never started.
        platform::SetCurrentSessionId(1);
        // Set before the script is written, because the script text contains this path.
        m_calls = m_state.Path() + "/login-tool-calls";
        const std::string tool = m_state.Path() + "/login-tool";
        // The temporary stream closes at the end of the statement, so the script is complete
        // before it can be started. Run with "-o" it appends "call -o"; run without arguments it
        // appends "call " with the trailing space, which the test expects too.
        std::ofstream(tool) << "#!/bin/sh\necho \"call $*\" >> '" << m_calls << "'\n";
        ASSERT_EQ(0, ::chmod(tool.c_str(), 0700));
        SetAuthText(u"LoginTool", platform::Utf8ToUtf16(tool));
        cln_svc_ipc::StartServiceStatusProvider([] { return WORD{2}; }, [] { return std::u16string(u"Printing"); },
                                                [this](BYTE command) {
                                                    std::lock_guard<std::mutex> hold(m_lock);
                                                    m_commands.push_back(command);
                                                });
    }
    void TearDown() override
    {
        // Stopped before the rest is torn down, because the command callback uses this fixture's
        // lock and vector.
        cln_svc_ipc::StopServiceStatusProviderOrNotifier();
        TrayMenuTest::TearDown();
    }
    // Returns a copy made under the lock, so the caller can compare it while the callback may
    // still be appending.
    std::vector<BYTE> Commands()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_commands;
    }
    // Gives an empty string when the tool never ran, since the file then does not exist.
    std::string Calls() const
    {
        std::ifstream in(m_calls);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::string m_calls;
    std::mutex m_lock;
    std::vector<BYTE> m_commands;
};

TEST_P(TrayLoginMenu, OffersLoginOrLogoutAndTheChoiceRunsTheLoginToolAndTellsTheService)
{
    const LoginCase& c = GetParam();
    // With an empty token the value is not written at all, so the menu meets a missing AccessToken
    // rather than an empty one.
    if (*c.storedToken != 0) SetAuthText(u"AccessToken", c.storedToken);
    std::optional<ShownMenuView> seen;
    std::thread person([&] {
        for (int i = 0; i < 500 && !ShownMenu(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        seen = ShownMenu();
        // Without the fallback a missing item would leave the menu open, and the SendMessageW
        // below would never return.
        if (!ChooseFromShownMenu(c.offered)) ChooseFromShownMenu(0);  // not offered: close the menu
    });
    SendMessageW(m_window, WM_TRAY_CALLBACK, 1, QV_TRAY_SHOW_MENU);
    person.join();
    ASSERT_TRUE(seen);
    ASSERT_EQ(seen->items.size(), 4u);
    EXPECT_EQ(seen->items[3].id, c.offered);
    EXPECT_EQ(seen->items[3].text, c.text);
    for (const auto& item : seen->items) EXPECT_NE(item.id, ID_CTX_CLOSE);

    MSG message{};
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    // Read without waiting, so the tool must have finished by the time the dispatch loop ends.
    EXPECT_EQ(Calls(), std::string("call ") + c.toolArguments + "\n");
    // The command reaches the callback independently of the message loop, so it gets up to 300 *
    // 10 ms = 3 s to arrive.
    for (int i = 0; i < 300 && Commands().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(Commands(), std::vector<BYTE>{cln_svc_ipc::kCommandLoginChanged});
}

INSTANTIATE_TEST_SUITE_P(
    Tokens, TrayLoginMenu,
    ::testing::Values(LoginCase{"no token stored", u"", ID_CTX_LOGIN, u"&Log in...", ""},
                      LoginCase{"a token stored", u"token-0123456789abcdef", ID_CTX_LOGOUT, u"L&ogout", "-o"}),
    testsupport::CaseName());

}  // namespace
