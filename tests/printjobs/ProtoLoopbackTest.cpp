// The protocol's command table over real loopback connections: every row's
// header goes to a listener of the run-time core on its loop thread, whole, in
// pieces with pauses, byte by byte, with a byte past the 36th in the same send
// (which ends the protocol once the command is answered), and followed by a
// second command; the peer checks the answer bytes exactly
// and whether the service closes the connection or keeps it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/printjobs/NetTestSupport.h"
#include "tests/printjobs/ProtoCommandTable.h"
#include "tests/support/CaseName.h"

namespace {

using nettest::Bytes;
using nettest::Peer;
using prototest::CommandCase;

constexpr int kPrinterId = 7;
// A byte after the header; for a command with a data step it is the first data byte.
constexpr BYTE kOneMoreByte = 0x30;
// Lets a piece arrive as a read of its own; nothing is measured against it. Byte by byte the
// header goes in separate sends without pauses, which keeps the run short.
constexpr DWORD kPauseMs = 2;

// A connection to the service: the peer's reads and writes, and a look at the
// socket that does not wait, for a connection that must stay open and quiet.
class Connection {
public:
    bool Open(UINT port)
    {
        sockaddr_storage remote{};
        int length = 0;
        if (!nettest::MakeAddress(u"127.0.0.1", port, remote, length)) return false;
        const SOCKET raw = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
        if (raw == INVALID_SOCKET) return false;
        m_peer.Adopt(raw);
        m_raw = raw;
        if (connect(raw, reinterpret_cast<const sockaddr*>(&remote), length) == SOCKET_ERROR) return false;
        unsigned long on = 1;
        return ioctlsocket(raw, static_cast<long>(FIONBIO), &on) != SOCKET_ERROR;
    }

    // Sends the bytes in pieces of the given sizes, pausing between them.
    bool SendInPieces(const Bytes& bytes, const std::vector<std::size_t>& pieces, bool pauses)
    {
        std::size_t at = 0;
        for (std::size_t size : pieces) {
            if (at > 0 && pauses) Sleep(kPauseMs);
            if (!m_peer.SendAll(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                      bytes.begin() + static_cast<std::ptrdiff_t>(at + size)))) {
                return false;
            }
            at += size;
        }
        return at == bytes.size();
    }
    bool Send(const Bytes& bytes) { return m_peer.SendAll(bytes); }
    Bytes Receive(std::size_t count) { return count == 0 ? Bytes{} : m_peer.Receive(count); }

    // Nothing waiting and the stream still open, right now.
    bool OpenAndQuiet()
    {
        BYTE byte = 0;
        return recv(m_raw, &byte, 1, 0) == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK;
    }
    // Nothing more was sent and the service ended the stream.
    bool ClosedWithNothingMore()
    {
        if (!m_peer.SeesEndOfStream()) return false;
        BYTE byte = 0;
        return recv(m_raw, &byte, 1, 0) <= 0;
    }

private:
    Peer m_peer;
    SOCKET m_raw = INVALID_SOCKET;
};

struct LoopbackCase {
    const char* what;
    CommandCase row;
    friend void PrintTo(const LoopbackCase& c, std::ostream* os) { *os << c.what; }
};

std::vector<LoopbackCase> LoopbackCases()
{
    std::vector<LoopbackCase> cases;
    for (const CommandCase& row : prototest::CommandTable()) {
        // A loopback peer is the local computer, which may configure the service: the table's refusals
        // of commands 240 to 242 hold for other peers only (ProtoRemoteConfTest covers both).
        if (row.version >= 2 && row.command >= 240 && row.command <= 242) continue;
        cases.push_back({row.what, row});
    }
    return cases;
}

class CommandOverLoopback : public nettest::NetTest, public ::testing::WithParamInterface<LoopbackCase> {
protected:
    void SetUp() override
    {
        NetTest::SetUp();
        if (HasFatalFailure()) return;
        // The running configuration the table's rows assume; no printer list.
        Config().m_nPacketSize = prototest::kPacketSize;
        Config().m_nBandwidth = prototest::kBandwidth;
        Config().m_nBillingID = prototest::kBillingId;
        Config().m_BoundIPs.AddTail(CString(u"127.0.0.1"));
        ASSERT_TRUE(StartListeners());
    }

    const CommandCase& Row() const { return GetParam().row; }
    Bytes Header() const
    {
        return nettest::CommandHeader(Row().command, kPrinterId, Row().version, Row().length, Row().parameter);
    }

    // A new connection that has heard the start byte.
    void Connect(Connection& connection)
    {
        ASSERT_TRUE(connection.Open(m_port));
        ASSERT_EQ(connection.Receive(1), Bytes{0}) << "the start byte";
    }

