// Enumeration by rising index while the key changes between the calls, and the registry file of
// earlier builds, which lacks the index the value walk seeks through.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/Registry.h"
#include "platform/System.h"
#include "tests/platform/RegistryTestSupport.h"
#include "tests/support/CaseName.h"
#include "tests/support/TestStateDir.h"

using namespace regtest;

namespace {

const char16_t kBase[] = u"SOFTWARE\\Orvalis\\Cursor";

// What happens to the key after the walk has answered `after` indexes.
struct ChangeCase {
    const char* what;
    bool values;               // the walk goes over values, else over sub-keys
    unsigned after;            // indexes answered before the change
    std::vector<std::u16string> removed;
    std::vector<std::u16string> added;
};

class EnumerationAcrossChanges : public testsupport::StateDirTest,
                                 public ::testing::WithParamInterface<ChangeCase> {
protected:
    // Names in sub-key order and in the order they are written: k00, k02, ... k38.
    static std::vector<std::u16string> Names()
    {
        std::vector<std::u16string> names;
        for (int i = 0; i < 40; i += 2) names.push_back(u"k" + std::u16string(1, u'0' + i / 10) + std::u16string(1, u'0' + i % 10));
        return names;
    }
    void Add(HKEY base, const std::u16string& name, bool values)
    {
        if (values) {
            ASSERT_EQ(SetDword(base, name.c_str(), 1), ERROR_SUCCESS);
        } else {
            Key child;
            ASSERT_EQ(Create(base, name.c_str(), KEY_READ, child), ERROR_SUCCESS);
        }
    }
    void Remove(HKEY base, const std::u16string& name, bool values)
    {
        ASSERT_EQ(values ? RegDeleteValueW(base, name.c_str()) : RegDeleteKeyW(base, name.c_str()), ERROR_SUCCESS);
    }
    static LSTATUS At(HKEY base, DWORD index, bool values, std::u16string& name)
    {
        char16_t buffer[256];
        DWORD chars = 256;
        const LSTATUS rc = values ? RegEnumValueW(base, index, buffer, &chars, nullptr, nullptr, nullptr, nullptr)
                                  : RegEnumKeyExW(base, index, buffer, &chars, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_SUCCESS) name.assign(buffer, chars);
        return rc;
    }
};

// Every name there from the first call to the last comes back exactly once, in order; nothing comes
// back twice.
TEST_P(EnumerationAcrossChanges, MeetsEveryNameThatStayedOnceAndInOrder)
{
    const ChangeCase& c = GetParam();
    Key base;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, kBase, KEY_ALL_ACCESS, base), ERROR_SUCCESS);
    for (const auto& name : Names()) Add(base, name, c.values);

    std::vector<std::u16string> seen;
    for (DWORD index = 0;; ++index) {
        if (index == c.after) {
            for (const auto& name : c.removed) Remove(base, name, c.values);
            for (const auto& name : c.added) Add(base, name, c.values);
        }
        std::u16string name;
        const LSTATUS rc = At(base, index, c.values, name);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(rc, ERROR_SUCCESS);
        seen.push_back(name);
        ASSERT_LT(seen.size(), 100u) << "the walk does not end";
    }

    std::vector<std::u16string> stayed;
    for (const auto& name : Names()) {
        if (std::find(c.removed.begin(), c.removed.end(), name) == c.removed.end()) stayed.push_back(name);
    }
    std::vector<std::u16string> seenStayed;
    for (const auto& name : seen) {
        if (std::find(stayed.begin(), stayed.end(), name) != stayed.end()) seenStayed.push_back(name);
    }
    EXPECT_EQ(seenStayed, stayed);
    std::vector<std::u16string> sorted = seen;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a name came back twice";
}

INSTANTIATE_TEST_SUITE_P(
    Registry, EnumerationAcrossChanges,
    ::testing::Values(ChangeCase{"subkey_seen_one_deleted", false, 5, {u"k00", u"k04"}, {}},
                      ChangeCase{"subkey_earlier_one_added", false, 5, {}, {u"k01", u"k03"}},
                      ChangeCase{"subkey_current_one_deleted", false, 5, {u"k08"}, {}},
                      ChangeCase{"subkey_later_ones_change", false, 5, {u"k20"}, {u"k21"}},
                      ChangeCase{"value_seen_one_deleted", true, 5, {u"k00", u"k04"}, {}},
                      ChangeCase{"value_current_one_deleted", true, 5, {u"k08"}, {}},
                      ChangeCase{"value_later_ones_change", true, 5, {u"k20"}, {u"k21"}}),
    testsupport::CaseName());

class RegistryCursorTest : public testsupport::StateDirTest {
protected:
    void TearDown() override { platform::registry::ClearTestHooks(); }
};

