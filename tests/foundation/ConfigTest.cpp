/*
 * Runs the configuration classes against a test registry: a case writes values under the policy or
 * client keys, constructs or loads a CFullConfiguration and compares its members, or saves it and
 * reads the keys back. Tables drive the rules with many variants, such as key precedence, limits,
 * list splitting, the hive a save goes to and connection strings. Access denials are hooks in the
 * registry layer that have to be lifted again, which the ConfigTest fixture does after each of its
 * tests. Where the running configuration matters, it is installed in a FakeCore whose printer list
 * records the calls it gets.
 */
#include "foundation/config/Config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "foundation/log/DebugLog.h"
#include "platform/MessageBox.h"
#include "platform/Text.h"
#include "tests/foundation/ConfigTestSupport.h"
#include "tests/foundation/TraceFile.h"
#include "tests/support/CaseName.h"
#include "tests/support/TestStateDir.h"

using namespace conftest;

namespace {

// Base of the registry tests here. The state directory comes from StateDirTest; this class adds
// the removal of the access hooks and a shortcut to a loaded configuration.
class ConfigTest : public testsupport::StateDirTest {
protected:
    // Runs even when an ASSERT ended the test early, so a denial set with DenyAccess cannot leak
    // into the next test.
    void TearDown() override { platform::registry::ClearTestHooks(); }

    // Builds a new object on each call, so it sees the registry as it is now. A test that needs a
    // second load of the same object has to call Load itself.
    static std::unique_ptr<CFullConfiguration> Loaded()
    {
        auto config = std::make_unique<CFullConfiguration>(TRUE);
        // EXPECT and not ASSERT, because ASSERT returns without a value and so works only in void
        // functions. After a failed load the caller still gets the object.
        EXPECT_TRUE(config->Load());
        return config;
    }
};

// ---------------------------------------------------------------------------------------------------
// Precedence: policy keys first, the HKCU switch, values read from HKEY_LOCAL_MACHINE only.

struct RegDword {
    HKEY root;
    const char16_t* path;
    const char16_t* name;
    DWORD value;
};

// One row of the precedence table: the values to store and the one member to compare after
// loading.
struct PrecedenceCase {
    const char* what;
    std::vector<RegDword> values;
    // Turns the member under test into a DWORD, so one table can cover different members.
    DWORD (*get)(const CFullConfiguration&);
    DWORD expected;
    // Google Test finds this overload by argument lookup and prints the case's description instead
    // of the object's raw bytes.
    friend void PrintTo(const PrecedenceCase& c, std::ostream* os) { *os << c.what; }
};

DWORD PortOf(const CFullConfiguration& c) { return c.m_nPort; }
DWORD StartDelayOf(const CFullConfiguration& c) { return c.m_nStartDelay; }
DWORD HKCUPreferredOf(const CFullConfiguration& c) { return c.m_bHKCUPreferred; }
DWORD SetIDListOf(const CFullConfiguration& c) { return c.m_bSetIDList; }

class Precedence : public ConfigTest, public ::testing::WithParamInterface<PrecedenceCase> {};

// Stores the row's values, then loads. With the HKCU switch 1, Port 6000 in the machine key and
// 6001 in the user key, PortOf yields 6001.
TEST_P(Precedence, TheFirstKeyThatHoldsTheValueWins)
{
    // Must come before Loaded, as the object is built and filled from what the registry holds at
    // that moment.
    for (const RegDword& v : GetParam().values) SetDword(v.root, v.path, v.name, v.value);
    auto config = Loaded();
    EXPECT_EQ(GetParam().get(*config), GetParam().expected);
}

const HKEY LM = HKEY_LOCAL_MACHINE;
const HKEY CU = HKEY_CURRENT_USER;

// The rows fix this order: user policy, machine policy, then the two client keys. Only an HKCU
// switch of 1 puts the user's client key before the machine's; 0 and 2 leave the machine first.
// The switch counts in the machine policy and the machine key, but not in the user's client key.
// StartDelay skips both user keys, so 30 stored there still gives 0. For SetIDList a stored 5
// gives 0, while a missing value gives 1.
INSTANTIATE_TEST_SUITE_P(
    Config, Precedence,
    ::testing::Values(
        PrecedenceCase{"machine policy over machine key", {{LM, kPolicy, u"Port", 5000}, {LM, kClient, u"Port", 6000}}, PortOf, 5000},
        PrecedenceCase{"machine policy over the preferred user key",
                       {{LM, kClient, u"HKCU", 1}, {LM, kPolicy, u"Port", 5000}, {CU, kClient, u"Port", 6001}}, PortOf, 5000},
        PrecedenceCase{"user policy before machine policy", {{CU, kPolicy, u"Port", 7000}, {LM, kPolicy, u"Port", 5000}}, PortOf, 7000},
        PrecedenceCase{"HKCU 1: user key first",
                       {{LM, kClient, u"HKCU", 1}, {LM, kClient, u"Port", 6000}, {CU, kClient, u"Port", 6001}}, PortOf, 6001},
        PrecedenceCase{"HKCU 2: machine key first",
                       {{LM, kClient, u"HKCU", 2}, {LM, kClient, u"Port", 6000}, {CU, kClient, u"Port", 6001}}, PortOf, 6000},
        PrecedenceCase{"HKCU 0: machine key first",
                       {{LM, kClient, u"HKCU", 0}, {LM, kClient, u"Port", 6000}, {CU, kClient, u"Port", 6001}}, PortOf, 6000},
        PrecedenceCase{"HKCU switch set by machine policy",
                       {{LM, kPolicy, u"HKCU", 1}, {LM, kClient, u"Port", 6000}, {CU, kClient, u"Port", 6001}}, PortOf, 6001},
        PrecedenceCase{"HKCU switch in the user key is not read",
                       {{CU, kClient, u"HKCU", 1}, {LM, kClient, u"Port", 6000}, {CU, kClient, u"Port", 6001}}, PortOf, 6000},
        PrecedenceCase{"only the user key holds it", {{CU, kClient, u"Port", 6001}}, PortOf, 6001},
        PrecedenceCase{"HKLM-only value ignored in the user key", {{CU, kClient, u"StartDelay", 30}}, StartDelayOf, 0},
        PrecedenceCase{"HKLM-only value ignored in the user policy", {{CU, kPolicy, u"StartDelay", 30}}, StartDelayOf, 0},
        PrecedenceCase{"HKLM-only value: machine policy first",
                       {{LM, kPolicy, u"StartDelay", 30}, {LM, kClient, u"StartDelay", 20}}, StartDelayOf, 30},
        PrecedenceCase{"HKCU 1 is preferred", {{LM, kClient, u"HKCU", 1}}, HKCUPreferredOf, 1},
        PrecedenceCase{"HKCU 2 is not", {{LM, kClient, u"HKCU", 2}}, HKCUPreferredOf, 0},
        PrecedenceCase{"SetIDList 0", {{LM, kClient, u"SetIDList", 0}}, SetIDListOf, 0},
        PrecedenceCase{"SetIDList 5 is not 1", {{LM, kClient, u"SetIDList", 5}}, SetIDListOf, 0},
        PrecedenceCase{"SetIDList missing", {}, SetIDListOf, 1}),
    testsupport::CaseName());

// ---------------------------------------------------------------------------------------------------
// Limits, clamping and the 0-or-1 values.

struct LimitCase {
    const char16_t* name;
    // Stored as it stands, in range or not; expected is what the loaded member has to show for it.
    DWORD stored;
    DWORD (*get)(const CFullConfiguration&);
    DWORD expected;
    friend void PrintTo(const LimitCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.name); }
};

