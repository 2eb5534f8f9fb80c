/*
 * Turns what an IPP print queue says of itself into a driver profile in Windows terms: paper, tray
 * and media numbers, sizes in tenths of a millimetre and device mode defaults. ProfileFromIpp
 * builds the lists first, leaving out entries that are unusable or repeated, and keeps the queue's
 * keyword for each paper, tray and media type in a vector parallel to the list. The paper and tray
 * defaults are then found by keyword through those vectors, so the lists must be complete before
 * the defaults are set. Nothing is kept between calls.
 */
#include "platform/linux/CupsProfile.h"

#include <cups/cups.h>

#include <algorithm>
#include <cmath>

#include "platform/Text.h"
#include "platform/linux/DriverProfile.h"

namespace platform::spooler::detail {

namespace {

// No row may carry the number 0, because Lookup returns it for a keyword that is not in the table.
struct NamedNumber {
    const char* name;
    WORD number;
};

// The sizes that have a DMPAPER number of their own, by their self-describing names.
constexpr NamedNumber kPapers[] = {
    {"na_letter_8.5x11in", 1},        {"na_ledger_11x17in", 3},      {"na_legal_8.5x14in", 5},
    {"na_executive_7.25x10.5in", 7},  {"iso_a3_297x420mm", 8},       {"iso_a4_210x297mm", 9},
    {"iso_a5_148x210mm", 11},         {"jis_b4_257x364mm", 12},      {"jis_b5_182x257mm", 13},
    {"na_number-10_4.125x9.5in", 20}, {"iso_dl_110x220mm", 27},      {"iso_c5_162x229mm", 28},
    {"iso_c4_229x324mm", 30},         {"iso_c6_114x162mm", 31},      {"na_monarch_3.875x7.5in", 37},
    {"iso_a6_105x148mm", 70},
};

// Two keywords may share a number. When a queue lists both `top` and `main`, the first takes
// DMBIN_UPPER and TakeNumber gives the other one from DMBIN_USER on.
constexpr NamedNumber kSources[] = {
    {"top", DMBIN_UPPER},       {"main", DMBIN_UPPER},  {"bottom", DMBIN_LOWER}, {"middle", 3},
    {"manual", DMBIN_MANUAL},   {"by-pass-tray", DMBIN_MANUAL}, {"envelope", DMBIN_ENVELOPE},
    {"auto", DMBIN_AUTO},       {"large-capacity", 11},
};

constexpr NamedNumber kMediaTypes[] = {
    {"stationery", 1}, {"transparency", 2}, {"photographic-glossy", 3},
};

struct FormatName {
    const char* mime;
    const char16_t* personality;
};

// The personalities appear in the profile in this order, whatever order the queue lists its
// formats in.
constexpr FormatName kFormats[] = {
    {"application/pdf", u"PDF"},          {"application/postscript", u"PostScript"},
    {"application/vnd.hp-pcl", u"PCL"},   {"image/pwg-raster", u"PWG"},
    {"image/urf", u"URF"},
};

// IPP finishings that staple (staple, and its positions 20-31).
bool IsStaple(int finishing) { return finishing == 4 || (finishing >= 20 && finishing <= 31); }

// A text from the server as the profile holds it: printable ASCII and UTF-8 only, cut to `limit`
// code units; empty when nothing readable is left.
std::u16string ProfileText(const std::string& text, size_t limit)
{
    // Cut before the conversion, so a very long text costs no more than the limit.
    std::string cut = text.substr(0, kMaxIppText);
    std::u16string wide = platform::Utf8ToUtf16(cut);
    std::u16string out;
    for (char16_t c : wide) {
        // Control characters, commas and replacement characters are dropped, not replaced: `Tray
        // 1, rear` becomes `Tray 1 rear`.
        if (c < 0x20 || c == 0x7F || c == u',' || c == 0xFFFD) continue;
        out.push_back(c);
    }
    if (out.size() > limit) out.resize(limit);
    return out;
}

// Compares exactly, case included; 0 means not found.
WORD Lookup(const NamedNumber* table, size_t count, const std::string& name)
{
    for (size_t i = 0; i < count; ++i) {
        if (name == table[i].name) return table[i].number;
    }
    return 0;
}

// A number not yet taken: `wanted` when free, else the next free one from `user` on.
WORD TakeNumber(std::vector<WORD>& taken, WORD wanted, WORD user)
{
    // With 3 taken, a second wish for 3 and a `user` of 256 gives 256, and the next such wish 257.
    // A `wanted` of 0 goes straight to the `user` range.
    WORD number = wanted;
    if (number == 0 || std::find(taken.begin(), taken.end(), number) != taken.end()) {
        number = user;
        while (std::find(taken.begin(), taken.end(), number) != taken.end()) ++number;
    }
    taken.push_back(number);
    return number;
}

// From hundredths to tenths of a millimetre. Margins round up, so the printable area is not made
// larger than the device allows; sizes round to the nearest. 423 becomes 43 as a margin and 42 as
// a size.
LONG Tenths(int hundredths, bool up)
{
    if (hundredths <= 0) return 0;
    return static_cast<LONG>(up ? (hundredths + 9) / 10 : (hundredths + 5) / 10);
}

// `names` and `profile.papers` run in parallel: the entry at an index in one belongs to the same
// index in the other, so both grow together or not at all.
void AddPapers(const IppCapabilities& caps, DriverProfile& profile, std::vector<std::string>& names)
{
    std::vector<WORD> taken;
    for (const IppMedia& media : caps.media) {
        if (profile.papers.size() >= kMaxIppEntries) break;
        if (media.name.empty() || media.name.size() > kMaxIppText) continue;
        // The name may be in the PWG, the older IPP or the PPD spelling; `canonical` brings them
        // to one, so that the same size is recognised under different names.
        const pwg_media_t* known = pwgMediaForPWG(media.name.c_str());
        if (known == nullptr) known = pwgMediaForLegacy(media.name.c_str());
        if (known == nullptr) known = pwgMediaForPPD(media.name.c_str());
        // The queue's own measure goes before the table's. Where neither has one, the size stays 0
        // and the paper is refused below.
        const int width = media.width > 0 ? media.width : (known != nullptr ? known->width : 0);
        const int length = media.length > 0 ? media.length : (known != nullptr ? known->length : 0);
        const std::string canonical = known != nullptr && known->pwg != nullptr ? known->pwg : media.name;
        Paper paper;
        paper.width = Tenths(width, false);
        paper.height = Tenths(length, false);
        paper.left = Tenths(std::max(media.left, 0), true);
        paper.top = Tenths(std::max(media.top, 0), true);
        const LONG right = Tenths(std::max(media.right, 0), true);
        const LONG bottom = Tenths(std::max(media.bottom, 0), true);
        // A sheet of 2100 by 2970 with margins of 43 on each side leaves 2014 by 2884.
        paper.printableWidth = paper.width - paper.left - right;
        paper.printableHeight = paper.height - paper.top - bottom;
        // The device mode holds paper sizes in signed 16-bit fields, so larger ones, such as long
        // rolls, are left out.
        if (paper.width <= 0 || paper.height <= 0 || paper.width > 32767 || paper.height > 32767) continue;
        if (paper.printableWidth <= 0 || paper.printableHeight <= 0) continue;
        // The same size again (borderless, another source): one entry, the one with margins, since a
        // caller that lays out a page within the printable area is then right for both.
        auto same = std::find(names.begin(), names.end(), canonical);
        if (same != names.end()) {
            Paper& kept = profile.papers[static_cast<size_t>(same - names.begin())];
            if (paper.printableWidth * paper.printableHeight < kept.printableWidth * kept.printableHeight) {
                // The entry keeps its number, name and place, so `names` still fits; only the
                // measures change. With equal areas the first one stays.
                paper.id = kept.id;
                paper.name = kept.name;
                kept = paper;
            }
            continue;
        }
        const char* label = known != nullptr && known->ppd != nullptr ? known->ppd : media.name.c_str();
        // One place less than the Windows field, for the terminating zero.
        paper.name = ProfileText(label, CCHPAPERNAME - 1);
        if (paper.name.empty()) continue;
        // Taken last, so a paper that was refused above uses up no number. A size without a number
        // of its own gets one from DMPAPER_USER on.
        paper.id = TakeNumber(taken, PaperNumberForMedia(canonical), DMPAPER_USER);
        profile.papers.push_back(paper);
        names.push_back(canonical);
    }
}

// The counterpart of AddPapers for plain keywords, used for trays and media types. `names`
// receives the raw keyword and `out` the entry that `make` builds from number and cleaned name,
// again in parallel. Repeats are judged by the raw keyword.
template <typename Entry, typename Make>
void AddNamed(const std::vector<std::string>& keywords, const NamedNumber* table, size_t count, WORD user,
              size_t nameLimit, std::vector<Entry>& out, std::vector<std::string>& names, Make make)
{
    std::vector<WORD> taken;
    for (const std::string& keyword : keywords) {
        if (out.size() >= kMaxIppEntries) break;
        if (keyword.empty() || keyword.size() > kMaxIppText) continue;
        if (std::find(names.begin(), names.end(), keyword) != names.end()) continue;
        std::u16string name = ProfileText(keyword, nameLimit);
        if (name.empty()) continue;
        out.push_back(make(TakeNumber(taken, Lookup(table, count, keyword), user), std::move(name)));
        names.push_back(keyword);
    }
}

// Works only while `entries` and `names` are parallel. The member pointer picks the number, so one
// function serves papers and trays; 0 means the keyword is not in the list.
template <typename Entry>
WORD NumberOf(const std::vector<Entry>& entries, const std::vector<std::string>& names, const std::string& keyword,
              WORD Entry::*field)
{
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == keyword) return entries[i].*field;
    }
    return 0;
}

