/*
 * Checks how registry files are read and written, first as text alone and then through the
 * registry. Tables of cases feed ParseKeyName and ParseRegFile and compare the entries, line
 * numbers and messages that come back. RegFileWriter is held against an exact expected text, and
 * its output is parsed again to see that nothing is lost. The last group chains the steps: text is
 * parsed, applied with Import, read back with Export and compared.
 */
#include "tools/regtool/RegFile.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "platform/Registry.h"
#include "platform/Text.h"
#include "tests/support/CaseName.h"
#include "tests/support/TestStateDir.h"
#include "tools/regtool/RegTransfer.h"

using namespace regtool;
using namespace std::string_literals;

namespace {

const std::string kHeader = "Windows Registry Editor Version 5.00\r\n\r\n";

// The length comes from the view, so data with zero bytes must be passed as an s-literal:
// "\x1f\0\0\0"s gives four bytes, while the plain literal would end at its first zero and give
// one.
std::vector<BYTE> Bytes(std::string_view text) { return std::vector<BYTE>(text.begin(), text.end()); }

// Builds string data as the registry holds it: each code unit low byte first, then a two-byte
// terminator. u"d" becomes 64 00 00 00, and empty text is still the two zero bytes.
std::vector<BYTE> Utf16Z(std::u16string_view text)
{
    std::vector<BYTE> bytes;
    for (char16_t c : text) {
        bytes.push_back(static_cast<BYTE>(c & 0xFF));
        bytes.push_back(static_cast<BYTE>(c >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

// Gives the bytes of a UTF-16LE file: the byte-order mark, then each unit low byte first. Unlike
// Utf16Z it adds no terminator.
std::string Utf16LeFile(const std::string& utf8)
{
    std::string bytes = "\xFF\xFE";
    for (char16_t c : platform::Utf8ToUtf16(utf8)) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    return bytes;
}

// ---------------------------------------------------------------------------------------------------
// Key names.

struct KeyNameCase {
    const char* what;
    std::u16string text;
    bool ok;
    HKEY root;
    std::u16string full;
    friend void PrintTo(const KeyNameCase& c, std::ostream* os) { *os << c.what; }
};

class KeyNames : public ::testing::TestWithParam<KeyNameCase> {};

TEST_P(KeyNames, RootsInBothFormsAndCleanPaths)
{
    const KeyNameCase& c = GetParam();
    KeyName key;
    ASSERT_EQ(ParseKeyName(c.text, key), c.ok);
    if (!c.ok) return;
    EXPECT_EQ(key.root, c.root);
    EXPECT_EQ(key.Full(), c.full);
}

INSTANTIATE_TEST_SUITE_P(
    RegFile, KeyNames,
    ::testing::Values(
        KeyNameCase{"short root", u"HKLM\\SOFTWARE\\Orvalis", true, HKEY_LOCAL_MACHINE,
                    u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvalis"},
        KeyNameCase{"long root any case", u"hkey_current_user\\X", true, HKEY_CURRENT_USER, u"HKEY_CURRENT_USER\\X"},
        KeyNameCase{"root alone", u"HKU", true, HKEY_USERS, u"HKEY_USERS"},
        KeyNameCase{"classes", u"HKCR\\.orv", true, HKEY_CLASSES_ROOT, u"HKEY_CLASSES_ROOT\\.orv"},
        KeyNameCase{"one trailing backslash", u"HKLM\\A\\", true, HKEY_LOCAL_MACHINE, u"HKEY_LOCAL_MACHINE\\A"},
        KeyNameCase{"root with a backslash only", u"HKLM\\", false, nullptr, u""},
        KeyNameCase{"unknown root", u"HKEY_CURRENT_CONFIG\\A", false, nullptr, u""},
        KeyNameCase{"empty component", u"HKLM\\A\\\\B", false, nullptr, u""},
        KeyNameCase{"component too long", u"HKLM\\" + std::u16string(256, u'x'), false, nullptr, u""}),
    testsupport::CaseName());

// ---------------------------------------------------------------------------------------------------
// Reading.

struct ValueCase {
    const char* what;
    std::string line;  // below [HKEY_LOCAL_MACHINE\SOFTWARE\T]
    // Decides how much is compared: for DeleteValue the type and data are not looked at.
    RegEntry::Kind kind;
    std::u16string name;
    DWORD type;
    std::vector<BYTE> data;
    friend void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.what; }
};

class ValueLines : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ValueLines, ReadAsTheRegistryHoldsThem)
{
    const ValueCase& c = GetParam();
    const std::string file = kHeader + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\T]\r\n" + c.line + "\r\n";
    std::vector<RegEntry> entries;
    RegFileError error;
    ASSERT_TRUE(ParseRegFile(file, entries, error)) << error.line << ": " << error.what;
    ASSERT_EQ(entries.size(), 2u);
    const RegEntry& e = entries[1];
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.line, 4);
    EXPECT_EQ(e.key.Full(), u"HKEY_LOCAL_MACHINE\\SOFTWARE\\T");
    EXPECT_EQ(e.name, c.name);
    if (c.kind == RegEntry::Kind::SetValue) {
        EXPECT_EQ(e.type, c.type);
        EXPECT_EQ(e.data, c.data);
    }
}

// The digits after dword: are a number, stored low byte first: ABCDEF is padded to 00ABCDEF and
// becomes ef cd ab 00. The hex forms list bytes in stored order, and the number in brackets is
// itself hexadecimal, so hex(12345) gives type 0x12345. A backslash at the end of a line joins the
// next one, whose leading spaces are ignored.
INSTANTIATE_TEST_SUITE_P(
    RegFile, ValueLines,
    ::testing::Values(
        ValueCase{"string", "\"Name\"=\"Office\"", RegEntry::Kind::SetValue, u"Name", REG_SZ, Utf16Z(u"Office")},
        ValueCase{"escapes", "\"a\\\\b\\\"c\"=\"C:\\\\x \\\"y\\\"\"", RegEntry::Kind::SetValue, u"a\\b\"c", REG_SZ,
                  Utf16Z(u"C:\\x \"y\"")},
        ValueCase{"empty string", "\"e\"=\"\"", RegEntry::Kind::SetValue, u"e", REG_SZ, Utf16Z(u"")},
        ValueCase{"default value", "@=\"d\"", RegEntry::Kind::SetValue, u"", REG_SZ, Utf16Z(u"d")},
        ValueCase{"non-ASCII", "\"Drücker\"=\"打印\"", RegEntry::Kind::SetValue, u"Drücker", REG_SZ, Utf16Z(u"打印")},
        ValueCase{"dword", "\"n\"=dword:0000001f", RegEntry::Kind::SetValue, u"n", REG_DWORD, Bytes("\x1f\0\0\0"s)},
        ValueCase{"short dword", "\"n\"=dword:ABCDEF", RegEntry::Kind::SetValue, u"n", REG_DWORD,
                  Bytes("\xef\xcd\xab\0"s)},
        ValueCase{"binary", "\"b\"=hex:01,ff,00", RegEntry::Kind::SetValue, u"b", REG_BINARY, Bytes("\x01\xff\0"s)},
        ValueCase{"empty binary", "\"b\"=hex:", RegEntry::Kind::SetValue, u"b", REG_BINARY, {}},
        ValueCase{"expand", "\"x\"=hex(2):25,00,41,00,25,00,00,00", RegEntry::Kind::SetValue, u"x", REG_EXPAND_SZ,
                  Utf16Z(u"%A%")},
        ValueCase{"multi", "\"m\"=hex(7):61,00,00,00,62,00,00,00,00,00", RegEntry::Kind::SetValue, u"m", REG_MULTI_SZ,
                  Bytes("a\0\0\0b\0\0\0\0\0"s)},
        ValueCase{"qword", "\"q\"=hex(b):01,02,03,04,05,06,07,08", RegEntry::Kind::SetValue, u"q", REG_QWORD,
                  Bytes("\1\2\3\4\5\6\7\x08"s)},
        ValueCase{"any type", "\"t\"=hex(12345):aa", RegEntry::Kind::SetValue, u"t", 0x12345, Bytes("\xaa"s)},
        ValueCase{"continued", "\"c\"=hex:01,02,\\\r\n  03,\\\r\n  04", RegEntry::Kind::SetValue, u"c", REG_BINARY,
                  Bytes("\1\2\3\4"s)},
        ValueCase{"spaces around =", "\"s\" = dword:1", RegEntry::Kind::SetValue, u"s", REG_DWORD, Bytes("\1\0\0\0"s)},
        ValueCase{"delete value", "\"gone\"=-", RegEntry::Kind::DeleteValue, u"gone", REG_NONE, {}},
        ValueCase{"delete default", "@=-", RegEntry::Kind::DeleteValue, u"", REG_NONE, {}}),
    testsupport::CaseName());

TEST(RegFile, SectionsCommentsAndBlankLines)
{
    const std::string file = kHeader +
                             "; a comment\r\n"
                             "[-HKEY_CURRENT_USER\\SOFTWARE\\Old]\r\n"
                             "\r\n"
                             "  [HKLM\\SOFTWARE\\New] \r\n"
                             "  ; indented comment\r\n"
                             "\"v\"=dword:1\r\n";
    std::vector<RegEntry> entries;
    RegFileError error;
    ASSERT_TRUE(ParseRegFile(file, entries, error)) << error.line << ": " << error.what;
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].kind, RegEntry::Kind::DeleteKey);
    EXPECT_EQ(entries[0].key.root, HKEY_CURRENT_USER);
    EXPECT_EQ(entries[0].key.path, u"SOFTWARE\\Old");
    EXPECT_EQ(entries[0].line, 4);
    EXPECT_EQ(entries[1].kind, RegEntry::Kind::CreateKey);
    EXPECT_EQ(entries[1].line, 6);
    EXPECT_EQ(entries[2].key.path, u"SOFTWARE\\New");
}

