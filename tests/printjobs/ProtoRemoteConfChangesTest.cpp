// What a configuration client's commands change in the running service, over a real listener: a new
// port the listeners move to once the answer is out, a save that fails and is answered so, and the
// re-read of printers that were added, renamed and deleted since the list was built.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "classlib/Archive.h"
#include "foundation/config/Config.h"
#include "platform/Registry.h"
#include "platform/Spooler.h"
#include "platform/Text.h"
#include "printjobs/protocol/Proto.h"
#include "tests/printers/PrinterTestSupport.h"
#include "tests/printjobs/NetTestSupport.h"
#include "tests/support/CaseName.h"

namespace {

using nettest::Bytes;
using nettest::Peer;

Bytes Le32(DWORD value)
{
    Bytes out;
    nettest::PutLe32(out, value);
    return out;
}

class RemoteConfChanges : public nettest::NetTest {
protected:
    void SetUp() override
    {
        NetTest::SetUp();
        Config().m_BoundIPs.AddTail(CString(u"127.0.0.1"));
    }

    // A configuration client on the loopback: the start byte, then the command's acknowledgement.
    void Open(Peer& peer, DWORD command, DWORD parameter = 0)
    {
        ASSERT_TRUE(peer.Connect(u"127.0.0.1", m_port));
        ASSERT_EQ(peer.Receive(1), Bytes{0}) << "the start byte";
        ASSERT_TRUE(peer.SendAll(nettest::CommandHeader(command, 0, 2, 0, parameter)));
        ASSERT_EQ(peer.Receive(1), Bytes{1}) << "the command's acknowledgement";
    }

