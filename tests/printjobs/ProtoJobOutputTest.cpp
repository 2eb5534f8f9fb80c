// Print data reception over a transport double, to a directory printer: what the printer receives is
// exactly the uncompressed data of a job that ended normally, and nothing of one that did not.
#include <gtest/gtest.h>
#include <zip.h>

#include "platform/File.h"
#include "tests/printjobs/FakeVuVove.h"
#include "tests/printjobs/JobTestSupport.h"
#include "tests/support/CaseName.h"

namespace jobtest {
namespace {

using prototest::Concat;
using prototest::JobHeaderSpec;
using prototest::RecordingWindow;

// ---- Jobs that print

struct PrintCase {
    const char* what;
    DWORD command;  // 7 or 13
    std::vector<std::size_t> packets;  // uncompressed sizes; the last one is sequence 0
    std::size_t pieceSize;             // the bytes arrive in pieces of this size (0: a packet per piece)
    friend void PrintTo(const PrintCase& c, std::ostream* os) { *os << c.what; }
};

// Each row sends one complete job and expects one ack per packet, however the bytes are cut into
// pieces.
class Printing : public JobTest, public ::testing::WithParamInterface<PrintCase> {};

TEST_P(Printing, PrinterGetsTheUncompressedBytes)
{
    const PrintCase& c = GetParam();
    // Command 13 sends a job header before its packets, which StartJob takes care of. Command 7
    // has none, so its packets follow directly on the ack of the command.
    if (c.command == CMD_SEND_PRINT_DATA_COMPREX) {
        StartJob(m_outId);
    } else {
        Accept();
        Deliver(prototest::CommandHeader(std::to_string(m_outId), 2, CMD_SEND_PRINT_DATA_COMPR));
        ASSERT_EQ(Sent(), Bytes{1});
    }
    Bytes expected;
    for (std::size_t i = 0; i < c.packets.size(); ++i) {
        const Bytes data = Pattern(c.packets[i], static_cast<unsigned>(i));
        expected.insert(expected.end(), data.begin(), data.end());
        const bool last = i + 1 == c.packets.size();
        // Packets are numbered from 1 and the last one carries 0, which is what ends the job.
        // Sizes {65536, 65536, 1234} give the sequence 1, 2, 0.
        const Bytes packet = Packet(last ? 0 : static_cast<WORD>(i + 1), data);
        if (c.pieceSize == 0) {
            Deliver(packet);
        } else {
            // Pieces of 3 bytes also cut through the packet header, so header and data both have
            // to be collected across deliveries. The minimum keeps the final, shorter piece inside
            // the packet.
            for (std::size_t at = 0; at < packet.size(); at += c.pieceSize)
                Deliver(Bytes(packet.begin() + static_cast<std::ptrdiff_t>(at),
                              packet.begin() + static_cast<std::ptrdiff_t>(std::min(packet.size(), at + c.pieceSize))));
        }
        // Sent() hands over what was sent since the last call, so an early ack, a second one or a
        // missing one all fail here.
        ASSERT_EQ(Sent(), Bytes{1}) << "packet " << i;
    }
    EXPECT_EQ(Proto().GetState(), CProto::GOTDATA);
    EXPECT_EQ(OnlyJob(m_out), AsString(expected));
    EXPECT_TRUE(Files(m_other).empty());
    // The job has ended with its last packet, so the close must neither abort it nor print it a
    // second time.
    m_transport->PeerCloses();
    EXPECT_EQ(OnlyJob(m_out), AsString(expected)) << "the peer's close after the job changes nothing";
    EXPECT_EQ(LastJob().status, JOB_STATUS_PRINTED | JOB_STATUS_COMPLETE);
}

// Packets with no data are valid: a zlib stream of zero bytes still has a few compressed bytes, so
// the header does not announce a compressed size of 0, which PacketBounds shows to be refused.
// {3000, 0} has such a packet only to end the job.
INSTANTIATE_TEST_SUITE_P(Reception, Printing,
                         ::testing::Values(PrintCase{"one packet", 13, {5000}, 0},
                                           PrintCase{"three packets", 13, {65536, 65536, 1234}, 0},
                                           PrintCase{"one empty packet", 13, {0}, 0},
                                           PrintCase{"empty last packet", 13, {3000, 0}, 0},
                                           PrintCase{"in small pieces", 13, {20000, 777}, 3},
                                           PrintCase{"without a job header", 7, {4096, 4096}, 0},
                                           PrintCase{"header and data in odd pieces", 7, {100000}, 4093}),
                         testsupport::CaseName());

struct NameCase {
    const char* what;
    JobHeaderSpec spec;
    std::u16string document;
    std::u16string user;
    friend void PrintTo(const NameCase& c, std::ostream* os) { *os << c.what; }
};

class JobNames : public JobTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(JobNames, SpoolerJobCarriesTheJobHeadersNames)
{
    StartJob(m_outId, GetParam().spec);
    Deliver(Packet(0, Pattern(10, 1)));
    ASSERT_EQ(Sent(), Bytes{1});
    EXPECT_EQ(LastJob().document, GetParam().document);
    // No user: the job stays the service's.
    EXPECT_EQ(LastJob().user, GetParam().user.empty() ? platform::security::ProcessUserName() : GetParam().user);
}

// `user` and `document` are the code page names. The UTF-8 names belong to the second form of the
// job header, so they are passed together with v2.
JobHeaderSpec Names(std::string user, std::string document, bool v2 = false, std::string utf8User = {},
                    std::string utf8Document = {})
{
    JobHeaderSpec spec;
    spec.user = std::move(user);
    spec.document = std::move(document);
    spec.v2 = v2;
    spec.utf8User = std::move(utf8User);
    spec.utf8Document = std::move(utf8Document);
    return spec;
}

// The UTF-8 names replace the code page names when they are there: "?ric" gives way to the bytes
// C3 A9 for U+00E9 followed by "ric". Empty UTF-8 names fall back to the code page ones, and a job
// with no document name at all gets "Orvalis Job".
INSTANTIATE_TEST_SUITE_P(
    Reception, JobNames,
    ::testing::Values(NameCase{"code page names", Names("alice", "r\xE9sum\xE9.doc"), u"r\u00E9sum\u00E9.doc", u"alice"},
                      NameCase{"utf8 names win", Names("?ric", "r?sum?", true, "\xC3\xA9ric", "\xE2\x82\xAC report"),
                               u"\u20AC report", u"\u00E9ric"},
                      NameCase{"empty utf8 names fall back", Names("bob", "plan", true, "", ""), u"plan", u"bob"},
                      NameCase{"no names", Names("", ""), u"Orvalis Job", u""}),
    testsupport::CaseName());

// ---- Jobs that do not print

class Refusals : public JobTest {};

TEST_F(Refusals, WrongPrinterIdIsAnsweredWithAck0)
{
    // Command and job header are accepted although no printer has this ID. The ID is looked up
    // when the output is opened, so the refusal comes as the answer to the first packet.
    StartJob(999);
    Deliver(Packet(0, Pattern(100, 1)));
    EXPECT_EQ(Sent(), Bytes{0});
    EXPECT_EQ(Proto().GetState(), CProto::CMDERR);
    EXPECT_TRUE(platform::spooler::Jobs().empty());
}

TEST_F(Refusals, NegativeIdPrintsOnTheFirstPrinterWithoutADefault)
{
    Config().m_nUseWDefault = 0;
    // The configured name matches no printer either, so -1 has nothing left to point to and the
    // printer with the lowest ID is taken.
    Config().m_strSelectedPrinter = u"No Such Printer";
    StartJob(-1);
    Deliver(Packet(0, Pattern(100, 1)));
    EXPECT_EQ(Sent(), Bytes{1});
    // The test does not assume which of the two printers got the lower ID.
    EXPECT_EQ(LastJob().printer, m_outId < m_otherId ? u"Out" : u"Other");
}

TEST_F(Refusals, CorruptPacketAbortsTheWholeJob)
{
    StartJob(m_outId);
    Deliver(Packet(1, Pattern(1000, 1)));
    ASSERT_EQ(Sent(), Bytes{1});
    Bytes bad = Packet(0, Pattern(1000, 2));
    // The size of a sample header leads past the header, so the damage hits the sixth byte of the
    // compressed data. The header stays valid and the packet is received in full; the error
    // appears only when it is uncompressed.
    bad[prototest::PacketHeader(0, 0, 0).size() + 5] ^= 0x5A;
    Deliver(bad);
    EXPECT_EQ(Sent(), Bytes{0});
    EXPECT_EQ(Proto().GetState(), CProto::CMDERR);
    EXPECT_TRUE(Files(m_out).empty()) << "the first packet was written, and is gone with its job";
    EXPECT_EQ(LastJob().status, JOB_STATUS_DELETED);
}

TEST_F(Refusals, ConnectionCutInThePacketLeavesNoOutput)
{
    StartJob(m_outId);
    Deliver(Packet(1, Pattern(5000, 1)));
    ASSERT_EQ(Sent(), Bytes{1});
    const Bytes second = Packet(0, Pattern(5000, 2));
    // Only 40 bytes of the last packet arrive, so it is never complete. The first packet was
    // acknowledged, yet its output has to go too.
    Deliver(Bytes(second.begin(), second.begin() + 40));
    m_transport->PeerCloses();
    EXPECT_TRUE(Proto().IsFinished());
    EXPECT_TRUE(Files(m_out).empty());
    EXPECT_EQ(LastJob().status, JOB_STATUS_DELETED);
}

TEST_F(Refusals, ConnectionCutBetweenPacketsLeavesNoOutput)
{
    StartJob(m_outId);
    Deliver(Packet(1, Pattern(5000, 1)));
    ASSERT_EQ(Sent(), Bytes{1});
    // No packet is cut here, but sequence 1 promised more. A close before the packet with sequence
    // 0 counts as an aborted job even at a packet boundary.
    m_transport->PeerCloses();
    EXPECT_TRUE(Files(m_out).empty());
}

struct BoundCase {
    const char* what;
    DWORD compressed;
    DWORD original;
    friend void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.what; }
};

class PacketBounds : public JobTest, public ::testing::WithParamInterface<BoundCase> {};

// Nothing is allocated for a packet above the bound: the header alone is answered.
TEST_P(PacketBounds, PacketAboveTheBoundIsRefusedAtItsHeader)
{
    // Set before the connection starts its job, so the packet header is checked against this bound
    // of 65536 bytes.
    Config().m_nMaxPacketSize = 64 * 1024;
    StartJob(m_outId);
    Deliver(prototest::PacketHeader(0, GetParam().compressed, GetParam().original));
    EXPECT_EQ(Sent(), Bytes{0});
    EXPECT_EQ(Proto().GetState(), CProto::CMDERR);
}

// The first two rows exceed the bound by a single byte, 65537, each in one field while the other
// stays small, so both fields must be checked. 0xFFFFFFFF would wrap to a small number if anything
// were added to it in 32 bits. A compressed size of 0 is below the bound and refused all the same.
INSTANTIATE_TEST_SUITE_P(Reception, PacketBounds,
                         ::testing::Values(BoundCase{"compressed size", 64 * 1024 + 1, 100},
                                           BoundCase{"original size", 100, 64 * 1024 + 1},
                                           BoundCase{"both at 4 GiB", 0xFFFFFFFF, 0xFFFFFFFF},
                                           BoundCase{"no compressed bytes", 0, 0}),
                         testsupport::CaseName());

TEST_F(Refusals, PacketLargerThanItsOriginalSizeIsRefused)
{
    StartJob(m_outId);
    const Bytes data = Pattern(2000, 1);
    const Bytes compressed = Compress(data);
    // The compressed size is right, but the header announces 1999 bytes for data that uncompresses
    // to 2000. The header passes, and the one byte too many is found while uncompressing.
    Deliver(Concat({prototest::PacketHeader(0, static_cast<DWORD>(compressed.size()), 1999), compressed}));
    EXPECT_EQ(Sent(), Bytes{0});
    EXPECT_TRUE(Files(m_out).empty());
}

struct SpoolerFaultCase {
    const char* what;
    platform::spooler::faults::Call call;
    DWORD error;
    unsigned skip;  // packets before the one the fault hits (0 or 1)
    BYTE ack;       // for the packet the fault hits
    friend void PrintTo(const SpoolerFaultCase& c, std::ostream* os) { *os << c.what; }
};

// The answer depends on the error, not on the call that failed: ERROR_PRINT_CANCELLED gives ack 4
// and the other errors give ack 0. The row with EndDocPrinter shows that the last packet is
// acknowledged only after the job has been ended, since its data was written without error.
class SpoolerFaults : public JobTest, public ::testing::WithParamInterface<SpoolerFaultCase> {};

TEST_P(SpoolerFaults, RefusedOrCancelledJobIsAnsweredAndNotPrinted)
{
    const SpoolerFaultCase& c = GetParam();
    // The fault is bound to the printer "Out" and passes over c.skip calls. With skip 1 the first
    // packet is written and acknowledged, and the second one fails.
    platform::spooler::faults::FailCall(c.call, c.error, {u"Out", c.skip, 1});
    StartJob(m_outId);
    if (c.skip > 0) {
        Deliver(Packet(1, Pattern(100, 1)));
        ASSERT_EQ(Sent(), Bytes{1});
    }
    Deliver(Packet(0, Pattern(100, 2)));
    EXPECT_EQ(Sent(), Bytes{c.ack});
    EXPECT_EQ(Proto().GetState(), CProto::CMDERR);
    // This also holds for the rows where the first packet had already been written.
    EXPECT_TRUE(Files(m_out).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Reception, SpoolerFaults,
    ::testing::Values(
        SpoolerFaultCase{"job refused", platform::spooler::faults::Call::StartDocPrinter, ERROR_ACCESS_DENIED, 0, 0},
        SpoolerFaultCase{"refused as cancelled", platform::spooler::faults::Call::StartDocPrinter,
                         ERROR_PRINT_CANCELLED, 0, 4},
        SpoolerFaultCase{"cancelled while written", platform::spooler::faults::Call::WritePrinter,
                         ERROR_PRINT_CANCELLED, 1, 4},
        SpoolerFaultCase{"disk full", platform::spooler::faults::Call::WritePrinter, ERROR_DISK_FULL, 1, 0},
        SpoolerFaultCase{"end of the job fails", platform::spooler::faults::Call::EndDocPrinter, ERROR_DISK_FULL, 0,
                         0}),
    testsupport::CaseName());

TEST_F(Refusals, RetriedWriteThatSucceedsPrintsAll)
{
    // The write fails once and then works. ERROR_INSUFFICIENT_BUFFER leads to another attempt,
    // unlike the disk-full error above, and the comparison below shows that no part is lost or
    // written twice.
    platform::spooler::faults::FailCall(platform::spooler::faults::Call::WritePrinter, ERROR_INSUFFICIENT_BUFFER,
                                        {u"Out", 0, 1});
    StartJob(m_outId);
    const Bytes data = Pattern(3000, 4);
    Deliver(Packet(0, data));
    EXPECT_EQ(Sent(), Bytes{1});
    EXPECT_EQ(OnlyJob(m_out), AsString(data));
}

// ---- Print-to-format and preview jobs

TEST_F(Refusals, PrintToFormatJobGoesToTheQueueNotThePrinter)
{
    JobHeaderSpec spec;
    // Flag 32 marks a print-to-format job. The printer ID is still sent, but the data goes to a
    // file in the temp directory and from there to the queue.
    spec.flags = 32;
    spec.document = "../../etc/evil";
    StartJob(m_outId, spec);
    const Bytes data = Pattern(4000, 5);
    Deliver(Packet(0, data));
    EXPECT_EQ(Sent(), Bytes{1});
    EXPECT_TRUE(Files(m_out).empty());
    EXPECT_TRUE(platform::spooler::Jobs().empty());
    EXPECT_EQ(CQVFilePrinter::GetQueuedCount(), 1);
    char16_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    const auto files = Files(fs::path(platform::Utf16ToUtf8(temp)));
    ASSERT_EQ(files.size(), 1u);
    // Each slash of the document name becomes an underscore and ".ps" is added; the dots stay, but
    // without separators they no longer lead to another directory.
    EXPECT_EQ(files[0].filename(), ".._.._etc_evil.ps") << "named after the document, inside the directory";
    EXPECT_EQ(ReadAll(files[0]), AsString(data));
}

TEST_F(Refusals, PrintToFormatJobCutShortIsDeletedUnprinted)
{
    JobHeaderSpec spec;
    spec.flags = 32;
    StartJob(m_outId, spec);
    // Sequence 1 leaves the job open, so the close that follows has to delete the file instead of
    // queuing it.
    Deliver(Packet(1, Pattern(4000, 5)));
    ASSERT_EQ(Sent(), Bytes{1});
    m_transport->PeerCloses();
    EXPECT_EQ(CQVFilePrinter::GetQueuedCount(), 0);
    char16_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    EXPECT_TRUE(Files(fs::path(platform::Utf16ToUtf8(temp))).empty());
}

// An EMF block stream: a DEVMODE block, a skipped block, then the EMF data, which needs a preview job.
Bytes EmfStream()
{
    // A block is a type byte, a 32-bit length that counts these five bytes as well, and the body.
    // The DEVMODE block therefore announces 5 + 220 = 225 bytes, the one after it 5 + 3 = 8.
    Bytes devmode = Concat({{2}, prototest::Le32(5 + 220), prototest::Zeros(220)});
    Bytes other = Concat({{7}, prototest::Le32(5 + 3), {1, 2, 3}});
    // Five bytes come before the first block and are skipped. The type byte 0 has no length:
    // everything after it is EMF data, up to the end of the job.
    return Concat({prototest::Zeros(5), devmode, other, {0}, Pattern(100, 6)});
}

TEST_F(Refusals, EmfJobGoesToThePreviewComponentNotToTheSpooler)
{
    prototest::FakeVuVoveModule module(3, {"QVEMFWriteDataAsync"});
    JobHeaderSpec spec;
    spec.flags = 1;
    StartJob(m_outId, spec);
    const Bytes stream = EmfStream();
    // The first packet holds the skipped bytes and the DEVMODE block only.
    const std::size_t split = 5 + 225;
    // The cut at 5 + 225 = 230 falls exactly between two blocks, so the position in the block
    // stream has to be kept from one packet to the next.
    Deliver(Packet(1, Bytes(stream.begin(), stream.begin() + split)));
    ASSERT_EQ(Sent(), Bytes{1});
    Deliver(Packet(0, Bytes(stream.begin() + split, stream.end())));
    EXPECT_EQ(Sent(), Bytes{1});
    // Only the last 101 bytes reach the component's write function: the type byte 0 and the 100
    // bytes of EMF data. The blocks before them are not passed on there.
    EXPECT_EQ(prototest::VuVoveCalls().written, Bytes(stream.end() - 101, stream.end()));
    EXPECT_TRUE(platform::spooler::Jobs().empty());
}

TEST_F(Refusals, EmfJobForAPrinterTheListLacksIsRefused)
{
    prototest::FakeVuVoveModule module(3);
    JobHeaderSpec spec;
    spec.flags = 1;
    // The component is present, so the job header is accepted; the missing printer alone makes the
    // first packet fail.
    StartJob(999, spec);
    Deliver(Packet(0, EmfStream()));
    EXPECT_EQ(Sent(), Bytes{0});
}

// ---- The zipped file of command 1

class FileJobs : public JobTest {
protected:
    // Builds a real archive with minizip in the test's state directory, reads it back and deletes
    // it.
    Bytes Zip(const std::vector<std::pair<std::string, Bytes>>& entries)
    {
        const std::string path = m_state.Path() + "/job.zip";
        zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
        // An EXPECT, since the ASSERT macros return without a value and cannot be used in a
        // function that returns one.
        EXPECT_NE(zip, nullptr);
        for (const auto& [name, data] : entries) {
            EXPECT_EQ(zipOpenNewFileInZip64(zip, name.c_str(), nullptr, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                            Z_DEFAULT_COMPRESSION, 1),
                      ZIP_OK);
            // An entry without data is still created, with a length of zero.
            if (!data.empty()) zipWriteInFileInZip(zip, data.data(), static_cast<unsigned>(data.size()));
            zipCloseFileInZip(zip);
        }
        zipClose(zip, nullptr);
        const std::string bytes = ReadAll(path);
        fs::remove(path);
        return Bytes(bytes.begin(), bytes.end());
    }

    // `announced` is the length given in the command header and may differ from what is sent,
    // which is how the tests make files too short or too long. Version 2 carries it in the length
    // field, version 1 in the parameter field.
    void SendFile(const Bytes& file, DWORD announced, DWORD version = 2)
    {
        Accept();
        Deliver(version == 2 ? prototest::CommandHeader(std::to_string(m_outId), 2, CMD_SEND_DRUCKDATA, announced)
                             : prototest::CommandHeader(std::to_string(m_outId), 1, CMD_SEND_DRUCKDATA, 0, announced));
        ASSERT_EQ(Sent(), Bytes{1});
        // Pieces of 7000 bytes spread the larger archives over several deliveries.
        for (std::size_t at = 0; at < file.size(); at += 7000)
            Deliver(Bytes(file.begin() + static_cast<std::ptrdiff_t>(at),
                          file.begin() + static_cast<std::ptrdiff_t>(std::min(file.size(), at + 7000))));
    }

    static std::vector<fs::path> TempFiles()
    {
        char16_t temp[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, temp);
        return Files(fs::path(platform::Utf16ToUtf8(temp)));
    }
};

TEST_F(FileJobs, ZippedFileIsPrintedWhenThePeerCloses)
{
    const Bytes data = Pattern(50000, 9);  // several blocks of 10240 bytes
    for (DWORD version : {2u, 1u}) {
        // The entry's name points to a parent directory; the job has to print and the temp
        // directory has to be empty afterwards all the same.
        const Bytes zip = Zip({{"../job.prn", data}});
        SendFile(zip, static_cast<DWORD>(zip.size()), version);
        // This is the second ack, sent once the announced number of bytes has arrived. The first
        // one, for the command, was read in SendFile.
        EXPECT_EQ(Sent(), Bytes{1});
        EXPECT_EQ(Proto().GetState(), CProto::GOTFILE);
        EXPECT_TRUE(Files(m_out).empty()) << "printed only once the peer has closed";
        m_transport->PeerCloses();
        EXPECT_EQ(OnlyJob(m_out), AsString(data));
        EXPECT_TRUE(TempFiles().empty()) << "receive file and archive are gone";
        // Clears the directory for the next round, since OnlyJob expects a single file there.
        for (const auto& f : Files(m_out)) fs::remove(f);
        // The connection is used up after its file, so the second version needs a new one.
        m_transport = std::make_unique<prototest::FakeTransport>(m_core->Context());
    }
}

TEST_F(FileJobs, FileOneByteShortIsNotPrinted)
{
    RecordingWindow& window = Window();
    const Bytes zip = Zip({{"job.prn", Pattern(3000, 1)}});
    // The full length is announced and one byte held back, so the file never counts as complete:
    // no ack comes, and the close finds the length wrong.
    SendFile(Bytes(zip.begin(), zip.end() - 1), static_cast<DWORD>(zip.size()));
    EXPECT_EQ(Sent(), Bytes{});
    m_transport->PeerCloses();
    EXPECT_TRUE(Files(m_out).empty());
    ASSERT_EQ(window.Boxes().size(), 1u);
    EXPECT_EQ(window.Boxes()[0].text, u"File length is incorrect.");
    EXPECT_TRUE(TempFiles().empty());
}

TEST_F(FileJobs, FileLongerThanAnnouncedIsNotPrinted)
{
    const Bytes zip = Zip({{"job.prn", Pattern(3000, 1)}});
    // The archive itself is intact; the single extra byte after the announced length is enough to
    // end the protocol, before the peer closes.
    SendFile(Concat({zip, {0x42}}), static_cast<DWORD>(zip.size()));
    EXPECT_EQ(Proto().GetState(), CProto::CMDERR);
    m_transport->PeerCloses();
    EXPECT_TRUE(Files(m_out).empty());
    EXPECT_TRUE(TempFiles().empty());
}

TEST_F(FileJobs, DamagedArchiveIsNotPrinted)
{
    Bytes zip = Zip({{"job.prn", Pattern(30000, 2)}});
    // One byte in the middle is inverted and the length stays right, so reception succeeds and the
    // damage is found only when the archive is unpacked.
    zip[zip.size() / 2] ^= 0xFF;
    SendFile(zip, static_cast<DWORD>(zip.size()));
    m_transport->PeerCloses();
    EXPECT_TRUE(Files(m_out).empty());
    EXPECT_TRUE(TempFiles().empty());
}

TEST_F(FileJobs, FileAbove2GiBIsRejectedAtTheHeader)
{
    Accept();
    // 0x80000001 is one byte more than 2 GiB and does not fit a signed 32-bit length. The refusal
    // with ack 3 comes at the header, before a receive file exists.
    Deliver(prototest::CommandHeader(std::to_string(m_outId), 2, CMD_SEND_DRUCKDATA, 0x80000001u));
    EXPECT_EQ(Sent(), Bytes{3});
    EXPECT_EQ(Proto().GetState(), CProto::CMDERR);
    EXPECT_TRUE(TempFiles().empty());
}

TEST_F(FileJobs, CutFileLeavesNothingBehind)
{
    const Bytes zip = Zip({{"job.prn", Pattern(30000, 3)}});
    SendFile(Bytes(zip.begin(), zip.begin() + 100), static_cast<DWORD>(zip.size()));
    // The connection is destroyed without a close from the peer, so the cleanup of the receive
    // file has to work from destruction alone.
    m_transport.reset();
    EXPECT_TRUE(TempFiles().empty());
    EXPECT_TRUE(Files(m_out).empty());
    // Gives the fixture a connection again, as the member would otherwise stay empty until the
    // test is torn down.
    m_transport = std::make_unique<prototest::FakeTransport>(m_core->Context());
}

}  // namespace
}  // namespace jobtest
