// Many print servers at once: every connection gets its start byte and a correct printer-ID list,
// the service keeps answering newcomers, and every connection is freed once its server has gone.
#include <gtest/gtest.h>

#include <vector>

#include "tests/printjobs/NetTestSupport.h"

namespace {

using nettest::Bytes;
using nettest::Peer;

constexpr int kServers = 500;

using LoadTest = nettest::PrintServiceTest;

TEST_F(LoadTest, FiveHundredServersAtOnce)
{
    std::vector<Peer> servers(kServers);
    for (int i = 0; i < kServers; ++i) ASSERT_TRUE(servers[i].Connect(u"127.0.0.1", m_port)) << "server " << i;
    for (int i = 0; i < kServers; ++i) ASSERT_EQ(servers[i].Receive(1), Bytes{0}) << "start byte of server " << i;
    for (int i = 0; i < kServers; ++i) {
        AskForTheList(servers[i]);
        if (HasFatalFailure()) return;
    }
    EXPECT_EQ(Connections(), kServers);

    // One more, while all of them are still open, is served just the same.
    Peer late;
    ASSERT_TRUE(late.Connect(u"127.0.0.1", m_port));
    ASSERT_EQ(late.Receive(1), Bytes{0});
    AskForTheList(late);
    EXPECT_EQ(Connections(), kServers + 1);

    for (Peer& server : servers) server.Close();
    late.Close();
    EXPECT_TRUE(PassUntilConnections(0));
}

}  // namespace
