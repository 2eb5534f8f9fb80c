// Cutting a property blob down to what a request asks for: every option bit, their combinations, the
// zipped form passed through, and sources that are short, cut off or carry broken capabilities.
#include "printers/PrinterProperty.h"
#include "tests/printers/PropertyTestSupport.h"
#include "tests/support/CaseName.h"

using namespace proptest;
using O = PropertyRequestOptions;

namespace {

const LineList kTrays{u"*7,Auto", u"1,Tray 1"};
// The pilcrow between the name and the numbers is a non-ASCII character, so a copy that narrowed
// the text to bytes would show here.
const LineList kPapers{u"*9,2100,2970,A4\u00B642,42,2016,2886", u"1,2159,2794,Letter"};
const LineList kResolutions{u"*600", u"1200"};
const LineList kComment{u" ", u"Floor 2"};
const LineList kColor{u"2", u"2,-1,1,24,1,1"};
// Every group present, and the preview bit.
const LineList kCaps{u"12,BFF", u"22,3", u"10,1", u"32,5", u"20,2", u"42,32", u"11,2D", u"52,7",
                  u"30,1",   u"62,0", u"72,A", u"82,5", u"92,F", u"40,2", u"A2,3", u"50,1"};
const LineList kNone{};
// Any one of these bits makes section six appear in the output. The bits for empty props and
// zipped PPD stay out of both masks because they change how the other parts are treated and ask
// for no part themselves.
constexpr DWORD kAdvanced = O::kCapability2 | O::kSecurePrint | O::kPunch | O::kStaple | O::kBind | O::kNUp;
constexpr DWORD kEverything = O::kComments | O::kColor | kAdvanced;

// Duplex mode 8 shows that the header's third field passes unchanged.
std::string Source() { return Blob(8, {kTrays, kPapers, kResolutions, kComment, kColor, kCaps}); }

// Runs one extraction between two memory files and returns the target's whole content. The BOOL
// goes out through the optional pointer, so a test that compares bytes alone can leave it out.
std::string Extract(const std::string& source, const O& options, BOOL* result = nullptr)
{
    CMemFile from;
    Fill(from, source);
    CMemFile to;
    // The target starts with stale bytes, so a call that appended, or that failed without clearing
    // it, would give them back and break the comparison.
    Fill(to, "left over from before");
    const BOOL ok = CPrinterProperty::ExtractPropertyParts(from, to, options);
    if (result != nullptr) *result = ok;
    return BytesOf(to);
}

struct ExtractCase {
    const char* what;
    DWORD optionWord;
    // Six sections in blob order: trays, papers, resolutions, comment, colour, capabilities.
    std::vector<LineList> expected;
    friend void PrintTo(const ExtractCase& c, std::ostream* os) { *os << c.what; }
};

class ExtractTable : public PropertyTest, public ::testing::WithParamInterface<ExtractCase> {};

// The result is compared with a blob built from scratch, so the length field, the section count
// and the closing NULs are checked along with the text.
TEST_P(ExtractTable, KeepsExactlyTheAskedParts)
{
    const ExtractCase& c = GetParam();
    BOOL ok = FALSE;
    const std::string out = Extract(Source(), O::FromOptionWord(c.optionWord), &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(out, Blob(8, c.expected));
}

// These are copies made during static initialization, which runs from top to bottom within a
// source file, so the array has to stay below the lists it copies.
const LineList kSections123[] = {kTrays, kPapers, kResolutions};

// Expected sections when the device's own lists are kept. The argument gives the comment, colour
// and capability sections, in that order.
std::vector<LineList> With(std::initializer_list<LineList> last3)
{
    std::vector<LineList> s(std::begin(kSections123), std::end(kSections123));
    s.insert(s.end(), last3);
    return s;
}

// The counterpart for the empty props bit: the first three sections lose their lines but keep
// their places, so the later ones do not move up.
std::vector<LineList> EmptyWith(std::initializer_list<LineList> last3)
{
    std::vector<LineList> s{kNone, kNone, kNone};
    s.insert(s.end(), last3);
    return s;
}

// In section six the first line is the source mask BFF cut down to the requested groups, and the
// records of those groups follow in source order. Staple keeps 0x0C8 plus the preview bit 0x800,
// which gives 8C8 and four records. The preview bit stays even when secure print alone is asked
// for, hence 801. The zipped PPD bit changes nothing for a source that is not zipped.
INSTANTIATE_TEST_SUITE_P(
    ExtractPropertyParts, ExtractTable,
    ::testing::Values(
        ExtractCase{"nothing", 0, With({kNone, kNone, kNone})},
        ExtractCase{"zipped PPD bit alone", O::kZippedPPD, With({kNone, kNone, kNone})},
        ExtractCase{"comments", O::kComments, With({kComment, kNone, kNone})},
        ExtractCase{"empty props", O::kEmptyProps, EmptyWith({kNone, kNone, kNone})},
        ExtractCase{"color", O::kColor, With({kNone, kColor, kNone})},
        ExtractCase{"capability 2", O::kCapability2, With({kNone, kNone, {u"12,802"}})},
        ExtractCase{"secure print", O::kSecurePrint, With({kNone, kNone, {u"12,801"}})},
        ExtractCase{"punch", O::kPunch, With({kNone, kNone, {u"12,804", u"22,3", u"10,1"}})},
        ExtractCase{"staple", O::kStaple, With({kNone, kNone, {u"12,8C8", u"32,5", u"20,2", u"42,32", u"11,2D"}})},
        ExtractCase{"bind", O::kBind,
                    With({kNone, kNone, {u"12,910", u"52,7", u"30,1", u"62,0", u"72,A", u"82,5"}})},
        ExtractCase{"n-up", O::kNUp, With({kNone, kNone, {u"12,A20", u"92,F", u"40,2", u"A2,3", u"50,1"}})},
        ExtractCase{"comments and color", O::kComments | O::kColor, With({kComment, kColor, kNone})},
        ExtractCase{"empty props with comments color and staple", O::kEmptyProps | O::kComments | O::kColor | O::kStaple,
                    EmptyWith({kComment, kColor, {u"12,8C8", u"32,5", u"20,2", u"42,32", u"11,2D"}})},
        ExtractCase{"secure print and bind", O::kSecurePrint | O::kBind,
                    With({kNone, kNone, {u"12,911", u"52,7", u"30,1", u"62,0", u"72,A", u"82,5"}})},
        ExtractCase{"punch staple n-up", O::kPunch | O::kStaple | O::kNUp,
                    With({kNone, kNone,
                          {u"12,AEC", u"22,3", u"10,1", u"32,5", u"20,2", u"42,32", u"11,2D", u"92,F", u"40,2", u"A2,3",
                           u"50,1"}})},
        ExtractCase{"everything", kEverything, With({kComment, kColor, kCaps})},
        ExtractCase{"everything and zipped", kEverything | O::kZippedPPD, With({kComment, kColor, kCaps})},
        ExtractCase{"color and every advanced option", O::kColor | kAdvanced, With({kNone, kColor, kCaps})},
        ExtractCase{"every advanced option on empty props", O::kEmptyProps | kAdvanced, EmptyWith({kNone, kNone, kCaps})}),
    testsupport::CaseName());

// Every option word: the layout stays whole and each part is there exactly when it is asked for.
TEST_F(PropertyTest, EveryOptionWordGivesAWellFormedBlob)
{
    const std::string source = Source();
    // 0x400 is 1024, so the loop covers all combinations of the low ten bits.
    for (DWORD word = 0; word < 0x400; ++word) {
        SCOPED_TRACE(testing::Message() << "option word 0x" << std::hex << word);
        const O options = O::FromOptionWord(word);
        BOOL ok = FALSE;
        const Decoded d = Decode(Extract(source, options, &ok));
        ASSERT_TRUE(ok);
        EXPECT_EQ(d.sectionCount, 6u);
        EXPECT_EQ(d.duplexMode, 8u);
        // This has to be an ASSERT, because the lines below index the six sections.
        ASSERT_EQ(d.sections.size(), 6u);
        const bool empty = (word & O::kEmptyProps) != 0;
        EXPECT_EQ(d.sections[0], empty ? kNone : kTrays);
        EXPECT_EQ(d.sections[1], empty ? kNone : kPapers);
        EXPECT_EQ(d.sections[2], empty ? kNone : kResolutions);
        EXPECT_EQ(d.sections[3], (word & O::kComments) != 0 ? kComment : kNone);
        EXPECT_EQ(d.sections[4], (word & O::kColor) != 0 ? kColor : kNone);
        // Without an advanced bit section six has no mask line either, so there is no first entry
        // to look at.
        if ((word & kAdvanced) == 0) {
            EXPECT_EQ(d.sections[5], kNone);
            continue;
        }
        // The expected mask and line count are built up bit by bit. Punch with n-up gives 0x800 |
        // 0x004 | 0x220 = 0xA24 and 1 + 2 + 4 = 7 lines, the first being the mask line itself.
        DWORD mask = 0x800;
        size_t records = 1;
        if (word & O::kSecurePrint) mask |= 0x001;
        if (word & O::kCapability2) mask |= 0x002;
        if (word & O::kPunch) mask |= 0x004, records += 2;
        if (word & O::kStaple) mask |= 0x0C8, records += 4;
        if (word & O::kBind) mask |= 0x110, records += 5;
        if (word & O::kNUp) mask |= 0x220, records += 4;
        ASSERT_EQ(d.sections[5].size(), records);
        EXPECT_EQ(d.sections[5][0], platform::W(fmt::format("12,{:X}", 0xBFF & mask)));
    }
}

// A filled section ends with one extra NUL and an empty one is two NULs. Section six holds 16
// UTF-16 units, or 32 bytes, and shrinks to 4, so 214 becomes 186. The leading field does not
// count its own four bytes, hence 182.
TEST_F(PropertyTest, TheDocumentedExampleWithoutAdvancedCapsIs186Bytes)
{
    const std::string example = Blob(1, {{u"*7,Auto", u"1,Tray 1"},
                                         {u"*9,2100,2970,A4\u00B642,42,2016,2886"},
                                         {u"*600"},
                                         {u" ", u"Floor 2"},
                                         {u"2", u"2,-1,1,24,1,1"},
                                         {u"12,8", u"32,1", u"20,0"}});
    ASSERT_EQ(example.size(), 214u);
    const std::string out = Extract(example, O::FromOptionWord(O::kComments | O::kColor));
    EXPECT_EQ(out.size(), 186u);
    EXPECT_EQ(out.substr(0, 4), Dword(182));
}

TEST_F(PropertyTest, AZippedBlobPassesUnchanged)
{
    const std::string zipped = Dword(24) + Dword(0) + Dword(0) + "QVPPD" + std::string("\x78\x9c\x01\x02\x03\x04\x05\x06\x07\x08\x09", 11);
    // None of these words carries the zipped PPD bit, so the pass-through must come from the blob
    // itself. Even the empty props bit must not touch it.
    for (DWORD word : {O::kComments, O::kEmptyProps, O::kStaple | O::kNUp, kEverything}) {
        BOOL ok = FALSE;
        EXPECT_EQ(Extract(zipped, O::FromOptionWord(word), &ok), zipped) << "option word " << word;
        EXPECT_TRUE(ok);
    }
}

// One damaged source with its expected outcome: ok tells whether the call succeeds, and traced is
// a text that must turn up in the trace.
struct BrokenSourceCase {
    const char* what;
    std::string source;
    bool ok;
    const char* traced;  // null: nothing particular
    friend void PrintTo(const BrokenSourceCase& c, std::ostream* os) { *os << c.what; }
};

class BrokenSource : public PropertyTest, public ::testing::WithParamInterface<BrokenSourceCase> {};

// There are two permitted outcomes: refusal, with FALSE and an emptied target, or success with six
// sections. A half-written target is neither.
TEST_P(BrokenSource, IsRefusedOrMendedIntoAWholeBlob)
{
    const BrokenSourceCase& c = GetParam();
    BOOL ok = !c.ok;
    // The advanced bits are part of the request, so damaged capabilities are really parsed and not
    // just dropped.
    const std::string out = Extract(c.source, O::FromOptionWord(kEverything & ~O::kColor), &ok);
    EXPECT_EQ(ok != FALSE, c.ok);
    if (c.ok) {
        const Decoded d = Decode(out);
        EXPECT_EQ(d.sectionCount, 6u);
        EXPECT_EQ(d.sections.size(), 6u);
    } else {
        EXPECT_TRUE(out.empty());
    }
    if (c.traced != nullptr) {
        EXPECT_TRUE(Traced(c.traced)) << TraceDump();
    }
}

// Counts bytes, not characters: 12 for the header and two for each UTF-16 unit after it.
std::string CutAt(size_t bytes) { return Source().substr(0, bytes); }

// Eleven bytes is one short of the header and is refused, while the header alone is enough for
// success. The trays take 18 units, so a cut after 30 falls inside the papers, and a cut after 8
// falls right behind the NUL of the first tray line. Dropping the last byte leaves half a UTF-16
// unit.
INSTANTIATE_TEST_SUITE_P(
    ExtractPropertyParts, BrokenSource,
    ::testing::Values(
        BrokenSourceCase{"empty source", "", false, nullptr},
        BrokenSourceCase{"shorter than its header", std::string(11, '\0'), false,
                         "Reading printer props from mem stream failed."},
        BrokenSourceCase{"header only", Dword(8) + Dword(6) + Dword(1), true, nullptr},
        BrokenSourceCase{"cut inside the papers", CutAt(12 + 2 * 30), true, nullptr},
        BrokenSourceCase{"cut after one NUL", CutAt(12 + 2 * 8), true, nullptr},
        BrokenSourceCase{"odd length", CutAt(Source().size() - 1), true, nullptr},
        BrokenSourceCase{"a wrong section count", Dword(12) + Dword(99) + Dword(1) + std::string(8, '\0'), true, nullptr},
        BrokenSourceCase{"a repeated record", Blob(1, {kNone, kNone, kNone, kNone, kNone, {u"12,88", u"42,5", u"42,6"}}),
                         true, "exception in GetClearCapabilitiesString: CPrinterCapabilities_Bitmasks did not validate."},
        BrokenSourceCase{"an entry without a comma", Blob(1, {kNone, kNone, kNone, kNone, kNone, {u"12,8", u"hello"}}),
                         true, "exception in GetClearCapabilitiesString: parameter value in set NOT found."},
        BrokenSourceCase{"no mask", Blob(1, {kNone, kNone, kNone, kNone, kNone, {u"32,1"}}), true,
                         "GetClearCapabilitiesString failed"}),
    testsupport::CaseName());

// Damage in the capabilities must not cost the caller the other sections. The duplicate 42 record
// empties section six, yet the call still writes the rest and the duplex mode.
TEST_F(PropertyTest, BrokenCapabilitiesLeaveOnlySectionSixEmpty)
{
    const std::string source = Blob(2, {kTrays, kPapers, kResolutions, kComment, kColor, {u"12,8", u"42,5", u"42,6"}});
    const std::string out = Extract(source, O::FromOptionWord(kEverything));
    EXPECT_EQ(out, Blob(2, {kTrays, kPapers, kResolutions, kComment, kColor, kNone}));
    EXPECT_TRUE(Traced("GetClearCapabilitiesString failed"));
}

// The length field of this source is 0 although data follows, and the expected blob carries the
// proper length, so the output length is worked out anew. Parts that were asked for but lie beyond
// the cut come out empty.
TEST_F(PropertyTest, ASourceCutShortGivesItsLastSectionClosedAndTheRestEmpty)
{
    // Cut after the first line of the papers and its NUL: the papers keep that line.
    const std::string source = Dword(0) + Dword(6) + Dword(1) + Section(kTrays) + Utf16(kPapers[0]) + std::string(2, '\0');
    const std::string out = Extract(source, O::FromOptionWord(kEverything));
    EXPECT_EQ(out, Blob(1, {kTrays, {kPapers[0]}, kNone, kNone, kNone, kNone}));
}

}  // namespace
