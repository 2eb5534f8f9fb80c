// The command table of the protocol: for every command of the wire format, in the versions that
// matter, what the service answers to the 36-byte header, the protocol state afterwards, whether the
// protocol is over, and what one more byte from the peer then brings. The transport-double tests and
// the loopback tests run the same rows.
//
// The rows assume a running configuration with kPacketSize, kBandwidth and kBillingId and no printer
// list. Expected bytes are written out from the protocol's documented layout, never taken from the
// code under test.
#pragma once

#include <utility>
#include <vector>

#include "tests/printjobs/ProtoTestSupport.h"

namespace prototest {

inline constexpr DWORD kPacketSize = 4096;
inline constexpr DWORD kBandwidth = 128000;
inline constexpr DWORD kBillingId = 0x01020304;

// The answer to a printer-ID list without printers: 4 bytes follow, no entries, no default.
inline const Bytes kEmptyIdList = {0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF};

struct CommandCase {
    const char* what;
    DWORD version;
    DWORD command;
    DWORD length;
    DWORD parameter;
    Bytes answer;       // everything the service sends for the header
    int state;          // the state afterwards
    bool ended;         // the protocol is over (the object finished)
    // What one more byte from the peer brings: its answer and whether the protocol is then over.
    std::pair<Bytes, bool> next;
    friend void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.what; }
};

inline const Bytes kAck0 = {0};
inline const Bytes kAck1 = {1};
inline const Bytes kAck3 = {3};
// After the end each further piece hears that the protocol is over.
inline const std::pair<Bytes, bool> kEndedAgain{{0}, true};
// A full header waits: any further byte ends the protocol, silently the first time.
inline const std::pair<Bytes, bool> kEndsNow{{}, true};
// The command is done; further bytes mean nothing.
inline const std::pair<Bytes, bool> kIgnored{{}, false};
// The byte is the first of the command's data, which is answered once complete.
inline const std::pair<Bytes, bool> kTakenAsData{{}, false};

inline const std::vector<CommandCase>& CommandTable()
{
    static const std::vector<CommandCase> rows{
        {"file transfer v2", 2, 1, 100, 0, kAck1, CProto::GETFILE, false, kTakenAsData},
        {"file transfer v1", 1, 1, 0, 100, kAck1, CProto::GETFILE, false, kTakenAsData},
        {"printer id list", 2, 2, 0, 0, Concat({kAck1, kEmptyIdList}), CProto::GOTDATA, false, kIgnored},
        {"printer id list v1", 1, 2, 0, 0, kAck0, CProto::CMDERR, true, kEndedAgain},
        {"wide printer id list", 2, 14, 0, 0, Concat({kAck1, kEmptyIdList}), CProto::GOTDATA, false,
         kIgnored},
        {"wide printer id list v1", 1, 14, 0, 0, kAck0, CProto::CMDERR, true, kEndedAgain},
        {"message", 2, 3, 5, 2, kAck1, CProto::GETDATA, false, kTakenAsData},
        {"message v1", 1, 3, 5, 2, kAck0, CProto::CMDERR, true, kEndedAgain},
        {"send font", 2, 4, 0, 0, kAck3, CProto::CMDERR, true, kEndedAgain},
        {"send font v1", 1, 4, 0, 0, kAck0, CProto::CMDERR, true, kEndedAgain},
        {"query font", 2, 5, 0, 0, kAck3, CProto::CMDERR, true, kEndedAgain},
        {"query spooler memory", 2, 6, 0, 0, kAck3, CProto::CMDERR, true, kEndedAgain},
        {"compressed print data", 2, 7, 0, 0, kAck1, CProto::WAITPACKETHEADER, false, kTakenAsData},
        {"compressed print data v1", 1, 7, 0, 0, kAck0, CProto::CMDERR, true, kEndedAgain},
        {"packet size", 2, 8, 0, 0, Concat({kAck1, Le32(kPacketSize)}), CProto::GOTDATA, false, kIgnored},
        {"packet size v1", 1, 8, 0, 0, kAck0, CProto::CMDERR, true, kEndedAgain},
        {"bandwidth", 2, 9, 0, 0, Concat({kAck1, Le32(kBandwidth)}), CProto::GOTDATA, false, kIgnored},
        {"billing id", 2, 12, 0, 0, Concat({kAck1, Le32(kBillingId)}), CProto::GOTDATA, false, kIgnored},
        {"print job with job header", 2, 13, 0, 0, kAck1, CProto::WAITJOBHEADER, false, kTakenAsData},
        {"print job with job header v1", 1, 13, 0, 0, kAck0, CProto::CMDERR, true, kEndedAgain},
        {"start of tls without tls", 2, 16, 0, 0, kAck3, CProto::WAITFORHEADER, false, kEndsNow},
        {"start of tls v1", 1, 16, 0, 0, kAck0, CProto::CMDERR, true, kEndedAgain},
        // Command 17 answers from its worker, later: ProtoPrinterPropsTest.
        {"continued job as first command", 2, 18, 0, 0, kAck1, CProto::WAITFORHEADER, false, kEndsNow},
        {"configuration revision without list", 2, 19, 0, 0, Concat({kAck1, Le32(0)}), CProto::WAITFORHEADER,
         false, kEndsNow},
        {"configuration revision v1", 1, 19, 0, 0, kAck0, CProto::CMDERR, true, kEndedAgain},
        {"printer status", 2, 20, 0, 0, kAck3, CProto::WAITFORHEADER, false, kEndsNow},
        {"get configuration", 2, 240, 0, 0, kAck3, CProto::CMDERR, true, kEndedAgain},
        {"get configuration v1", 1, 240, 0, 0, kAck0, CProto::CMDERR, true, kEndedAgain},
        {"put configuration", 2, 241, 0, 0, kAck3, CProto::CMDERR, true, kEndedAgain},
        {"re-read printers", 2, 242, 0, 1, kAck3, CProto::WAITFORHEADER, false, kEndsNow},
        {"re-read printers v1", 1, 242, 0, 1, kAck0, CProto::CMDERR, true, kEndedAgain},
        {"unknown command", 2, 99, 0, 0, kAck3, CProto::CMDERR, true, kEndedAgain},
        {"unknown command v1", 1, 99, 0, 0, kAck3, CProto::CMDERR, true, kEndedAgain},
        {"command 0", 2, 0, 0, 0, kAck3, CProto::CMDERR, true, kEndedAgain},
        {"version 0", 0, 2, 0, 0, kAck0, CProto::CMDERR, true, kEndedAgain},
        {"version 3", 3, 2, 0, 0, kAck0, CProto::CMDERR, true, kEndedAgain},
        {"version 3 unknown command", 3, 99, 0, 0, kAck0, CProto::CMDERR, true, kEndedAgain},
        {"version 0xFFFFFFFF", 0xFFFFFFFF, 8, 0, 0, kAck0, CProto::CMDERR, true, kEndedAgain}
    };
    return rows;
}

}  // namespace prototest
