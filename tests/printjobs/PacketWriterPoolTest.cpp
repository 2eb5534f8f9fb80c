// Job packets inflated and written by the packet writers while the connections' thread goes on: every
// job arrives byte for byte and in order, each packet's answer comes after its write, and a job cut
// short (its connection cut or destroyed, its spooler failing) leaves nothing and disturbs no other.
#include <gtest/gtest.h>

#include <algorithm>

#include "printjobs/protocol/PacketWriterPool.h"
#include "tests/printjobs/JobTestSupport.h"
#include "tests/support/CaseName.h"

namespace jobtest {
namespace {

class PacketWriterPoolJobs : public JobTest {
protected:
    void SetUp() override
    {
        JobTest::SetUp();
        m_writers = std::make_unique<CPacketWriterPool>(4);
        m_core->Context().SetPacketWriters(m_writers.get());
    }
    void TearDown() override
    {
        // Each connection waits for its packet's write as it goes; the threads end after them.
        m_peers.clear();
        JobTest::TearDown();
        m_writers.reset();
    }

    // A further connection with command 13 and its header accepted for `printerId`.
    prototest::FakeTransport& StartPeer(int printerId)
    {
        m_peers.push_back(std::make_unique<prototest::FakeTransport>(m_core->Context()));
        prototest::FakeTransport& peer = *m_peers.back();
        EXPECT_EQ(peer.GetProto()->InitPeerConn(), 0);
        peer.Deliver(prototest::CommandHeader(std::to_string(printerId), 2, CMD_SEND_PRINT_DATA_COMPREX));
        peer.Deliver(prototest::JobHeader({}));
        EXPECT_EQ(peer.TakeSent(), (Bytes{0, 1, 1})) << "start byte, header and job header accepted";
        return peer;
    }

    // The peer's answers once `count` bytes of them have come.
    static Bytes Answers(prototest::FakeTransport& peer, std::size_t count)
    {
        prototest::PumpUntil([&] { return peer.m_sent.size() >= count; });
        return peer.TakeSent();
    }

    // The contents of the directory's job files, sorted.
    static std::vector<std::string> JobFiles(const fs::path& dir)
    {
        std::vector<std::string> jobs;
        for (const fs::path& file : Files(dir)) jobs.push_back(file.extension() == ".prn" ? ReadAll(file) : "<spool>");
        std::sort(jobs.begin(), jobs.end());
        return jobs;
    }

