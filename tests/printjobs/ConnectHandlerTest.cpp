// The outcome of an out-connection's connect as the transport reports it: the registration on success,
// a retry for the errors a later attempt may overcome, and the end of reconnecting for any other.
#include <gtest/gtest.h>

#include <string>

#include "tests/printjobs/ProtoTestSupport.h"
#include "tests/support/CaseName.h"

using namespace prototest;

namespace {

constexpr DWORD kUid = 0x01020304;
constexpr DWORD kKey = 0xA1B2C3D4;

struct ConnectCase {
    const char* what;
    int error;
    bool outConnect;    // the pool still wants the connection
    bool refuseSend;    // the registration cannot be written
    BOOL result;        // TRUE keeps the socket
    Bytes sent;
    bool waitingForAck0;
    bool reconnectPending;
    int retriesLeft;
    bool stillOutConnect;
    bool finished;      // the protocol object, so the pass frees the connection
    bool statusShown;   // the main window hears of the lost link
    friend void PrintTo(const ConnectCase& c, std::ostream* os) { *os << c.what; }
};

const Bytes kRegistration{0x04, 0x03, 0x02, 0x01, 0xD4, 0xC3, 0xB2, 0xA1};

// A failure a later attempt may overcome: one retry spent, the connection handed to the pass.
ConnectCase Retried(const char* what, int error)
{
    return {what, error, true, false, TRUE, {}, false, true, 2, true, true, false};
}

// An error the connection does not come back from.
ConnectCase GivenUp(const char* what, int error)
{
    return {what, error, true, false, TRUE, {}, false, false, 3, false, true, true};
}

class ConnectHandler : public ProtoTest, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(ConnectHandler, ActsOnTheOutcome)
{
    const ConnectCase& c = GetParam();
    Window();
    CONNSVCINFO settings = m_transport->GetSettings();
    settings.m_nConnUID = kUid;
    settings.m_nConnAuthKey = kKey;
    m_transport->SetSettings(settings);
    m_transport->SetOutConnect(c.outConnect ? TRUE : FALSE);
    m_transport->m_refuseSend = c.refuseSend;

    EXPECT_EQ(m_transport->HandleOnConnect(c.error), c.result);
    EXPECT_EQ(Sent(), c.sent);
    EXPECT_EQ(m_transport->GetWaitingForAck0() != FALSE, c.waitingForAck0);
    EXPECT_EQ(m_transport->GetReconnectPending() != FALSE, c.reconnectPending);
    EXPECT_EQ(m_transport->GetRetriesLeft(), c.retriesLeft);
    EXPECT_EQ(m_transport->IsOutConnect() != FALSE, c.stillOutConnect);
    EXPECT_EQ(Proto().IsFinished() != FALSE, c.finished);
    const auto status = Window().Status();
    if (c.statusShown) {
        ASSERT_EQ(status.size(), 1u);
        EXPECT_EQ(status[0].first, 0);
        const std::string state = Proto().GetStateName();
        EXPECT_EQ(status[0].second, std::u16string(state.begin(), state.end()));
    } else {
        EXPECT_TRUE(status.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Transport, ConnectHandler,
    ::testing::Values(
        ConnectCase{"connected registers with the client ID then the key", 0, true, false, TRUE, kRegistration, true,
                    false, 3, true, false, false},
        // The first four bytes are refused already, so nothing reaches the service.
        ConnectCase{"connected but the registration cannot be written", 0, true, true, FALSE, {}, false, true, 2, true,
                    true, false},
        ConnectCase{"connected after the pool gave the connection up", 0, false, false, FALSE, {}, false, false, 3,
                    false, true, false},
        ConnectCase{"already connected", 10056, true, false, TRUE, {}, false, false, 3, true, false, false},
        Retried("timed out", 10060), Retried("network unreachable", 10051), Retried("host unreachable", 10065),
        Retried("refused", 10061), Retried("invalid argument", 10022),
        GivenUp("access denied", 10013), GivenUp("connection reset", 10054),
        GivenUp("cloud address that cannot be parsed", -1)),
    testsupport::CaseName());

}  // namespace
