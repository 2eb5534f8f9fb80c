/*
 * Checks the registry key and value wrappers against the platform's registry: how handles are
 * opened, shared and closed, how values are read and written, and what is left in a wrapper after
 * a failure. Each test works under one test key and looks at the trace file as well, since some
 * failures must be traced and others must stay quiet. Values are often written or read back with
 * the plain registry functions, so that a wrapper is not checked only against itself.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/registry/QvRegKey.h"
#include "foundation/registry/QvRegValue.h"
#include "platform/Registry.h"
#include "platform/Sync.h"
#include "tests/foundation/TraceFile.h"

namespace {

const char16_t kTestKey[] = u"SOFTWARE\\Orvalis\\Test";

// Every test traces at all levels, so that "without a trace line" can be checked.
class QvRegTest : public testsupport::TraceFileTest {
protected:
    void SetUp() override
    {
        TraceFileTest::SetUp();
        // Comes after the base class has set up tracing. With any level switched off, a check for
        // no trace lines could pass although a line was due.
        EnableTrace(0xF);
        m_lines = 0;
    }
    void TearDown() override
    {
        // An injected write failure must not carry over into the next test.
        platform::registry::ClearTestHooks();
        TraceFileTest::TearDown();
    }
    // The trace lines written since the last call, after their prefixes.
    std::vector<std::string> NewLines()
    {
        std::vector<std::string> fresh;
        // An empty trace file yields no lines and leaves the count as it is.
        if (FileBytes().empty()) return fresh;
        const auto lines = Lines();
        for (std::size_t i = m_lines; i < lines.size(); ++i) fresh.push_back(AfterPrefix(lines[i]));
        m_lines = lines.size();
        return fresh;
    }
    std::string TagOfLastLine() const
    {
        const auto lines = Lines();
        return lines.empty() ? std::string() : TagOf(lines.back());
    }
    // The test key, created.
    CQvRegKey OpenTestKey()
    {
        // Returned by value: copies share the open handle, so the key stays open for the caller.
        CQvRegKey key(HKEY_LOCAL_MACHINE, kTestKey);
        EXPECT_TRUE(key.Open(TRUE, KEY_ALL_ACCESS));
        return key;
    }
    static void SetRaw(HKEY key, const char16_t* name, DWORD type, const void* data, DWORD size)
    {
        // Goes past CQvRegValue to store exact types and bytes, including ones the wrapper would
        // not write itself. The assertion only leaves this helper; the calling test goes on.
        ASSERT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    }

private:
    // Counts the lines already handed out. Calling NewLines and dropping the result therefore
    // skips whatever the preparation traced.
    std::size_t m_lines = 0;
};

bool EndsWith(const std::string& text, const std::string& tail)
{
    // The length check comes first, because the unsigned subtraction would wrap around for a text
    // shorter than the tail.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST_F(QvRegTest, OpenOfAMissingKeyIsInformationAndLeavesNoHandle)
{
    CQvRegKey key(HKEY_LOCAL_MACHINE, kTestKey);
    // Opening without permission to create fails with error 2, file not found. That is traced as
    // information, not as an error, and the access stays 0 because no open has succeeded yet.
    EXPECT_FALSE(key.Open(FALSE, KEY_READ));
    EXPECT_FALSE(key.IsOpen());
    EXPECT_EQ(key.GetAccess(), 0u);
    auto lines = NewLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(TagOfLastLine(), "_INF_");
    EXPECT_TRUE(EndsWith(lines[0], "[CQvRegKey::Open] RegOpenKeyEx/RegCreateKeyEx SOFTWARE\\Orvalis\\Test failed with "
                                   "error 2."))
        << lines[0];

    EXPECT_TRUE(key.Open(TRUE, KEY_ALL_ACCESS));
    EXPECT_TRUE(key.IsOpen());
    EXPECT_EQ(key.GetAccess(), KEY_ALL_ACCESS);
    EXPECT_TRUE(NewLines().empty());

    // Reopening lets go of the open key first; a failed reopen leaves none, and keeps the access of the
    // last success.
    EXPECT_FALSE(key.Open(FALSE, KEY_READ, nullptr, u"SOFTWARE\\Orvalis\\Missing"));
    EXPECT_FALSE(key.IsOpen());
    EXPECT_EQ(key.GetPath(), u"SOFTWARE\\Orvalis\\Missing");
    EXPECT_EQ(key.GetRoot(), HKEY_LOCAL_MACHINE);
    EXPECT_EQ(key.GetAccess(), KEY_ALL_ACCESS);
}

TEST_F(QvRegTest, CopiesShareTheKeyAndTheLastOneClosesIt)
{
    HKEY raw = nullptr;
    {
        CQvRegKey original = OpenTestKey();
        CQvRegKey copy(original);
        // The raw handle is kept to look at it after both wrappers are gone. It must survive the
        // original's failed reopen and become invalid only when the block ends and the last sharer
        // is destroyed.
        raw = copy.GetKey();
        original.Open(FALSE, KEY_READ, nullptr, u"SOFTWARE\\Orvalis\\Missing");  // the original lets go
        CQvRegValue value(copy, u"v");
        EXPECT_TRUE(value.SaveDWORD(7));  // still open through the copy
    }
    DWORD type = 0;
    EXPECT_EQ(RegQueryValueExW(raw, u"v", nullptr, &type, nullptr, nullptr), ERROR_INVALID_HANDLE);
}

TEST_F(QvRegTest, EnumKeyOpensEachSubKeyAndEndsQuietly)
{
    CQvRegKey parent = OpenTestKey();
    for (const char16_t* name : {u"Alpha", u"Beta"}) {
        CQvRegKey child(parent, name);
        ASSERT_TRUE(child.Open(TRUE, KEY_ALL_ACCESS));
    }
    // Skips anything traced while the subkeys were created, so the check after the loop covers the
    // enumeration alone.
    NewLines();
    std::vector<std::u16string> names;
    CQvRegKey sub;
    // One wrapper is reused for all subkeys; each step replaces the key it held. The opened subkey
    // has the parent's handle as root and only its own name as path.
    for (DWORD i = 0; parent.EnumKey(i, sub, KEY_READ); ++i) {
        EXPECT_TRUE(sub.IsOpen());
        EXPECT_EQ(sub.GetRoot(), parent.GetKey());
        names.push_back(sub.GetPath());
    }
    EXPECT_EQ(names.size(), 2u);
    EXPECT_TRUE(NewLines().empty());  // the end of the enumeration is no failure

    CQvRegKey closed(HKEY_LOCAL_MACHINE, kTestKey);
    EXPECT_FALSE(closed.EnumKey(0, sub, KEY_READ));
}

TEST_F(QvRegTest, DeleteValueAndItsFailures)
{
    CQvRegKey key = OpenTestKey();
    // The four bytes are the number 1, low byte first.
    SetRaw(key, u"gone", REG_DWORD, "\1\0\0\0", 4);
    EXPECT_TRUE(key.DeleteValue(u"gone"));
    NewLines();
    // Deleting a value that is already gone is traced as an error, unlike opening a missing key.
    EXPECT_FALSE(key.DeleteValue(u"gone"));
    const auto lines = NewLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(TagOfLastLine(), "_ERR_");
    EXPECT_TRUE(EndsWith(lines[0], "[CQvRegKey::DeleteValue] RegDeleteValue failed with error 2.")) << lines[0];
    EXPECT_FALSE(CQvRegKey(HKEY_LOCAL_MACHINE, kTestKey).DeleteValue(u"gone"));
}

TEST_F(QvRegTest, NotifyChangesSignalsTheNextChange)
{
    CQvRegKey key = OpenTestKey();
    EXPECT_FALSE(key.NotifyChanges(FALSE, REG_NOTIFY_CHANGE_LAST_SET, nullptr));
    // An auto-reset event, not signalled at first. The wait of 0 shows that registering alone does
    // not signal it; the long wait afterwards leaves time for a notification that comes
    // asynchronously.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_FALSE(CQvRegKey(HKEY_LOCAL_MACHINE, kTestKey).NotifyChanges(FALSE, REG_NOTIFY_CHANGE_LAST_SET, event));
    ASSERT_TRUE(key.NotifyChanges(FALSE, REG_NOTIFY_CHANGE_LAST_SET, event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    CQvRegValue(key, u"x").SaveDWORD(1);
    EXPECT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
    CloseHandle(event);
}

TEST_F(QvRegTest, LoadOfAMissingValueIsQuietAndHoldsNothing)
{
    CQvRegKey key = OpenTestKey();
    CQvRegValue value(key, u"v");
    ASSERT_TRUE(value.SaveString(u"held"));
    NewLines();
    CQvRegValue missing(key, u"missing");
    // The wrapper first holds a 5, and the value is then deleted behind its back. The failed load
    // must drop that content and not leave the old number readable.
    ASSERT_TRUE(missing.SaveDWORD(5));
    ASSERT_TRUE(key.DeleteValue(u"missing"));
    EXPECT_FALSE(missing.Load());
    EXPECT_EQ(missing.GetType(), REG_NONE);
    EXPECT_EQ(missing.GetSize(), 0u);
    EXPECT_EQ(missing.GetData(), nullptr);
    EXPECT_EQ(missing.GetDWORD(), 0u);
    EXPECT_TRUE(NewLines().empty());
    EXPECT_FALSE(CQvRegValue(nullptr, u"v").Load());
}

struct AccessorCase {
    const char* what;
    DWORD type;
    std::vector<BYTE> bytes;
    DWORD dword;                 // GetDWORD
    const char16_t* string;      // GetString, null when null
    friend void PrintTo(const AccessorCase& c, std::ostream* os) { *os << c.what; }
};

// Runs every stored form through both ways of reading, by name and by index.
class Accessors : public QvRegTest, public ::testing::WithParamInterface<AccessorCase> {};

// Load and EnumValue read a value alike, and the accessors answer by its type.
TEST_P(Accessors, LoadAndEnumValueAgree)
{
    const auto& c = GetParam();
    CQvRegKey key = OpenTestKey();
    // An empty value is stored with a null pointer and size 0, and must read back as a null data
    // pointer with its type kept.
    SetRaw(key, u"value", c.type, c.bytes.empty() ? nullptr : c.bytes.data(), static_cast<DWORD>(c.bytes.size()));
    CQvRegValue loaded(key, u"value");
    ASSERT_TRUE(loaded.Load());
    CQvRegValue enumerated(key, nullptr);
    // Index 0 is enough because the key holds this one value. The wrapper starts without a name
    // and takes it from the enumeration.
    ASSERT_TRUE(enumerated.EnumValue(0));
    EXPECT_EQ(std::u16string(enumerated.GetName()), u"value");
    for (const CQvRegValue* v : {&loaded, &enumerated}) {
        EXPECT_EQ(v->GetType(), c.type);
        EXPECT_EQ(v->GetSize(), c.bytes.size());
        if (c.bytes.empty()) {
            EXPECT_EQ(v->GetData(), nullptr);
        } else {
            ASSERT_NE(v->GetData(), nullptr);
            EXPECT_EQ(std::vector<BYTE>(v->GetData(), v->GetData() + v->GetSize()), c.bytes);
        }
        EXPECT_EQ(v->GetDWORD(), c.dword);
        if (c.string == nullptr) {
            EXPECT_EQ(v->GetString(), nullptr);
        } else {
            ASSERT_NE(v->GetString(), nullptr);
            EXPECT_EQ(std::u16string(v->GetString()), c.string);
        }
    }
    EXPECT_TRUE(NewLines().empty());
}

std::vector<BYTE> Bytes(const std::string& s) { return std::vector<BYTE>(s.begin(), s.end()); }

// Explicit lengths keep the zero bytes inside the literals. Numbers are low byte first, so 78 56
// 34 12 is 0x12345678, and the short 05 01 is filled up with zeros to 0x105. A text without
// terminator still ends properly, a multi-string shows its first entry, and an expandable string
// gives null. These case names serve directly as test names, so they may hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    QvReg, Accessors,
    ::testing::Values(
        AccessorCase{"dword", REG_DWORD, Bytes(std::string("\x78\x56\x34\x12", 4)), 0x12345678, nullptr},
        AccessorCase{"string", REG_SZ, Bytes(std::string("a\0b\0\0\0", 6)), 0, u"ab"},
        AccessorCase{"string_without_terminator", REG_SZ, Bytes(std::string("a\0b\0", 4)), 0, u"ab"},
        // The odd byte is the low half of one more character; the zero tail ends the text there.
        AccessorCase{"odd_sized_string", REG_SZ, Bytes(std::string("a\0b\0c", 5)), 0, u"abc"},
        AccessorCase{"multi_string", REG_MULTI_SZ, Bytes(std::string("a\0\0\0b\0\0\0\0\0", 10)), 0, u"a"},
        AccessorCase{"expand_string", REG_EXPAND_SZ, Bytes(std::string("%\0X\0%\0\0\0", 8)), 0, nullptr},
        AccessorCase{"string_is_no_dword", REG_SZ, Bytes(std::string("1\0\0\0", 4)), 0, u"1"},
        AccessorCase{"empty_binary", REG_BINARY, {}, 0, nullptr},
        AccessorCase{"short_dword", REG_DWORD, Bytes(std::string("\x05\x01", 2)), 0x105, nullptr}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(QvRegTest, EnumValueGrowsItsBufferForALargeValue)
{
    CQvRegKey key = OpenTestKey();
    std::vector<BYTE> large(1000);
    // The multiplier is odd, so 256 neighbouring bytes all differ and a lost or shifted piece of
    // the buffer shows up in the comparison.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<BYTE>(i * 7);
    SetRaw(key, u"large", REG_BINARY, large.data(), 1000);
    CQvRegValue value(key, u"ignored");
    ASSERT_TRUE(value.EnumValue(0));
    EXPECT_EQ(std::u16string(value.GetName()), u"large");
    ASSERT_EQ(value.GetSize(), 1000u);
    EXPECT_EQ(std::vector<BYTE>(value.GetData(), value.GetData() + 1000), large);
    // Running past the last value empties the wrapper without a trace line, so the 1000 bytes read
    // before are no longer there.
    EXPECT_FALSE(value.EnumValue(1));
    EXPECT_EQ(value.GetType(), REG_NONE);
    EXPECT_EQ(value.GetData(), nullptr);
    EXPECT_TRUE(NewLines().empty());
}

TEST_F(QvRegTest, SaveWritesWhatItHolds)
{
    CQvRegKey key = OpenTestKey();
    CQvRegValue text(key, u"text");
    ASSERT_TRUE(text.SaveString(u"hello"));
    DWORD type = 0;
    DWORD size = 0;
    ASSERT_EQ(RegQueryValueExW(key, u"text", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    // Five characters and the terminator at two bytes each make 12.
    EXPECT_EQ(size, 12u);
    EXPECT_EQ(text.GetSize(), 12u);
    EXPECT_EQ(std::u16string(text.GetString()), u"hello");

    CQvRegValue empty(key, u"empty");
    // A null text is stored as a string of 0 bytes, without even a terminator.
    ASSERT_TRUE(empty.SaveString(nullptr));
    ASSERT_EQ(RegQueryValueExW(key, u"empty", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, 0u);

    // The default value has an empty name.
    CQvRegValue unnamed(key, u"");
    ASSERT_TRUE(unnamed.SaveDWORD(0xABCD));
    DWORD read = 0;
    // The size goes in as the buffer's capacity, and the previous query left it at 0.
    size = sizeof read;
    ASSERT_EQ(RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(&read), &size), ERROR_SUCCESS);
    EXPECT_EQ(read, 0xABCDu);
    EXPECT_EQ(unnamed.GetDWORD(), 0xABCDu);
}

TEST_F(QvRegTest, FailedSaveHoldsNothingAndIsTraced)
{
    CQvRegKey key = OpenTestKey();
    CQvRegValue value(key, u"v");
    ASSERT_TRUE(value.SaveDWORD(1));
    NewLines();
    // The next write fails with error 1013. The wrapper then holds neither the new 2 nor the
    // earlier 1, so a caller cannot mistake either for the stored value; only a fresh Load brings
    // the 1 back.
    platform::registry::FailNthWrite(1, ERROR_CANTWRITE);
    EXPECT_FALSE(value.SaveDWORD(2));
    EXPECT_EQ(value.GetType(), REG_NONE);
    EXPECT_EQ(value.GetSize(), 0u);
    EXPECT_EQ(value.GetDWORD(), 0u);
    const auto lines = NewLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(EndsWith(lines[0], "[CQvRegValue::Save] RegSetValue failed with error 1013.")) << lines[0];
    ASSERT_TRUE(value.Load());
    EXPECT_EQ(value.GetDWORD(), 1u);  // the failed write changed nothing
}

}  // namespace
