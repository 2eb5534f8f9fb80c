// The printer list and the driver behind each printer: the direct driver lookup and its limits, a
// driver exchanged under a printer's name, per-user settings that changed, a zipped-PPD request
// next to the property cache, and a configuration change announced by another process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <sys/wait.h>

#include "platform/Text.h"
#include "platform/Window.h"
#include "printers/ConfigChangedMessage.h"
#include "printers/PrinterList.h"
#include "printers/PrinterProperty.h"
#include "printers/observation/CacheWorker.h"
#include "tests/printers/PrinterTestSupport.h"
#include "tests/support/CaseName.h"

using namespace printertest;
using platform::spooler::faults::Call;

namespace {

// Checks how CPrinterList keeps a printer tied to its driver, from a lookup without a list to
// records, cached property blobs and a reload ordered by another process. Two drivers with
// different makers and duplex abilities let a test see which one was read. Fixtures fill spooler
// and configuration before the list starts, then wait for its background fetches, because a late
// result would change the cached state and revision being compared. Tests change the spooler
// behind the list's back and then call the handler, or, in the last group, let a message reach the
// notifier window.
const std::u16string kMaker = u"Example Works";
const std::u16string kOtherMaker = u"Mono Makers";

// The two drivers with makers of their own, so a lookup's vendor says which driver it read.
void InstallDrivers()
{
    auto laser = platform::spooler::ExampleProfile(kDriver);
    laser.manufacturer = kMaker;
    ASSERT_EQ(platform::spooler::AddDriver(laser), ERROR_SUCCESS);
    // Unlike the first driver, this one has no duplex; DuplexModeOf relies on that to tell the
    // blobs of the two drivers apart.
    auto mono = platform::spooler::ExampleProfile(kOtherDriver, false, false);
    mono.manufacturer = kOtherMaker;
    ASSERT_EQ(platform::spooler::AddDriver(mono), ERROR_SUCCESS);
}

// The printer under the same name, now with the other driver, as an administrator exchanges it.
void ExchangeDriver(const std::u16string& name)
{
    // Nothing here tells the list: afterwards the spooler has the new driver while the list's
    // record still names the old one.
    ASSERT_EQ(platform::spooler::RemovePrinter(name), ERROR_SUCCESS);
    platform::spooler::PrinterSettings s;
    s.name = name;
    s.driver = kOtherDriver;
    ASSERT_EQ(platform::spooler::AddPrinter(s), ERROR_SUCCESS);
}

DWORD IdOf(CPrinterList& list, const char16_t* name)
{
    CPrinterInfo info;
    EXPECT_TRUE(list.GetPrinterInfo(name, &info)) << "the printer is in the list";
    return static_cast<DWORD>(info.m_nPrinterID);
}

// Returns the record as it is at this moment. To see a later change, call it again.
CPrinterInfo RecordOf(CPrinterList& list, const char16_t* name)
{
    CPrinterInfo info;
    EXPECT_TRUE(list.GetPrinterInfo(name, &info)) << "the printer is in the list";
    return info;
}

// The DuplexMode word of a blob's section form: 1 for a printer without duplex, 2 for one with it.
DWORD DuplexModeOf(CAdvMemFile& blob)
{
    BYTE header[12] = {};
    // The blob may have been left at its end by whoever filled it, so reading starts from the
    // front. This moves the blob's position.
    blob.SeekToBegin();
    // A blob shorter than the header gives 0, which is neither of the two modes and so fails the
    // comparison in the test.
    if (blob.Read(header, sizeof header) != sizeof header) return 0;
    // The word lies at offset 8, low byte first: bytes 02 00 give 2.
    return static_cast<DWORD>(header[8]) | (static_cast<DWORD>(header[9]) << 8);
}

// ---- The direct lookup.

// The bytes GetPrinterW level 2 asks for, straight from the spooler.
DWORD PrinterInfoSize(const std::u16string& name)
{
    // OpenPrinterW takes a pointer to writable text, so it gets a copy and not the caller's
    // string.
    std::u16string copy = name;
    HANDLE printer = nullptr;
    if (!OpenPrinterW(copy.data(), &printer, nullptr)) return 0;
    DWORD needed = 0;
    // With no buffer the call fails on purpose and only reports the size it needs. If the printer
    // could not be opened, the function has already returned 0.
    GetPrinterW(printer, 2, nullptr, 0, &needed);
    ClosePrinter(printer);
    return needed;
}

// A printer whose level-2 information takes exactly `size` bytes, grown through its parameter text
// (which the spooler places after the device mode, so that no alignment comes between).
void AddPrinterOfInfoSize(const std::u16string& name, DWORD size)
{
    platform::spooler::PrinterSettings s;
    s.name = name;
    s.driver = kDriver;
    ASSERT_EQ(platform::spooler::AddPrinter(s), ERROR_SUCCESS);
    // Measures, fills the gap and measures again, since the effect of a longer text is confirmed
    // only by the spooler itself. The printer is removed and added anew each time with the longer
    // text.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const DWORD now = PrinterInfoSize(name);
        if (now == size) return;
        // The text can only grow, so a printer that is already too large ends the attempt instead
        // of going round again.
        ASSERT_LT(now, size);
        ASSERT_EQ(platform::spooler::RemovePrinter(name), ERROR_SUCCESS);
        // One character takes two bytes, so a gap of 1000 bytes needs 500 characters. Rounding up
        // means an odd gap would overshoot by one byte and be stopped by the check above; the
        // sizes asked for in this file are even.
        s.parameters.append((size - now + 1) / 2, u'p');
        ASSERT_EQ(platform::spooler::AddPrinter(s), ERROR_SUCCESS);
    }
    // The loop measures before it appends, so the result of the last round still has to be checked
    // here.
    ASSERT_EQ(PrinterInfoSize(name), size) << "the parameter text cannot make the information that large";
}

