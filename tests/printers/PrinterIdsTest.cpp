// Printer IDs across adds, deletes, renames, rebuilds and restarts of the service (a new list over the
// same registry), with and without cached IDs, and the faults that must not move an unchanged printer
// off its ID.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "printers/Bitfield.h"
#include "printers/PrinterList.h"
#include "tests/printers/PrinterTestSupport.h"
#include "tests/support/CaseName.h"

using namespace printertest;

namespace {

using Ids = std::map<std::u16string, int>;

enum class Op {
    Add,          // a printer appears in the spooler
    Remove,       // ... disappears
    Rename,       // ... is renamed from a to b
    Restart,      // the service starts again: a new list over the same registry
    RestartFails, // ... and its build must fail
    Rebuild,      // the running list initialises again (configuration change, re-read)
    Store,        // a registry value a is written with the text b
    StartId,      // the configuration's start ID becomes n (read at the next restart)
};

// a and b point to string literals and are not owned. Which fields count depends on op; the helper
// functions below fill those, and the others keep their defaults.
struct Step {
    Op op;
    const char16_t* a = nullptr;
    const char16_t* b = nullptr;
    DWORD n = 0;
};

Step Add(const char16_t* name) { return {Op::Add, name}; }
Step Remove(const char16_t* name) { return {Op::Remove, name}; }
Step Rename(const char16_t* from, const char16_t* to) { return {Op::Rename, from, to}; }
Step Restart() { return {Op::Restart}; }
Step RestartFails() { return {Op::RestartFails}; }
Step Rebuild() { return {Op::Rebuild}; }
Step Store(const char16_t* value, const char16_t* text) { return {Op::Store, value, text}; }
Step StartId(DWORD id) { return {Op::StartId, nullptr, nullptr, id}; }

struct IdCase {
    const char* what;
    bool cacheIds;
    std::vector<Step> steps;
    Ids expected;
    friend void PrintTo(const IdCase& c, std::ostream* os) { *os << c.what; }
};

class PrinterIds : public PrinterListTest, public ::testing::WithParamInterface<IdCase> {
protected:
    // Returns void because the ASSERT macros need it. A failed ASSERT leaves only this function,
    // and the calling test goes on to its own checks.
    void Run(const std::vector<Step>& steps)
    {
        for (const Step& step : steps) {
            switch (step.op) {
            case Op::Add: AddPrinter(step.a); break;
            case Op::Remove: RemovePrinter(step.a); break;
            case Op::Rename: ASSERT_EQ(platform::spooler::RenamePrinter(step.a, step.b), ERROR_SUCCESS); break;
            case Op::Restart:
            case Op::RestartFails:
                // The old list has to be gone before the new one is built, as at a real restart.
                // Assigning alone would build the new list first, with both alive over one
                // registry.
                m_list.reset();
                // The argument tells StartList whether the build must succeed. A failed start
                // still has to give a list, since the test checks that m_list is not null and then
                // expects no IDs.
                m_list = StartList(step.op == Op::Restart);
                break;
            case Op::Rebuild: ASSERT_TRUE(m_list != nullptr && m_list->Initialize(nullptr, FALSE)); break;
            case Op::Store: SetString(step.a, step.b); break;
            case Op::StartId: Config().m_nNewID = step.n; break;
            }
        }
    }
    std::unique_ptr<CPrinterList> m_list;
};

TEST_P(PrinterIds, EveryPrinterEndsUnderItsExpectedId)
{
    const IdCase& c = GetParam();
    // Must be set before Run, whose steps build the lists under this setting.
    Config().m_bCachePrinterIDs = c.cacheIds ? 1 : 0;
    Run(c.steps);
    ASSERT_NE(m_list, nullptr);
    EXPECT_EQ(IdsByName(*m_list), c.expected);
}

// A stored ID is a registry value such as PName_2 with the text A,1. New printers take the lowest
// free ID: when B leaves 2, D gets 2, but with cached IDs PName_2 still belongs to B and D gets 4.
// A start ID of 100 reserves 1 to 99, so A, already stored on 1, stays there while B gets 100.
// PName_2 and PName_02 both mean 2: A keeps it and B takes the free 1. 0x7FFFFFFE is the last ID,
// so a second printer after it makes the build fail.
INSTANTIATE_TEST_SUITE_P(
    PrinterList, PrinterIds,
    ::testing::Values(
        IdCase{"first printers from 1", false, {Add(u"A"), Add(u"B"), Restart()}, {{u"A", 1}, {u"B", 2}}},
        IdCase{"start id 100", false, {StartId(100), Add(u"A"), Add(u"B"), Restart()}, {{u"A", 100}, {u"B", 101}}},
        IdCase{"start id 0 gives 1", false, {StartId(0), Add(u"A"), Restart()}, {{u"A", 1}}},
        IdCase{"restart keeps every id", false,
               {Add(u"C"), Restart(), Add(u"A"), Add(u"B"), Restart(), Restart()},
               {{u"A", 2}, {u"B", 3}, {u"C", 1}}},
        IdCase{"rebuild keeps every id", false,
               {Add(u"C"), Restart(), Add(u"A"), Rebuild(), Add(u"B"), Rebuild()},
               {{u"A", 2}, {u"B", 3}, {u"C", 1}}},
        IdCase{"delete frees the lowest id for the next new printer", false,
               {Add(u"A"), Add(u"B"), Add(u"C"), Restart(), Remove(u"B"), Add(u"D"), Restart()},
               {{u"A", 1}, {u"C", 3}, {u"D", 2}}},
        IdCase{"cached ids keep a gone printer's id away from new ones", true,
               {Add(u"A"), Add(u"B"), Add(u"C"), Restart(), Remove(u"B"), Add(u"D"), Restart()},
               {{u"A", 1}, {u"C", 3}, {u"D", 4}}},
        IdCase{"without cached ids a printer that comes back is new", false,
               {Add(u"A"), Add(u"Z"), Restart(), Remove(u"Z"), Restart(), Add(u"M"), Add(u"Z"), Restart()},
               {{u"A", 1}, {u"M", 2}, {u"Z", 3}}},
        IdCase{"with cached ids a printer that comes back gets its id", true,
               {Add(u"A"), Add(u"Z"), Restart(), Remove(u"Z"), Restart(), Add(u"M"), Add(u"Z"), Restart()},
               {{u"A", 1}, {u"M", 3}, {u"Z", 2}}},
        IdCase{"renamed printer is a new printer", false,
               {Add(u"A"), Add(u"B"), Restart(), Rename(u"B", u"C"), Restart()}, {{u"A", 1}, {u"C", 2}}},
        IdCase{"renamed printer with cached ids leaves the old id stored", true,
               {Add(u"A"), Add(u"B"), Restart(), Rename(u"B", u"C"), Restart()}, {{u"A", 1}, {u"C", 3}}},
        IdCase{"raised start id keeps stored ids and reserves the rest", false,
               {Add(u"A"), Restart(), StartId(100), Restart(), Add(u"B"), Restart()}, {{u"A", 1}, {u"B", 100}}},
        IdCase{"id near the top is kept and costs nothing", false,
               {Store(u"PName_2147483645", u"A,1"), Add(u"A"), Add(u"B"), Restart(), Add(u"C"), Restart()},
               {{u"A", 2147483645}, {u"B", 1}, {u"C", 2}}},
        IdCase{"highest id is still given", false, {StartId(0x7FFFFFFE), Add(u"A"), Restart()}, {{u"A", 0x7FFFFFFE}}},
        IdCase{"exhausted ids fail the build", false, {StartId(0x7FFFFFFE), Add(u"A"), Add(u"B"), RestartFails()}, {}},
        IdCase{"stored id just past the covered ones is not handed out", true,
               {StartId(2000), Store(u"PName_2000", u"A,1"), Store(u"PName_2001", u"Gone,1"), Add(u"A"), Add(u"B"),
                Restart()},
               {{u"A", 2000}, {u"B", 2002}}},
        IdCase{"broken stored id does not push a valid one off its id", false,
               {Store(u"PName_", u"X,1"), Store(u"PName_1", u"A,1"), Add(u"A"), Add(u"X"), Restart()},
               {{u"A", 1}, {u"X", 2}}},
        IdCase{"duplicate stored id renumbers only the later record", false,
               {Store(u"PName_2", u"A,1"), Store(u"PName_02", u"B,1"), Store(u"PName_3", u"C,1"), Add(u"A"), Add(u"B"),
                Add(u"C"), Restart()},
               {{u"A", 2}, {u"B", 1}, {u"C", 3}}}),
    testsupport::CaseName());

// A save that fails at any write, as a crash would stop it, loses no stored ID: every printer is
// written before anything stale is deleted.
class FailedSave : public PrinterListTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(FailedSave, UnchangedPrintersKeepTheirIdsAfterTheNextStart)
{
    AddPrinter(u"A");
    AddPrinter(u"B");
    AddPrinter(u"C");
    {
        auto first = StartList();
        ASSERT_EQ(IdsByName(*first), (Ids{{u"A", 1}, {u"B", 2}, {u"C", 3}}));
    }
    RemovePrinter(u"A");
    StartList();  // B and C stay at 2 and 3, ID 1 is free
    AddPrinter(u"D");

