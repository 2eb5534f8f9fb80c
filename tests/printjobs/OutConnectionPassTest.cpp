// The pass's steps for an out-connection to the connection service: the reconnect after ConnWait, the
// registration's answer time-out, and the keep-alive probe with its answer time-out.
#include "printjobs/transport/OutConnectionPass.h"

#include <gtest/gtest.h>

#include <ctime>

#include "tests/printjobs/ProtoTestSupport.h"
#include "tests/support/CaseName.h"

using namespace prototest;

namespace {

// Whole seconds, so two calls in one test can differ by one when the clock ticks between them. The
// cases measured against the live clock therefore stay at least two seconds away from a limit, as
// 12 and 8 do around 10.
std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// The transport with the times a pass compares set by the test, and its connect attempts counted.
class PoolTransport : public FakeTransport {
public:
    using FakeTransport::FakeTransport;
    // Reports success without opening a socket, so a test sees the pass's decision to connect as a
    // count and nothing depends on a network.
    BOOL Connect(LPCWSTR, UINT, LPCWSTR) override
    {
        ++m_connects;
        return TRUE;
    }
    void SetLastFailure(std::int64_t time) { m_tLastFailure = time; }
    void SetConnectTime(std::int64_t time) { m_tConnect = time; }
    int m_connects = 0;
};

class OutConnectionPassTest : public testsupport::StateDirTest {
protected:
    void SetUp() override
    {
        m_transport.SetOutConnect(TRUE);
        CONNSVCINFO settings;
        settings.m_strConnServer = u"127.0.0.1";
        settings.m_nConnWait = 300;
        m_transport.SetSettings(settings);
    }
    // The service accepted the registration: the protocol waits for its first header.
    void Accept()
    {
        // ASSERT_EQ leaves only this helper on failure, not the calling test. The start byte that
        // InitPeerConn sends is then taken away, so a later TakeSent shows what the pass itself
        // sent.
        ASSERT_EQ(m_transport.GetProto()->InitPeerConn(), 0);
        m_transport.TakeSent();
    }
    CProto& Proto() { return *m_transport.GetProto(); }

    TestCore m_core;
    RecordingWindow m_window;
    // Declared after the core because its initialiser takes the core's context; members are
    // destroyed in reverse order, so the transport goes while the core still exists.
    PoolTransport m_transport{m_core.Context()};
};

struct KeepAliveCase {
    const char* what;
    DWORD keepAlive;
    DWORD answerPeriod;
    int idleSeconds;  // since the protocol began, or since the last probe
    bool answered;    // the last probe's answer came
    bool probe;
    bool close;
    friend void PrintTo(const KeepAliveCase& c, std::ostream* os) { *os << c.what; }
};

class KeepAlive : public OutConnectionPassTest, public ::testing::WithParamInterface<KeepAliveCase> {};

TEST_P(KeepAlive, ProbesAnIdleConnectionAndClosesWhenTheAnswerIsLate)
{
    const KeepAliveCase& c = GetParam();
    Accept();
    // Moves the last activity back instead of sleeping: with idleSeconds 12 the pass finds a
    // connection that has been quiet for 12 seconds. With answered false the same time stands for
    // the moment of the last probe.
    Proto().SetLastActivityTime(static_cast<std::time_t>(Now() - c.idleSeconds));
    m_transport.SetKeepAliveAnswered(c.answered ? TRUE : FALSE);

    // The answer period comes before the keep-alive period. Both are DWORD, so swapping them would
    // compile and silently test other limits.
    COutConnectionPass::Run(m_transport, Now(), c.answerPeriod, c.keepAlive);

    EXPECT_EQ(m_transport.TakeSent(), c.probe ? Bytes{251} : Bytes{});
    EXPECT_EQ(m_transport.m_asyncCloses, c.close ? 1 : 0);
    if (c.probe) {
        EXPECT_FALSE(m_transport.GetKeepAliveAnswered()) << "a probe waits for its answer";
        // The probe restarts the clock from which its own answer is timed; the second of tolerance
        // covers a tick between the pass and this check.
        EXPECT_GE(static_cast<std::int64_t>(Proto().GetLastActivityTime()), Now() - 1) << "the probe time is now";
    }
    const auto status = m_window.Status();
    if (c.close) {
        EXPECT_TRUE(m_transport.GetReconnectPending());
        ASSERT_FALSE(status.empty());
        EXPECT_EQ(status.back(), (std::pair<int, std::u16string>{0, u"AYT_NOT_REC"}));
    } else {
        EXPECT_TRUE(status.empty());
    }
}

// With the last probe answered, ConnKeepAlive is the limit: 12 seconds exceed 10 and bring a
// probe, 8 do not. With it unanswered, the answer period is the limit: 3 seconds against 5 are
// left alone, 7 against 5 and 3 against 1 close. A ConnKeepAlive of 0 turns off both the probe and
// the close, however long the silence.
INSTANTIATE_TEST_SUITE_P(
    OutConnectionPass, KeepAlive,
    ::testing::Values(KeepAliveCase{"probe due after ConnKeepAlive", 10, 5, 12, true, true, false},
                      KeepAliveCase{"idle for less than ConnKeepAlive", 10, 5, 8, true, false, false},
                      KeepAliveCase{"unanswered probe within the answer period", 10, 5, 3, false, false, false},
                      KeepAliveCase{"unanswered probe after the answer period", 10, 5, 7, false, false, true},
                      KeepAliveCase{"ConnKeepAlive 3 waits one second for the answer", 3, 1, 3, false, false, true},
                      KeepAliveCase{"keep-alive switched off", 0, 1, 100000, true, false, false},
                      KeepAliveCase{"keep-alive switched off, answer missing", 0, 1, 100000, false, false, false}),
    testsupport::CaseName());

TEST_F(OutConnectionPassTest, TheAnswerByteLetsTheNextProbeWaitForConnKeepAlive)
{
    Accept();
    Proto().SetLastActivityTime(static_cast<std::time_t>(Now() - 20));
    COutConnectionPass::Run(m_transport, Now(), 5, 10);
    ASSERT_EQ(m_transport.TakeSent(), Bytes{251});

    // The answer sets the flag but the probe time stays that of the first pass, so the second pass
    // finds about 0 idle seconds against 10 and sends nothing.
    m_transport.Deliver(Bytes{250});
    EXPECT_TRUE(m_transport.GetKeepAliveAnswered());
    COutConnectionPass::Run(m_transport, Now(), 5, 10);
    EXPECT_EQ(m_transport.TakeSent(), Bytes{}) << "no probe until ConnKeepAlive has passed again";
    EXPECT_EQ(m_transport.m_asyncCloses, 0);
}

TEST_F(OutConnectionPassTest, NoProbeWhileAJobIsReceived)
{
    Accept();
    m_transport.Deliver(CommandHeader("1", 2, 13));
    ASSERT_NE(Proto().GetState(), CProto::WAITFIRSTHEADER);
    m_transport.TakeSent();
    // 1000 seconds without an answer would close an idle connection, so the state past
    // WAITFIRSTHEADER is what holds the pass back.
    Proto().SetLastActivityTime(static_cast<std::time_t>(Now() - 1000));
    m_transport.SetKeepAliveAnswered(FALSE);
    COutConnectionPass::Run(m_transport, Now(), 5, 10);
    EXPECT_EQ(m_transport.TakeSent(), Bytes{});
    EXPECT_EQ(m_transport.m_asyncCloses, 0);
}

TEST_F(OutConnectionPassTest, AnAcceptedConnectionIsLeftAlone)
{
    m_transport.SetOutConnect(FALSE);
    Accept();
    Proto().SetLastActivityTime(static_cast<std::time_t>(Now() - 1000));
    // With both a long silence and a pending reconnect set up, the cleared out-connection flag has
    // to stop the keep-alive step as well as the reconnect step.
    m_transport.SetReconnectPending(TRUE);
    COutConnectionPass::Run(m_transport, Now(), 5, 10);
    EXPECT_EQ(m_transport.TakeSent(), Bytes{});
    EXPECT_EQ(m_transport.m_connects, 0);
}

struct AnswerCase {
    const char* what;
    int secondsSinceRegistration;
    bool closed;
    friend void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.what; }
};