struct MalformedCase {
    const char* what;
    std::string body;  // after the header lines
    int line;
    std::string message;  // part of what is wrong
    friend void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.what; }
};

class Malformed : public ::testing::TestWithParam<MalformedCase> {};

// A parse that fails must leave entries empty even when good lines came before the bad one, so a
// caller cannot apply half a file.
TEST_P(Malformed, RefusedWithTheLineAndNoEntries)
{
    const MalformedCase& c = GetParam();
    std::vector<RegEntry> entries;
    RegFileError error;
    EXPECT_FALSE(ParseRegFile(kHeader + c.body, entries, error));
    EXPECT_EQ(error.line, c.line);
    EXPECT_NE(error.what.find(c.message), std::string::npos) << error.what;
    EXPECT_TRUE(entries.empty());
}

const std::string kKey = "[HKLM\\SOFTWARE\\T]\r\n";

// The line reported is the physical one, even inside a continued value: zz on the second line of
// hex data gives 5, while zz before the continuation gives 4. A line feed in a name ends the line,
// so it shows up as a missing closing quote; a lone carriage return does not and has its own
// message. The NUL case needs the s-literal, or the text would stop at the zero byte.
INSTANTIATE_TEST_SUITE_P(
    RegFile, Malformed,
    ::testing::Values(
        MalformedCase{"value before any key", "\"v\"=dword:1\r\n", 3, "before any [key]"},
        MalformedCase{"value below a deleted key", "[-HKLM\\SOFTWARE\\T]\r\n\"v\"=dword:1\r\n", 4, "deleted key"},
        MalformedCase{"unknown root", "[HKEY_NOWHERE\\T]\r\n", 3, "bad key name"},
        MalformedCase{"root deleted", "[-HKEY_LOCAL_MACHINE]\r\n", 3, "root"},
        MalformedCase{"key without bracket", "[HKLM\\T\r\n", 3, "end with ]"},
        MalformedCase{"stray text", kKey + "hello\r\n", 4, "expected [key]"},
        MalformedCase{"NUL in a name", kKey + "\"a\0b\"=dword:1\r\n"s, 4, "NUL"},
        MalformedCase{"unclosed name", kKey + "\"v=dword:1\r\n", 4, "closing quote"},
        MalformedCase{"bad escape", kKey + "\"v\"=\"a\\nb\"\r\n", 4, "backslash"},
        MalformedCase{"no equals", kKey + "\"v\" dword:1\r\n", 4, "expected ="},
        MalformedCase{"text after string", kKey + "\"v\"=\"a\" x\r\n", 4, "after the closing quote"},
        MalformedCase{"dword too long", kKey + "\"v\"=dword:123456789\r\n", 4, "dword:"},
        MalformedCase{"dword not hex", kKey + "\"v\"=dword:12g4\r\n", 4, "dword:"},
        MalformedCase{"bad hex byte", kKey + "\"v\"=hex:01,2x\r\n", 4, "bad byte"},
        MalformedCase{"empty hex byte", kKey + "\"v\"=hex:01,,02\r\n", 4, "empty byte"},
        MalformedCase{"bad type number", kKey + "\"v\"=hex(z):01\r\n", 4, "hex(N)"},
        MalformedCase{"unknown data", kKey + "\"v\"=qword:1\r\n", 4, "unknown value data"},
        MalformedCase{"error on a continuation line", kKey + "\"v\"=hex:01,\\\r\n  zz\r\n", 5, "bad byte"},
        MalformedCase{"error before a continuation", kKey + "\"v\"=hex:zz,\\\r\n  01\r\n", 4, "bad byte"},
        MalformedCase{"continuation past the end", kKey + "\"v\"=hex:01,\\", 4, "past the end"},
        MalformedCase{"carriage return in a key name", kKey + "[HKCU\\A\rB]\r\n", 4, "line break in the key name"},
        MalformedCase{"carriage return in a value name", kKey + "\"a\rb\"=dword:1\r\n", 4,
                      "line break in the value name"},
        MalformedCase{"line feed in a value name", kKey + "\"a\nb\"=dword:1\r\n", 4, "closing quote"},
        MalformedCase{"the last of many lines", kKey + "\"a\"=dword:1\r\n\"b\"=dword:2\r\n\"c\"=dword:\r\n", 6,
                      "dword:"}),
    testsupport::CaseName());

