/*
 * Checks where the logo lands on a dialog page, that painting leaves the device context balanced,
 * and which points count as a hit. The fixture registers a page template and an icon, creates the
 * page, and paints through its own helper. The platform's paint record then tells what was drawn.
 * Template and icon must be registered before the page is created and painted.
 */
#include <gtest/gtest.h>

#include <ostream>

#include "foundation/ui/QVLogo.h"
#include "tests/support/CaseName.h"
#include "tests/support/TestStateDir.h"

namespace {

constexpr WORD kSetupPage = 136;

// The Setup page's placeholder: control 1000 at 7,6 with 80 x 32 dialog units, which is 10,9 to
// 130,61 in pixels on a page at the screen's origin.
class LogoTest : public testsupport::StateDirTest {
protected:
    void SetUp() override
    {
        platform::dialogs::RegisterDialogTemplateText(
            nullptr, kSetupPage,
            "dialog \"Setup\" 0 0 250 200 WS_CHILD\n"
            "control 1000 Button \"placeholder logo\" 7 6 80 32 BS_GROUPBOX|HIDDEN\n");
        platform::paint::RegisterIcon(nullptr, IDI_QVLOGO, 110, 39);
        m_page = CreateDialogParamW(nullptr, MAKEINTRESOURCEW(kSetupPage), nullptr, nullptr, 0);
        ASSERT_NE(m_page, nullptr);
    }
    void TearDown() override
    {
        DestroyWindow(m_page);
        platform::paint::UnregisterIcon(nullptr, IDI_QVLOGO);
    }
    // The page's paint handler.
    bool Paint(DWORD exStyle, BOOL align)
    {
        // The placeholder's rectangle is in screen coordinates. The saved depth has to be read
        // before EndPaint, which ends the use of the context; 0 means that each save was matched
        // by a restore.
        PAINTSTRUCT paint{};
        const HDC dc = BeginPaint(m_page, &paint);
        RECT place{};
        GetWindowRect(GetDlgItem(m_page, 1000), &place);
        const bool drawn = CQVLogo().Draw(m_page, dc, &place, exStyle, align);
        m_depthAfter = platform::paint::SavedDepth(dc);
        EndPaint(m_page, &paint);
        return drawn;
    }
    HWND m_page = nullptr;
    // Starts at -1 so that a test which never painted cannot pass the check for depth 0.
    int m_depthAfter = -1;
};

struct PlaceCase {
    const char* what;
    DWORD exStyle;
    BOOL align;
    int x, y;
    friend void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.what; }
};
class LogoPlace : public LogoTest, public ::testing::WithParamInterface<PlaceCase> {};

TEST_P(LogoPlace, DrawsAtTheCornerTheLayoutAndAlignmentName)
{
    ASSERT_TRUE(Paint(GetParam().exStyle, GetParam().align));
    const auto drawn = platform::paint::LastPainting(m_page);
    ASSERT_EQ(drawn.size(), 1u);
    EXPECT_EQ(drawn[0].id, IDI_QVLOGO);
    EXPECT_EQ(drawn[0].x, GetParam().x);
    EXPECT_EQ(drawn[0].y, GetParam().y);
    EXPECT_EQ(drawn[0].cx, 110);
    EXPECT_EQ(drawn[0].cy, 39);
    EXPECT_EQ(m_depthAfter, 0);
    EXPECT_EQ(platform::paint::LiveImageObjects(), 0);  // icon and both bitmaps released
}

// Aligned bottom right, the icon's size is taken off the far corner: 130 - 110 = 20 and 61 - 39 =
// 22. With WS_EX_LAYOUTRTL, x is counted from the opposite edge, giving 130 unaligned and 10 - 110
// = -100 aligned, while y stays the same.
INSTANTIATE_TEST_SUITE_P(Dialogs, LogoPlace,
                         ::testing::Values(PlaceCase{"left to right, top left", 0, FALSE, 10, 9},
                                           PlaceCase{"left to right, bottom right", 0, TRUE, 130 - 110, 61 - 39},
                                           PlaceCase{"right to left, top left", WS_EX_LAYOUTRTL, FALSE, 130, 9},
                                           PlaceCase{"right to left, bottom right", WS_EX_LAYOUTRTL, TRUE, 10 - 110,
                                                     61 - 39}),
                         testsupport::CaseName{});

TEST_F(LogoTest, AModuleWithoutTheIconPaintsNothingAndRestoresTheContext)
{
    // The icon goes away after the page exists, so only the drawing can fail. TearDown unregisters
    // the same id once more.
    platform::paint::UnregisterIcon(nullptr, IDI_QVLOGO);
    EXPECT_FALSE(Paint(0, FALSE));
    EXPECT_TRUE(platform::paint::LastPainting(m_page).empty());
    EXPECT_EQ(m_depthAfter, 0);
}

TEST_F(LogoTest, HitTestIsStrictlyInside)
{
    RECT place{};
    GetWindowRect(GetDlgItem(m_page, 1000), &place);
    CQVLogo logo;
    // The rectangle is 10,9 to 130,61. One pixel inside is a hit, but the left edge at x = 10 is
    // not, unlike with PtInRect, which counts left and top as inside.
    EXPECT_TRUE(logo.HitTest(m_page, POINT{11, 10}, place, 0));
    EXPECT_FALSE(logo.HitTest(m_page, POINT{10, 10}, place, 0));
    EXPECT_FALSE(logo.HitTest(m_page, POINT{130, 30}, place, 0));
    EXPECT_TRUE(logo.HitTest(m_page, POINT{129, 60}, place, WS_EX_LAYOUTRTL));
}

}  // namespace