// Each case stores a single value in the machine's client key, so nothing else in the registry can
// influence the result.
class Limits : public ConfigTest, public ::testing::WithParamInterface<LimitCase> {};

// Covers more than refused values: rows inside a range expect the stored number back, and the flag
// and mode rows expect a reduced one.
TEST_P(Limits, OutOfRangeValuesGiveTheirDefault)
{
    SetDword(HKEY_LOCAL_MACHINE, kClient, GetParam().name, GetParam().stored);
    auto config = Loaded();
    EXPECT_EQ(GetParam().get(*config), GetParam().expected) << platform::N(GetParam().name) << " = " << GetParam().stored;
}

DWORD Workers(const CFullConfiguration& c) { return c.m_nMaxCacheWorkerThreads; }
DWORD Timeout(const CFullConfiguration& c) { return c.m_nPropertyRequestTimeout; }
// The mode is a set of bits, which is why its rows expect single bits to change and not a default.
DWORD Mode(const CFullConfiguration& c) { return c.m_ConnInfo.m_nConnMode; }
DWORD SendProps(const CFullConfiguration& c) { return c.m_nSendProperties; }
DWORD AdminOnly(const CFullConfiguration& c) { return c.m_bAdminOnly; }
DWORD MobileOpt(const CFullConfiguration& c) { return c.m_nMobileOpt; }
DWORD Impersonate(const CFullConfiguration& c) { return c.m_bTryImpersonification; }
DWORD CacheIDs(const CFullConfiguration& c) { return c.m_bCachePrinterIDs; }
DWORD Restrict(const CFullConfiguration& c) { return c.m_bRestrictGUI; }
DWORD KeepAlive(const CFullConfiguration& c) { return c.m_ConnInfo.m_Info.m_nConnKeepAlive; }
DWORD Watch(const CFullConfiguration& c) { return c.m_bWatchPrinters; }
DWORD Caching(const CFullConfiguration& c) { return c.m_bCachePrinterProperties; }

// Ranges are tested on both sides of each edge: 1 to 100 for the workers and 2 to 86400 for the
// timeout, with 10 and 120 as the defaults outside. In ConnMode, bit 1 is dropped when bit 0 is
// set: 3 becomes 1, 7 (binary 111) becomes 5 (binary 101), and 2 stays 2. The 0-or-1 values differ
// in how they treat other numbers: AdminOnly 2 gives 0, but CachePrinterIDs 2 gives 1.
INSTANTIATE_TEST_SUITE_P(Config, Limits,
                         ::testing::Values(LimitCase{u"MaxCacheWorkerThreads", 0, Workers, 10},
                                           LimitCase{u"MaxCacheWorkerThreads", 1, Workers, 1},
                                           LimitCase{u"MaxCacheWorkerThreads", 100, Workers, 100},
                                           LimitCase{u"MaxCacheWorkerThreads", 101, Workers, 10},
                                           LimitCase{u"PropertyRequestTimeout", 1, Timeout, 120},
                                           LimitCase{u"PropertyRequestTimeout", 2, Timeout, 2},
                                           LimitCase{u"PropertyRequestTimeout", 86400, Timeout, 86400},
                                           LimitCase{u"PropertyRequestTimeout", 86401, Timeout, 120},
                                           LimitCase{u"ConnMode", 3, Mode, 1},
                                           LimitCase{u"ConnMode", 2, Mode, 2},
                                           LimitCase{u"ConnMode", 7, Mode, 5},
                                           LimitCase{u"SendProperties", 5, SendProps, 1},
                                           LimitCase{u"SendProperties", 0, SendProps, 0},
                                           LimitCase{u"AdminOnly", 2, AdminOnly, 0},
                                           LimitCase{u"AdminOnly", 1, AdminOnly, 1},
                                           LimitCase{u"MobileOpt", 9, MobileOpt, 1},
                                           LimitCase{u"TryImpersonification", 3, Impersonate, 1},
                                           LimitCase{u"CachePrinterIDs", 2, CacheIDs, 1},
                                           LimitCase{u"RestrictGUI", 2, Restrict, 0},
                                           LimitCase{u"RestrictGUI", 3, Restrict, 1},
                                           LimitCase{u"ConnKeepAlive", 30, KeepAlive, 30},
                                           LimitCase{u"WatchPrinters", 0, Watch, 0},
                                           LimitCase{u"CachePrinterProperties", 7, Caching, 1}),
    [](const ::testing::TestParamInfo<LimitCase>& info) {
        // Several rows share a value name, and Google Test needs unique names made of letters,
        // digits and underscores. Adding the stored number gives, for example,
        // MaxCacheWorkerThreads_101.
        return platform::N(info.param.name) + "_" + std::to_string(info.param.stored);
    });

TEST_F(ConfigTest, EmptyRegistryGivesTheDefaults)
{
    auto config = Loaded();
    EXPECT_EQ(config->m_nPort, 4000u);
    EXPECT_EQ(config->m_nWebSocketPort, 4004u);
    EXPECT_EQ(config->m_ConnInfo.m_nConnMode, 0u);
    EXPECT_EQ(config->m_ConnInfo.m_Info.m_nConnWait, 300u);
    EXPECT_EQ(config->m_ConnInfo.m_Info.m_nConnPort, 4001u);
    EXPECT_EQ(config->m_ConnInfo.m_Info.m_strConnServer.Str(), u"127.0.0.1");
    EXPECT_TRUE(config->m_ConnInfo.m_Info.m_strProxyServer.IsEmpty());
    EXPECT_EQ(config->m_ConnInfo.m_Info.m_nConnKeepAlive, 60u);
    EXPECT_EQ(config->m_ConnInfo.m_Info.m_nInitialConnectionCount, 2u);
    EXPECT_EQ(config->m_ConnInfo.m_Info.m_nMaxConnectionCount, 100u);
    EXPECT_EQ(config->m_ConnInfo.m_Info.m_nQVIdleTimeout, 0u);
    EXPECT_EQ(config->m_nDefaultState, 1u);
    EXPECT_EQ(config->m_nUseWDefault, 1u);
    EXPECT_EQ(config->m_nSendProperties, 1u);
    EXPECT_EQ(config->m_nTrashInterval, 1u);
    EXPECT_EQ(config->m_nConnectionCleanupInterval, 10u);
    EXPECT_EQ(config->m_nDefPrintState, 1u);
    EXPECT_TRUE(config->IsDefPrintStateOn());
    EXPECT_EQ(config->m_bWatchPrinters, 1u);
    EXPECT_EQ(config->m_bCachePrinterProperties, 0u);
    EXPECT_EQ(config->m_bHKCUPreferred, 0u);
    // Without a stored list the result is a null pointer and not an empty list, so callers have to
    // test it before walking the names.
    EXPECT_EQ(config->GetRmtConf(), nullptr);
    EXPECT_TRUE(config->m_BoundIPs.IsEmpty());
    // These three classes also come back when the stored text is empty or holds nothing but
    // commas.
    EXPECT_EQ(Entries(config->m_PrinterClasses), (std::vector<std::u16string>{u"PCL5", u"PS", u"TXT"}));
    // Missing keys and values are no registry error; the flag is for a registry that cannot be
    // opened or written.
    EXPECT_EQ(config->m_bRegistryError, 0u);
}