TEST(RegFile, HeaderIsRequired)
{
    std::vector<RegEntry> entries;
    RegFileError error;
    EXPECT_FALSE(ParseRegFile("[HKLM\\SOFTWARE\\T]\r\n", entries, error));
    EXPECT_EQ(error.line, 1);
    EXPECT_FALSE(ParseRegFile("", entries, error));
    EXPECT_EQ(error.line, 1);
    EXPECT_TRUE(ParseRegFile("REGEDIT4\n\n[HKLM\\SOFTWARE\\T]\n", entries, error)) << error.what;
}

struct EncodingCase {
    const char* what;
    std::string bytes;
    bool ok;
    friend void PrintTo(const EncodingCase& c, std::ostream* os) { *os << c.what; }
};

class Encodings : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(Encodings, TextFormsOfTheSameFile)
{
    const EncodingCase& c = GetParam();
    std::vector<RegEntry> entries;
    RegFileError error;
    ASSERT_EQ(ParseRegFile(c.bytes, entries, error), c.ok) << error.line << ": " << error.what;
    if (!c.ok) {
        EXPECT_EQ(error.line, 3);
        return;
    }
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].name, u"Drücker");
    EXPECT_EQ(entries[1].data, Utf16Z(u"Drücker"));
}

const std::string kUtf8Body = "[HKLM\\SOFTWARE\\T]\r\n\"Drücker\"=\"Drücker\"\r\n";

