/*
 * Turns each open handle into a local question-and-answer stream. Write passes bytes to
 * Connection::PutData, which cuts them into frames; ProcessFrame asks the channel library and
 * queues a reply, and Read drains the queue through GetData. A handle is the address of a
 * Connection and is looked up in m_connections before use. Connections have no lock of their own:
 * they rely on the stream's m_lock, which its open, read, write, close and cleanup calls hold
 * throughout.
 */
#include "vcclient/ClientStreamVd.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/Error.h"
#include "platform/Security.h"
#include "platform/System.h"
#include "vcclient/Logger.h"

namespace Orvalis::VirtualChannel {

namespace {

constexpr const char16_t* kFile = u"ClientStreamVd";
// Input buffers grow in multiples of this, so a frame arriving in small pieces does not cause an
// allocation for every piece.
constexpr DWORD kInputStep = 4096;
constexpr DWORD kCurrentSession = 0xFFFFFFFF;
constexpr DWORD kClientProtocolType = 16;
constexpr BYTE kSessionQueryTag = 8;
constexpr BYTE kReplyFlags = 1;
constexpr BYTE kStatusReplyFlags = 4;
constexpr BYTE kFrameVersion = 1;
// The fixed leads of the replies, sent as they stand.
constexpr unsigned char kInformationLead[8] = {0x08, 0x00, 0x12, 0x00, 0x00, 0x00, 0x00, 0x1D};
constexpr unsigned char kFailedLead[3] = {0x08, 0x02, 0x12};
constexpr unsigned char kStatusLead = 0x0D;
constexpr unsigned char kStatusTail = 0x0A;

// These codes travel as the last four bytes of a status reply. ProcessFrame tests version, flags,
// type and payload in that order, so a frame with several faults reports the first one.
constexpr DWORD kStatusVersion = 2;
constexpr DWORD kStatusFlagsSet = 4;
constexpr DWORD kStatusType = 1;
constexpr DWORD kStatusPayload = 5;

using Logging::kLogError;
using Logging::kLogInformation;
using System::Types::CArrayPtr;

// Assembling the value byte by byte works at unaligned addresses and does not depend on the byte
// order of the machine.
DWORD GetU16(const unsigned char* at) { return static_cast<DWORD>(at[0]) | (static_cast<DWORD>(at[1]) << 8); }
DWORD GetU32(const unsigned char* at) { return GetU16(at) | (GetU16(at + 2) << 16); }

// Returns the place after the field, so that writes can be chained.
unsigned char* PutU16(unsigned char* at, DWORD value)
{
    at[0] = static_cast<unsigned char>(value & 0xFF);
    at[1] = static_cast<unsigned char>((value >> 8) & 0xFF);
    return at + 2;
}

unsigned char* PutU32(unsigned char* at, DWORD value)
{
    PutU16(at, value & 0xFFFF);
    return PutU16(at + 2, value >> 16);
}

// The header size of the frame at `bytes`; it needs 2 bytes.
DWORD HeaderSize(const unsigned char* bytes) { return GetU16(bytes) == kLongFrameMarker ? kLongFrameHeader : kShortFrameHeader; }

using TokenHandle = System::Types::CWinHandle<HANDLE, CloseHandle>;

}  // namespace

// The answer comes in stages, because the total is not known until its field has arrived. With
// nothing held it is 2; a long frame then asks for 4 more to reach its u32 total, and after that
// for the rest. A short frame declaring 10 bytes with 2 held needs 8. A total below what is held
// also gives 0, so PutData has to run CheckDeclaredLength before it trusts a 0 as completion.
DWORD FrameBytesMissing(const unsigned char* bytes, DWORD held)
{
    if (held < 2) return 2 - held;
    DWORD total = GetU16(bytes);
    if (total == kLongFrameMarker) {
        if (held < 6) return 6 - held;
        total = GetU32(bytes + 2);
    }
    return total > held ? total - held : 0;
}

// Must agree with EncodeLength, since ProcessFrame sizes its reply with this before writing. 254
// takes 1 byte, 255 and 65534 take 3, and 65535 takes 7.
DWORD EncodedLengthSize(DWORD value) { return value < 0xFF ? 1 : (value < 0xFFFF ? 3 : 7); }

unsigned char* EncodeLength(unsigned char* place, DWORD value)
{
    // 0xFF and 0xFFFF announce a wider field, so those two values cannot be written in the
    // narrower one: 255 becomes FF FF 00, and 65535 becomes FF FF FF FF FF 00 00.
    if (value < 0xFF) {
        *place = static_cast<unsigned char>(value);
        return place + 1;
    }
    *place++ = 0xFF;
    if (value < 0xFFFF) return PutU16(place, value);
    place = PutU16(place, 0xFFFF);
    return PutU32(place, value);
}

// ---- a connection ---------------------------------------------------------------------------------

CClientStreamVd::Connection::Connection(const System::Types::CClassPtr<Glydex::CVirtualChannelDll>& stream)
{
    JoinBefore(stream);
}

CClientStreamVd::Connection::~Connection()
{
    // Replies are freed one by one: a long queue must not unwind through nested destructors.
    while (m_head) m_head = std::move(m_head->next);
}

bool CClientStreamVd::Connection::Reserve(DWORD more)
{
    // The input length never exceeds the capacity, so this subtraction cannot wrap, while adding
    // `more` to the length might.
    if (more <= m_inputCapacity - m_inputLength) return true;
    const DWORD needed = m_inputLength + more;
    // Rounds up to a full step and adds one spare step: 10 bytes needed give 8192, and 4097 give
    // 12288.
    const DWORD capacity = (needed + kInputStep - 1) / kInputStep * kInputStep + kInputStep;
    unsigned char* const grown = CArrayPtr<unsigned char>::Allocate(capacity);
    if (grown == nullptr) return false;
    // The held bytes are copied before Reset replaces the old buffer.
    if (m_inputLength > 0) std::memcpy(grown, m_input.Get(), m_inputLength);
    m_input.Reset(grown);
    m_inputCapacity = capacity;
    return true;
}

bool CClientStreamVd::Connection::CheckDeclaredLength()
{
    const unsigned char* const bytes = m_input.Get();
    // Too few bytes to judge the total yet; PutData calls again after the next piece.
    if (m_inputLength < 2) return true;
    DWORD total = GetU16(bytes);
    DWORD header = kShortFrameHeader;
    if (total == kLongFrameMarker) {
        if (m_inputLength < 6) return true;
        total = GetU32(bytes + 2);
        header = kLongFrameHeader;
    }
    // The lower bound keeps the payload length in ProcessFrame from wrapping below zero, and the
    // upper bound limits how far a declared total can make the input grow. A short frame declaring
    // 5 bytes fails, because its header alone takes 6.
    if (total >= header && total <= kMaximumRequestFrame) return true;
    ORV_VCLOG(kLogError, kFile, "Request frame with a declared length of ", total,
              " bytes refused; the request connection ends");
    // The start of a next frame can no longer be found, so the input is dropped for good. The
    // reply queue is left alone and can still be read.
    m_ended = true;
    m_input.Reset();
    m_inputLength = 0;
    m_inputCapacity = 0;
    return false;
}

DWORD CClientStreamVd::Connection::PutData(const void* data, DWORD n)
{
    if (m_ended) return ERROR_INVALID_DATA;
    if (n == 0) return 0;
    if (data == nullptr) return ERROR_INVALID_PARAMETER;
    // Room for the whole write at once when it fits the bound, else as the frames need it.
    if (!Reserve(std::min(n, kMaximumRequestFrame - std::min(m_inputLength, kMaximumRequestFrame)))) {
        return ERROR_OUTOFMEMORY;
    }
    const auto* next = static_cast<const unsigned char*>(data);
    DWORD left = n;
    DWORD result = 0;
    // The input never holds more than the frame begun last, so it stays within the bound.
    while (left > 0) {
        // Takes no more than the current stage needs, so a piece never runs into the following
        // frame. A 10-byte short frame written in one call is taken as 2 bytes and then 8. While
        // the input is still empty its pointer is not read, because fewer than 2 bytes are held.
        const DWORD take = std::min(FrameBytesMissing(m_input.Get(), m_inputLength), left);
        if (!Reserve(take)) return ERROR_OUTOFMEMORY;
        std::memcpy(m_input.Get() + m_inputLength, next, take);
        m_inputLength += take;
        next += take;
        left -= take;
        if (!CheckDeclaredLength()) return ERROR_INVALID_DATA;
        if (FrameBytesMissing(m_input.Get(), m_inputLength) != 0) continue;
        const DWORD r = ProcessFrame(m_input.Get());
        // The frame has been answered, so its bytes are given up, but the buffer stays for the
        // next one.
        m_inputLength = 0;
        // A reply that could not be queued does not stop the frames behind it; the failure is kept
        // and returned once all the data is taken.
        if (r != 0) result = r;
    }
    return result;
}

void CClientStreamVd::Connection::QueueStatus(const unsigned char* frame, DWORD headerSize, BYTE echo, DWORD status,
                                              DWORD& result)
{
    // The 7 extra bytes are the lead, a one-byte length field, the tail and the u32 status. The
    // length field fits in one byte because a header is 6 or 10 bytes. Refusing a short frame thus
    // gives a payload of 13 bytes and a reply of 19.
    unsigned char* at = QueueReply(headerSize + 7, kStatusReplyType, echo, kStatusReplyFlags);
    if (at == nullptr) {
        result = ERROR_OUTOFMEMORY;
        return;
    }
    *at++ = kStatusLead;
    at = EncodeLength(at, headerSize);
    std::memcpy(at, frame, headerSize);
    at += headerSize;
    *at++ = kStatusTail;
    PutU32(at, status);
    result = 0;
}

DWORD CClientStreamVd::Connection::ProcessFrame(const unsigned char* frame)
{
    const DWORD header = HeaderSize(frame);
    const DWORD total = header == kLongFrameHeader ? GetU32(frame + 2) : GetU16(frame);
    // Both forms end with the same four bytes, so counting back from the end of the header serves
    // both: this byte is at offset 2 in a short frame and at offset 6 in a long one.
    const BYTE versionAndFlags = frame[header - 4];
    const BYTE echo = frame[header - 3];
    const DWORD type = GetU16(frame + header - 2);
    const unsigned char* const payload = frame + header;
    // Relies on CheckDeclaredLength having refused totals smaller than the header.
    const DWORD payloadLength = total - header;
    DWORD result = 0;
    if ((versionAndFlags >> 4) != kFrameVersion) {
        QueueStatus(frame, header, echo, kStatusVersion, result);
    } else if ((versionAndFlags & 0x0F) != 0) {
        QueueStatus(frame, header, echo, kStatusFlagsSet, result);
    } else if (type != kSessionQueryType) {
        QueueStatus(frame, header, echo, kStatusType, result);
    } else if (payloadLength < 2 || payload[0] != kSessionQueryTag) {
        QueueStatus(frame, header, echo, kStatusPayload, result);
    } else {
        // Sets a default, so that a query that fails without setting an error of its own is
        // reported as not supported instead of with a stale code.
        SetLastError(ERROR_NOT_SUPPORTED);
        LPWSTR information = nullptr;
        DWORD bytes = 0;
        Glydex::CVirtualChannelDll* const library = Get();
        if (library != nullptr &&
            library->VirtualChannelQuerySessionInformation(nullptr, kCurrentSession, payload[1], &information, &bytes)) {
            // A buffer the library did not give holds nothing, whatever count came with it.
            if (information == nullptr) bytes = 0;
            // The reply payload is the 8-byte lead, the length field and the data: 100 bytes of
            // information give 8 + 1 + 100 = 109. The limit of 32 below the largest DWORD leaves
            // room for the lead and the longest length field, so the sum cannot wrap.
            const DWORD lengthField = EncodedLengthSize(bytes);
            unsigned char* at = bytes <= 0xFFFFFFFFu - 32 ? QueueReply(8 + lengthField + bytes, static_cast<WORD>(type),
                                                                       echo, kReplyFlags)
                                                          : nullptr;
            if (at != nullptr) {
                std::memcpy(at, kInformationLead, sizeof(kInformationLead));
                at = EncodeLength(at + sizeof(kInformationLead), bytes);
                if (bytes > 0) std::memcpy(at, information, bytes);
            }
            // The library allocated the buffer, so it is handed back to the library, whether or
            // not a reply could be queued.
            if (information != nullptr) library->VirtualChannelFreeMemory(information);
            return at != nullptr ? 0 : ERROR_OUTOFMEMORY;
        }
        const DWORD error = library != nullptr ? GetLastError() : ERROR_NOT_SUPPORTED;
        // A failed query is still an answered request: the reply carries the request's own type, a
        // 3-byte lead and the u32 error, and the result is 0. The status type is used for frames
        // refused by the checks above.
        unsigned char* const at = QueueReply(7, static_cast<WORD>(type), echo, kReplyFlags);
        if (at == nullptr) return ERROR_OUTOFMEMORY;
        std::memcpy(at, kFailedLead, sizeof(kFailedLead));
        PutU32(at + sizeof(kFailedLead), error);
    }
    return result;
}

unsigned char* CClientStreamVd::Connection::QueueReply(DWORD payloadLength, WORD type, BYTE echo, BYTE flags)
{
    // Keeps the additions below from wrapping, even with the longer header.
    if (payloadLength > 0xFFFFFFFFu - kLongFrameHeader) return nullptr;
    // The header counts towards the limit: a payload of 65528 bytes makes a total of 65534 and
    // stays short, while 65529 needs the long form and totals 65539.
    const bool longForm = payloadLength + kShortFrameHeader > kLargestShortFrame;
    const DWORD total = payloadLength + (longForm ? kLongFrameHeader : kShortFrameHeader);
    std::unique_ptr<Reply> reply(new (std::nothrow) Reply);
    if (!reply) return nullptr;
    reply->frame.Reset(CArrayPtr<unsigned char>::Allocate(total));
    if (reply->frame.IsEmpty()) return nullptr;
    reply->length = total;
    unsigned char* at = reply->frame.Get();
    if (longForm) {
        at = PutU16(at, kLongFrameMarker);
        at = PutU32(at, total);
    } else {
        at = PutU16(at, total);
    }
    *at++ = static_cast<unsigned char>(0x10 | (flags & 0x0F));
    *at++ = echo;
    at = PutU16(at, type);
    // The raw pointer is taken before ownership moves into the queue; m_tail refers to the last
    // reply without owning it. The reply is linked before its payload is written, so the caller
    // has to fill it before the stream's lock is released.
    Reply* const added = reply.get();
    if (m_tail == nullptr) {
        m_head = std::move(reply);
    } else {
        m_tail->next = std::move(reply);
    }
    m_tail = added;
    return at;
}

void CClientStreamVd::Connection::GetData(void* buffer, DWORD size, DWORD* count)
{
    DWORD done = 0;
    auto* const out = static_cast<unsigned char*>(buffer);
    // Replies are read as one run of bytes, without regard to frame borders. With replies of 13
    // and 19 bytes queued, a read of 20 takes the first whole and 7 bytes of the second, and
    // `consumed` marks where the next read goes on.
    while (done < size && m_head) {
        Reply& head = *m_head;
        const DWORD n = std::min(size - done, head.length - head.consumed);
        std::memcpy(out + done, head.frame.Get() + head.consumed, n);
        head.consumed += n;
        done += n;
        if (head.consumed == head.length) {
            // This frees the reply that `head` refers to, so `head` must not be used afterwards.
            // When the queue runs empty m_tail is cleared too, or QueueReply would link the next
            // reply to a freed one.
            m_head = std::move(head.next);
            if (!m_head) m_tail = nullptr;
        }
    }
    if (count != nullptr) *count = done;
}

// ---- the stream ------------------------------------------------------------------------------------

CClientStreamVd::CClientStreamVd(HMODULE driverModule) : m_module(driverModule) {}

CClientStreamVd::~CClientStreamVd()
{
    System::Synchronization::CSingleLock lock(m_lock);
    m_connections.Clear();
    m_user.Free();
}

bool CClientStreamVd::GetCurrentUser() { return GetCurrentUserName(m_user, *this, kFile); }

bool CClientStreamVd::KnowsClientProtocol(Glydex::CVirtualChannelDll& library)
{
    HANDLE raw = nullptr;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_READ, TRUE, &raw)) {
        // A thread that is not impersonating has no token of its own, and only that case falls
        // back to the process token. Other errors end the check, since the process might belong to
        // a different session.
        if (GetLastError() != ERROR_NO_TOKEN) {
            SetError(FailureCode(GetLastError()));
            ORV_VCLOG(kLogError, kFile, "OpenThreadToken failed with error ", GetError());
            return false;
        }
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_READ, &raw)) {
            SetError(FailureCode(GetLastError()));
            ORV_VCLOG(kLogError, kFile, "OpenProcessToken failed with error ", GetError());
            return false;
        }
    }
    // Owns the token from here on, so it is closed on every return below.
    const TokenHandle token(raw);
    DWORD session = 0;
    DWORD returned = 0;
    if (!GetTokenInformation(token.Get(), TokenSessionId, &session, sizeof(session), &returned)) {
        SetError(FailureCode(GetLastError()));
        ORV_VCLOG(kLogError, kFile, "GetTokenInformation(TokenSessionId) failed with error ", GetError());
        return false;
    }
    LPWSTR buffer = nullptr;
    DWORD bytes = 0;
    if (!library.VirtualChannelQuerySessionInformation(nullptr, session, kClientProtocolType, &buffer, &bytes)) {
        SetError(FailureCode(GetLastError()));
        ORV_VCLOG(kLogError, kFile, "VirtualChannelQuerySessionInformation(WTSClientProtocolType) failed with error ",
                  GetError());
        return false;
    }
    // Starts as the unknown marker, so a missing buffer or a size other than 2 or 4 bytes counts
    // as no protocol. A reported 0 is rejected as well.
    DWORD protocol = 0xFFFFFFFF;
    if (buffer != nullptr) {
        const auto* const raw = reinterpret_cast<const unsigned char*>(buffer);
        if (bytes == 2) protocol = GetU16(raw);
        if (bytes == 4) protocol = GetU32(raw);
        library.VirtualChannelFreeMemory(buffer);
    }
    return protocol != 0 && protocol != 0xFFFFFFFF;
}

