// What an administrator writes with regtool is what the configuration loads: no rebuild, no restart.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "foundation/config/Config.h"
#include "tests/foundation/ConfigTestSupport.h"
#include "tests/support/TestStateDir.h"

using namespace conftest;

namespace {

class ConfigFromRegtool : public testsupport::StateDirTest {
protected:
    // The tool finds the test's registry through ORV_STATE_DIR, which the state directory sets.
    static int Regtool(const std::string& arguments)
    {
        std::string command = std::string("'") + ORV_REGTOOL + "' " + arguments + " >/dev/null";
        return std::system(command.c_str());
    }
};

TEST_F(ConfigFromRegtool, ValuesWrittenByTheToolAreLoadedByARunningProcess)
{
    CFullConfiguration config(TRUE);
    ASSERT_TRUE(config.Load());
    ASSERT_EQ(config.m_nPort, 4000u);

    ASSERT_EQ(Regtool("set 'HKLM\\SOFTWARE\\Orvalis\\Client' Port REG_DWORD 6000"), 0);
    ASSERT_EQ(Regtool("set 'HKLM\\SOFTWARE\\Orvalis\\Client' BoundIPs REG_MULTI_SZ '10.0.0.5\\0::1'"), 0);
    ASSERT_EQ(Regtool("set 'HKCU\\SOFTWARE\\Orvalis\\Client' SelectedPrinter REG_SZ Office"), 0);

    // A policy file imported as a whole: its values win over the client key's.
    std::string policyFile = m_state.Path() + "/policy.reg";
    {
        std::ofstream out(policyFile);
        out << "Windows Registry Editor Version 5.00\r\n\r\n"
               "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Orvalis\\Client]\r\n"
               "\"ConnServer\"=\"policy.example\"\r\n"
               "\"ConnMode\"=dword:00000003\r\n"
               "\"MaxCacheWorkerThreads\"=dword:00000065\r\n";
    }
    ASSERT_EQ(Regtool("import '" + policyFile + "'"), 0);

    ASSERT_TRUE(config.Load());
    EXPECT_EQ(config.m_nPort, 6000u);
    EXPECT_EQ(Entries(config.m_BoundIPs), (std::vector<std::u16string>{u"10.0.0.5", u"::1"}));
    EXPECT_EQ(config.m_strSelectedPrinter.Str(), u"Office");
    EXPECT_EQ(config.m_ConnInfo.m_Info.m_strConnServer.Str(), u"policy.example");
    EXPECT_EQ(config.m_ConnInfo.m_nConnMode, 1u) << "bit 1 cleared with the connection service on";
    EXPECT_EQ(config.m_nMaxCacheWorkerThreads, 10u) << "101 is out of range";

    // And a deletion by the tool brings the default back.
    ASSERT_EQ(Regtool("delete 'HKLM\\SOFTWARE\\Orvalis\\Client' Port"), 0);
    ASSERT_TRUE(config.Load());
    EXPECT_EQ(config.m_nPort, 4000u);
}

TEST_F(ConfigFromRegtool, WhatTheConfigurationSavesTheToolReads)
{
    {
        CFullConfiguration config(TRUE);
        ASSERT_TRUE(config.Load());
        config.m_nPort = 4321;
        ASSERT_TRUE(config.Save());
    }
    std::string exported = m_state.Path() + "/client.reg";
    ASSERT_EQ(Regtool("export 'HKLM\\SOFTWARE\\Orvalis\\Client' '" + exported + "'"), 0);
    std::ifstream in(exported, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string text;
    for (char c : bytes) {
        if (c != '\0') text.push_back(c);  // the file may be UTF-16LE; its ASCII is enough here
    }
    EXPECT_NE(text.find("\"Port\"=dword:000010e1"), std::string::npos) << text;
}

}  // namespace