// The flag latches: once a load has set it, a stored 0 does not clear it in the same object.
TEST_F(ConfigTest, RestrictionIsNeverLiftedByALaterLoad)
{
    SetDword(HKEY_LOCAL_MACHINE, kClient, u"RestrictGUI", 1);
    auto config = Loaded();
    EXPECT_EQ(config->m_bRestrictGUI, 1u);
    SetDword(HKEY_LOCAL_MACHINE, kClient, u"RestrictGUI", 0);
    // Loads the same object again. Calling Loaded here would build a new one and miss the latch.
    EXPECT_TRUE(config->Load());
    EXPECT_EQ(config->m_bRestrictGUI, 1u);
}

// A value of the wrong type counts as missing. The text 5000 is not converted to a number, so the
// port is 4000, and the number 5 does not become a server name.
TEST_F(ConfigTest, WrongTypeGivesTheDefault)
{
    SetString(HKEY_LOCAL_MACHINE, kClient, u"Port", u"5000");
    SetDword(HKEY_LOCAL_MACHINE, kClient, u"ConnServer", 5);
    auto config = Loaded();
    EXPECT_EQ(config->m_nPort, 4000u);
    EXPECT_EQ(config->m_ConnInfo.m_Info.m_strConnServer.Str(), u"127.0.0.1");
}

// ---------------------------------------------------------------------------------------------------
// Connection counts.

struct CountCase {
    const char* what;
    // No value means that the entry is not written at all, which is a different case from a stored
    // 0.
    std::optional<DWORD> minimum, initial;
    DWORD expected;
    friend void PrintTo(const CountCase& c, std::ostream* os) { *os << c.what; }
};

class ConnectionCounts : public ConfigTest, public ::testing::WithParamInterface<CountCase> {};

// Both registry values feed the same member. A minimum that is not 0 is taken without a look at
// the initial count, even when it is the smaller one.
TEST_P(ConnectionCounts, MinimumBeforeInitial)
{
    if (GetParam().minimum) SetDword(HKEY_LOCAL_MACHINE, kClient, u"MinConnectionCount", *GetParam().minimum);
    if (GetParam().initial) SetDword(HKEY_LOCAL_MACHINE, kClient, u"InitialConnectionCount", *GetParam().initial);
    auto config = Loaded();
    EXPECT_EQ(config->m_ConnInfo.m_Info.m_nInitialConnectionCount, GetParam().expected);
}

// Minimum 5 with initial 7 gives 5. A minimum of 0 counts as not set, so 0 with 7 gives 7, and
// with neither stored the default 2 remains.
INSTANTIATE_TEST_SUITE_P(Config, ConnectionCounts,
                         ::testing::Values(CountCase{"minimum wins", 5, 7, 5}, CountCase{"minimum 0", 0, 7, 7},
                                           CountCase{"only initial", std::nullopt, 7, 7},
                                           CountCase{"neither", std::nullopt, std::nullopt, 2}),
    testsupport::CaseName());

// ---------------------------------------------------------------------------------------------------
// PrinterClasses.

struct ClassesCase {
    const char* what;
    // No value leaves the entry out, while an empty string stores an entry with empty text. Both
    // are expected to end in the default classes.
    std::optional<std::u16string> stored;
    std::vector<std::u16string> expected;
    friend void PrintTo(const ClassesCase& c, std::ostream* os) { *os << c.what; }
};

class PrinterClasses : public ConfigTest, public ::testing::WithParamInterface<ClassesCase> {};

// Compares the whole list, so order and the number of entries count as well as the names.
TEST_P(PrinterClasses, SplitAtCommasAndTrimmed)
{
    if (GetParam().stored) SetString(HKEY_LOCAL_MACHINE, kClient, u"PrinterClasses", *GetParam().stored);
    auto config = Loaded();
    EXPECT_EQ(Entries(config->m_PrinterClasses), GetParam().expected);
}

// Empty pieces are dropped before the trimming. " PCL5 ,,PS" splits into " PCL5 ", an empty piece
// and "PS", and ends as PCL5 and PS. In "A, ,B" the middle piece is a blank, not empty, so it is
// kept and trimmed to an empty entry. If no piece is left, as with ",,,", the defaults are used.
INSTANTIATE_TEST_SUITE_P(
    Config, PrinterClasses,
    ::testing::Values(ClassesCase{"blanks and empty pieces", u" PCL5 ,,PS", {u"PCL5", u"PS"}},
                      ClassesCase{"empty text", u"", {u"PCL5", u"PS", u"TXT"}},
                      ClassesCase{"commas only", u",,,", {u"PCL5", u"PS", u"TXT"}},
                      ClassesCase{"missing", std::nullopt, {u"PCL5", u"PS", u"TXT"}},
                      ClassesCase{"a blank piece stays as an empty entry", u"A, ,B", {u"A", u"", u"B"}},
                      ClassesCase{"tabs", u"\tXPS\t", {u"XPS"}}),
    testsupport::CaseName());

// ---------------------------------------------------------------------------------------------------
// String lists and the remote configuration list.

TEST_F(ConfigTest, BoundIPsFromAMultiStringStopAtAnEmptyPiece)
{
    // The length has to be given, since the text contains null characters and would otherwise end
    // at the first one. The 20 characters are 8 + 1 for the first address, 3 + 1 for the second, 1
    // for the empty piece, 4 + 1 for "late" and 1 to close. "late" follows the empty piece and is
    // not read.
    SetChars(HKEY_LOCAL_MACHINE, kClient, u"BoundIPs", REG_MULTI_SZ, std::u16string(u"10.0.0.5\0::1\0\0late\0\0", 20));
    // The same kind of list stored as a plain string gives a single entry; the blank in it does
    // not split it.
    SetString(HKEY_LOCAL_MACHINE, kClient, u"BlockProperties", u"Some Driver");
    auto config = Loaded();
    EXPECT_EQ(Entries(config->m_BoundIPs), (std::vector<std::u16string>{u"10.0.0.5", u"::1"}));
    EXPECT_EQ(Entries(config->m_BlockProperties), (std::vector<std::u16string>{u"Some Driver"}));
}

// A null list is the refused argument. An absent value is no failure: the call succeeds and the
// fallback text becomes the only entry.
TEST_F(ConfigTest, StringListRefusesOnlyANullList)
{
    CFullConfiguration config(TRUE);
    CRegKeyExPolicy keys;
    EXPECT_FALSE(config.GetRegistryStringList(keys, u"BoundIPs", u"", nullptr));
    CStringList list;
    // Has to be gone afterwards, which shows that the list is replaced and not extended.
    list.AddTail(u"old");
    EXPECT_TRUE(config.GetRegistryStringList(keys, u"BoundIPs", u"fallback", &list));
    EXPECT_EQ(Entries(list), (std::vector<std::u16string>{u"fallback"}));
}

// Splits a list of names that each end in a null character, with an empty name as the end mark.
// The list must not be null and must have that mark, as nothing else stops the walk.
std::vector<std::u16string> RmtConfNames(LPCWSTR list)
{
    std::vector<std::u16string> names;
    // Each step skips the name and its null. In "a\0bc\0\0" p goes from 0 to 2 and then to 5,
    // where the empty name ends the loop.
    for (const char16_t* p = list; *p != u'\0'; p += platform::WideLength(p) + 1) names.emplace_back(p);
    return names;
}

