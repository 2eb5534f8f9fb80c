// Drivers that report absurd counts, fail or crash: a request refuses what it cannot believe before
// allocating for it, survives the crash, and either describes the printer without the broken part or
// fails as a whole with an empty stream.
#include "printers/PrinterProperty.h"
#include "tests/printers/PropertyTestSupport.h"
#include "tests/support/CaseName.h"

using namespace proptest;
namespace faults = platform::spooler::faults;

namespace {

// The healthy answers of the fixture printer. A case names these lists for the parts its fault
// must leave intact and kNone for the part that is dropped.
const std::u16string kPrinter = u"Office";
const LineList kTrays{u"*7,Auto", u"1,Tray 1", u"4,Manual"};
// Sizes are in tenths of a millimetre, so A4 is 2100 by 2970. The numbers after the paragraph sign
// are the left and top margin and the printable width and height: 2100 less twice 42 is 2016, and
// 2970 less twice 42 is 2886.
const LineList kPapers{u"*9,2100,2970,A4\u00B642,42,2016,2886", u"1,2159,2794,Letter\u00B663,42,2033,2710"};
// The same papers when no device context data could be used: the part from the paragraph sign on
// is missing, but the papers stay in the list.
const LineList kPapersWithoutAreas{u"*9,2100,2970,A4", u"1,2159,2794,Letter"};
const LineList kResolutions{u"*600", u"1200"};
const LineList kNone{};

// One fault with everything it may change. For a request that fails as a whole, the duplex mode
// and the lists are placeholders, since the test returns before it compares them.
struct FaultCase {
    const char* what;
    void (*inject)();
    bool ok;                // the request still gives a blob
    const char* traced;     // a line the trace must hold
    const char* untraced;   // a line it must not hold (null: none)
    const char* event;      // a text the one event-log entry holds (null: no entry)
    std::uint32_t duplexMode;
    LineList trays, papers, resolutions;
    friend void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.what; }
};

class DriverFault : public PropertyTest, public ::testing::WithParamInterface<FaultCase> {
protected:
    void SetUp() override
    {
        PropertyTest::SetUp();
        // The printer is added before the case injects its fault, so the fault meets only the
        // request and not the setup.
        AddPrinter(kPrinter, FixtureProfile(u"Fixture Laser", true, true));
    }
};

// Injects the fault, makes one full request and checks it from three sides: the trace, the event
// log and the decoded blob. The blob is taken even after a failure, because a failed request must
// leave it empty.
TEST_P(DriverFault, IsSurvivedAndReported)
{
    const FaultCase& c = GetParam();
    c.inject();
    CPrinterProperty property;
    const BOOL ok = property.Request(kPrinter.c_str(), 1, FALSE, PropertyRequestOptions::Everything());
    const std::string blob = BytesOf(property);
    EXPECT_EQ(ok != FALSE, c.ok) << TraceDump();
    EXPECT_TRUE(Traced(c.traced)) << TraceDump();
    if (c.untraced != nullptr) {
        EXPECT_FALSE(Traced(c.untraced)) << TraceDump();
    }

    // One error entry for every crash the request met.
    const auto events = platform::eventlog::Recorded();
    // Entries must exist exactly when the case expects a crash; a call that merely fails writes
    // none. Their number is left open, since a driver that crashes on every call can leave
    // several, and each one is checked below.
    EXPECT_EQ(events.empty(), c.event == nullptr);
    for (const auto& event : events) {
        EXPECT_EQ(event.type, EVENTLOG_ERROR_TYPE);
        ASSERT_EQ(event.strings.size(), 1u);
        EXPECT_NE(platform::N(event.strings[0]).find(c.event != nullptr ? c.event : "?"), std::string::npos)
            << platform::N(event.strings[0]);
    }

    if (!c.ok) {
        EXPECT_TRUE(blob.empty()) << "a failed request keeps no partial blob";
        return;
    }
    const Decoded d = Decode(blob);
    // Stops the test before the sections are indexed if the blob has a different shape.
    ASSERT_EQ(d.sections.size(), 6u);
    EXPECT_EQ(d.duplexMode, c.duplexMode);
    EXPECT_EQ(d.sections[0], c.trays);
    EXPECT_EQ(d.sections[1], c.papers);
    EXPECT_EQ(d.sections[2], c.resolutions);
    // The next two sections are the same in every case, so no fault may spill over into them.
    EXPECT_EQ(d.sections[3], (LineList{u" ", u" "}));
    EXPECT_EQ(d.sections[4], (LineList{u"2", u"2,-1,1,24,1,1"}));
}

// The largest positive 32-bit signed number, 2147483647 in the trace. It isn't negative, so it
// can't pass for a failed call and has to be caught by its size.
constexpr DWORD kHuge = 0x7FFFFFFF;

