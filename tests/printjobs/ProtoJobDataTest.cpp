// The data phases of print jobs: the job header of command 13 with its bounds and flags, and the
// packet framing of commands 7 and 13 up to the point where the job's output would be opened, which
// this service refuses with ack 0.
#include <gtest/gtest.h>

#include "tests/printjobs/FakeVuVove.h"
#include "tests/printjobs/ProtoTestSupport.h"
#include "tests/support/CaseName.h"

namespace prototest {
namespace {

struct JobHeaderCase {
    const char* what;
    std::vector<Bytes> pieces;
    Bytes answer;  // after the ack of the command
    int state;
    friend void PrintTo(const JobHeaderCase& c, std::ostream* os) { *os << c.what; }
};

class JobHeaderReception : public ProtoTest, public ::testing::WithParamInterface<JobHeaderCase> {};

TEST_P(JobHeaderReception, AnswersTheJobHeader)
{
    Accept();
    Deliver(CommandHeader("1", 2, CMD_SEND_PRINT_DATA_COMPREX));
    ASSERT_EQ(Sent(), Bytes{1});
    for (const Bytes& piece : GetParam().pieces) Deliver(piece);
    EXPECT_EQ(Sent(), GetParam().answer);
    EXPECT_EQ(Proto().GetState(), GetParam().state) << CProto::GetStateName(Proto().GetState());
}

Bytes Flags(WORD flags)
{
    JobHeaderSpec spec;
    spec.flags = flags;
    return JobHeader(spec);
}

std::vector<Bytes> Split(const Bytes& bytes, std::vector<std::size_t> sizes)
{
    std::vector<Bytes> pieces;
    std::size_t at = 0;
    for (std::size_t size : sizes) {
        pieces.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                            bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
        at += size;
    }
    pieces.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end());
    return pieces;
}

// A job header of 20 bytes whose user name lies outside it and whose document name has no NUL.
Bytes OddOffsets()
{
    return Concat({Le16(20), Le16(0), Le16(200), Le16(12), Le16(0), Le16(0), Ascii("docdocdo")});
}

JobHeaderSpec V2()
{
    JobHeaderSpec spec;
    spec.v2 = true;
    spec.utf8User = "\xC3\xA9ric";
    spec.utf8Document = "r\xC3\xA9sum\xC3\xA9";
    return spec;
}

const Bytes kAccepted = {1};
const Bytes kRejected = {3};

INSTANTIATE_TEST_SUITE_P(
    Proto, JobHeaderReception,
    ::testing::Values(
        JobHeaderCase{"raw job", {Flags(0)}, kAccepted, CProto::WAITPACKETHEADER},
        JobHeaderCase{"emf job without a preview component", {Flags(1)}, kRejected, CProto::CMDERR},
        JobHeaderCase{"emf job waiting for its result without a preview component", {Flags(3)}, kRejected,
                      CProto::CMDERR},
        JobHeaderCase{"print to format", {Flags(32)}, kAccepted, CProto::WAITPACKETHEADER},
        JobHeaderCase{"print to format 34 read as 32", {Flags(34)}, kAccepted, CProto::WAITPACKETHEADER},
        JobHeaderCase{"older flags 6 read as 1 without a preview component", {Flags(6)}, kRejected, CProto::CMDERR},
        JobHeaderCase{"older flags 2 read as 0", {Flags(2)}, kAccepted, CProto::WAITPACKETHEADER},
        JobHeaderCase{"older flags 18 read as 16", {Flags(18)}, kRejected, CProto::CMDERR},
        JobHeaderCase{"bit 4 without emf", {Flags(16)}, kRejected, CProto::CMDERR},
        JobHeaderCase{"bit 4 without a preview component", {Flags(17)}, kRejected, CProto::CMDERR},
        JobHeaderCase{"flags 19 without a preview component", {Flags(19)}, kRejected, CProto::CMDERR},
        JobHeaderCase{"emf and print to format", {Flags(33)}, kRejected, CProto::CMDERR},
        JobHeaderCase{"flags 4", {Flags(4)}, kRejected, CProto::CMDERR},
        JobHeaderCase{"second form", {JobHeader(V2())}, kAccepted, CProto::WAITPACKETHEADER},
        JobHeaderCase{"in two pieces", Split(Flags(0), {1}), kAccepted, CProto::WAITPACKETHEADER},
        JobHeaderCase{"length in its own piece", Split(Flags(0), {2}), kAccepted, CProto::WAITPACKETHEADER},
        JobHeaderCase{"in three pieces", Split(Flags(0), {3, 10}), kAccepted, CProto::WAITPACKETHEADER},
        JobHeaderCase{"offsets outside and no terminator", {OddOffsets()}, kAccepted, CProto::WAITPACKETHEADER},
        JobHeaderCase{"followed by a packet header", {Concat({Flags(0), PacketHeader(1, 4, 4)})}, kRejected,
                      CProto::CMDERR},
        JobHeaderCase{"length 0", {Le16(0)}, kRejected, CProto::CMDERR},
        JobHeaderCase{"length 1", {Le16(1)}, kRejected, CProto::CMDERR},
        JobHeaderCase{"shorter than the fixed part",
                      {Concat({Le16(11), Le16(0), Le16(0), Le16(0), Le16(0), {0}})},
                      kRejected,
                      CProto::CMDERR},
        JobHeaderCase{"second form shorter than its fixed part",
                      {Concat({Le16(14), Le16(0), Le16(13), Le16(0), Le16(0), Le16(0), {'a', 0}})},
                      kRejected,
                      CProto::CMDERR},
        JobHeaderCase{"announced but not all there", {Concat({Le16(40), Le16(0)})}, Bytes{}, CProto::WAITJOBHEADER}),
    testsupport::CaseName());

struct PreviewFlagsCase {
    const char* what;
    UINT version;
    Bytes answer;
    friend void PrintTo(const PreviewFlagsCase& c, std::ostream* os) { *os << c.what; }
};

class JobHeaderPreviewFlags : public ProtoTest, public ::testing::WithParamInterface<PreviewFlagsCase> {};

TEST_P(JobHeaderPreviewFlags, NeedAComponentAboveVersion2)
{
    FakeVuVoveModule module(GetParam().version);
    Accept();
    Deliver(CommandHeader("1", 2, CMD_SEND_PRINT_DATA_COMPREX));
    ASSERT_EQ(Sent(), Bytes{1});
    Deliver(Flags(17));
    EXPECT_EQ(Sent(), GetParam().answer);
    EXPECT_NE(m_core->Preview().GetModule(), nullptr) << "the component was loaded to ask";
}

INSTANTIATE_TEST_SUITE_P(Proto, JobHeaderPreviewFlags,
                         ::testing::Values(PreviewFlagsCase{"version 2", 2, kRejected},
                                           PreviewFlagsCase{"version 3", 3, kAccepted},
                                           PreviewFlagsCase{"version 4", 4, kAccepted}),
                         testsupport::CaseName());

// ---- Packets

class PacketFraming : public ProtoTest {
protected:
    void StartJob(DWORD command)
    {
        Accept();
        Deliver(CommandHeader("1", 2, command));
        ASSERT_EQ(Sent(), Bytes{1});
        if (command == CMD_SEND_PRINT_DATA_COMPREX) {
            Deliver(Flags(0));
            ASSERT_EQ(Sent(), Bytes{1});
        }
        ASSERT_EQ(Proto().GetState(), CProto::WAITPACKETHEADER);
    }
};

TEST_F(PacketFraming, PacketInPiecesIsAnsweredOnceCompleteAndTheOutputIsRefused)
{
    StartJob(CMD_SEND_PRINT_DATA_COMPREX);
    EXPECT_TRUE(Proto().NoPrintDataYet());
    const Bytes header = PacketHeader(0, 10, 100);
    Deliver(Bytes(header.begin(), header.begin() + 3));
    EXPECT_FALSE(Proto().NoPrintDataYet());
    Deliver(Bytes(header.begin() + 3, header.begin() + 6));
    Deliver(Bytes(header.begin() + 6, header.end()));
    EXPECT_EQ(Proto().GetState(), CProto::GETDATA);
    for (int i = 0; i < 4; ++i) {
        Deliver({0x78, 0x9C});
        EXPECT_EQ(Sent(), Bytes{}) << "no ack before the packet is complete (piece " << i << ")";
    }
    Deliver({0x03, 0x00});
    EXPECT_EQ(Sent(), Bytes{0}) << "the job's output cannot be opened";
    EXPECT_EQ(Proto().GetState(), CProto::CMDERR);
    EXPECT_TRUE(Proto().IsFinished());
}

TEST_F(PacketFraming, HeaderAndDataInOnePiece)
{
    StartJob(CMD_SEND_PRINT_DATA_COMPR);
    Deliver(Concat({PacketHeader(1, 4, 4), {1, 2, 3, 4}}));
    EXPECT_EQ(Sent(), Bytes{0});
    EXPECT_EQ(Proto().GetState(), CProto::CMDERR);
}

TEST_F(PacketFraming, PacketFollowedByTheNextHeaderIsRefused)
{
    StartJob(CMD_SEND_PRINT_DATA_COMPREX);
    Deliver(Concat({PacketHeader(1, 4, 4), {1, 2, 3, 4}, PacketHeader(0, 4, 4)}));
    EXPECT_EQ(Sent(), Bytes{0}) << "extra bytes after the packet";
    EXPECT_EQ(Proto().GetState(), CProto::CMDERR);
}

TEST_F(PacketFraming, PeerClosingInTheMiddleOfAPacketFinishesTheObject)
{
    StartJob(CMD_SEND_PRINT_DATA_COMPR);
    Deliver(Concat({PacketHeader(1, 40, 40), {1, 2, 3}}));
    m_transport->PeerCloses();
    EXPECT_TRUE(Proto().IsFinished());
    EXPECT_EQ(Sent(), Bytes{});
}

// ---- What all connections' packets may hold at once

class PacketBudget : public ProtoTest {
protected:
    static constexpr DWORD kBound = 4096;