bool CClientStreamVd::TryChannelDll(const CChannelLibraryChoice& choice, HMODULE driverModule, bool probe)
{
    std::unique_ptr<Glydex::CVirtualChannelDll> library(LoadChannelLibrary(choice, driverModule, *this, kFile));
    if (!library) return false;
    // The probe needs the user name that Init fetched; the protocol check works from the session
    // of the caller's token instead.
    const bool accepted = probe ? ProbeChannelLibrary(*library, choice.name, m_user, *this, kFile)
                                : KnowsClientProtocol(*library);
    if (!accepted) return false;
    // Leaving the chain first: connections already open keep the library they were opened with.
    Reset(library.release());
    return true;
}

DWORD CClientStreamVd::Init(HMODULE driverModule)
{
    System::Synchronization::CSingleLock lock(m_lock);
    if (!GetCurrentUser()) return GetError();
    // All libraries are probed before any is judged by its protocol, so a later one that passes
    // the probe is preferred to an earlier one that merely knows the protocol.
    for (const bool probe : {true, false}) {
        for (const CChannelLibraryChoice& choice : kChannelLibraries) {
            if (TryChannelDll(choice, driverModule, probe)) {
                m_initialised = true;
                return 0;
            }
        }
    }
    // m_initialised is still false here, so the next Open goes through the candidates again.
    SetError(ERROR_FILE_NOT_FOUND);
    return ERROR_FILE_NOT_FOUND;
}