// A single name stored as a plain string has to come back in the same form as a multi-string, so
// that one walk like RmtConfNames can read both.
TEST_F(ConfigTest, RmtConfAsPlainStringEndsWithAnEmptyName)
{
    SetString(HKEY_LOCAL_MACHINE, kClient, u"RmtConf", u"admin-pc");
    // Load is not called: constructing the object is enough for GetRmtConf to return the stored
    // names.
    CFullConfiguration config(TRUE);
    ASSERT_NE(config.GetRmtConf(), nullptr);
    // Compares 10 characters, the 8 of the name and 2 nulls. The second null is the empty name
    // that ends the list, which a comparison as an ordinary string would not see.
    EXPECT_EQ(std::u16string(config.GetRmtConf(), 10), std::u16string(u"admin-pc\0\0", 10));
}

// Stored under the policy key here, so the list is also shown to be read from there.
TEST_F(ConfigTest, RmtConfAsMultiStringKeepsEveryName)
{
    // 6 characters: "a" and its null, "bc" and its null, and the closing null.
    SetChars(HKEY_LOCAL_MACHINE, kPolicy, u"RmtConf", REG_MULTI_SZ, std::u16string(u"a\0bc\0\0", 6));
    CFullConfiguration config(TRUE);
    ASSERT_NE(config.GetRmtConf(), nullptr);
    EXPECT_EQ(RmtConfNames(config.GetRmtConf()), (std::vector<std::u16string>{u"a", u"bc"}));
}

// ---------------------------------------------------------------------------------------------------
// Save.

void FillForSave(CFullConfiguration& config)
{
    // Differs from the default 4000, so a save that left the port out would be noticed on reading
    // back. ExpectSavedIn holds the matching numbers and has to change together with this
    // function.
    config.m_nPort = 4100;
    config.m_nDefaultState = 0;
    config.m_nUseWDefault = 0;
    config.m_strSelectedPrinter = u"Office";
    // Not a valid 0-or-1 value on purpose: the save has to write 1 for it, and the object has to
    // show 1 afterwards.
    config.m_nSendProperties = 5;
    config.m_nBandwidth = 64;
    config.m_ConnInfo.m_Info.m_strConnServer = u"conn.example";
    config.m_ConnInfo.m_Info.m_strProxyServer = u"proxy.example";
    config.m_ConnInfo.m_Info.m_nConnUID = 12;
    config.m_ConnInfo.m_Info.m_nConnAuthKey = 34;
    config.m_ConnInfo.m_Info.m_nConnPort = 4002;
    config.m_ConnInfo.m_nConnMode = 1;
    config.m_ConnInfo.m_Info.m_nConnWait = 30;
    // The loaded object already holds the default classes. Without this the list would be PCL5,
    // PS, TXT, PCL5, PS.
    config.m_PrinterClasses.RemoveAll();
    config.m_PrinterClasses.AddTail(u"PCL5");
    config.m_PrinterClasses.AddTail(u"PS");
}

// Reads the client key of one hive directly and not through a configuration, so precedence between
// the keys cannot hide a value that went to the wrong place.
void ExpectSavedIn(HKEY root)
{
    EXPECT_EQ(GetDword(root, kClient, u"Port"), 4100u);
    EXPECT_EQ(GetDword(root, kClient, u"DefaultState"), 0u);
    EXPECT_EQ(GetDword(root, kClient, u"UseWDefault"), 0u);
    EXPECT_EQ(GetString(root, kClient, u"SelectedPrinter"), u"Office");
    // FillForSave set 5; the registry gets the reduced value.
    EXPECT_EQ(GetDword(root, kClient, u"SendProperties"), 1u);
    EXPECT_EQ(GetDword(root, kClient, u"Bandwidth"), 64u);
    EXPECT_EQ(GetString(root, kClient, u"ConnServer"), u"conn.example");
    EXPECT_EQ(GetString(root, kClient, u"ProxyServer"), u"proxy.example");
    EXPECT_EQ(GetDword(root, kClient, u"ConnUID"), 12u);
    EXPECT_EQ(GetDword(root, kClient, u"ConnAuthKey"), 34u);
    EXPECT_EQ(GetDword(root, kClient, u"ConnPort"), 4002u);
    EXPECT_EQ(GetDword(root, kClient, u"ConnMode"), 1u);
    EXPECT_EQ(GetDword(root, kClient, u"ConnWait"), 30u);
    // The list is stored as one text, joined by commas without blanks, which is the form that
    // loading splits again.
    EXPECT_EQ(GetString(root, kClient, u"PrinterClasses"), u"PCL5,PS");
}

struct SaveCase {
    const char* what;
    // Stored as the HKCU value of the machine key. 1 makes the user hive the preferred one and 0
    // the machine hive.
    DWORD hkcuSwitch;
    // Read-only here means that setting values is denied while reading still works, so the load
    // before the save succeeds.
    bool userReadOnly, machineReadOnly;
    // Where the values land: HKCU, HKLM, or nowhere (null).
    HKEY expectedHive;
    friend void PrintTo(const SaveCase& c, std::ostream* os) { *os << c.what; }
};

// Each case pairs a preferred hive with the hives that refuse to be written, and so decides where
// a save ends up.
class SaveHive : public ConfigTest, public ::testing::WithParamInterface<SaveCase> {};

// Loads, changes the members, saves, and then checks both hives. A successful save writes one hive
// completely and leaves the other without a Port; a refused one leaves both without it.
TEST_P(SaveHive, WritesThePreferredHiveOrTheOther)
{
    const SaveCase& c = GetParam();
    // Both keys exist in every case, so a hive that is passed over is not passed over for want of
    // its key.
    CreateKey(HKEY_CURRENT_USER, kClient);
    CreateKey(HKEY_LOCAL_MACHINE, kClient);
    SetDword(HKEY_LOCAL_MACHINE, kClient, u"HKCU", c.hkcuSwitch);
    if (c.userReadOnly) platform::registry::DenyAccess(HKEY_CURRENT_USER, kClient, KEY_SET_VALUE);
    if (c.machineReadOnly) platform::registry::DenyAccess(HKEY_LOCAL_MACHINE, kClient, KEY_SET_VALUE);

    auto config = Loaded();
    FillForSave(*config);
    EXPECT_EQ(config->Save(), c.expectedHive != nullptr ? TRUE : FALSE);
    // Lifted before the checks. The later Load that must fail then runs against a registry that
    // could be used again, so its failure comes from the error flag.
    platform::registry::ClearTestHooks();

    if (c.expectedHive != nullptr) {
        ExpectSavedIn(c.expectedHive);
        HKEY other = c.expectedHive == HKEY_CURRENT_USER ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
        EXPECT_FALSE(GetRaw(other, kClient, u"Port").has_value()) << "only one hive is written";
        // The object shows what the registry yields, and a new process loads the same.
        EXPECT_EQ(config->m_nSendProperties, 1u);
        // A second object shares no members with the first, so what it shows comes from the
        // registry.
        auto again = Loaded();
        EXPECT_EQ(again->m_nPort, 4100u);
        EXPECT_EQ(again->m_strSelectedPrinter.Str(), u"Office");
        EXPECT_EQ(again->m_ConnInfo.m_Info.m_nConnAuthKey, 34u);
        EXPECT_EQ(Entries(again->m_PrinterClasses), (std::vector<std::u16string>{u"PCL5", u"PS"}));
    } else {
        // Neither hive may hold a Port, so the refused save has not written it to either before
        // giving up.
        EXPECT_FALSE(GetRaw(HKEY_CURRENT_USER, kClient, u"Port").has_value());
        EXPECT_FALSE(GetRaw(HKEY_LOCAL_MACHINE, kClient, u"Port").has_value());
        EXPECT_EQ(config->m_bRegistryError, 1u);
        EXPECT_FALSE(config->Load()) << "the flag stays for the object's life";
        // FillForSave had set 4100, so 4000 shows that the unsaved change is gone from the object
        // too.
        EXPECT_EQ(config->m_nPort, 4000u) << "the refused save reloaded the registry's values";
    }
}

