/*
 * Talks to a print service over TCP as a client: fetches its printer list or sends a block of
 * bytes as one compressed job. ListPrinters and SendJob each open a fresh connection through
 * Connect, send the fixed header that names the printer and the command, and close the socket once
 * the exchange is done. Inside an exchange the order is strict, because each step of a job waits
 * for a one-byte acknowledgement before the next is sent. All numbers in the messages are
 * little-endian. Problems leave as a thrown Failure, and the socket then stays open until the next
 * Connect or the destructor closes it.
 */
#include "tools/sendjob/JobSender.h"

#include <zlib.h>

#include <utility>

#include "foundation/common/LittleEndian.h"
#include "platform/Text.h"

namespace sendjob {

namespace {

constexpr std::uint32_t kProtocolVersion = 2;
constexpr std::uint32_t kGetPrinterIdListW = 14;
constexpr std::uint32_t kSendPrintDataComprEx = 13;
// The printer ID as text starts at offset 0, the version is at 20 and the command at 24;
// SendHeader leaves the remaining bytes zero.
constexpr std::size_t kHeaderSize = 36;
// The total length sits at offset 0 and the four text offsets at 4, 6, 12 and 14. The texts follow
// this part, so the first one starts at offset 16.
constexpr std::size_t kJobInfoV2FixedSize = 16;
// A list entry of the UTF-16 form: ID, class of 8 characters, size of the variable part.
constexpr std::size_t kListEntryFixedSize = 20;

using Orvalis::System::Types::LoadLe16;
using Orvalis::System::Types::LoadLe32;
using Orvalis::System::Types::StoreLe16;
using Orvalis::System::Types::StoreLe32;

// Fields of the byte strings the connection carries; every caller has checked the room first.
std::uint8_t* At(std::string& bytes, std::size_t at) { return reinterpret_cast<std::uint8_t*>(bytes.data() + at); }
const std::uint8_t* At(const std::string& bytes, std::size_t at)
{
    return reinterpret_cast<const std::uint8_t*>(bytes.data() + at);
}
void PutU16(std::string& out, std::size_t at, std::uint16_t value) { StoreLe16(At(out, at), value); }
void PutU32(std::string& out, std::size_t at, std::uint32_t value) { StoreLe32(At(out, at), value); }
std::uint16_t GetU16(const std::string& in, std::size_t at) { return LoadLe16(At(in, at)); }
std::uint32_t GetU32(const std::string& in, std::size_t at) { return LoadLe32(At(in, at)); }

// One NUL-terminated UTF-16LE text of a list entry's variable part, starting at `at`; `at` moves past it.
std::string TakeWide(const std::string& part, std::size_t& at)
{
    std::u16string text;
    // Two bytes are needed for each unit, so a single odd byte at the end counts as cut off, and
    // so does a text without its NUL.
    while (at + 1 < part.size()) {
        const char16_t c = GetU16(part, at);
        at += 2;
        if (c == 0) return platform::Utf16ToUtf8(text);
        text.push_back(c);
    }
    throw Failure{"the printer list holds an entry whose names are cut off"};
}

std::string LastSocketError()
{
    // Read before anything else, since later system calls may replace the thread's last error.
    const int error = WSAGetLastError();
    char16_t text[512] = {};
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                        static_cast<DWORD>(error), 0, reinterpret_cast<LPWSTR>(text), 512, nullptr);
    std::string said = platform::Utf16ToUtf8(std::u16string_view(text, length));
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r' || said.back() == '.')) said.pop_back();
    // FormatMessageW returns length 0 when it knows no text for the code, and the bare number is
    // then reported.
    return said.empty() ? "error " + std::to_string(error) : said;
}

bool EqualNoCase(const std::string& a, const std::string& b)
{
    return platform::CompareNoCase(platform::Utf8ToUtf16(a), platform::Utf8ToUtf16(b)) == 0;
}

}  // namespace

const char* AckMeaning(std::uint8_t ack)
{
    switch (ack) {
    case 0: return "error: the step failed or the job was aborted";
    case 1: return "accepted";
    case 2: return "busy: the job is still being processed";
    case 3: return "rejected: not supported, not allowed or not possible";
    case 4: return "canceled: the job was canceled";
    case 5: return "no properties";
    default: return "unknown answer";
    }
}

