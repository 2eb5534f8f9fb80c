/*
 * Translates between raw protocol bytes and the values the program works with: command, job and
 * packet headers, job flags, command names and the fixed answer to an HTTP probe. The functions
 * share no changing state, so they can be called in any order, except that the offsets
 * ReadJobHeader finds are what JobHeaderString expects. Those two take the buffer's size and check
 * against it, while the command and packet decoders rely on the caller to pass a complete header.
 */
#include "printjobs/protocol/ProtoWire.h"

#include <climits>

// Returns a string literal for each value, so the result is never null and needs no freeing; trace
// calls can pass it on directly.
const char* GetCommandName(DWORD command)
{
    switch (command) {
    case CMD_SEND_DRUCKDATA: return "CMD_SEND_DRUCKDATA";
    case CMD_GET_PRINTER_ID_LIST: return "CMD_GET_PRINTER_ID_LIST";
    case CMD_SEND_MESSAGE: return "CMD_SEND_MESSAGE";
    case CMD_SEND_FONT: return "CMD_SEND_FONT";
    case CMD_QUERY_FONT: return "CMD_QUERY_FONT";
    case CMD_QUERY_SPL_MEM: return "CMD_QUERY_SPL_MEM";
    case CMD_SEND_PRINT_DATA_COMPR: return "CMD_SEND_PRINT_DATA_COMPR";
    case CMD_QUERY_PK_SIZE: return "CMD_QUERY_PK_SIZE";
    case CMD_QUERY_BAND_WIDTH: return "CMD_QUERY_BAND_WIDTH";
    case CMD_GET_BILLING_ID: return "CMD_GET_BILLING_ID";
    case CMD_SEND_PRINT_DATA_COMPREX: return "CMD_SEND_PRINT_DATA_COMPREX";
    case CMD_GET_PRINTER_ID_LISTW: return "CMD_GET_PRINTER_ID_LISTW";
    case CMD_START_ENCRYPTION: return "CMD_START_ENCRYPTION";
    case CMD_GET_PRINTER_PROPS: return "CMD_GET_PRINTER_PROPS";
    case CMD_SEND_PRINT_DATA_COMPRECONN: return "CMD_SEND_PRINT_DATA_COMPRECONN";
    case CMD_GET_CONF_CHANGES_NOTIFY: return "CMD_GET_CONF_CHANGES_NOTIFY";
    case CMD_GET_PRINTER_STATUS: return "CMD_GET_PRINTER_STATUS";
    case CMD_GET_CONV: return "CMD_GET_CONV";
    case CMD_PUT_CONV: return "CMD_PUT_CONV";
    case CMD_REREADPRINTERCONF: return "CMD_REREADPRINTERCONF";
    default: return "UNKNOWN";
    }
}

// Reads at most size bytes, so the field needs no terminator. Parsing stops at the first character
// that is not a digit: " -12x" gives -12. A field without digits gives 0, the same as a real "0".
int ParsePrinterIdField(const BYTE* field, std::size_t size)
{
    std::size_t pos = 0;
    while (pos < size && (field[pos] == ' ' || field[pos] == '\t')) ++pos;
    bool negative = false;
    if (pos < size && (field[pos] == '-' || field[pos] == '+')) {
        negative = field[pos] == '-';
        ++pos;
    }
    long long value = 0;
    for (; pos < size && field[pos] >= '0' && field[pos] <= '9'; ++pos) {
        // The clamp is one above INT_MAX so that a negated value can still reach INT_MIN. It also
        // keeps the next multiplication by ten far inside long long, however many digits follow.
        value = value * 10 + (field[pos] - '0');
        // Twenty digits could overflow; the value is clamped once it leaves the range of int.
        if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) value = -value;
    // A clamped 2147483648 becomes 2147483647 here, while with a minus sign it is already exactly
    // INT_MIN.
    if (value > INT_MAX) value = INT_MAX;
    if (value < INT_MIN) value = INT_MIN;
    return static_cast<int>(value);
}

// The header must hold at least 36 bytes, as the last field is read from offset 32. The printer ID
// is text, the other fields are binary numbers.
CCommandHeader DecodeCommandHeader(const BYTE* header)
{
    CCommandHeader decoded;
    decoded.PrinterId = ParsePrinterIdField(header, QV_HEADER_PRINTER_ID_SIZE);
    decoded.Version = GetLe32(header + 20);
    decoded.Command = GetLe32(header + 24);
    decoded.Field3 = GetLe32(header + 28);
    decoded.Field4 = GetLe32(header + 32);
    return decoded;
}

