// The registry form of the printer list: what a walk loads from hand-written values, what a save
// writes, and what the deletions leave.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "printers/PrinterSettingIter.h"
#include "tests/printers/PrinterTestSupport.h"
#include "tests/support/CaseName.h"

using namespace printertest;

namespace {

// A plain copy of the fields a walk fills in, so that a case can list its expected printers as
// constants.
struct Loaded {
    int id;
    std::u16string name;
    int enabled;
    std::u16string cls;
    std::u16string driver;
    std::u16string port;
    DWORD lastUsed;
};

// One CPrinterInfo serves the whole walk, as in a caller's loop, so a field left over from the
// previous printer would show up in the next one. The copies are taken before Next overwrites it.
std::vector<Loaded> WalkAll(CPrinterSettingIter& iter)
{
    std::vector<Loaded> out;
    CPrinterInfo info;
    for (bool more = iter.First(&info); more; more = iter.Next(&info)) {
        out.push_back({info.m_nPrinterID, info.m_strName.Str(), info.m_bEnabled, info.m_strClass.Str(),
                       info.m_strDriver.Str(), info.m_strPort.Str(), info.m_dwLastUsed});
    }
    return out;
}

class SettingIterTest : public PrinterListTest {};

struct StoredValue {
    const char16_t* name;
    const char16_t* text;  // null: a REG_DWORD of `number`
    DWORD number;
};

struct LoadCase {
    const char* what;
    std::vector<StoredValue> values;
    // With 0 the value is left out, so those cases also run without any stored mask.
    DWORD mask;  // PrintersMask, written when not 0
    std::vector<Loaded> expected;
    friend void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.what; }
};

class SettingIterLoad : public PrinterListTest, public ::testing::WithParamInterface<LoadCase> {};

// Writes the values in the listed order and compares by index, so the order in which the walk
// returns the printers is checked as well.
TEST_P(SettingIterLoad, LoadsTheStoredPrinters)
{
    const LoadCase& c = GetParam();
    if (c.mask != 0) SetDword(u"PrintersMask", c.mask);
    for (const StoredValue& v : c.values) {
        if (v.text != nullptr) {
            SetString(v.name, v.text);
        } else {
            SetDword(v.name, v.number);
        }
    }
    CPrinterSettingIter iter;
    ASSERT_TRUE(iter.Initialize());
    const std::vector<Loaded> loaded = WalkAll(iter);
    // Stops here on a different count, because the loop indexes both lists with the same number.
    ASSERT_EQ(loaded.size(), c.expected.size());
    for (std::size_t i = 0; i < loaded.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(loaded[i].id, c.expected[i].id);
        EXPECT_EQ(loaded[i].name, c.expected[i].name);
        EXPECT_EQ(loaded[i].enabled, c.expected[i].enabled);
        EXPECT_EQ(loaded[i].cls, c.expected[i].cls);
        EXPECT_EQ(loaded[i].driver, c.expected[i].driver);
        EXPECT_EQ(loaded[i].port, c.expected[i].port);
        EXPECT_EQ(loaded[i].lastUsed, c.expected[i].lastUsed);
    }
}