// The preparation runs in the test body, after the drivers are installed, and must add the printer
// before it sets a fault. The name may be null.
struct LookupCase {
    const char* what;
    std::function<void()> prepare;
    const char16_t* name;
    bool found;
    friend void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.what; }
};

class DriverLookup : public PrinterListTest, public ::testing::WithParamInterface<LookupCase> {
protected:
    void SetUp() override
    {
        PrinterListTest::SetUp();
        InstallDrivers();
    }
};

// Both texts are filled with stale values to show what the lookup does to them. After a failure
// only the vendor is checked to be empty; callers should not count on the driver text. The lookup
// is static, so no list is started.
TEST_P(DriverLookup, GivesTheDriverAndItsMakerOrNothing)
{
    const LookupCase& c = GetParam();
    c.prepare();
    CString driver(u"stale driver");
    CString vendor(u"stale vendor");
    EXPECT_EQ(CPrinterList::GetPrinterDriverDirectly(c.name, driver, vendor), c.found);
    if (c.found) {
        EXPECT_EQ(driver.Str(), kDriver);
        EXPECT_EQ(vendor.Str(), kMaker);
    } else {
        EXPECT_TRUE(vendor.IsEmpty()) << "a failed lookup leaves no vendor behind";
    }
}

void AddAlpha()
{
    platform::spooler::PrinterSettings s;
    s.name = u"Alpha";
    s.driver = kDriver;
    ASSERT_EQ(platform::spooler::AddPrinter(s), ERROR_SUCCESS);
}

// The limit of 1000000 bytes is itself refused; 999998 is the next even size below and still
// passes. An error of insufficient buffer is the normal answer to a size query, but without a size
// it must count as a failure. Growth between the two queries fails as well and is not tried again.
INSTANTIATE_TEST_SUITE_P(
    PrinterList, DriverLookup,
    ::testing::Values(
        LookupCase{"found", [] { AddAlpha(); }, u"Alpha", true},
        LookupCase{"no name", [] { AddAlpha(); }, nullptr, false},
        LookupCase{"empty name", [] { AddAlpha(); }, u"", false},
        LookupCase{"printer the spooler does not have", [] { AddAlpha(); }, u"Beta", false},
        LookupCase{"printer query refused",
                   [] {
                       AddAlpha();
                       platform::spooler::faults::FailCall(Call::GetPrinter, ERROR_ACCESS_DENIED);
                   },
                   u"Alpha", false},
        LookupCase{"printer query that names no size",
                   [] {
                       AddAlpha();
                       platform::spooler::faults::FailCall(Call::GetPrinter, ERROR_INSUFFICIENT_BUFFER);
                   },
                   u"Alpha", false},
        LookupCase{"printer that grows between the two queries",
                   [] {
                       AddAlpha();
                       platform::spooler::faults::GrowBetweenCalls(Call::GetPrinter, 64);
                   },
                   u"Alpha", false},
        LookupCase{"printer information just below the limit", [] { AddPrinterOfInfoSize(u"Alpha", 999998); },
                   u"Alpha", true},
        LookupCase{"printer information of exactly the limit", [] { AddPrinterOfInfoSize(u"Alpha", 1000000); },
                   u"Alpha", false},
        LookupCase{"driver query refused",
                   [] {
                       AddAlpha();
                       platform::spooler::faults::FailCall(Call::GetPrinterDriver, ERROR_ACCESS_DENIED);
                   },
                   u"Alpha", false},
        LookupCase{"driver query that names no size",
                   [] {
                       AddAlpha();
                       platform::spooler::faults::FailCall(Call::GetPrinterDriver, ERROR_INSUFFICIENT_BUFFER);
                   },
                   u"Alpha", false}),
    testsupport::CaseName());