CClientStreamVd::Connection* CClientStreamVd::Lookup(StreamHandle handle) const
{
    // The value comes from the caller, so it is just compared with the list and not dereferenced
    // until it is found there.
    auto* const connection = reinterpret_cast<Connection*>(handle);
    return m_connections.Contains(connection) ? connection : nullptr;
}

DWORD CClientStreamVd::Open(StreamHandle* handle)
{
    System::Synchronization::CSingleLock lock(m_lock);
    if (handle == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return ERROR_INVALID_PARAMETER;
    }
    if (!m_initialised) {
        // Init takes m_lock again while Open holds it, so the lock has to allow re-entry by the
        // same thread.
        if (const DWORD r = Init(m_module); r != 0) return r;
    }
    auto* const connection = new (std::nothrow) Connection(*this);
    if (connection != nullptr) m_connections.Add(connection);
    // The list deletes an object it cannot take.
    if (connection == nullptr || !m_connections.Contains(connection)) {
        SetError(ERROR_OUTOFMEMORY);
        return ERROR_OUTOFMEMORY;
    }
    *handle = reinterpret_cast<StreamHandle>(connection);
    return 0;
}

DWORD CClientStreamVd::Read(StreamHandle handle, void* buffer, DWORD size, DWORD* count, DWORD)
{
    System::Synchronization::CSingleLock lock(m_lock);
    Connection* const connection = Lookup(handle);
    if (connection == nullptr || (buffer == nullptr && size > 0)) {
        SetError(ERROR_INVALID_PARAMETER);
        return ERROR_INVALID_PARAMETER;
    }
    DWORD done = 0;
    // Takes what is queued and does not wait; the time-out is unused. A result of 0 with a count
    // of 0 means that no reply is ready yet.
    connection->GetData(buffer, size, &done);
    if (count != nullptr) *count = done;
    if (done == 0 && connection->HasEnded()) return kConnectionEnded;
    return 0;
}