// The last two characters of a name are its state if they are a comma and a digit; otherwise the
// mask decides by position, counted from 0. With 0x12, "Office" at position 1 and "Desk" at 4 are
// enabled, "AB" at 0 and "Lab;1" at 2 are not. "Hall,1" at 3 is enabled by its suffix although its
// bit is clear. A type splits at its first comma: ",Laser,Mono" gives an empty class and the
// driver "Laser,Mono". An ID ends at the first non-digit, and a number too large becomes
// 0x7FFFFFFF.
INSTANTIATE_TEST_SUITE_P(
    PrinterSettingIter, SettingIterLoad,
    ::testing::Values(
        LoadCase{"suffix 0 is disabled", {{u"PName_12", u"Printer A,0", 0}}, 0, {{12, u"Printer A", 0, u"", u"", u"", 0}}},
        LoadCase{"suffix 1 is enabled with class driver port and stamp",
                 {{u"PName_12", u"Printer A,1", 0},
                  {u"PType_12", u"PCL,Laser", 0},
                  {u"PPort_12", u"LPT1:", 0},
                  {u"PUsed_12", nullptr, 0x01DA0000}},
                 0,
                 {{12, u"Printer A", 1, u"PCL", u"Laser", u"LPT1:", 0x01DA0000}}},
        LoadCase{"short texts and texts without a comma take the mask bit of their position",
                 {{u"PName_1", u"AB", 0}, {u"PName_2", u"Office", 0}, {u"PName_3", u"Lab;1", 0}, {u"PName_4", u"Hall,1", 0},
                  {u"PName_5", u"Desk", 0}},
                 0x12,  // bits 1 and 4
                 {{1, u"AB", 0, u"", u"", u"", 0},
                  {2, u"Office", 1, u"", u"", u"", 0},
                  {3, u"Lab;1", 0, u"", u"", u"", 0},
                  {4, u"Hall", 1, u"", u"", u"", 0},
                  {5, u"Desk", 1, u"", u"", u"", 0}}},
        LoadCase{"type without a comma is the class, with a leading comma the driver",
                 {{u"PName_1", u"A,1", 0}, {u"PType_1", u"PS", 0}, {u"PName_2", u"B,1", 0}, {u"PType_2", u",Laser,Mono", 0}},
                 0,
                 {{1, u"A", 1, u"PS", u"", u"", 0}, {2, u"B", 1, u"", u"Laser,Mono", u"", 0}}},
        LoadCase{"other letter case of the prefix and other types are no printers; no digits is ID 0",
                 {{u"pname_7", u"X,1", 0}, {u"PName_8", nullptr, 5}, {u"PName_", u"NoId,1", 0}, {u"PName_9x", u"Nine,0", 0},
                  {u"PName_99999999999", u"Huge,1", 0}},
                 0,
                 {{0, u"NoId", 1, u"", u"", u"", 0}, {9, u"Nine", 0, u"", u"", u"", 0}, {0x7FFFFFFF, u"Huge", 1, u"", u"", u"", 0}}},
        LoadCase{"name with commas loses only the last two characters",
                 {{u"PName_3", u"Floor 2, Room 5,1", 0}},
                 0,
                 {{3, u"Floor 2, Room 5", 1, u"", u"", u"", 0}}}),
    testsupport::CaseName());

TEST_F(SettingIterTest, SavedRecordReadsBackUnchangedAndVirtualRecordsAreNeverWritten)
{
    CPrinterInfo office;
    office.m_nPrinterID = 4;
    // The comma belongs to the name. It survives because the state is appended after it and
    // loading removes no more than that suffix.
    office.m_strName = u"Office, 2nd floor";
    office.m_bEnabled = 1;
    office.m_strClass = u"PCL";
    office.m_strDriver = u"Laser";
    CPrinterInfo preview;
    preview.m_nPrinterID = 5;
    preview.m_strName = u"Client Preview";
    preview.m_bVirtual = 1;
    CPrinterInfoPtrList list;
    // A null entry and a virtual printer stand before the real one, so the save has to skip both
    // and go on, not stop at them.
    list.AddTail(nullptr);
    list.AddTail(&preview);
    list.AddTail(&office);

    CPrinterSettingIter iter;
    ASSERT_TRUE(iter.SavePrinters(list));
    EXPECT_EQ(GetString(u"PName_4"), u"Office, 2nd floor,1");
    EXPECT_EQ(GetString(u"PType_4"), u"PCL,Laser");
    EXPECT_FALSE(GetRaw(u"PName_5").has_value());
    EXPECT_FALSE(GetRaw(u"PUsed_4").has_value()) << "the stamp is written only while IDs are cached";

    // A second iterator does the reading, so the result comes from the registry and not from
    // anything the writer still holds.
    CPrinterSettingIter reader;
    ASSERT_TRUE(reader.Initialize());
    const auto loaded = WalkAll(reader);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].name, u"Office, 2nd floor");
    EXPECT_EQ(loaded[0].cls, u"PCL");
}

// The counterpart of the missing stamp above: with caching switched on, saving a single printer
// writes its PUsed value.
TEST_F(SettingIterTest, CachingIdsStampsEverySave)
{
    CPrinterInfo office;
    office.m_nPrinterID = 4;
    office.m_strName = u"Office";
    CPrinterSettingIter iter;
    iter.SetCachePrinterIDs(true);
    ASSERT_TRUE(iter.SavePrinter(&office));
    EXPECT_EQ(GetString(u"PType_4"), u",") << "the comma is written also when both are empty";
    const auto stamp = GetDword(u"PUsed_4");
    ASSERT_TRUE(stamp.has_value());
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    EXPECT_LE(*stamp, now.dwHighDateTime);
    // The stamp is the high half of a FILETIME, which advances about every 430 seconds (2^32 steps
    // of 100 ns). It may advance once between the save and this reading, hence the allowance of 1.
    EXPECT_GE(*stamp + 1, now.dwHighDateTime);
}

