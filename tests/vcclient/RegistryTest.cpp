/*
 * Checks the registry key and value wrappers and the log setup that reads its file and level
 * through the registry. The tests write raw values with the plain registry calls, so that types
 * and sizes the wrappers would not produce can be tried, and then read them through the wrappers.
 * A value object loads when it is constructed or enumerated and keeps its own copy of type and
 * data. The enumeration tests rely on a registry that holds only what the test itself wrote.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/Registry.h"
#include "platform/Text.h"
#include "tests/support/CaseName.h"
#include "tests/support/TestStateDir.h"
#include "tests/vcclient/VcTestSupport.h"
#include "vcclient/LogConfig.h"
#include "vcclient/Logger.h"
#include "vcclient/RegKey.h"
#include "vcclient/RegValue.h"

namespace {

using Orvalis::System::CQvRegKey;
using Orvalis::System::CQvRegValue;
using Orvalis::System::Types::CWideBuffer;
using platform::W;

constexpr const char16_t* kClientKey = u"Software\\Orvalis\\QVClnICA";

// Stores the bytes exactly as given and creates the key if needed. Nothing is added, so a string
// without a terminator or with an odd length stays that way.
void SetRaw(HKEY root, const char16_t* path, const char16_t* name, DWORD type, const std::vector<BYTE>& bytes)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, name, 0, type, bytes.data(), static_cast<DWORD>(bytes.size())), ERROR_SUCCESS);
    RegCloseKey(key);
}

// Writes each character low byte first. "4000" gives 4 * 2 bytes and a terminator of 2, so 10 in
// all.
std::vector<BYTE> Utf16Bytes(const std::u16string& text, bool terminated = true)
{
    std::vector<BYTE> bytes;
    for (char16_t c : text) {
        bytes.push_back(static_cast<BYTE>(c & 0xFF));
        bytes.push_back(static_cast<BYTE>(c >> 8));
    }
    if (terminated) bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

class RegistryWrappers : public testsupport::StateDirTest {};

TEST_F(RegistryWrappers, OpenFailureNamesTheRootAndKeepsTheError)
{
    vctest::Capture log(0xF, false);
    CQvRegKey key(HKEY_LOCAL_MACHINE, u"Software\\Nowhere");
    EXPECT_FALSE(key.Open(false, KEY_READ));
    EXPECT_EQ(key.GetError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(key.IsOpen());
    // The key was asked for with KEY_READ, but a failed open leaves the access at its initial
    // value.
    EXPECT_EQ(key.GetAccess(), KEY_ALL_ACCESS);
    EXPECT_TRUE(log.Has("[ERROR] RegKey (")) << log.All();
    EXPECT_TRUE(log.Has(") Opening key HKLM\\Software\\Nowhere failed with error 2")) << log.All();

    // A handle that is none of the known roots; the log must name it as unknown and the open must
    // still fail cleanly.
    CQvRegKey other(reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x12345)), u"x");
    EXPECT_FALSE(other.Open(false, KEY_READ));
    EXPECT_TRUE(log.Has("Opening key Unknown\\x failed with error ")) << log.All();
}

// The child's path is relative to its parent, so the parent has to be open first. Enumeration
// reports the same relative name.
TEST_F(RegistryWrappers, CreateThenOpenBelowAParentAndEnumerate)
{
    CQvRegKey parent(HKEY_CURRENT_USER, u"Software\\Orvalis");
    ASSERT_TRUE(parent.Open(true, KEY_ALL_ACCESS));
    CQvRegKey child(parent, u"Client");
    ASSERT_TRUE(child.Open(true, KEY_ALL_ACCESS));
    // Starts without a path; EnumKey fills in the name and opens the key with the access it is
    // given.
    CQvRegKey found(HKEY_CURRENT_USER, nullptr);
    ASSERT_TRUE(parent.EnumKey(0, found, KEY_READ));
    EXPECT_EQ(std::u16string(found.GetPath()), u"Client");
    EXPECT_EQ(found.GetAccess(), KEY_READ);
    // The parent has one subkey, so index 1 is past the end and gives the error that ends an
    // enumeration.
    EXPECT_FALSE(parent.EnumKey(1, found, KEY_READ));
    EXPECT_EQ(parent.GetError(), ERROR_NO_MORE_ITEMS);
}

// Both values change their type on saving: the port from string to DWORD, the file from DWORD to
// string. A save therefore replaces type and data together.
TEST_F(RegistryWrappers, ValuesWrittenAndReadBack)
{
    SetRaw(HKEY_LOCAL_MACHINE, kClientKey, u"Port", REG_SZ, Utf16Bytes(u"4000"));
    SetRaw(HKEY_LOCAL_MACHINE, kClientKey, u"DebugFile", REG_DWORD, {1, 0, 0, 0});
    CQvRegKey key(HKEY_LOCAL_MACHINE, kClientKey);
    ASSERT_TRUE(key.Open(false, KEY_ALL_ACCESS));
    CQvRegValue missing(key, u"Missing");
    EXPECT_FALSE(missing.SaveDWORD(1)) << "a value that did not load has no key to save to";
    CQvRegValue port(key, u"Port");
    ASSERT_TRUE(port.SaveDWORD(4100));
    EXPECT_EQ(port.GetType(), REG_DWORD);
    CQvRegValue file(key, u"DebugFile");
    // A null string is refused, and the value can still be saved afterwards.
    EXPECT_FALSE(file.SaveString(nullptr));
    ASSERT_TRUE(file.SaveString(u"/var/log/vc.log"));

    // Fresh objects load from the registry, so the checks below see what was stored and not what
    // the saving objects remember.
    const CQvRegValue portAgain(key, u"Port");
    DWORD value = 0;
    ASSERT_TRUE(portAgain.GetDWORD(value));
    EXPECT_EQ(value, 4100u);
    const CQvRegValue fileAgain(key, u"DebugFile");
    CWideBuffer text;
    ASSERT_TRUE(fileAgain.GetString(text));
    EXPECT_EQ(std::u16string(text.GetString()), u"/var/log/vc.log");
    // The path has 15 characters; with the terminator that makes 16 of two bytes each, 32 bytes.
    EXPECT_EQ(fileAgain.GetSize(), 16u * 2u);
    EXPECT_FALSE(fileAgain.GetDWORD(value));

    EXPECT_TRUE(key.DeleteValue(u"Port"));
    // The value is already gone, so a second delete reports it as not found.
    EXPECT_FALSE(key.DeleteValue(u"Port"));
    EXPECT_EQ(key.GetError(), ERROR_FILE_NOT_FOUND);
}

struct TypedCase {
    const char* what;
    DWORD type;
    std::vector<BYTE> bytes;
    // Whether GetDWORD accepts the value.
    bool isDword;
    // Whether GetString accepts the value.
    bool isString;
    friend void PrintTo(const TypedCase& c, std::ostream* os) { *os << c.what; }
};
class RegistryValueTypes : public testsupport::StateDirTest, public ::testing::WithParamInterface<TypedCase> {};

// Each stored value is offered to both getters. A number needs the type REG_DWORD and exactly four
// bytes, so neither eight bytes under that type nor four bytes of binary data pass. A string needs
// REG_SZ, but its size may be odd: three bytes without a terminator are still accepted.
TEST_P(RegistryValueTypes, OnlyExactTypesAndSizesCount)
{
    SetRaw(HKEY_LOCAL_MACHINE, kClientKey, u"V", GetParam().type, GetParam().bytes);
    CQvRegKey key(HKEY_LOCAL_MACHINE, kClientKey);
    ASSERT_TRUE(key.Open(false, KEY_READ));
    const CQvRegValue value(key, u"V");
    DWORD number = 0;
    CWideBuffer text;
    EXPECT_EQ(value.GetDWORD(number), GetParam().isDword);
    EXPECT_EQ(value.GetString(text), GetParam().isString);
}

INSTANTIATE_TEST_SUITE_P(
    VcClient, RegistryValueTypes,
    ::testing::Values(TypedCase{"dword", REG_DWORD, {1, 0, 0, 0}, true, false},
                      TypedCase{"dword of eight bytes", REG_DWORD, {1, 0, 0, 0, 0, 0, 0, 0}, false, false},
                      TypedCase{"qword", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}, false, false},
                      TypedCase{"binary of four bytes", REG_BINARY, {1, 0, 0, 0}, false, false},
                      TypedCase{"string", REG_SZ, Utf16Bytes(u"1"), false, true},
                      TypedCase{"string without terminator and odd byte", REG_SZ, {'a', 0, 'b'}, false, true},
                      TypedCase{"expandable string", REG_EXPAND_SZ, Utf16Bytes(u"%x%"), false, false},
                      TypedCase{"multi string", REG_MULTI_SZ, Utf16Bytes(u"a"), false, false}),
    testsupport::CaseName{});

// An existing value without data counts as not loaded, just like a missing one. The query itself
// succeeds, which is why the log speaks of a failure with error 0.
TEST_F(RegistryWrappers, AMissingValueAndAnEmptyOneAreNotLoaded)
{
    SetRaw(HKEY_LOCAL_MACHINE, kClientKey, u"Empty", REG_SZ, {});
    vctest::Capture log(0xF, false);
    CQvRegKey key(HKEY_LOCAL_MACHINE, kClientKey);
    ASSERT_TRUE(key.Open(false, KEY_READ));
    const CQvRegValue empty(key, u"Empty");
    EXPECT_EQ(empty.GetType(), REG_NONE);
    CWideBuffer text;
    EXPECT_FALSE(empty.GetString(text));
    const CQvRegValue missing(key, u"Missing");
    EXPECT_EQ(missing.GetError(), ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(log.Has("RegQueryValueEx for 'Missing' failed with error 2")) << log.All();
    const CQvRegValue defaultValue(key, nullptr);
    EXPECT_EQ(defaultValue.GetError(), ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(log.Has("RegQueryValueEx for 'Empty' failed with error 0")) << log.All();
    // Three lookups have failed by now, but only the two with a name may leave a record.
    EXPECT_EQ(log.Records().size(), 2u) << "the default value's miss is not logged";

    // This key object is never opened, so the value has nothing to query and reports an invalid
    // parameter.
    const CQvRegKey closed(HKEY_LOCAL_MACHINE, kClientKey);
    const CQvRegValue none(closed, u"Empty");
    EXPECT_EQ(none.GetError(), ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryWrappers, EnumerationGrowsForLargeValuesAndForgetsTheKey)
{
    // 1000 bytes against the 4 of the small value, to make the enumeration enlarge its buffer
    // while the same object is reused.
    std::vector<BYTE> large(1000, 0x5A);
    SetRaw(HKEY_LOCAL_MACHINE, kClientKey, u"Small", REG_DWORD, {7, 0, 0, 0});
    SetRaw(HKEY_LOCAL_MACHINE, kClientKey, u"Large", REG_BINARY, large);
    CQvRegKey key(HKEY_LOCAL_MACHINE, kClientKey);
    ASSERT_TRUE(key.Open(false, KEY_READ));
    CQvRegValue value;
    ASSERT_TRUE(value.EnumValue(key, 0));
    EXPECT_EQ(std::u16string(value.GetName()), u"Small");
    DWORD number = 0;
    ASSERT_TRUE(value.GetDWORD(number));
    EXPECT_EQ(number, 7u);
    // A loaded DWORD could be saved if the object came from a key and a name; after enumeration it
    // holds no key, so saving must fail.
    EXPECT_FALSE(value.SaveDWORD(8)) << "an enumerated value has no key to save to";
    ASSERT_TRUE(value.EnumValue(key, 1));
    EXPECT_EQ(std::u16string(value.GetName()), u"Large");
    ASSERT_EQ(value.GetSize(), 1000u);
    // Compares the whole content, since a right size alone would not show that the data was read
    // again after the buffer grew.
    EXPECT_EQ(std::vector<BYTE>(value.GetData(), value.GetData() + 1000), large);
    EXPECT_FALSE(value.EnumValue(key, 2));
}

// Owns the log stream for tests that configure logging. The destructor shuts logging down before
// the member is destroyed, so the global logger never outlives the stream it writes to.
class LogConfiguration : public testsupport::StateDirTest {
protected:
    ~LogConfiguration() override { Orvalis::Logging::ShutDownLogging(m_stream); }
    std::string LogPath() const { return m_state.Path() + "/client.log"; }
    Orvalis::System::Types::CClassPtr<Orvalis::Logging::CLogStreamFile> m_stream;
};

// One combination of registry values. The file and the level can be left out separately, and the
// path can be present but empty.
struct ConfigCase {
    const char* what;
    bool withFile;
    bool emptyPath;
    bool withLevel;
    DWORD level;
    // Whether the configuration must succeed, install a logger and let an error record create the
    // file.
    bool logs;
    friend void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.what; }
};
class LogConfigurationCases : public LogConfiguration, public ::testing::WithParamInterface<ConfigCase> {};

// Logging starts only with a usable path and a level other than zero; otherwise no logger is
// installed and no file appears. The statistics flag follows bit 8 of the level, so level 9 (8 +
// 1) sets it and level 1 does not.
TEST_P(LogConfigurationCases, BothValuesAreNeeded)
{
    const ConfigCase& c = GetParam();
    if (c.withFile) {
        SetRaw(HKEY_LOCAL_MACHINE, kClientKey, u"DebugFile", REG_SZ, Utf16Bytes(c.emptyPath ? u"" : W(LogPath())));
    }
    if (c.withLevel) {
        // Only the low byte is taken from the case, so its levels must stay below 256.
        SetRaw(HKEY_LOCAL_MACHINE, kClientKey, u"DebugLevel", REG_DWORD,
               {static_cast<BYTE>(c.level), 0, 0, 0});
    }
    // Starts as true so that the cases expecting false prove that the flag is really written, even
    // when the configuration fails.
    bool statistics = true;
    EXPECT_EQ(Orvalis::Logging::ConfigureLogging(m_stream, statistics), c.logs);
    EXPECT_EQ(Orvalis::Logging::GetLogger() != nullptr, c.logs);
    EXPECT_EQ(statistics, c.logs && (c.level & 8) != 0);
    // Both levels that turn logging on, 1 and 9, include the error bit, so this record passes the
    // mask wherever a logger exists.
    ORV_VCLOG(Orvalis::Logging::kLogError, u"Lib", "a failure");
    EXPECT_EQ(std::filesystem::exists(LogPath()), c.logs);
}

INSTANTIATE_TEST_SUITE_P(VcClient, LogConfigurationCases,
                         ::testing::Values(ConfigCase{"file and level", true, false, true, 1, true},
                                           ConfigCase{"level zero", true, false, true, 0, false},
                                           ConfigCase{"no file", false, false, true, 0xF, false},
                                           ConfigCase{"empty path", true, true, true, 0xF, false},
                                           ConfigCase{"no level", true, false, false, 0, false},
                                           ConfigCase{"statistics bit", true, false, true, 9, true}),
                         testsupport::CaseName{});

TEST_F(LogConfiguration, StatisticsAreAnnouncedAndTheFileHoldsTheRecords)
{
    SetRaw(HKEY_LOCAL_MACHINE, kClientKey, u"DebugFile", REG_SZ, Utf16Bytes(W(LogPath())));
    // 9 is 8 + 1, statistics and errors. Information records share no bit with it, so the first
    // record below must be missing from the file.
    SetRaw(HKEY_LOCAL_MACHINE, kClientKey, u"DebugLevel", REG_DWORD, {0x09, 0, 0, 0});
    bool statistics = false;
    ASSERT_TRUE(Orvalis::Logging::ConfigureLogging(m_stream, statistics));
    ORV_VCLOG(Orvalis::Logging::kLogInformation, u"Lib", "not in the mask");
    ORV_VCLOG(Orvalis::Logging::kLogError, u"Lib", "LoadFunctionAddresses failed");
    // Ends logging before the file is read. The fixture's destructor calls this a second time, so
    // it has to be harmless when nothing is left to shut down.
    Orvalis::Logging::ShutDownLogging(m_stream);
    EXPECT_EQ(Orvalis::Logging::GetLogger(), nullptr);
    const std::string text = platform::N(vctest::ReadLog(LogPath()));
    // This record is not logged by the test; the configuration writes it itself to announce
    // statistics.
    EXPECT_NE(text.find(") OrvClntVD ("), std::string::npos) << text;
    EXPECT_NE(text.find(") Statistics enabled.\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[ERROR] Lib ("), std::string::npos) << text;
    EXPECT_EQ(text.find("not in the mask"), std::string::npos) << text;
}

}  // namespace