WORD RewriteJobFlags(WORD flags)
{
    // Bits 2 and 3 move down to bits 0 and 1, and the rest of the low four bits is cleared: 1000
    // becomes 0010. The upper twelve bits stay.
    if ((flags & QV_JOBFLAG_WAIT_RESULT) != 0 && (flags & QV_JOBFLAG_EMF) == 0)
        return static_cast<WORD>((flags & 0xFFF0) | ((flags >> 2) & 3));
    return flags;
}

// Compares the whole word, so one additional bit is enough for a refusal: 1 is accepted, 33 is
// not. 17 and 19 are 1 and 3 with bit 16 added.
bool IsAcceptedJobFlags(WORD flags, bool previewAboveVersion2)
{
    switch (flags) {
    case 0:
    case 1:
    case 3:
    case 32:
    case 34:
        return true;
    case 17:
    case 19:
        return previewAboveVersion2;
    default:
        return false;
    }
}

// The view is reset first but may be partly filled when the result is false, so callers must check
// the result. String offsets are not checked here; JobHeaderString does that.
bool ReadJobHeader(const BYTE* header, std::size_t size, CJobHeaderView& view)
{
    view = CJobHeaderView{};
    if (size < QV_JOBINFO_FIXED_SIZE) return false;
    view.Length = GetLe16(header);
    view.Flags = GetLe16(header + 2);
    view.UserOffset = GetLe16(header + 4);
    view.DocumentOffset = GetLe16(header + 6);
    view.ClientOffset = GetLe16(header + 8);
    view.DomainOffset = GetLe16(header + 10);
    // The layout is recognised by where the user string starts: a larger offset leaves room for
    // the two additional offset fields.
    view.IsV2 = view.UserOffset >= QV_JOBINFO_V2_MIN_USER_OFFSET;
    if (!view.IsV2) return true;
    if (size < QV_JOBINFO_V2_FIXED_SIZE) return false;
    view.Utf8UserOffset = GetLe16(header + 12);
    view.Utf8DocumentOffset = GetLe16(header + 14);
    return true;
}

// The text points into the header and lives only as long as that buffer. Data that ends before a
// zero byte still counts as found, with terminated false: at size 20 and offset 16, "abcd" gives
// length 4 and no terminator.
bool JobHeaderString(const BYTE* header, std::size_t size, WORD offset, std::string_view& text, bool& terminated)
{
    text = {};
    terminated = false;
    // Offset 0 means that the string is absent, since the header's own fields start there.
    if (offset == 0 || offset >= size) return false;
    const char* begin = reinterpret_cast<const char*>(header) + offset;
    std::size_t length = 0;
    while (offset + length < size && begin[length] != '\0') ++length;
    terminated = offset + length < size;
    text = std::string_view(begin, length);
    return true;
}

// Reads ten bytes. The 32-bit fields start at offsets 2 and 6, so they are read by offset and not
// through an overlaid struct.
CPacketHeader DecodePacketHeader(const BYTE* header)
{
    CPacketHeader decoded;
    decoded.SequenceNumber = GetLe16(header);
    decoded.CompressedPacketSize = GetLe32(header + 2);
    decoded.OrignalPacketSize = GetLe32(header + 6);
    return decoded;
}

std::string_view HttpProbeAnswerHeader()
{
    // Content-Length must equal the size of kBody in HttpProbeAnswerBody. The closing empty line
    // lets the body follow directly.
    static constexpr char kHeader[] =
        "HTTP/1.0 200 OK\r\n"
        "Date: Tue, 13 Jan 2004 13:50:07 GMT\r\n"
        "Server: .glydex Client\r\n"
        "Content-Length: 43\r\n"
        "Content-Type: image/gif\r\n"
        "Last-Modified: Tue, 13 Jan 2004 13:47:25 GMT\r\n"
        "\r\n";
    return std::string_view(kHeader, sizeof kHeader - 1);
}

std::string_view HttpProbeAnswerBody()
{
    static constexpr unsigned char kBody[43] = {
        0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x02, 0x00, 0x02, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00,
        0x00, 0xFF, 0xFF, 0xFF, 0x21, 0xF9, 0x04, 0x01, 0x00, 0x00, 0x01, 0x00, 0x2C, 0x00, 0x00,
        0x00, 0x00, 0x02, 0x00, 0x02, 0x00, 0x40, 0x02, 0x02, 0x8C, 0x53, 0x00, 0x3B};
    // The length comes from the array, because the body contains zero bytes that would end a C
    // string early.
    return std::string_view(reinterpret_cast<const char*>(kBody), sizeof kBody);
}