// Limits a fault to a single call, so a case can show that the request carries on with the same
// driver function afterwards.
faults::Scope Once()
{
    faults::Scope s;
    s.times = 1;
    return s;
}

// Lets the first call through, hits the second and leaves later ones alone. For OpenPrinter the
// first has to succeed, because a request that can't open the printer at all fails as a whole.
faults::Scope SecondCallOnly()
{
    faults::Scope s = Once();
    s.skip = 1;
    return s;
}

// Limits a fault to calls made for one paper, so the other paper keeps its printable area and
// shows that the loss stays with the paper concerned.
faults::Scope ForPaper(WORD paper)
{
    faults::Scope s;
    s.paper = paper;
    return s;
}

// The numbers in the trace lines are the capabilities asked for: 2 is DC_PAPERS, 6 DC_BINS, 7
// DC_DUPLEX, 12 DC_BINNAMES, 13 DC_ENUMRESOLUTIONS and 16 DC_PAPERNAMES. A bad answer costs only
// the list it belongs to, and that list goes completely: with 3 tray names but 2 indexes, no tray
// is kept. A negative answer counts as a failed call and not as an unrealistic count. Failures of
// DocumentProperties, GetPrinter or the first OpenPrinter end the whole request.
INSTANTIATE_TEST_SUITE_P(
    Request, DriverFault,
    ::testing::Values(
        // Counts: the size query's answer is checked before any buffer is made for it. The driver
        // answers the absurd count only without a buffer; had a buffer been made and asked for, its
        // real answer would have been reported as a disagreement.
        FaultCase{"absurd paper count",
                  [] { faults::OverrideCapability(DC_PAPERS, kHuge, {}, true); },
                  true, "DeviceCapabilities(Office, NUL:, 2) returned unrealistic value 2147483647.",
                  "returned invalid capabilities.", nullptr, 2, kTrays, kNone, kResolutions},
        FaultCase{"paper count beyond the bound",
                  [] {
                      // All three paper queries give the same number, so the refusal comes from
                      // its size and not from a disagreement between them. 200000 is expected in
                      // the line about counts, unlike the 2147483647 above, which is refused as a
                      // value.
                      for (WORD cap : {DC_PAPERS, DC_PAPERNAMES, DC_PAPERSIZE}) faults::OverrideCapability(cap, 200000, {}, true);
                  },
                  true, "Printer 'Office' at port 'NUL:' returned unrealistic count 200000 for capability 16.",
                  "returned invalid capabilities.", nullptr, 2, kTrays, kNone, kResolutions},
        FaultCase{"absurd tray count",
                  [] { faults::OverrideCapability(DC_BINS, kHuge, {}, true); },
                  true, "DeviceCapabilities(Office, NUL:, 6) returned unrealistic value 2147483647.",
                  "returned invalid capabilities.", nullptr, 2, kNone, kPapers, kResolutions},
        FaultCase{"resolution count beyond the bound",
                  [] { faults::OverrideCapability(DC_ENUMRESOLUTIONS, 5000000, {}, true); },
                  true, "DeviceCapabilities(Office, NUL:, 13) returned unrealistic value 5000000.",
                  "returned invalid resolutions.", nullptr, 2, kTrays, kPapers, kNone},
        FaultCase{"negative count", [] { faults::OverrideCapability(DC_BINNAMES, -5, {}, true); }, true,
                  "DeviceCapabilities(Office, NUL:, 12) failed with error", nullptr, nullptr, 2, kNone, kPapers,
                  kResolutions},
        FaultCase{"tray counts disagree", [] { faults::OverrideCapability(DC_BINS, 2); }, true,
                  "Printer 'Office' at port 'NUL:' returned invalid capabilities (TrayNames=3, TrayIndexes=2)", nullptr,
                  nullptr, 2, kNone, kPapers, kResolutions},
        FaultCase{"paper counts disagree", [] { faults::OverrideCapability(DC_PAPERS, 1); }, true,
                  "returned invalid capabilities (PaperNames=2, PaperIndexes=1, PaperSizes=2)", nullptr, nullptr, 2,
                  kTrays, kNone, kResolutions},
        FaultCase{"more papers with a buffer than without",
                  [] {
                      // The size queries agree on 1 paper, but the calls with a buffer report the
                      // real 2. The second answer has to be checked against the first, as the
                      // buffer was made for one entry; the papers are then dropped, not shortened.
                      for (WORD cap : {DC_PAPERS, DC_PAPERNAMES, DC_PAPERSIZE}) faults::OverrideCapability(cap, 1, {}, true);
                  },
                  true, "Printer 'Office' at port 'NUL:' returned invalid capabilities.", nullptr, nullptr, 2, kTrays,
                  kNone, kResolutions},
        // Failing and crashing drivers.
        FaultCase{"failing DeviceCapabilities",
                  [] { faults::FailCall(faults::Call::DeviceCapabilities, ERROR_NOT_SUPPORTED); }, true,
                  "DeviceCapabilities(Office, NUL:, 7) failed with error 50", nullptr, nullptr, 1, kNone, kNone, kNone},
        FaultCase{"crashing DeviceCapabilities",
                  [] { faults::CrashDriver(faults::Call::DeviceCapabilities, EXCEPTION_ACCESS_VIOLATION, Once()); },
                  true, "DeviceCapabilities EXCEPTION for printer 'Office', ExceptionCode = 0xc0000005.", nullptr,
                  "Printer driver of printer 'Office' crashed when reading DeviceCapabilities, ExceptionCode = 0xc0000005.",
                  2, kNone, kPapers, kResolutions},
        FaultCase{"DeviceCapabilities crashing every time", [] { faults::CrashDriver(faults::Call::DeviceCapabilities); },
                  true, "DeviceCapabilities EXCEPTION for printer 'Office'", nullptr,
                  "crashed when reading DeviceCapabilities", 1, kNone, kNone, kNone},
        FaultCase{"failing DocumentProperties",
                  [] { faults::FailCall(faults::Call::DocumentProperties, ERROR_ACCESS_DENIED); }, false,
                  "DocumentProperties failed with error 5.", nullptr, nullptr, 0, {}, {}, {}},
        FaultCase{"crashing DocumentProperties", [] { faults::CrashDriver(faults::Call::DocumentProperties); }, false,
                  "DocumentProperties EXCEPTION for printer 'Office', ExceptionCode = 0xc0000005.", nullptr,
                  "Printer driver of printer 'Office' crashed when reading DocumentProperties", 0, {}, {}, {}},
        FaultCase{"absurd DocumentProperties size",
                  [] {
                      platform::drivers::SetDocumentPropertiesHook(
                          u"Office", [](HWND, HANDLE, LPWSTR, PDEVMODEW, PDEVMODEW, DWORD mode) -> LONG {
                              // Mode 0 asks for the size of the DEVMODE and gets the absurd
                              // number. Any other call would get -1, so a request that went on
                              // would not succeed either, but the trace line expected below shows
                              // that the size itself was refused.
                              return mode == 0 ? 0x7FFFFFFF : -1;
                          });
                  },
                  false, "DocumentProperties returned unrealistic size 2147483647.", nullptr, nullptr, 0, {}, {}, {}},
        FaultCase{"crashing CreateDC for one paper",
                  [] { faults::CrashDriver(faults::Call::CreateDC, EXCEPTION_ACCESS_VIOLATION, ForPaper(DMPAPER_LETTER)); },
                  true, "CreateDC EXCEPTION for printer 'Office', ExceptionCode = 0xc0000005.", nullptr,
                  "crashed when reading CreateDC", 2, kTrays,
                  LineList{kPapers[0], u"1,2159,2794,Letter"}, kResolutions},
        FaultCase{"failing CreateDC for one paper",
                  [] { faults::FailCall(faults::Call::CreateDC, ERROR_INVALID_DATA, ForPaper(DMPAPER_LETTER)); }, true,
                  "CreateDC for printer 'Office' failed with error 13.", nullptr, nullptr, 2, kTrays,
                  LineList{kPapers[0], u"1,2159,2794,Letter"}, kResolutions},
        FaultCase{"illegal device context data", [] { faults::OverrideDeviceCaps(LOGPIXELSX, 0); }, true,
                  "Retrieved illegal device context data from printer 'Office'.", nullptr, nullptr, 2, kTrays,
                  kPapersWithoutAreas, kResolutions},
        FaultCase{"printer not opened for the margins",
                  [] { faults::FailCall(faults::Call::OpenPrinter, ERROR_ACCESS_DENIED, SecondCallOnly()); },
                  true, "OpenPrinter for printer 'Office' failed with error 5.", nullptr, nullptr, 2, kTrays,
                  kPapersWithoutAreas, kResolutions},
        FaultCase{"printer not opened", [] { faults::FailCall(faults::Call::OpenPrinter, ERROR_ACCESS_DENIED); }, false,
                  "OpenPrinter for printer 'Office' failed with error 5.", nullptr, nullptr, 0, {}, {}, {}},
        FaultCase{"printer information unreadable",
                  [] { faults::FailCall(faults::Call::GetPrinter, ERROR_NOT_ENOUGH_MEMORY); }, false,
                  "GetPrinter(2) for printer 'Office' failed with error 8", nullptr, nullptr, 0, {}, {}, {}}),
    testsupport::CaseName());

}  // namespace