// The other hive is used only when the preferred one cannot be written: with switch 1 and a
// read-only user key the values land in the machine key. If both refuse, the save fails.
INSTANTIATE_TEST_SUITE_P(Config, SaveHive,
                         ::testing::Values(SaveCase{"machine preferred", 0, false, false, HKEY_LOCAL_MACHINE},
                                           SaveCase{"user preferred", 1, false, false, HKEY_CURRENT_USER},
                                           SaveCase{"user preferred but read-only", 1, true, false, HKEY_LOCAL_MACHINE},
                                           SaveCase{"machine preferred but read-only", 0, false, true, HKEY_CURRENT_USER},
                                           SaveCase{"nothing writable", 1, true, true, nullptr}),
    testsupport::CaseName());

TEST_F(ConfigTest, SaveDeletesBandwidthZeroAndWritesAnEmptyClassList)
{
    // Stored first, so that its absence after the save is a deletion and not a value that never
    // existed.
    SetDword(HKEY_LOCAL_MACHINE, kClient, u"Bandwidth", 64);
    auto config = Loaded();
    config->m_nBandwidth = 0;
    config->m_PrinterClasses.RemoveAll();
    ASSERT_TRUE(config->Save());
    EXPECT_FALSE(GetRaw(HKEY_LOCAL_MACHINE, kClient, u"Bandwidth").has_value());
    EXPECT_EQ(GetString(HKEY_LOCAL_MACHINE, kClient, u"PrinterClasses"), u"");
    // The stored text is empty, yet the object shows the three defaults: a save ends with reading
    // the values again, and empty text reads as the default classes.
    EXPECT_EQ(Entries(config->m_PrinterClasses), (std::vector<std::u16string>{u"PCL5", u"PS", u"TXT"}));
}

// A save writes the client key and not the policy key. The 6000 is stored there, but the values
// read back follow the precedence again, so the object returns to the policy's 5000.
TEST_F(ConfigTest, PolicyValueStillWinsAfterSave)
{
    SetDword(HKEY_LOCAL_MACHINE, kPolicy, u"Port", 5000);
    auto config = Loaded();
    config->m_nPort = 6000;
    ASSERT_TRUE(config->Save());
    EXPECT_EQ(GetDword(HKEY_LOCAL_MACHINE, kClient, u"Port"), 6000u);
    EXPECT_EQ(config->m_nPort, 5000u);
}

// ---------------------------------------------------------------------------------------------------
// An unusable registry.

TEST_F(ConfigTest, UnusableRegistryIsReportedAndLocksLoadAndSave)
{
    // Has to exist before the configuration, because the message box already appears while that is
    // being constructed.
    RecordingMainWindow window;
    // Denied at SOFTWARE in both hives, above the policy and client keys, so neither hive offers a
    // fallback.
    platform::registry::DenyAccess(HKEY_LOCAL_MACHINE, u"SOFTWARE", KEY_QUERY_VALUE);
    platform::registry::DenyAccess(HKEY_CURRENT_USER, u"SOFTWARE", KEY_QUERY_VALUE);
    CFullConfiguration config(TRUE);
    EXPECT_EQ(config.m_bRegistryError, 1u);
    EXPECT_EQ(config.m_pRegHKCU->m_bErr, 1u);
    EXPECT_EQ(config.m_pRegHKLM->m_bErr, 1u);
    // Two hives fail, but the user sees one box.
    ASSERT_EQ(window.boxes.size(), 1u);
    EXPECT_EQ(window.boxes[0].text, u"Error opening registry.");
    EXPECT_EQ(window.boxes[0].caption, u"Error");
    EXPECT_EQ(window.boxes[0].type & MB_ICONERROR, MB_ICONERROR);
    // With a readable but empty registry this flag is 0, so the value 1 belongs to the failure.
    EXPECT_EQ(config.m_bHKCUPreferred, 1u);
    // Both calls are refused because the error flag is set in this object.
    EXPECT_FALSE(config.Load());
    EXPECT_FALSE(config.Save());
}

// ---------------------------------------------------------------------------------------------------
// SetConnectionString.

struct ConnStringCase {
    const char* what;
    std::optional<std::u16string> text;
    // When false the text must be refused as a whole, and the numbers and the server in the row
    // are not looked at.
    bool changes;
    DWORD uid, key, port;
    std::u16string server;
    friend void PrintTo(const ConnStringCase& c, std::ostream* os) { *os << c.what; }
};

// Needs no registry fixture: the text is parsed straight into the members of a plain
// CConfiguration.
class ConnectionString : public ::testing::TestWithParam<ConnStringCase> {};

// Fills the members with known values, applies the text and checks them all. A text that is partly
// valid must not leave a mixture of old and new fields.
TEST_P(ConnectionString, TakesAllFieldsOrNone)
{
    const ConnStringCase& c = GetParam();
    CConfiguration config;
    // Bit 1 set and bit 0 clear, so an accepted text has to change both bits to reach 1, and a
    // refused one has to leave 2.
    config.m_ConnInfo.m_nConnMode = 2;
    config.m_ConnInfo.m_Info.m_strConnServer = u"before";
    config.m_ConnInfo.m_Info.m_nConnUID = 1;
    config.m_ConnInfo.m_Info.m_nConnAuthKey = 2;
    config.m_ConnInfo.m_Info.m_nConnPort = 3;
    // Rows without a text pass a null pointer, which has to be refused like any malformed text.
    config.SetConnectionString(c.text ? c.text->c_str() : nullptr);
    const CONNSVCINFO& info = config.m_ConnInfo.m_Info;
    if (c.changes) {
        EXPECT_EQ(config.m_ConnInfo.m_nConnMode, 1u) << "connection service on, no-listener bit cleared";
        EXPECT_EQ(info.m_nConnUID, c.uid);
        EXPECT_EQ(info.m_nConnAuthKey, c.key);
        EXPECT_EQ(info.m_nConnPort, c.port);
        EXPECT_EQ(info.m_strConnServer.Str(), c.server);
    } else {
        EXPECT_EQ(config.m_ConnInfo.m_nConnMode, 2u);
        EXPECT_EQ(info.m_strConnServer.Str(), u"before");
        EXPECT_EQ(info.m_nConnUID, 1u);
        EXPECT_EQ(info.m_nConnAuthKey, 2u);
        EXPECT_EQ(info.m_nConnPort, 3u);
    }
}