// ---- A driver exchanged under the printer's name.

// Caching on, printers enabled, no observation: only the test's own reports reach the list.
class DriverChanges : public PrinterListTest {
protected:
    // Drivers, settings and printers come before StartList, which builds the list from them. The
    // final wait lets the first fetches finish, so each test begins with Alpha and Beta cached.
    void SetUp() override
    {
        PrinterListTest::SetUp();
        InstallDrivers();
        Config().m_bWatchPrinters = 0;
        Config().m_bCachePrinterProperties = 1;
        Config().m_nSendProperties = 1;
        Config().m_nDefPrintState = 1;
        AddPrinter(u"Alpha");
        AddPrinter(u"Beta");
        m_list = StartList();
        CCacheWorker::WaitForPendigWorkers();
    }
    // The list goes first, while the spooler and configuration that the base fixture provides
    // still stand.
    void TearDown() override
    {
        m_list.reset();
        PrinterListTest::TearDown();
    }
    // Reads the stored class and driver of a printer. A printer without a class has the comma in
    // front, as in the archive form: "," and then the driver.
    std::optional<std::u16string> StoredType(DWORD id) { return GetString(u"PType_" + Number(id)); }
    static std::u16string Number(DWORD id)
    {
        const std::string text = std::to_string(id);
        return std::u16string(text.begin(), text.end());
    }
    // True only if there is an entry and it has content; an entry of length 0 counts as not
    // cached.
    bool Cached(DWORD id)
    {
        ULONGLONG length = 0;
        return m_list->GetCachedBlobLength(id, length) && length > 0;
    }
    std::unique_ptr<CPrinterList> m_list;
};

// The shift is added to the ID of the record handed in, so 0 leaves the list's own record and 1000
// makes an ID that the list does not know.
struct DriverCheckCase {
    const char* what;
    bool exchange;     // the spooler's printer gets the other driver first
    int idShift;       // the record handed in names another ID
    bool updated;
    friend void PrintTo(const DriverCheckCase& c, std::ostream* os) { *os << c.what; }
};

class CheckForChangedDriver : public DriverChanges, public ::testing::WithParamInterface<DriverCheckCase> {};

TEST_P(CheckForChangedDriver, FollowsTheSpoolersDriverOnlyForTheListsOwnRecord)
{
    const DriverCheckCase& c = GetParam();
    const DWORD id = IdOf(*m_list, u"Alpha");
    // The blob must be there at the start, or the cleared flag expected after an exchange would
    // prove nothing.
    ASSERT_TRUE(RecordOf(*m_list, u"Alpha").m_bCached) << "the start fetch reported";
    if (c.exchange) ExchangeDriver(u"Alpha");
    const DWORD revision = m_list->GetRevision();
    CPrinterInfo handedIn = RecordOf(*m_list, u"Alpha");
    handedIn.m_nPrinterID += c.idShift;
    {
        // The caller holds the list's lock during the check. The block ends before the list is
        // read again, which releases it.
        CSingleLock lock(&m_list->GetLock(), TRUE);
        m_list->CheckForChangedDriver(u"Alpha", handedIn);
    }
    const CPrinterInfo after = RecordOf(*m_list, u"Alpha");
    // An exchange has to reach everything together: the driver and vendor in the record, the
    // cached flag, the revision and the stored value. A blob left marked as cached would go on
    // describing the old driver.
    if (c.updated) {
        EXPECT_EQ(after.m_strDriver.Str(), kOtherDriver);
        EXPECT_EQ(after.m_strVendor.Str(), kOtherMaker);
        EXPECT_FALSE(after.m_bCached) << "the cached blob describes the old driver";
        EXPECT_NE(m_list->GetRevision(), revision);
        EXPECT_EQ(StoredType(id), u"," + kOtherDriver);
    } else {
        EXPECT_EQ(after.m_strDriver.Str(), kDriver);
        EXPECT_TRUE(after.m_bCached);
        EXPECT_EQ(m_list->GetRevision(), revision);
        EXPECT_EQ(StoredType(id), u"," + kDriver);
    }
    EXPECT_EQ(RecordOf(*m_list, u"Beta").m_strDriver.Str(), kDriver) << "no other record changes";
}

