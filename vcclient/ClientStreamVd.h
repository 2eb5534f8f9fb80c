// The request route of a nested session (channel 'ZURERAV'): the server sends small request frames
// and the driver answers them itself, through the maker's channel library, without forwarding
// anything. Each connection collects what is written to it, answers every complete frame with a
// reply frame in its queue, and reads hand the queued replies out in order.
//
// Frames, little-endian, in both directions: a short form (u16 total length up to 0xFFFE, a byte of
// version and flags, an echo byte, a u16 type, the payload) and a long form (u16 0xFFFF, u32 total,
// then the same). The total counts the header. A request whose declared total is below its header
// or above kMaximumRequestFrame cannot be framed any further: the connection ends (writes are refused,
// the replies queued before it still read out, then reads report the end).
#pragma once

#include <memory>

#include "platform/WinTypes.h"
#include "vcclient/Buffer.h"
#include "vcclient/ChannelLibrary.h"
#include "vcclient/ClientStream.h"
#include "vcclient/Synchronization.h"
#include "vcclient/Types.h"
#include "vcclient/VirtualChannelDll.h"

namespace Orvalis::VirtualChannel {

constexpr DWORD kShortFrameHeader = 6;
constexpr DWORD kLongFrameHeader = 10;
constexpr DWORD kLongFrameMarker = 0xFFFF;
constexpr DWORD kLargestShortFrame = 0xFFFE;
// The largest request accepted; it bounds the input a connection holds.
constexpr DWORD kMaximumRequestFrame = 1024 * 1024;
constexpr WORD kSessionQueryType = 1;
constexpr WORD kStatusReplyType = 0xFFFF;
// A read of an ended connection whose replies are all read.
constexpr DWORD kConnectionEnded = 38;  // ERROR_HANDLE_EOF

// Bytes still needed before the frame at `bytes` is complete; 0 when it is.
DWORD FrameBytesMissing(const unsigned char* bytes, DWORD held);
// Writes the length field of payloads (1, 3 or 7 bytes) and returns the place after it.
unsigned char* EncodeLength(unsigned char* place, DWORD value);
DWORD EncodedLengthSize(DWORD value);

class CClientStreamVd : public CClientStream, public System::Types::CClassPtr<Glydex::CVirtualChannelDll> {
public:
    // One connection: its holder shares the stream's channel library as it was at the open.
    class Connection : public System::Types::CClassPtr<Glydex::CVirtualChannelDll> {
    public:
        explicit Connection(const System::Types::CClassPtr<Glydex::CVirtualChannelDll>& stream);
        ~Connection() override;
        Connection(const Connection&) = delete;
        Connection& operator=(const Connection&) = delete;

        // Takes the bytes and answers every frame they complete. 0, 14 when memory ran out (what
        // was not taken is lost), 13 when a declared length ended the connection (also for every
        // write after that).
        DWORD PutData(const void* data, DWORD n);
        // Queues the answer to one complete, well-framed request; 14 when it cannot be allocated.
        DWORD ProcessFrame(const unsigned char* frame);
        // Appends a reply with room for the payload and writes its header; the payload's place, or
        // null when it cannot be allocated.
        unsigned char* QueueReply(DWORD payloadLength, WORD type, BYTE echo, BYTE flags);
        // Queued reply bytes, in order, up to `size`.
        void GetData(void* buffer, DWORD size, DWORD* count);

        bool HasEnded() const { return m_ended; }
        bool HasReplies() const { return m_head != nullptr; }
        DWORD GetInputLength() const { return m_inputLength; }
        DWORD GetInputCapacity() const { return m_inputCapacity; }

    private:
        struct Reply {
            std::unique_ptr<Reply> next;
            DWORD length = 0;    // the whole frame
            DWORD consumed = 0;  // bytes already read
            System::Types::CArrayPtr<unsigned char> frame;
        };

        // Room for `more` bytes behind the input; a failure leaves the input as it was.
        bool Reserve(DWORD more);
        // False (and the connection ended) when the declared total of the frame begun in the input
        // cannot be a request.
        bool CheckDeclaredLength();
        void QueueStatus(const unsigned char* frame, DWORD headerSize, BYTE echo, DWORD status, DWORD& result);

        System::Types::CArrayPtr<unsigned char> m_input;
        DWORD m_inputLength = 0;
        DWORD m_inputCapacity = 0;
        std::unique_ptr<Reply> m_head;
        Reply* m_tail = nullptr;
        bool m_ended = false;
    };

    explicit CClientStreamVd(HMODULE driverModule);
    ~CClientStreamVd() override;

    // Accepts the first channel library whose probe open of the print channel works, else the first
    // that knows the client's protocol; 2 when none does.
    DWORD Init(HMODULE driverModule) override;
    DWORD Open(StreamHandle* handle) override;
    DWORD Read(StreamHandle handle, void* buffer, DWORD size, DWORD* count, DWORD milliseconds) override;
    DWORD Write(StreamHandle handle, const void* data, DWORD length, DWORD milliseconds) override;
    DWORD Close(StreamHandle handle) override;
    DWORD Cleanup() override;
    bool SupportsMultipleSessions() override { return false; }

    bool GetCurrentUser();
    bool TryChannelDll(const CChannelLibraryChoice& choice, HMODULE driverModule, bool probe);
    bool IsInitialised() const { return m_initialised; }

private:
    Connection* Lookup(StreamHandle handle) const;
    // Whether the library reports a client protocol for this thread's session.
    bool KnowsClientProtocol(Glydex::CVirtualChannelDll& library);

    HMODULE m_module;
    bool m_initialised = false;
    System::Synchronization::CCriticalSection m_lock;
    System::Types::CWideBuffer m_user;
    // Owns the open connections. Their holders are chained with the stream's own only while the
    // stream keeps the library they were opened with.
    System::Types::CPointerList<Connection> m_connections;
};

}  // namespace Orvalis::VirtualChannel