DWORD CClientStreamVd::Write(StreamHandle handle, const void* data, DWORD length, DWORD)
{
    System::Synchronization::CSingleLock lock(m_lock);
    Connection* const connection = Lookup(handle);
    if (connection == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return ERROR_INVALID_PARAMETER;
    }
    // A result of 0 says that the bytes were taken, not that a request was granted: refusals and
    // query errors come back as reply frames through Read.
    const DWORD result = connection->PutData(data, length);
    if (result != 0) SetError(result);
    return result;
}

DWORD CClientStreamVd::Close(StreamHandle handle)
{
    System::Synchronization::CSingleLock lock(m_lock);
    // Closing a null handle counts as done; other values have to be in the list.
    if (handle == 0) return 0;
    if (!m_connections.Remove(reinterpret_cast<Connection*>(handle))) {
        SetError(ERROR_INVALID_PARAMETER);
        return ERROR_INVALID_PARAMETER;
    }
    return 0;
}

DWORD CClientStreamVd::Cleanup()
{
    System::Synchronization::CSingleLock lock(m_lock);
    m_initialised = false;
    // Connections share the library, so they go before it is unloaded. Handles given out earlier
    // are no longer found by Lookup after this.
    m_connections.Clear();
    DWORD result = 0;
    // The error is read while the holder still has the library; the Reset below gives it up.
    if (Get() != nullptr && !Get()->Unload()) result = Get()->GetError();
    Reset();
    return result;
}

}  // namespace Orvalis::VirtualChannel