// In the old form ü is the single byte FC. The literal is split after \xFC because a hex escape
// takes every hex digit that follows, and the c of the next part would be read as one. The refused
// case has FF, a byte that never occurs in valid UTF-8.
INSTANTIATE_TEST_SUITE_P(
    RegFile, Encodings,
    ::testing::Values(EncodingCase{"UTF-8", kHeader + kUtf8Body, true},
                      EncodingCase{"UTF-8 with BOM", "\xEF\xBB\xBF" + kHeader + kUtf8Body, true},
                      EncodingCase{"UTF-16LE with BOM", Utf16LeFile(kHeader + kUtf8Body), true},
                      EncodingCase{"old form in the local code page",
                                   "REGEDIT4\r\n\r\n[HKLM\\SOFTWARE\\T]\r\n\"Dr\xFC" "cker\"=\"Dr\xFC" "cker\"\r\n", true},
                      EncodingCase{"invalid UTF-8", kHeader + "[HKLM\\SOFTWARE\\T\xFF]\r\n", false}),
    testsupport::CaseName());

// Below the REGEDIT4 signature the bytes of hex(2) are single-byte text: 25,41,25,00 is %A% with a
// one-byte terminator. The reader must widen it to 25 00 41 00 25 00 00 00.
TEST(RegFile, OldFormTextAsHexIsNarrow)
{
    const std::string file = "REGEDIT4\r\n\r\n[HKLM\\SOFTWARE\\T]\r\n\"x\"=hex(2):25,41,25,00\r\n";
    std::vector<RegEntry> entries;
    RegFileError error;
    ASSERT_TRUE(ParseRegFile(file, entries, error)) << error.what;
    EXPECT_EQ(entries[1].data, Utf16Z(u"%A%"));
}