    std::unique_ptr<CPacketWriterPool> m_writers;
    std::vector<std::unique_ptr<prototest::FakeTransport>> m_peers;
};

TEST_F(PacketWriterPoolJobs, ConcurrentJobsArriveByteForByte)
{
    constexpr int kJobs = 12;
    constexpr int kPackets = 4;
    std::vector<prototest::FakeTransport*> peers;
    std::vector<std::string> expected(kJobs);
    for (int job = 0; job < kJobs; ++job) peers.push_back(&StartPeer(m_outId));
    for (int packet = 0; packet < kPackets; ++packet) {
        const bool last = packet + 1 == kPackets;
        // Every job's packet is handed over before any answer is awaited, so they are written at once.
        for (int job = 0; job < kJobs; ++job) {
            const Bytes data = Pattern(20000 + 3000 * static_cast<std::size_t>(job), job * kPackets + packet);
            expected[job] += AsString(data);
            peers[job]->Deliver(Packet(last ? 0 : static_cast<WORD>(packet + 1), data));
        }
        for (int job = 0; job < kJobs; ++job) ASSERT_EQ(Answers(*peers[job], 1), Bytes{1}) << job << "/" << packet;
    }
    for (prototest::FakeTransport* peer : peers) EXPECT_EQ(peer->GetProto()->GetState(), CProto::GOTDATA);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(JobFiles(m_out), expected);
}

TEST_F(PacketWriterPoolJobs, PacketSentBeforeTheAnswerIsHandledAfterIt)
{
    prototest::FakeTransport& peer = StartPeer(m_outId);
    const Bytes first = Pattern(60000, 1);
    const Bytes second = Pattern(30000, 2);
    const Bytes third = Pattern(1000, 3);
    peer.Deliver(Packet(1, first));
    peer.Deliver(Packet(2, second));
    peer.Deliver(Packet(0, third));
    EXPECT_EQ(Answers(peer, 3), (Bytes{1, 1, 1}));
    EXPECT_EQ(peer.GetProto()->GetState(), CProto::GOTDATA);
    EXPECT_EQ(OnlyJob(m_out), AsString(first) + AsString(second) + AsString(third));
}

TEST_F(PacketWriterPoolJobs, LastAnswerComesWithTheJobPrinted)
{
    prototest::FakeTransport& peer = StartPeer(m_outId);
    const Bytes data = Pattern(50000, 4);
    peer.Deliver(Packet(0, data));
    ASSERT_TRUE(prototest::PumpUntil([&] { return !peer.m_sent.empty(); }));
    EXPECT_EQ(OnlyJob(m_out), AsString(data));
    EXPECT_EQ(LastJob().status, JOB_STATUS_PRINTED | JOB_STATUS_COMPLETE);
    EXPECT_EQ(peer.TakeSent(), Bytes{1});
}

// How a job ends while its packet is with the writers.
enum class CutShort { PeerCloses, ConnectionDestroyed, SpoolerFails };

struct CutCase {
    const char* what;
    CutShort how;
    friend void PrintTo(const CutCase& c, std::ostream* os) { *os << c.what; }
};

class PacketWriterPoolCuts : public PacketWriterPoolJobs, public ::testing::WithParamInterface<CutCase> {};

TEST_P(PacketWriterPoolCuts, JobCutShortLeavesNothingAndSparesTheOther)
{
    const CutShort how = GetParam().how;
    if (how == CutShort::SpoolerFails)
        platform::spooler::faults::FailCall(platform::spooler::faults::Call::WritePrinter, ERROR_DISK_FULL,
                                            {u"Out", 1, 1});
    prototest::FakeTransport& cut = StartPeer(m_outId);
    prototest::FakeTransport& other = StartPeer(m_otherId);
    const Bytes otherData = Pattern(40000, 9);
    cut.Deliver(Packet(1, Pattern(40000, 1)));
    other.Deliver(Packet(1, otherData));
    ASSERT_EQ(Answers(cut, 1), Bytes{1});
    ASSERT_EQ(Answers(other, 1), Bytes{1});

    cut.Deliver(Packet(2, Pattern(40000, 2)));
    other.Deliver(Packet(0, otherData));
    switch (how) {
    case CutShort::PeerCloses:
        cut.PeerCloses();
        EXPECT_TRUE(cut.GetProto()->IsFinished());
        break;
    case CutShort::ConnectionDestroyed:
        m_peers.front().reset();
        break;
    case CutShort::SpoolerFails:
        EXPECT_EQ(Answers(cut, 1), Bytes{0});
        EXPECT_EQ(cut.GetProto()->GetState(), CProto::CMDERR);
        break;
    }
    EXPECT_EQ(Answers(other, 1), Bytes{1});
    EXPECT_TRUE(Files(m_out).empty());
    EXPECT_EQ(OnlyJob(m_other), AsString(otherData) + AsString(otherData));
    // A late answer for a connection that is gone, or whose packet was answered already, finds none.
    prototest::PumpUntil([] { return true; });
}

INSTANTIATE_TEST_SUITE_P(Reception, PacketWriterPoolCuts,
                         ::testing::Values(CutCase{"peer closes", CutShort::PeerCloses},
                                           CutCase{"connection destroyed", CutShort::ConnectionDestroyed},
                                           CutCase{"spooler fails", CutShort::SpoolerFails}),
                         testsupport::CaseName());

}  // namespace
}  // namespace jobtest