// In the last case the spooler's driver really has changed, and still nothing may happen, because
// the record's ID belongs to no printer in the list.
INSTANTIATE_TEST_SUITE_P(PrinterList, CheckForChangedDriver,
                         ::testing::Values(DriverCheckCase{"same driver", false, 0, false},
                                           DriverCheckCase{"exchanged driver", true, 0, true},
                                           DriverCheckCase{"record under an ID the list does not hold", true, 1000,
                                                           false}),
                         testsupport::CaseName());

// ---- Per-user settings that changed.

struct PreferenceCase {
    const char* what;
    bool disable;
    bool makeDefault;
    bool fetchedAgain;
    friend void PrintTo(const PreferenceCase& c, std::ostream* os) { *os << c.what; }
};

class PreferenceChanged : public DriverChanges, public ::testing::WithParamInterface<PreferenceCase> {};

// The driver is picked up for each printer reported, but the blob is fetched anew only if the
// printer is enabled or is the list's default.
TEST_P(PreferenceChanged, PicksUpTheDriverAndFetchesEnabledOrDefaultPrintersAgain)
{
    const PreferenceCase& c = GetParam();
    const DWORD id = IdOf(*m_list, u"Alpha");
    if (c.disable) m_list->SetPrinterInfo(id, u"Alpha", false, nullptr, nullptr);
    if (c.makeDefault) m_list->SetDefaultPrinterW(u"Alpha");
    // Disabling and choosing a default may start fetches of their own. They have to end before the
    // exchange, so that a blob found later comes from the report.
    CCacheWorker::WaitForPendigWorkers();
    ExchangeDriver(u"Alpha");

    m_list->PrinterPreferenceChanged(u"Alpha");
    // The new fetch runs in the background, so the cache can be judged only after this wait.
    CCacheWorker::WaitForPendigWorkers();

    const CPrinterInfo after = RecordOf(*m_list, u"Alpha");
    EXPECT_EQ(after.m_strDriver.Str(), kOtherDriver);
    EXPECT_EQ(Cached(id), c.fetchedAgain);
    if (c.fetchedAgain) {
        CAdvMemFile blob;
        ASSERT_TRUE(m_list->GetPrinterProps(id, &blob, PropertyRequestOptions::Everything()));
        // The old driver has duplex and would give 2, so 1 shows that the blob was read anew and
        // not left over.
        EXPECT_EQ(DuplexModeOf(blob), 1u) << "the blob is the new driver's, which has no duplex";
    }
}

// The third case is the second with the default added: being the default outweighs being disabled.
INSTANTIATE_TEST_SUITE_P(PrinterList, PreferenceChanged,
                         ::testing::Values(PreferenceCase{"enabled printer", false, false, true},
                                           PreferenceCase{"disabled printer", true, false, false},
                                           PreferenceCase{"disabled printer that is the default", true, true, true}),
                         testsupport::CaseName());

// An unknown name must not disturb the others: the revision stays and Alpha keeps its cached blob.
TEST_F(DriverChanges, PreferencesOfAPrinterNotInTheListChangeNothing)
{
    const DWORD revision = m_list->GetRevision();
    m_list->PrinterPreferenceChanged(u"Gamma");
    EXPECT_EQ(m_list->GetRevision(), revision);
    EXPECT_TRUE(RecordOf(*m_list, u"Alpha").m_bCached);
}

// ---- A zipped-PPD request next to the cache.

struct ZippedCase {
    const char* what;
    bool cachedBefore;
    friend void PrintTo(const ZippedCase& c, std::ostream* os) { *os << c.what; }
};

class ZippedRequest : public DriverChanges, public ::testing::WithParamInterface<ZippedCase> {};

