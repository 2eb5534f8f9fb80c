// The bounded writer between a print job's writes and the print system's connection: every byte
// reaches the sink once and in order, a sink failure ends the stream and is reported to the producer,
// a stop interrupts a blocked sink, and a slow sink never lets the buffer grow past its size.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <vector>

#include "platform/Error.h"
#include "platform/linux/BoundedWriter.h"
#include "tests/support/CaseName.h"

using platform::spooler::detail::BoundedWriter;

namespace {

std::vector<BYTE> Data(std::size_t size)
{
    std::vector<BYTE> data(size);
    std::mt19937 random(static_cast<unsigned>(size));
    for (BYTE& b : data) b = static_cast<BYTE>(random());
    return data;
}

// What the sink was given, and a failure it returns at a chosen call.
struct Received {
    std::mutex lock;
    std::vector<BYTE> bytes;
    int calls = 0;
    int failAt = 0;  // 1-based; 0 never
    std::size_t largest = 0;
    std::atomic<std::size_t> consumed{0};

    BoundedWriter::Sink Sink()
    {
        return [this](const BYTE* data, std::size_t size) -> DWORD {
            std::lock_guard<std::mutex> guard(lock);
            ++calls;
            if (calls == failAt) return ERROR_NOT_READY;
            bytes.insert(bytes.end(), data, data + size);
            largest = std::max(largest, size);
            consumed += size;
            return ERROR_SUCCESS;
        };
    }
};

struct StreamCase {
    const char* what;
    std::size_t capacity;
    std::size_t piece;
    std::size_t packet;
    std::size_t total;
};

class BoundedWriterStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(BoundedWriterStream, DrainPassesEveryByteOnceInOrder)
{
    const StreamCase& c = GetParam();
    const std::vector<BYTE> data = Data(c.total);
    Received received;
    BoundedWriter writer(received.Sink(), nullptr, c.capacity, c.piece);
    for (std::size_t at = 0; at < data.size(); at += c.packet) {
        ASSERT_EQ(writer.Write(data.data() + at, std::min(c.packet, data.size() - at)), ERROR_SUCCESS);
    }
    ASSERT_EQ(writer.Drain(), ERROR_SUCCESS);
    EXPECT_TRUE(received.bytes == data);
    EXPECT_LE(received.largest, c.piece);
    EXPECT_LE(writer.PeakBuffered(), c.capacity);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, BoundedWriterStream,
    ::testing::Values(StreamCase{"packets that wrap the ring unevenly", 4096, 1000, 777, 100000},
                      StreamCase{"a piece larger than the buffer", 65536, 1 << 20, 65536, 1 << 20},
                      StreamCase{"one write larger than the buffer", 1000, 300, 50000, 50000},
                      StreamCase{"single bytes", 7, 3, 1, 500},
                      StreamCase{"nothing written", 4096, 1024, 1, 0}),
    testsupport::CaseName());

struct FailureCase {
    const char* what;
    int failAt;                // the sink call that fails
    std::size_t packet;        // bytes per Write
    std::size_t total;         // bytes offered
    bool seenByWrite;          // whether a Write must report it (else Drain may be the first)
};

class BoundedWriterFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(BoundedWriterFailure, EndsTheStreamAndIsReportedToTheProducer)
{
    const FailureCase& c = GetParam();
    constexpr std::size_t kCapacity = 4096;
    constexpr std::size_t kPiece = 1024;
    const std::vector<BYTE> data = Data(c.total);
    Received received;
    received.failAt = c.failAt;
    BoundedWriter writer(received.Sink(), nullptr, kCapacity, kPiece);
    std::vector<DWORD> results;
    for (std::size_t at = 0; at < data.size(); at += c.packet) {
        results.push_back(writer.Write(data.data() + at, std::min(c.packet, data.size() - at)));
    }
    const auto firstFailure = std::find_if(results.begin(), results.end(), [](DWORD rc) { return rc != ERROR_SUCCESS; });
    if (c.seenByWrite) {
        ASSERT_NE(firstFailure, results.end()) << "no write reported the sink's failure";
    }
    results.push_back(writer.Drain());
    results.push_back(writer.Write(data.data(), 1));
    const auto first = std::find_if(results.begin(), results.end(), [](DWORD rc) { return rc != ERROR_SUCCESS; });
    ASSERT_NE(first, results.end());
    EXPECT_EQ(*first, static_cast<DWORD>(ERROR_NOT_READY));
    EXPECT_TRUE(std::all_of(first, results.end(), [](DWORD rc) { return rc != ERROR_SUCCESS; }))
        << "a write was taken after the failure was reported";
    std::lock_guard<std::mutex> guard(received.lock);
    EXPECT_EQ(received.calls, c.failAt) << "the sink was called after it failed";
    ASSERT_LE(received.bytes.size(), data.size());
    EXPECT_TRUE(std::equal(received.bytes.begin(), received.bytes.end(), data.begin()));
}

INSTANTIATE_TEST_SUITE_P(
    Calls, BoundedWriterFailure,
    ::testing::Values(FailureCase{"first piece, one write of three buffers", 1, 3 * 4096, 3 * 4096, true},
                      FailureCase{"a middle piece, many small writes", 5, 100, 64 * 1024, true},
                      FailureCase{"the last piece, seen at the end", 2, 2048, 2048, false}),
    testsupport::CaseName());

// A sink that takes its time: the producer waits instead of the buffer growing.
TEST(BoundedWriter, SlowSinkKeepsTheBufferBounded)
{
    constexpr std::size_t kCapacity = 8192;
    constexpr std::size_t kPacket = 3000;
    const std::vector<BYTE> data = Data(64 * kCapacity);
    Received received;
    BoundedWriter writer(
        [&](const BYTE* p, std::size_t n) {
            std::this_thread::yield();
            return received.Sink()(p, n);
        },
        nullptr, kCapacity, 512);
    std::size_t written = 0;
    for (std::size_t at = 0; at < data.size(); at += kPacket) {
        const std::size_t n = std::min(kPacket, data.size() - at);
        ASSERT_EQ(writer.Write(data.data() + at, n), ERROR_SUCCESS);
        written += n;
        ASSERT_LE(written - received.consumed.load(), kCapacity) << "more than the buffer's size is held";
    }
    ASSERT_EQ(writer.Drain(), ERROR_SUCCESS);
    EXPECT_LE(writer.PeakBuffered(), kCapacity);
    EXPECT_TRUE(received.bytes == data);
}

// A sink that blocks in its first call (a server that reads no more) until interrupted, then returns
// `result`.
struct BlockedSink {
    explicit BlockedSink(DWORD result) : result(result) {}

