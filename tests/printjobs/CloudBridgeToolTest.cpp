// The cloud bridge tool's command line, its name file, and the run of the configured tool.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Registry.h"
#include "platform/Text.h"
#include "printjobs/core/CloudBridgeTool.h"
#include "tests/support/CaseName.h"
#include "tests/support/TestStateDir.h"

namespace {

using Request = CCloudBridgeTool::Request;

const std::u16string kPrefix =
    u"kv.clientwin.bridge.exe --clientport 4000 --client-type PrintServerClient --registry "
    u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvalis\\Client";

struct LineCase {
    const char* what;
    std::vector<Request> requests;
    const char16_t* tail;
};

class BridgeCommandLine : public testsupport::StateDirTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(BridgeCommandLine, QuotesEveryName)
{
    const LineCase& c = GetParam();
    EXPECT_EQ(CCloudBridgeTool::BuildCommandLine(u"kv.clientwin.bridge.exe", 4000, c.requests), kPrefix + c.tail);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, BridgeCommandLine,
    ::testing::Values(LineCase{"no request", {}, u""},
                      LineCase{"add two", {{CCloudBridgeTool::Add, {u"Office Laser", u"Colour"}}}, u" --add \"Office Laser\" \"Colour\" "},
                      LineCase{"remove and update",
                               {{CCloudBridgeTool::Remove, {u"Old"}}, {CCloudBridgeTool::Update, {u"New"}}},
                               u" --remove \"Old\" --update \"New\" "},
                      LineCase{"printers", {{CCloudBridgeTool::Printers, {u"A"}}}, u" --printers \"A\" "}),
    testsupport::CaseName());

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class BridgeTool : public testsupport::StateDirTest {};

TEST_F(BridgeTool, ManyNamesOrAQuoteGoThroughAFile)
{
    for (const std::vector<std::u16string>& names :
         {std::vector<std::u16string>(51, u"Printer \u00e4"), std::vector<std::u16string>{u"say \"hi\""}}) {
        const std::u16string line = CCloudBridgeTool::BuildCommandLine(u"tool", 1, {{CCloudBridgeTool::Add, names}});
        const std::size_t at = line.find(u" --add @");
        ASSERT_NE(at, std::u16string::npos) << platform::Utf16ToUtf8(line);
        ASSERT_EQ(line.back(), u' ');
        const std::string path = platform::Utf16ToUtf8(line.substr(at + 8, line.size() - at - 9));
        std::string expected;
        for (const auto& name : names) expected += platform::Utf16ToUtf8(name) + "\n";
        EXPECT_EQ(ReadFile(path), expected);
        std::remove(path.c_str());
    }
}

TEST_F(BridgeTool, RunsTheConfiguredToolAndWaitsForItsExitCode)
{
    const std::string record = m_state.Path() + "/record.txt";
    const std::string tool = m_state.Path() + "/bridge tool.sh";
    {
        std::ofstream script(tool);
        script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << record << "'\nexit 5\n";
    }
    ::chmod(tool.c_str(), 0755);
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Orvalis\\Client", &key));
    const std::u16string path = platform::Utf8ToUtf16(tool);
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, u"KelvoaTool", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                                            static_cast<DWORD>((path.size() + 1) * 2)));
    const DWORD port = 4711;
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, u"Port", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&port), sizeof(port)));
    RegCloseKey(key);

    DWORD exitCode = 0;
    ASSERT_TRUE(CCloudBridgeTool::Run({{CCloudBridgeTool::Add, {u"Office Laser"}}}, true, &exitCode));
    EXPECT_EQ(exitCode, 5u);
    EXPECT_EQ(ReadFile(record), "--clientport\n4711\n--client-type\nPrintServerClient\n--registry\n"
                                "HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvalis\\Client\n--add\nOffice Laser\n");
}

}  // namespace