// The form is uid:key@server with an optional :port; a missing port, or a colon with nothing after
// it, gives 4001. Uid, key and server must be there. The server may have 255 characters; 256 are
// refused, and so is a long server without a port. 4294967296 is one more than a 32-bit number can
// hold and is refused, not wrapped to 0.
INSTANTIATE_TEST_SUITE_P(
    Config, ConnectionString,
    ::testing::Values(ConnStringCase{"all four", u"12:34@conn.example:5000", true, 12, 34, 5000, u"conn.example"},
                      ConnStringCase{"no port", u"12:34@conn.example", true, 12, 34, 4001, u"conn.example"},
                      ConnStringCase{"colon without port", u"12:34@conn.example:", true, 12, 34, 4001, u"conn.example"},
                      ConnStringCase{"no key", u"12@conn.example:5000", false, 0, 0, 0, u""},
                      ConnStringCase{"no server", u"12:34@:5000", false, 0, 0, 0, u""},
                      ConnStringCase{"not a number", u"x:34@conn.example:5000", false, 0, 0, 0, u""},
                      ConnStringCase{"null", std::nullopt, false, 0, 0, 0, u""},
                      ConnStringCase{"255-character server", u"1:2@" + std::u16string(255, u'h') + u":9", true, 1, 2, 9,
                                     std::u16string(255, u'h')},
                      ConnStringCase{"256-character server", u"1:2@" + std::u16string(256, u'h') + u":9", false, 0, 0, 0, u""},
                      ConnStringCase{"long server without port", u"1:2@" + std::u16string(300, u'h'), false, 0, 0, 0, u""},
                      ConnStringCase{"number beyond 32 bits", u"4294967296:2@h:9", false, 0, 0, 0, u""}),
    testsupport::CaseName());

// ---------------------------------------------------------------------------------------------------
// The authentication key stays out of the trace.

class SecretTrace : public testsupport::TraceFileTest {
protected:
    // Looks for the key in signed and unsigned decimal and in hexadecimal of both cases, since a
    // trace line could format a DWORD in any of these ways. For 3735928559 the signed form is
    // -559038737.
    static void ExpectAbsent(const std::string& trace, DWORD key)
    {
        for (const std::string& form : {std::to_string(key), std::to_string(static_cast<int>(key)), platform::Sprintf("%x", key),
                                        platform::Sprintf("%X", key)})
            EXPECT_EQ(trace.find(form), std::string::npos) << "the key shows as " << form;
    }
};

// Takes the key through the paths that handle it: loading, a connection string, saving and the
// status text. The trace is then searched for both keys.
TEST_F(SecretTrace, LoadSaveAndConnectionStringNeverTraceTheKey)
{
    // Both keys have the highest bit set, so their signed and unsigned forms differ, and both
    // contain hexadecimal letters, so upper and lower case differ as well.
    constexpr DWORD kStoredKey = 3735928559u;  // 0xDEADBEEF
    constexpr DWORD kGivenKey = 2882400018u;   // 0xABCDEF12
    EnableTrace(0xFFFFFFFF);
    // If this level were off, little would be traced and the searches at the end would succeed
    // without proving anything.
    ASSERT_TRUE(CDebugLog::IsLevelEnabled(QV_TRACE_DETAIL));
    SetDword(HKEY_LOCAL_MACHINE, kClient, u"ConnAuthKey", kStoredKey);
    SetDword(HKEY_LOCAL_MACHINE, kClient, u"ConnUID", 4242);
    // Turns the connection service on; without it the status text is empty and would have nothing
    // to trace.
    SetDword(HKEY_LOCAL_MACHINE, kClient, u"ConnMode", 1);
    {
        auto config = std::make_unique<CFullConfiguration>(TRUE);
        ASSERT_TRUE(config->Load());
        // Makes sure that the key really was in the object, as its absence from the trace would
        // otherwise mean nothing.
        ASSERT_EQ(config->m_ConnInfo.m_Info.m_nConnAuthKey, kStoredKey);
        config->SetConnectionString(platform::W(std::to_string(4242) + ":" + std::to_string(kGivenKey) + "@conn.example:5000").c_str());
        ASSERT_EQ(config->m_ConnInfo.m_Info.m_nConnAuthKey, kGivenKey);
        EXPECT_TRUE(config->Save());
        (void)config->GetConnectionStatusText(TRUE);
    }
    // Read after the block has destroyed the configuration, so lines written during its
    // destruction are searched too.
    std::string trace = FileText();
    ASSERT_NE(trace.find("order of loading from registry:"), std::string::npos) << "tracing was on";
    ASSERT_NE(trace.find("conn.example"), std::string::npos) << "the connection string was traced";
    ExpectAbsent(trace, kStoredKey);
    ExpectAbsent(trace, kGivenKey);
}

// ---------------------------------------------------------------------------------------------------
// Copies and the running configuration.

TEST_F(ConfigTest, CopyFromTakesEveryValueAClientMayChange)
{
    CConfiguration source;
    source.m_nVersion = 5;
    source.m_nConnectAckFlags = 128;
    source.m_PrinterClasses.AddTail(u"XPS");
    source.m_bAdminOnly = 1;
    source.m_strSelectedPrinter = u"Office";
    source.m_nDefaultState = 0;
    source.m_nUseWDefault = 0;
    // From here the numbers 3 to 9 are each used once, so two of these members exchanged by the
    // copy would be noticed.
    source.m_nTrashInterval = 3;
    source.m_nConnectionCleanupInterval = 4;
    source.m_nBandwidth = 5;
    source.m_nPort = 4100;
    source.m_nBillingID = 6;
    source.m_nStartDelay = 7;
    source.m_nPacketSize = 8;
    source.m_bRegistryError = 1;
    source.m_nReserved = 9;
    source.m_nSendProperties = 0;
    source.m_strCertName = u"cert";
    source.m_strReserved = u"reserved";
    source.m_nCertStore = 2;
    source.m_strConnectionStatus = u"Connected";
    source.m_ConnInfo.m_nConnMode = 1;
    source.m_ConnInfo.m_Info.m_strConnServer = u"conn.example";
    source.m_pModVer->m_strClientVersion = u"1.2.3.4";
    source.m_pModVer->m_bDetermined = true;

    CConfiguration copy;
    // Must not survive: the copy replaces the list and does not append to it.
    copy.m_PrinterClasses.AddTail(u"old");
    // Leaves the target without a version object, so CopyFrom has to supply one and cannot count
    // on it being there.
    copy.m_pModVer.reset();
    copy.CopyFrom(source);
    EXPECT_EQ(copy.m_nVersion, 5u);
    EXPECT_EQ(copy.m_nConnectAckFlags, 128u);
    EXPECT_EQ(Entries(copy.m_PrinterClasses), (std::vector<std::u16string>{u"XPS"}));
    EXPECT_EQ(copy.m_bAdminOnly, 1u);
    EXPECT_EQ(copy.m_strSelectedPrinter.Str(), u"Office");
    EXPECT_EQ(copy.m_nDefaultState, 0u);
    EXPECT_EQ(copy.m_nUseWDefault, 0u);
    EXPECT_EQ(copy.m_nTrashInterval, 3u);
    EXPECT_EQ(copy.m_nConnectionCleanupInterval, 4u);
    EXPECT_EQ(copy.m_nBandwidth, 5u);
    EXPECT_EQ(copy.m_nPort, 4100u);
    EXPECT_EQ(copy.m_nBillingID, 6u);
    EXPECT_EQ(copy.m_nStartDelay, 7u);
    EXPECT_EQ(copy.m_nPacketSize, 8u);
    EXPECT_EQ(copy.m_bRegistryError, 1u) << "a copy that is not the running configuration takes the flag";
    EXPECT_EQ(copy.m_nReserved, 9u);
    EXPECT_EQ(copy.m_nSendProperties, 0u);
    EXPECT_EQ(copy.m_strCertName.Str(), u"cert");
    EXPECT_EQ(copy.m_strReserved.Str(), u"reserved");
    EXPECT_EQ(copy.m_nCertStore, 2u);
    EXPECT_EQ(copy.m_strConnectionStatus.Str(), u"Connected");
    EXPECT_EQ(copy.m_ConnInfo.m_nConnMode, 1u);
    EXPECT_EQ(copy.m_ConnInfo.m_Info.m_strConnServer.Str(), u"conn.example");
    // ASSERT, since the two checks after it go through the pointer.
    ASSERT_TRUE(copy.m_pModVer);
    EXPECT_EQ(copy.m_pModVer->m_strClientVersion.Str(), u"1.2.3.4");
    EXPECT_TRUE(copy.m_pModVer->m_bDetermined);
}