// The result is false because the type value is missing, but that must not end the deletion early.
// The capability blob goes as well here, unlike in the reset and the stale deletion below.
TEST_F(SettingIterTest, DeletingAPrinterWithoutTypeStillDeletesItsOtherValues)
{
    SetString(u"PName_7", u"Gone,1");
    SetString(u"PPort_7", u"LPT1:");
    SetDword(u"PUsed_7", 3);
    SetString(u"PCaps_7", u"caps");
    SetString(u"PName_8", u"Kept,1");
    CPrinterSettingIter iter;
    EXPECT_FALSE(iter.DeleteStoredPrinter(7));
    EXPECT_EQ(ValueNames(), (std::vector<std::u16string>{u"PName_8"}));
}

// The caller's name wins over the stored one, while state and class are overwritten from the
// registry.
TEST_F(SettingIterTest, LoadStoredSettingsRestoresStateAndClassButNotTheName)
{
    SetString(u"PName_3", u"Old name,0");
    SetString(u"PType_3", u"PS,Stored Driver");
    CPrinterInfo info;
    info.m_nPrinterID = 3;
    info.m_strName = u"New name";
    info.m_bEnabled = 1;
    CPrinterSettingIter iter;
    ASSERT_TRUE(iter.LoadStoredSettings(&info));
    EXPECT_EQ(info.m_strName.Str(), u"New name");
    EXPECT_EQ(info.m_bEnabled, 0);
    EXPECT_EQ(info.m_strClass.Str(), u"PS");
    // The driver was empty before the call, so the stored one is taken. The second call shows that
    // a driver already set is kept.
    EXPECT_EQ(info.m_strDriver.Str(), u"Stored Driver");

    info.m_strDriver = u"Current Driver";
    ASSERT_TRUE(iter.LoadStoredSettings(&info));
    EXPECT_EQ(info.m_strDriver.Str(), u"Current Driver");

    // Nothing is stored for ID 4, and that is reported as a failure.
    info.m_nPrinterID = 4;
    EXPECT_FALSE(iter.LoadStoredSettings(&info));
}

// The parameter tells whether printer IDs are cached.
class ResetAll : public PrinterListTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ResetAll, DeletesThePrinterValuesUnlessIdsAreCachedAndKeepsBlobsMaskAndRevision)
{
    const bool caching = GetParam();
    SetString(u"PName_1", u"A,1");
    SetString(u"PType_1", u"PS,Laser");
    SetString(u"PPort_1", u"LPT1:");
    SetDword(u"PUsed_1", 9);
    SetString(u"PCaps_1", u"blob");
    SetDword(u"PrintersMask", 1);
    SetDword(u"PrinterRevision", 17);
    SetString(u"SelectedPrinter", u"A");
    CPrinterSettingIter iter;
    iter.SetCachePrinterIDs(caching);
    iter.ResetAllPrinters();
    std::vector<std::u16string> names = ValueNames();
    // Sorted so that the comparison does not depend on the order in which the registry lists its
    // values.
    std::sort(names.begin(), names.end());
    if (caching) {
        // All eight values written above are still there: with cached IDs the reset deletes
        // nothing.
        EXPECT_EQ(names.size(), 8u);
    } else {
        EXPECT_EQ(names, (std::vector<std::u16string>{u"PCaps_1", u"PrinterRevision", u"PrintersMask", u"SelectedPrinter"}));
    }
}

INSTANTIATE_TEST_SUITE_P(PrinterSettingIter, ResetAll, ::testing::Bool());

