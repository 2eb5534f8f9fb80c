// The printer observer: its add and removal passes against the spooler stand-in's printers, renames
// that follow into the snapshot, the detection flags, and the whole chain from the spooler's
// notifications to the printer list's handlers.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Spooler.h"
#include "printers/observation/PrinterObserver.h"
#include "tests/printers/ObserverTestSupport.h"
#include "tests/support/CaseName.h"

using namespace observertest;
namespace spooler = platform::spooler;

namespace {

// New printers get a driver other than the fixture printers' Example Laser, so an expected entry
// such as Delta,Example Mono shows that the driver was read from the new printer.
const std::u16string kMono = spoolertest::kMonoDriver;

// Builds the expected report of a pass. An added entry reads name,driver from the add pass and the
// bare name from the removal pass; a deleted entry reads ID:name:driver. The order of the entries
// counts.
Report Listed(Report::Kind kind, std::vector<std::u16string> added, std::vector<std::u16string> deleted)
{
    Report r = Simple(kind);
    r.added = std::move(added);
    r.deleted = std::move(deleted);
    return r;
}

// Starts from a snapshot that agrees with the machine: the records carry the fixture's three
// printers under IDs 1 to 3, so a difference found later comes from the test's own change.
class ObserverTest : public ThreePrinters {
protected:
    void SetUp() override
    {
        ThreePrinters::SetUp();
        m_records.Add(1, u"Alpha");
        m_records.Add(2, u"Beta");
        m_records.Add(3, u"Gamma");
        m_observer = std::make_unique<CPrinterObserver>();
        // The passes are run by the tests themselves; the controller's own deliveries would only
        // come in between.
        m_observer->SetQuietPeriod(3600 * 1000);
    }

    void TearDown() override
    {
        // The observer holds the address of m_list and may still have workers on the spooler, so
        // it goes before the fixture is torn down.
        m_observer.reset();
        SpoolerFixture::TearDown();
    }

    bool Start(bool detectChange, bool detectAddRemove)
    {
        // A test that wants other records must replace m_records before this call, because the
        // list is built from them here. The listener goes in by address and has to outlive the
        // observer.
        auto list = m_records.List();
        return m_observer->StartObserve(*list, &m_list, detectChange, detectAddRemove);
    }

