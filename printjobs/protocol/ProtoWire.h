// The bytes of the print protocol: the start byte, the 36-byte command header, the command numbers,
// the acknowledgement bytes, the job header, the packet header, the printer-ID list entries, the
// printer-status record and the answer to an HTTP probe. All integers are little-endian; every reader
// here is given the number of bytes it may look at and never reads past them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/common/LittleEndian.h"
#include "platform/WinTypes.h"

// ---- Commands (the header's command field)

constexpr DWORD CMD_SEND_DRUCKDATA = 1;
constexpr DWORD CMD_GET_PRINTER_ID_LIST = 2;
constexpr DWORD CMD_SEND_MESSAGE = 3;
constexpr DWORD CMD_SEND_FONT = 4;
constexpr DWORD CMD_QUERY_FONT = 5;
constexpr DWORD CMD_QUERY_SPL_MEM = 6;
constexpr DWORD CMD_SEND_PRINT_DATA_COMPR = 7;
constexpr DWORD CMD_QUERY_PK_SIZE = 8;
constexpr DWORD CMD_QUERY_BAND_WIDTH = 9;
constexpr DWORD CMD_GET_BILLING_ID = 12;
constexpr DWORD CMD_SEND_PRINT_DATA_COMPREX = 13;
constexpr DWORD CMD_GET_PRINTER_ID_LISTW = 14;
constexpr DWORD CMD_START_ENCRYPTION = 16;
constexpr DWORD CMD_GET_PRINTER_PROPS = 17;
constexpr DWORD CMD_SEND_PRINT_DATA_COMPRECONN = 18;
constexpr DWORD CMD_GET_CONF_CHANGES_NOTIFY = 19;
constexpr DWORD CMD_GET_PRINTER_STATUS = 20;
constexpr DWORD CMD_GET_CONV = 240;
constexpr DWORD CMD_PUT_CONV = 241;
constexpr DWORD CMD_REREADPRINTERCONF = 242;

// The command's name as traces give it; "UNKNOWN" for a number that is none of the above.
const char* GetCommandName(DWORD command);

// ---- Acknowledgement bytes

constexpr BYTE QV_ACK_ERROR = 0;        // the step failed, the job was aborted, or the protocol had ended
constexpr BYTE QV_ACK_OK = 1;           // accepted, done
constexpr BYTE QV_ACK_TEMP_REJECT = 2;  // the preview component is still busy with the job
constexpr BYTE QV_ACK_REJECT = 3;       // unknown, not supported, not allowed or not possible
constexpr BYTE QV_ACK_CANCELED = 4;     // the job was canceled
constexpr BYTE QV_ACK_NO_PROPS = 5;     // no printer properties

// ---- Command header

constexpr std::size_t QV_COMMAND_HEADER_SIZE = 36;
constexpr std::size_t QV_HEADER_PRINTER_ID_SIZE = 20;
constexpr DWORD QV_PROTOCOL_VERSION_1 = 1;
constexpr DWORD QV_PROTOCOL_VERSION_2 = 2;

// The four number fields after the printer ID. Version 2 calls the last two Length and parameter,
// version 1 OrigLength and CompLength.
struct CCommandHeader {
    int PrinterId = 0;
    DWORD Version = 0;
    DWORD Command = 0;
    DWORD Field3 = 0;  // version 2: Length; version 1: OrigLength
    DWORD Field4 = 0;  // version 2: parameter; version 1: CompLength
};

// Decodes a complete header (exactly QV_COMMAND_HEADER_SIZE bytes).
CCommandHeader DecodeCommandHeader(const BYTE* header);

// The printer ID field: ASCII decimal text, NUL-padded, read as a signed number from its leading
// characters (optional blanks, an optional sign, then digits; none gives 0). Only the field's own 20
// bytes are looked at, and a value beyond the range of int is clamped to it.
int ParsePrinterIdField(const BYTE* field, std::size_t size);

// ---- Bounds on lengths a peer announces; nothing is allocated beyond them.

// The text of a server message (command 3).
constexpr DWORD QV_MAX_MESSAGE_LENGTH = 64 * 1024;
// The collected request of an HTTP probe.
constexpr std::size_t QV_MAX_HTTP_REQUEST = 16 * 1024;
// The largest configuration archive a configuration client may send with command 241.
constexpr std::size_t QV_MAX_CONFIG_ARCHIVE = 4 * 1024 * 1024;

// ---- Job header (JOBINFO / JOBINFO_V2)