class RegistrationAnswer : public OutConnectionPassTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(RegistrationAnswer, ClosesWhenTheServiceDoesNotAnswerInTheAnswerPeriod)
{
    const AnswerCase& c = GetParam();
    const std::int64_t registered = Now();
    // The time handed to the pass is computed from this same value, not from a second clock
    // reading, so the age is exact and the limit can be tested to the second: 5 against 5 stays
    // open, 6 closes.
    m_transport.SetConnectTime(registered);
    m_transport.SetWaitingForAck0(TRUE);
    COutConnectionPass::Run(m_transport, registered + c.secondsSinceRegistration, 5, 10);
    EXPECT_EQ(m_transport.m_asyncCloses, c.closed ? 1 : 0);
    EXPECT_EQ(m_transport.GetWaitingForAck0(), c.closed ? FALSE : TRUE);
}

INSTANTIATE_TEST_SUITE_P(OutConnectionPass, RegistrationAnswer,
                         ::testing::Values(AnswerCase{"within the answer period", 5, false},
                                           AnswerCase{"after the answer period", 6, true}),
                         testsupport::CaseName());

struct ReconnectCase {
    const char* what;
    DWORD connWait;
    int secondsSinceFailure;
    bool reconnects;
    friend void PrintTo(const ReconnectCase& c, std::ostream* os) { *os << c.what; }
};

class Reconnect : public OutConnectionPassTest, public ::testing::WithParamInterface<ReconnectCase> {};

TEST_P(Reconnect, ConnectsAgainOnlyAfterConnWait)
{
    const ReconnectCase& c = GetParam();
    CONNSVCINFO settings = m_transport.GetSettings();
    settings.m_nConnWait = c.connWait;
    m_transport.SetSettings(settings);
    const std::int64_t now = Now();
    m_transport.SetLastFailure(now - c.secondsSinceFailure);
    m_transport.SetReconnectPending(TRUE);
    m_transport.SetWaitingForAck0(TRUE);
    // Makes the registration 100 seconds old against an answer period of 5, so it is overdue in
    // every case and a pass that does not reconnect has to close.
    m_transport.SetConnectTime(now - 100);
    COutConnectionPass::Run(m_transport, now, 5, 10);
    EXPECT_EQ(m_transport.m_connects, c.reconnects ? 1 : 0);
    EXPECT_EQ(m_transport.GetReconnectPending(), c.reconnects ? FALSE : TRUE);
    // A reconnect that is not due yet still lets an unanswered registration time out.
    EXPECT_EQ(m_transport.m_asyncCloses, c.reconnects ? 0 : 1);
}

// 299 seconds against 300 are too few: no connect, the reconnect stays pending and the overdue
// registration is closed. 301 seconds connect once, clear the pending flag and close nothing. With
// ConnWait 0 a single second is already enough.
INSTANTIATE_TEST_SUITE_P(OutConnectionPass, Reconnect,
                         ::testing::Values(ReconnectCase{"ConnWait not over", 300, 299, false},
                                           ReconnectCase{"ConnWait over", 300, 301, true},
                                           ReconnectCase{"ConnWait 0", 0, 1, true}),
                         testsupport::CaseName());

}  // namespace