    FakePrinterList m_list;
    Records m_records;
    std::unique_ptr<CPrinterObserver> m_observer;
};

// ---- The passes, run here as the controller runs them, against what the machine has now.

struct PassCase {
    const char* what;
    std::function<void()> change;  // what happens to the machine's printers first
    bool addPass;                  // else the removal pass
    Report expected;
    // GoogleTest finds this by argument-dependent lookup and prints the description in place of
    // the object's raw bytes.
    friend void PrintTo(const PassCase& c, std::ostream* os) { *os << c.what; }
};

// ObserverTest already derives from the GoogleTest base, so the parameter comes in through the
// interface; TestWithParam would bring in that base a second time.
class ObserverPass : public ObserverTest, public ::testing::WithParamInterface<PassCase> {};

TEST_P(ObserverPass, ComparesTheSnapshotWithTheSystemsPrinters)
{
    // The snapshot is taken before the machine changes, otherwise the pass would find nothing.
    // With change detection off and the long quiet period, the pass called below is what makes the
    // report.
    ASSERT_TRUE(Start(false, true));
    GetParam().change();
    if (GetParam().addPass) {
        m_observer->PrinterAdded();
    } else {
        m_observer->PrinterRemoved();
    }
    // One pass gives one report, even when it finds both additions and deletions.
    EXPECT_EQ(m_list.Reports(), std::vector<Report>{GetParam().expected});
}

void Add(const std::u16string& name, const std::u16string& driver = kMono)
{
    platform::spooler::PrinterSettings s;
    s.name = name;
    s.driver = driver;
    // A failed ASSERT leaves this helper but not the calling test, which goes on marked as failed.
    ASSERT_EQ(spooler::AddPrinter(s), ERROR_SUCCESS);
}

void Remove(const std::u16string& name) { ASSERT_EQ(spooler::RemovePrinter(name), ERROR_SUCCESS); }

// A deleted printer can no longer be asked for its details, so ID, name and driver come from the
// snapshot.
const std::u16string kBetaGone = u"2:Beta:Example Laser";

// The kind follows from what the pass finds beyond its own side. With Beta removed, the add pass
// has an empty addition and one deletion and reports ListBoth; with nothing deleted it stays
// ListAdded, even when empty. The removal pass mirrors this. Zeta is added before Delta but
// reported after it, so the order is not that of creation. The changes are lambdas because the
// cases are built before a fixture exists.
INSTANTIATE_TEST_SUITE_P(
    Observer, ObserverPass,
    ::testing::Values(
        PassCase{"an add pass that finds nothing still reports an empty addition", [] {}, true,
                 Listed(Report::ListAdded, {}, {})},
        PassCase{"a removal pass that finds nothing still reports an empty deletion", [] {}, false,
                 Listed(Report::ListDeleted, {}, {})},
        PassCase{"the add pass names a new printer with its driver", [] { Add(u"Delta"); }, true,
                 Listed(Report::ListAdded, {u"Delta,Example Mono"}, {})},
        PassCase{"new printers come in the systems order", [] { Add(u"Zeta"); Add(u"Delta"); }, true,
                 Listed(Report::ListAdded, {u"Delta,Example Mono", u"Zeta,Example Mono"}, {})},
        PassCase{"the removal pass names a deleted printer from the snapshot", [] { Remove(u"Beta"); }, false,
                 Listed(Report::ListDeleted, {}, {kBetaGone})},
        PassCase{"deleted printers come in snapshot order", [] { Remove(u"Gamma"); Remove(u"Alpha"); }, false,
                 Listed(Report::ListDeleted, {}, {u"1:Alpha:Example Laser", u"3:Gamma:Example Laser"})},
        PassCase{"the add pass also reports what was deleted", [] { Remove(u"Beta"); }, true,
                 Listed(Report::ListBoth, {}, {kBetaGone})},
        PassCase{"the removal pass gives a new printer by its bare name", [] { Add(u"Delta"); }, false,
                 Listed(Report::ListBoth, {u"Delta"}, {})},
        PassCase{"both in one add pass", [] { Add(u"Delta"); Remove(u"Beta"); }, true,
                 Listed(Report::ListBoth, {u"Delta,Example Mono"}, {kBetaGone})}),
    testsupport::CaseName());

// Both passes must come out empty. Matching by exact case would make ALPHA and beta look deleted
// and Alpha and Beta look new.
TEST_F(ObserverTest, SnapshotNamesMatchTheSystemsWithoutRegardToCase)
{
    m_records = Records();
    m_records.Add(1, u"ALPHA");
    m_records.Add(2, u"beta");
    m_records.Add(3, u"Gamma");
    ASSERT_TRUE(Start(false, true));
    m_observer->PrinterAdded();
    m_observer->PrinterRemoved();
    EXPECT_EQ(m_list.Reports(), (std::vector<Report>{Listed(Report::ListAdded, {}, {}), Listed(Report::ListDeleted, {}, {})}));
}

// A driver the snapshot does not know is reported as a change of the printer before the lists, and
// only once: the snapshot takes the new driver.
TEST_F(ObserverTest, TheAddPassReportsANewDriverAsAChangeOnce)
{
    // One record has a wrong driver and one has none; both count as a driver the snapshot does not
    // know.
    m_records = Records();
    m_records.Add(1, u"Alpha");
    m_records.Add(2, u"Beta", u"Old Driver");
    m_records.Add(3, u"Gamma", u"");
    ASSERT_TRUE(Start(false, true));
    m_observer->PrinterAdded();
    // The second pass adds just the last ListAdded report; had the snapshot kept the old drivers,
    // both changes would be repeated.
    m_observer->PrinterAdded();
    EXPECT_EQ(m_list.Reports(), (std::vector<Report>{Changed(2, u"Beta"), Changed(3, u"Gamma"),
                                                     Listed(Report::ListAdded, {}, {}), Listed(Report::ListAdded, {}, {})}));
    const auto snapshot = m_observer->GetSnapshot();
    ASSERT_EQ(snapshot.size(), 3u);
    EXPECT_EQ(snapshot[1].strDriverName.Str(), spoolertest::kDriver);
    EXPECT_EQ(snapshot[2].strDriverName.Str(), spoolertest::kDriver);
}

// The printer list learns the new name from the report; the snapshot follows, so the renamed printer
// is neither new nor missing at the next pass.
TEST_F(ObserverTest, ARenamePassesOnAndTheSnapshotFollows)
{
    ASSERT_TRUE(Start(false, true));
    // The rename on the machine and the report to the observer are two separate steps here, since
    // this start does not detect changes.
    ASSERT_EQ(spooler::RenamePrinter(u"Beta", u"Delta"), ERROR_SUCCESS);
    // The cause 7 has to reach the printer list unaltered.
    m_observer->PrinterChanged(2, u"Beta", u"Delta", 7);
    // Without a new name the report is passed on and the snapshot's name stays Delta.
    m_observer->PrinterChanged(2, u"Delta", nullptr, QV_ROOT_CAUSE_NONE);
    // A snapshot still holding Beta would make this pass report Beta as deleted and Delta as new.
    m_observer->PrinterRemoved();
    EXPECT_EQ(m_list.Reports(), (std::vector<Report>{Changed(2, u"Beta", u"Delta", 7), Changed(2, u"Delta"),
                                                     Listed(Report::ListDeleted, {}, {})}));
    EXPECT_EQ(m_observer->GetSnapshot()[1].strPrinterName.Str(), u"Delta");
}

TEST_F(ObserverTest, ReadinessIsThePrinterListsOnceItIsSet)
{
    // Readiness is true while there is no listener to ask; after a start it is the listener's
    // answer.
    EXPECT_TRUE(m_observer->IsReady()) << "no listener yet";
    ASSERT_TRUE(Start(true, false));
    m_list.SetReady(false);
    EXPECT_FALSE(m_observer->IsReady());
    // A stop empties the snapshot and drops the workers before it returns, as the checks below do
    // not wait.
    m_observer->StopObserve();
    EXPECT_FALSE(m_observer->IsReady()) << "a stop leaves the listener set";
    EXPECT_TRUE(m_observer->GetSnapshot().empty());
    EXPECT_EQ(m_observer->Controller().GetWorkerCount(), 0);
}

// ---- What a start sets going.

struct StartCase {
    const char* what;
    bool detectChange;
    bool detectAddRemove;
    bool withPrinters;
    // What StartObserve returns. True does not imply a worker: changes without printers start with
    // none.
    bool started;
    // One count per worker, the print server's slot included: three printers and the print server
    // give {4}, and no worker gives an empty vector.
    std::vector<std::size_t> slotsPerWorker;
    friend void PrintTo(const StartCase& c, std::ostream* os) { *os << c.what; }
};

class ObserverStart : public ObserverTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(ObserverStart, ObservesWhatTheFlagsAskFor)
{
    const StartCase& c = GetParam();
    if (!c.withPrinters) m_records = Records();
    EXPECT_EQ(Start(c.detectChange, c.detectAddRemove), c.started);
    // Slots are counted as soon as the start returns, whether or not the worker observes them yet.
    EXPECT_EQ(SlotCounts(m_observer->Controller().GetWorkerSlots()), c.slotsPerWorker);
    // A refused start leaves no snapshot, though three records were offered.
    EXPECT_EQ(m_observer->GetSnapshot().size(), c.started ? m_records.Size() : 0u);
}

INSTANTIATE_TEST_SUITE_P(Observer, ObserverStart,
                         ::testing::Values(StartCase{"both flags off", false, false, true, false, {}},
                                           StartCase{"changes only", true, false, true, true, {3}},
                                           StartCase{"changes and the print server", true, true, true, true, {4}},
                                           StartCase{"additions and removals only", false, true, true, true, {1}},
                                           StartCase{"changes without printers and the print server", true, true,
                                                     false, true, {1}},
                                           StartCase{"changes without printers", true, false, false, true, {}}),
                         testsupport::CaseName());

TEST_F(ObserverTest, AStartWithoutListenerFails)
{
    auto list = m_records.List();
    // Both flags are on and printers are offered, so the missing listener is what makes the start
    // fail.
    EXPECT_FALSE(m_observer->StartObserve(*list, nullptr, true, true));
    EXPECT_TRUE(m_observer->GetSnapshot().empty());
}

// ---- The whole chain: the spooler's notifications through the workers and the controller's quiet
// period to the printer list's handlers.

TEST_F(ObserverTest, TheMachinesChangesReachThePrinterList)
{
    // Replaces the hour set by SetUp, so that the controller runs the removal pass itself within
    // the test's wait.
    m_observer->SetQuietPeriod(20);
    ASSERT_TRUE(Start(true, true));
    // Three printers and the print server make four slots. A change made before they are observed
    // could go unnoticed.
    ASSERT_TRUE(Eventually([&] { return ObservedCount(m_observer->Controller().GetWorkerSlots()) == 4; }));
    ASSERT_EQ(spooler::RenamePrinter(u"Beta", u"Delta"), ERROR_SUCCESS);
    // Waiting for the rename's report first fixes the order of the two reports.
    ASSERT_EQ(m_list.WaitFor(1).size(), 1u);
    Remove(u"Gamma");
    // The deleted entry has the ID and driver kept in the snapshot, because the machine no longer
    // knows Gamma.
    EXPECT_EQ(m_list.WaitFor(2), (std::vector<Report>{Changed(2, u"Beta", u"Delta"),
                                                      Listed(Report::ListDeleted, {}, {u"3:Gamma:Example Laser"})}));
}

}  // namespace
