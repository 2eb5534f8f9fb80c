// The one-shot packet inflate answers as zlib's uncompress does, for whole streams and for every
// kind of bad one, so the job path's failure traces stay as they were.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "printjobs/protocol/PacketInflate.h"
#include "tests/support/CaseName.h"

namespace {

std::vector<Bytef> Compressed(const std::string& text, const std::string& dictionary = {})
{
    z_stream z{};
    EXPECT_EQ(deflateInit(&z, 6), Z_OK);
    if (!dictionary.empty()) {
        EXPECT_EQ(deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dictionary.data()),
                                       static_cast<uInt>(dictionary.size())),
                  Z_OK);
    }
    std::vector<Bytef> out(deflateBound(&z, text.size()));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string Text(std::size_t size)
{
    std::string text;
    for (std::size_t i = 0; text.size() < size; ++i) text += std::to_string(i * 7919 % 1000) + " 0 0 re f\n";
    text.resize(size);
    return text;
}

struct InflateCase {
    const char* what;
    std::size_t plainSize;
    int room;          // the buffer's room against the plain size
    int cut;           // bytes taken off the stream's end
    int flipAt;        // a byte of the stream (from its end when negative) turned over, or 0
    bool dictionary;   // made with a preset dictionary
    int trailing;      // bytes of garbage after the stream
};

class PacketInflate : public ::testing::TestWithParam<InflateCase> {};

TEST_P(PacketInflate, AnswersAsUncompressDoes)
{
    const InflateCase& c = GetParam();
    const std::string plain = Text(c.plainSize);
    std::vector<Bytef> stream = Compressed(plain, c.dictionary ? "0 0 re f" : "");
    if (c.cut > 0) stream.resize(stream.size() - static_cast<std::size_t>(c.cut));
    if (c.flipAt != 0) stream[c.flipAt > 0 ? c.flipAt : stream.size() + c.flipAt] ^= 0xFF;
    stream.insert(stream.end(), static_cast<std::size_t>(c.trailing), Bytef{0x5A});
    const std::size_t room = static_cast<std::size_t>(static_cast<long>(plain.size()) + c.room);

    std::vector<Bytef> expected(room + 1), actual(room + 1);
    uLongf expectedSize = room, actualSize = room;
    const int expectedRc = uncompress(expected.data(), &expectedSize, stream.data(), static_cast<uLong>(stream.size()));
    const int actualRc = InflatePacket(actual.data(), &actualSize, stream.data(), static_cast<uLong>(stream.size()));
    EXPECT_EQ(actualRc, expectedRc);
    if (expectedRc == Z_OK) {
        ASSERT_EQ(actualSize, expectedSize);
        EXPECT_EQ(std::string(actual.begin(), actual.begin() + static_cast<long>(actualSize)), plain);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Packets, PacketInflate,
    ::testing::Values(InflateCase{"whole_packet", 65536, 0, 0, 0, false, 0},
                      InflateCase{"room_to_spare", 1000, 100, 0, 0, false, 0},
                      InflateCase{"empty_packet", 0, 0, 0, 0, false, 0},
                      InflateCase{"room_too_small", 4096, -1, 0, 0, false, 0},
                      InflateCase{"stream_cut_short", 4096, 0, 7, 0, false, 0},
                      InflateCase{"checksum_wrong", 4096, 0, 0, -1, false, 0},
                      InflateCase{"header_wrong", 4096, 0, 0, 1, false, 0},
                      InflateCase{"preset_dictionary", 4096, 0, 0, 0, true, 0},
                      InflateCase{"bytes_after_the_stream", 4096, 0, 0, 0, false, 16}),
    testsupport::CaseName());

}  // namespace
