/*
 * Exercises the registry calls against a database file in a state directory that belongs to each
 * test: paths and names, raw values, enumeration, access rights, deletion, handles, user hives,
 * injected faults and batches. Most tests make one base key, change it through one handle or path
 * and read the result back through another, so that what is checked is the stored state. Denials
 * and write faults are set through hooks that the fixture clears after each test. One helper class
 * opens the same file directly through SQLite to plant rows in an older form.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/Registry.h"
#include "platform/RegistryBatch.h"
#include "platform/Sync.h"
#include "platform/System.h"
#include "platform/Text.h"
#include "tests/platform/RegistryTestSupport.h"
#include "tests/support/CaseName.h"
#include "tests/support/MarkNames.h"
#include "tests/support/TestStateDir.h"

using namespace regtest;

namespace {

const char16_t kBase[] = u"SOFTWARE\\Orvalis\\Test";

// Shared fixture: the parameterised suites below derive from it as well, so they get the same base
// key and the same clean-up.
class RegistryTest : public testsupport::StateDirTest {
protected:
    // Lifts denials and faults set by the test, so the next one starts with a registry that
    // refuses nothing by itself.
    void TearDown() override { platform::registry::ClearTestHooks(); }
    // The test's base key, created with full access.
    Key Base()
    {
        // The check is EXPECT and not ASSERT because ASSERT returns without a value, which a
        // function returning a Key cannot do. On failure the caller carries on with a key that
        // holds no handle.
        Key key;
        EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, kBase, KEY_ALL_ACCESS, key), ERROR_SUCCESS);
        return key;
    }
};

// ---------------------------------------------------------------------------------------------------
// Opening and creating.

TEST_F(RegistryTest, CreateMakesTheWholePathAndReportsWhetherItWasNew)
{
    // Nothing has made the base key yet, so the open has to fail first. The same Key object is
    // then reused for the create.
    Key key;
    EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, kBase, KEY_READ, key), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(static_cast<HKEY>(key), nullptr) << "a failed open leaves no handle";

    DWORD disposition = 0;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, kBase, KEY_ALL_ACCESS, key, &disposition), ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    // The missing parents were created on the way, not just the last component.
    EXPECT_TRUE(Exists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Orvalis"));

    // The second create finds the key there. The disposition has to change from new to existing,
    // which also shows that it is written on both outcomes.
    Key again;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, kBase, KEY_READ, again, &disposition), ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
    EXPECT_NE(static_cast<HKEY>(again), static_cast<HKEY>(key)) << "every open is a handle of its own";

    // Relative to an open key, and the key itself through an empty path.
    Key child;
    ASSERT_EQ(Create(key, u"Child", KEY_ALL_ACCESS, child), ERROR_SUCCESS);
    Key self;
    EXPECT_EQ(Open(key, nullptr, KEY_READ, self), ERROR_SUCCESS);
    EXPECT_EQ(SubKeys(self), std::vector<std::u16string>{u"Child"});
}

// A path relative to the base key and the one status that both Create and Open must give for it.
struct PathCase {
    const char* what;
    std::u16string path;
    LSTATUS expected;
    friend void PrintTo(const PathCase& c, std::ostream* os) { *os << c.what; }
};

class PathForms : public RegistryTest, public ::testing::WithParamInterface<PathCase> {};

// Create runs first, so a valid path exists by the time Open looks for it. For a malformed path
// Open must give the same error as Create, not ERROR_FILE_NOT_FOUND, so the form of the path is
// judged before any lookup.
TEST_P(PathForms, CreateAndOpenJudgeThePathAlike)
{
    const PathCase& c = GetParam();
    Key base = Base();
    Key created;
    EXPECT_EQ(Create(base, c.path.c_str(), KEY_ALL_ACCESS, created), c.expected);
    Key opened;
    EXPECT_EQ(Open(base, c.path.c_str(), KEY_READ, opened), c.expected);
    // This matters most for the long name further down: its first component "A" is valid, and
    // still it must not be left behind when the second is refused.
    if (c.expected != ERROR_SUCCESS) {
        EXPECT_TRUE(SubKeys(base).empty()) << "a refused path creates nothing";
    }
}

// The cases sit on both sides of each limit: 255 characters in a component pass and 256 fail, one
// trailing backslash is ignored and two count as an empty component. The length limit holds for
// each component, not just the first.
INSTANTIATE_TEST_SUITE_P(
    Registry, PathForms,
    ::testing::Values(PathCase{"two levels", u"A\\B", ERROR_SUCCESS},
                      PathCase{"one trailing backslash", u"A\\B\\", ERROR_SUCCESS},
                      PathCase{"leading backslash", u"\\A", ERROR_BAD_PATHNAME},
                      PathCase{"empty component", u"A\\\\B", ERROR_BAD_PATHNAME},
                      PathCase{"two trailing backslashes", u"A\\\\", ERROR_BAD_PATHNAME},
                      PathCase{"255 characters", std::u16string(255, u'k'), ERROR_SUCCESS},
                      PathCase{"256 characters", std::u16string(256, u'k'), ERROR_INVALID_PARAMETER},
                      PathCase{"long name further down", u"A\\" + std::u16string(256, u'k'), ERROR_INVALID_PARAMETER},
                      PathCase{"non-ASCII names", u"Drücker\\打印", ERROR_SUCCESS}),
    testsupport::CaseName());

// The umlaut shows that case folding goes beyond ASCII: "DRÜCKER" must find "Drücker". The name
// given at creation is the one enumerated later, whatever case later calls use.
TEST_F(RegistryTest, NamesAreCaseInsensitiveAndKeepTheirFirstCase)
{
    Key key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\Orvalis\\Drücker", KEY_ALL_ACCESS, key), ERROR_SUCCESS);
    Key upper;
    DWORD disposition = 0;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ORVALIS\\DRÜCKER", KEY_ALL_ACCESS, upper, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
    Key orvalis;
    ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, u"software\\orvalis", KEY_READ, orvalis), ERROR_SUCCESS);
    EXPECT_EQ(SubKeys(orvalis), std::vector<std::u16string>{u"Drücker"});

    // The two handles were opened under different spellings but stand for one key, so the second
    // write replaces the value of the first instead of adding another.
    ASSERT_EQ(SetDword(key, u"Port", 1), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(upper, u"PORT", 2), ERROR_SUCCESS);
    EXPECT_EQ(ValueNames(key), std::vector<std::u16string>{u"Port"}) << "one value, its first name kept";
    EXPECT_EQ(GetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Orvalis\\Drücker", u"port"), 2u);
    EXPECT_EQ(RegDeleteValueW(key, u"pOrT"), ERROR_SUCCESS);
    EXPECT_TRUE(ValueNames(key).empty());
}

// Names are arbitrary 16-bit units and need not be valid UTF-16. A store that converted them to
// UTF-8 and back could replace the lone surrogate, and the name would no longer match.
TEST_F(RegistryTest, NamesComeBackExactlyAsStored)
{
    Key base = Base();
    // A lone surrogate and a supplementary character must survive the store unchanged.
    const std::u16string lone = u"x\xD800y";
    // This character lies above U+FFFF, so it takes two units, a high and a low surrogate, which
    // must stay together and in order.
    const std::u16string pair = u"\U0001F5A8 printer";
    for (const std::u16string& name : {lone, pair}) {
        Key key;
        ASSERT_EQ(Create(base, name.c_str(), KEY_ALL_ACCESS, key), ERROR_SUCCESS);
        ASSERT_EQ(SetDword(base, name.c_str(), 1), ERROR_SUCCESS);
    }
    std::vector<std::u16string> keys = SubKeys(base);
    std::vector<std::u16string> values = ValueNames(base);
    EXPECT_EQ(values, (std::vector<std::u16string>{lone, pair}));
    ASSERT_EQ(keys.size(), 2u);
    // Values come back in the order written, so their list is compared exactly. For the keys
    // either order is accepted, as this test is only about the names surviving.
    EXPECT_TRUE((keys == std::vector<std::u16string>{lone, pair}) || (keys == std::vector<std::u16string>{pair, lone}));
}

// Names that begin with a byte-order mark are set, enumerated, queried and deleted as given, and the
// default value beside them stays as it is.
class MarkNames : public RegistryTest, public ::testing::WithParamInterface<testsupport::MarkNameCase> {};

// One name serves as value name, key name and class in turn, so each of the three ways it is
// stored is checked for the mark.
TEST_P(MarkNames, AreStoredExactlyAsGiven)
{
    const std::u16string& name = GetParam().name;
    Key base = Base();
    // The default value has the empty name. It is written first so that a name which lost its mark
    // and became empty would overwrite it, and the checks below would notice.
    ASSERT_EQ(SetString(base, nullptr, u"default"), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(base, name.c_str(), 7), ERROR_SUCCESS);
    {
        // Calls the API directly so that the class can be passed. The const_cast is there because
        // the class parameter is declared as a pointer to non-const text. The scope closes this
        // handle before the key is opened again by name.
        Key child;
        ASSERT_EQ(RegCreateKeyExW(base, name.c_str(), 0, const_cast<LPWSTR>(name.c_str()), 0, KEY_ALL_ACCESS, nullptr,
                                  child.Out(), nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(SetDword(child, u"inside", 1), ERROR_SUCCESS);
    }

    // The default value comes first because it was written first.
    EXPECT_EQ(ValueNames(base), (std::vector<std::u16string>{u"", name}));
    EXPECT_EQ(SubKeys(base), std::vector<std::u16string>{name});
    const auto value = GetRaw(base, name.c_str());
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->type, static_cast<DWORD>(REG_DWORD));
    const auto standard = GetRaw(base, nullptr);
    ASSERT_TRUE(standard.has_value());
    EXPECT_EQ(standard->type, static_cast<DWORD>(REG_SZ)) << "the default value is untouched";
    // sizeof counts the terminator: 8 units of 2 bytes make 16 bytes, which is the size a string
    // value should have in the store.
    EXPECT_EQ(standard->data.size(), sizeof(u"default"));

    Key child;
    ASSERT_EQ(Open(base, name.c_str(), KEY_READ, child), ERROR_SUCCESS);
    EXPECT_EQ(GetDword(base, name.c_str(), u"inside"), 1u);
    char16_t keyClass[16] = {};
    DWORD classChars = 16;
    // classChars goes in as the room in the buffer and comes back as the length without the
    // terminator, so it can be used to build the string below.
    ASSERT_EQ(RegQueryInfoKeyW(child, keyClass, &classChars, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(keyClass, classChars), name) << "the class too";

    // Deleting by the marked name must remove that value alone and leave the default one.
    EXPECT_EQ(RegDeleteValueW(base, name.c_str()), ERROR_SUCCESS);
    EXPECT_EQ(ValueNames(base), std::vector<std::u16string>{u""});
}

INSTANTIATE_TEST_SUITE_P(Registry, MarkNames, ::testing::ValuesIn(testsupport::MarkNameCases()),
                         testsupport::CaseName());

// The registry's database file opened beside the registry, writing rows as files of earlier builds
// hold them: names and classes as UTF-16 text, found through the folded name (UTF-16 big-endian bytes
// of the upper-cased name).
class OldFormatDatabase {
public:
    // Opened without the create flag, so a wrong path fails here instead of making an empty
    // database. The registry may hold the same file open, so the timeout lets a statement wait up
    // to 10 seconds for a lock.
    explicit OldFormatDatabase(const std::string& file)
    {
        EXPECT_EQ(sqlite3_open_v2(file.c_str(), &m_db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        sqlite3_busy_timeout(m_db, 10000);
    }
    ~OldFormatDatabase() { sqlite3_close_v2(m_db); }
    // The object owns the connection, and a copy would close it a second time.
    OldFormatDatabase(const OldFormatDatabase&) = delete;
    OldFormatDatabase& operator=(const OldFormatDatabase&) = delete;

    // The id of a key below HKEY_LOCAL_MACHINE (id 1); 0 when there is none.
    std::int64_t KeyId(std::u16string_view path)
    {
        // Walks down one component per turn. For "SOFTWARE\\Orvalis\\Test" that is three lookups,
        // each using the id just found as the parent of the next. An empty path returns 1, the
        // root itself.
        std::int64_t id = 1;
        while (!path.empty() && id != 0) {
            const std::size_t cut = path.find(u'\\');
            const std::u16string_view part = path.substr(0, cut);
            // In the last component there is no backslash: cut is npos, substr(0, npos) has taken
            // all that was left, and the empty rest ends the loop.
            path = cut == std::u16string_view::npos ? std::u16string_view() : path.substr(cut + 1);
            Statement s(m_db, "SELECT id FROM keys WHERE parent = ? AND folded = ?");
            sqlite3_bind_int64(s, 1, id);
            const std::string folded = Folded(part);
            sqlite3_bind_blob(s, 2, folded.data(), static_cast<int>(folded.size()), SQLITE_TRANSIENT);
            // A component that is not found sets the id to 0, which stops the loop, so a missing
            // parent cannot lead to a match further down.
            id = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
        }
        return id;
    }
    // The name and the class are bound as text, which is what makes this a row of the older form.
    // The folded name stays a blob, built just as KeyId builds it, because lookups go by that
    // column.
    void AddTextKey(std::int64_t parent, std::u16string_view name, std::u16string_view keyClass)
    {
        Statement s(m_db, "INSERT INTO keys(parent, name, folded, class, written) VALUES(?, ?, ?, ?, 1)");
        sqlite3_bind_int64(s, 1, parent);
        Text(s, 2, name);
        const std::string folded = Folded(name);
        sqlite3_bind_blob(s, 3, folded.data(), static_cast<int>(folded.size()), SQLITE_TRANSIENT);
        Text(s, 4, keyClass);
        EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
    }
    // The type is fixed at 4, which is REG_DWORD, and the data is the four bytes of the number as
    // they lie in memory.
    void AddTextValue(std::int64_t key, std::u16string_view name, DWORD value)
    {
        Statement s(m_db, "INSERT INTO vals(key, name, folded, type, data) VALUES(?, ?, ?, 4, ?)");
        sqlite3_bind_int64(s, 1, key);
        Text(s, 2, name);
        const std::string folded = Folded(name);
        sqlite3_bind_blob(s, 3, folded.data(), static_cast<int>(folded.size()), SQLITE_TRANSIENT);
        sqlite3_bind_blob(s, 4, &value, sizeof value, SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
    }

private:
    // Owns one prepared statement and finalizes it when the scope ends. In KeyId that happens once
    // per component, and in each method it comes before the connection can be closed.
    class Statement {
    public:
        Statement(sqlite3* db, const char* sql) { EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr), SQLITE_OK); }
        ~Statement() { sqlite3_finalize(m_stmt); }
        Statement(const Statement&) = delete;
        Statement& operator=(const Statement&) = delete;
        // Lets the object be passed straight to the sqlite3 calls, while ownership stays here.
        operator sqlite3_stmt*() const { return m_stmt; }

    private:
        sqlite3_stmt* m_stmt = nullptr;
    };
    static void Text(sqlite3_stmt* s, int index, std::u16string_view text)
    {
        // SQLite takes the length of UTF-16 text in bytes, hence twice the number of units.
        // SQLITE_TRANSIENT makes it copy the text, so the view need not outlive the call.
        sqlite3_bind_text16(s, index, text.data(), static_cast<int>(text.size() * 2), SQLITE_TRANSIENT);
    }
    // Builds the lookup form of a name: upper-cased, then two bytes per unit with the high byte
    // first. "Old" becomes "OLD" and then 00 4F 00 4C 00 44. SQLite compares blobs byte by byte,
    // so with this byte order they sort by unit value.
    static std::string Folded(std::u16string_view name)
    {
        std::string bytes;
        for (char16_t c : platform::ToUpper(name)) {
            bytes.push_back(static_cast<char>(c >> 8));
            bytes.push_back(static_cast<char>(c & 0xFF));
        }
        return bytes;
    }

    sqlite3* m_db = nullptr;
};

// Files written when names were stored as UTF-16 text read as before: the names of those rows, the
// class, and the values under them.
TEST_F(RegistryTest, NamesStoredAsTextInOlderFilesStillRead)
{
    {
        // One value is written in the normal way, so rows of both forms end up side by side under
        // the same key.
        Key base = Base();
        ASSERT_EQ(SetDword(base, u"new", 2), ERROR_SUCCESS);
    }
    std::int64_t baseId = 0;
    {
        // The scope closes this second connection before the registry reads the rows back.
        OldFormatDatabase db(m_state.Path() + "/registry.db");
        baseId = db.KeyId(u"SOFTWARE\\Orvalis\\Test");
        // An id of 0 would plant the rows under no key, and the reads below would then fail for
        // the wrong reason.
        ASSERT_NE(baseId, 0);
        db.AddTextKey(baseId, u"Old Key", u"Old Class");
        db.AddTextValue(baseId, u"Old Value", 5);
    }
    Key base;
    ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, kBase, KEY_READ, base), ERROR_SUCCESS);
    // The planted row was inserted last, so it enumerates after "new": rows of both forms share
    // one order.
    EXPECT_EQ(ValueNames(base), (std::vector<std::u16string>{u"new", u"Old Value"}));
    EXPECT_EQ(SubKeys(base), std::vector<std::u16string>{u"Old Key"});
    // The lower-case name, like "OLD KEY" below, can only match through the folded column, since
    // it differs from the stored text.
    EXPECT_EQ(GetDword(HKEY_LOCAL_MACHINE, kBase, u"old value"), 5u);
    Key child;
    ASSERT_EQ(Open(base, u"OLD KEY", KEY_READ, child), ERROR_SUCCESS);
    char16_t keyClass[16] = {};
    DWORD classChars = 16;
    ASSERT_EQ(RegQueryInfoKeyW(child, keyClass, &classChars, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(keyClass, classChars), u"Old Class");
}

// ---------------------------------------------------------------------------------------------------
// Values and the two-call size negotiation.

TEST_F(RegistryTest, QueryNegotiatesTheSizeInTwoCalls)
{
    Key base = Base();
    const std::u16string text = u"Office";  // 14 bytes with the terminator
    ASSERT_EQ(SetString(base, u"Printer", text), ERROR_SUCCESS);

    // With no buffer the call is a question about size and type. It succeeds and does not report
    // ERROR_MORE_DATA.
    DWORD type = REG_NONE;
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(base, u"Printer", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, 14u);

    // One byte short of the 14 needed. The 0xEE fill would show even a partial copy, and the size
    // and type must be reported in spite of the error, so the caller can allocate and ask again.
    std::vector<BYTE> small(13, 0xEE);
    size = 13;
    type = REG_NONE;
    EXPECT_EQ(RegQueryValueExW(base, u"Printer", nullptr, &type, small.data(), &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 14u);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(small, std::vector<BYTE>(13, 0xEE)) << "too small a buffer is left alone";

    // A buffer larger than needed: the size must drop from 40 to the 14 bytes really written, and
    // byte 14, the first one past the value, must keep its fill.
    std::vector<BYTE> room(40, 0xEE);
    size = 40;
    EXPECT_EQ(RegQueryValueExW(base, u"Printer", nullptr, &type, room.data(), &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 14u);
    EXPECT_EQ(std::memcmp(room.data(), text.c_str(), 14), 0);
    EXPECT_EQ(room[14], 0xEE) << "nothing is written past the value";

    EXPECT_EQ(RegQueryValueExW(base, u"Missing", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegQueryValueExW(base, u"Printer", nullptr, &type, nullptr, nullptr), ERROR_SUCCESS) << "type only";
    // A buffer without a size is refused, since the call could not know how much room there is.
    EXPECT_EQ(RegQueryValueExW(base, u"Printer", nullptr, &type, room.data(), nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryTest, ValuesAreRawBytesOfAnyType)
{
    Key base = Base();
    // A REG_SZ without its terminator comes back as stored; an empty value is empty, not missing.
    ASSERT_EQ(RegSetValueExW(base, u"bare", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"ab"), 4), ERROR_SUCCESS);
    // No data together with length 0 is a valid empty value, whereas the same null pointer with
    // length 4 is refused below.
    ASSERT_EQ(RegSetValueExW(base, u"empty", 0, REG_BINARY, nullptr, 0), ERROR_SUCCESS);
    // The type is stored as a plain number, so one that no constant names comes back unchanged, as
    // does a length that is not a multiple of two.
    ASSERT_EQ(RegSetValueExW(base, u"odd", 0, 0x12345, reinterpret_cast<const BYTE*>("xyz"), 3), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(base, u"bad", 0, REG_BINARY, nullptr, 4), ERROR_INVALID_PARAMETER);

    auto bare = GetRaw(base, u"bare");
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(bare->data.size(), 4u);
    auto empty = GetRaw(base, u"empty");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->type, REG_BINARY);
    EXPECT_TRUE(empty->data.empty());
    auto odd = GetRaw(base, u"odd");
    ASSERT_TRUE(odd.has_value());
    EXPECT_EQ(odd->type, 0x12345u);
    EXPECT_EQ(odd->data, (std::vector<BYTE>{'x', 'y', 'z'}));
    // The refused call must not leave a value behind, not even an empty one.
    EXPECT_FALSE(GetRaw(base, u"bad").has_value());
}

// Written through a null name, read and deleted through an empty one. The last delete goes back to
// null and must find nothing, which shows that both spellings mean the same single value.
TEST_F(RegistryTest, NullAndEmptyNameAreTheDefaultValue)
{
    Key base = Base();
    ASSERT_EQ(SetDword(base, nullptr, 5), ERROR_SUCCESS);
    EXPECT_EQ(GetDword(HKEY_LOCAL_MACHINE, kBase, u""), 5u);
    EXPECT_EQ(ValueNames(base), std::vector<std::u16string>{u""});
    EXPECT_EQ(RegDeleteValueW(base, u""), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueW(base, nullptr), ERROR_FILE_NOT_FOUND);
}

// Sits on both sides of the limit. The listing at the end holds just the longer allowed name, so
// the refused one was neither stored nor cut to fit.
TEST_F(RegistryTest, ValueNamesUpTo16383Characters)
{
    Key base = Base();
    const std::u16string longest(16383, u'v');
    const std::u16string tooLong(16384, u'v');
    EXPECT_EQ(SetDword(base, longest.c_str(), 1), ERROR_SUCCESS);
    EXPECT_EQ(SetDword(base, tooLong.c_str(), 1), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(ValueNames(base), std::vector<std::u16string>{longest});
}

// ---------------------------------------------------------------------------------------------------
// Enumeration and key information.

TEST_F(RegistryTest, SubKeysEnumerateInNameOrderValuesInOrderOfCreation)
{
    Key base = Base();
    // Created out of order on purpose. "Ärger" is expected last because Ä (U+00C4) lies above the
    // basic Latin letters in code order, where a dictionary would put it next to "Alpha".
    for (const char16_t* name : {u"beta", u"Alpha", u"gamma", u"Ärger"}) {
        Key child;
        ASSERT_EQ(Create(base, name, KEY_READ, child), ERROR_SUCCESS);
    }
    for (const char16_t* name : {u"zeta", u"Eta", u"theta"}) ASSERT_EQ(SetDword(base, name, 1), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(base, u"ZETA", 2), ERROR_SUCCESS);  // rewriting keeps the place

    EXPECT_EQ(SubKeys(base), (std::vector<std::u16string>{u"Alpha", u"beta", u"gamma", u"Ärger"}));
    EXPECT_EQ(ValueNames(base), (std::vector<std::u16string>{u"zeta", u"Eta", u"theta"}));

    // Four keys occupy indexes 0 to 3 and three values 0 to 2, so 4 and 3 are the first indexes
    // past each end.
    char16_t name[8];
    DWORD chars = 8;
    EXPECT_EQ(RegEnumKeyExW(base, 4, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    DWORD valueChars = 8;
    EXPECT_EQ(RegEnumValueW(base, 3, name, &valueChars, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
}

TEST_F(RegistryTest, EnumerationBuffersThatAreTooSmall)
{
    Key base = Base();
    Key child;
    ASSERT_EQ(Create(base, u"Printers", KEY_READ, child), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(base, u"Data", 0, REG_BINARY, reinterpret_cast<const BYTE*>("123456"), 6), ERROR_SUCCESS);

    char16_t name[16] = {};
    DWORD chars = 8;  // "Printers" needs 9 with its NUL
    EXPECT_EQ(RegEnumKeyExW(base, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    // The count is room on the way in and length on the way out, so it has to be set before each
    // call.
    chars = 9;
    EXPECT_EQ(RegEnumKeyExW(base, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(chars, 8u) << "the length without the NUL";
    EXPECT_EQ(std::u16string(name), u"Printers");

    // Here the name fits and the data does not, 4 bytes of room for 6. The call fails as a whole
    // but still reports the size needed and the type.
    BYTE data[4];
    DWORD size = sizeof data;
    DWORD type = 0;
    chars = 16;
    EXPECT_EQ(RegEnumValueW(base, 0, name, &chars, nullptr, &type, data, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(type, REG_BINARY);
    // With a null data pointer the size is only asked for, so a size of 0 on the way in is no
    // error. The name is still delivered by the same call.
    size = 0;
    chars = 16;
    EXPECT_EQ(RegEnumValueW(base, 0, name, &chars, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(std::u16string(name, chars), u"Data");
}

TEST_F(RegistryTest, QueryInfoCountsAndLongestNames)
{
    Key base = Base();
    for (const char16_t* name : {u"a", u"longest-key", u"mid"}) {
        Key child;
        ASSERT_EQ(RegCreateKeyExW(base, name, 0, const_cast<LPWSTR>(u"Class"), 0, KEY_READ, nullptr, child.Out(),
                                  nullptr),
                  ERROR_SUCCESS);
    }
    ASSERT_EQ(SetDword(base, u"v", 1), ERROR_SUCCESS);
    ASSERT_EQ(SetString(base, u"longer-value-name", u"0123456789"), ERROR_SUCCESS);

    // The expected numbers follow from the names above: "longest-key" has 11 characters, "Class" 5
    // and "longer-value-name" 17. Name and class lengths count characters without the terminator.
    // The largest value counts bytes with it: 10 digits and a NUL are 11 units, or 22 bytes.
    DWORD subKeys = 0, maxSubKey = 0, maxClass = 0, values = 0, maxValueName = 0, maxValue = 0;
    FILETIME written{};
    ASSERT_EQ(RegQueryInfoKeyW(base, nullptr, nullptr, nullptr, &subKeys, &maxSubKey, &maxClass, &values, &maxValueName,
                               &maxValue, nullptr, &written),
              ERROR_SUCCESS);
    EXPECT_EQ(subKeys, 3u);
    EXPECT_EQ(maxSubKey, 11u);
    EXPECT_EQ(maxClass, 5u);
    EXPECT_EQ(values, 2u);
    EXPECT_EQ(maxValueName, 17u);
    EXPECT_EQ(maxValue, 22u);
    // A FILETIME counts 100-nanosecond steps from 1601, so for a present-day time the high half
    // cannot be zero. A zero there would mean the time was not filled in.
    EXPECT_NE(written.dwHighDateTime, 0u);

    char16_t keyClass[8];
    DWORD classChars = 8;
    Key child;
    ASSERT_EQ(Open(base, u"mid", KEY_READ, child), ERROR_SUCCESS);
    // subKeys and values still hold 3 and 2 from the call before, so the zeros below prove that
    // they were written.
    ASSERT_EQ(RegQueryInfoKeyW(child, keyClass, &classChars, nullptr, &subKeys, nullptr, nullptr, &values, nullptr,
                               nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(keyClass), u"Class");
    EXPECT_EQ(subKeys, 0u);
    EXPECT_EQ(values, 0u);
}

// ---------------------------------------------------------------------------------------------------
// Access.

enum class Op { Query, Set, DeleteValue, EnumKeys, EnumValues, CreateSubKey, Notify, Info };

// A handle opened with just `access` tries one operation. The open itself is expected to succeed
// in all cases, and the refusal, if there is one, comes from the operation.
struct AccessCase {
    const char* what;
    REGSAM access;
    Op op;
    LSTATUS expected;
    friend void PrintTo(const AccessCase& c, std::ostream* os) { *os << c.what; }
};

// Makes one small valid call for each operation and returns its status unchecked, so callers can
// expect success, a refusal or a bad handle. Query and DeleteValue count on a value "v". Set and
// CreateSubKey use other names, "w" and "new", so a write that should have been refused would show
// up in a listing.
LSTATUS RunOp(Op op, HKEY key)
{
    char16_t name[64];
    DWORD chars = 64;
    DWORD size = 0;
    switch (op) {
    case Op::Query: return RegQueryValueExW(key, u"v", nullptr, nullptr, nullptr, &size);
    case Op::Set: return SetDword(key, u"w", 2);
    case Op::DeleteValue: return RegDeleteValueW(key, u"v");
    case Op::EnumKeys: return RegEnumKeyExW(key, 0, name, &chars, nullptr, nullptr, nullptr, nullptr);
    case Op::EnumValues: return RegEnumValueW(key, 0, name, &chars, nullptr, nullptr, nullptr, nullptr);
    case Op::CreateSubKey: {
        Key child;
        return Create(key, u"new", KEY_READ, child);
    }
    case Op::Notify: {
        // A live event is needed, because a missing or closed one gives an error of its own and
        // would hide the one about the key.
        HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        const LSTATUS rc = RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE);
        CloseHandle(event);
        return rc;
    }
    case Op::Info: return RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                           nullptr, nullptr, nullptr, nullptr);
    }
    // Reached only by a number outside the enumeration, as each listed operation returns from the
    // switch.
    return ERROR_INVALID_FUNCTION;
}

class AccessMasks : public RegistryTest, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(AccessMasks, EachCallNeedsItsRight)
{
    const AccessCase& c = GetParam();
    {
        // The scope closes the handles with full rights, so the operation below runs on a key
        // opened with exactly the access under test.
        Key base = Base();
        Key child;
        ASSERT_EQ(Create(base, u"child", KEY_READ, child), ERROR_SUCCESS);
        ASSERT_EQ(SetDword(base, u"v", 1), ERROR_SUCCESS);
    }
    Key key;
    ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, kBase, c.access, key), ERROR_SUCCESS);
    EXPECT_EQ(RunOp(c.op, key), c.expected);
    // Looks again through a separate handle with read access, since the one under test may not be
    // allowed to enumerate.
    if (c.expected == ERROR_ACCESS_DENIED) {
        Key full;
        ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, kBase, KEY_READ, full), ERROR_SUCCESS);
        EXPECT_EQ(SubKeys(full), std::vector<std::u16string>{u"child"}) << "a refused call changed nothing";
        EXPECT_EQ(ValueNames(full), std::vector<std::u16string>{u"v"});
    }
}

// KEY_READ combines query, enumerate and notify, and KEY_WRITE combines set and create sub-key, so
// the single-right cases show which part a call needs. Info needs query, and enumerate alone is
// not enough. A handle with no rights can be opened but not used for a query.
INSTANTIATE_TEST_SUITE_P(
    Registry, AccessMasks,
    ::testing::Values(AccessCase{"query with read", KEY_READ, Op::Query, ERROR_SUCCESS},
                      AccessCase{"query with write", KEY_WRITE, Op::Query, ERROR_ACCESS_DENIED},
                      AccessCase{"set with write", KEY_WRITE, Op::Set, ERROR_SUCCESS},
                      AccessCase{"set with read", KEY_READ, Op::Set, ERROR_ACCESS_DENIED},
                      AccessCase{"delete value with read", KEY_READ, Op::DeleteValue, ERROR_ACCESS_DENIED},
                      AccessCase{"delete value with set", KEY_SET_VALUE, Op::DeleteValue, ERROR_SUCCESS},
                      AccessCase{"enumerate keys with query only", KEY_QUERY_VALUE, Op::EnumKeys, ERROR_ACCESS_DENIED},
                      AccessCase{"enumerate keys with read", KEY_READ, Op::EnumKeys, ERROR_SUCCESS},
                      AccessCase{"enumerate values with enumerate only", KEY_ENUMERATE_SUB_KEYS, Op::EnumValues,
                                 ERROR_ACCESS_DENIED},
                      AccessCase{"create with read", KEY_READ, Op::CreateSubKey, ERROR_ACCESS_DENIED},
                      AccessCase{"create with write", KEY_WRITE, Op::CreateSubKey, ERROR_SUCCESS},
                      AccessCase{"notify with write", KEY_WRITE, Op::Notify, ERROR_ACCESS_DENIED},
                      AccessCase{"notify with read", KEY_READ, Op::Notify, ERROR_SUCCESS},
                      AccessCase{"info with enumerate only", KEY_ENUMERATE_SUB_KEYS, Op::Info, ERROR_ACCESS_DENIED},
                      AccessCase{"generic read queries", 0x80000000u, Op::Query, ERROR_SUCCESS},
                      AccessCase{"no rights at all", 0, Op::Query, ERROR_ACCESS_DENIED}),
    testsupport::CaseName());

// The denial is placed on Orvalis, in another case than the keys were created with, and the opens
// go to that key's child and grandchild. Both must be refused, so a denial reaches down the path
// and ignores case.
TEST_F(RegistryTest, DeniedAccessRefusesTheOpenAtAndBelowThePath)
{
    Key base = Base();
    Key below;
    ASSERT_EQ(Create(base, u"Below", KEY_ALL_ACCESS, below), ERROR_SUCCESS);
    // Only the set right is denied. An open fails when it asks for that right, as KEY_ALL_ACCESS
    // and KEY_WRITE do, and KEY_READ still passes.
    platform::registry::DenyAccess(HKEY_LOCAL_MACHINE, u"software\\orvalis", KEY_SET_VALUE);

    Key key;
    EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, kBase, KEY_ALL_ACCESS, key), ERROR_ACCESS_DENIED);
    EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Orvalis\\Test\\Below", KEY_WRITE, key), ERROR_ACCESS_DENIED);
    EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, kBase, KEY_WRITE, key), ERROR_ACCESS_DENIED);
    EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, kBase, KEY_READ, key), ERROR_SUCCESS);
    EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, u"SOFTWARE", KEY_ALL_ACCESS, key), ERROR_SUCCESS) << "above is untouched";
    // The right to set was settled when this handle was opened, before the denial, and is not
    // judged again at the write.
    EXPECT_EQ(SetDword(base, u"v", 1), ERROR_SUCCESS) << "handles opened before keep their rights";

    platform::registry::ClearTestHooks();
    EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, kBase, KEY_ALL_ACCESS, key), ERROR_SUCCESS);
}

TEST_F(RegistryTest, DeniedCreationMakesNoKey)
{
    Key base = Base();
    platform::registry::DenyAccess(HKEY_LOCAL_MACHINE, kBase, KEY_CREATE_SUB_KEY);
    Key key;
    // The create asks only for KEY_READ on the new key and is still refused, because making a key
    // needs the create right on its parent. Neither "A" nor "B" may be left behind.
    EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Orvalis\\Test\\A\\B", KEY_READ, key), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(SubKeys(base).empty());
    // Unlike setting a value, creating below a handle opened before the denial is refused too.
    EXPECT_EQ(Create(base, u"A", KEY_READ, key), ERROR_ACCESS_DENIED) << "through an open handle as well";

    // A denial on the predefined key itself narrows what the predefined handle may do.
    platform::registry::DenyAccess(HKEY_CURRENT_USER, u"", KEY_SET_VALUE);
    // A predefined handle is never opened by the caller, so the denial must take effect at its
    // use. The same write under the other root shows that the denial stays with its own key.
    EXPECT_EQ(SetDword(HKEY_CURRENT_USER, u"v", 1), ERROR_ACCESS_DENIED);
    EXPECT_EQ(SetDword(HKEY_LOCAL_MACHINE, u"v", 1), ERROR_SUCCESS);
}

// ---------------------------------------------------------------------------------------------------
// Deletion.

TEST_F(RegistryTest, DeleteKeyRefusesAKeyWithSubKeys)
{
    Key base = Base();
    Key child;
    ASSERT_EQ(Create(base, u"Parent\\Child", KEY_ALL_ACCESS, child), ERROR_SUCCESS);
    // A key that still has sub-keys is reported as ERROR_ACCESS_DENIED, although the handle has
    // full rights. The tree has to be taken down from the bottom, as the next deletes do.
    EXPECT_EQ(RegDeleteKeyW(base, u"Parent"), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(Exists(base, u"Parent\\Child"));
    // Deletes by a path of two levels in another case, while a handle to the child is still open.
    // An open handle does not hold the key back.
    EXPECT_EQ(RegDeleteKeyW(base, u"parent\\child"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(base, u"Parent"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(base, u"Parent"), ERROR_FILE_NOT_FOUND);
    // A null name is a bad argument, while the empty name in the next call stands for the root
    // itself and is denied.
    EXPECT_EQ(RegDeleteKeyW(base, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u""), ERROR_ACCESS_DENIED) << "a root stays";
}

TEST_F(RegistryTest, DeleteTreeTakesEverythingBelow)
{
    Key base = Base();
    {
        // Two branches, one of them two levels deep with a value in it, so the delete must follow
        // both depth and breadth.
        Key deep;
        ASSERT_EQ(Create(base, u"T\\A\\B", KEY_ALL_ACCESS, deep), ERROR_SUCCESS);
        ASSERT_EQ(SetDword(deep, u"v", 1), ERROR_SUCCESS);
        Key side;
        ASSERT_EQ(Create(base, u"T\\C", KEY_ALL_ACCESS, side), ERROR_SUCCESS);
    }
    EXPECT_EQ(RegDeleteTreeW(base, u"T"), ERROR_SUCCESS);
    EXPECT_FALSE(Exists(base, u"T"));
    EXPECT_EQ(RegDeleteTreeW(base, u"T"), ERROR_FILE_NOT_FOUND);

    // A null sub-key empties the key and keeps it.
    Key sub;
    ASSERT_EQ(Create(base, u"X\\Y", KEY_ALL_ACCESS, sub), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(base, u"v", 1), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteTreeW(base, nullptr), ERROR_SUCCESS);
    EXPECT_TRUE(SubKeys(base).empty());
    EXPECT_TRUE(ValueNames(base).empty());
    EXPECT_TRUE(Exists(HKEY_LOCAL_MACHINE, kBase));
    // A predefined key cannot be emptied in this way, though an ordinary key can, as the call with
    // the null sub-key above shows.
    EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u""), ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryTest, HandleOfADeletedKeyReportsKeyDeleted)
{
    // The handle is kept open while its key is deleted through the parent, and each later use must
    // say that the key is gone, not that the handle is bad.
    Key base = Base();
    Key doomed;
    ASSERT_EQ(Create(base, u"Doomed", KEY_ALL_ACCESS, doomed), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteTreeW(base, u"Doomed"), ERROR_SUCCESS);
    EXPECT_EQ(SetDword(doomed, u"v", 1), ERROR_KEY_DELETED);
    EXPECT_EQ(RunOp(Op::Query, doomed), ERROR_KEY_DELETED);
    EXPECT_EQ(RunOp(Op::EnumKeys, doomed), ERROR_KEY_DELETED);
    Key child;
    EXPECT_EQ(Create(doomed, u"child", KEY_READ, child), ERROR_KEY_DELETED);

    // A key of the same name made again is another key.
    Key again;
    // The old handle stands for the key it opened and not for the path, so it must not come alive
    // again on the new key.
    ASSERT_EQ(Create(base, u"Doomed", KEY_ALL_ACCESS, again), ERROR_SUCCESS);
    EXPECT_EQ(SetDword(doomed, u"v", 1), ERROR_KEY_DELETED);
    // Release gives the handle up, so the wrapper will not close it again after this explicit
    // close.
    EXPECT_EQ(RegCloseKey(doomed.Release()), ERROR_SUCCESS) << "closing still works";
}

// The denial is on a key inside the tree and not on its top. One key that may not be deleted stops
// the whole operation, and nothing is removed.
TEST_F(RegistryTest, DeletingNeedsNoDenialOfDeleteInTheTree)
{
    Key base = Base();
    Key deep;
    ASSERT_EQ(Create(base, u"T\\Locked", KEY_ALL_ACCESS, deep), ERROR_SUCCESS);
    platform::registry::DenyAccess(base, u"T\\Locked", DELETE);
    EXPECT_EQ(RegDeleteTreeW(base, u"T"), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(Exists(base, u"T\\Locked"));
}

// ---------------------------------------------------------------------------------------------------
// Handles.

TEST_F(RegistryTest, BadHandlesAreRefusedWithoutHarm)
{
    Key base = Base();
    Key opened;
    ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, kBase, KEY_ALL_ACCESS, opened), ERROR_SUCCESS);
    // Taken out of the wrapper and closed by hand, which leaves a number that was once a valid
    // handle. Without Release the wrapper would still hold it.
    HKEY const closed = opened.Release();
    ASSERT_EQ(RegCloseKey(closed), ERROR_SUCCESS);
    HKEY const bogus = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x7777));
    // Three ways to be wrong: null, a handle already closed, and a number that was made up here.
    // All must give the same error from each call, before names or rights are looked at.
    for (HKEY bad : {static_cast<HKEY>(nullptr), closed, bogus}) {
        for (Op op : {Op::Query, Op::Set, Op::DeleteValue, Op::EnumKeys, Op::EnumValues, Op::CreateSubKey,
                      Op::Notify, Op::Info}) {
            EXPECT_EQ(RunOp(op, bad), ERROR_INVALID_HANDLE) << static_cast<int>(op);
        }
        Key key;
        EXPECT_EQ(Open(bad, u"x", KEY_READ, key), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegDeleteTreeW(bad, u"x"), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegDeleteKeyW(bad, u"x"), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegFlushKey(bad), ERROR_INVALID_HANDLE);
        // For the closed handle this is a second close, which must be reported and must not touch
        // any other handle.
        EXPECT_EQ(RegCloseKey(bad), ERROR_INVALID_HANDLE);
    }
    // Closing a predefined key succeeds but has no effect, as the write through it right after
    // shows.
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS) << "predefined keys stay open";
    EXPECT_EQ(SetDword(HKEY_LOCAL_MACHINE, u"still", 1), ERROR_SUCCESS);
    EXPECT_EQ(RegFlushKey(base), ERROR_SUCCESS);
}

// If a number were given out again, code still holding the closed handle would silently reach
// someone else's key. Fifty opens of the same key must therefore all differ from the first handle.
TEST_F(RegistryTest, HandlesNeverComeBack)
{
    Key first;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, kBase, KEY_READ, first), ERROR_SUCCESS);
    const HKEY old = first;
    first.Close();
    for (int i = 0; i < 50; ++i) {
        Key next;
        ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, kBase, KEY_READ, next), ERROR_SUCCESS);
        EXPECT_NE(static_cast<HKEY>(next), old);
    }
}

// Each thread writes 40 values to its own key and, between the writes, opens and lists the parent
// they share, so reads and writes from different threads overlap.
TEST_F(RegistryTest, ThreadsShareTheRegistry)
{
    constexpr int kThreads = 4;
    constexpr DWORD kValues = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            const std::u16string path = std::u16string(kBase) + u"\\T" + platform::W(std::to_string(t));
            Key key;
            // Inside the lambda a failed ASSERT leaves only this thread's function. The test goes
            // on, and the counts checked after the join show what is missing.
            ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, path.c_str(), KEY_ALL_ACCESS, key), ERROR_SUCCESS);
            for (DWORD i = 0; i < kValues; ++i) {
                const std::u16string name = u"v" + platform::W(std::to_string(i));
                ASSERT_EQ(SetDword(key, name.c_str(), i), ERROR_SUCCESS);
                Key parent;
                ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, kBase, KEY_READ, parent), ERROR_SUCCESS);
                // This thread's own key was created before the loop, so the parent has at least
                // one sub-key whatever the other threads have done.
                EXPECT_FALSE(SubKeys(parent).empty());
            }
        });
    }
    // All writers must be finished before the counts are taken.
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        const std::u16string path = std::u16string(kBase) + u"\\T" + platform::W(std::to_string(t));
        Key key;
        ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, path.c_str(), KEY_READ, key), ERROR_SUCCESS);
        EXPECT_EQ(ValueNames(key).size(), kValues);
    }
}

// ---------------------------------------------------------------------------------------------------
// The current user's hive.

TEST_F(RegistryTest, CurrentUserIsTheCallersHiveUnderUsers)
{
    // Kept so that the process can be put back to it at the end, and to find the same data under
    // HKEY_USERS.
    const std::u16string own = platform::registry::CurrentUserHive();
    ASSERT_FALSE(own.empty());
    Key mine;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, kBase, KEY_ALL_ACCESS, mine), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(mine, u"who", 1), ERROR_SUCCESS);

    // The override is set in a second thread, so it cannot change what HKEY_CURRENT_USER means in
    // the main one. The same path is then missing, because it leads into another user's hive.
    std::thread other([] {
        platform::registry::SetThreadUserHive(u"S-1-5-21-7-7-7-1001");
        EXPECT_EQ(platform::registry::CurrentUserHive(), u"S-1-5-21-7-7-7-1001");
        EXPECT_FALSE(GetDword(HKEY_CURRENT_USER, kBase, u"who").has_value()) << "another user's hive";
        Key theirs;
        EXPECT_EQ(Create(HKEY_CURRENT_USER, kBase, KEY_ALL_ACCESS, theirs), ERROR_SUCCESS);
        EXPECT_EQ(SetDword(theirs, u"who", 2), ERROR_SUCCESS);
        // An empty name removes the thread's override, and the thread falls back to the hive of
        // the process, where the value is 1.
        platform::registry::SetThreadUserHive(u"");
        EXPECT_EQ(GetDword(HKEY_CURRENT_USER, kBase, u"who"), 1u) << "the override is gone";
    });
    other.join();

    EXPECT_EQ(GetDword(HKEY_CURRENT_USER, kBase, u"who"), 1u);
    // HKEY_USERS shows both hives side by side under their names, so each value can be found
    // without switching user: 2 in the other hive, 1 in the own one.
    const std::u16string theirs = u"S-1-5-21-7-7-7-1001\\" + std::u16string(kBase);
    EXPECT_EQ(GetDword(HKEY_USERS, theirs.c_str(), u"who"), 2u);
    const std::u16string ours = own + u"\\" + kBase;
    EXPECT_EQ(GetDword(HKEY_USERS, ours.c_str(), u"who"), 1u);

    platform::registry::SetProcessUserHive(u"S-1-5-21-7-7-7-1002");
    EXPECT_FALSE(GetDword(HKEY_CURRENT_USER, kBase, u"who").has_value());
    // Puts the original hive back, since this setting holds for the whole process and would
    // otherwise carry over to later tests.
    platform::registry::SetProcessUserHive(own);
    EXPECT_EQ(GetDword(HKEY_CURRENT_USER, kBase, u"who"), 1u);
}

// The key is made through one root and found through the other, so both names lead to the same
// stored key.
TEST_F(RegistryTest, ClassesRootIsTheMachinesClasses)
{
    Key key;
    ASSERT_EQ(Create(HKEY_CLASSES_ROOT, u".orv", KEY_ALL_ACCESS, key), ERROR_SUCCESS);
    EXPECT_TRUE(Exists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\.orv"));
}

// ---------------------------------------------------------------------------------------------------
// Faults and persistence.

struct FaultCase {
    const char* what;
    unsigned nth;  // which of the three writes fails
    friend void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.what; }
};

class FailedWrites : public RegistryTest, public ::testing::WithParamInterface<FaultCase> {};

// Three writes in a row, one of which fails: that one changes nothing, the others all land.
TEST_P(FailedWrites, TheFailedWriteChangesNothing)
{
    const FaultCase& c = GetParam();
    Key base = Base();
    ASSERT_EQ(SetDword(base, u"keep", 1), ERROR_SUCCESS);
    Key victim;
    ASSERT_EQ(Create(base, u"Victim\\Inner", KEY_ALL_ACCESS, victim), ERROR_SUCCESS);
    // Armed only after the set-up is done, so the count starts with the three writes below.
    platform::registry::FailNthWrite(c.nth, ERROR_CANTWRITE);

    Key made;
    // A braced initializer list is evaluated from left to right, so the calls run in this order
    // and the first is write number 1. Each call counts as one write, even where it makes two keys
    // or deletes two.
    const LSTATUS writes[3] = {SetDword(base, u"keep", 2), Create(base, u"New\\Deeper", KEY_ALL_ACCESS, made),
                               RegDeleteTreeW(base, u"Victim")};
    // Index i is write i + 1. With nth 2, only writes[1], the create, must fail.
    for (unsigned i = 0; i < 3; ++i) EXPECT_EQ(writes[i], i + 1 == c.nth ? ERROR_CANTWRITE : ERROR_SUCCESS) << i;

    // "keep" starts at 1 and the first write sets it to 2, so the old number survives only when
    // that write is the one that fails.
    EXPECT_EQ(GetDword(HKEY_LOCAL_MACHINE, kBase, u"keep"), c.nth == 1 ? 1u : 2u);
    EXPECT_EQ(Exists(base, u"New"), c.nth != 2) << "no half-made path";
    EXPECT_EQ(Exists(base, u"Victim\\Inner"), c.nth == 3) << "no half-deleted tree";
}

INSTANTIATE_TEST_SUITE_P(Registry, FailedWrites,
                         ::testing::Values(FaultCase{"set value", 1}, FaultCase{"create path", 2},
                                           FaultCase{"delete tree", 3}),
                         testsupport::CaseName());

// The fault counts writes that would change the store. Listing keys, and a create that finds its
// key already there, must leave it armed for the real write that follows.
TEST_F(RegistryTest, ReadsAndRefusedCallsAreNoWrites)
{
    Key base = Base();
    platform::registry::FailNthWrite(1, ERROR_DISK_FULL);
    EXPECT_TRUE(SubKeys(base).empty());
    EXPECT_EQ(SetDword(base, nullptr, 1), ERROR_DISK_FULL) << "reads did not use up the fault";
    EXPECT_EQ(SetDword(base, nullptr, 1), ERROR_SUCCESS) << "a fault fires once";
    // Without a second argument the fault reports ERROR_CANTWRITE, as the last write here shows.
    platform::registry::FailNthWrite(1);
    Key existing;
    EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, kBase, KEY_READ, existing), ERROR_SUCCESS) << "opening is no write";
    EXPECT_EQ(SetDword(base, nullptr, 1), ERROR_CANTWRITE);
}

TEST_F(RegistryTest, BatchAppliesAllOrNothing)
{
    {
        Key base = Base();
        ASSERT_EQ(SetDword(base, u"old", 1), ERROR_SUCCESS);
    }
    platform::registry::Batch batch;
    batch.SetValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Orvalis\\Test\\New", u"v", REG_DWORD, {7, 0, 0, 0});
    batch.DeleteValue(HKEY_LOCAL_MACHINE, kBase, u"old");
    // Deleting a tree that does not exist is no failure in a batch, unlike the direct call, so the
    // batch gets as far as the next step.
    batch.DeleteTree(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Orvalis\\Missing");
    // The leading backslash makes this path malformed. It comes last, so there are valid steps
    // before it that must be undone or never stored.
    batch.SetValue(HKEY_LOCAL_MACHINE, u"\\bad", u"v", REG_DWORD, {1, 0, 0, 0});
    std::size_t failed = 0;
    EXPECT_EQ(batch.Apply(&failed), ERROR_BAD_PATHNAME);
    // The index counts from 0, so 3 is the fourth step, the one with the bad path.
    EXPECT_EQ(failed, 3u);
    EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Orvalis\\Test\\New"));
    EXPECT_EQ(GetDword(HKEY_LOCAL_MACHINE, kBase, u"old"), 1u);

    platform::registry::Batch good;
    good.SetValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Orvalis\\Test\\New", u"v", REG_DWORD, {7, 0, 0, 0});
    good.DeleteValue(HKEY_LOCAL_MACHINE, kBase, u"old");
    good.DeleteValue(HKEY_LOCAL_MACHINE, kBase, u"never there");
    // The whole batch counts as one write, so a single fault stops all of its steps.
    platform::registry::FailNthWrite(1);
    EXPECT_EQ(good.Apply(), ERROR_CANTWRITE);
    EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Orvalis\\Test\\New"));
    // A failed Apply leaves the steps in the batch, so the same object can be applied again.
    // Deleting the value that was never there does not stop it.
    EXPECT_EQ(good.Apply(), ERROR_SUCCESS);
    EXPECT_EQ(GetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Orvalis\\Test\\New", u"v"), 7u);
    EXPECT_FALSE(GetDword(HKEY_LOCAL_MACHINE, kBase, u"old").has_value());
}

TEST_F(RegistryTest, ValuesLiveInTheStateDirectory)
{
    {
        Key base = Base();
        ASSERT_EQ(SetDword(base, u"v", 42), ERROR_SUCCESS);
    }
    // Opened before the switch, to see what becomes of a handle whose registry is no longer the
    // current one.
    Key stale;
    ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, kBase, KEY_READ, stale), ERROR_SUCCESS);
    {
        // While this object lives, its directory is the current one, and the registry in it starts
        // without the key.
        testsupport::TestStateDir other;
        EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, kBase)) << "another state directory, another registry";
        EXPECT_EQ(RunOp(Op::Query, stale), ERROR_KEY_DELETED) << "a handle stays with its registry";
    }
    // The first directory has to be made current again by hand. The value can then only come from
    // the file written at the start.
    platform::SetStateDirectory(m_state.Path());
    EXPECT_EQ(GetDword(HKEY_LOCAL_MACHINE, kBase, u"v"), 42u) << "reopened from its file";
}

}  // namespace
