// Helpers of the driver's tests: registry values as an administrator would set them, and a client
// stream whose answers and calls a test controls.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/Registry.h"
#include "vcclient/ClientStream.h"

namespace vctest {

// Opens the key or creates it when it is missing, so a test need not prepare the path. The value
// is stored as its 4 raw bytes.
inline void SetDword(HKEY root, const char16_t* path, const char16_t* name, DWORD value)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value)),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

inline void SetText(HKEY root, const char16_t* path, const char16_t* name, const std::u16string& text)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), ERROR_SUCCESS);
    // The registry counts bytes and the terminator belongs to the text: "ab" is stored as (2 + 1)
    // * 2 = 6 bytes.
    ASSERT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>((text.size() + 1) * sizeof(char16_t))),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// What a fake stream was asked to do, kept beyond the stream's life.
struct StreamRecord {
    // The method's name followed by its numbers, separated by spaces, in the order of the calls.
    std::vector<std::string> calls;
    // The bytes of the accepted writes joined together; where one ended and the next began shows
    // only in calls.
    std::string written;
    int destroyed = 0;
};

// Answers Init and Open with set codes; reads hand out queued answers one per call (nothing queued:
// 232); handles count up from 1.
class FakeStream : public Orvalis::VirtualChannel::CClientStream {
public:
    // The code and the bytes are delivered together, so an answer can carry a failure as well as
    // data.
    struct ReadAnswer {
        DWORD code;
        std::string bytes;
    };

    // Keeps a reference, so the record has to outlive the stream; even the destructor writes to
    // it.
    explicit FakeStream(StreamRecord& record, DWORD initResult = 0) : m_record(record), m_initResult(initResult) {}
    ~FakeStream() override { ++m_record.destroyed; }

    DWORD Init(HMODULE) override
    {
        m_record.calls.push_back("init");
        return m_initResult;
    }
    DWORD Open(Orvalis::VirtualChannel::StreamHandle* handle) override
    {
        m_record.calls.push_back("open");
        // A failed open is still recorded, but it leaves the caller's handle alone and uses up no
        // number.
        if (openResult != 0) return openResult;
        *handle = ++m_nextHandle;
        return 0;
    }
    DWORD Read(Orvalis::VirtualChannel::StreamHandle handle, void* buffer, DWORD size, DWORD* count,
               DWORD milliseconds) override
    {
        m_record.calls.push_back("read " + std::to_string(handle) + " " + std::to_string(size) + " " +
                                 std::to_string(milliseconds));
        *count = 0;
        // The count is already 0 here, so a quiet read never leaves an old value with the caller.
        if (reads.empty()) return ERROR_NO_DATA;
        ReadAnswer answer = reads.front();
        reads.pop_front();
        // An answer longer than the buffer is cut and its rest is lost, since it has left the
        // queue: 10 bytes read with a size of 4 deliver 4.
        const std::size_t n = std::min<std::size_t>(answer.bytes.size(), size);
        std::copy(answer.bytes.begin(), answer.bytes.begin() + static_cast<long>(n), static_cast<char*>(buffer));
        *count = static_cast<DWORD>(n);
        return answer.code;
    }
    DWORD Write(Orvalis::VirtualChannel::StreamHandle handle, const void* data, DWORD length, DWORD) override
    {
        m_record.calls.push_back("write " + std::to_string(handle) + " " + std::to_string(length));
        // Handle 0 is never given out. Such a write shows in calls, but adds nothing to written.
        if (handle == 0) return ERROR_INVALID_PARAMETER;
        m_record.written.append(static_cast<const char*>(data), length);
        return 0;
    }
    DWORD Close(Orvalis::VirtualChannel::StreamHandle handle) override
    {
        m_record.calls.push_back("close " + std::to_string(handle));
        return 0;
    }
    DWORD Cleanup() override
    {
        m_record.calls.push_back("cleanup");
        return cleanupResult;
    }
    bool SupportsMultipleSessions() override { return false; }

    std::deque<ReadAnswer> reads;
    DWORD openResult = 0;
    DWORD cleanupResult = 0;

private:
    StreamRecord& m_record;
    DWORD m_initResult;
    // Raised before it is handed out, so the first handle is 1 and 0 stays free to mean "not
    // open".
    Orvalis::VirtualChannel::StreamHandle m_nextHandle = 0;
};

}  // namespace vctest