    // Command 241 with the running configuration changed by `change`; the answer archive's four bytes.
    template <typename Change>
    Bytes Put(Change&& change)
    {
        CConfiguration changed;
        changed.CopyFrom(Config());
        change(changed);
        const Bytes archive = printertest::StoreBytes([&changed](CArchive& ar) { ar.WriteObject(&changed); });
        Peer peer;
        Open(peer, CMD_PUT_CONV);
        EXPECT_TRUE(peer.SendAll(archive));
        const Bytes answer = peer.Receive(4);
        // What the service does after the answer runs in the same turn of its loop.
        Loop().Run([] {});
        return answer;
    }
};

TEST_F(RemoteConfChanges, ChangedPortMovesTheListenersAfterTheAnswer)
{
    ASSERT_TRUE(StartListeners());
    const UINT newPort = nettest::FreePort();
    ASSERT_NE(newPort, 0u);
    ASSERT_NE(newPort, m_port);

    EXPECT_EQ(Put([newPort](CConfiguration& c) { c.m_nPort = newPort; }), Le32(1));
    EXPECT_EQ(Config().m_nPort, newPort);

    Peer onNewPort;
    ASSERT_TRUE(onNewPort.Connect(u"127.0.0.1", newPort)) << "a listener on the new port";
    EXPECT_EQ(onNewPort.Receive(1), Bytes{0}) << "the start byte";
    Peer onOldPort;
    EXPECT_FALSE(onOldPort.Connect(u"127.0.0.1", m_port)) << "nobody listens on the old port";
}

TEST_F(RemoteConfChanges, SameConfigurationKeepsTheListeners)
{
    ASSERT_TRUE(StartListeners());
    Peer before;
    ASSERT_TRUE(before.Connect(u"127.0.0.1", m_port));
    ASSERT_EQ(before.Receive(1), Bytes{0});

    EXPECT_EQ(Put([](CConfiguration& c) { c.m_nBandwidth = 128000; }), Le32(1));
    // A restart would have closed the connection the listener had accepted.
    ASSERT_TRUE(before.SendAll(nettest::CommandHeader(CMD_GET_PRINTER_STATUS, 999)));
    EXPECT_EQ(before.Receive(1), Bytes{3}) << "the earlier connection still serves";
}

struct SaveFailCase {
    const char* what;
    bool userKeyPreferred;  // the configuration is saved to the user's key
    bool printerList;
    friend void PrintTo(const SaveFailCase& c, std::ostream* os) { *os << c.what; }
};

class RemoteConfSaveFails : public RemoteConfChanges, public ::testing::WithParamInterface<SaveFailCase> {
protected:
    void TearDown() override
    {
        platform::registry::ClearTestHooks();
        RemoteConfChanges::TearDown();
    }
};

TEST_P(RemoteConfSaveFails, IsAnsweredWithZero)
{
    const SaveFailCase& c = GetParam();
    if (c.printerList) {
        AddPrinter(u"Reception");
        ASSERT_TRUE(Core().CreatePrinterList());
    }
    ASSERT_TRUE(StartListeners());
    Config().m_bHKCUPreferred = c.userKeyPreferred ? 1 : 0;
    // Keys that are open already stay writable; whatever opens them anew for writing is refused.
    if (c.userKeyPreferred || c.printerList)
        platform::registry::DenyAccess(HKEY_CURRENT_USER, nettest::kClientKey, KEY_SET_VALUE);
    if (c.printerList) platform::registry::DenyAccess(HKEY_LOCAL_MACHINE, nettest::kClientKey, KEY_SET_VALUE);

    EXPECT_EQ(Put([](CConfiguration& changed) { changed.m_nBandwidth = 128000; }), Le32(0));
}

INSTANTIATE_TEST_SUITE_P(RemoteConf, RemoteConfSaveFails,
                         ::testing::Values(SaveFailCase{"configuration key read-only", true, false},
                                           SaveFailCase{"printer list key read-only", false, true}),
                         testsupport::CaseName());

// The answer of command 242 up to its closing empty line, as text.
std::u16string ReadReReadAnswer(Peer& peer)
{
    std::u16string text;
    while (text.size() < 4096) {
        const Bytes unit = peer.Receive(2);
        if (unit.size() != 2) break;
        text.push_back(static_cast<char16_t>(unit[0] | (unit[1] << 8)));
        if (text.size() >= 2 && text.compare(text.size() - 2, 2, u"\n\n") == 0) break;
    }
    return text;
}

std::u16string Line(const char16_t* kind, int id, const std::u16string& name)
{
    const std::string number = std::to_string(id);
    return kind + (u"," + std::u16string(number.begin(), number.end()) + u"," + name);
}

TEST_F(RemoteConfChanges, ReReadReportsAddedRenamedAndDeletedPrinters)
{
    // Without observation the list learns of the spooler's changes only from the re-read.
    Config().m_bWatchPrinters = 0;
    Config().m_nDefPrintState = 1;
    AddPrinter(u"Reception");
    AddPrinter(u"Office Laser");
    AddPrinter(u"Second Floor");
    ASSERT_TRUE(Core().CreatePrinterList());
    ASSERT_TRUE(StartListeners());
    const std::map<std::u16string, int> before = printertest::IdsByName(*Core().GetConnectionContext().Printers());
    ASSERT_EQ(before.size(), 3u);

    AddPrinter(u"Annex");
    ASSERT_EQ(platform::spooler::RenamePrinter(u"Second Floor", u"Third Floor"), ERROR_SUCCESS);
    ASSERT_EQ(platform::spooler::RemovePrinter(u"Office Laser"), ERROR_SUCCESS);

    Peer peer;
    Open(peer, CMD_REREADPRINTERCONF, 0);
    const std::u16string answer = ReadReReadAnswer(peer);
    const std::map<std::u16string, int> after = printertest::IdsByName(*Core().GetConnectionContext().Printers());
    ASSERT_EQ(after.size(), 3u);

    ASSERT_EQ(answer.rfind(u"FORMATVERSION=1\n", 0), 0u) << platform::N(answer);
    ASSERT_GE(answer.size(), 2u);
    ASSERT_EQ(answer.substr(answer.size() - 2), u"\n\n");
    // The lines between the version and the closing empty line: the gone ones, then the kept, then the new.
    std::vector<std::u16string> lines;
    const std::u16string body = answer.substr(16, answer.size() - 16 - 1);
    for (std::size_t at = 0; at < body.size();) {
        const std::size_t end = body.find(u'\n', at);
        lines.push_back(body.substr(at, end - at));
        at = end + 1;
    }
    const auto kindOf = [](const std::u16string& line) { return line.substr(0, 4); };
    static const std::vector<std::u16string> kOrder = {u"del,", u"old,", u"new,"};
    std::vector<std::size_t> ranks;
    std::map<std::u16string, std::set<std::u16string>> byKind;
    for (const auto& line : lines) {
        const auto rank = std::find(kOrder.begin(), kOrder.end(), kindOf(line));
        ASSERT_NE(rank, kOrder.end()) << platform::N(line);
        ranks.push_back(static_cast<std::size_t>(rank - kOrder.begin()));
        byKind[kindOf(line)].insert(line);
    }
    EXPECT_TRUE(std::is_sorted(ranks.begin(), ranks.end())) << platform::N(answer);
    EXPECT_EQ(byKind[u"del,"], (std::set<std::u16string>{Line(u"del", before.at(u"Office Laser"), u"Office Laser"),
                                                          Line(u"del", before.at(u"Second Floor"), u"Second Floor")}));
    EXPECT_EQ(byKind[u"old,"], (std::set<std::u16string>{Line(u"old", before.at(u"Reception"), u"Reception")}));
    EXPECT_EQ(byKind[u"new,"], (std::set<std::u16string>{Line(u"new", after.at(u"Annex"), u"Annex"),
                                                          Line(u"new", after.at(u"Third Floor"), u"Third Floor")}));
    EXPECT_EQ(after.at(u"Reception"), before.at(u"Reception")) << "a kept printer keeps its ID";
}

}  // namespace
