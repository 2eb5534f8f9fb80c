/*
 * Tests CClientStreamVd, which answers request frames itself: Write collects bytes until a frame
 * is whole, a query is passed to the channel library's session information call, and the reply
 * waits in a queue for Read. Requests and expected replies are put together by small helpers here,
 * with length fields spelled out by hand, so the code under test is not checked against itself.
 * Other tests cover the length encoding, the growth of the input buffer, and the choice of
 * library, which is also compared with that of CClientStreamVc. Offered libraries are
 * process-wide, so the fixtures withdraw them at the end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/OutsideLibraries.h"
#include "platform/Session.h"
#include "tests/support/CaseName.h"
#include "tests/support/TestStateDir.h"
#include "tests/vcclient/VcTestSupport.h"
#include "vcclient/ClientStreamVc.h"
#include "vcclient/ClientStreamVd.h"

namespace {

using namespace Orvalis::VirtualChannel;
using Bytes = std::string;

// Low byte first, and bits above the sixteenth are dropped: 300 is 0x012C and becomes 2C 01.
Bytes U16(DWORD v) { return Bytes{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)}; }
// Low half first: 70000 is 0x00011170 and becomes 70 11 01 00.
Bytes U32(DWORD v) { return U16(v & 0xFFFF) + U16(v >> 16); }

// ---- the length field ------------------------------------------------------------------------------

struct LengthCase {
    const char* what;
    DWORD value;
    Bytes encoded;
    friend void PrintTo(const LengthCase& c, std::ostream* os) { *os << c.what; }
};

class LengthField : public ::testing::TestWithParam<LengthCase> {};

TEST_P(LengthField, TakesOneThreeOrSevenBytes)
{
    const LengthCase& c = GetParam();
    // The longest encoding takes seven bytes: FF, FF FF and a u32. EncodeLength returns the
    // position after its last byte, so the difference from the start is the encoded size, which
    // EncodedLengthSize has to predict exactly.
    unsigned char place[8] = {};
    unsigned char* const end = EncodeLength(place, c.value);
    EXPECT_EQ(Bytes(reinterpret_cast<char*>(place), static_cast<std::size_t>(end - place)), c.encoded);
    EXPECT_EQ(EncodedLengthSize(c.value), c.encoded.size());
}

// FF in the first byte announces a u16, so 254 is the largest single byte value. FF FF in that u16
// announces a u32, so 65534 is the largest value in three bytes and 65535 already takes seven.
// Zero bytes are added through Bytes with a count, because a plain literal would end at the first
// one.
INSTANTIATE_TEST_SUITE_P(
    Frames, LengthField,
    ::testing::Values(LengthCase{"zero", 0, Bytes(1, '\0')}, LengthCase{"one", 1, "\x01"},
                      LengthCase{"127", 127, "\x7F"}, LengthCase{"128", 128, "\x80"},
                      LengthCase{"254, the last single byte", 254, "\xFE"},
                      LengthCase{"255 needs the escape", 255, "\xFF\xFF" + Bytes(1, '\0')},
                      LengthCase{"300", 300, "\xFF\x2C\x01"}, LengthCase{"65534", 65534, "\xFF\xFE\xFF"},
                      LengthCase{"65535 needs the long escape", 65535, "\xFF\xFF\xFF\xFF\xFF" + Bytes(2, '\0')},
                      LengthCase{"65536", 65536, "\xFF\xFF\xFF" + U32(65536)},
                      LengthCase{"70000", 70000, Bytes("\xFF\xFF\xFF\x70\x11\x01\x00", 7)},
                      LengthCase{"the request bound", kMaximumRequestFrame, "\xFF\xFF\xFF" + U32(kMaximumRequestFrame)}),
    testsupport::CaseName());

TEST(FrameBytesMissing, CountsTowardsTheDeclaredTotalInEitherForm)
{
    const auto missing = [](const Bytes& held) {
        return FrameBytesMissing(reinterpret_cast<const unsigned char*>(held.data()), static_cast<DWORD>(held.size()));
    };
    // With nothing held, the answer is the two bytes of the short length, not a whole frame. Three
    // bytes held of a declared 8 leave 5. After FF FF the real total is unknown until six bytes
    // are there, so three held bytes also leave 3, and once the u32 says 12, six remain.
    EXPECT_EQ(missing(""), 2u);
    EXPECT_EQ(missing("\x08"), 1u);
    EXPECT_EQ(missing(U16(8) + "\x10"), 5u);
    EXPECT_EQ(missing(U16(8) + Bytes(6, 'x')), 0u);
    EXPECT_EQ(missing("\xFF\xFF\x0C"), 3u) << "the long form needs its u32 first";
    EXPECT_EQ(missing("\xFF\xFF" + U32(12)), 6u);
}

// ---- requests and replies over a stream with a channel library --------------------------------------

// A session query frame: version 1, no flags, type 1, payload 08 and the class.
Bytes Query(BYTE echo, BYTE infoClass) { return U16(8) + "\x10" + Bytes(1, static_cast<char>(echo)) + U16(1) + "\x08" + Bytes(1, static_cast<char>(infoClass)); }

// The information reply's frame for data of that length, built from the documented layout.
Bytes InformationReply(BYTE echo, const Bytes& lengthField, const Bytes& data)
{
    // The explicit 8 keeps the zero bytes inside the literal. The caller passes the length field
    // ready made, so a wrong encoder cannot also make the expected bytes wrong.
    const Bytes payload = Bytes("\x08\x00\x12\x00\x00\x00\x00\x1D", 8) + lengthField + data;
    const Bytes rest = "\x11" + Bytes(1, static_cast<char>(echo)) + U16(1) + payload;
    // The declared total counts its own length field: 2 + 1 + 1 + 2 header bytes in the short
    // form, 4 more in the long one. 0xFFFF marks the long form, so 0xFFFE is the largest short
    // total. The 14 byte client name gives a payload of 8 + 1 + 14 = 23 and a total of 29.
    if (payload.size() + 6 <= 0xFFFE) return U16(static_cast<DWORD>(payload.size() + 6)) + rest;
    return "\xFF\xFF" + U32(static_cast<DWORD>(payload.size() + 10)) + rest;
}

Bytes StatusReply(BYTE echo, const Bytes& requestHeader, DWORD status)
{
    // The request's header is repeated with its size in front, then comes the status. A six byte
    // header makes a payload of 2 + 6 + 5 = 13 and a total of 19.
    const Bytes payload = "\x0D" + Bytes(1, static_cast<char>(requestHeader.size())) + requestHeader + "\x0A" + U32(status);
    return U16(static_cast<DWORD>(payload.size() + 6)) + "\x14" + Bytes(1, static_cast<char>(echo)) + U16(0xFFFF) + payload;
}

// The name the fake library reports unless a test sets other data: six UTF-16 characters and a
// terminator, 14 bytes, hence the length field 0E in the expected replies. The count is needed
// because the literal contains zero bytes.
const Bytes kClientName("V\0C\0H\0O\0S\0T\0\0\0", 14);

class RequestStream : public testsupport::StateDirTest {
protected:
    // Members are built before this body runs, so `library` is ready although it is declared
    // further down. The stream looks for a library at its first Open, which leaves a test time to
    // change the offer.
    RequestStream() { platform::outside::OfferChannelLibrary(u"QVRDPW32.dll", library); }
    ~RequestStream() override
    {
        // Cleanup comes before the count, so any library buffer still held after it shows up as a
        // leak.
        stream.Cleanup();
        EXPECT_EQ(platform::outside::UnfreedBuffers(), 0) << "every answer freed";
        platform::outside::WithdrawAll();
    }

    // A test that edits `library` calls this before opening, to put the edited fake in place of
    // the one the constructor offered.
    void Reoffer() { platform::outside::OfferChannelLibrary(u"QVRDPW32.dll", library); }

    StreamHandle OpenOne()
    {
        StreamHandle handle = 0;
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot
        // stand in a function that returns one.
        EXPECT_EQ(stream.Open(&handle), 0u) << log.All();
        return handle;
    }
    DWORD Write(StreamHandle handle, const Bytes& bytes)
    {
        return stream.Write(handle, bytes.data(), static_cast<DWORD>(bytes.size()), 0);
    }
    // Everything queued, read in pieces of `piece` bytes.
    Bytes ReadAll(StreamHandle handle, DWORD piece = 4096)
    {
        Bytes all;
        std::vector<char> buffer(piece);
        for (;;) {
            DWORD count = 0;
            const DWORD rc = stream.Read(handle, buffer.data(), piece, &count, 100);
            // An empty read and an error both end the loop, and the code is dropped. That lets a
            // test collect the replies of an ended connection, but one that cares about the code
            // has to call Read itself.
            if (rc != 0 || count == 0) return all;
            all.append(buffer.data(), count);
        }
    }

    vctest::Capture log{0xF, false};
    platform::outside::ChannelLibraryFake library;
    CClientStreamVd stream{nullptr};
};

struct ReplyCase {
    const char* what;
    Bytes request;
    Bytes reply;
    friend void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.what; }
};

class RequestReply : public RequestStream, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(RequestReply, AnswersWithTheDocumentedFrame)
{
    const StreamHandle handle = OpenOne();
    ASSERT_EQ(Write(handle, GetParam().request), 0u) << log.All();
    EXPECT_EQ(ReadAll(handle), GetParam().reply);
}

// The headers stand apart from their payloads because a status reply repeats the header alone.
// Each of these three changes one field of a valid query: the version, the flags or the type.
const Bytes kShortHeaderV2 = U16(8) + "\x20\x07" + U16(1);
const Bytes kShortHeaderFlags = U16(8) + "\x13\x07" + U16(1);
const Bytes kShortHeaderType2 = U16(8) + "\x10\x07" + U16(2);
// Ten header bytes (FF FF, the u32, version and flags, echo, type) and two of payload give the
// declared 12.
const Bytes kLongQueryHeader = "\xFF\xFF" + U32(12) + "\x10\x05" + U16(1);

// The status tells which check failed: 2 for the version, 4 for the flags, 1 for the type, 5 for a
// payload that is too short or has the wrong tag. The last reply is written out in full, and its
// total is 6 + 2 + 10 + 1 + 4 = 23.
INSTANTIATE_TEST_SUITE_P(
    Vd, RequestReply,
    ::testing::Values(
        ReplyCase{"client name", Query(7, 10), InformationReply(7, "\x0E", kClientName)},
        ReplyCase{"long form query", kLongQueryHeader + "\x08\x0A", InformationReply(5, "\x0E", kClientName)},
        ReplyCase{"version 2", kShortHeaderV2 + "\x08\x0A", StatusReply(7, kShortHeaderV2, 2)},
        ReplyCase{"flags set", kShortHeaderFlags + "\x08\x0A", StatusReply(7, kShortHeaderFlags, 4)},
        ReplyCase{"unknown type", kShortHeaderType2 + "\x08\x0A", StatusReply(7, kShortHeaderType2, 1)},
        ReplyCase{"payload of one byte", U16(7) + "\x10\x07" + U16(1) + "\x08", StatusReply(7, U16(7) + "\x10\x07" + U16(1), 5)},
        ReplyCase{"payload without its tag", U16(8) + "\x10\x07" + U16(1) + "\x09\x0A", StatusReply(7, U16(8) + "\x10\x07" + U16(1), 5)},
        ReplyCase{"long form status repeats ten header bytes", "\xFF\xFF" + U32(12) + "\x20\x05" + U16(1) + "\x08\x0A",
                  U16(23) + "\x14\x05" + U16(0xFFFF) + "\x0D\x0A" + "\xFF\xFF" + U32(12) + "\x20\x05" + U16(1) + "\x0A" + U32(2)}),
    testsupport::CaseName());

TEST_F(RequestStream, AFailedQueryGivesTheLibrarysError)
{
    library.queryError = 1234;
    Reoffer();
    const StreamHandle handle = OpenOne();
    ASSERT_EQ(Write(handle, Query(3, 10)), 0u);
    // A library error does not fail the Write. It travels in a reply of the query's own type, not
    // in a status frame: 6 header bytes, 3 fixed bytes and the u32 code make 13.
    EXPECT_EQ(ReadAll(handle), U16(13) + "\x11\x03" + U16(1) + "\x08\x02\x12" + U32(1234));
}

TEST_F(RequestStream, ALibraryWithoutSessionInformationAnswersEveryQueryWithError1)
{
    // Such a library is still accepted, since Open succeeds. The lack shows when a query arrives,
    // as error 1 in the reply.
    library.withSessionInformation = false;
    Reoffer();
    const StreamHandle handle = OpenOne();
    ASSERT_EQ(Write(handle, Query(3, 10)), 0u);
    EXPECT_EQ(ReadAll(handle), U16(13) + "\x11\x03" + U16(1) + "\x08\x02\x12" + U32(1));
}

struct InformationCase {
    const char* what;
    std::size_t length;
    Bytes lengthField;
    friend void PrintTo(const InformationCase& c, std::ostream* os) { *os << c.what; }
};

class InformationLength : public RequestStream, public ::testing::WithParamInterface<InformationCase> {};

TEST_P(InformationLength, ChoosesTheFrameFormAndReadsOutInPieces)
{
    const InformationCase& c = GetParam();
    Bytes data(c.length, '\0');
    // 13 is odd, so the values repeat only after 256 bytes. Pieces of 1000 bytes do not line up
    // with that, so a lost or swapped piece changes the content.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + 1);
    library.information = data;
    Reoffer();
    const StreamHandle handle = OpenOne();
    ASSERT_EQ(Write(handle, Query(9, 4)), 0u);
    const Bytes expected = InformationReply(9, c.lengthField, data);
    // Small pieces make Read resume inside one reply: the 65535 byte case is a frame of 65560
    // bytes and takes 66 reads.
    const Bytes got = ReadAll(handle, 1000);
    ASSERT_EQ(got.size(), expected.size());
    // Compared as a bool, since a failing EXPECT_EQ would print both buffers; the first twelve
    // bytes are enough to see a wrong header.
    EXPECT_TRUE(got == expected) << "first bytes " << ::testing::PrintToString(got.substr(0, 12));
}

// With 65535 bytes of data the payload is 8 + 7 + 65535, beyond the short form, so the frame's own
// length turns long as well. In the bound case the reply is larger than kMaximumRequestFrame,
// which limits requests and not replies.
INSTANTIATE_TEST_SUITE_P(
    Vd, InformationLength,
    ::testing::Values(InformationCase{"empty", 0, Bytes(1, '\0')}, InformationCase{"one", 1, "\x01"},
                      InformationCase{"127", 127, "\x7F"}, InformationCase{"128", 128, "\x80"},
                      InformationCase{"65535, long frame", 65535, "\xFF\xFF\xFF\xFF\xFF" + Bytes(2, '\0')},
                      InformationCase{"65536", 65536, "\xFF\xFF\xFF" + U32(65536)},
                      InformationCase{"the bound", kMaximumRequestFrame, "\xFF\xFF\xFF" + U32(kMaximumRequestFrame)}),
    testsupport::CaseName());

TEST_F(RequestStream, AFrameCutAtAnyByteIsAnsweredOnceItIsWhole)
{
    for (const Bytes& request : {Query(1, 10), kLongQueryHeader + "\x08\x0A"}) {
        const StreamHandle handle = OpenOne();
        // The echo byte follows the length field and the version byte: index 3 in the 8 byte short
        // query, index 7 in the 12 byte long one.
        const BYTE echo = static_cast<BYTE>(request[request.size() == 8 ? 3 : 7]);
        // Runs from 1 to size - 1, so neither part is empty. All cuts share one connection, so a
        // byte left over from one round would spoil the next.
        for (std::size_t cut = 1; cut < request.size(); ++cut) {
            SCOPED_TRACE(cut);
            ASSERT_EQ(Write(handle, request.substr(0, cut)), 0u);
            EXPECT_EQ(ReadAll(handle), "") << "nothing before the frame is whole";
            ASSERT_EQ(Write(handle, request.substr(cut)), 0u);
            EXPECT_EQ(ReadAll(handle), InformationReply(echo, "\x0E", kClientName));
        }
        EXPECT_EQ(stream.Close(handle), 0u);
    }
}

TEST_F(RequestStream, EveryFrameOfAWriteIsAnsweredInOrder)
{
    const StreamHandle handle = OpenOne();
    const Bytes next = Query(3, 10);
    // Two whole frames and the first five bytes of a third in a single write. The two are answered
    // at once, and the fragment has to stay in the input until its last three bytes arrive.
    ASSERT_EQ(Write(handle, Query(1, 10) + Query(2, 10) + next.substr(0, 5)), 0u);
    // Each reply has 29 bytes, which 7 does not divide, so one of the reads spans the end of the
    // first reply and the start of the second.
    EXPECT_EQ(ReadAll(handle, 7), InformationReply(1, "\x0E", kClientName) + InformationReply(2, "\x0E", kClientName));
    ASSERT_EQ(Write(handle, next.substr(5)), 0u);
    EXPECT_EQ(ReadAll(handle), InformationReply(3, "\x0E", kClientName));
}

struct DeclaredCase {
    const char* what;
    Bytes header;        // the frame's first bytes, up to its declared total
    DWORD total;         // how many bytes the test writes in all
    bool accepted;
    friend void PrintTo(const DeclaredCase& c, std::ostream* os) { *os << c.what; }
};

class DeclaredLength : public RequestStream, public ::testing::WithParamInterface<DeclaredCase> {};

TEST_P(DeclaredLength, OutsideTheHeaderAndTheBoundEndsTheConnection)
{
    const DeclaredCase& c = GetParam();
    const StreamHandle handle = OpenOne();
    ASSERT_EQ(Write(handle, Query(1, 10)), 0u);  // answered before the bad frame
    Bytes frame = c.header;
    // Fills the frame up to the number of bytes to send. For the refused lengths above the bound
    // this is far less than they declare, so the refusal must come from the length field alone,
    // without waiting for the rest.
    frame.resize(c.total, '\x08');
    const DWORD rc = Write(handle, frame);
    if (c.accepted) {
        EXPECT_EQ(rc, 0u) << log.All();
        // Only the presence of a reply matters here. A frame with nothing but a header is well
        // formed as far as its length goes, so it must not end the connection.
        EXPECT_NE(ReadAll(handle), "");
        EXPECT_EQ(Write(handle, Query(2, 10)), 0u) << "the connection goes on";
        return;
    }
    // A bad length leaves no way to find the next frame, so the connection takes no more input,
    // not even a valid query. Replies queued earlier are still delivered, and Read reports
    // kConnectionEnded after the last of them.
    EXPECT_EQ(rc, static_cast<DWORD>(ERROR_INVALID_DATA));
    EXPECT_TRUE(log.Has("Request frame with a declared length of ")) << log.All();
    EXPECT_EQ(Write(handle, Query(2, 10)), static_cast<DWORD>(ERROR_INVALID_DATA)) << "nothing more is taken";
    EXPECT_EQ(ReadAll(handle), InformationReply(1, "\x0E", kClientName)) << "the replies before it still go out";
    char buffer[8];
    // A non-zero start shows that the failing Read resets the count.
    DWORD count = 9;
    EXPECT_EQ(stream.Read(handle, buffer, sizeof(buffer), &count, 100), kConnectionEnded);
    EXPECT_EQ(count, 0u);
}

// The least a frame may declare is its own header: 6 bytes in the short form, 10 in the long one.
// Each limit is tested on both sides, and so is kMaximumRequestFrame.
INSTANTIATE_TEST_SUITE_P(
    Vd, DeclaredLength,
    ::testing::Values(DeclaredCase{"zero", U16(0), 2, false}, DeclaredCase{"one", U16(1), 2, false},
                      DeclaredCase{"five, below the short header", U16(5), 5, false},
                      DeclaredCase{"six, only a header", U16(6) + "\x10\x00" + U16(1), 6, true},
                      DeclaredCase{"long form of nine", "\xFF\xFF" + U32(9), 9, false},
                      DeclaredCase{"long form of ten", "\xFF\xFF" + U32(10) + "\x10\x00" + U16(1), 10, true},
                      DeclaredCase{"the bound", "\xFF\xFF" + U32(kMaximumRequestFrame) + "\x10\x00" + U16(1) + "\x08\x0A",
                                   kMaximumRequestFrame, true},
                      DeclaredCase{"above the bound", "\xFF\xFF" + U32(kMaximumRequestFrame + 1), 64, false},
                      DeclaredCase{"the largest u32", "\xFF\xFF" + U32(0xFFFFFFFF), 6, false}),
    testsupport::CaseName());

struct GrowthCase {
    const char* what;
    DWORD written;
    DWORD capacity;
    friend void PrintTo(const GrowthCase& c, std::ostream* os) { *os << c.what; }
};

class InputGrowth : public ::testing::TestWithParam<GrowthCase> {};

TEST_P(InputGrowth, StepsBy4096WithSlack)
{
    // An empty pointer is enough, because the frame declares 20000 bytes and is never completed,
    // so no library is asked and everything written stays in the input.
    Orvalis::System::Types::CClassPtr<Orvalis::Glydex::CVirtualChannelDll> none;
    CClientStreamVd::Connection connection(none);
    Bytes bytes = U16(20000) + "\x10\x00" + U16(1);
    bytes.resize(GetParam().written, 'x');
    ASSERT_EQ(connection.PutData(bytes.data(), static_cast<DWORD>(bytes.size())), 0u);
    EXPECT_EQ(connection.GetInputLength(), GetParam().written);
    EXPECT_EQ(connection.GetInputCapacity(), GetParam().capacity);
}

// In these cases the capacity is the length rounded up to a multiple of 4096, plus another 4096:
// 4096 bytes give 8192, and one more byte gives 12288.
INSTANTIATE_TEST_SUITE_P(Vd, InputGrowth,
                         ::testing::Values(GrowthCase{"100 bytes", 100, 8192}, GrowthCase{"4096 bytes", 4096, 8192},
                                           GrowthCase{"4097 bytes", 4097, 12288}),
                         testsupport::CaseName());

TEST(RequestConnection, WithoutALibraryEveryQueryFailsWith50)
{
    Orvalis::System::Types::CClassPtr<Orvalis::Glydex::CVirtualChannelDll> none;
    CClientStreamVd::Connection connection(none);
    const Bytes request = Query(4, 10);
    // PutData succeeds even without a library. The frame is taken out of the input and answered
    // with code 50 in an ordinary reply, so the client is not left waiting.
    ASSERT_EQ(connection.PutData(request.data(), static_cast<DWORD>(request.size())), 0u);
    EXPECT_EQ(connection.GetInputLength(), 0u) << "a handled frame leaves the input";
    char buffer[32];
    DWORD count = 0;
    connection.GetData(buffer, sizeof(buffer), &count);
    EXPECT_EQ(Bytes(buffer, count), U16(13) + "\x11\x04" + U16(1) + "\x08\x02\x12" + U32(50));
}

// ---- choosing the channel library --------------------------------------------------------------------

TEST_F(RequestStream, WithoutAnyLibraryOpenFailsWith2AndTriesAgainNextTime)
{
    // Takes back the offer the fixture's constructor made. The failed Open is not remembered, so
    // the next one finds the library again.
    platform::outside::WithdrawAll();
    StreamHandle handle = 0;
    EXPECT_EQ(stream.Open(&handle), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(handle, 0u);
    Reoffer();
    EXPECT_EQ(stream.Open(&handle), 0u) << log.All();
}

TEST_F(RequestStream, AFailingProbeFallsBackToALibraryThatKnowsTheClientProtocol)
{
    library.openError = 5;
    Reoffer();
    platform::outside::ClearCalls();
    // The fallback asks the library for the client protocol of the current session. Session 2
    // makes the recorded argument tell apart from the usual 1, which is put back afterwards
    // because the setting is process-wide.
    platform::SetCurrentSessionId(2);
    OpenOne();
    platform::SetCurrentSessionId(1);
    EXPECT_TRUE(log.Has("VirtualChannelOpen on QVRDPW32.dll failed with error 5")) << log.All();
    EXPECT_TRUE(stream.IsInitialised());
    const std::vector<std::string> calls = platform::outside::Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "VirtualChannelQuerySessionInformation QVRDPW32.dll 2 16"),
              calls.end())
        << "the session comes from the token: " << ::testing::PrintToString(calls);
}

TEST_F(RequestStream, AClientProtocolOfZeroIsNoSession)
{
    library.openError = 5;
    // The query itself succeeds here, but a protocol of zero counts as no answer, so the fallback
    // refuses the library too and no candidate is left.
    library.clientProtocol = 0;
    Reoffer();
    StreamHandle handle = 0;
    EXPECT_EQ(stream.Open(&handle), static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << log.All();
}

TEST_F(RequestStream, ALibraryOfAnotherVersionIsPassedOver)
{
    // An accepted version for QVICAW32.dll but not for this name. The version check comes first,
    // so the client protocol fallback does not rescue the library.
    library.version = 0x3004;
    Reoffer();
    StreamHandle handle = 0;
    EXPECT_EQ(stream.Open(&handle), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(log.Has("Module Version of QVRDPW32.dll is 12292")) << log.All();
    EXPECT_TRUE(log.Has("This channel version is not supported"));
}

TEST_F(RequestStream, ALibraryThatCannotFreeItsAnswersIsRefusedAtLoad)
{
    // Every answer is a buffer that has to go back to the library, so this entry point is required
    // at load, whereas missing session information is tolerated.
    library.missingEntryPoint = "VirtualChannelFreeMemory";
    Reoffer();
    StreamHandle handle = 0;
    EXPECT_EQ(stream.Open(&handle), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(log.Has("Function entry point 'VirtualChannelFreeMemory' not found")) << log.All();
}

TEST_F(RequestStream, CleanupEndsEveryConnectionAndUnloadsTheLibrary)
{
    const StreamHandle first = OpenOne();
    const StreamHandle second = OpenOne();
    ASSERT_EQ(Write(first, Query(1, 10)), 0u);
    // Declares 30 bytes but sends three, so Cleanup meets a connection with an unfinished frame in
    // its input.
    ASSERT_EQ(Write(second, U16(30) + "\x10"), 0u);
    EXPECT_EQ(stream.Close(first), 0u);
    char buffer[4];
    DWORD count = 0;
    // A closed handle is unknown to the stream, even though its reply was never read. Closing
    // handle 0 does nothing and succeeds, and after Cleanup the second handle is as unknown as the
    // first.
    EXPECT_EQ(stream.Read(first, buffer, sizeof(buffer), &count, 0), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(stream.Close(0), 0u);
    EXPECT_EQ(stream.Cleanup(), 0u);
    EXPECT_FALSE(stream.IsInitialised());
    EXPECT_EQ(platform::modules::FindLoadedModule(u"QVRDPW32.dll"), nullptr);
    EXPECT_EQ(stream.Write(second, "x", 1, 0), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}


// ---- which library each nested-session stream accepts -------------------------------------------------

struct Offered {
    const char16_t* name;
    DWORD version;
    DWORD openError;  // the probe open of the print channel fails with it
};

// Holds two expected libraries because the streams choose separately: a library whose trial open
// fails is lost to the print channel but can still serve queries.
struct ProbeCase {
    const char* what;
    std::vector<Offered> offered;
    const char* channelLibrary;  // the print channel's library; "" for none
    const char* requestLibrary;  // the one that answers the queries; "" for none
    friend void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.what; }
};

class NestedSessionProbe : public testsupport::StateDirTest, public ::testing::WithParamInterface<ProbeCase> {
protected:
    ~NestedSessionProbe() override { platform::outside::WithdrawAll(); }
    vctest::Capture log{0xF, false};
};

// The library named in the calls that follow the streams' initialisation; "" when none follows.
std::string LibraryOfLastCall(const std::string& prefix)
{
    const std::vector<std::string> calls = platform::outside::Calls();
    // rfind with position 0 matches only at the start. The prefix has to end in a space:
    // "VirtualChannelOpen QVRDPW32.dll VEVEZER" without its prefix, cut at the next space, leaves
    // "QVRDPW32.dll".
    if (calls.empty() || calls.back().rfind(prefix, 0) != 0) return "";
    const std::string rest = calls.back().substr(prefix.size());
    return rest.substr(0, rest.find(' '));
}

TEST_P(NestedSessionProbe, TriesTheLibrariesInOrder)
{
    const ProbeCase& c = GetParam();
    // The order of the offers has no influence. One case offers QVRDPW32.dll first and still
    // expects qvpcoipw32.dll, because the order of trial belongs to the streams.
    for (const Offered& o : c.offered) {
        platform::outside::ChannelLibraryFake fake;
        fake.version = o.version;
        fake.openError = o.openError;
        platform::outside::OfferChannelLibrary(o.name, fake);
    }
    CClientStreamVc channel(nullptr);
    StreamHandle handle = 0;
    const DWORD opened = channel.Open(&handle);
    const std::string expectedChannel = c.channelLibrary;
    if (expectedChannel.empty()) {
        EXPECT_EQ(opened, kRouteNotAvailable) << log.All();
    } else {
        ASSERT_EQ(opened, 0u) << log.All();
        EXPECT_EQ(LibraryOfLastCall("VirtualChannelOpen "), expectedChannel);
        channel.Close(handle);
    }
    // Releases the first stream's library, so the second stream makes its own choice from the
    // start.
    channel.Cleanup();

    CClientStreamVd requests(nullptr);
    const DWORD answered = requests.Open(&handle);
    const std::string expectedRequests = c.requestLibrary;
    if (expectedRequests.empty()) {
        EXPECT_EQ(answered, static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << log.All();
        return;
    }
    ASSERT_EQ(answered, 0u) << log.All();
    // The query makes the chosen library show itself, since the last recorded call then names the
    // library that answered.
    const Bytes query = Query(1, 10);
    ASSERT_EQ(requests.Write(handle, query.data(), static_cast<DWORD>(query.size()), 0), 0u);
    EXPECT_EQ(LibraryOfLastCall("VirtualChannelQuerySessionInformation "), expectedRequests);
    requests.Cleanup();
}

// In the last case both trial opens fail with 1236. The print channel ends without a library,
// while the request stream goes back to the first one that reports a client protocol,
// qvpcoipw32.dll.
INSTANTIATE_TEST_SUITE_P(
    Probe, NestedSessionProbe,
    ::testing::Values(
        ProbeCase{"none offered", {}, "", ""},
        ProbeCase{"only RDP", {{u"QVRDPW32.dll", 0x3002, 0}}, "QVRDPW32.dll", "QVRDPW32.dll"},
        ProbeCase{"PCoIP comes first", {{u"QVRDPW32.dll", 0x3002, 0}, {u"qvpcoipw32.dll", 0x3002, 0}}, "qvpcoipw32.dll",
                  "qvpcoipw32.dll"},
        ProbeCase{"PCoIP of the ICA version", {{u"qvpcoipw32.dll", 0x3004, 0}, {u"QVICAW32.dll", 0x3004, 0}},
                  "QVICAW32.dll", "QVICAW32.dll"},
        ProbeCase{"ICA of the RDP version", {{u"QVICAW32.dll", 0x3002, 0}}, "", ""},
        ProbeCase{"a failed probe passes to the next", {{u"qvpcoipw32.dll", 0x3002, 1236}, {u"QVRDPW32.dll", 0x3002, 0}},
                  "QVRDPW32.dll", "QVRDPW32.dll"},
        ProbeCase{"every probe fails: requests take the first that knows the protocol",
                  {{u"qvpcoipw32.dll", 0x3002, 1236}, {u"QVRDPW32.dll", 0x3002, 1236}}, "", "qvpcoipw32.dll"}),
    testsupport::CaseName());

}  // namespace
