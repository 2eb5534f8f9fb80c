/*
 * Checks that tracking a popup menu blocks until a choice arrives from another thread, then
 * reports it as a posted WM_COMMAND or as the return value, depending on the flags. The fixture
 * registers the menu text, creates an owner window and switches menus to waiting mode; the test
 * thread then sits in TrackPopupMenu while a second thread plays the person. Waiting mode outlasts
 * a single call, so teardown switches it off again.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <stdexcept>
#include <thread>

#include "platform/ShellNotify.h"
#include "platform/Window.h"
#include "tests/support/CaseName.h"
#include "tests/support/TestStateDir.h"

namespace {

using namespace platform::notifyicons;

constexpr WORD kMenu = 611;

// The order matters, since the test looks items up by position and the separator counts: Reload 0,
// Select 1, separator 2, Unselect 3.
const char* const kMenuText = R"(# the list's context menu
item 32774 "&Reload" DEFAULT
item 32777 "&Select"
separator
item 32778 "&Unselect" GRAYED
)";

// The menu's owner turns "Select" off before the menu shows, as a command-update handler would.
LRESULT PlainProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    // For this message wParam carries the popup's handle. The item is found by command id, as
    // MF_BYCOMMAND is 0 and thus implied.
    if (message == WM_INITMENUPOPUP) EnableMenuItem(reinterpret_cast<HMENU>(wParam), 32777, MF_GRAYED);
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

struct MenuCase {
    const char* what;
    UINT flags;
    UINT choice;       // what the person picks; 0 closes the menu
    bool accepted;     // whether the pick is an item the menu offers
    // With TPM_RETURNCMD this is the chosen command id, or 0 for none; otherwise it is TRUE or
    // FALSE.
    BOOL returned;
    UINT commandPosted;  // 0: none
    friend void PrintTo(const MenuCase& c, std::ostream* os) { *os << c.what; }
};
class PopupMenu : public testsupport::StateDirTest, public ::testing::WithParamInterface<MenuCase> {
protected:
    void SetUp() override
    {
        RegisterMenuTemplateText(kMenu, kMenuText);
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = &PlainProc;
        windowClass.lpszClassName = u"MenuOwner";
        RegisterClassW(&windowClass);
        m_window = CreateWindowExW(0, u"MenuOwner", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
        SetMenusWaitForChoice(true);
    }
    void TearDown() override
    {
        SetMenusWaitForChoice(false);
        DestroyWindow(m_window);
    }
    HWND m_window = nullptr;
};

TEST_P(PopupMenu, TrackingWaitsForThePersonsChoiceAndReportsIt)
{
    const MenuCase& c = GetParam();
    HMENU menu = LoadMenuW(nullptr, MAKEINTRESOURCEW(kMenu));
    ASSERT_NE(menu, nullptr);
    std::atomic<bool> accepted{false};
    // Needs no lock: the thread writes it and the test reads it only after the join.
    std::optional<ShownMenuView> seen;
    // The person, on the page's side: waits for the menu to show, then picks.
    std::thread person([&] {
        // Gives up after 500 waits of 5 ms, about 2.5 seconds, so a menu that never shows cannot
        // keep this loop running.
        for (int i = 0; i < 500 && !ShownMenu(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        seen = ShownMenu();
        accepted = ChooseFromShownMenu(c.choice);
        // A refused pick leaves the menu open. Without this close, TrackPopupMenu would go on
        // waiting and the join would never be reached.
        if (!accepted) ChooseFromShownMenu(0);
    });
    const BOOL returned = TrackPopupMenu(GetSubMenu(menu, 0), c.flags, 10, 20, 0, m_window, nullptr);
    person.join();
    DestroyMenu(menu);
    ASSERT_TRUE(seen);
    ASSERT_EQ(seen->items.size(), 4u);
    EXPECT_TRUE(seen->items[0].isDefault);
    EXPECT_TRUE(seen->items[2].separator);
    EXPECT_TRUE(seen->items[1].disabled);  // by the owner's WM_INITMENUPOPUP
    EXPECT_TRUE(seen->items[3].disabled);
    EXPECT_EQ(accepted.load(), c.accepted);
    EXPECT_EQ(returned, c.returned);
    UINT posted = 0;
    MSG message{};
    // Empties the queue, so a posted command is found among other messages and none is left for
    // the next test. If no WM_COMMAND turns up, posted stays 0.
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_COMMAND) posted = LOWORD(static_cast<DWORD>(message.wParam));
    }
    EXPECT_EQ(posted, c.commandPosted);
    EXPECT_FALSE(ShownMenu());
}

// Closing with 0 counts as accepted although nothing is chosen, so that row expects neither a
// result nor a command.
INSTANTIATE_TEST_SUITE_P(
    Dialogs, PopupMenu,
    ::testing::Values(MenuCase{"choice posts its command", TPM_LEFTBUTTON, 32774, true, TRUE, 32774},
                      MenuCase{"an item its owner turned off before showing cannot be chosen", TPM_LEFTBUTTON, 32777, false, FALSE, 0},
                      MenuCase{"choice returned with return command", TPM_RETURNCMD, 32774, true, 32774, 0},
                      MenuCase{"closed without a choice", TPM_LEFTBUTTON, 0, true, FALSE, 0},
                      MenuCase{"a grayed item cannot be chosen", TPM_RETURNCMD, 32778, false, 0, 0},
                      MenuCase{"a command the menu lacks cannot be chosen", TPM_LEFTBUTTON, 40000, false, FALSE, 0}),
    testsupport::CaseName{});

TEST_F(PopupMenu, WithoutAPersonNothingIsChosenAndItemsCanBeEdited)
{
    // No thread makes a choice here, so tracking in waiting mode would block; with it off, the
    // call returns 0 at once.
    SetMenusWaitForChoice(false);
    HMENU menu = LoadMenuW(nullptr, MAKEINTRESOURCEW(kMenu));
    EXPECT_EQ(GetMenuItemCount(menu), 4);
    EXPECT_TRUE(RemoveMenu(menu, 32777, MF_BYCOMMAND));
    // The item is already gone, so a second removal by the same id fails.
    EXPECT_FALSE(RemoveMenu(menu, 32777, MF_BYCOMMAND));
    EXPECT_EQ(GetMenuItemID(menu, 0), 32774u);
    // The return value is the state before the change, here the GRAYED from the template.
    EXPECT_EQ(EnableMenuItem(menu, 32778, MF_ENABLED), MF_GRAYED);
    EXPECT_FALSE(TrackPopupMenu(menu, TPM_RETURNCMD, 0, 0, 0, m_window, nullptr));
    EXPECT_EQ(LastTrackedMenu()->menuResource, kMenu);
    DestroyMenu(menu);
    // The id must be a number, and "x" is not. The neighbouring menu id keeps the fixture's
    // template out of it.
    EXPECT_THROW(RegisterMenuTemplateText(kMenu + 1, "item x \"Bad\"\n"), std::invalid_argument);
}

}  // namespace