constexpr std::size_t QV_JOBINFO_FIXED_SIZE = 12;
constexpr std::size_t QV_JOBINFO_V2_FIXED_SIZE = 16;
// A user-name offset of at least this marks a JOBINFO_V2 (its fixed part ends there).
constexpr WORD QV_JOBINFO_V2_MIN_USER_OFFSET = 13;

constexpr WORD QV_JOBFLAG_EMF = 0x0001;
constexpr WORD QV_JOBFLAG_WAIT_RESULT = 0x0002;
constexpr WORD QV_JOBFLAG_BIT4 = 0x0010;
constexpr WORD QV_JOBFLAG_PRINT_TO_FORMAT = 0x0020;

// Flags with bit 1 set and bit 0 clear carry the older placement of the two low bits in bits 2 and 3.
WORD RewriteJobFlags(WORD flags);
// The rewritten flags a job may have; 17 and 19 only with a preview component above version 2.
bool IsAcceptedJobFlags(WORD rewrittenFlags, bool previewAboveVersion2);

// The fields of a complete job header, every offset checked against the header's own length.
struct CJobHeaderView {
    WORD Length = 0;
    WORD Flags = 0;
    WORD UserOffset = 0;
    WORD DocumentOffset = 0;
    WORD ClientOffset = 0;
    WORD DomainOffset = 0;
    WORD Utf8UserOffset = 0;      // JOBINFO_V2 only
    WORD Utf8DocumentOffset = 0;  // JOBINFO_V2 only
    bool IsV2 = false;
};

// Reads the fixed part of a complete job header of `size` bytes (its own first field). FALSE when the
// header is shorter than the fixed part its user-name offset implies; nothing past `size` is read.
bool ReadJobHeader(const BYTE* header, std::size_t size, CJobHeaderView& view);

// The string at `offset` of a job header of `size` bytes: up to its NUL, or to the header's end when
// it has none (`terminated` tells which). An offset of 0 names no string, and one at or past the end
// lies outside the header: both give false.
bool JobHeaderString(const BYTE* header, std::size_t size, WORD offset, std::string_view& text, bool& terminated);

// ---- Packet header

constexpr std::size_t QV_PACKET_HEADER_SIZE = 10;

struct CPacketHeader {
    WORD SequenceNumber = 0;        // 0 marks the job's last packet
    DWORD CompressedPacketSize = 0;
    DWORD OrignalPacketSize = 0;
};

CPacketHeader DecodePacketHeader(const BYTE* header);

// ---- Printer-ID list (commands 2 and 14)

// u32 bytes that follow the field, u16 entries, u16 ID of the default printer.
constexpr std::size_t QV_PRINTID_LIST_HEADER_SIZE = 8;
constexpr WORD QV_PRINTID_NO_DEFAULT = 0xFFFF;
// The UTF-16 form carries the ID in a u16; IDs from here on cannot be sent in it, nor named default.
constexpr int QV_PRINTID_MAX_WIDE_ID = 0x7FFF;
// Fixed parts of an entry: UTF-8 form 12 bytes ID text, 8 bytes class, u16 size of the strings;
// UTF-16 form u16 ID, 16 bytes class, u16 size.
constexpr std::size_t QV_PRINTID_FIXED_SIZE = 22;
constexpr std::size_t QV_PRINTIDW_FIXED_SIZE = 20;
constexpr std::size_t QV_PRINTID_ID_TEXT_SIZE = 12;
constexpr std::size_t QV_PRINTID_CLASS_CHARS = 7;
// The strings of an entry are counted in a u16.
constexpr std::size_t QV_PRINTID_MAX_VARIABLE = 0xFFFF;

// ---- Printer-status record (command 20)

constexpr WORD QV_PRINTER_STATUS_SIZE = 14;

// ---- HTTP probe

// The answer's header (each line ended by CR LF, then an empty line) and its 43-byte body, a 2 x 2
// transparent image, which browsers that test the port are content with.
std::string_view HttpProbeAnswerHeader();
std::string_view HttpProbeAnswerBody();

// ---- Little-endian fields, for callers that have checked the room for them

inline void PutLe16(BYTE* out, WORD value) { Orvalis::System::Types::StoreLe16(out, value); }
inline void PutLe32(BYTE* out, DWORD value) { Orvalis::System::Types::StoreLe32(out, value); }
inline WORD GetLe16(const BYTE* in) { return Orvalis::System::Types::LoadLe16(in); }
inline DWORD GetLe32(const BYTE* in) { return Orvalis::System::Types::LoadLe32(in); }