CJobSender::CJobSender(std::string host, std::string port, Report report)
    : m_host(std::move(host)), m_port(std::move(port)), m_report(std::move(report))
{
    WSADATA data{};
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) throw Failure{"the socket layer could not be started"};
    m_started = true;
}

CJobSender::~CJobSender()
{
    // The socket has to be closed before WSACleanup ends the use of the socket layer.
    Close();
    if (m_started) WSACleanup();
}

void CJobSender::Close()
{
    if (m_socket != INVALID_SOCKET) closesocket(m_socket);
    // Resetting the handle makes a second Close harmless; Connect, the end of an exchange and the
    // destructor can all call it in turn.
    m_socket = INVALID_SOCKET;
}

void CJobSender::Connect()
{
    Close();
    ADDRINFOW hints{};
    // Both IPv4 and IPv6 addresses are wanted; the loop below tries them in the order the resolver
    // gives.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    PADDRINFOW found = nullptr;
    const std::u16string host = platform::Utf8ToUtf16(m_host);
    const std::u16string port = platform::Utf8ToUtf16(m_port);
    if (GetAddrInfoW(reinterpret_cast<LPCWSTR>(host.c_str()), reinterpret_cast<LPCWSTR>(port.c_str()), &hints,
                     &found) != 0) {
        throw Failure{"cannot find the host " + m_host + " (port " + m_port + ")"};
    }
    // Keeps the reason of the latest failed attempt, so when several addresses fail the message
    // names only the last one's error.
    std::string why = "no address";
    for (PADDRINFOW a = found; a != nullptr; a = a->ai_next) {
        const SOCKET s = WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0, 0);
        if (s == INVALID_SOCKET) {
            why = LastSocketError();
            continue;
        }
        if (connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0) {
            m_socket = s;
            break;
        }
        // The error text is taken before closesocket, which could change the last error.
        why = LastSocketError();
        closesocket(s);
    }
    FreeAddrInfoW(found);
    if (m_socket == INVALID_SOCKET) {
        throw Failure{"cannot connect to " + m_host + " port " + m_port + ": " + why +
                      " (is the service running and listening there?)"};
    }
    // The service speaks first: this byte must be consumed here, or the caller would read it as
    // the answer to its command.
    const std::string start = ReceiveExactly(1, "the start byte");
    const auto startByte = static_cast<unsigned char>(start[0]);
    if (startByte != 0 && startByte != 128) {
        throw Failure{"the peer at " + m_host + " port " + m_port + " does not speak the print protocol (start byte " +
                      std::to_string(startByte) + ")"};
    }
}

void CJobSender::SendAll(const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        // send may take only part of the bytes, so the loop goes on from where it stopped.
        const int n = send(m_socket, bytes.data() + done, static_cast<int>(bytes.size() - done), 0);
        if (n == SOCKET_ERROR) throw Failure{"the connection broke while sending: " + LastSocketError()};
        done += static_cast<std::size_t>(n);
    }
}

std::string CJobSender::ReceiveExactly(std::size_t count, const char* what)
{
    std::string bytes(count, '\0');
    std::size_t done = 0;
    while (done < count) {
        // TCP keeps no message borders, so one recv may return less than asked. A result of 0
        // means the peer has closed its side, which is a failure while bytes are still due.
        const int n = recv(m_socket, bytes.data() + done, static_cast<int>(count - done), 0);
        if (n == 0) throw Failure{std::string("the service closed the connection before ") + what};
        if (n == SOCKET_ERROR) throw Failure{std::string("the connection broke while waiting for ") + what + ": " +
                                             LastSocketError()};
        done += static_cast<std::size_t>(n);
    }
    return bytes;
}

