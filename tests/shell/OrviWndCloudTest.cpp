// The main window's view of the cloud login: which menu it offers, from where the access token is
// stored.
#include <gtest/gtest.h>

#include <string>

#include "platform/Registry.h"
#include "shell/OrviWnd.h"
#include "tests/support/CaseName.h"
#include "tests/support/TestStateDir.h"

namespace {

struct MenuCase {
    const char* what;
    HKEY root;
    const char16_t* token;
    UINT menu;
};

// Each case starts from the fixture's state directory, so a token written by one row is not meant
// to be there for the next.
class LoginMenu : public testsupport::StateDirTest, public ::testing::WithParamInterface<MenuCase> {};

TEST_P(LoginMenu, OffersLogoutOnlyWithAStoredToken)
{
    const MenuCase& c = GetParam();
    // A null root is the row with nothing stored: neither the key nor the value is written.
    if (c.root != nullptr) {
        HKEY key = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyW(c.root, u"SOFTWARE\\kelvoa\\Auth", &key));
        const std::u16string token = c.token;
        // REG_SZ data is counted in bytes with its terminator: the 22-character token takes (22 +
        // 1) * 2 = 46 bytes, the empty one 2.
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, u"AccessToken", 0, REG_SZ, reinterpret_cast<const BYTE*>(token.c_str()),
                                                static_cast<DWORD>((token.size() + 1) * 2)));
        RegCloseKey(key);
    }
    COrviWnd window;
    // A value that is there but empty counts as no token: that row expects 32783 like the row with
    // nothing stored. Either root is enough for 32784.
    EXPECT_EQ(window.GetLoginMenuId(), c.menu);
}

INSTANTIATE_TEST_SUITE_P(Tokens, LoginMenu,
                         ::testing::Values(MenuCase{"nothing stored", nullptr, u"", 32783},
                                           MenuCase{"empty token", HKEY_LOCAL_MACHINE, u"", 32783},
                                           MenuCase{"machine token", HKEY_LOCAL_MACHINE, u"token-0123456789abcdef", 32784},
                                           MenuCase{"user token", HKEY_CURRENT_USER, u"token-0123456789abcdef", 32784}),
                         testsupport::CaseName());

}  // namespace