    void SetUp() override
    {
        ProtoTest::SetUp();
        // The budget is eight packet bounds: four packets at the bound, compressed and uncompressed.
        Config().m_nMaxPacketSize = kBound;
    }

    // A connection of command 7 whose packet header announces `size` bytes both ways; its answer so far
    // (after the command's ack) in `answer`.
    std::unique_ptr<FakeTransport> Announce(DWORD size, Bytes& answer)
    {
        auto connection = std::make_unique<FakeTransport>(m_core->Context());
        connection->GetProto()->InitPeerConn();
        connection->Deliver(CommandHeader("1", 2, CMD_SEND_PRINT_DATA_COMPR));
        EXPECT_EQ(connection->TakeSent(), (Bytes{0, 1})) << "the start byte and the command's ack";
        connection->Deliver(PacketHeader(1, size, size));
        answer = connection->TakeSent();
        return connection;
    }
    // A connection that holds a packet at the bound, still waiting for its data.
    std::unique_ptr<FakeTransport> Hold()
    {
        Bytes answer;
        auto connection = Announce(kBound, answer);
        EXPECT_EQ(answer, Bytes{}) << "the packet's data is awaited";
        EXPECT_EQ(connection->GetProto()->GetState(), CProto::GETDATA);
        return connection;
    }
    // A packet that does not fit gets ack 0, and the protocol ends.
    void ExpectRefused(DWORD size)
    {
        Bytes answer;
        auto connection = Announce(size, answer);
        EXPECT_EQ(answer, Bytes{0}) << size << " bytes";
        EXPECT_EQ(connection->GetProto()->GetState(), CProto::CMDERR);
        EXPECT_TRUE(connection->GetProto()->IsFinished());
    }
};

// Several connections that announce packets at the bound and send nothing more hold the budget; the
// next packet, however small, is refused, and each way a packet goes gives its share back.
TEST_F(PacketBudget, IsSharedByAllConnectionsAndGivenBackWhenAPacketGoes)
{
    std::vector<std::unique_ptr<FakeTransport>> held;
    for (int i = 0; i < 4; ++i) held.push_back(Hold());
    ExpectRefused(kBound);
    ExpectRefused(16);

    // The connection goes.
    held[0].reset();
    held[0] = Hold();
    ExpectRefused(kBound);

    // The peer closes in the middle of the packet.
    held[1]->PeerCloses();
    EXPECT_TRUE(held[1]->GetProto()->IsFinished());
    held[1] = Hold();
    ExpectRefused(kBound);

    // The packet's data arrives (the output then refuses the job, which ends it all the same).
    held[2]->Deliver(Bytes(kBound, 0x78));
    EXPECT_EQ(held[2]->TakeSent(), Bytes{0});
    held[2] = Hold();
    ExpectRefused(kBound);

    held.clear();
    EXPECT_EQ(CPacketReservation::GetReservedTotal(), 0u);
    for (int i = 0; i < 4; ++i) held.push_back(Hold());
}

}  // namespace
}  // namespace prototest
