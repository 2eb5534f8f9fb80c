// The program's switches as the framework hands them over: names with their values, the colon form,
// plain arguments, letter case; and the trace lines, which never show a password or the key of /cs.
#include "shell/QVCmdArgs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/log/DebugLog.h"
#include "tests/foundation/TraceFile.h"
#include "tests/support/CaseName.h"

namespace {

using Args = std::vector<std::u16string>;

// The list holds the arguments alone, with no program name in front: in {u"/config"} the first
// element is already read as a switch.
CCmdLineHelper Parse(const Args& arguments)
{
    CCmdLineHelper helper;
    AfxParseCommandLine(helper, arguments);
    return helper;
}

struct SwitchCase {
    const char* what;
    Args arguments;
    const char16_t* name;
    // An empty string is a different result from null: the switch was given, but no argument
    // became its value.
    const char16_t* value;  // null: the switch is absent
    // Counts the switches kept, not the arguments, and does not depend on the name looked up: "/p
    // 4100 4200" gives 1, and "/user:x" gives 1 although "user" is not found.
    int count;
    friend void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.what; }
};

class Switches : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(Switches, AreFoundByNameWithTheirValues)
{
    const SwitchCase& c = GetParam();
    const CCmdLineHelper helper = Parse(c.arguments);
    EXPECT_EQ(helper.GetCount(), c.count);
    const CString* value = helper.FindParam(c.name);
    if (c.value == nullptr) {
        EXPECT_EQ(value, nullptr);
    } else {
        // Ends the test here on null, since the next line reads through the pointer.
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(value->Str(), c.value);
    }
}

// A plain argument becomes the value of the switch right before it, unless that switch already has
// one. With a colon, the name runs up to and including the first colon and the rest is the value:
// "/cs:1:2@h:4001" splits into "cs:" and "1:2@h:4001". A repeated switch adds a pair of its own,
// and the lookup returns the earlier one.
INSTANTIATE_TEST_SUITE_P(
    QVCmdArgs, Switches,
    ::testing::Values(SwitchCase{"switch alone", {u"/config"}, u"config", u"", 1},
                      SwitchCase{"dash form", {u"-q"}, u"q", u"", 1},
                      SwitchCase{"value after the switch", {u"/GUI", u"10.0.0.1"}, u"GUI", u"10.0.0.1", 1},
                      SwitchCase{"letter case of the name", {u"/USERNAME", u"bob"}, u"username", u"bob", 1},
                      SwitchCase{"colon form keeps the colon", {u"/user:x"}, u"user:", u"x", 1},
                      SwitchCase{"colon form is not the plain name", {u"/user:x"}, u"user", nullptr, 1},
                      SwitchCase{"GUI with a colon is no GUI switch", {u"/GUI:10.1.2.3"}, u"GUI", nullptr, 1},
                      SwitchCase{"value up to the first colon only", {u"/cs:1:2@h:4001"}, u"cs:", u"1:2@h:4001", 1},
                      SwitchCase{"plain argument first is ignored", {u"10.0.0.1", u"/GUI"}, u"GUI", u"", 1},
                      SwitchCase{"second plain argument is ignored", {u"/p", u"4100", u"4200"}, u"p", u"4100", 1},
                      SwitchCase{"a switch takes no value from before it", {u"/a", u"/b", u"x"}, u"a", u"", 2},
                      SwitchCase{"the first of two same switches counts", {u"/p", u"1", u"/p", u"2"}, u"p", u"1", 2},
                      SwitchCase{"no arguments", {}, u"h", nullptr, 0}),
    testsupport::CaseName());

TEST(QVCmdArgs, PairsAreReadAndChangedByIndex)
{
    // Three arguments make two pairs: index 0 is "install" with an empty value, index 1 is
    // "username" with "bob".
    CCmdLineHelper helper = Parse({u"/install", u"/username", u"bob"});
    ASSERT_EQ(helper.GetCount(), 2);
    EXPECT_EQ(helper.GetName(1)->Str(), u"username");
    EXPECT_EQ(helper.GetValue(1)->Str(), u"bob");
    EXPECT_TRUE(helper.SetValue(0, u"now"));
    EXPECT_EQ(helper.FindParam(u"install")->Str(), u"now");
    // With two pairs the valid indexes are 0 and 1. One past the end gives null, and a negative
    // index is refused with false.
    EXPECT_EQ(helper.GetName(2), nullptr);
    EXPECT_FALSE(helper.SetValue(-1, u"x"));
}