// ---------------------------------------------------------------------------------------------------
// Writing.

std::string Narrow(const std::string& utf16le)
{
    EXPECT_EQ(utf16le.substr(0, 2), "\xFF\xFE");
    std::u16string text;
    for (std::size_t i = 2; i + 1 < utf16le.size(); i += 2) {
        // Each char goes through unsigned char first: where char is signed, the byte FC would
        // widen to FFFC and its set high bits would spoil the upper half.
        text.push_back(static_cast<char16_t>(static_cast<unsigned char>(utf16le[i]) |
                                             (static_cast<unsigned char>(utf16le[i + 1]) << 8)));
    }
    return platform::N(text);
}

TEST(RegFile, WriterUsesTheEditorsForm)
{
    RegFileWriter writer;
    ASSERT_TRUE(writer.Key(u"HKEY_LOCAL_MACHINE\\SOFTWARE\\T"));
    ASSERT_TRUE(writer.Value(u"", REG_SZ, Utf16Z(u"default")));
    ASSERT_TRUE(writer.Value(u"q\"uote\\d", REG_SZ, Utf16Z(u"C:\\x")));
    ASSERT_TRUE(writer.Value(u"n", REG_DWORD, Bytes("\x1f\0\0\0"s)));
    // A REG_DWORD with two bytes cannot be written as dword: without changing its length, so it
    // falls back to hex(4) with the bytes as they are.
    ASSERT_TRUE(writer.Value(u"short", REG_DWORD, Bytes("\x1f\0"s)));
    // 61 00 is the letter a with no terminator. A quoted string gets a terminator when it is read,
    // so hex(1) is the form that keeps the data exact.
    ASSERT_TRUE(writer.Value(u"bare", REG_SZ, Bytes("a\0"s)));
    ASSERT_TRUE(writer.Value(u"b", REG_BINARY, Bytes("\x01\xab"s)));
    writer.EndKey();
    // A line break in a name has no quoted form the reader would take, so the value is refused,
    // and the expected text shows that no part of it is left in the output.
    EXPECT_FALSE(writer.Value(u"line\nbreak", REG_SZ, Utf16Z(u"")));
    EXPECT_EQ(Narrow(writer.Bytes()), "Windows Registry Editor Version 5.00\r\n"
                                      "\r\n"
                                      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\T]\r\n"
                                      "@=\"default\"\r\n"
                                      "\"q\\\"uote\\\\d\"=\"C:\\\\x\"\r\n"
                                      "\"n\"=dword:0000001f\r\n"
                                      "\"short\"=hex(4):1f,00\r\n"
                                      "\"bare\"=hex(1):61,00\r\n"
                                      "\"b\"=hex:01,ab\r\n"
                                      "\r\n");
}