// "PName_01" and "PName_1x" would also be read as ID 1, yet they go although 1 is a saved ID: a
// value stays only under the exact name a save would give it. Blobs are kept even for a printer
// that is gone, as PCaps_2 shows.
TEST_F(SettingIterTest, StaleDeletionKeepsTheSavedIdsUnderTheirExactNames)
{
    SetString(u"PName_1", u"A,1");
    SetString(u"PType_1", u"PS,Laser");
    SetString(u"PPort_1", u"LPT1:");
    SetString(u"PName_2", u"Gone,1");
    SetString(u"PType_2", u"PS,Laser");
    SetString(u"PName_01", u"Stray,1");
    SetString(u"PName_1x", u"Stray,1");
    SetString(u"PCaps_2", u"blob");
    CPrinterSettingIter iter;
    ASSERT_TRUE(iter.DeleteStalePrinters({1}));
    std::vector<std::u16string> names = ValueNames();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::u16string>{u"PCaps_2", u"PName_1", u"PPort_1", u"PType_1"}));

    CPrinterSettingIter cached;
    cached.SetCachePrinterIDs(true);
    // The empty set would make the remaining printer stale, but with cached IDs nothing is
    // deleted, so the four values from before are left.
    ASSERT_TRUE(cached.DeleteStalePrinters({}));
    EXPECT_EQ(ValueNames().size(), 4u);
}

TEST_F(SettingIterTest, RevisionAndBlobs)
{
    CPrinterSettingIter iter;
    EXPECT_EQ(iter.GetRevision(), 0u);
    // Stored as text, "12" is not converted. The SetRevision below must then replace it with a
    // value of the right type.
    SetString(u"PrinterRevision", u"12");
    EXPECT_EQ(iter.GetRevision(), 0u) << "a revision of another type counts as none";
    // The largest DWORD has to come back unchanged, so it cannot double as an error mark. A
    // missing revision reads as 0.
    ASSERT_TRUE(iter.SetRevision(0xFFFFFFFFu));
    EXPECT_EQ(iter.GetRevision(), 0xFFFFFFFFu);

    CString caps;
    EXPECT_FALSE(iter.GetPrinterCaps(3, caps));
    ASSERT_TRUE(iter.SetPrinterCaps(3, u"Office,QUJD"));
    ASSERT_TRUE(iter.GetPrinterCaps(3, caps));
    // The text contains a comma and must come back whole: blobs are not split the way names and
    // types are.
    EXPECT_EQ(caps.Str(), u"Office,QUJD");
}

// The configuration's HKCU switch decides which client key holds the list.
struct HiveCase {
    const char* what;
    DWORD hkcuPreferred;
    bool machineKeyExists;
    HKEY expected;
    friend void PrintTo(const HiveCase& c, std::ostream* os) { *os << c.what; }
};

class SettingIterHive : public PrinterListTest, public ::testing::WithParamInterface<HiveCase> {};

// Checks both hives: the revision must appear in the expected one and must not be written to the
// other as well.
TEST_P(SettingIterHive, WritesGoToTheHiveTheConfigurationPrefers)
{
    const HiveCase& c = GetParam();
    // The key itself has to go, not just its values, since its existence is what the choice
    // depends on when the user key is not preferred.
    if (!c.machineKeyExists) {
        ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, kClientKey), ERROR_SUCCESS);
    }
    Config().m_bHKCUPreferred = c.hkcuPreferred;
    CPrinterSettingIter iter(Config().m_bHKCUPreferred != 0);
    ASSERT_TRUE(iter.SetRevision(5));
    EXPECT_EQ(GetDword(u"PrinterRevision", c.expected), 5u);
    const HKEY other = c.expected == HKEY_LOCAL_MACHINE ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
    EXPECT_FALSE(GetDword(u"PrinterRevision", other).has_value());
}

INSTANTIATE_TEST_SUITE_P(
    PrinterSettingIter, SettingIterHive,
    ::testing::Values(HiveCase{"machine key when it exists", 0, true, HKEY_LOCAL_MACHINE},
                      HiveCase{"user key when the machine has none", 0, false, HKEY_CURRENT_USER},
                      HiveCase{"user key when preferred", 1, true, HKEY_CURRENT_USER}),
    testsupport::CaseName());

TEST_F(SettingIterTest, MachineKeyThatCannotBeWrittenFallsBackToTheUserKey)
{
    // Denies just the right to set values, so the machine key still exists, unlike in the hive
    // case that deletes it. The write must then reach the user key and still report success.
    platform::registry::DenyAccess(HKEY_LOCAL_MACHINE, kClientKey, KEY_SET_VALUE);
    CPrinterSettingIter iter;
    ASSERT_TRUE(iter.SetRevision(6));
    EXPECT_EQ(GetDword(u"PrinterRevision", HKEY_CURRENT_USER), 6u);
}

}  // namespace
