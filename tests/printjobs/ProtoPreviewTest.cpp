// The preview stream of EMF jobs over the transport double, with the test's preview component: what
// the component is given, when the peer's acks come (at once, held for the component's events, or as
// temporary rejects), and that every job ends with its ack or its abort and the component never hears
// of a job again once it has closed it.
#include <gtest/gtest.h>

#include <ctime>

#include "printjobs/transport/AcceptedConnectionPass.h"
#include "tests/printjobs/FakeVuVove.h"
#include "tests/printjobs/JobTestSupport.h"
#include "tests/support/CaseName.h"

namespace jobtest {
namespace {

using prototest::Concat;
using prototest::FakeVuVoveCalls;
using prototest::FakeVuVoveModule;
using prototest::JobHeaderSpec;
using prototest::Le16;
using prototest::Le32;
using prototest::VuVoveCalls;
using prototest::Zeros;

// Feeds EMF print jobs packet by packet into the protocol object and checks both sides: the ack
// bytes that go back to the peer and the calls recorded by a fake component. Deliver puts bytes on
// the transport, Sent returns those answered since its last call, and VuVoveCalls shows what the
// component was given. A FakeVuVoveModule has to exist before the job header arrives, or the job
// is refused there. With the component's asynchronous write missing, acks come at once; with it
// present, the last ack waits until Event reports the job's outcome. Packet number 0 marks the end
// of a job.
constexpr UINT kWriteComplete = 2;
constexpr UINT kWriteError = 4;
// Either of these two settles a held last ack: 5 releases it as ack 1, 6 as ack 0. A completed
// write alone does not release the last ack.
constexpr UINT kPrinted = 5;
constexpr UINT kFailed = 6;

// A DEVMODE block: type 2, its length, then a DEVMODE of `size` bytes whose own dmSize is 220 and
// whose driver part (dmDriverExtra bytes) may end in the private signature with option bits.
Bytes DevModeBlock(std::size_t size = 220, WORD driverExtra = 0, const Bytes& driverTail = {})
{
    // `size` has to be at least 72, because the two WORDs below, dmSize at offset 68 and
    // dmDriverExtra at 70, are stored without a bounds check.
    Bytes devmode(size, 0);
    devmode[68] = 220 & 0xFF;
    devmode[69] = 220 >> 8;
    devmode[70] = static_cast<BYTE>(driverExtra);
    devmode[71] = static_cast<BYTE>(driverExtra >> 8);
    // The tail ends where the driver part ends: with 20 extra bytes an 8-byte tail fills offsets
    // 232 to 239. When the claimed sizes reach past the block, as 220 + 40 does in 230 bytes,
    // there is no room for it and the tail is left out.
    if (!driverTail.empty() && 220u + driverExtra <= size)
        std::copy(driverTail.begin(), driverTail.end(), devmode.begin() + 220 + driverExtra - driverTail.size());
    // The length counts the type byte and its own four bytes too, so a 220-byte DEVMODE gives 225,
    // which is also the size of the returned block.
    return Concat({{2}, Le32(static_cast<DWORD>(5 + size)), devmode});
}

Bytes PrivateTail(DWORD options)
{
    // Eight bytes in all, the signature first and then the option bits in little-endian order.
    return Concat({{'Q', 'V', 'P', 'D'}, Le32(options)});
}

// What the component receives of a stream: everything from the 0 byte that begins the EMF data.
Bytes EmfData(std::size_t size, unsigned seed)
{
    // The leading 0 belongs to the data: it reaches the component together with the pattern, so
    // `size` bytes of pattern make a write of size + 1.
    return Concat({{0}, Pattern(size, seed)});
}

class Preview : public JobTest {
protected:
    // An EMF job (flags 1) on the printer "Out", its header accepted.
    void StartEmfJob()
    {
        JobHeaderSpec spec;
        spec.flags = 1;
        spec.user = "alice";
        spec.document = "slides";
        StartJob(m_outId, spec);
    }
    // The first packet's 5 leading bytes, then `stream`.
    static Bytes First(const Bytes& stream) { return Concat({Zeros(5), stream}); }
    // Reports an event the way the component would, but on the test's own thread, so whatever it
    // releases can be read from Sent right afterwards.
    void Event(UINT event) { Proto().ProcessAsynchronousWriteResult(event); }
    void SetClock(ULONGLONG now)
    {
        m_now = now;
        // The lambda reads m_now at each call, so a test moves time on by assigning m_now and need
        // not install the clock again.
        Proto().SetPreviewClock([this] { return m_now; });
    }
    ULONGLONG m_now = 0;
};

TEST_F(Preview, EmfJobWithoutAComponentIsRefusedAtItsHeader)
{
    // No module is created here. The command and the job header are delivered one by one, so that
    // ack 1 for the command can be told from the 3 that refuses the header.
    Accept();
    Deliver(prototest::CommandHeader(std::to_string(m_outId), 2, CMD_SEND_PRINT_DATA_COMPREX));
    ASSERT_EQ(Sent(), Bytes{1});
    JobHeaderSpec spec;
    spec.flags = 1;
    Deliver(prototest::JobHeader(spec));
    EXPECT_EQ(Sent(), Bytes{3}) << "refused before the server sends the job in vain";
    EXPECT_EQ(Proto().GetState(), CProto::CMDERR);
}

struct EmfHeaderCase {
    const char* what;
    WORD flags;
    friend void PrintTo(const EmfHeaderCase& c, std::ostream* os) { *os << c.what; }
};

// Preview does not derive from TestWithParam, so the parameter comes in through
// WithParamInterface; the other parameterised fixtures below are built the same way.
class PreviewJobHeader : public Preview, public ::testing::WithParamInterface<EmfHeaderCase> {};

TEST_P(PreviewJobHeader, IsAcceptedWithAComponent)
{
    FakeVuVoveModule module(3);
    JobHeaderSpec spec;
    spec.flags = GetParam().flags;
    StartJob(m_outId, spec);
    EXPECT_EQ(Proto().GetState(), CProto::WAITPACKETHEADER);
}

INSTANTIATE_TEST_SUITE_P(Reception, PreviewJobHeader,
                         ::testing::Values(EmfHeaderCase{"emf job", 1}, EmfHeaderCase{"waiting for its result", 3},
                                           EmfHeaderCase{"older flags 6 read as 1", 6}),
                         testsupport::CaseName());

TEST_F(Preview, ComponentReceivesTheEmfDataExactlyAndTheJobIsClosedOnce)
{
    // Leaving out the asynchronous write makes the job use plain writes, so each packet, the last
    // one included, is acked as soon as it is delivered.
    FakeVuVoveModule module(3, {"QVEMFWriteDataAsync"});
    StartEmfJob();
    // A block of type 7 with three content bytes, hence length 8. The stream has to step over it:
    // its bytes must not show up in what was written, nor end the job.
    const Bytes skipped = Concat({{7}, Le32(5 + 3), {1, 2, 3}});
    const Bytes data1 = EmfData(3000, 1);
    const Bytes data2 = Pattern(5000, 2);
    // The first block header is split over two packets after its type and two length bytes.
    const Bytes stream = Concat({DevModeBlock(), skipped, data1});
    const Bytes devmode = DevModeBlock();
    // The DEVMODE block takes 225 bytes, so the cut at 228 falls after the type and two length
    // bytes of the type 7 block. Together with the cut at 3 this splits both block headers, and
    // the reader must keep a partial header from one packet to the next.
    const std::size_t cut = devmode.size() + 3;
    Deliver(Packet(1, First(Bytes(stream.begin(), stream.begin() + 3))));
    ASSERT_EQ(Sent(), Bytes{1});
    Deliver(Packet(2, Bytes(stream.begin() + 3, stream.begin() + static_cast<std::ptrdiff_t>(cut))));
    ASSERT_EQ(Sent(), Bytes{1});
    Deliver(Packet(3, Bytes(stream.begin() + static_cast<std::ptrdiff_t>(cut), stream.end())));
    ASSERT_EQ(Sent(), Bytes{1});
    Deliver(Packet(0, data2));
    EXPECT_EQ(Sent(), Bytes{1});
    EXPECT_EQ(Proto().GetState(), CProto::GOTDATA);

    const FakeVuVoveCalls& calls = VuVoveCalls();
    // Compared as one run of bytes, so the way the data was divided into writes does not matter,
    // while a lost, doubled or added byte does.
    EXPECT_EQ(calls.written, Concat({data1, data2}));
    EXPECT_EQ(calls.finalWrites, 1);
    ASSERT_EQ(calls.openModes, std::vector<int>{5});
    EXPECT_EQ(calls.printerNames[0], u"Out");
    EXPECT_EQ(calls.documentNames[0], u"slides");
    EXPECT_EQ(calls.userNames[0], u"alice");
    EXPECT_EQ(calls.devModes[0].size(), 220u) << "the stream's DEVMODE goes with the job";
    EXPECT_EQ(calls.closedJobs.size(), 1u);
    EXPECT_EQ(Proto().GetPreviewJobHandle(), 0u);
    // The job was closed at its last ack and the handle is 0, so the loss of the connection must
    // not close it a second time.
    m_transport->PeerCloses();
    EXPECT_EQ(calls.closedJobs.size(), 1u);
    EXPECT_EQ(calls.callsAfterClose, 0);
    EXPECT_TRUE(platform::spooler::Jobs().empty()) << "an EMF job never goes to the spooler";
}

struct OpenModeCase {
    const char* what;
    Bytes devmode;  // the DEVMODE block, or none
    // The base mode is 5. Option bit 0x08 adds 256, giving 261, and 0x18 adds 768, giving 773. The
    // other bits of the low byte, 0xE7, leave it at 5.
    int mode;       // -1: the job fails with ack 0
    // A DEVMODE block of under 220 bytes is not an error: the job opens in mode 5 and the
    // component gets no DEVMODE.
    bool passed;    // the component is given the DEVMODE
    friend void PrintTo(const OpenModeCase& c, std::ostream* os) { *os << c.what; }
};

class PreviewOpenMode : public Preview, public ::testing::WithParamInterface<OpenModeCase> {};

TEST_P(PreviewOpenMode, FollowsThePrivatePartOfTheDevMode)
{
    const OpenModeCase& c = GetParam();
    FakeVuVoveModule module(3, {"QVEMFWriteDataAsync"});
    StartEmfJob();
    Deliver(Packet(0, First(Concat({c.devmode, EmfData(100, 3)}))));
    // A DEVMODE whose own sizes exceed its block (220 + 40 in 230 bytes) fails the job before the
    // component opens anything, so there is no recorded call to look at and the test ends here.
    if (c.mode < 0) {
        EXPECT_EQ(Sent(), Bytes{0});
        EXPECT_EQ(Proto().GetState(), CProto::CMDERR);
        EXPECT_TRUE(VuVoveCalls().openModes.empty());
        return;
    }
    EXPECT_EQ(Sent(), Bytes{1});
    // Has to be an ASSERT, because the next line indexes the first recorded open.
    ASSERT_EQ(VuVoveCalls().openModes, std::vector<int>{c.mode});
    EXPECT_EQ(!VuVoveCalls().devModes[0].empty(), c.passed);
}

INSTANTIATE_TEST_SUITE_P(
    Reception, PreviewOpenMode,
    ::testing::Values(OpenModeCase{"no devmode", {}, 5, false},
                      OpenModeCase{"devmode without signature", DevModeBlock(240, 20), 5, true},
                      OpenModeCase{"signature with option bits 0x18", DevModeBlock(240, 20, PrivateTail(0x18)), 773, true},
                      OpenModeCase{"signature with option bit 0x08", DevModeBlock(240, 20, PrivateTail(0x08)), 261, true},
                      OpenModeCase{"signature with other bits only", DevModeBlock(240, 20, PrivateTail(0xE7)), 5, true},
                      OpenModeCase{"block below 220 bytes", Concat({{2}, Le32(5 + 100), Zeros(100)}), 5, false},
                      OpenModeCase{"sizes beyond the block", DevModeBlock(230, 40), -1, false}),
    testsupport::CaseName());

// ---- Asynchronous writes: the acks held back and the events that release them

// One step of a job: a packet (its sequence number and size), or an event of the component, and the
// bytes the peer then receives.
struct Step {
    // A STOP step calls StopPrint directly, as the server's side would, and leaves `size` unused,
    // as does an EVENT.
    enum Kind { PACKET, EVENT, STOP } kind;
    DWORD value;  // packet: sequence number; event: its code; stop: the stop code
    std::size_t size;
    Bytes answer;
};

struct EventCase {
    const char* what;
    std::vector<Step> steps;
    std::size_t closes;  // the component's job closed this often
    friend void PrintTo(const EventCase& c, std::ostream* os) { *os << c.what; }
};

class PreviewEvents : public Preview, public ::testing::WithParamInterface<EventCase> {};

TEST_P(PreviewEvents, ReleaseTheHeldAcksInOrder)
{
    const EventCase& c = GetParam();
    FakeVuVoveModule module(3);
    // With 9 here a stop closes the component's job, which the stop cases count on with their one
    // close. With -2, as in WritesAfterAStopAreDropped, the job stays open after the stop.
    VuVoveCalls().lastError = 9;
    StartEmfJob();
    bool first = true;
    int n = 0;
    for (const Step& step : c.steps) {
        ++n;
        if (step.kind == Step::PACKET) {
            // The 5 leading bytes and the 0 that starts the EMF data occur once per job, so later
            // packets are plain data bytes.
            Bytes data = first ? First(EmfData(step.size, 4)) : Bytes(step.size, 0x5A);
            first = false;
            Deliver(Packet(static_cast<WORD>(step.value), data));
        } else if (step.kind == Step::EVENT) {
            Event(step.value);
        } else {
            Proto().StopPrint(static_cast<int>(step.value));
        }
        // Read after each single step: an empty answer proves that the ack is being held, and the
        // step where it appears shows which event released it. An ASSERT, since later steps build
        // on the state this one leaves.
        ASSERT_EQ(Sent(), step.answer) << "step " << n;
    }
    EXPECT_EQ(VuVoveCalls().closedJobs.size(), c.closes);
    EXPECT_EQ(VuVoveCalls().callsAfterClose, 0) << "the component never hears of a job it has closed";
    // Late events of a finished job reach nothing.
    for (UINT event : {kWriteComplete, kWriteError, kPrinted, kFailed}) Event(event);
    // Both are harmless on a finished job: closing finds no open job, and no ack is held for which
    // a temporary reject could be due.
    Proto().ClosePreviewJob();
    Proto().SendTempRejectsIfRequired();
    EXPECT_EQ(Sent(), Bytes{});
    EXPECT_EQ(VuVoveCalls().closedJobs.size(), c.closes);
    EXPECT_EQ(VuVoveCalls().callsAfterClose, 0);
}

// 64 MiB. A packet of this size is not acked on arrival. The first completion, for the 4001 bytes
// written before it, is not enough; the second one brings ack 1.
constexpr std::size_t kRingFull = 0x4000000;

// In the first case three completions follow two packets, because the empty final write completes
// too, and still nothing is sent until the printed event. A write error while no ack is owed sends
// nothing at once; it turns the next packet's ack into 0. After a stop each further packet is
// answered with 4, and a stop during a held ack sends that 4 immediately. A stop after the last
// ack sends nothing, since the peer has its answer already.
INSTANTIATE_TEST_SUITE_P(
    Reception, PreviewEvents,
    ::testing::Values(
        EventCase{"printed after the last writes completed",
                  {{Step::PACKET, 1, 4000, {1}},
                   {Step::PACKET, 0, 3000, {}},
                   {Step::EVENT, kWriteComplete, 0, {}},
                   {Step::EVENT, kWriteComplete, 0, {}},
                   {Step::EVENT, kWriteComplete, 0, {}},
                   {Step::EVENT, kPrinted, 0, {1}}},
                  1},
        EventCase{"printed before the writes completed",
                  {{Step::PACKET, 0, 3000, {}}, {Step::EVENT, kPrinted, 0, {1}}},
                  1},
        EventCase{"write error while the last ack is held",
                  {{Step::PACKET, 1, 4000, {1}}, {Step::PACKET, 0, 3000, {}}, {Step::EVENT, kWriteError, 0, {0}}},
                  1},
        EventCase{"job failed while the last ack is held",
                  {{Step::PACKET, 0, 3000, {}}, {Step::EVENT, kFailed, 0, {0}}},
                  1},
        EventCase{"write error before the last packet",
                  {{Step::PACKET, 1, 4000, {1}}, {Step::EVENT, kWriteError, 0, {}}, {Step::PACKET, 0, 100, {0}}},
                  1},
        EventCase{"a full ring holds the ack until it has room",
                  {{Step::PACKET, 1, 4000, {1}},
                   {Step::PACKET, 2, kRingFull, {}},
                   {Step::EVENT, kWriteComplete, 0, {}},
                   {Step::EVENT, kWriteComplete, 0, {1}},
                   {Step::PACKET, 0, 10, {}},
                   {Step::EVENT, kWriteComplete, 0, {}},
                   {Step::EVENT, kWriteComplete, 0, {}},
                   {Step::EVENT, kPrinted, 0, {1}}},
                  1},
        EventCase{"stop before the last packet",
                  {{Step::PACKET, 1, 4000, {1}},
                   {Step::STOP, 1, 0, {}},
                   {Step::PACKET, 2, 4000, {4}},
                   {Step::PACKET, 0, 100, {4}}},
                  1},
        EventCase{"stop while the last ack is held",
                  {{Step::PACKET, 1, 4000, {1}}, {Step::PACKET, 0, 3000, {}}, {Step::STOP, 18, 0, {4}}},
                  1},
        EventCase{"stop after the last ack",
                  {{Step::PACKET, 0, 3000, {}}, {Step::EVENT, kPrinted, 0, {1}}, {Step::STOP, 1, 0, {}}},
                  1}),
    testsupport::CaseName());

TEST_F(Preview, WritesAfterAStopAreDropped)
{
    FakeVuVoveModule module(3);
    VuVoveCalls().lastError = -2;  // nothing to report: the job stays open
    StartEmfJob();
    Deliver(Packet(1, First(EmfData(1000, 5))));
    ASSERT_EQ(Sent(), Bytes{1});
    Proto().StopPrint(1);
    // The count is taken after the stop, so writes made by the stop itself would not be mistaken
    // for data of packet 2.
    const std::size_t written = VuVoveCalls().writeSizes.size();
    Deliver(Packet(2, Pattern(1000, 6)));
    EXPECT_EQ(Sent(), Bytes{4});
    EXPECT_EQ(VuVoveCalls().writeSizes.size(), written) << "data after the stop is not written";
    EXPECT_TRUE(VuVoveCalls().closedJobs.empty());
}

struct CloseViewCase {
    const char* what;
    int stopCode;
    // Only stop code 1 makes the close write the job's end first. Code 18 and a close without a
    // stop skip the final write, yet the job is closed once in each case.
    int finalWrites;  // the job's end written before the close
    friend void PrintTo(const CloseViewCase& c, std::ostream* os) { *os << c.what; }
};

class PreviewCloseView : public Preview, public ::testing::WithParamInterface<CloseViewCase> {};

TEST_P(PreviewCloseView, ClosesTheJobAndForgetsIt)
{
    FakeVuVoveModule module(3, {"QVEMFWriteDataAsync"});
    VuVoveCalls().lastError = -2;  // the stop leaves the job to the close
    StartEmfJob();
    Deliver(Packet(1, First(EmfData(1000, 18))));
    ASSERT_EQ(Sent(), Bytes{1});
    if (GetParam().stopCode != 0) Proto().StopPrint(GetParam().stopCode);
    Proto().CloseViewJob();
    EXPECT_EQ(VuVoveCalls().finalWrites, GetParam().finalWrites);
    EXPECT_EQ(VuVoveCalls().closedJobs.size(), 1u);
    EXPECT_EQ(Proto().GetPreviewJobHandle(), 0u);
    // The handle is already 0, so a second call finds nothing to close.
    Proto().CloseViewJob();
    EXPECT_EQ(VuVoveCalls().closedJobs.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Reception, PreviewCloseView,
                         ::testing::Values(CloseViewCase{"after a stop", 1, 1}, CloseViewCase{"after a closed view", 18, 0},
                                           CloseViewCase{"without a stop", 0, 0}),
                         testsupport::CaseName());

// ---- Temporary rejects of a held ack

struct RejectCase {
    const char* what;
    // Offsets count from the write and not from the previous pass: 60000 and 120000 are one and
    // two minutes after it.
    std::vector<std::pair<ULONGLONG, Bytes>> passes;  // milliseconds after the write, the bytes sent then
    bool inactiveAtLast;                              // the component calls the job inactive at the last pass
    friend void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.what; }
};

class PreviewTempRejects : public Preview, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(PreviewTempRejects, ComeEveryMinuteWithoutProgress)
{
    const RejectCase& c = GetParam();
    FakeVuVoveModule module(3);
    StartEmfJob();
    // The clock has to be set before the packet, whose arrival starts the minute. Starting at 1000
    // shows that the time is taken from the write: the pass at offset 59999 runs at 60999 and must
    // still send nothing.
    SetClock(1000);
    Deliver(Packet(0, First(EmfData(2000, 7))));
    ASSERT_EQ(Sent(), Bytes{}) << "the last ack is held";
    for (std::size_t i = 0; i < c.passes.size(); ++i) {
        // Switched off just before the last pass, so that the earlier pass still sees an active
        // job and sends 2, and the last one sends 0 and closes the job.
        if (c.inactiveAtLast && i + 1 == c.passes.size()) VuVoveCalls().jobActive = false;
        m_now = 1000 + c.passes[i].first;
        Proto().SendTempRejectsIfRequired();
        EXPECT_EQ(Sent(), c.passes[i].second) << "pass " << i;
    }
    if (c.inactiveAtLast) {
        EXPECT_EQ(Proto().GetState(), CProto::CMDERR);
        EXPECT_TRUE(Proto().IsFinished());
        EXPECT_EQ(VuVoveCalls().closedJobs.size(), 1u);
        EXPECT_EQ(Proto().GetPreviewJobHandle(), 0u);
    } else {
        EXPECT_TRUE(VuVoveCalls().closedJobs.empty());
    }
}

// The second case shows that a reject starts a new minute: 60000 sends 2 and 60001 nothing. The
// third shows the interval repeating, with 119999 still silent and 120000 sending again.
INSTANTIATE_TEST_SUITE_P(
    Reception, PreviewTempRejects,
    ::testing::Values(RejectCase{"within a minute", {{0, {}}, {59999, {}}}, false},
                      RejectCase{"after a minute", {{59999, {}}, {60000, {2}}, {60001, {}}}, false},
                      RejectCase{"every minute", {{60000, {2}}, {119999, {}}, {120000, {2}}, {180000, {2}}}, false},
                      RejectCase{"until the job is inactive", {{60000, {2}}, {120000, {0}}}, true}),
    testsupport::CaseName());

TEST_F(Preview, NoTempRejectWhileNoAckIsHeld)
{
    FakeVuVoveModule module(3);
    StartEmfJob();
    SetClock(0);
    Deliver(Packet(1, First(EmfData(2000, 8))));
    ASSERT_EQ(Sent(), Bytes{1});
    // Ten minutes pass, but packet 1 was acked on arrival, so the peer is not waiting and must not
    // get a reject.
    m_now = 600000;
    Proto().SendTempRejectsIfRequired();
    EXPECT_EQ(Sent(), Bytes{});
}

TEST_F(Preview, ConnectionWaitingForAHeldAckIsNotCutAsSilent)
{
    FakeVuVoveModule module(3);
    StartEmfJob();
    Deliver(Packet(0, First(EmfData(2000, 19))));
    ASSERT_EQ(Sent(), Bytes{});
    EXPECT_TRUE(Proto().IsAnswerPending());
    // An hour ahead in seconds, long enough to look silent. The pending answer is what makes the
    // pass leave the connection alone.
    const std::int64_t later = static_cast<std::int64_t>(std::time(nullptr)) + 3600;
    EXPECT_FALSE(CAcceptedConnectionPass::Run(*m_transport, later, 2)) << "the peer waits for the component";
    EXPECT_EQ(VuVoveCalls().closedJobs.size(), 0u);
    Event(kPrinted);
    EXPECT_EQ(Sent(), Bytes{1});
    EXPECT_FALSE(Proto().IsAnswerPending());
}

// ---- A component that fails

struct FailureCase {
    const char* what;
    std::set<std::string> missing;
    bool failOpen;
    // 0 lets all writes succeed. With the two packets of this test, 1 and 2 are their data writes
    // and 3 is the final write.
    int failWrite;  // counted from 1, the final write of no bytes included
    friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.what; }
};

class PreviewFailures : public Preview, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(PreviewFailures, EndTheJobWithAck0AndCloseItOnce)
{
    const FailureCase& c = GetParam();
    FakeVuVoveModule module(3, c.missing);
    VuVoveCalls().failOpen = c.failOpen;
    VuVoveCalls().failWrite = c.failWrite;
    StartEmfJob();
    Deliver(Packet(1, First(EmfData(1000, 9))));
    Bytes answers = Sent();
    // Ack 1 means the failure is still to come, so the last packet is sent to provoke it. After an
    // ack 0 the job is over and a second packet would have no place.
    if (answers == Bytes{1}) {
        Deliver(Packet(0, Pattern(500, 10)));
        answers = Sent();
    }
    EXPECT_EQ(answers, Bytes{0});
    EXPECT_EQ(Proto().GetState(), CProto::CMDERR);
    // A failed open leaves no job behind, so there is nothing to close; a failed write comes after
    // a successful open and needs exactly one close.
    EXPECT_EQ(VuVoveCalls().closedJobs.size(), c.failOpen ? 0u : 1u);
    EXPECT_EQ(VuVoveCalls().callsAfterClose, 0);
    EXPECT_EQ(Proto().GetPreviewJobHandle(), 0u);
    m_transport->PeerCloses();
    EXPECT_EQ(VuVoveCalls().closedJobs.size(), c.failOpen ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Reception, PreviewFailures,
                         ::testing::Values(FailureCase{"open fails", {"QVEMFWriteDataAsync"}, true, 0},
                                           FailureCase{"first write fails", {"QVEMFWriteDataAsync"}, false, 1},
                                           FailureCase{"later write fails", {"QVEMFWriteDataAsync"}, false, 2},
                                           FailureCase{"final write fails", {"QVEMFWriteDataAsync"}, false, 3},
                                           FailureCase{"asynchronous write refused", {}, false, 1}),
                         testsupport::CaseName());

TEST_F(Preview, FinalAsynchronousWriteRefusedEndsTheJob)
{
    FakeVuVoveModule module(3);
    // The second write is the empty final one. It is issued when the data's completion arrives,
    // not when the last packet does, so the refusal shows up as ack 0 after the event and the
    // answer is still empty before it.
    VuVoveCalls().failWrite = 2;
    StartEmfJob();
    Deliver(Packet(0, First(EmfData(1000, 11))));
    ASSERT_EQ(Sent(), Bytes{});
    Event(kWriteComplete);
    EXPECT_EQ(Sent(), Bytes{0});
    EXPECT_EQ(VuVoveCalls().closedJobs.size(), 1u);
    EXPECT_TRUE(Proto().IsFinished());
}

// ---- Jobs cut short

TEST_F(Preview, StreamEndingInsideABlockIsAnError)
{
    FakeVuVoveModule module(3);
    StartEmfJob();
    const Bytes devmode = DevModeBlock();
    // 100 bytes of a 225-byte block, in the packet that ends the job. The DEVMODE is incomplete
    // and no EMF data has begun, so the component must not be opened at all.
    Deliver(Packet(0, First(Bytes(devmode.begin(), devmode.begin() + 100))));
    EXPECT_EQ(Sent(), Bytes{0}) << "nothing was shown or printed";
    EXPECT_EQ(Proto().GetState(), CProto::CMDERR);
    EXPECT_TRUE(VuVoveCalls().openModes.empty());
}

TEST_F(Preview, ConnectionCutMidRecordClosesTheJob)
{
    FakeVuVoveModule module(3);
    StartEmfJob();
    Deliver(Packet(1, First(EmfData(1000, 12))));
    ASSERT_EQ(Sent(), Bytes{1});
    const Bytes next = Packet(0, Pattern(3000, 13));
    // Just the first 20 bytes of the last packet arrive, leaving its record open when the peer
    // goes away. Its data was not complete, yet the job opened by packet 1 has to be closed.
    Deliver(Bytes(next.begin(), next.begin() + 20));
    m_transport->PeerCloses();
    EXPECT_TRUE(Proto().IsFinished());
    EXPECT_EQ(VuVoveCalls().closedJobs.size(), 1u) << "the component is not left with the job";
    Event(kWriteComplete);
    Proto().ClosePreviewJob();
    EXPECT_EQ(VuVoveCalls().closedJobs.size(), 1u);
    EXPECT_EQ(VuVoveCalls().callsAfterClose, 0);
    EXPECT_EQ(Sent(), Bytes{});
}

TEST_F(Preview, ConnectionCutWhileTheLastAckIsHeldClosesTheJob)
{
    FakeVuVoveModule module(3);
    StartEmfJob();
    Deliver(Packet(0, First(EmfData(1000, 14))));
    ASSERT_EQ(Sent(), Bytes{});
    m_transport->PeerCloses();
    EXPECT_EQ(VuVoveCalls().closedJobs.size(), 1u);
    SetClock(10 * 60000);
    // Losing the peer drops the held ack as well, so this pass sends neither a 2 nor a 0.
    Proto().SendTempRejectsIfRequired();
    EXPECT_EQ(Sent(), Bytes{}) << "no ack is owed to a peer that is gone";
}

struct DevModeBoundCase {
    const char* what;
    Bytes stream;
    friend void PrintTo(const DevModeBoundCase& c, std::ostream* os) { *os << c.what; }
};

class PreviewDevModeBounds : public Preview, public ::testing::WithParamInterface<DevModeBoundCase> {};

TEST_P(PreviewDevModeBounds, EndTheJob)
{
    FakeVuVoveModule module(3);
    StartEmfJob();
    Deliver(Packet(0, First(GetParam().stream)));
    EXPECT_EQ(Sent(), Bytes{0});
    EXPECT_EQ(Proto().GetState(), CProto::CMDERR);
    EXPECT_TRUE(VuVoveCalls().openModes.empty());
}

Bytes ManyDevModes(int count)
{
    Bytes out;
    for (int i = 0; i < count; ++i) out = Concat({out, DevModeBlock()});
    // Valid EMF data follows the blocks, so their number alone decides: 16 are taken and the 17th
    // ends the job.
    return Concat({out, EmfData(10, 15)});
}

// The length 0x4000006 less its 5 header bytes leaves 0x4000001, one byte above 64 MiB. Type 200
// ends the job, unlike type 7, which the stream steps over.
INSTANTIATE_TEST_SUITE_P(
    Reception, PreviewDevModeBounds,
    ::testing::Values(DevModeBoundCase{"block above 64 MiB", Concat({{2}, Le32(0x4000000 + 6), Zeros(10)})},
                      DevModeBoundCase{"seventeen blocks", ManyDevModes(17)},
                      DevModeBoundCase{"block type 200", Concat({{200}, Le32(8), {1, 2, 3}, EmfData(10, 16)})}),
    testsupport::CaseName());

TEST_F(Preview, SixteenDevModeBlocksAreTaken)
{
    FakeVuVoveModule module(3, {"QVEMFWriteDataAsync"});
    StartEmfJob();
    // The largest accepted number of blocks, the counterpart of the seventeen that fail above.
    // Writes are plain here, so ack 1 comes at once.
    Deliver(Packet(0, First(ManyDevModes(16))));
    EXPECT_EQ(Sent(), Bytes{1});
}

// ---- The continuation on another connection

struct ContinuationCase {
    const char* what;
    DWORD command;
    bool samePrinter;
    Bytes answer;
    int state;
    friend void PrintTo(const ContinuationCase& c, std::ostream* os) { *os << c.what; }
};

class Continuation : public Preview, public ::testing::WithParamInterface<ContinuationCase> {};

TEST_P(Continuation, TakesOnlyTheStoredJobsData)
{
    const ContinuationCase& c = GetParam();
    StartJob(m_outId);
    Deliver(Packet(1, Pattern(3000, 17)));
    ASSERT_EQ(Sent(), Bytes{1});
    // The same protocol object is attached again and keeps the job's command and printer while its
    // state goes back to CREATED. The next command header is checked against these stored values.
    Proto().Attach(m_transport.get(), CProto::MODE_PEER);
    EXPECT_EQ(Proto().GetState(), CProto::CREATED);
    Accept();
    Deliver(prototest::CommandHeader(std::to_string(c.samePrinter ? m_outId : m_otherId), 2, c.command));
    EXPECT_EQ(Sent(), c.answer);
    EXPECT_EQ(Proto().GetState(), c.state);
}

// The printer-ID list needs no job, but on an object that holds one it is refused with 3, just
// like data for a different printer.
INSTANTIATE_TEST_SUITE_P(
    Reception, Continuation,
    ::testing::Values(
        ContinuationCase{"continue command", CMD_SEND_PRINT_DATA_COMPRECONN, true, {1}, CProto::WAITJOBHEADER},
        ContinuationCase{"the job's own command", CMD_SEND_PRINT_DATA_COMPREX, true, {1}, CProto::WAITJOBHEADER},
        ContinuationCase{"another printer", CMD_SEND_PRINT_DATA_COMPRECONN, false, {3}, CProto::CMDERR},
        ContinuationCase{"another command", CMD_GET_PRINTER_ID_LIST, true, {3}, CProto::CMDERR}),
    testsupport::CaseName());

TEST_F(Preview, ContinuationOfANonJobCommandIsRefused)
{
    Accept();
    Deliver(prototest::CommandHeader(std::to_string(m_outId), 2, CMD_QUERY_PK_SIZE));
    // Reads away the answer to the first command, so that the check below sees just the reply to
    // the continuation. The printer is the same; it is refused because the stored command did not
    // send a job.
    Sent();
    Proto().Attach(m_transport.get(), CProto::MODE_PEER);
    Accept();
    Deliver(prototest::CommandHeader(std::to_string(m_outId), 2, CMD_SEND_PRINT_DATA_COMPRECONN));
    EXPECT_EQ(Sent(), Bytes{3});
    EXPECT_EQ(Proto().GetState(), CProto::CMDERR);
}

}  // namespace
}  // namespace jobtest
