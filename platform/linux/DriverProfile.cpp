/*
 * Keeps a printer driver's profile as registry values and works out the device modes such a driver
 * hands out. WriteProfile lays a profile out as numbered and named values; ParseProfile reads them
 * back and passes the result through ValidateProfile before the caller's profile is changed.
 * DriverDefaultDevMode builds a device mode from a profile, and MergeDevMode lays a requested one
 * over it, taking only settings the profile supports. CurrentDevMode chains the two: driver
 * defaults, then the printer's stored settings, then the user's. LoadPrinterDriver supplies the
 * profile, from an installed driver or from a print system queue.
 */
#include "platform/linux/DriverProfile.h"
#include "platform/linux/CupsQueues.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <string>

#include "platform/Text.h"

namespace platform::spooler::detail {
namespace {

// The shortest device mode that can be used: everything up to and including dmFields, without
// which no other member can be judged. That is 64 bytes of device name, four 16-bit members and
// the DWORD itself, 76 in all.
constexpr size_t kFieldsEnd = offsetof(DEVMODEW, dmFields) + sizeof(DWORD);

std::u16string Num(long long v) { return Utf8ToUtf16(std::to_string(v)); }

// Splits into `count` fields at commas; the last field takes the rest, commas and all.
bool SplitFields(std::u16string_view text, size_t count, std::vector<std::u16string_view>& fields)
{
    // Names are stored as the last field so that their commas survive: with count 2, "1,Tray,
    // upper" gives "1" and "Tray, upper". The fields are views into the text, which must outlive
    // them. Too few commas is a failure.
    fields.clear();
    size_t start = 0;
    for (size_t i = 0; i + 1 < count; ++i) {
        size_t comma = text.find(u',', start);
        if (comma == std::u16string_view::npos) return false;
        fields.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    fields.push_back(text.substr(start));
    return true;
}

// A decimal number, blanks allowed around it, within [low, high].
bool ParseNumber(std::u16string_view text, long long low, long long high, long long& value)
{
    while (!text.empty() && text.front() == u' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == u' ') text.remove_suffix(1);
    // At most 12 characters keeps the sum below 10^12, so the loop below cannot overflow and the
    // range test sees the true value.
    if (text.empty() || text.size() > 12) return false;
    bool negative = text.front() == u'-';
    if (negative) text.remove_prefix(1);
    if (text.empty()) return false;
    long long v = 0;
    for (char16_t c : text) {
        if (c < u'0' || c > u'9') return false;
        v = v * 10 + (c - u'0');
    }
    if (negative) v = -v;
    if (v < low || v > high) return false;
    value = v;
    return true;
}

// An empty text is an empty list, but an empty item is an error: "2,,4" fails at its second item.
// Each number must be at least 1.
bool ParseNumberList(std::u16string_view text, std::vector<long long>& out)
{
    out.clear();
    if (text.empty()) return true;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(u',', start);
        long long v = 0;
        if (!ParseNumber(text.substr(start, comma == std::u16string_view::npos ? text.npos : comma - start), 1,
                         0x7FFFFFFF, v)) {
            return false;
        }
        out.push_back(v);
        if (comma == std::u16string_view::npos) return true;
        start = comma + 1;
    }
}

// The number after a value name's prefix ("Paper12" -> 12), or nothing.
std::optional<unsigned> EntryNumber(std::u16string_view valueName, std::u16string_view prefix)
{
    // A bare prefix has no number, and six digits at most keep the result, up to 999999, within
    // unsigned. "DefaultPaper" is not taken for a paper entry because the prefix must stand at the
    // start.
    if (valueName.size() <= prefix.size() || valueName.size() > prefix.size() + 6) return std::nullopt;
    if (CompareNoCase(valueName.substr(0, prefix.size()), prefix) != 0) return std::nullopt;
    unsigned n = 0;
    for (char16_t c : valueName.substr(prefix.size())) {
        if (c < u'0' || c > u'9') return std::nullopt;
        n = n * 10 + static_cast<unsigned>(c - u'0');
    }
    return n;
}

// The texts of the numbered entries of one kind, by number. False when one is not a string.
bool NumberedEntries(const RegKey& key, const std::vector<std::u16string>& names, std::u16string_view prefix,
                     std::vector<std::u16string>& texts)
{
    // The map puts entries in numeric order, so Paper10 follows Paper2, which sorting by name
    // would reverse. The order matters, as the first entry serves as the default when none is
    // chosen. Gaps in the numbering do no harm; of Paper1 and Paper01, which share a number, the
    // one listed later wins.
    std::map<unsigned, std::u16string> byNumber;
    for (auto& name : names) {
        auto n = EntryNumber(name, prefix);
        if (!n) continue;
        auto text = key.String(name);
        if (!text) return false;
        byNumber[*n] = std::move(*text);
    }
    texts.clear();
    for (auto& [n, text] : byNumber) texts.push_back(std::move(text));
    return true;
}

const Tray* FindTray(const DriverProfile& p, WORD bin)
{
    for (auto& t : p.trays) {
        if (t.bin == bin) return &t;
    }
    return nullptr;
}

bool HasResolution(const DriverProfile& p, const Resolution& r)
{
    return std::any_of(p.resolutions.begin(), p.resolutions.end(),
                       [&](const Resolution& x) { return x.x == r.x && x.y == r.y; });
}

bool HasMediaType(const DriverProfile& p, DWORD id)
{
    return std::any_of(p.mediaTypes.begin(), p.mediaTypes.end(), [&](const MediaType& m) { return m.id == id; });
}

// Always leaves a terminator, so at most width - 1 characters are kept: a 40-character name in the
// 32-character device name field becomes 31. The zero fill also removes the rest of a longer
// earlier name.
void CopyName(WCHAR* field, size_t width, std::u16string_view name)
{
    std::fill(field, field + width, u'\0');
    size_t n = std::min(name.size(), width - 1);
    std::copy(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(n), field);
}

// The size is filled in for readers, but its two field bits are cleared, so the paper id and form
// name are what count. Clearing them also ends a custom size that an earlier merge had set.
void SelectPaper(DEVMODEW& dm, const Paper& paper)
{
    dm.dmPaperSize = static_cast<short>(paper.id);
    dm.dmPaperWidth = static_cast<short>(paper.width);
    dm.dmPaperLength = static_cast<short>(paper.height);
    CopyName(dm.dmFormName, CCHFORMNAME, paper.name);
    dm.dmFields |= DM_PAPERSIZE | DM_FORMNAME;
    dm.dmFields &= ~(DM_PAPERLENGTH | DM_PAPERWIDTH);
}

}  // namespace

// The pointer leads into the profile's own list and holds only while that list is unchanged.
const Paper* FindPaper(const DriverProfile& profile, WORD id)
{
    for (auto& p : profile.papers) {
        if (p.id == id) return &p;
    }
    return nullptr;
}

// Zero in a default means that none was chosen, and the first entry of the list takes its place:
// with papers 9 and 1 and no default, paper 9 is used. With an empty list the zero stays. A driver
// without color gets monochrome whatever its default says.
DevModeDefaults EffectiveDefaults(const DriverProfile& profile)
{
    DevModeDefaults d = profile.defaults;
    if (d.paper == 0 && !profile.papers.empty()) d.paper = profile.papers.front().id;
    if (d.tray == 0 && !profile.trays.empty()) d.tray = profile.trays.front().bin;
    if (d.resolution.x == 0 && !profile.resolutions.empty()) d.resolution = profile.resolutions.front();
    if (d.mediaType == 0 && !profile.mediaTypes.empty()) d.mediaType = profile.mediaTypes.front().id;
    if (!profile.color) d.color = DMCOLOR_MONOCHROME;
    return d;
}

// Returns at the first broken rule. ParseProfile relies on this for rules it does not test itself,
// such as a printable area within the paper or defaults that exist in their lists.
DWORD ValidateProfile(const DriverProfile& p)
{
    auto bad = [] { return ERROR_INVALID_PARAMETER; };
    if (p.name.empty() || p.name.size() > 255 || p.name.find(u'\\') != std::u16string::npos) return bad();
    if (p.version == 0 || p.version > 999) return bad();
    for (auto& paper : p.papers) {
        if (paper.id == 0 || paper.name.size() > CCHPAPERNAME) return bad();
        // The limit of 32767 is there because SelectPaper stores these sizes in the device mode's
        // short members.
        if (paper.width <= 0 || paper.height <= 0 || paper.width > 32767 || paper.height > 32767) return bad();
        if (paper.left < 0 || paper.top < 0 || paper.printableWidth <= 0 || paper.printableHeight <= 0) return bad();
        // Margin plus printable size may reach the paper's edge but not pass it: on a width of
        // 2100, left 42 and printable 2016 end at 2058 and are accepted.
        if (paper.left + paper.printableWidth > paper.width || paper.top + paper.printableHeight > paper.height) {
            return bad();
        }
    }
    for (auto& tray : p.trays) {
        if (tray.bin == 0 || tray.name.size() > CCHBINNAME) return bad();
    }
    for (auto& r : p.resolutions) {
        if (r.x <= 0 || r.y <= 0 || r.x > 32767 || r.y > 32767) return bad();
    }
    for (auto& m : p.mediaTypes) {
        if (m.id == 0 || m.name.size() > CCHMEDIATYPENAME) return bad();
    }
    for (auto& name : p.personalities) {
        // WriteProfile joins the personalities with commas and ParseProfile splits at them, so a
        // name with a comma would come back as two.
        if (name.empty() || name.size() > CCHPERSONALITY || name.find(u',') != std::u16string::npos) return bad();
    }
    for (DWORD n : p.nup) {
        if (n == 0 || n > 0x7FFFFFFF) return bad();
    }
    if (p.maxCopies == 0 || p.maxCopies > 32767) return bad();
    // An angle of 0 means the driver has no landscape; the orientation test below and MergeDevMode
    // both refuse landscape then.
    if (p.landscapeAngle != 0 && p.landscapeAngle != 90 && p.landscapeAngle != 270) return bad();
    const DevModeDefaults& d = p.defaults;
    // A default of 0 stands for no choice and passes; EffectiveDefaults fills it in later.
    // Anything else must be in the profile's list.
    if (d.paper != 0 && FindPaper(p, d.paper) == nullptr) return bad();
    if (d.tray != 0 && FindTray(p, d.tray) == nullptr) return bad();
    if ((d.resolution.x != 0 || d.resolution.y != 0) && !HasResolution(p, d.resolution)) return bad();
    if (d.mediaType != 0 && !HasMediaType(p, d.mediaType)) return bad();
    if (d.orientation != DMORIENT_PORTRAIT && !(d.orientation == DMORIENT_LANDSCAPE && p.landscapeAngle != 0)) {
        return bad();
    }
    if (d.color != DMCOLOR_MONOCHROME && d.color != DMCOLOR_COLOR) return bad();
    if (d.duplex != DMDUP_SIMPLEX && !((d.duplex == DMDUP_VERTICAL || d.duplex == DMDUP_HORIZONTAL) && p.duplex)) {
        return bad();
    }
    // The lower bound is tested first, so the cast never sees a negative number.
    if (d.copies < 1 || static_cast<DWORD>(d.copies) > p.maxCopies) return bad();
    if (d.collate != DMCOLLATE_FALSE && !(d.collate == DMCOLLATE_TRUE && p.collate)) return bad();
    return ERROR_SUCCESS;
}

void WriteProfile(const BatchKey& key, const DriverProfile& p)
{
    for (size_t i = 0; i < p.papers.size(); ++i) {
        const Paper& x = p.papers[i];
        // Entries are numbered from 1 in list order, which NumberedEntries restores. The field
        // order must match ParseProfile: id, width, height, left, top, printable width, printable
        // height, name, as in "9,2100,2970,42,42,2016,2886,A4".
        key.String(u"Paper" + Num(static_cast<long long>(i + 1)),
                   Num(x.id) + u"," + Num(x.width) + u"," + Num(x.height) + u"," + Num(x.left) + u"," +
                       Num(x.top) + u"," + Num(x.printableWidth) + u"," + Num(x.printableHeight) + u"," +
                       x.name);
    }
    for (size_t i = 0; i < p.trays.size(); ++i) {
        key.String(u"Tray" + Num(static_cast<long long>(i + 1)), Num(p.trays[i].bin) + u"," + p.trays[i].name);
    }
    for (size_t i = 0; i < p.resolutions.size(); ++i) {
        key.String(u"Resolution" + Num(static_cast<long long>(i + 1)),
                   Num(p.resolutions[i].x) + u"," + Num(p.resolutions[i].y));
    }
    for (size_t i = 0; i < p.mediaTypes.size(); ++i) {
        key.String(u"MediaType" + Num(static_cast<long long>(i + 1)),
                   Num(p.mediaTypes[i].id) + u"," + p.mediaTypes[i].name);
    }
    std::u16string list;
    for (auto& name : p.personalities) list += (list.empty() ? u"" : u",") + name;
    // An empty list writes no value, and ParseProfile reads a missing value as an empty list.
    if (!p.personalities.empty()) key.String(u"Personalities", list);
    list.clear();
    for (DWORD n : p.nup) list += (list.empty() ? u"" : u",") + Num(n);
    if (!p.nup.empty()) key.String(u"NUp", list);
    key.Dword(u"Duplex", p.duplex ? 1 : 0);
    key.Dword(u"Color", p.color ? 1 : 0);
    key.Dword(u"Collate", p.collate ? 1 : 0);
    key.Dword(u"Staple", p.staple ? 1 : 0);
    key.Dword(u"MaxCopies", p.maxCopies);
    key.Dword(u"LandscapeAngle", p.landscapeAngle);
    key.Dword(u"DriverExtra", p.driverExtra);
    key.Dword(u"DevModeVersion", p.driverVersion);
    const DevModeDefaults& d = p.defaults;
    // The defaults are written as they stand, zeros included, and not as EffectiveDefaults would
    // fill them. The difference between no choice and a chosen first entry thus survives.
    key.Dword(u"DefaultPaper", d.paper);
    key.Dword(u"DefaultTray", d.tray);
    key.String(u"DefaultResolution", Num(d.resolution.x) + u"," + Num(d.resolution.y));
    key.Dword(u"DefaultOrientation", static_cast<DWORD>(d.orientation));
    key.Dword(u"DefaultColor", static_cast<DWORD>(d.color));
    key.Dword(u"DefaultDuplex", static_cast<DWORD>(d.duplex));
    key.Dword(u"DefaultCopies", static_cast<DWORD>(d.copies));
    key.Dword(u"DefaultCollate", static_cast<DWORD>(d.collate));
    key.Dword(u"DefaultMediaType", d.mediaType);
    if (!p.ppdFile.empty()) key.String(u"PpdFile", p.ppdFile);
    if (!p.printCapabilities.empty()) key.String(u"PrintCapabilities", p.printCapabilities);
}

// Builds the profile in a local and copies it out only at the end, so a failure leaves `out` as it
// was. The name in `out` is used for validation and is kept.
DWORD ParseProfile(const RegKey& key, DriverProfile& out)
{
    DriverProfile p;
    auto names = key.ValueNames();
    std::vector<std::u16string> texts;
    std::vector<std::u16string_view> f;
    long long v[7];

    if (!NumberedEntries(key, names, u"Paper", texts)) return ERROR_INVALID_DATA;
    for (auto& t : texts) {
        if (!SplitFields(t, 8, f)) return ERROR_INVALID_DATA;
        for (int i = 0; i < 7; ++i) {
            // The first field is the id, from 1 to 65535; the six sizes run from 0 to 32767. A
            // width or height of 0 gets through here and is refused by ValidateProfile.
            if (!ParseNumber(f[static_cast<size_t>(i)], i == 0 ? 1 : 0, i == 0 ? 0xFFFF : 32767, v[i])) {
                return ERROR_INVALID_DATA;
            }
        }
        p.papers.push_back(Paper{static_cast<WORD>(v[0]), std::u16string(f[7]), static_cast<LONG>(v[1]),
                                 static_cast<LONG>(v[2]), static_cast<LONG>(v[3]), static_cast<LONG>(v[4]),
                                 static_cast<LONG>(v[5]), static_cast<LONG>(v[6])});
    }
    if (!NumberedEntries(key, names, u"Tray", texts)) return ERROR_INVALID_DATA;
    for (auto& t : texts) {
        if (!SplitFields(t, 2, f) || !ParseNumber(f[0], 1, 0xFFFF, v[0])) return ERROR_INVALID_DATA;
        p.trays.push_back(Tray{static_cast<WORD>(v[0]), std::u16string(f[1])});
    }
    if (!NumberedEntries(key, names, u"Resolution", texts)) return ERROR_INVALID_DATA;
    for (auto& t : texts) {
        if (!SplitFields(t, 2, f) || !ParseNumber(f[0], 1, 32767, v[0]) || !ParseNumber(f[1], 1, 32767, v[1])) {
            return ERROR_INVALID_DATA;
        }
        p.resolutions.push_back(Resolution{static_cast<LONG>(v[0]), static_cast<LONG>(v[1])});
    }
    if (!NumberedEntries(key, names, u"MediaType", texts)) return ERROR_INVALID_DATA;
    for (auto& t : texts) {
        if (!SplitFields(t, 2, f) || !ParseNumber(f[0], 1, 0x7FFFFFFF, v[0])) return ERROR_INVALID_DATA;
        p.mediaTypes.push_back(MediaType{static_cast<DWORD>(v[0]), std::u16string(f[1])});
    }
    if (auto text = key.String(u"Personalities")) {
        size_t start = 0;
        // The <= keeps an empty last item: "a," has size 2, start reaches 2, and an empty name is
        // added, which ValidateProfile refuses. For "a,b" start ends at 4, past the size of 3.
        while (start <= text->size() && !text->empty()) {
            size_t comma = text->find(u',', start);
            if (comma == std::u16string::npos) comma = text->size();
            p.personalities.push_back(text->substr(start, comma - start));
            start = comma + 1;
        }
    }
    if (auto text = key.String(u"NUp")) {
        std::vector<long long> list;
        if (!ParseNumberList(*text, list)) return ERROR_INVALID_DATA;
        for (long long n : list) p.nup.push_back(static_cast<DWORD>(n));
    }
    // A flag or number that is present must be a REG_DWORD.
    auto dword = [&](std::u16string_view name, DWORD fallback, bool& ok) -> DWORD {
        DWORD type = 0;
        std::vector<BYTE> data;
        // Raw tells a missing value, which takes the fallback, from one of the wrong type, which
        // clears ok. The flag is tested once, after the group of reads, so values read before that
        // are provisional.
        if (!key.Raw(name, type, data)) return fallback;
        auto value = key.Dword(name);
        if (!value) {
            ok = false;
            return fallback;
        }
        return *value;
    };
    bool ok = true;
    p.duplex = dword(u"Duplex", 0, ok) != 0;
    p.color = dword(u"Color", 0, ok) != 0;
    p.collate = dword(u"Collate", 0, ok) != 0;
    p.staple = dword(u"Staple", 0, ok) != 0;
    p.maxCopies = dword(u"MaxCopies", 1, ok);
    p.landscapeAngle = dword(u"LandscapeAngle", 90, ok);
    DWORD extra = dword(u"DriverExtra", 0, ok);
    DWORD driverVersion = dword(u"DevModeVersion", 0, ok);
    // Tested before the narrowing below, where 65536 would turn into 0.
    if (extra > 0x8000 || driverVersion > 0xFFFF) return ERROR_INVALID_DATA;
    p.driverExtra = static_cast<WORD>(extra);
    p.driverVersion = static_cast<WORD>(driverVersion);
    DevModeDefaults& d = p.defaults;
    auto shortValue = [&](std::u16string_view name, short fallback) -> short {
        DWORD value = dword(name, static_cast<DWORD>(fallback), ok);
        // Anything above 0x7FFF would turn negative as a short. The mask only keeps the cast in
        // range, since the cleared flag already makes the parse fail.
        if (value > 0x7FFF) ok = false;
        return static_cast<short>(value & 0x7FFF);
    };
    DWORD paper = dword(u"DefaultPaper", 0, ok);
    DWORD tray = dword(u"DefaultTray", 0, ok);
    if (paper > 0xFFFF || tray > 0xFFFF) return ERROR_INVALID_DATA;
    d.paper = static_cast<WORD>(paper);
    d.tray = static_cast<WORD>(tray);
    d.orientation = shortValue(u"DefaultOrientation", DMORIENT_PORTRAIT);
    // The fallback depends on p.color, so the Color value has to be read first.
    d.color = shortValue(u"DefaultColor", p.color ? DMCOLOR_COLOR : DMCOLOR_MONOCHROME);
    d.duplex = shortValue(u"DefaultDuplex", DMDUP_SIMPLEX);
    d.copies = shortValue(u"DefaultCopies", 1);
    d.collate = shortValue(u"DefaultCollate", DMCOLLATE_FALSE);
    d.mediaType = dword(u"DefaultMediaType", 0, ok);
    if (!ok) return ERROR_INVALID_DATA;
    if (auto text = key.String(u"DefaultResolution")) {
        // Zero is allowed here, unlike in the resolution list, because WriteProfile stores "0,0"
        // when no default was chosen.
        if (!SplitFields(*text, 2, f) || !ParseNumber(f[0], 0, 32767, v[0]) || !ParseNumber(f[1], 0, 32767, v[1])) {
            return ERROR_INVALID_DATA;
        }
        d.resolution = Resolution{static_cast<LONG>(v[0]), static_cast<LONG>(v[1])};
    }
    p.ppdFile = key.String(u"PpdFile").value_or(u"");
    p.printCapabilities = key.String(u"PrintCapabilities").value_or(u"");

    // The rules of a profile hold for one written by hand as for one AddDriver wrote.
    p.name = out.name.empty() ? u"profile" : out.name;
    // The error is changed to ERROR_INVALID_DATA because the fault lies in the stored values, not
    // in the caller's arguments.
    if (ValidateProfile(p) != ERROR_SUCCESS) return ERROR_INVALID_DATA;
    CopyProfilePart(p, out);
    return ERROR_SUCCESS;
}

// Copies what the driver's registry values describe and leaves the name and version of `to` alone.
// A member added to WriteProfile and ParseProfile must be added here too, or the parsed value
// never reaches the caller.
void CopyProfilePart(const DriverProfile& from, DriverProfile& to)
{
    to.papers = from.papers;
    to.trays = from.trays;
    to.resolutions = from.resolutions;
    to.mediaTypes = from.mediaTypes;
    to.personalities = from.personalities;
    to.nup = from.nup;
    to.duplex = from.duplex;
    to.color = from.color;
    to.collate = from.collate;
    to.staple = from.staple;
    to.maxCopies = from.maxCopies;
    to.landscapeAngle = from.landscapeAngle;
    to.defaults = from.defaults;
    to.driverExtra = from.driverExtra;
    to.driverVersion = from.driverVersion;
    to.ppdFile = from.ppdFile;
    to.printCapabilities = from.printCapabilities;
}

DEVMODEW ReadDevMode(const DevModeBytes& bytes)
{
    DEVMODEW dm{};
    // Fewer bytes than the structure leave the remaining members zero; private bytes beyond it are
    // not read.
    std::memcpy(&dm, bytes.data(), std::min(bytes.size(), sizeof dm));
    return dm;
}

void StoreDevMode(DevModeBytes& bytes, const DEVMODEW& dm)
{
    // Only ever grows the buffer, so private bytes behind the structure stay in place.
    if (bytes.size() < sizeof dm) bytes.resize(sizeof dm);
    std::memcpy(bytes.data(), &dm, sizeof dm);
}

DevModeBytes DriverDefaultDevMode(const DriverProfile& p, std::u16string_view deviceName)
{
    DevModeDefaults d = EffectiveDefaults(p);
    DEVMODEW dm{};
    CopyName(dm.dmDeviceName, CCHDEVICENAME, deviceName);
    dm.dmSpecVersion = DM_SPECVERSION;
    dm.dmDriverVersion = p.driverVersion;
    dm.dmSize = sizeof(DEVMODEW);
    dm.dmDriverExtra = p.driverExtra;
    // A field bit tells applications that the driver supports the setting. These three are always
    // set; the others below depend on what the profile offers.
    dm.dmFields = DM_ORIENTATION | DM_COPIES | DM_SCALE;
    dm.dmOrientation = d.orientation;
    dm.dmCopies = d.copies;
    dm.dmScale = 100;
    if (const Paper* paper = FindPaper(p, d.paper)) SelectPaper(dm, *paper);
    if (!p.trays.empty()) {
        dm.dmFields |= DM_DEFAULTSOURCE;
        dm.dmDefaultSource = static_cast<short>(d.tray);
    }
    if (!p.resolutions.empty()) {
        dm.dmFields |= DM_PRINTQUALITY | DM_YRESOLUTION;
        dm.dmPrintQuality = static_cast<short>(d.resolution.x);
        dm.dmYResolution = static_cast<short>(d.resolution.y);
    }
    // The value is filled in even without color support, but the bit is not set then. Duplex and
    // collate follow the same pattern.
    dm.dmColor = d.color;
    if (p.color) dm.dmFields |= DM_COLOR;
    dm.dmDuplex = d.duplex;
    if (p.duplex) dm.dmFields |= DM_DUPLEX;
    dm.dmCollate = d.collate;
    if (p.collate) dm.dmFields |= DM_COLLATE;
    if (!p.mediaTypes.empty()) {
        dm.dmFields |= DM_MEDIATYPE;
        dm.dmMediaType = d.mediaType;
    }
    // The private bytes follow the structure directly and start as zeros.
    DevModeBytes bytes(sizeof(DEVMODEW) + p.driverExtra, 0);
    StoreDevMode(bytes, dm);
    return bytes;
}

// Returns false, with the target untouched, only when the source is too short to read. A setting
// the driver cannot do is passed over and the target's value stays, and the merge still succeeds.
bool MergeDevMode(DevModeBytes& target, const BYTE* source, size_t size, const DriverProfile& p)
{
    if (source == nullptr || size < kFieldsEnd) return false;
    DEVMODEW in{};
    // Copied in two steps: the header first, to learn dmSize, then as much as the buffer, dmSize
    // and our structure all cover.
    std::memcpy(&in, source, kFieldsEnd);
    if (in.dmSize < kFieldsEnd) return false;
    size_t usable = std::min<size_t>({size, in.dmSize, sizeof(DEVMODEW)});
    std::memcpy(&in, source, usable);
    // A setting counts only if its bit is set and the member lies wholly within the copied bytes.
    // Otherwise a short device mode with a stray bit would pass off the zeros of `in` as a
    // request.
    auto has = [&](DWORD bit, size_t offset, size_t width) { return (in.dmFields & bit) != 0 && offset + width <= usable; };
#define ORV_HAS(bit, member) has(bit, offsetof(DEVMODEW, member), sizeof(in.member))

    DEVMODEW dm = ReadDevMode(target);
    if (ORV_HAS(DM_ORIENTATION, dmOrientation)) {
        if (in.dmOrientation == DMORIENT_PORTRAIT || (in.dmOrientation == DMORIENT_LANDSCAPE && p.landscapeAngle != 0)) {
            dm.dmOrientation = in.dmOrientation;
        }
    }
    // The paper is sought by id, then by form name, then as a custom size, and the first that
    // works ends the search. An unknown id together with the form name of a known paper therefore
    // still selects that paper.
    bool paperChosen = false;
    if (ORV_HAS(DM_PAPERSIZE, dmPaperSize)) {
        if (const Paper* paper = FindPaper(p, static_cast<WORD>(in.dmPaperSize))) {
            SelectPaper(dm, *paper);
            paperChosen = true;
        }
    }
    if (!paperChosen && ORV_HAS(DM_FORMNAME, dmFormName)) {
        // The name ends at its terminator, or at the end of the field when there is none.
        std::u16string form(in.dmFormName, std::find(in.dmFormName, in.dmFormName + CCHFORMNAME, u'\0'));
        for (auto& paper : p.papers) {
            if (!form.empty() && CompareNoCase(paper.name, form) == 0) {
                SelectPaper(dm, paper);
                paperChosen = true;
                break;
            }
        }
    }
    // A size of its own, where no paper of the driver was asked for.
    if (!paperChosen && ORV_HAS(DM_PAPERLENGTH, dmPaperLength) && ORV_HAS(DM_PAPERWIDTH, dmPaperWidth) &&
        in.dmPaperLength > 0 && in.dmPaperWidth > 0) {
        dm.dmPaperLength = in.dmPaperLength;
        dm.dmPaperWidth = in.dmPaperWidth;
        dm.dmPaperSize = DMPAPER_USER;
        dm.dmFields |= DM_PAPERLENGTH | DM_PAPERWIDTH;
    }
    if (ORV_HAS(DM_SCALE, dmScale) && in.dmScale >= 10 && in.dmScale <= 400) dm.dmScale = in.dmScale;
    if (ORV_HAS(DM_COPIES, dmCopies) && in.dmCopies >= 1) {
        // Too many copies are cut to the driver's limit instead of being ignored: 500 with a limit
        // of 99 gives 99.
        dm.dmCopies = static_cast<short>(std::min<DWORD>(static_cast<DWORD>(in.dmCopies), p.maxCopies));
    }
    if (ORV_HAS(DM_DEFAULTSOURCE, dmDefaultSource) && FindTray(p, static_cast<WORD>(in.dmDefaultSource))) {
        dm.dmDefaultSource = in.dmDefaultSource;
    }
    if (ORV_HAS(DM_PRINTQUALITY, dmPrintQuality) && !p.resolutions.empty()) {
        // A sorted copy serves the named qualities, and the profile's own order is kept for the
        // exact search. With 300, 600 and 1200, draft and low give 300, medium takes index 3 / 2 =
        // 1, which is 600, and high gives 1200.
        std::vector<Resolution> byX = p.resolutions;
        std::stable_sort(byX.begin(), byX.end(), [](const Resolution& a, const Resolution& b) { return a.x < b.x; });
        std::optional<Resolution> chosen;
        short q = in.dmPrintQuality;
        if (q > 0) {
            // The first resolution with the wanted x is taken, and one whose y matches as well
            // replaces it. With 600 x 600 and 600 x 1200, asking for 600 gives the first; asking
            // for 600 with a y of 1200 gives the second.
            for (auto& r : p.resolutions) {
                if (r.x != q) continue;
                if (!chosen) chosen = r;
                if (ORV_HAS(DM_YRESOLUTION, dmYResolution) && r.y == in.dmYResolution) chosen = r;
            }
        } else if (q >= -4 && q <= -1) {
            // DMRES_DRAFT and DMRES_LOW: the lowest; DMRES_MEDIUM: the middle; DMRES_HIGH: the highest.
            chosen = q >= -2 ? byX.front() : q == -3 ? byX[byX.size() / 2] : byX.back();
        }
        // Both members are set together, so the pair is always one from the profile's list. With
        // no match the target keeps its old pair.
        if (chosen) {
            dm.dmPrintQuality = static_cast<short>(chosen->x);
            dm.dmYResolution = static_cast<short>(chosen->y);
        }
    }
    if (ORV_HAS(DM_COLOR, dmColor)) {
        if (in.dmColor == DMCOLOR_MONOCHROME || (in.dmColor == DMCOLOR_COLOR && p.color)) dm.dmColor = in.dmColor;
    }
    if (ORV_HAS(DM_DUPLEX, dmDuplex)) {
        if (in.dmDuplex == DMDUP_SIMPLEX || ((in.dmDuplex == DMDUP_VERTICAL || in.dmDuplex == DMDUP_HORIZONTAL) && p.duplex)) {
            dm.dmDuplex = in.dmDuplex;
        }
    }
    if (ORV_HAS(DM_COLLATE, dmCollate)) {
        if (in.dmCollate == DMCOLLATE_FALSE || (in.dmCollate == DMCOLLATE_TRUE && p.collate)) dm.dmCollate = in.dmCollate;
    }
    if (ORV_HAS(DM_MEDIATYPE, dmMediaType) && HasMediaType(p, in.dmMediaType)) dm.dmMediaType = in.dmMediaType;
#undef ORV_HAS
    StoreDevMode(target, dm);

    // The driver's private data is taken only from a device mode of the same driver and layout.
    if (in.dmDriverExtra == p.driverExtra && in.dmDriverVersion == p.driverVersion && p.driverExtra > 0 &&
        size >= static_cast<size_t>(in.dmSize) + in.dmDriverExtra && target.size() >= sizeof(DEVMODEW) + p.driverExtra) {
        // The source's private bytes start after its own dmSize, which may differ from our
        // structure's size, while in the target they always start right after the structure.
        std::memcpy(target.data() + sizeof(DEVMODEW), source + in.dmSize, p.driverExtra);
    }
    return true;
}

// Later layers win, setting by setting. Without the user's layer the result is the printer's own
// setting, the same for all users.
DevModeBytes CurrentDevMode(const PrinterRecord& printer, const DriverProfile& profile, bool withUser)
{
    DevModeBytes dm = DriverDefaultDevMode(profile, printer.FullName());
    // Stored settings that cannot be read are passed over, as a driver passes over a foreign DEVMODE.
    if (!printer.defaultDevMode.empty()) {
        MergeDevMode(dm, printer.defaultDevMode.data(), printer.defaultDevMode.size(), profile);
    }
    if (withUser) {
        DevModeBytes user = ReadUserDevMode(printer);
        if (!user.empty()) MergeDevMode(dm, user.data(), user.size(), profile);
    }
    return dm;
}

// The length a device mode claims in its own header, public and private parts together: 220 and
// 100 give 320. The caller must really have that many bytes behind the pointer. Null or a header
// too short for dmFields gives 0.
size_t DevModeExtent(const DEVMODEW* devMode)
{
    if (devMode == nullptr || devMode->dmSize < kFieldsEnd) return 0;
    return static_cast<size_t>(devMode->dmSize) + devMode->dmDriverExtra;
}

DWORD LoadPrinterDriver(const PrinterRecord& printer, DriverProfile& profile)
{
    if (printer.driverName.empty()) return ERROR_UNKNOWN_PRINTER_DRIVER;
    // An installed driver takes precedence over the queue. The queue is asked only when the driver
    // is unknown, so an installed driver with a damaged profile still reports its own error.
    const DWORD rc = ReadWholeDriver(printer.driverName, {}, profile);
    // A print system queue without an installed driver of its name answers with the queue's own
    // capabilities.
    if (rc == ERROR_UNKNOWN_PRINTER_DRIVER && CupsQueueOfPort(printer.portName)) return CupsDriverProfile(printer, profile);
    return rc;
}

}  // namespace platform::spooler::detail
