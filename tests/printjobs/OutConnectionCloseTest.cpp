// The peer's close of an out-connection to the connection service: in the on-demand connection mode the
// main window hears of it. The mode is read from the running configuration, which another thread may be
// rewriting meanwhile (a configuration sent by a remote configuration client).
#include <gtest/gtest.h>

#include <thread>

#include "foundation/config/QVConnInfo.h"
#include "tests/printjobs/ProtoTestSupport.h"

using namespace prototest;

namespace {

class OutConnectionClose : public testsupport::StateDirTest {
protected:
    // Closes an out-connection as its peer would; whether the main window heard of it.
    bool CloseReported()
    {
        const std::size_t before = m_window.Status().size();
        FakeTransport transport(m_core.Context());
        transport.SetOutConnect(TRUE);
        transport.HandleOnClose(0);
        EXPECT_FALSE(transport.IsOutConnect()) << "a closed out-connection is one no more";
        return m_window.Status().size() > before;
    }

    TestCore m_core;
    RecordingWindow m_window;
};

TEST_F(OutConnectionClose, TellsTheMainWindowInTheOnDemandModeWhileTheConfigurationIsRewritten)
{
    constexpr int kRounds = 200;
    std::thread service([&] {
        for (int round = 0; round <= kRounds; ++round) {
            CConfiguration sent;
            sent.m_ConnInfo.m_nConnMode = round % 2 == 0 ? CONNMODE_ON_DEMAND : 0;
            CSingleLock configLock(&m_core.m_csConfig, TRUE);
            m_core.Config().CopyFrom(sent);
        }
    });
    for (int i = 0; i < kRounds; ++i) CloseReported();
    service.join();

    EXPECT_TRUE(CloseReported()) << "the last configuration asks for the on-demand mode";
    {
        CSingleLock configLock(&m_core.m_csConfig, TRUE);
        m_core.Config().m_ConnInfo.m_nConnMode = 0;
    }
    EXPECT_FALSE(CloseReported());
}

}  // namespace