void CJobSender::SendHeader(std::uint16_t printerId, std::uint32_t command)
{
    std::string header(kHeaderSize, '\0');
    const std::string id = std::to_string(printerId);
    // At most five digits are written over the zeros, so the ID stays NUL-terminated: 12 becomes
    // '1', '2', 0.
    header.replace(0, id.size(), id);
    PutU32(header, 20, kProtocolVersion);
    PutU32(header, 24, command);
    SendAll(header);
}

std::uint8_t CJobSender::ExpectAck(const char* step, bool reportEach)
{
    const auto ack = static_cast<std::uint8_t>(ReceiveExactly(1, step)[0]);
    // With reportEach off, an accepted step stays silent, but a refusal is still reported before
    // the throw.
    if (reportEach || ack != 1) {
        m_report(std::string(step) + ": ack " + std::to_string(ack) + " (" + AckMeaning(ack) + ")");
    }
    if (ack != 1) throw Failure{std::string("the service did not accept ") + step};
    return ack;
}

std::vector<PrinterEntry> CJobSender::ListPrinters()
{
    Connect();
    SendHeader(0, kGetPrinterIdListW);
    const auto ack = static_cast<std::uint8_t>(ReceiveExactly(1, "the printer list")[0]);
    if (ack != 1) {
        throw Failure{"the service refused the printer list: ack " + std::to_string(ack) + " (" + AckMeaning(ack) +
                      ")"};
    }
    const std::string size = ReceiveExactly(4, "the printer list");
    const std::uint32_t rest = GetU32(size, 0);
    // The size counts the bytes after itself, which include at least the printer count and the
    // default ID, 2 bytes each. The upper limit of 64 MiB applies before a buffer of that size is
    // allocated.
    if (rest < 4 || rest > (64u << 20)) throw Failure{"the printer list announces an impossible size"};
    const std::string list = ReceiveExactly(rest, "the whole printer list");
    Close();

    const std::uint16_t count = GetU16(list, 0);
    const std::uint16_t defaultId = GetU16(list, 2);
    std::vector<PrinterEntry> printers;
    std::size_t at = 4;
    for (std::uint16_t i = 0; i < count; ++i) {
        // The subtraction cannot wrap, because at only moves forward by amounts already checked
        // against the bytes left.
        if (list.size() - at < kListEntryFixedSize) throw Failure{"the printer list is shorter than it says"};
        PrinterEntry entry;
        entry.id = GetU16(list, at);
        std::u16string printerClass;
        // The class fills 8 UTF-16 units from offset 2 to 17 and has no NUL when all 8 are used,
        // so the loop is bounded by both.
        for (std::size_t c = 0; c < 8; ++c) {
            const char16_t ch = GetU16(list, at + 2 + 2 * c);
            if (ch == 0) break;
            printerClass.push_back(ch);
        }
        entry.printerClass = platform::Utf16ToUtf8(printerClass);
        const std::uint16_t variable = GetU16(list, at + 18);
        at += kListEntryFixedSize;
        if (list.size() - at < variable) throw Failure{"the printer list is shorter than it says"};
        const std::string part = list.substr(at, variable);
        std::size_t p = 0;
        entry.name = TakeWide(part, p);
        entry.driver = TakeWide(part, p);
        entry.isDefault = entry.id == defaultId;
        // Moves by the announced size rather than by p, so extra bytes after the two names are
        // skipped.
        at += variable;
        printers.push_back(std::move(entry));
    }
    return printers;
}

std::optional<PrinterEntry> CJobSender::Find(const std::vector<PrinterEntry>& printers, const std::string& which)
{
    const bool numeric = !which.empty() && which.find_first_not_of("0123456789") == std::string::npos;
    for (const auto& p : printers) {
        // The length check keeps std::stoul within range, and five digits are enough for a 16-bit
        // ID. IDs are tried over the whole list before names, so "12" finds a printer named "12"
        // only if none has ID 12.
        if (numeric && which.size() <= 5 && std::stoul(which) == p.id) return p;
    }
    for (const auto& p : printers) {
        if (EqualNoCase(p.name, which)) return p;
    }
    return std::nullopt;
}

