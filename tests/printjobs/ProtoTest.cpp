// The protocol object over a transport double: every command's acknowledgements, answer bytes and
// end of protocol, headers in pieces, bytes after the header, one command per connection, the
// versions, the HTTP probe, the connection service's first answer and the bounds on what a peer
// may announce.
#include <gtest/gtest.h>

#include <string>

#include "platform/EventLog.h"
#include "tests/printjobs/ProtoCommandTable.h"
#include "tests/printjobs/ProtoTestSupport.h"
#include "tests/support/CaseName.h"

namespace prototest {
namespace {

// Setup shared by the three tests that run on the rows of CommandTable(). It leaves the connection
// accepted with the start byte already taken away, so a test on this class delivers its header at
// once and must not call Accept again: that would run InitPeerConn a second time on the same
// protocol object.
class CommandAnswers : public ProtoTest, public ::testing::WithParamInterface<CommandCase> {
protected:
    void SetUp() override
    {
        // Has to come first: it creates m_core, and Config() dereferences m_core.
        ProtoTest::SetUp();
        Config().m_nPacketSize = kPacketSize;
        Config().m_nBandwidth = kBandwidth;
        Config().m_nBillingID = kBillingId;
        Accept();
    }
};

// Sends the row's header as a single piece and compares the bytes, the resulting state and the
// finished flag with the row. IsFinished yields a BOOL, so the comparison with FALSE turns it into
// the bool that the row holds.
TEST_P(CommandAnswers, AnswerStateAndEnd)
{
    const CommandCase& c = GetParam();
    Deliver(CommandHeader("7", c.version, c.command, c.length, c.parameter));
    EXPECT_EQ(Sent(), c.answer);
    EXPECT_EQ(Proto().GetState(), c.state) << CProto::GetStateName(Proto().GetState());
    EXPECT_EQ(Proto().IsFinished() != FALSE, c.ended);
}

// Shows what a single byte after the header does. The first Sent() empties the recorded bytes, so
// the second one holds the reaction to 0x30 alone and can be compared with next.first.
TEST_P(CommandAnswers, OneMoreByte)
{
    const CommandCase& c = GetParam();
    Deliver(CommandHeader("7", c.version, c.command, c.length, c.parameter));
    (void)Sent();
    Deliver({0x30});
    EXPECT_EQ(Sent(), c.next.first);
    EXPECT_EQ(Proto().IsFinished() != FALSE, c.next.second);
    // Where the header left the protocol running, the extra byte must either end it through CMDERR
    // or leave it in some other state, as next.second says. Rows that had already ended are not
    // held to a particular state here.
    if (!c.ended) {
        EXPECT_EQ(Proto().GetState() == CProto::CMDERR, c.next.second);
    }
}

// An acceptance followed by data leaves with the data in one send: as a segment of its own it would
// hold the data back until a peer that delays its ACKs acknowledges it.
TEST_P(CommandAnswers, TheAnswerToTheHeaderLeavesInOneSend)
{
    const CommandCase& c = GetParam();
    // TakeSent empties the bytes but leaves m_sendCalls alone, and the start byte from Accept has
    // already been counted. The test therefore looks at the difference, not at the total.
    const int before = m_transport->m_sendCalls;
    Deliver(CommandHeader("7", c.version, c.command, c.length, c.parameter));
    EXPECT_EQ(Sent(), c.answer);
    EXPECT_EQ(m_transport->m_sendCalls - before, c.answer.empty() ? 0 : 1);
}

// Each row runs through all three tests above, so a new row needs its answer, its state and its
// reaction to one more byte filled in together.
INSTANTIATE_TEST_SUITE_P(Proto, CommandAnswers, ::testing::ValuesIn(CommandTable()), testsupport::CaseName());

// A refused send of the held acceptance ends the protocol as a refused acceptance did.
TEST_F(ProtoTest, AFailedSendOfTheAnswerEndsTheProtocol)
{
    Accept();
    // Set after Accept, because the start byte goes through the same Send and Accept asserts that
    // it arrived. From here on Send records nothing and returns SOCKET_ERROR.
    m_transport->m_refuseSend = true;
    Deliver(CommandHeader("7", 2, CMD_QUERY_PK_SIZE));
    EXPECT_EQ(Proto().GetState(), CProto::CMDERR);
}

// This refusal leaves the connection usable: the answer is kAck3 as for an unknown command, but
// the state goes to WAITFORHEADER, where an unknown command ends in CMDERR.
TEST_F(ProtoTest, PropertiesSwitchedOffAreRefusedAsWell)
{
    Config().m_nSendProperties = 0;
    Accept();
    Deliver(CommandHeader("7", 2, CMD_GET_PRINTER_PROPS, 0, 1));
    EXPECT_EQ(Sent(), kAck3);
    EXPECT_EQ(Proto().GetState(), CProto::WAITFORHEADER);
}

// ---- Headers in pieces

struct SplitCase {
    const char* what;
    // The sum must not exceed 36, because the test cuts its slices out of the header before it
    // checks the total.
    std::vector<std::size_t> pieces;  // sizes; they add up to 36
    friend void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.what; }
};

class SplitHeader : public ProtoTest, public ::testing::WithParamInterface<SplitCase> {};

// Cuts one header at the given sizes and looks for an early answer before each further piece. With
// {22, 3, 11} the slices are bytes 0-21, 22-24 and 25-35: the first cut falls inside the version
// (bytes 20-23), the second inside the command (bytes 24-27).
TEST_P(SplitHeader, IsHandledOnceComplete)
{
    Config().m_nPacketSize = kPacketSize;
    Accept();
    const Bytes header = CommandHeader("12", 2, CMD_QUERY_PK_SIZE);
    std::size_t at = 0;
    for (std::size_t size : GetParam().pieces) {
        EXPECT_EQ(Sent(), Bytes{}) << "no answer before the header is complete (at " << at << ")";
        Deliver(Bytes(header.begin() + static_cast<std::ptrdiff_t>(at),
                      header.begin() + static_cast<std::ptrdiff_t>(at + size)));
        at += size;
    }
    // Guards the table: sizes that add up to less than 36 would leave the header incomplete, and
    // the checks below would fail for the wrong reason.
    ASSERT_EQ(at, header.size());
    EXPECT_EQ(Sent(), Concat({kAck1, Le32(kPacketSize)}));
    EXPECT_EQ(Proto().GetState(), CProto::GOTDATA);
    EXPECT_EQ(Proto().GetPrinterId(), 12);
}

INSTANTIATE_TEST_SUITE_P(Proto, SplitHeader,
                         ::testing::Values(SplitCase{"whole", {36}}, SplitCase{"1 20 15", {1, 20, 15}},
                                           SplitCase{"35 1", {35, 1}}, SplitCase{"inside a field", {22, 3, 11}},
                                           SplitCase{"byte by byte", std::vector<std::size_t>(36, 1)}),
                         testsupport::CaseName());

TEST_F(ProtoTest, LaterPieceOfAHeaderThatBeginsWithGIsStillHeader)
{
    Config().m_nPacketSize = kPacketSize;
    Accept();
    // The command 0x47 = 'G' puts a 'G' at the start of the second piece.
    Bytes header = CommandHeader("5", 2, 0x47);
    // 24 bytes are the printer ID text (20) and the version (4). Le32 puts the low byte first, so
    // the second piece opens with 47 00 00 00. The choice between header and web request has to
    // rest on the first piece of the connection.
    Deliver(Bytes(header.begin(), header.begin() + 24));
    Deliver(Bytes(header.begin() + 24, header.end()));
    EXPECT_EQ(Sent(), kAck3) << "answered as the unknown command it is, not as a web request";
    EXPECT_EQ(Proto().GetState(), CProto::CMDERR);
}

// ---- Bytes after the 36th: the peer waits for each answer, so nothing may share the header's piece

struct ExtraCase {
    const char* what;
    DWORD command;
    // The length the header announces. In the file and message rows it is 5, exactly the size of
    // the extra bytes, so a wrong length cannot be what ends the protocol.
    DWORD length;
    Bytes extra;   // what follows the header in its piece
    Bytes answer;  // the command's usual answer, and nothing more
    friend void PrintTo(const ExtraCase& c, std::ostream* os) { *os << c.what; }
};

class ExtraBytes : public ProtoTest, public ::testing::WithParamInterface<ExtraCase> {};

// Every command is answered as usual; then the bytes end the protocol, whether or not they would fit
// the command's next step: a message is not shown, a packet not printed, a job header not taken.
TEST_P(ExtraBytes, EndTheProtocolOnceTheCommandIsAnswered)
{
    const ExtraCase& c = GetParam();
    Config().m_nPacketSize = kPacketSize;
    Config().m_nBandwidth = kBandwidth;
    Config().m_nBillingID = kBillingId;
    // Creates the window before the delivery, since its constructor registers it as the main
    // window. Created later, it could not have recorded a box, and the empty list at the end would
    // prove nothing.
    Window();
    Accept();
    // Joined into one piece on purpose: two Deliver calls would reach the protocol as separate
    // reads, which is the case OneMoreByte covers.
    Deliver(Concat({CommandHeader("1", 2, c.command, c.length), c.extra}));
    EXPECT_EQ(Sent(), c.answer) << "the command is answered as usual, its next step not taken";
    EXPECT_EQ(Proto().GetState(), CProto::CMDERR) << CProto::GetStateName(Proto().GetState());
    EXPECT_TRUE(Proto().IsFinished());
    EXPECT_FALSE(Proto().IsWaitingForUser());
    EXPECT_TRUE(Window().Boxes().empty()) << "no message shown";
}

// The first four rows carry bytes shaped for the command's next step, such as a job header of 29
// bytes (12 fixed, then "alice" and "report.doc" with their NULs, 6 + 11). The others add a lone
// 0x41 after a command that has been answered, refused or continued.
INSTANTIATE_TEST_SUITE_P(
    Proto, ExtraBytes,
    ::testing::Values(
        ExtraCase{"file with the header", CMD_SEND_DRUCKDATA, 5, Ascii("PK..."), kAck1},
        ExtraCase{"message text with the header", CMD_SEND_MESSAGE, 5, Ascii("Hello"), kAck1},
        ExtraCase{"packet with the header", CMD_SEND_PRINT_DATA_COMPR, 0, Concat({PacketHeader(1, 4, 4), {1, 2, 3, 4}}),
                  kAck1},
        ExtraCase{"job header with the header", CMD_SEND_PRINT_DATA_COMPREX, 0, JobHeader({}), kAck1},
        ExtraCase{"after the list", CMD_GET_PRINTER_ID_LIST, 0, {0x41}, Concat({kAck1, kEmptyIdList})},
        ExtraCase{"after the wide list", CMD_GET_PRINTER_ID_LISTW, 0, {0x41}, Concat({kAck1, kEmptyIdList})},
        ExtraCase{"after the packet size", CMD_QUERY_PK_SIZE, 0, {0x41}, Concat({kAck1, Le32(kPacketSize)})},
        ExtraCase{"after the bandwidth", CMD_QUERY_BAND_WIDTH, 0, {0x41}, Concat({kAck1, Le32(kBandwidth)})},
        ExtraCase{"after the billing id", CMD_GET_BILLING_ID, 0, {0x41}, Concat({kAck1, Le32(kBillingId)})},
        ExtraCase{"after the revision", CMD_GET_CONF_CHANGES_NOTIFY, 0, {0x41}, Concat({kAck1, Le32(0)})},
        ExtraCase{"after refused tls", CMD_START_ENCRYPTION, 0, {0x41}, kAck3},
        ExtraCase{"after a continued job", CMD_SEND_PRINT_DATA_COMPRECONN, 0, {0x41}, kAck1},
        ExtraCase{"after an unknown command", 77, 0, {0x41}, kAck3}),
    testsupport::CaseName());

// ---- One command per connection

TEST_F(ProtoTest, SecondHeaderAfterTheListIsNotHandled)
{
    Accept();
    Deliver(CommandHeader("1", 2, CMD_GET_PRINTER_ID_LIST));
    EXPECT_EQ(Sent(), Concat({kAck1, kEmptyIdList}));
    // Comes as a piece of its own after the list has been answered. It is dropped silently and the
    // state stays GOTDATA, in contrast to the next test, where the second header ends the
    // protocol.
    Deliver(CommandHeader("1", 2, CMD_QUERY_PK_SIZE));
    EXPECT_EQ(Sent(), Bytes{});
    EXPECT_EQ(Proto().GetState(), CProto::GOTDATA);
}

// Walks through three headers: the first is answered, the second ends the protocol without a byte
// in reply, and the third gets kAck0 because the protocol is already over.
TEST_F(ProtoTest, SecondHeaderAfterAKeptHeaderEndsTheProtocol)
{
    Accept();
    Deliver(CommandHeader("1", 2, CMD_GET_CONF_CHANGES_NOTIFY));
    EXPECT_EQ(Sent(), Concat({kAck1, Le32(0)}));
    Deliver(CommandHeader("1", 2, CMD_QUERY_PK_SIZE));
    EXPECT_EQ(Sent(), Bytes{}) << "the second header is not answered";
    EXPECT_EQ(Proto().GetState(), CProto::CMDERR);
    EXPECT_TRUE(Proto().IsFinished());
    Deliver(CommandHeader("1", 2, CMD_QUERY_PK_SIZE));
    EXPECT_EQ(Sent(), kAck0) << "once over, every piece hears it";
}

// ---- Printer IDs of the header

struct PrinterIdCase {
    const char* what;
    // At most 20 characters, since CommandHeader cuts or pads the text to that size. A text of 20
    // characters fills the field and leaves no NUL to end it.
    std::string field;
    int id;
    friend void PrintTo(const PrinterIdCase& c, std::ostream* os) { *os << c.what; }
};

class HeaderPrinterId : public ProtoTest, public ::testing::WithParamInterface<PrinterIdCase> {};

TEST_P(HeaderPrinterId, IsReadAsASignedNumber)
{
    Accept();
    Deliver(CommandHeader(GetParam().field, 2, CMD_QUERY_PK_SIZE));
    EXPECT_EQ(Proto().GetPrinterId(), GetParam().id);
}

// Leading blanks are skipped, reading stops at the first character that is no digit, and a field
// without digits gives 0. Numbers beyond the range of int stop at its limits. The lowest value is
// written as -2147483647 - 1 because 2147483648 does not fit an int literal.
INSTANTIATE_TEST_SUITE_P(
    Proto, HeaderPrinterId,
    ::testing::Values(PrinterIdCase{"plain", "42", 42}, PrinterIdCase{"negative", "-1", -1},
                      PrinterIdCase{"empty", "", 0}, PrinterIdCase{"letters", "abc", 0},
                      PrinterIdCase{"leading blank", " 17", 17}, PrinterIdCase{"trailing text", "12abc", 12},
                      PrinterIdCase{"twenty digits", "99999999999999999999", 2147483647},
                      PrinterIdCase{"twenty digits negative", "-9999999999999999999", -2147483647 - 1}),
    testsupport::CaseName());

TEST_F(ProtoTest, MobileOptimisationIgnoresThePrinterId)
{
    Config().m_ConnInfo.m_nConnMode = 1;
    Config().m_nMobileOpt = 1;
    // Calls InitPeerConn directly because Accept insists on a start byte of 0, and with these
    // settings it is 128.
    ASSERT_EQ(Proto().InitPeerConn(), 0);
    EXPECT_EQ(Sent(), Bytes{128}) << "the start byte of a mobile client";
    Deliver(CommandHeader("42", 2, CMD_QUERY_PK_SIZE));
    EXPECT_EQ(Proto().GetPrinterId(), -1);
}

TEST_F(ProtoTest, ProtocolStartsWaitingForTheFirstHeader)
{
    EXPECT_EQ(Proto().GetState(), CProto::CREATED);
    EXPECT_FALSE(Proto().IsStarted());
    Accept();
    EXPECT_EQ(Proto().GetState(), CProto::WAITFIRSTHEADER);
    EXPECT_TRUE(Proto().IsIdle());
    EXPECT_NE(Proto().GetLastActivityTime(), 0);
    // 0x31 is the first digit of a printer ID. One byte of an incomplete header is enough to leave
    // WAITFIRSTHEADER and to stop the connection counting as idle.
    Deliver({0x31});
    EXPECT_EQ(Proto().GetState(), CProto::WAITFORHEADER);
    EXPECT_FALSE(Proto().IsIdle());
}

// ---- Out-connections

TEST_F(ProtoTest, OutConnectionInUseAsksThePoolForAReplacement)
{
    m_transport->SetOutConnect(TRUE);
    Accept();
    Deliver(CommandHeader("1", 2, CMD_QUERY_PK_SIZE));
    // Comparing the whole vector checks the number of requests as well: exactly one, with TRUE for
    // a connection in use.
    EXPECT_EQ(m_core->m_newConnectionRequests, std::vector<BOOL>{TRUE});
}

// Counterpart of the test above with the same header but without SetOutConnect, so the request is
// tied to the out-connection and not to the command.
TEST_F(ProtoTest, AcceptedConnectionAsksForNoReplacement)
{
    Accept();
    Deliver(CommandHeader("1", 2, CMD_QUERY_PK_SIZE));
    EXPECT_TRUE(m_core->m_newConnectionRequests.empty());
}

struct Ack0Case {
    const char* what;
    Bytes piece;
    bool accepted;
    const char16_t* event;  // the event text of a refusal
    friend void PrintTo(const Ack0Case& c, std::ostream* os) { *os << c.what; }
};

class ConnServiceAck0 : public ProtoTest, public ::testing::WithParamInterface<Ack0Case> {};

// Accept is not called here: the protocol has to start by itself when the awaited byte arrives. An
// accepted answer sends the start byte and clears the waiting flag; a refusal sends nothing, keeps
// the flag, and reports one event and the status CREATED.
TEST_P(ConnServiceAck0, StartsTheProtocolOnlyOnOne)
{
    Window();
    platform::eventlog::StartRecording();
    CONNSVCINFO settings;
    settings.m_strConnServer = u"connsvc.example";
    settings.m_nConnUID = 4711;
    m_transport->SetSettings(settings);
    m_transport->SetOutConnect(TRUE);
    m_transport->SetWaitingForAck0(TRUE);
    Deliver(GetParam().piece);
    // The events are copied and recording is stopped before the first check, because a failing
    // ASSERT leaves the test at once and would otherwise leave recording switched on for later
    // tests.
    const auto events = platform::eventlog::Recorded();
    platform::eventlog::StopRecording();
    if (GetParam().accepted) {
        EXPECT_EQ(Proto().GetState(), CProto::WAITFIRSTHEADER);
        EXPECT_EQ(Sent(), Bytes{0}) << "the start byte";
        EXPECT_FALSE(m_transport->GetWaitingForAck0());
        ASSERT_EQ(Window().Status().size(), 1u);
        EXPECT_EQ(Window().Status()[0], (std::pair<int, std::u16string>{1, u"CONNECTED"}));
        EXPECT_EQ(Window().ConnectionTexts()[0], u" connsvc.example [4711]") << "the server and connection ID";
        EXPECT_TRUE(events.empty());
    } else {
        EXPECT_EQ(Proto().GetState(), CProto::CREATED);
        EXPECT_EQ(Sent(), Bytes{});
        EXPECT_TRUE(m_transport->GetWaitingForAck0());
        ASSERT_EQ(Window().Status().size(), 1u);
        EXPECT_EQ(Window().Status()[0], (std::pair<int, std::u16string>{0, u"CREATED"}));
        EXPECT_EQ(Window().ConnectionTexts()[0], u"") << "no text";
        ASSERT_EQ(events.size(), 1u);
        ASSERT_FALSE(events[0].strings.empty());
        EXPECT_EQ(events[0].strings[0], GetParam().event);
    }
}

// The answer must be exactly one byte of value 1: {1, 1} is refused although it begins with 1.
// Zero has an event text of its own, while other answers share the second one.
INSTANTIATE_TEST_SUITE_P(
    Proto, ConnServiceAck0,
    ::testing::Values(Ack0Case{"one", {1}, true, nullptr},
                      Ack0Case{"zero", {0}, false, u"The server rejected the connection."},
                      Ack0Case{"one one", {1, 1}, false, u"Unknown response from server."},
                      Ack0Case{"two", {2}, false, u"Unknown response from server."}),
    testsupport::CaseName());

// The same byte 1 that starts an out-connection is ignored here, because the transport was not
// told to wait for it.
TEST_F(ProtoTest, BytesBeforeTheStartOfAnAcceptedConnectionMeanNothing)
{
    Deliver({1});
    EXPECT_EQ(Proto().GetState(), CProto::CREATED);
    EXPECT_EQ(Sent(), Bytes{});
}

// ---- Sending

TEST_F(ProtoTest, AnAnswerThatCannotBeSentEndsTheProtocol)
{
    Accept();
    m_transport->m_refuseSend = true;
    Deliver(CommandHeader("1", 2, CMD_QUERY_PK_SIZE));
    EXPECT_EQ(Proto().GetState(), CProto::CMDERR);
    EXPECT_TRUE(Proto().IsFinished());
    // The transport still refuses, so a direct acknowledgement must report the failure to its
    // caller as -1.
    EXPECT_EQ(QV_SEND_ACK(&Proto(), QV_ACK_OK), -1);
}

TEST_F(ProtoTest, PeerCloseFinishesTheObject)
{
    Accept();
    Deliver(CommandHeader("1", 2, CMD_GET_PRINTER_ID_LIST));
    EXPECT_FALSE(Proto().IsFinished());
    // Queues an empty piece, which Receive reports as 0 bytes read, the socket's sign of an
    // orderly close.
    m_transport->PeerCloses();
    EXPECT_TRUE(Proto().IsFinished());
}

// Uses a second protocol object on the fixture's transport. The empty Sent() shows that the byte
// was stopped before it reached the transport's Send.
TEST_F(ProtoTest, VirtualDriverModeSendsNothing)
{
    CProto proto(CProto::MODE_VIRTUAL_DRIVER, m_transport.get(), m_core->Context());
    EXPECT_EQ(proto.GetOwner(), nullptr);
    BYTE byte = 1;
    EXPECT_EQ(proto.SendToPeer(&byte, 1), -1);
    EXPECT_EQ(Sent(), Bytes{});
}

// Compares the two numbers with each other and not with fixed values, since the fixture's
// transport already owns a protocol object that was made earlier.
TEST_F(ProtoTest, ObjectsAreNumberedInOrder)
{
    CProto first(CProto::MODE_PEER, m_transport.get(), m_core->Context());
    CProto second(CProto::MODE_PEER, m_transport.get(), m_core->Context());
    EXPECT_EQ(second.GetNumber(), first.GetNumber() + 1);
}

// ---- HTTP probe

Bytes HttpAnswer()
{
    const std::string header =
        "HTTP/1.0 200 OK\r\nDate: Tue, 13 Jan 2004 13:50:07 GMT\r\nServer: .glydex Client\r\nContent-Length: 43\r\n"
        "Content-Type: image/gif\r\nLast-Modified: Tue, 13 Jan 2004 13:47:25 GMT\r\n\r\n";
    const Bytes gif = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x02, 0x00, 0x02, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00,
                       0x00, 0xFF, 0xFF, 0xFF, 0x21, 0xF9, 0x04, 0x01, 0x00, 0x00, 0x01, 0x00, 0x2C, 0x00, 0x00,
                       0x00, 0x00, 0x02, 0x00, 0x02, 0x00, 0x40, 0x02, 0x02, 0x8C, 0x53, 0x00, 0x3B};
    // Checks the expected text itself, so a typing slip in the literal shows up here. The image
    // after it has 43 bytes, matching Content-Length, which makes the whole answer 214 bytes.
    EXPECT_EQ(header.size(), 171u);
    return Concat({Ascii(header), gif});
}