struct RegistryFlagCase {
    const char* what;
    // Chooses the role of the running configuration: false is the service, true the instance that
    // shows the configuration.
    bool guiMode;
    DWORD expected;
    friend void PrintTo(const RegistryFlagCase& c, std::ostream* os) { *os << c.what; }
};

// The same peer data is copied in both roles, so a difference in the result comes from the role.
class RunningCopy : public ConfigTest, public ::testing::WithParamInterface<RegistryFlagCase> {};

// Copies a peer's settings into the installed configuration. The port is taken in both roles, but
// the registry error flag only by the configuration instance; the service must not take it,
// because the flag makes Load fail.
TEST_P(RunningCopy, ServiceKeepsItsOwnRegistryFlag)
{
    FakeCore core;
    core.m_bGUIMode = GetParam().guiMode ? 1 : 0;
    // The core takes ownership of the object; the returned pointer is used only while core exists.
    CFullConfiguration* running = core.Install(std::make_unique<CFullConfiguration>(TRUE));
    ASSERT_TRUE(running->Load());

    CConfiguration peer;
    // The peer reports trouble with its own registry, which says nothing about the registry of the
    // running process.
    peer.m_bRegistryError = 1;
    peer.m_nUseWDefault = 0;
    peer.m_strSelectedPrinter = u"Office";
    peer.m_nPort = 4100;
    running->CopyFrom(peer);
    EXPECT_EQ(running->m_bRegistryError, GetParam().expected);
    EXPECT_EQ(running->m_nPort, 4100u);
    if (!GetParam().guiMode) {
        EXPECT_TRUE(running->Load()) << "a peer cannot lock the service's reloads";
        // The reload takes the registry's values again, so the port copied from the peer, 4100,
        // gives way to the default.
        EXPECT_EQ(running->m_nPort, 4000u);
    }
    // With m_nUseWDefault 0 the selected printer goes to the list. This is checked after the
    // loads, so the single entry also shows that loading does not set a default printer.
    EXPECT_EQ(core.printers.defaultPrinters, (std::vector<std::u16string>{u"Office"}));
    EXPECT_EQ(core.printers.cachingUpdates, 1);
}

// The peer's flag is 1 in both rows: the service expects to keep its 0, the configuration instance
// to show the 1.
INSTANTIATE_TEST_SUITE_P(Config, RunningCopy,
                         ::testing::Values(RegistryFlagCase{"service", false, 0}, RegistryFlagCase{"configuration instance", true, 1}),
    testsupport::CaseName());

// When the Windows default is to be used, the selected name is not passed on even though the peer
// has one. The list gets an empty name, which is a call of its own and not the lack of one.
TEST_F(ConfigTest, RunningCopyWithWindowsDefaultClearsTheListsDefault)
{
    FakeCore core;
    CFullConfiguration* running = core.Install(std::make_unique<CFullConfiguration>(TRUE));
    CConfiguration peer;
    peer.m_nUseWDefault = 1;
    peer.m_strSelectedPrinter = u"Office";
    running->CopyFrom(peer);
    EXPECT_EQ(core.printers.defaultPrinters, (std::vector<std::u16string>{u""}));
}

TEST_F(ConfigTest, SendPrinterPropsReachesTheListOnlyForTheRunningConfiguration)
{
    FakeCore core;
    // Makes the list's answer differ from the TRUE that an object outside the core returns, so the
    // two ways can be told apart.
    core.printers.cachingResult = FALSE;
    CFullConfiguration* running = core.Install(std::make_unique<CFullConfiguration>(TRUE));
    CConfiguration other;
    // Not the installed configuration: it reports success without calling the list, as the count
    // of 0 shows.
    EXPECT_TRUE(other.UpdateSendPrinterProps(FALSE));
    EXPECT_EQ(core.printers.cachingUpdates, 0);
    EXPECT_FALSE(running->UpdateSendPrinterProps(TRUE));
    EXPECT_EQ(core.printers.cachingUpdates, 1);
    // The member is set although the list answered FALSE; the return value passes on the list's
    // answer and does not undo the change.
    EXPECT_EQ(running->m_nSendProperties, 1u);
}

// ---------------------------------------------------------------------------------------------------
// Status text, capabilities and small services.

struct StatusCase {
    const char* what;
    // In this mode the text is the one kept in m_strConnectionStatus, and it is not composed from
    // the connection's data.
    bool configMode;
    DWORD connMode;
    BOOL connected;
    std::u16string expected;
    friend void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.what; }
};

// Gives each case the same server, port and stored status, so the text depends only on the mode,
// the service bit and the connected flag.
class StatusText : public ConfigTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusText, DependsOnModeAndConnection)
{
    FakeCore core;
    core.m_bConfigMode = GetParam().configMode ? 1 : 0;
    CConfiguration config;
    // Hands over the modes without installing the object, so it is a separate configuration and
    // not the running one.
    config.SetRunModes(&core);
    config.m_ConnInfo.m_nConnMode = GetParam().connMode;
    config.m_ConnInfo.m_Info.m_strConnServer = u"conn.example";
    config.m_ConnInfo.m_Info.m_nConnPort = 4001;
    config.m_ConnInfo.m_Info.m_nConnUID = 42;
    // Does not appear in any expected text: the connected status shows server, port and uid, but
    // leaves the key out.
    config.m_ConnInfo.m_Info.m_nConnAuthKey = 99999;
    config.m_strConnectionStatus = u"as the service said";
    EXPECT_EQ(config.GetConnectionStatusText(GetParam().connected).Str(), GetParam().expected);
}

// The two blanks after the colon and the one at the end are part of the expected text. Without the
// connection service the result is empty even when connected is TRUE.
INSTANTIATE_TEST_SUITE_P(Config, StatusText,
                         ::testing::Values(StatusCase{"no connection service", false, 0, TRUE, u""},
                                           StatusCase{"connected", false, 1, TRUE, u"Connected:  conn.example:4001 42 "},
                                           StatusCase{"not connected", false, 1, FALSE, u"Not connected"},
                                           StatusCase{"configuration pages", true, 1, TRUE, u"as the service said"}),
    testsupport::CaseName());

// Without a core, version 2 is enough. In GUI mode the answer depends on the version held in the
// object: 2 is too old and 3 is accepted.
TEST_F(ConfigTest, ConnServiceSupportDependsOnThePeersVersionInConfigurationModes)
{
    CConfiguration config;
    config.m_nVersion = 2;
    EXPECT_TRUE(config.IsConnServiceSupported()) << "no core: service side";
    FakeCore core;
    core.m_bGUIMode = 1;
    config.SetRunModes(&core);
    EXPECT_FALSE(config.IsConnServiceSupported());
    config.m_nVersion = 3;
    EXPECT_TRUE(config.IsConnServiceSupported());
}