void CJobSender::SendJob(std::uint16_t printerId, const std::string& user, const std::string& document,
                         const std::string& data, std::size_t packetSize,
                         const std::function<void(std::size_t, std::size_t)>& progress)
{
    // JOBINFO_V2: the names in the local code page for older services, and in UTF-8, which the
    // service prefers. The whole header must fit its 16-bit length, so long names are cut.
    auto cut = [](std::string text, std::size_t most) {
        if (text.size() <= most) return text;
        text.resize(most);
        // Never leave half a UTF-8 sequence at the end.
        while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
        // Removes the lead byte whose continuation bytes were just dropped. A complete multi-byte
        // character right at the cut goes too: "abé" ending at the limit becomes "ab".
        if (!text.empty() && (static_cast<unsigned char>(text.back()) & 0x80) != 0) text.pop_back();
        return text;
    };
    const std::string userUtf8 = cut(user, 1000);
    // With the 1000 bytes for the user and two NULs, the UTF-8 names take at most 9002 bytes of
    // the header.
    const std::string documentUtf8 = cut(document, 8000);
    std::string userLocal;
    std::string documentLocal;
    platform::Utf16ToCodePage(CP_ACP, platform::Utf8ToUtf16(userUtf8), userLocal);
    platform::Utf16ToCodePage(CP_ACP, platform::Utf8ToUtf16(documentUtf8), documentLocal);

    std::string jobHeader(kJobInfoV2FixedSize, '\0');
    auto append = [&jobHeader](std::size_t offsetField, const std::string& text) {
        // The offset is the header's size before the text is added, so the calls below also fix
        // the order of the texts. An empty name still gets an offset, pointing at its NUL.
        PutU16(jobHeader, offsetField, static_cast<std::uint16_t>(jobHeader.size()));
        jobHeader += text;
        jobHeader.push_back('\0');
    };
    append(4, userLocal);
    append(6, documentLocal);
    append(12, userUtf8);
    append(14, documentUtf8);
    // Stored last, when all texts are in and the total length is known.
    PutU16(jobHeader, 0, static_cast<std::uint16_t>(jobHeader.size()));

    Connect();
    SendHeader(printerId, kSendPrintDataComprEx);
    ExpectAck("the job command");
    SendAll(jobHeader);
    ExpectAck("the job header");

    std::size_t sent = 0;
    std::uint16_t sequence = 1;
    // Runs at least once, so empty data still sends one packet, which is marked as the last. Ten
    // bytes with a packetSize of 4 go out as 4, 4 and 2 bytes with sequence numbers 1, 2 and 0.
    do {
        const std::size_t length = std::min(packetSize, data.size() - sent);
        const bool last = sent + length == data.size();
        // compressBound gives the worst case, so the buffer is large enough even for data that
        // zlib cannot shrink; compress2 then replaces this value with the real size.
        uLongf compressedSize = compressBound(static_cast<uLong>(length));
        std::string packet(10 + compressedSize, '\0');
        if (compress2(reinterpret_cast<Bytef*>(packet.data() + 10), &compressedSize,
                      reinterpret_cast<const Bytef*>(data.data() + sent), static_cast<uLong>(length),
                      Z_DEFAULT_COMPRESSION) != Z_OK) {
            throw Failure{"the data could not be compressed"};
        }
        // Cuts the unused room off, as SendAll sends the whole string.
        packet.resize(10 + compressedSize);
        // Sequence number 0 marks the last packet, so the others count from 1 and skip 0 on wrapping.
        PutU16(packet, 0, last ? 0 : sequence);
        // The packet's 10-byte head is the sequence number (2 bytes), the compressed size (4) and
        // the original size (4).
        PutU32(packet, 2, static_cast<std::uint32_t>(compressedSize));
        PutU32(packet, 6, static_cast<std::uint32_t>(length));
        SendAll(packet);
        sent += length;
        // Waiting here keeps at most one packet unanswered. Acknowledgements of earlier packets
        // are reported only when they are not 1.
        ExpectAck(last ? "the last packet" : "a packet", last);
        progress(sent, data.size());
        sequence = static_cast<std::uint16_t>(sequence == 0xFFFF ? 1 : sequence + 1);
    } while (sent < data.size());
    Close();
}

}  // namespace sendjob