struct HttpCase {
    const char* what;
    std::vector<std::string> pieces;
    bool answered;
    friend void PrintTo(const HttpCase& c, std::ostream* os) { *os << c.what; }
};

class HttpProbe : public ProtoTest, public ::testing::WithParamInterface<HttpCase> {};

TEST_P(HttpProbe, IsAnsweredOnceTheRequestIsComplete)
{
    Accept();
    for (const std::string& piece : GetParam().pieces) {
        EXPECT_EQ(Sent(), Bytes{}) << "nothing before the blank line";
        Deliver(Ascii(piece));
    }
    if (GetParam().answered) {
        EXPECT_EQ(Sent(), HttpAnswer());
        EXPECT_EQ(m_transport->m_asyncCloses, 1) << "the connection is closed after the answer";
        EXPECT_EQ(Proto().GetState(), CProto::GOTDATA);
    } else {
        EXPECT_EQ(Sent(), Bytes{});
        EXPECT_EQ(m_transport->m_asyncCloses, 0);
        EXPECT_EQ(Proto().GetState(), CProto::WAITFORHTTPREQ);
    }
}

// The end of the request is the sequence CR LF CR LF, which must be found even when it spans two
// pieces: the split rows cut it after its third and after its first byte. The last row has line
// ends but no blank line, so the connection stays open and waits.
INSTANTIATE_TEST_SUITE_P(
    Proto, HttpProbe,
    ::testing::Values(HttpCase{"one piece", {"GET / HTTP/1.1\r\nHost: x\r\n\r\n"}, true},
                      HttpCase{"lower case", {"get /probe HTTP/1.0\r\n\r\n"}, true},
                      HttpCase{"blank line in the second piece", {"GET / HTTP/1.1\r\n", "Host: x\r\n\r\n"}, true},
                      HttpCase{"blank line split", {"GET / HTTP/1.1\r\n\r", "\n"}, true},
                      HttpCase{"blank line split early", {"GET / HTTP/1.1\r", "\n\r\n"}, true},
                      HttpCase{"no blank line yet", {"GET / HTTP/1.1\r\n", "Host: x\r\n"}, false}),
    testsupport::CaseName());

TEST_F(ProtoTest, HttpRequestBeyondItsBoundEndsTheProtocol)
{
    Accept();
    // "GET /" has 5 characters, so the text is exactly 16384 bytes long and still within the
    // bound. The four bytes that follow complete the blank line but bring the total to 16388, and
    // the bound takes precedence over the finished request.
    const std::string start = "GET /" + std::string(16 * 1024 - 5, 'a');
    Deliver(Ascii(start));
    EXPECT_EQ(Proto().GetState(), CProto::WAITFORHTTPREQ) << "16 KiB are still a request";
    Deliver(Ascii("\r\n\r\n"));
    EXPECT_EQ(Sent(), Bytes{}) << "a request beyond 16 KiB gets no answer";
    EXPECT_EQ(Proto().GetState(), CProto::CMDERR);
    EXPECT_TRUE(Proto().IsFinished());
}

}  // namespace
}  // namespace prototest