TEST(QVCmdArgs, ParsesAnArgumentListItself)
{
    // The constructor takes the list directly, without AfxParseCommandLine. "stray" comes after
    // "4100", which already filled the value of "p", so it is dropped and the count stays 2.
    const CCmdLineHelper helper(Args{u"/GUI", u"10.1.2.3", u"-p", u"4100", u"stray"});
    ASSERT_EQ(helper.GetCount(), 2);
    EXPECT_EQ(helper.FindParam(u"gui")->Str(), u"10.1.2.3");
    EXPECT_EQ(helper.FindParam(u"p")->Str(), u"4100");
}

class QVCmdArgsTrace : public testsupport::TraceFileTest {};

TEST_F(QVCmdArgsTrace, SecretsNeverReachTheTrace)
{
    // The trace has to be on before Parse, because the lines are written while the arguments are
    // parsed.
    EnableTrace(0xFF);
    // Each way a secret can arrive is here: as the argument after its switch, in the colon form,
    // and as a password that starts with a dash and so looks like a switch itself.
    const CCmdLineHelper helper =
        Parse({u"/install", u"/username", u"bob", u"/password", u"Pa55word!", u"/cs", u"17:9876543@print.example:4001",
               u"/password:Colon5ecret", u"/cs:18:1234567@other.example", u"/password", u"-Dash5ecret"});
    // The values themselves are kept for the program.
    EXPECT_EQ(helper.FindParam(u"password")->Str(), u"Pa55word!");
    EXPECT_EQ(helper.FindParam(u"cs")->Str(), u"17:9876543@print.example:4001");

    const std::string text = FileText();
    for (const char* secret : {"Pa55word!", "9876543", "Colon5ecret", "1234567", "Dash5ecret"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
    // The searches above would also succeed on an empty trace. These lines prove that the
    // arguments were traced, with the secret part replaced and the number before the colon and the
    // host still readable.
    EXPECT_NE(text.find("eval param install"), std::string::npos);
    EXPECT_NE(text.find("eval param bob"), std::string::npos);
    EXPECT_NE(text.find("eval param 17:********@print.example:4001"), std::string::npos);
    EXPECT_NE(text.find("eval param password:********"), std::string::npos);
    EXPECT_NE(text.find("eval param cs:18:********@other.example"), std::string::npos);
}

struct MaskCase {
    const char* what;
    const char16_t* connectionString;
    const char16_t* shown;
    friend void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.what; }
};

class ConnectionStringMask : public ::testing::TestWithParam<MaskCase> {};

TEST_P(ConnectionStringMask, HidesTheKeyWhateverTheShape)
{
    // A bare /cs leaves the helper with a switch that has no value yet, the state in which a
    // connection string would come next.
    CCmdLineHelper helper = Parse({u"/cs"});
    EXPECT_EQ(helper.TraceForm(GetParam().connectionString, FALSE).Str(), GetParam().shown);
}

// The key lies between the first colon and the last at sign: for "7:5@5@h" a cut at the first at
// sign would show "5@h". If either mark is missing, the whole string is hidden. The mask is eight
// stars for a key of two characters and of three, so it does not tell the length.
INSTANTIATE_TEST_SUITE_P(QVCmdArgs, ConnectionStringMask,
                         ::testing::Values(MaskCase{"full form", u"7:55@h:4001", u"7:********@h:4001"},
                                           MaskCase{"without port", u"7:55@h", u"7:********@h"},
                                           MaskCase{"at sign in the key", u"7:5@5@h", u"7:********@h"},
                                           MaskCase{"without host", u"7:55", u"********"},
                                           MaskCase{"without colon", u"55@h", u"********"}),
                         testsupport::CaseName());

}  // namespace
