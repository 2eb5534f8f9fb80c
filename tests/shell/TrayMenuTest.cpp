// The tray menu of a process that shows its dialogs on the desktop page.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "platform/DesktopPage.h"
#include "platform/Dialog.h"
#include "platform/ShellNotify.h"
#include "printjobs/core/OrvclntAppImp.h"
#include "shell/AboutDlg.h"
#include "shell/OrviWnd.h"
#include "shell/OrvclntStrings.h"
#include "tests/support/TestStateDir.h"

namespace {

using namespace platform::notifyicons;

class TrayMenuTest : public testsupport::StateDirTest {
protected:
    void SetUp() override
    {
        RegisterProgramStrings();
        RegisterAboutTemplate();
        m_core.CreateConfiguration();
        ASSERT_TRUE(m_window.Create());
        SetMenusWaitForChoice(true);
    }
    void TearDown() override
    {
        SetMenusWaitForChoice(false);
        m_window.DestroyWindow();
        MSG message{};
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        }
    }
    COrvclntAppImp m_core;
    COrviWnd m_window;
};

TEST_F(TrayMenuTest, OnlyAProcessThatShowsDialogsHasTheIcon)
{
    m_window.ShowTrayIcon();
    EXPECT_FALSE(Find(m_window, 1));
    platform::ui::AllowDesktopPage();
    m_window.ShowTrayIcon();
    platform::ui::AllowDesktopPage(false);  // no dialog of this test starts a page
    const auto icon = Find(m_window, 1);
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->callbackMessage, WM_TRAY_CALLBACK);
    m_window.DestroyWindow();
    EXPECT_FALSE(Find(m_window, 1));
}

TEST_F(TrayMenuTest, RightClickOffersConfigureReloadAndAboutAndAboutOpensTheDialog)
{
    std::optional<ShownMenuView> seen;
    std::thread person([&] {
        for (int i = 0; i < 500 && !ShownMenu(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        seen = ShownMenu();
        ChooseFromShownMenu(ID_CTX_ABOUT);
    });
    SendMessageW(m_window, WM_TRAY_CALLBACK, 1, QV_TRAY_SHOW_MENU);
    person.join();
    ASSERT_TRUE(seen);
    ASSERT_EQ(seen->items.size(), 3u);
    EXPECT_EQ(seen->items[0].id, ID_CTX_CONFIGURE);
    EXPECT_TRUE(seen->items[0].isDefault);
    EXPECT_EQ(seen->items[1].id, ID_CTX_RELOAD_PRINTERS);
    EXPECT_EQ(seen->items[2].id, ID_CTX_ABOUT);
    // The choice arrives as the command, which opens the About dialog beside the menu's window.
    MSG message{};
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    bool aboutShown = false;
    for (const auto& dialog : platform::dialogs::VisibleDialogs()) aboutShown = aboutShown || dialog.topmost;
    EXPECT_TRUE(aboutShown);
}

}  // namespace