// The zipped form and the section form share one request method but not the cache. If the zipped
// answer were stored, the next ordinary request would get bytes of the wrong kind.
TEST_P(ZippedRequest, IsAnsweredFromTheFileAndLeavesTheCacheAlone)
{
    const std::string path = m_state.Path() + "/office.ppd";
    std::ofstream(path, std::ios::binary) << "*PPD-Adobe: \"4.3\"\n*DefaultResolution: 600dpi\n";
    // The registry value points to the file written above, in the test's own state directory, so
    // the answer does not depend on the machine.
    SetString(QV_PPD_FILE_VALUE, platform::W(path));
    const DWORD id = IdOf(*m_list, u"Alpha");
    // A disabled printer keeps no blob in the cache.
    if (!GetParam().cachedBefore) m_list->SetPrinterInfo(id, u"Alpha", false, nullptr, nullptr);
    ULONGLONG before = 0;
    ASSERT_EQ(m_list->GetCachedBlobLength(id, before), GetParam().cachedBefore);

    CAdvMemFile zipped;
    // The option word's bit 0x001 alone.
    ASSERT_TRUE(m_list->GetPrinterProps(id, &zipped, PropertyRequestOptions::FromOptionWord(0x001)));
    // Twelve header bytes and the five letters of the mark make 17. The mark begins at offset 12,
    // right behind the header.
    BYTE head[17] = {};
    zipped.SeekToBegin();
    ASSERT_EQ(zipped.Read(head, sizeof head), sizeof head);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(head + 12), 5), "QVPPD") << "not the cached section form";

    ULONGLONG after = 0;
    EXPECT_EQ(m_list->GetCachedBlobLength(id, after), GetParam().cachedBefore) << "the zipped form is never cached";
    // The length must be the same as before the request, which would also reveal a blob that was
    // replaced instead of added.
    EXPECT_EQ(after, before);
    // With a cached blob the ordinary request must still give the section form, with unchanged
    // length and the 2 of the first driver, which has duplex.
    if (GetParam().cachedBefore) {
        CAdvMemFile sections;
        ASSERT_TRUE(m_list->GetPrinterProps(id, &sections, PropertyRequestOptions::Everything()));
        EXPECT_EQ(sections.GetLength(), before);
        EXPECT_EQ(DuplexModeOf(sections), 2u);
    }
}

INSTANTIATE_TEST_SUITE_P(PrinterList, ZippedRequest,
                         ::testing::Values(ZippedCase{"printer with a cached blob", true},
                                           ZippedCase{"printer without one", false}),
                         testsupport::CaseName());

// ---- A configuration change announced by another process.

// A running configuration on the registry, as the service has it.
class RegistryCore : public TestCore {
public:
    // Replaces the configuration of the base class by one that reads the registry. Load comes
    // last, when running state, run modes and preview loader are set, and it takes the values as
    // they are at that moment.
    RegistryCore()
    {
        m_pConfig = std::make_unique<CFullConfiguration>(TRUE);
        m_pConfig->SetRunning(true);
        m_pConfig->SetRunModes(this);
        m_pConfig->SetPreviewLoader(&GetPreviewLoader());
        m_pConfig->Load();
    }
};

// The own default afterwards is a separate field because it does not always equal the configured
// printer: when the Windows default is used, the list keeps no name of its own.
struct AnnouncedCase {
    const char* what;
    DWORD useWindowsDefault;
    std::u16string ownDefaultAfter;
    friend void PrintTo(const AnnouncedCase& c, std::ostream* os) { *os << c.what; }
};

