// The printer list's property blobs, status and per-printer settings: the cache in front of the
// driver, the default printer's ID, the lock released while the driver is asked, and the re-read
// that fails while workers still need the list.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "platform/SpoolerFaults.h"
#include "printers/PrinterList.h"
#include "printers/observation/CacheWorker.h"
#include "tests/printers/PrinterTestSupport.h"
#include "tests/support/CaseName.h"

using namespace printertest;
using platform::spooler::faults::Call;

namespace {

// Caching on, new printers enabled, no observation, so that only the requests of the test and of the start fetch blobs.
class PrinterListProps : public PrinterListTest {
protected:
    // A test that needs other settings overwrites these before it starts its list, except where
    // the change on a running list is what it tests.
    void SetUp() override
    {
        PrinterListTest::SetUp();
        Config().m_bWatchPrinters = 0;
        Config().m_bCachePrinterProperties = 1;
        Config().m_nSendProperties = 1;
        Config().m_nDefPrintState = 1;
    }
    // A started list whose start fetches have all reported.
    std::unique_ptr<CPrinterList> SettledList()
    {
        // The start fetches run on workers, so without the wait a check for a cached blob would
        // race with them.
        auto list = StartList();
        CCacheWorker::WaitForPendigWorkers();
        return list;
    }
    static DWORD IdOf(CPrinterList& list, const char16_t* name)
    {
        // A missing printer is recorded as a failure without ending the test, since a fatal
        // assertion cannot be used in a function that returns a value.
        CPrinterInfo info;
        EXPECT_TRUE(list.GetPrinterInfo(name, &info)) << "the printer is in the list";
        return static_cast<DWORD>(info.m_nPrinterID);
    }
};

TEST_F(PrinterListProps, StartFillsTheCacheAndARequestIsAnsweredFromIt)
{
    AddPrinter(u"Alpha");
    auto list = SettledList();
    const DWORD id = IdOf(*list, u"Alpha");
    ULONGLONG cached = 0;
    ASSERT_TRUE(list->GetCachedBlobLength(id, cached)) << "the start fetch stored the blob";
    ASSERT_GT(cached, 0u);

    // A driver that fails now cannot answer: only the cache can.
    platform::spooler::faults::FailCall(Call::DeviceCapabilities, ERROR_ACCESS_DENIED);
    platform::spooler::faults::FailCall(Call::OpenPrinter, ERROR_ACCESS_DENIED);
    CAdvMemFile blob;
    ASSERT_TRUE(list->GetPrinterProps(id, &blob, PropertyRequestOptions::Everything()));
    // Only the length is compared: a full request must return as many bytes as the start fetch
    // stored.
    EXPECT_EQ(blob.GetLength(), cached);

    CAdvMemFile part;
    ASSERT_TRUE(list->GetPrinterProps(id, &part, PropertyRequestOptions::FromOptionWord(PropertyRequestOptions::kComments)));
    EXPECT_LT(part.GetLength(), cached) << "a request for less is cut from the cached blob";
}

TEST_F(PrinterListProps, DefaultPrinterIdAnswersForTheDefaultPrinter)
{
    // With the cache off, both requests below have to be built afresh, so neither can be answered
    // from an entry the start left behind.
    Config().m_bCachePrinterProperties = 0;
    AddPrinter(u"Alpha");
    AddPrinter(u"Beta");
    auto list = SettledList();
    list->SetDefaultPrinterW(u"Beta");
    CAdvMemFile byDefault;
    CAdvMemFile byId;
    ASSERT_TRUE(list->GetPrinterProps(QV_DEFAULT_PRINTER_ID, &byDefault, PropertyRequestOptions::Everything()));
    ASSERT_TRUE(list->GetPrinterProps(IdOf(*list, u"Beta"), &byId, PropertyRequestOptions::Everything()));
    EXPECT_EQ(byDefault.GetLength(), byId.GetLength());
    ULONGLONG cached = 0;
    EXPECT_FALSE(list->GetCachedBlobLength(IdOf(*list, u"Beta"), cached)) << "caching is off";
}

// The IDs are unsigned, so the negative case is 0x80000000, which is the lowest value when the
// same 32 bits are read as a signed number.
struct BadIdCase {
    const char* what;
    DWORD id;
    friend void PrintTo(const BadIdCase& c, std::ostream* os) { *os << c.what; }
};

class PrinterListBadIds : public PrinterListProps, public ::testing::WithParamInterface<BadIdCase> {};

TEST_P(PrinterListBadIds, AreRefusedByPropertiesAndStatus)
{
    // The case for ID 3 relies on this setting: the only printer must not be given that number.
    Config().m_nNewID = 5;
    AddPrinter(u"Alpha");
    auto list = SettledList();
    CAdvMemFile blob;
    EXPECT_FALSE(list->GetPrinterProps(GetParam().id, &blob, PropertyRequestOptions::Everything()));
    EXPECT_EQ(blob.GetLength(), 0u);
    // The 77 is a marker that no successful or failed call should leave behind: the refused
    // request has to overwrite it with 0.
    DWORD status = 77;
    EXPECT_FALSE(list->GetPrinterStatusLow(GetParam().id, &status));
    EXPECT_EQ(status, 0u);
    EXPECT_FALSE(list->GetPrinterStatusHigh(GetParam().id, &status, false));
}

INSTANTIATE_TEST_SUITE_P(PrinterList, PrinterListBadIds,
                         ::testing::Values(BadIdCase{"zero", 0}, BadIdCase{"negative", 0x80000000u},
                                           BadIdCase{"reserved without a record", 3},
                                           BadIdCase{"beyond the used ids", 90000}),
                         testsupport::CaseName());

TEST_F(PrinterListProps, BlockedPrinterAsksForNothingFromItsDriverAndIsNotCached)
{
    // Blocking goes by driver name, not printer name, and has to be set before the list starts,
    // because the start already fetches blobs.
    Config().m_BlockProperties.AddTail(kOtherDriver);
    AddPrinter(u"Blocked", kOtherDriver);
    auto list = SettledList();
    const DWORD id = IdOf(*list, u"Blocked");
    // Every driver query fails, so only a request that asks the driver nothing succeeds.
    platform::spooler::faults::FailCall(Call::DeviceCapabilities, ERROR_ACCESS_DENIED);
    CAdvMemFile blob;
    ASSERT_TRUE(list->GetPrinterProps(id, &blob, PropertyRequestOptions::Everything()));
    EXPECT_GT(blob.GetLength(), 0u);
    ULONGLONG cached = 0;
    // Caching is on and the driver still worked during the start, so the missing entry comes from
    // the blocking and not from a failed fetch.
    EXPECT_FALSE(list->GetCachedBlobLength(id, cached));
}

TEST_F(PrinterListProps, OtherCallersAreNotHeldUpWhileTheDriverIsAsked)
{
    // A cached blob would answer the request without reaching the driver, and the test needs a
    // request that is stuck inside it.
    Config().m_bCachePrinterProperties = 0;
    AddPrinter(u"Alpha");
    auto list = SettledList();
    const DWORD id = IdOf(*list, u"Alpha");
    // The gate is set only after the start has settled, so the one call that enters it belongs to
    // the request below.
    auto gate = platform::spooler::faults::HangDriver(Call::DeviceCapabilities);
    auto request = std::async(std::launch::async, [&] {
        CAdvMemFile blob;
        return list->GetPrinterProps(id, &blob, PropertyRequestOptions::Everything());
    });
    ASSERT_TRUE(gate->WaitUntilEntered(1, 30000));
    // Inside the driver now; the list answers others.
    CPrinterInfo info;
    // These calls run on the thread that later opens the gate. If the list lock were held during
    // the driver call, they would wait for a release that comes after them, and the test would
    // hang.
    EXPECT_TRUE(list->GetPrinterInfo(id, &info));
    DWORD status = 0;
    EXPECT_TRUE(list->GetPrinterStatusHigh(id, &status, false));
    // The release has to come before the result is fetched, because the request cannot finish
    // while the driver hangs.
    gate->Release();
    EXPECT_TRUE(request.get());
}

TEST_F(PrinterListProps, StatusLowIsTheSpoolersAndHighIsResetAfterItIsRead)
{
    AddPrinter(u"Alpha");
    ASSERT_EQ(platform::spooler::SetPrinterStatus(u"Alpha", PRINTER_STATUS_PAPER_OUT), ERROR_SUCCESS);
    auto list = SettledList();
    list->SetDefaultPrinterW(u"Alpha");
    DWORD low = 0;
    ASSERT_TRUE(list->GetPrinterStatusLow(QV_DEFAULT_PRINTER_ID, &low));
    EXPECT_EQ(low, static_cast<DWORD>(PRINTER_STATUS_PAPER_OUT));

    {
        // The braces end the iterator and the record holder before the status is read through the
        // list.
        CPrinterListIterator it(*list);
        CPrinterInfoHolder record;
        ASSERT_TRUE(it.Next(record));
        // Both low bits are set so that the reset can be told from clearing the whole word: 3
        // loses bit 0 and becomes 2, not 0.
        record->m_nStatusHigh = 3;
    }
    DWORD high = 0;
    // The last argument asks for the reset, which takes effect after the value is copied out, so
    // this call still reports 3 and the next one 2.
    ASSERT_TRUE(list->GetPrinterStatusHigh(QV_DEFAULT_PRINTER_ID, &high, true));
    EXPECT_EQ(high, 3u) << "the word as it was";
    ASSERT_TRUE(list->GetPrinterStatusHigh(QV_DEFAULT_PRINTER_ID, &high, false));
    EXPECT_EQ(high, 2u) << "bit 0 cleared by the reset";

    // The low word was read successfully just before, so this failure shows that it is asked of
    // the spooler again and not remembered.
    platform::spooler::faults::FailCall(Call::GetPrinter, ERROR_ACCESS_DENIED);
    EXPECT_FALSE(list->GetPrinterStatusLow(QV_DEFAULT_PRINTER_ID, &low));
}

TEST_F(PrinterListProps, DisablingDropsTheCacheEntryExceptTheDefaultPrintersAndAWrongNameChangesNothing)
{
    AddPrinter(u"Alpha");
    AddPrinter(u"Beta");
    auto list = SettledList();
    const DWORD alpha = IdOf(*list, u"Alpha");
    const DWORD beta = IdOf(*list, u"Beta");
    list->SetDefaultPrinterW(u"Beta");
    // Taken after the default printer is set, so that only the SetPrinterInfo calls below count
    // towards the difference.
    const DWORD revision = list->GetRevision();

    // The ID is right and only the case of the name differs, so a lookup by ID alone would wrongly
    // disable the printer.
    list->SetPrinterInfo(alpha, u"ALPHA", false, u"Class", nullptr);
    CPrinterInfo info;
    ASSERT_TRUE(list->GetPrinterInfo(alpha, &info));
    EXPECT_EQ(info.m_bEnabled, 1) << "the name must match exactly";
    EXPECT_EQ(list->GetRevision(), revision);

    list->SetPrinterInfo(alpha, u"Alpha", false, nullptr, nullptr);
    list->SetPrinterInfo(beta, u"Beta", false, nullptr, nullptr);
    ULONGLONG length = 0;
    EXPECT_FALSE(list->GetCachedBlobLength(alpha, length));
    EXPECT_TRUE(list->GetCachedBlobLength(beta, length)) << "the default printer keeps its entry";
    // Each of the two accepted calls raises the revision by one, also for the default printer,
    // whose cache entry stays. The refused call adds nothing.
    EXPECT_EQ(list->GetRevision(), revision + 2);

    // Enabled again, the printer is fetched again.
    list->SetPrinterInfo(alpha, u"Alpha", true, nullptr, nullptr);
    // Enabling only starts the fetch; the entry appears once the worker has reported.
    CCacheWorker::WaitForPendigWorkers();
    EXPECT_TRUE(list->GetCachedBlobLength(alpha, length));
}

TEST_F(PrinterListProps, CachingSwitchedOnFetchesOnceAndAlreadyOnFetchesNothing)
{
    Config().m_bCachePrinterProperties = 0;
    AddPrinter(u"Alpha");
    auto list = SettledList();
    ULONGLONG length = 0;
    ASSERT_FALSE(list->GetCachedBlobLength(IdOf(*list, u"Alpha"), length));

    // The list is already running, so the new setting reaches it through UpdateCachingSetting,
    // which starts the missing fetch.
    Config().m_bCachePrinterProperties = 1;
    EXPECT_TRUE(list->UpdateCachingSetting());
    CCacheWorker::WaitForPendigWorkers();
    EXPECT_TRUE(list->GetCachedBlobLength(IdOf(*list, u"Alpha"), length));

    // A fetch started by mistake would hang here and still be counted below. Without the gate it
    // could finish before the counts are read and go unnoticed.
    auto gate = platform::spooler::faults::HangDriver(Call::DeviceCapabilities);
    EXPECT_TRUE(list->UpdateCachingSetting());
    EXPECT_EQ(list->GetCacheController().GetActiveWorkerCount(), 0);
    EXPECT_EQ(list->GetCacheController().GetPendingRequestCount(), 0);
    gate->Release();
}

TEST_F(PrinterListProps, DisablingAllClearsTheCacheAndEnablingFillsItAgain)
{
    AddPrinter(u"Alpha");
    auto list = SettledList();
    const DWORD id = IdOf(*list, u"Alpha");
    list->EnableAllPrinters(false);
    ULONGLONG length = 0;
    EXPECT_FALSE(list->GetCachedBlobLength(id, length));
    // The stored value is the name followed by the enabled state, so disabling all printers has to
    // reach the registry as well as the cache.
    EXPECT_EQ(GetString(u"PName_1"), u"Alpha,0") << "saved";
    list->EnableAllPrinters(true);
    CCacheWorker::WaitForPendigWorkers();
    EXPECT_TRUE(list->GetCachedBlobLength(id, length));
}

// A re-read whose rebuild fails while a fetch is inside the driver: the fetch reports into the list,
// which needs the list lock, so the re-read must not wait for it with the lock held.
TEST_F(PrinterListProps, FailedReReadWaitsForTheWorkersWithoutTheListLock)
{
    Config().m_bWatchPrinters = 1;
    AddPrinter(u"Alpha");
    // The gate is in place before the start, so that the start's own fetch gets stuck in it. The
    // list comes from StartList because SettledList would wait for that very worker and never
    // return.
    auto gate = platform::spooler::faults::HangDriver(Call::DeviceCapabilities);
    auto list = StartList();
    ASSERT_TRUE(gate->WaitUntilEntered(1, 30000));

    // The enumeration fails only from here on: the start needed it to find Alpha and begin the
    // fetch.
    platform::spooler::faults::FailCall(Call::EnumPrinters, ERROR_ACCESS_DENIED);
    // Another thread has to open the gate, since this one is blocked in the re-read until the
    // worker ends. If the re-read kept the list lock meanwhile, the released worker could not
    // report and both would wait forever.
    std::thread release([gate] {
        // Let the re-read reach its wait first; the test is as strong either way.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        gate->Release();
    });
    CPrinterInfoList added;
    CPrinterInfoList removed;
    list->ReloadAndDiff(added, removed);
    release.join();
    EXPECT_TRUE(IdsByName(*list).empty()) << "a failed rebuild leaves an empty list";
    // The test itself never waits for the workers, so a count of zero here depends on the wait
    // inside the re-read.
    EXPECT_EQ(CCacheWorker::GetPendingWorkerCount(), 0);
}

}  // namespace