TEST(RegFile, LongDataWrapsBelow80Columns)
{
    RegFileWriter writer;
    ASSERT_TRUE(writer.Key(u"HKEY_LOCAL_MACHINE\\T"));
    std::vector<BYTE> data(300);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i);
    ASSERT_TRUE(writer.Value(u"long", REG_BINARY, data));
    const std::string text = Narrow(writer.Bytes());
    std::size_t start = 0;
    int lines = 0;
    while (start < text.size()) {
        const std::size_t end = text.find("\r\n", start);
        EXPECT_LE(end - start, 80u) << text.substr(start, end - start);
        start = end + 2;
        ++lines;
    }
    // 300 bytes at two digits with commas between them take 899 characters, which needs at least
    // 12 lines of 80, so more than 10 proves the wrap took place.
    EXPECT_GT(lines, 10);

    std::vector<RegEntry> entries;
    RegFileError error;
    ASSERT_TRUE(ParseRegFile(writer.Bytes(), entries, error)) << error.line << ": " << error.what;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].data, data);
}

// ---------------------------------------------------------------------------------------------------
// Through the registry.

class RegTransferTest : public testsupport::StateDirTest {
protected:
    // A denial set with DenyAccess would otherwise stay for the tests that follow in this process.
    void TearDown() override { platform::registry::ClearTestHooks(); }
    // The checks are EXPECT because a function that returns a value cannot use ASSERT; after a
    // failure it goes on and returns whatever the writer holds.
    static std::string ExportOf(const char16_t* key)
    {
        KeyName name;
        EXPECT_TRUE(ParseKeyName(key, name));
        RegFileWriter writer;
        std::string what;
        EXPECT_EQ(Export(name, writer, what), ERROR_SUCCESS) << what;
        return writer.Bytes();
    }
    // Returns the status of Import and drops the index of a failed entry; a test that needs it
    // calls Import itself.
    static LSTATUS ImportText(const std::string& bytes)
    {
        std::vector<RegEntry> entries;
        RegFileError error;
        EXPECT_TRUE(ParseRegFile(bytes, entries, error)) << error.line << ": " << error.what;
        std::size_t failed = 0;
        return Import(entries, failed);
    }
};

// Ten values are left once this is applied: nine in Client and one in the subkey below it. Stale
// and the key Gone are made and then deleted further down, so the entries must be applied in file
// order. Odd is a two-byte REG_DWORD, and None has no data at all.
const std::string kEveryType = kHeader +
                               "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvalis\\Client]\r\n"
                               "@=\"default text\"\r\n"
                               "\"Drücker\"=\"Büro \\\"2\\\"\"\r\n"
                               "\"Port\"=dword:00001004\r\n"
                               "\"Big\"=hex(b):ff,ee,dd,cc,bb,aa,99,88\r\n"
                               "\"Path\"=hex(2):25,00,54,00,45,00,4d,00,50,00,25,00,00,00\r\n"
                               "\"Classes\"=hex(7):50,00,53,00,00,00,50,00,43,00,4c,00,00,00,00,00\r\n"
                               "\"Blob\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,\\\r\n"
                               "  17,18,19,1a,1b,1c,1d,1e,1f\r\n"
                               "\"None\"=hex(0):\r\n"
                               "\"Odd\"=hex(4):01,02\r\n"
                               "\"Stale\"=dword:1\r\n"
                               "\"Stale\"=-\r\n"
                               "\r\n"
                               "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvalis\\Client\\打印]\r\n"
                               "\"名前\"=\"値\"\r\n"
                               "\r\n"
                               "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvalis\\Client\\Gone]\r\n"
                               "\"x\"=dword:1\r\n"
                               "\r\n"
                               "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvalis\\Client\\Gone]\r\n";

