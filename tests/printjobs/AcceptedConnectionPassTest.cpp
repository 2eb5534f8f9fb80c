// The pass's step for a connection a print server opened: one that stays silent for ConnKeepAlive
// seconds in the middle of an exchange, or after its command was answered, is closed as if the server
// had cut it; one that waits for its first command, or that belongs to the connection service, is not.
#include "printjobs/transport/AcceptedConnectionPass.h"

#include <gtest/gtest.h>

#include <ctime>
#include <ostream>
#include <vector>

#include "tests/printjobs/ProtoTestSupport.h"
#include "tests/support/CaseName.h"

using namespace prototest;

namespace {

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// The transport with its last traffic dated by the test, and answers its peer has not read.
class SilentTransport : public FakeTransport {
public:
    using FakeTransport::FakeTransport;
    void SilentFor(std::int64_t seconds) { m_tLastActivity = Now() - seconds; }
    BOOL HasPendingOutput() override { return m_unread ? TRUE : FALSE; }
    bool m_unread = false;
};

class AcceptedConnectionPassTest : public testsupport::StateDirTest {
protected:
    // The listener accepted the connection: its start byte is out, it waits for the first header.
    void Accept()
    {
        ASSERT_EQ(m_transport.GetProto()->InitPeerConn(), 0);
        m_transport.TakeSent();
    }
    CProto& Proto() { return *m_transport.GetProto(); }

    TestCore m_core;
    SilentTransport m_transport{m_core.Context()};
};

Bytes Cut(const Bytes& whole, std::size_t keep)
{
    return Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(keep));
}

struct SilenceCase {
    const char* what;
    std::vector<Bytes> sent;  // what the server sent after the start byte, each step in a read of its own
    DWORD keepAlive;
    int silentSeconds;
    bool pool;  // made by the pool for the connection service
    bool closed;
    friend void PrintTo(const SilenceCase& c, std::ostream* os) { *os << c.what; }
};

class Silence : public AcceptedConnectionPassTest, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(Silence, ClosesAConnectionLeftInTheMiddleOfAnExchange)
{
    const SilenceCase& c = GetParam();
    m_transport.SetPoolConnection(c.pool ? TRUE : FALSE);
    Accept();
    for (const Bytes& piece : c.sent) m_transport.Deliver(piece);
    m_transport.TakeSent();
    ASSERT_FALSE(Proto().IsFinished()) << "the exchange is still open before the pass";
    m_transport.SilentFor(c.silentSeconds);

    EXPECT_EQ(CAcceptedConnectionPass::Run(m_transport, Now(), c.keepAlive), c.closed ? TRUE : FALSE);

    EXPECT_EQ(m_transport.m_closes > 0, c.closed);
    EXPECT_EQ(Proto().IsFinished(), c.closed ? TRUE : FALSE);
}

const Bytes kHalfHeader = Cut(CommandHeader("1", 2, CMD_GET_PRINTER_ID_LIST), 17);
const Bytes kJob = CommandHeader("1", 2, CMD_SEND_PRINT_DATA_COMPREX);

INSTANTIATE_TEST_SUITE_P(
    AcceptedConnectionPass, Silence,
    ::testing::Values(
        SilenceCase{"half a command header", {kHalfHeader}, 60, 60, false, true},
        SilenceCase{"half a job header", {kJob, Cut(JobHeader({}), 3)}, 60, 61, false, true},
        SilenceCase{"a job between its packets", {kJob, JobHeader({})}, 60, 61, false, true},
        SilenceCase{"half a packet",
                    {CommandHeader("1", 2, CMD_SEND_PRINT_DATA_COMPR), Concat({PacketHeader(0, 100, 100), Zeros(10)})},
                    60, 61, false, true},
        SilenceCase{"half a file", {CommandHeader("1", 2, CMD_SEND_DRUCKDATA, 1000)}, 60, 61, false, true},
        SilenceCase{"an HTTP request without its end", {Ascii("GET / HTTP/1.0\r\nHost: printer\r\n")}, 5, 5, false,
                    true},
        SilenceCase{"an answered command the server does not close after",
                    {CommandHeader("1", 2, CMD_QUERY_PK_SIZE)}, 5, 9, false, true},
        SilenceCase{"waiting for its first command", {}, 5, 100000, false, false},
        SilenceCase{"silent for less than ConnKeepAlive", {kHalfHeader}, 60, 59, false, false},
        SilenceCase{"ConnKeepAlive 0", {kHalfHeader}, 0, 100000, false, false},
        SilenceCase{"a connection of the connection service", {kHalfHeader}, 5, 100000, true, false}),
    testsupport::CaseName());

TEST_F(AcceptedConnectionPassTest, AFinishedConnectionWhosePeerReadsNothingIsClosed)
{
    Accept();
    m_transport.Deliver(CommandHeader("1", 2, CMD_QUERY_PK_SIZE));
    m_transport.PeerCloses();
    ASSERT_TRUE(Proto().IsFinished());
    m_transport.m_unread = true;
    m_transport.SilentFor(4);
    const int closesBefore = m_transport.m_closes;
    EXPECT_FALSE(CAcceptedConnectionPass::Run(m_transport, Now(), 5)) << "its peer still has time to read";
    EXPECT_EQ(m_transport.m_closes, closesBefore);
    m_transport.SilentFor(5);
    EXPECT_TRUE(CAcceptedConnectionPass::Run(m_transport, Now(), 5));
    EXPECT_GT(m_transport.m_closes, closesBefore);
}

TEST_F(AcceptedConnectionPassTest, TrafficStartsTheSilenceAgain)
{
    Accept();
    m_transport.Deliver(Cut(kHalfHeader, 5));
    m_transport.SilentFor(100);
    m_transport.Deliver(Bytes(kHalfHeader.begin() + 5, kHalfHeader.end()));
    EXPECT_FALSE(CAcceptedConnectionPass::Run(m_transport, Now(), 5));
    EXPECT_EQ(m_transport.m_closes, 0);
}

}  // namespace