class ConfigChanged : public PrinterListTest {
protected:
    // The service's registry as another configuration instance found it, and a list over it whose own
    // default printer is Alpha.
    std::unique_ptr<CPrinterList> StartOnRegistry(bool guiMode)
    {
        // The values must be written before the core is made, since its constructor loads them.
        SetDword(u"WatchPrinters", 0);
        SetDword(u"CachePrinterProperties", 0);
        SetDword(u"UseWDefault", 0);
        SetString(u"SelectedPrinter", u"Alpha");
        AddPrinter(u"Alpha");
        AddPrinter(u"Beta");
        // The old core is released before the new one is built, so the two never exist side by
        // side.
        m_core.reset();
        m_core = std::make_unique<RegistryCore>();
        m_core->m_bGUIMode = guiMode ? 1 : 0;
        // The notifier's class is registered once per process; a list that went while a window of
        // that class still stood could not take it back, and this list would get no window.
        UnregisterClassW(QV_CONFIG_NOTIFIER_CLASS, nullptr);
        auto list = StartList();
        list->SetDefaultPrinterW(u"Alpha");
        return list;
    }
    // What that instance saved meanwhile, while a printer came.
    void ChangeElsewhere(DWORD useWindowsDefault)
    {
        // Changes only the registry and the spooler. The running configuration and the list keep
        // their old state until the change is announced.
        SetDword(u"UseWDefault", useWindowsDefault);
        SetString(u"SelectedPrinter", u"Beta");
        AddPrinter(u"Gamma");
    }
    static bool Holds(CPrinterList& list, const char16_t* name)
    {
        CPrinterInfo info;
        return list.GetPrinterInfo(name, &info) != FALSE;
    }
};

// In GUI mode the handler must do nothing: no reload, which would bring Beta, and no rebuilding,
// which would bring Gamma. It is called directly, so the missing effect cannot come from a lost
// message.
TEST_F(ConfigChanged, ConfigurationInstanceIgnoresTheReport)
{
    auto list = StartOnRegistry(true);
    ChangeElsewhere(0);
    list->OnConfigChanged();
    EXPECT_FALSE(Holds(*list, u"Gamma"));
    EXPECT_EQ(Config().m_strSelectedPrinter.Str(), u"Alpha");
    EXPECT_EQ(list->GetOwnDefaultPrinterName().Str(), u"Alpha");
}

class ConfigChangedElsewhere : public ConfigChanged, public ::testing::WithParamInterface<AnnouncedCase> {
protected:
    // Posts the configuration-changed message to every notifier window of the other processes; how
    // many there were.
    static int AnnounceFromAnotherProcess()
    {
        // A separate program has to send the message, because a list never tells its own window
        // when it saves. The quotes keep the path and the class name in one piece for the shell.
        const std::string command = std::string("'") + WINDOW_PEER + "' broadcast '" +
                                    platform::N(QV_CONFIG_NOTIFIER_CLASS) + "'";
        const int status = std::system(command.c_str());
        // The peer returns the number of windows it reached as its exit status. If it did not end
        // normally the result is -1, which no count can equal.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Runs this thread's messages until the condition holds; the bound only keeps a broken test from
    // hanging.
    static bool PumpUntil(const std::function<bool()>& done)
    {
        // Each round empties the queue, tests the condition and sleeps for at least one
        // millisecond, so the wait ends after 20 seconds or somewhat more.
        for (int round = 0; round < 20000; ++round) {
            MSG message{};
            while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
            if (done()) return true;
            Sleep(1);
        }
        return false;
    }
};

TEST_P(ConfigChangedElsewhere, ReloadsTheConfigurationAndRebuildsTheList)
{
    const AnnouncedCase& c = GetParam();
    auto list = StartOnRegistry(false);
    ASSERT_NE(list->GetNotifierWindow(), nullptr);
    ChangeElsewhere(c.useWindowsDefault);
    // Exactly one window is expected: the notifier of this list. The message is only posted and
    // waits in this thread's queue, so nothing has been reloaded yet.
    ASSERT_EQ(AnnounceFromAnotherProcess(), 1);

    // Dispatching the message runs the handler on this thread. Gamma can get into the list only by
    // rebuilding, since observation is off, and so it marks the end of the wait.
    ASSERT_TRUE(PumpUntil([&] { return Holds(*list, u"Gamma"); })) << "the list was rebuilt";
    EXPECT_EQ(Config().m_nUseWDefault, c.useWindowsDefault) << "the running configuration was reloaded";
    EXPECT_EQ(Config().m_strSelectedPrinter.Str(), u"Beta");
    EXPECT_EQ(list->GetOwnDefaultPrinterName().Str(), c.ownDefaultAfter);
}

// The selected printer is Beta in both cases. With the setting at 0 it becomes the list's own
// default; with 1 the list gives up its earlier Alpha and has none.
INSTANTIATE_TEST_SUITE_P(PrinterList, ConfigChangedElsewhere,
                         ::testing::Values(AnnouncedCase{"selected printer", 0, u"Beta"},
                                           AnnouncedCase{"windows default printer", 1, u""}),
                         testsupport::CaseName());

}  // namespace