    // Whether the protocol is over, as the connection shows it after the periodic
    // pass: a finished protocol's connection is closed by the service, any other
    // stays open without a further byte.
    void ExpectEnd(Connection& connection, bool ended, const char* when)
    {
        if (ended) {
            EXPECT_TRUE(PassUntilConnections(0)) << when << ": the connection is freed";
            EXPECT_TRUE(connection.ClosedWithNothingMore()) << when << ": the service closes";
        } else {
            // Time for a byte just sent to be read before the pass looks at the protocol.
            Sleep(kPauseMs);
            EXPECT_EQ(Loop().Run([this] {
                Core().TrashAndReconnect();
                return Core().GetConnectionCount();
            }),
                      1)
                << when << ": the connection is kept";
            EXPECT_TRUE(connection.OpenAndQuiet()) << when << ": open, nothing more sent";
        }
    }

    // The header in the given pieces, its answer exactly, one more byte and what it brings.
    void RunInPieces(const std::vector<std::size_t>& pieces, bool pauses = true)
    {
        Connection connection;
        Connect(connection);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(connection.SendInPieces(Header(), pieces, pauses));
        EXPECT_EQ(connection.Receive(Row().answer.size()), Row().answer);
        ASSERT_TRUE(connection.Send({kOneMoreByte}));
        EXPECT_EQ(connection.Receive(Row().next.first.size()), Row().next.first) << "after one more byte";
        ExpectEnd(connection, Row().next.second, "after one more byte");
    }

public:
    // The ways of sending a row, each on a new connection.
    void WholeHeaderThenTheEndOfTheProtocol()
    {
        Connection connection;
        Connect(connection);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(connection.Send(Header()));
        EXPECT_EQ(connection.Receive(Row().answer.size()), Row().answer);
        ExpectEnd(connection, Row().ended, "after the header");
        if (Row().ended) return;
        ASSERT_TRUE(connection.Send({kOneMoreByte}));
        EXPECT_EQ(connection.Receive(Row().next.first.size()), Row().next.first) << "after one more byte";
        ExpectEnd(connection, Row().next.second, "after one more byte");
    }

    void HeaderInPiecesWithPauses()
    {
        RunInPieces({1, 20, 15});
        if (HasFatalFailure()) return;
        RunInPieces({22, 3, 11});
    }

    void HeaderByteByByte() { RunInPieces(std::vector<std::size_t>(36, 1), false); }

    // A byte past the 36th in the header's own send: the command is answered as
    // usual, and then the byte ends the protocol, whatever the command; it gets no
    // answer of its own.
    void ByteAfterTheHeaderInTheSameSend()
    {
        Connection connection;
        Connect(connection);
        if (HasFatalFailure()) return;
        Bytes piece = Header();
        piece.push_back(kOneMoreByte);
        ASSERT_TRUE(connection.Send(piece));
        EXPECT_EQ(connection.Receive(Row().answer.size()), Row().answer);
        ExpectEnd(connection, true, "after the piece");
    }

    // A second command on the same connection is only more bytes to the first one's
    // protocol: a connection carries one command.
    void SecondCommandOnTheConnection()
    {
        // A command with a data step takes the second header as its data, which the
        // data tests cover (a message of that size would wait for the user, a job header would be parsed from it).
        const int state = Row().state;
        if (state == CProto::GETFILE || state == CProto::GETDATA || state == CProto::WAITPACKETHEADER ||
            state == CProto::WAITJOBHEADER) {
            return;
        }
        Connection connection;
        Connect(connection);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(connection.Send(Header()));
        EXPECT_EQ(connection.Receive(Row().answer.size()), Row().answer);
        ASSERT_TRUE(connection.Send(nettest::CommandHeader(CMD_QUERY_PK_SIZE, kPrinterId)));
        EXPECT_EQ(connection.Receive(Row().next.first.size()), Row().next.first)
            << "the packet size is not answered on this connection";
        ExpectEnd(connection, Row().next.second, "after the second command");
    }
};

// Each way of sending runs on a connection of its own to the same listener.
TEST_P(CommandOverLoopback, AnswersAndEndOfTheProtocol)
{
    const struct {
        const char* what;
        void (CommandOverLoopback::*run)();
    } ways[] = {
        {"whole header", &CommandOverLoopback::WholeHeaderThenTheEndOfTheProtocol},
        {"pieces with pauses", &CommandOverLoopback::HeaderInPiecesWithPauses},
        {"byte by byte", &CommandOverLoopback::HeaderByteByByte},
        {"byte after the header", &CommandOverLoopback::ByteAfterTheHeaderInTheSameSend},
        {"second command", &CommandOverLoopback::SecondCommandOnTheConnection},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.what);
        (this->*way.run)();
        if (HasFatalFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Proto, CommandOverLoopback, ::testing::ValuesIn(LoopbackCases()), testsupport::CaseName());

}  // namespace