bool Contains(const std::vector<std::string>& list, const char* value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

// Takes any of the three spellings: `A4` resolves to `iso_a4_210x297mm` and gives 9. A size
// without a number gives 0, which AddPapers passes to TakeNumber as no wish.
WORD PaperNumberForMedia(const std::string& name)
{
    const pwg_media_t* known = pwgMediaForPWG(name.c_str());
    if (known == nullptr) known = pwgMediaForLegacy(name.c_str());
    if (known == nullptr) known = pwgMediaForPPD(name.c_str());
    const std::string canonical = known != nullptr && known->pwg != nullptr ? known->pwg : name;
    return Lookup(kPapers, std::size(kPapers), canonical);
}

DriverProfile ProfileFromIpp(const IppCapabilities& caps, const std::u16string& driverName)
{
    DriverProfile profile;
    profile.name = driverName;
    profile.version = 3;
    profile.defaultDatatype = u"RAW";
    profile.printProcessor = u"winprint";
    // The first word: `Example 500 Series` gives `Example`. Without a blank, find returns npos and
    // the whole text is taken.
    profile.manufacturer = ProfileText(caps.makeAndModel.substr(0, caps.makeAndModel.find(' ')), 63);
    profile.provider = u"Print system";

    std::vector<std::string> paperNames;
    AddPapers(caps, profile, paperNames);
    if (caps.media.empty()) {
        // A queue that names no media (a raw queue) prints whatever it is given: the two common
        // sizes, the whole sheet printable, so that callers have a page to lay out.
        IppCapabilities common;
        // Only the names are given, so AddPapers fills in the sizes from the CUPS table.
        common.media = {{"iso_a4_210x297mm"}, {"na_letter_8.5x11in"}};
        AddPapers(common, profile, paperNames);
    }

    std::vector<std::string> sourceNames;
    AddNamed(caps.sources, kSources, std::size(kSources), DMBIN_USER, CCHBINNAME - 1, profile.trays, sourceNames,
             [](WORD bin, std::u16string name) { return Tray{bin, std::move(name)}; });

    std::vector<std::string> typeNames;
    AddNamed(caps.mediaTypes, kMediaTypes, std::size(kMediaTypes), 256, CCHMEDIATYPENAME - 1, profile.mediaTypes,
             typeNames, [](WORD number, std::u16string name) { return MediaType{number, std::move(name)}; });

    for (const Resolution& r : caps.resolutions) {
        if (profile.resolutions.size() >= kMaxIppEntries) break;
        // Refuses zero, negative and larger values than a signed 16-bit field can hold.
        if (r.x <= 0 || r.y <= 0 || r.x > 32767 || r.y > 32767) continue;
        const bool seen = std::any_of(profile.resolutions.begin(), profile.resolutions.end(),
                                      [&](const Resolution& k) { return k.x == r.x && k.y == r.y; });
        if (!seen) profile.resolutions.push_back(r);
    }

    for (const FormatName& f : kFormats) {
        if (Contains(caps.documentFormats, f.mime)) profile.personalities.push_back(f.personality);
    }
    for (int n : caps.numberUp) {
        if (n >= 1 && n <= 256 && profile.nup.size() < kMaxIppEntries &&
            std::find(profile.nup.begin(), profile.nup.end(), static_cast<DWORD>(n)) == profile.nup.end()) {
            profile.nup.push_back(static_cast<DWORD>(n));
        }
    }

    profile.duplex = Contains(caps.sides, "two-sided-long-edge") || Contains(caps.sides, "two-sided-short-edge");
    profile.color = Contains(caps.colorModes, "color");
    profile.staple = std::any_of(caps.finishings.begin(), caps.finishings.end(), IsStaple);
    // A count of 0 or less becomes 1, which also turns collation off in the next line; 99 stays 99
    // and turns it on.
    profile.maxCopies = static_cast<DWORD>(std::clamp(caps.maxCopies, 1, 32767));
    profile.collate = profile.maxCopies > 1;
    profile.landscapeAngle = 90;

    DevModeDefaults& d = profile.defaults;
    if (!caps.defaultMedia.empty()) {
        const pwg_media_t* known = pwgMediaForPWG(caps.defaultMedia.c_str());
        // `paperNames` holds canonical names, so the default is compared in that form. A paper
        // that was left out of the list gives 0.
        const std::string canonical = known != nullptr && known->pwg != nullptr ? known->pwg : caps.defaultMedia;
        d.paper = NumberOf(profile.papers, paperNames, canonical, &Paper::id);
    }
    d.tray = NumberOf(profile.trays, sourceNames, caps.defaultSource, &Tray::bin);
    const Resolution& r = caps.defaultResolution;
    // A default that is not among the kept resolutions is not taken over, so the profile does not
    // name one it does not offer.
    if (std::any_of(profile.resolutions.begin(), profile.resolutions.end(),
                    [&](const Resolution& k) { return k.x == r.x && k.y == r.y; })) {
        d.resolution = r;
    }
    // Anything but `monochrome`, such as `auto`, counts as color, provided the device prints color
    // at all.
    d.color = profile.color && caps.defaultColorMode != "monochrome" ? DMCOLOR_COLOR : DMCOLOR_MONOCHROME;
    // Windows calls turning on the long edge vertical and on the short edge horizontal. For other
    // values `d.duplex` keeps its initial value.
    if (profile.duplex && caps.defaultSides == "two-sided-long-edge") d.duplex = DMDUP_VERTICAL;
    if (profile.duplex && caps.defaultSides == "two-sided-short-edge") d.duplex = DMDUP_HORIZONTAL;
    d.copies = 1;
    d.collate = DMCOLLATE_FALSE;
    return profile;
}

}  // namespace platform::spooler::detail