// The option alone has no effect. The flag value 128 appears only once the service bit of the mode
// is set, and that is evaluated at the call and not at load time.
TEST_F(ConfigTest, MobileOptimisationNeedsTheConnectionService)
{
    SetDword(HKEY_LOCAL_MACHINE, kClient, u"MobileOpt", 1);
    auto config = Loaded();
    EXPECT_EQ(config->GetConnectAckFlags(), 0u);
    config->m_ConnInfo.m_nConnMode = 1;
    EXPECT_EQ(config->GetConnectAckFlags(), 128u);
    // After the call the member agrees with the returned value.
    EXPECT_EQ(config->m_nConnectAckFlags, 128u);
}

// The second argument decides whether the printer list is told. The first call writes state 0 and
// adds one FALSE to the list's record; the second writes without telling it.
TEST_F(ConfigTest, DefaultPrinterStateIsWrittenToTheMachineKey)
{
    FakeCore core;
    CFullConfiguration* running = core.Install(std::make_unique<CFullConfiguration>(TRUE));
    // The result reports success and not the state: storing 0 also returns 1.
    EXPECT_EQ(running->SetDefPrinterStateInRegistry(0, TRUE), 1u);
    EXPECT_EQ(GetDword(HKEY_LOCAL_MACHINE, kClient, u"DefPrintState"), 0u);
    EXPECT_EQ(core.printers.enables, (std::vector<BOOL>{FALSE}));
    EXPECT_EQ(running->SetDefPrinterStateInRegistry(1, FALSE), 1u);
    // Still the one entry of the first call.
    EXPECT_EQ(core.printers.enables.size(), 1u);
}

// A refused write has to be reported as 0 and must leave no value behind.
TEST_F(ConfigTest, DefaultPrinterStateNeedsAWritableMachineKey)
{
    // The key exists, so the refusal can only come from the denied access.
    CreateKey(HKEY_LOCAL_MACHINE, kClient);
    platform::registry::DenyAccess(HKEY_LOCAL_MACHINE, kClient, KEY_SET_VALUE);
    CFullConfiguration config(TRUE);
    EXPECT_EQ(config.SetDefPrinterStateInRegistry(0, FALSE), 0u);
    // Lifted first, so the look at the key is not affected by the denial.
    platform::registry::ClearTestHooks();
    EXPECT_FALSE(GetRaw(HKEY_LOCAL_MACHINE, kClient, u"DefPrintState").has_value());
}

// The name comes either from the user's Windows setting or from the selected printer, and
// m_nUseWDefault switches between them on the same object.
TEST_F(ConfigTest, DefaultPrinterNameFollowsUseWDefault)
{
    SetString(HKEY_CURRENT_USER, u"Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows", u"Device", u"Office,winspool,Ne00:");
    // m_nUseWDefault is left alone until after the first check, so a new object is shown to follow
    // the Windows default.
    CConfiguration config;
    config.m_strSelectedPrinter = u"Chosen";
    EXPECT_EQ(config.GetDefaultPrinterName().Str(), u"Office");
    config.m_nUseWDefault = 0;
    EXPECT_EQ(config.GetDefaultPrinterName().Str(), u"Chosen");
}

// The user's Windows default printer: the device entry's text before its first comma, without the
// white space before it.
struct WindowsDefaultCase {
    const char* what;
    const char16_t* device;  // none: no value
    const char16_t* name;
    friend void PrintTo(const WindowsDefaultCase& c, std::ostream* os) { *os << c.what; }
};

class WindowsDefaultPrinter : public ConfigTest, public ::testing::WithParamInterface<WindowsDefaultCase> {};

// Calls the static function directly, so no configuration member can influence the name.
TEST_P(WindowsDefaultPrinter, IsTheDeviceEntrysName)
{
    const char16_t* key = u"Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows";
    // Created even for the row without a device, which therefore tests a key that lacks the value
    // and not a missing key.
    CreateKey(HKEY_CURRENT_USER, key);
    if (GetParam().device != nullptr) SetString(HKEY_CURRENT_USER, key, u"Device", GetParam().device);
    EXPECT_EQ(CConfiguration::GetWindowsDefaultPrinter().Str(), std::u16string(GetParam().name));
}

// White space is removed only at the front: "Office Laser ,winspool" keeps the blank before the
// comma. A text without a comma is taken whole, and one of blanks alone gives an empty name, just
// like a missing value.
INSTANTIATE_TEST_SUITE_P(
    Config, WindowsDefaultPrinter,
    ::testing::Values(WindowsDefaultCase{"name driver and port", u"Office,winspool,Ne00:", u"Office"},
                      WindowsDefaultCase{"leading blanks", u"  Office Laser,winspool,Ne00:", u"Office Laser"},
                      WindowsDefaultCase{"leading tab and line break", u"\t\r\nOffice,winspool", u"Office"},
                      WindowsDefaultCase{"blanks inside and after stay", u"Office Laser ,winspool", u"Office Laser "},
                      WindowsDefaultCase{"no comma", u" \\\\srv\\Shared", u"\\\\srv\\Shared"},
                      WindowsDefaultCase{"blanks only", u"   ", u""},
                      WindowsDefaultCase{"no value", nullptr, u""}),
    testsupport::CaseName());

// Stands in for the cluster support as long as it lives: the constructor registers the object and
// the destructor removes it. Instances must not overlap, because the one destroyed first would
// also unregister the other.
class FakeCluster : public CClusterServices {
public:
    FakeCluster(BOOL node, DWORD error) : m_node(node), m_error(error) { SetClusterServices(this); }
    ~FakeCluster() override { SetClusterServices(nullptr); }
    BOOL IsClusterNode() override { return m_node; }
    // Returns 0 for success or the given error code, and leaves name as it was on an error.
    DWORD GetClusterName(CString& name) override
    {
        if (m_error == 0) name = u"CLUSTER1";
        return m_error;
    }

private:
    BOOL m_node;
    DWORD m_error;
};

// The name is filled in only if cluster support is present, the machine is a node and the name can
// be read. In the other cases the caller's string is emptied.
TEST_F(ConfigTest, ConfigServerIsTheClusterNameOnAClusterNode)
{
    CFullConfiguration config(FALSE);
    // Starts with text, so the first check shows that old contents are cleared and not merely left
    // alone.
    CString server(u"stale");
    config.GetConfigServer(server);
    EXPECT_TRUE(server.IsEmpty()) << "no cluster support: no cluster node";
    {
        FakeCluster cluster(TRUE, 0);
        config.GetConfigServer(server);
        EXPECT_EQ(server.Str(), u"CLUSTER1");
    }
    {
        // A node whose name cannot be read. The string still holds CLUSTER1 from the block before,
        // and that must not be taken for the answer.
        FakeCluster cluster(TRUE, 5);
        config.GetConfigServer(server);
        EXPECT_TRUE(server.IsEmpty());
    }
    {
        // Here the name could be read, so the empty result comes from the machine not being a
        // node.
        FakeCluster cluster(FALSE, 0);
        config.GetConfigServer(server);
        EXPECT_TRUE(server.IsEmpty());
    }
}

}  // namespace