    // Armed only now, so that the count starts with the writes of the save under test and not with
    // those of the setup.
    platform::registry::FailNthWrite(GetParam());
    {
        CPrinterList list(Core().Environment());
        // The result is not checked, because only what the save leaves in the registry matters
        // here.
        list.Initialize(nullptr, TRUE);
    }
    platform::registry::ClearTestHooks();
    EXPECT_TRUE(GetString(u"PName_2").has_value());
    EXPECT_TRUE(GetString(u"PName_3").has_value());

    auto after = StartList();
    const Ids ids = IdsByName(*after);
    EXPECT_EQ(ids.at(u"B"), 2);
    EXPECT_EQ(ids.at(u"C"), 3);
    EXPECT_EQ(ids.at(u"D"), 1);
}

// Range excludes its end, so the failing write runs from 1 to 11.
INSTANTIATE_TEST_SUITE_P(PrinterList, FailedSave, ::testing::Range(1u, 12u));

// ---- The choice of one ID, as the change handlers ask for it

class NewId : public PrinterListTest {
protected:
    DWORD Generate(CPrinterList& list, const char16_t* name, BOOL& found)
    {
        // TRUE takes the lock at once, and it is held until the ID is chosen. found tells whether
        // that ID came from a stored record.
        CSingleLock lock(&list.GetLock(), TRUE);
        return list.GenerateNewId(name, found);
    }
};

TEST_F(NewId, CachedPrinterGetsItsStoredIdBackUnlessAnotherPrinterHoldsIt)
{
    Config().m_bCachePrinterIDs = 1;
    AddPrinter(u"A");
    SetString(u"PName_5", u"Back,1");
    SetString(u"PName_1", u"Clash,1");
    auto list = StartList();
    // PName_1 is kept for Clash, though no such printer is in the spooler, so A gets 2.
    ASSERT_EQ(IdsByName(*list), (Ids{{u"A", 2}}));

    BOOL found = FALSE;
    EXPECT_EQ(Generate(*list, u"Back", found), 5u);
    EXPECT_TRUE(found);
    EXPECT_TRUE(list->IsIdUsed(5));
    // Another list printer took 2; a printer stored under 2 that comes back gets an ID no stored
    // printer keeps.
    SetString(u"PName_2", u"Old owner of two,1");
    EXPECT_EQ(Generate(*list, u"Old owner of two", found), 3u);
    EXPECT_FALSE(found);
    // A null name matches no stored record, so the lowest free ID is taken: 4, then 6, because 5
    // went to Back. 1 is still kept for Clash.
    EXPECT_EQ(Generate(*list, nullptr, found), 4u);
    EXPECT_EQ(Generate(*list, nullptr, found), 6u);
}

TEST_F(NewId, StoredIdFarBeyondTheCoveredOnesIsMarkedWhenItComesBack)
{
    Config().m_bCachePrinterIDs = 1;
    Config().m_nNewID = 2000;
    SetString(u"PName_2005", u"Far,1");
    auto list = StartList();
    BOOL found = FALSE;
    // The start ID reserves 1 to 1999 and no printer is in the spooler, so the first new ID is
    // 2000.
    EXPECT_EQ(Generate(*list, nullptr, found), 2000u);
    EXPECT_EQ(Generate(*list, u"Far", found), 2005u);
    EXPECT_TRUE(found);
    // 2001 .. 2004 are free and stored by nobody; after them 2005 is used.
    EXPECT_EQ(Generate(*list, nullptr, found), 2001u);
    EXPECT_TRUE(list->IsIdUsed(2005));
}

TEST_F(NewId, ReservedIdsStayReservedWhenFreed)
{
    Config().m_nNewID = 10;
    SetString(u"PName_3", u"Low,1");
    AddPrinter(u"Low");
    AddPrinter(u"New");
    auto list = StartList();
    // Low keeps its stored 3 although the start ID reserves 1 to 9; New cannot go below 10.
    ASSERT_EQ(IdsByName(*list), (Ids{{u"Low", 3}, {u"New", 10}}));
    CSingleLock lock(&list->GetLock(), TRUE);
    EXPECT_TRUE(list->IsIdUsed(5)) << "a reserved ID counts as used without a record";
    // 3 lies below the start ID, so after Low gives it up it still counts as used. 10 is not
    // reserved and becomes free again, which the two new IDs show: 10, then 11.
    list->FreeId(3);
    list->FreeId(10);
    EXPECT_TRUE(list->IsIdUsed(3));
    EXPECT_FALSE(list->IsIdUsed(10));
    BOOL found = FALSE;
    EXPECT_EQ(list->GenerateNewId(nullptr, found), 10u);
    EXPECT_EQ(list->GenerateNewId(nullptr, found), 11u);
}

TEST_F(NewId, CachedPrinterStoredUnderAReservedIdGetsItBack)
{
    Config().m_bCachePrinterIDs = 1;
    Config().m_nNewID = 10;
    SetString(u"PName_3", u"Low,1");
    auto list = StartList();
    BOOL found = FALSE;
    EXPECT_EQ(Generate(*list, nullptr, found), 10u) << "new printers never get a reserved ID";
    // 3 counts as used because it is reserved, yet Low must get it. The choice therefore has to
    // tell a reserved ID from one held by another printer, which is refused even when stored, as
    // for "Old owner of two" above.
    EXPECT_EQ(Generate(*list, u"Low", found), 3u);
    EXPECT_TRUE(found);
}

TEST(Bitfield, SetsNearTheTopAreSmallAndShrinkingForgetsBits)
{
    CBitfield bits;
    bits.SetSize(0x7FFFFFFE);
    // SetRange includes both ends, so the first clear bit is 0x7FFFFFFD, the last one of this
    // size. Neighbouring set bits count as one run, however many they are.
    bits.SetRange(0, 0x7FFFFFFC);
    EXPECT_EQ(bits.RunCount(), 1u);
    EXPECT_EQ(bits.FirstClear(0), 0x7FFFFFFDu);
    // Splits the run into 0 to 999 and 1001 to 0x7FFFFFFC; setting the bit again joins them.
    bits.ClearBit(1000);
    EXPECT_EQ(bits.RunCount(), 2u);
    EXPECT_EQ(bits.FirstClear(0), 1000u);
    bits.SetBit(1000);
    EXPECT_EQ(bits.RunCount(), 1u);

    // Only bits 0 to 9 survive. Growing to 20 must not bring back the old run, so 10 to 19 are
    // clear.
    bits.SetSize(10);
    EXPECT_TRUE(bits.IsSet(9));
    bits.SetSize(20);
    EXPECT_FALSE(bits.IsSet(10)) << "bits beyond a shrunk size come back clear";
    bits.SetBit(25);
    EXPECT_FALSE(bits.IsSet(25)) << "a bit beyond the size is not set";

    CBitfield other(20);
    other.SetRange(10, 12);
    // Bits 0 to 9 are set in the first field and 10 to 12 in the other, so 13 is the first one
    // clear in both.
    EXPECT_EQ(bits.FirstClearInBoth(other, 0), 13u);
}

}  // namespace
