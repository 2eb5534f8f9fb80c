/*
 * Drives a hyperlink control on a real dialog by sending it mouse and timer messages and reading
 * back its colour, underline and text. Each test calls Open to build a dialog with one static
 * control, then subclasses that control with m_link. TearDown destroys whatever of the two was
 * created.
 */
#include <gtest/gtest.h>

#include <ostream>

#include "platform/Dialog.h"
#include "shell/XHyperLink.h"
#include "tests/support/CaseName.h"
#include "tests/support/TestStateDir.h"

namespace {

constexpr WORD kDialog = 960;
// Has to equal the control number written into the template text in Open, or GetDlgItem finds
// nothing.
constexpr int kLink = 1092;

// Packs a position as mouse messages carry it, y in the high word and x in the low one: Point(500,
// 3) is 3 * 65536 + 500 = 197108.
LPARAM Point(int x, int y) { return static_cast<LPARAM>((y << 16) | (x & 0xFFFF)); }

class HyperLink : public testsupport::StateDirTest {
protected:
    void Open(const char* text)
    {
        platform::dialogs::RegisterDialogTemplateText(
            nullptr, kDialog,
            std::string("dialog \"Setup\" 0 0 200 100 WS_POPUP\ncontrol 1092 Static \"") + text + "\" 10 10 100 10\n");
        m_dialog = CreateDialogParamW(nullptr, MAKEINTRESOURCEW(kDialog), nullptr, nullptr, 0);
        ASSERT_NE(m_dialog, nullptr);
    }
    void TearDown() override
    {
        // The control goes before the dialog that is its parent. The null checks cover a test that
        // stopped before either existed.
        if (m_link.m_hWnd != nullptr) m_link.DestroyWindow();
        if (m_dialog != nullptr) DestroyWindow(m_dialog);
    }
    HWND m_dialog = nullptr;
    CXHyperLink m_link;
};

struct HoverCase {
    const char* what;
    int mode;
    bool underlinedIdle, underlinedHovered;
    friend void PrintTo(const HoverCase& c, std::ostream* os) { *os << c.what; }
};
class HyperLinkHover : public HyperLink, public ::testing::WithParamInterface<HoverCase> {};

TEST_P(HyperLinkHover, PointerOverTheLinkChangesColourAndUnderlineUntilItLeaves)
{
    Open("Example");
    ASSERT_TRUE(
        m_link.SubclassWindow(GetDlgItem(m_dialog, kLink)));
    m_link.SetUnderlineMode(GetParam().mode);
    EXPECT_EQ(m_link.TextColor(), RGB(0, 0, 238));
    EXPECT_EQ(m_link.Underlined(), GetParam().underlinedIdle);
    SendMessageW(m_link.m_hWnd, WM_MOUSEMOVE, 0, Point(3, 3));
    EXPECT_EQ(m_link.TextColor(), RGB(85, 26, 139));
    EXPECT_EQ(m_link.Underlined(), GetParam().underlinedHovered);
    // Still inside at the tick: nothing changes.
    SendMessageW(m_link.m_hWnd, WM_TIMER, CXHyperLink::kTimerId, 0);
    EXPECT_TRUE(m_link.Hovered());
    // x = 500 lies well to the right of the control. The state is checked only after the following
    // timer tick.
    SendMessageW(m_link.m_hWnd, WM_MOUSEMOVE, 0, Point(500, 3));
    SendMessageW(m_link.m_hWnd, WM_TIMER, CXHyperLink::kTimerId, 0);
    EXPECT_FALSE(m_link.Hovered());
    EXPECT_EQ(m_link.TextColor(), RGB(0, 0, 238));
    EXPECT_EQ(m_link.Underlined(), GetParam().underlinedIdle);
}

INSTANTIATE_TEST_SUITE_P(Dialogs, HyperLinkHover,
                         ::testing::Values(HoverCase{"underline while hovered", -1, false, true},
                                           HoverCase{"never underlined", 0, false, false},
                                           HoverCase{"always underlined", 1, true, true}),
                         testsupport::CaseName{});

TEST_F(HyperLink, EmptyTextShowsTheTargetAndTheControlFitsIt)
{
    Open("");
    // The target is set before subclassing, so it is already known when the control with the empty
    // text is attached.
    m_link.SetLink(u"https://example.invalid/");
    ASSERT_TRUE(m_link.SubclassWindow(GetDlgItem(m_dialog, kLink)));
    CString text;
    m_link.GetWindowText(text);
    EXPECT_EQ(text, CString(u"https://example.invalid/"));
    EXPECT_EQ(m_link.ToolTipText(), CString(u"https://example.invalid/"));
    RECT place{};
    ASSERT_TRUE(GetWindowRect(m_link.m_hWnd, &place));
    // 24 characters of the 6-pixel dialog font, within the rounding of dialog units.
    EXPECT_NEAR(place.right - place.left, 6 * 24, 2);
    // A static control notifies its parent of clicks only with this style.
    EXPECT_NE(m_link.GetStyle() & SS_NOTIFY, 0u);
}

TEST_F(HyperLink, HoverColourOfMinusOneIsTheHighlightColour)
{
    Open("Example");
    ASSERT_TRUE(m_link.SubclassWindow(GetDlgItem(m_dialog, kLink)));
    // The cast gives 0xFFFFFFFF, which RGB() cannot produce because it leaves the top byte zero,
    // so it cannot be mistaken for a real colour.
    m_link.SetLinkColors(RGB(1, 2, 3), RGB(4, 5, 6), static_cast<COLORREF>(-1));
    EXPECT_EQ(m_link.TextColor(), RGB(1, 2, 3));
    SendMessageW(m_link.m_hWnd, WM_MOUSEMOVE, 0, Point(1, 1));
    EXPECT_EQ(m_link.TextColor(), GetSysColor(COLOR_HIGHLIGHT));
}

}  // namespace