    BoundedWriter::Sink Sink()
    {
        return [this](const BYTE*, std::size_t) -> DWORD {
            std::unique_lock<std::mutex> guard(lock);
            ++calls;
            inSink = true;
            changed.notify_all();
            changed.wait(guard, [&] { return interrupted; });
            return result;
        };
    }
    std::function<void()> Interrupt()
    {
        return [this] {
            std::lock_guard<std::mutex> guard(lock);
            interrupted = true;
            changed.notify_all();
        };
    }
    void AwaitCall()
    {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return inSink; });
    }

    const DWORD result;
    std::mutex lock;
    std::condition_variable changed;
    bool inSink = false;
    bool interrupted = false;
    int calls = 0;
};

// Room is what a write takes while the sink takes nothing: a write of that much returns with the
// sink still blocked, and then there is none; a stopped stream has none.
TEST(BoundedWriter, RoomIsWhatAWriteTakesWithoutWaiting)
{
    BlockedSink sink(ERROR_SUCCESS);
    BoundedWriter writer(sink.Sink(), sink.Interrupt(), 4096, 1024);
    EXPECT_EQ(writer.Room(), 4096u);
    const std::vector<BYTE> data = Data(4096);
    ASSERT_EQ(writer.Write(data.data(), 3000), ERROR_SUCCESS);
    sink.AwaitCall();
    // The piece the sink holds still counts as buffered.
    ASSERT_EQ(writer.Room(), 1096u);
    ASSERT_EQ(writer.Write(data.data() + 3000, writer.Room()), ERROR_SUCCESS);
    EXPECT_EQ(writer.Room(), 0u);
    writer.Stop();
    EXPECT_EQ(writer.Room(), 0u);
}

// A sink blocked in a call (a server that reads no more) returns once interrupted; Stop waits for it,
// drops the rest, and every later call reports the stream cancelled.
TEST(BoundedWriter, StopInterruptsABlockedSinkAndDropsTheRest)
{
    BlockedSink sink(ERROR_GEN_FAILURE);
    BoundedWriter writer(sink.Sink(), sink.Interrupt(), 4096, 1024);
    const std::vector<BYTE> data = Data(3000);
    ASSERT_EQ(writer.Write(data.data(), data.size()), ERROR_SUCCESS);
    sink.AwaitCall();
    writer.Stop();
    EXPECT_TRUE(sink.interrupted);
    EXPECT_EQ(writer.Write(data.data(), data.size()), static_cast<DWORD>(ERROR_PRINT_CANCELLED));
    EXPECT_EQ(writer.Drain(), static_cast<DWORD>(ERROR_PRINT_CANCELLED));
    EXPECT_EQ(sink.calls, 1) << "the sink was called after the stop";
}

}  // namespace