TEST_F(RegTransferTest, ImportExportReimportKeepsTheMeaning)
{
    ASSERT_EQ(ImportText(kEveryType), ERROR_SUCCESS);
    // Asked for in lower case, so the stored spelling found below cannot come from the request.
    const std::string first = ExportOf(u"HKLM\\software\\orvalis\\client");

    std::vector<RegEntry> entries;
    RegFileError error;
    ASSERT_TRUE(ParseRegFile(first, entries, error)) << error.line << ": " << error.what;
    // What the first export says, as (key, name, type, data).
    std::vector<RegEntry> values;
    for (const RegEntry& e : entries) {
        EXPECT_NE(e.kind, RegEntry::Kind::DeleteKey);
        EXPECT_NE(e.kind, RegEntry::Kind::DeleteValue);
        EXPECT_EQ(e.key.Full().find(u"Gone"), std::u16string::npos) << "the deleted key is not exported";
        if (e.kind == RegEntry::Kind::SetValue) values.push_back(e);
    }
    // Fatal because fixed positions are read next. They follow the order of the input: 0 to 8 are
    // Client's values from the default one to Odd, and 9 is in the subkey.
    ASSERT_EQ(values.size(), 10u);
    EXPECT_EQ(values[0].key.Full(), u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvalis\\Client") << "the stored case";
    EXPECT_EQ(values[1].name, u"Drücker");
    EXPECT_EQ(values[1].data, Utf16Z(u"Büro \"2\""));
    EXPECT_EQ(values[3].type, REG_QWORD);
    EXPECT_EQ(values[8].name, u"Odd");
    EXPECT_EQ(values[8].type, REG_DWORD);
    EXPECT_EQ(values[8].data, Bytes("\1\2"s));
    EXPECT_EQ(values[9].key.path, u"SOFTWARE\\Orvalis\\Client\\打印");
    EXPECT_EQ(values[9].name, u"名前");
    EXPECT_EQ(values[9].data, Utf16Z(u"値"));
    for (const RegEntry& v : values) EXPECT_NE(v.name, u"Stale") << "set and deleted in the same file";
}

// Compares bytes, so key order, value order, spelling and line layout must all survive a second
// pass.
TEST_F(RegTransferTest, ExportedTreeReimportsIdentically)
{
    ASSERT_EQ(ImportText(kEveryType), ERROR_SUCCESS);
    const std::string first = ExportOf(u"HKLM\\SOFTWARE\\Orvalis");
    {
        testsupport::TestStateDir fresh;
        ASSERT_EQ(ImportText(first), ERROR_SUCCESS);
        EXPECT_EQ(ExportOf(u"HKLM\\SOFTWARE\\Orvalis"), first);
    }
}

// The import deletes one value and adds another before it meets the denied key, so there is work
// to undo when it fails.
TEST_F(RegTransferTest, ImportIsAllOrNothing)
{
    ASSERT_EQ(ImportText(kHeader + "[HKLM\\SOFTWARE\\T]\r\n\"keep\"=dword:1\r\n"), ERROR_SUCCESS);
    const std::string before = ExportOf(u"HKLM\\SOFTWARE\\T");
    platform::registry::DenyAccess(HKEY_LOCAL_MACHINE, u"SOFTWARE\\T\\Locked", KEY_SET_VALUE);
    std::vector<RegEntry> entries;
    RegFileError error;
    ASSERT_TRUE(ParseRegFile(kHeader +
                                 "[HKLM\\SOFTWARE\\T]\r\n"
                                 "\"keep\"=-\r\n"
                                 "\"new\"=dword:2\r\n"
                                 "[HKLM\\SOFTWARE\\T\\Locked]\r\n"
                                 "\"v\"=dword:3\r\n",
                             entries, error));
    std::size_t failed = 0;
    EXPECT_EQ(Import(entries, failed), ERROR_ACCESS_DENIED);
    ASSERT_LT(failed, entries.size());
    EXPECT_EQ(entries[failed].line, 7);
    // Equal bytes mean keep is back, new is gone and the key Locked is not left behind.
    EXPECT_EQ(ExportOf(u"HKLM\\SOFTWARE\\T"), before);
}

}  // namespace
