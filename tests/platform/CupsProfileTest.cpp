// The driver profile made of a print system queue's IPP attributes: what the driver calls then say
// about the real printer, and that nothing a server sends can make a profile that breaks its rules.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/Spooler.h"
#include "platform/linux/CupsProfile.h"
#include "platform/linux/DriverProfile.h"
#include "tests/support/CaseName.h"

using platform::spooler::DriverProfile;
using platform::spooler::detail::IppCapabilities;
using platform::spooler::detail::IppMedia;
using platform::spooler::detail::ProfileFromIpp;

namespace {

// An IPP Everywhere printer as a simulated one reports itself.
IppCapabilities Everywhere()
{
    // Each case starts from these values and changes only what it is about, so the defaults here
    // also show up in cases that don't mention them.
    IppCapabilities c;
    // Sizes and margins are in hundredths of a millimetre: 21000 becomes 2100 tenths in the
    // profile, and 423 is 4.23 mm.
    c.media = {
        {"iso_a4_210x297mm", 21000, 29700, 423, 423, 423, 423},
        {"iso_a4_210x297mm", 21000, 29700, 0, 0, 0, 0},  // the same size borderless
        {"na_letter_8.5x11in", 21590, 27940, 635, 635, 635, 635},
        {"oe_photo-l_3.5x5in", 8890, 12700, 0, 0, 0, 0},
        {"na_index-4x6_4x6in", 10160, 15240, 0, 0, 0, 0},
    };
    c.defaultMedia = "na_letter_8.5x11in";
    c.sources = {"auto", "main", "photo"};
    c.defaultSource = "main";
    // 600 by 600 is listed twice on purpose; the profile may hold each resolution once.
    c.resolutions = {{600, 600}, {300, 300}, {600, 600}};
    c.defaultResolution = {600, 600};
    c.sides = {"one-sided", "two-sided-long-edge", "two-sided-short-edge"};
    c.defaultSides = "two-sided-long-edge";
    c.colorModes = {"monochrome", "color"};
    c.defaultColorMode = "color";
    c.maxCopies = 999;
    // With 3 alone the profile must not offer stapling; the stapling case adds 20.
    c.finishings = {3};
    c.numberUp = {1, 2, 4};
    c.documentFormats = {"application/octet-stream", "application/pdf", "image/pwg-raster"};
    c.makeAndModel = "Example Everywhere";
    return c;
}

// Returns the first paper with this exact name, or null. The pointer leads into the profile's own
// list and is good only while that profile lives.
const platform::spooler::Paper* Paper(const DriverProfile& p, const std::u16string& name)
{
    for (auto& paper : p.papers) {
        if (paper.name == name) return &paper;
    }
    return nullptr;
}

struct ProfileCase {
    const char* what;
    // Alters a fresh set of capabilities, so the cases can't affect one another.
    std::function<void(IppCapabilities&)> change;
    std::function<void(const DriverProfile&)> check;
    friend void PrintTo(const ProfileCase& c, std::ostream* os) { *os << c.what; }
};

class CupsProfile : public ::testing::TestWithParam<ProfileCase> {};

// The profile rules are checked before the case's own expectations, so even the cases with hostile
// or empty input must give a valid profile.
TEST_P(CupsProfile, DescribesThePrinterAndKeepsTheProfileRules)
{
    IppCapabilities caps = Everywhere();
    GetParam().change(caps);
    const DriverProfile profile = ProfileFromIpp(caps, u"Example Everywhere");
    EXPECT_EQ(platform::spooler::detail::ValidateProfile(profile), ERROR_SUCCESS);
    GetParam().check(profile);
}

// Each entry holds its words, the change to the capabilities and the checks on the resulting
// profile; an empty change tests the printer of Everywhere as it stands.
const ProfileCase kProfileCases[] = {
    {"known sizes get their numbers and margins in tenths of a millimetre", [](IppCapabilities&) {},
     [](const DriverProfile& p) {
         const auto* a4 = Paper(p, u"A4");
         ASSERT_NE(a4, nullptr);
         // 9 is the Windows number of A4 (DMPAPER_A4); Letter below is 1 and A5 in a later case
         // 11.
         EXPECT_EQ(a4->id, 9);
         EXPECT_EQ(a4->width, 2100);
         EXPECT_EQ(a4->height, 2970);
         // 4.23 mm margins round up, so the printable area never reaches into them.
         EXPECT_EQ(a4->left, 43);
         EXPECT_EQ(a4->top, 43);
         // The width less 43 on either side.
         EXPECT_EQ(a4->printableWidth, 2100 - 86);
         const auto* letter = Paper(p, u"Letter");
         ASSERT_NE(letter, nullptr);
         EXPECT_EQ(letter->id, 1);
         EXPECT_EQ(p.defaults.paper, 1);
     }},
    {"a borderless duplicate folds into the entry with margins", [](IppCapabilities&) {},
     [](const DriverProfile& p) {
         int a4 = 0;
         // The comparison adds 1 for each match, so this counts the entries numbered 9.
         for (auto& paper : p.papers) a4 += paper.id == 9;
         EXPECT_EQ(a4, 1);
         // Five media are listed and two of them are A4, which leaves four.
         EXPECT_EQ(p.papers.size(), 4u);
     }},
    {"borderless first then with margins keeps the margins",
     [](IppCapabilities& c) { std::swap(c.media[0], c.media[1]); },
     [](const DriverProfile& p) {
         ASSERT_NE(Paper(p, u"A4"), nullptr);
         // The entry with margins must win whichever of the two comes first.
         EXPECT_EQ(Paper(p, u"A4")->left, 43);
     }},
    {"sizes without a number of their own get user numbers in order", [](IppCapabilities&) {},
     [](const DriverProfile& p) {
         ASSERT_EQ(p.papers.size(), 4u);
         // Numbers for sizes without a Windows number start at 256 (DMPAPER_USER) and follow the
         // order of the list: the photo size gets 256, the index card 257.
         EXPECT_EQ(p.papers[2].id, 256);
         EXPECT_EQ(p.papers[3].id, 257);
         EXPECT_EQ(p.papers[2].width, 889);
     }},
    {"media names alone take the named sizes",
     [](IppCapabilities& c) {
         // With width and height 0 the size has to come from the name. "bogus-name" gives none, so
         // two of the three entries remain.
         c.media = {{"A4", 0, 0, 500, 500, 500, 500}, {"Letter", 0, 0, 500, 500, 500, 500}, {"bogus-name", 0, 0, 0, 0, 0, 0}};
         // Written differently from the entry "A4", yet it must still lead to paper 9.
         c.defaultMedia = "iso_a4_210x297mm";
     },
     [](const DriverProfile& p) {
         ASSERT_EQ(p.papers.size(), 2u);
         EXPECT_EQ(p.papers[0].id, 9);
         EXPECT_EQ(p.papers[0].width, 2100);
         EXPECT_EQ(p.papers[1].id, 1);
         EXPECT_EQ(p.defaults.paper, 9);
     }},
    {"impossible sizes and margins are dropped",
     [](IppCapabilities& c) {
         // In turn: a width of 90 metres, negative sizes, two margins of 2000 that together exceed
         // the sheet's 2540, and a name of 300 characters. Only A5 is left.
         c.media = {{"x_huge_1x1in", 9000000, 100, 0, 0, 0, 0},
                    {"negative", -5, -5, 0, 0, 0, 0},
                    {"x_margins_1x1in", 2540, 2540, 2000, 0, 2000, 0},
                    {std::string(300, 'n'), 2540, 2540, 0, 0, 0, 0},
                    {"iso_a5_148x210mm", 14800, 21000, 300, 300, 300, 300}};
         c.defaultMedia = "x_huge_1x1in";
     },
     [](const DriverProfile& p) {
         ASSERT_EQ(p.papers.size(), 1u);
         EXPECT_EQ(p.papers[0].id, 11);
         EXPECT_EQ(p.defaults.paper, 0);  // a default that is none of the entries is not taken
     }},
    {"a server's endless list is cut to the bound",
     [](IppCapabilities& c) {
         c.media.assign(5000, IppMedia{"x_custom_2x3in", 5080, 7620, 0, 0, 0, 0});
         // Each entry gets a name of its own, so that folding duplicates can't be what shortens
         // the list; only the bound can.
         for (int i = 0; i < 5000; ++i) c.media[i].name = "x_custom" + std::to_string(i) + "_2x3in";
         c.sources.assign(5000, "tray");
         for (int i = 0; i < 5000; ++i) c.sources[i] = "tray-" + std::to_string(i);
     },
     [](const DriverProfile& p) {
         EXPECT_EQ(p.papers.size(), platform::spooler::detail::kMaxIppEntries);
         EXPECT_EQ(p.trays.size(), platform::spooler::detail::kMaxIppEntries);
     }},
    {"trays take the bin numbers of their kind, others user numbers", [](IppCapabilities& c) {
         c.sources = {"auto", "main", "top", "manual", "photo"};
     },
     [](const DriverProfile& p) {
         ASSERT_EQ(p.trays.size(), 5u);
         EXPECT_EQ(p.trays[0].bin, DMBIN_AUTO);
         EXPECT_EQ(p.trays[1].bin, DMBIN_UPPER);
         EXPECT_EQ(p.trays[2].bin, DMBIN_USER);  // "top" is the upper bin as well, already taken
         EXPECT_EQ(p.trays[3].bin, DMBIN_MANUAL);
         EXPECT_EQ(p.trays[4].bin, DMBIN_USER + 1);
         EXPECT_EQ(p.trays[4].name, u"photo");
         // The default source is still "main" from Everywhere, which took the upper bin.
         EXPECT_EQ(p.defaults.tray, DMBIN_UPPER);
     }},
    {"resolutions once each and within bounds",
     [](IppCapabilities& c) {
         // A zero, an oversized pair and the repeated 600 by 600 fall away, which leaves 600 by
         // 600 and 1200 by 600.
         c.resolutions = {{600, 600}, {0, 300}, {40000, 40000}, {1200, 600}, {600, 600}};
         c.defaultResolution = {40000, 40000};
     },
     [](const DriverProfile& p) {
         ASSERT_EQ(p.resolutions.size(), 2u);
         EXPECT_EQ(p.resolutions[1].x, 1200);
         EXPECT_EQ(p.resolutions[1].y, 600);
         // The default was one of the dropped resolutions, so none is set.
         EXPECT_EQ(p.defaults.resolution.x, 0);
     }},
    {"duplex, colour, copies and formats as offered", [](IppCapabilities&) {},
     [](const DriverProfile& p) {
         EXPECT_TRUE(p.duplex);
         EXPECT_TRUE(p.color);
         EXPECT_FALSE(p.staple);
         EXPECT_EQ(p.maxCopies, 999u);
         EXPECT_TRUE(p.collate);
         // Two-sided along the long edge is DMDUP_VERTICAL.
         EXPECT_EQ(p.defaults.duplex, DMDUP_VERTICAL);
         EXPECT_EQ(p.defaults.color, DMCOLOR_COLOR);
         // Of the three formats only PDF and PWG raster give a personality; the octet stream gives
         // none.
         EXPECT_EQ(p.personalities, (std::vector<std::u16string>{u"PDF", u"PWG"}));
         EXPECT_EQ(p.nup, (std::vector<DWORD>{1, 2, 4}));
     }},
    {"a one-sided monochrome printer with stapling",
     [](IppCapabilities& c) {
         c.sides = {"one-sided"};
         // The default sides and colour are ones this printer does not offer, so the profile has
         // to fall back to simplex and monochrome.
         c.defaultSides = "two-sided-long-edge";
         c.colorModes = {"monochrome"};
         c.defaultColorMode = "color";
         c.finishings = {3, 20};
         c.maxCopies = 1000000;
     },
     [](const DriverProfile& p) {
         EXPECT_FALSE(p.duplex);
         EXPECT_EQ(p.defaults.duplex, DMDUP_SIMPLEX);
         EXPECT_FALSE(p.color);
         EXPECT_EQ(p.defaults.color, DMCOLOR_MONOCHROME);
         EXPECT_TRUE(p.staple);
         // A million copies are cut to 32767, the largest signed 16-bit value.
         EXPECT_EQ(p.maxCopies, 32767u);
     }},
    {"no copies offered means one", [](IppCapabilities& c) { c.maxCopies = -4; },
     [](const DriverProfile& p) {
         // A negative count is raised to 1, and with a single copy there is nothing to collate.
         EXPECT_EQ(p.maxCopies, 1u);
         EXPECT_FALSE(p.collate);
     }},
    {"names lose control characters and commas",
     [](IppCapabilities& c) {
         // The literal is split because a hex escape takes every hex digit that follows, and the
         // "a" of "ay" would be one. The second name consists of control characters only, so
         // nothing remains of it and the tray is dropped.
         c.sources = {"tr\x01" "ay,one", "\x02\x03"};
         c.media = {{"x_odd\tname,1_2x3in", 5080, 7620, 0, 0, 0, 0}};
     },
     [](const DriverProfile& p) {
         ASSERT_EQ(p.trays.size(), 1u);
         EXPECT_EQ(p.trays[0].name, u"trayone");
         ASSERT_EQ(p.papers.size(), 1u);
         EXPECT_EQ(p.papers[0].name.find(u','), std::u16string::npos);
     }},
    {"a queue that names no media offers the common sizes", [](IppCapabilities& c) { c = IppCapabilities{}; },
     [](const DriverProfile& p) {
         ASSERT_EQ(p.papers.size(), 2u);
         EXPECT_EQ(p.papers[0].id, 9);
         // As wide as the A4 sheet itself, so the stand-by sizes have no side margins.
         EXPECT_EQ(p.papers[0].printableWidth, 2100);
         EXPECT_EQ(p.papers[1].id, 1);
         EXPECT_EQ(p.maxCopies, 1u);
     }},
};

INSTANTIATE_TEST_SUITE_P(Ipp, CupsProfile, ::testing::ValuesIn(kProfileCases), testsupport::CaseName{});

}  // namespace