// Asking the same index again (a buffer that was too small) or jumping about gives the row at that
// index, as counting would.
TEST_F(RegistryCursorTest, RepeatedAndScatteredIndexesAnswerByPosition)
{
    Key base;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, kBase, KEY_ALL_ACCESS, base), ERROR_SUCCESS);
    for (const char16_t* name : {u"a", u"b", u"c", u"d"}) ASSERT_EQ(SetDword(base, name, 1), ERROR_SUCCESS);
    const DWORD order[] = {0, 1, 1, 3, 2, 2, 0, 3};
    const char16_t* expected[] = {u"a", u"b", u"b", u"d", u"c", u"c", u"a", u"d"};
    for (std::size_t i = 0; i < std::size(order); ++i) {
        char16_t name[4];
        DWORD chars = i % 2 == 0 ? 4 : 1;  // every other call first too small
        LSTATUS rc = RegEnumValueW(base, order[i], name, &chars, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_MORE_DATA) {
            chars = 4;
            rc = RegEnumValueW(base, order[i], name, &chars, nullptr, nullptr, nullptr, nullptr);
        }
        ASSERT_EQ(rc, ERROR_SUCCESS) << i;
        EXPECT_EQ(std::u16string(name, chars), expected[i]) << i;
    }
}

// The one-read forms give what a walk of the calls gives: sub-keys in name order, values in the order
// they were written, with their types and bytes; a sub-key that cannot be opened for reading is left
// out, as the walk's open of it fails.
TEST_F(RegistryCursorTest, OneReadOfSubKeysAndValuesMatchesTheWalk)
{
    Key base;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, kBase, KEY_ALL_ACCESS, base), ERROR_SUCCESS);
    for (const char16_t* name : {u"beta", u"Alpha", u"Hidden", u"empty"}) {
        Key child;
        ASSERT_EQ(Create(base, name, KEY_ALL_ACCESS, child), ERROR_SUCCESS);
        if (std::u16string(name) != u"empty") {
            ASSERT_EQ(SetDword(child, u"z", 1), ERROR_SUCCESS);
            ASSERT_EQ(SetString(child, u"A", name), ERROR_SUCCESS);
        }
    }
    platform::registry::DenyAccess(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Orvalis\\Cursor\\Hidden", KEY_QUERY_VALUE);
    std::vector<platform::registry::StoredKey> keys;
    ASSERT_EQ(platform::registry::ReadSubKeys(base, keys), ERROR_SUCCESS);
    std::vector<std::u16string> names;
    for (const auto& key : keys) names.push_back(key.name);
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Alpha", u"beta", u"empty"}));
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_TRUE(keys[2].values.empty());
    for (std::size_t i = 0; i < 2; ++i) {
        Key child;
        ASSERT_EQ(Open(base, keys[i].name.c_str(), KEY_READ, child), ERROR_SUCCESS);
        std::vector<platform::registry::StoredValue> values;
        ASSERT_EQ(platform::registry::ReadValues(child, values), ERROR_SUCCESS);
        ASSERT_EQ(values.size(), 2u);
        EXPECT_EQ(ValueNames(child), (std::vector<std::u16string>{values[0].name, values[1].name}));
        for (std::size_t v = 0; v < 2; ++v) {
            EXPECT_EQ(keys[i].values[v].name, values[v].name);
            auto raw = GetRaw(child, values[v].name.c_str());
            ASSERT_TRUE(raw.has_value());
            EXPECT_EQ(values[v].type, raw->type);
            EXPECT_EQ(values[v].data, raw->data);
            EXPECT_EQ(keys[i].values[v].data, raw->data);
        }
    }
}

// A file made before the value index existed: opened, it gains the index, and its values still
// enumerate in the order they were written.
TEST_F(RegistryCursorTest, OlderFilesGainTheValueIndexWhenOpened)
{
    {
        Key base;
        ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, kBase, KEY_ALL_ACCESS, base), ERROR_SUCCESS);
        for (const char16_t* name : {u"z", u"y", u"x"}) ASSERT_EQ(SetDword(base, name, 1), ERROR_SUCCESS);
    }
    const std::string file = m_state.Path() + "/registry.db";
    auto indexCount = [&] {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        sqlite3_busy_timeout(db, 10000);
        sqlite3_stmt* s = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master WHERE name = 'vals_order'", -1, &s, nullptr),
                  SQLITE_OK);
        const int count = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int(s, 0) : -1;
        sqlite3_finalize(s);
        sqlite3_close_v2(db);
        return count;
    };
    ASSERT_EQ(indexCount(), 1);
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        sqlite3_busy_timeout(db, 10000);
        EXPECT_EQ(sqlite3_exec(db, "DROP INDEX vals_order", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close_v2(db);
    }
    ASSERT_EQ(indexCount(), 0);
    // A new state generation: the registry reopens the file as an older build left it.
    { testsupport::TestStateDir other; }
    platform::SetStateDirectory(m_state.Path());
    Key base;
    ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, kBase, KEY_READ, base), ERROR_SUCCESS);
    EXPECT_EQ(ValueNames(base), (std::vector<std::u16string>{u"z", u"y", u"x"}));
    EXPECT_EQ(indexCount(), 1);
}

}  // namespace
