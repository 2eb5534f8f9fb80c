/*
 * Implements the procedures that a host calls through a table, and connects its virtual channels
 * to client streams. Load publishes the table and keeps the host's library manager; VdOpen then
 * selects the streams, opens a channel for each and registers ICADataArrival. Arriving bytes are
 * copied to the channel's inbound buffer, and InterpretReceivedData turns them into open, write
 * and close calls on the stream. All of this works on the one CDriverState from Driver(), whose
 * arrays share the channel index. Closing the driver or detaching the library releases that state
 * through Cleanup.
 */
#include "vcclient/OrvClntVD.h"

#include <cstring>

#include "platform/Session.h"
#include "vcclient/LogConfig.h"
#include "vcclient/Logger.h"

namespace Orvalis::VirtualChannel {

namespace {

constexpr const char16_t* kFile = u"OrvClntVD";
constexpr int kWdQueryInformation = 6;
constexpr int kWdSetInformation = 7;
constexpr int kLastErrorSize = static_cast<int>(sizeof(VDLASTERROR));

using Logging::kLogError;
using Logging::kLogInformation;

// The position matters: VdOpen stores the table of entry i in hostTables[i], so reordering the
// names moves the tables too.
const char* const kHostLibraries[15] = {"CTXMEM", "CTXMODULE", "CTXCLIB",  "CTXMOUSE",      "CTXTMR",
                                        "CTXLOG", "CTXMEMINI", "CTXKBD",   "CTXOS",         "CTXWND",
                                        "CTXENG", "VP.LIB.SUBLST", "CTXFILE", "CTXPATH", "CTXGRAPH"};

// These adapters give differently typed procedures the one signature the table needs. Here the
// first argument is the link record, while in the others it is the driver record.
int LoadProc(void* link, void*, PUSHORT) { return Load(static_cast<PDLLLINK>(link)); }
int UnloadProc(void* vd, void* link, PUSHORT size) { return VdUnload(static_cast<PVD>(vd), static_cast<PDLLLINK>(link), size); }
int OpenProc(void* vd, void* open, PUSHORT size) { return VdOpen(static_cast<PVD>(vd), static_cast<PVDOPEN>(open), size); }
int CloseProc(void* vd, void* close, PUSHORT size) { return VdClose(static_cast<PVD>(vd), close, size); }
int InfoProc(void* vd, void* info, PUSHORT size) { return VdInfo(static_cast<PVD>(vd), static_cast<DLLINFO*>(info), size); }
int PollProc(void* vd, void* poll, PUSHORT size) { return VdPoll(static_cast<PVD>(vd), poll, size); }
int QueryProc(void* vd, void* query, PUSHORT size)
{
    return VdQueryInformation(static_cast<PVD>(vd), static_cast<VDQUERYINFORMATION*>(query), size);
}
int SetProc(void* vd, void* set, PUSHORT size)
{
    return VdSetInformation(static_cast<PVD>(vd), static_cast<VDSETINFORMATION*>(set), size);
}

// The host picks a procedure by its position, so the order is part of the interface, and the
// length must agree with the ProcCount set in Load.
PDLLPROCEDURE g_procedures[8] = {LoadProc, UnloadProc, OpenProc, CloseProc, InfoProc, PollProc, QueryProc, SetProc};
// Handed to the host at Load; its use is the host's business.
unsigned char g_driverBlock[64];

// A procedure of the host's winstation driver, through the link record the driver record holds.
int VdCallWd(PVD vd, int procedure, void* parameter, PUSHORT size)
{
    // Each step to the procedure is checked, and a gap gives -1. Procedure 7 needs a ProcCount of
    // at least 8. Otherwise the host's own result is passed on, with 0 treated as success by the
    // callers here.
    PDLLLINK const wd = vd != nullptr ? vd->pWdLink : nullptr;
    if (wd == nullptr || wd->pProcedures == nullptr || wd->ProcCount <= procedure ||
        wd->pProcedures[procedure] == nullptr) {
        return -1;
    }
    return wd->pProcedures[procedure](wd->pData, parameter, size);
}

// Stores the low byte first whatever the machine's byte order or the alignment of the target:
// 0x1234 becomes 34 12.
void PutU16(unsigned char* at, unsigned value)
{
    at[0] = static_cast<unsigned char>(value & 0xFF);
    at[1] = static_cast<unsigned char>((value >> 8) & 0xFF);
}

// Opens a channel for each selected stream in two host calls: the first yields the channel number,
// the second exchanges the arrival callback for the host's output functions. An error returns at
// once and does not undo the channels of earlier rounds.
int OpenChannels(PVD vd, PVDOPEN open, PUSHORT size)
{
    CDriverState& d = Driver();
    open->ChannelMask = 0;
    for (int i = 0; i < kChannelCount; ++i) {
        if (d.streams[i].IsEmpty()) continue;
        if (size != nullptr) *size = static_cast<USHORT>(sizeof(VDOPEN));
        OPENVIRTUALCHANNEL channel{d.names[i], 0};
        WDQUERYINFORMATION query{WdOpenVirtualChannel, &channel, static_cast<USHORT>(sizeof(channel)), 0};
        USHORT querySize = static_cast<USHORT>(sizeof(query));
        if (const int rc = VdCallWd(vd, kWdQueryInformation, &query, &querySize); rc != 0) {
            ORV_VCLOG(kLogError, kFile, "Opening channel '", d.names[i], "' failed with error ", rc);
            return rc;
        }
        // The number is the host's choice and is not the index; ICADataArrival uses this entry to
        // get back from one to the other. Channels 3 and 5 would give the mask 0x28.
        d.channels[i] = channel.Channel;
        // A channel number beyond the mask's bits cannot be signalled; the host never hands one out.
        if (channel.Channel < 32) open->ChannelMask |= 1u << channel.Channel;
        vd->pPrivate = nullptr;

        // The hook carries data both ways: type, driver record and callback go in, and the host
        // fills in the rest during the call. It is a local, so what is needed later must be copied
        // out before the round ends.
        VDWRITEHOOK hook{};
        hook.Type = channel.Channel;
        hook.pVdData = vd;
        hook.pProc = ICADataArrival;
        WDSETINFORMATION set{WdVirtualWriteHook, &hook, static_cast<USHORT>(sizeof(hook))};
        USHORT setSize = static_cast<USHORT>(sizeof(set));
        if (const int rc = VdCallWd(vd, kWdSetInformation, &set, &setSize); rc != 0) {
            ORV_VCLOG(kLogError, kFile, "Registering writehook failed with error ", rc);
            return rc;
        }
        d.output[i] = CHostOutput{hook.pWdData, hook.pOutBufReserveProc, hook.pOutBufAppendProc, hook.pOutBufWriteProc,
                                  hook.pAppendVdHeaderProc};
        ORV_VCLOG(kLogInformation, kFile, "Stored function pointers");
        ORV_VCLOG(kLogInformation, kFile, "pWd = ", static_cast<const void*>(hook.pWdData));
        ORV_VCLOG(kLogInformation, kFile, "OutBufReserve = ", reinterpret_cast<const void*>(hook.pOutBufReserveProc));
        ORV_VCLOG(kLogInformation, kFile, "OutBufAppend = ", reinterpret_cast<const void*>(hook.pOutBufAppendProc));
        ORV_VCLOG(kLogInformation, kFile, "OutBufWrite = ", reinterpret_cast<const void*>(hook.pOutBufWriteProc));
        ORV_VCLOG(kLogInformation, kFile, "AppendVdHeader = ", reinterpret_cast<const void*>(hook.pAppendVdHeaderProc));
        // A host that allows 5 bytes or fewer per write leaves no room for data; that size is 0 here
        // rather than wrapping round to a huge one, and the allocation below refuses it.
        d.maxData[i] = hook.MaximumWriteSize > 5 ? static_cast<USHORT>(hook.MaximumWriteSize - 5) : 0;
        if (!d.inbound[i].Allocate(kInboundCapacity) || !d.outbound[i].Allocate(d.maxData[i])) {
            ORV_VCLOG(kLogError, kFile, "Allocation of ", static_cast<DWORD>(d.maxData[i]) + kInboundCapacity,
                      " bytes failed");
            return CLIENT_ERROR_NO_MEMORY;
        }
    }
    return 0;
}

// The order matters: the connection is closed while its stream still exists, then the stream is
// cleaned up, and only then is the slot emptied. Pending must return to 0 along with the outbound
// buffer, since it counts bytes held there. A second run finds an empty slot and has nothing left
// to close.
void CleanupIndex(CDriverState& d, int i)
{
    if (!d.streams[i].IsEmpty()) {
        if (d.handles[i] != 0) d.streams[i]->Close(d.handles[i]);
        // A failure is only logged; the slot is emptied regardless, so closing always runs to its
        // end.
        if (const DWORD rc = d.streams[i]->Cleanup(); rc != 0) {
            ORV_VCLOG(kLogError, kFile, "Cleanup of client stream failed with error ", rc);
        }
        d.streams[i].Reset();
    }
    d.handles[i] = 0;
    d.pending[i] = 0;
    d.outbound[i].Free();
    d.inbound[i].Free();
}

// The caller must supply at least kVdCapabilityRecordSize bytes, which DriverInfo checks. Clearing
// the record first makes every byte not set below 0.
void WriteCapabilityRecord(unsigned char* record)
{
    CDriverState& d = Driver();
    std::memset(record, 0, kVdCapabilityRecordSize);
    PutU16(record, kVdCapabilityRecordSize);
    record[3] = 3;  // module class: virtual driver
    record[4] = 1;  // lowest version
    record[5] = 1;  // highest version
    // Four bytes, so the terminating zero is copied too.
    std::memcpy(record + 19, "ICA", 4);
    const ULONG mask = d.channelMask;
    record[36] = static_cast<unsigned char>(mask & 0xFF);
    record[37] = static_cast<unsigned char>((mask >> 8) & 0xFF);
    record[38] = static_cast<unsigned char>((mask >> 16) & 0xFF);
    record[39] = static_cast<unsigned char>((mask >> 24) & 0xFF);
    // The record has room for one size, so it gets the largest among the channels with a stream,
    // or 0 when there is none. A size of 2043 (0x07FB) is stored as FB 07.
    USHORT largest = 0;
    for (int i = 0; i < kChannelCount; ++i) {
        if (!d.streams[i].IsEmpty() && d.maxData[i] > largest) largest = d.maxData[i];
    }
    PutU16(record + 48, largest);
}

}  // namespace

// The state is built on the first call, which DllMain makes at attach when it stores the module
// handle.
CDriverState& Driver()
{
    static CDriverState state;
    return state;
}

int Load(PDLLLINK link)
{
    if (link == nullptr) return -1;
    link->ProcCount = 8;
    link->pProcedures = g_procedures;
    link->pData = g_driverBlock;
    // Only the pointer is kept, so the host's table must still be valid when VdOpen calls through
    // it.
    Driver().libraryManager = link->pLibMgrCallTable;
    return 0;
}

// Withdraws the table from the link record and nothing more; streams and buffers are released by
// VdClose or at detach.
int VdUnload(PVD, PDLLLINK link, PUSHORT)
{
    if (link != nullptr) {
        link->ProcCount = 0;
        link->pProcedures = nullptr;
        link->pData = nullptr;
    }
    return 0;
}

int VdOpen(PVD vd, PVDOPEN open, PUSHORT size)
{
    CDriverState& d = Driver();
    if (d.libraryManager != nullptr && d.libraryManager[2] != nullptr) {
        const auto loader = reinterpret_cast<PLIBMGRLOADPROC>(d.libraryManager[2]);
        for (int i = 0; i < 15; ++i) loader(kHostLibraries[i], nullptr, &d.hostTables[i]);
    }
    if (vd == nullptr || open == nullptr) return -1;
    d.enginePoll = open->pfnWFEngPoll;
    d.statusMessage = open->pfnStatusMsgProc;
    d.engine = open->hICAEng;
    vd->ChannelMask = 0;
    // This must be set before DriverOpen, because VdCallWd reaches the host through it; without
    // the link every channel open would fail with -1.
    vd->pWdLink = open->pWdLink;
    vd->LastError = 0;
    vd->pPrivate = nullptr;
    const int result = DriverOpen(vd, open, size);
    vd->ChannelMask = open->ChannelMask;
    // This copy is for WriteCapabilityRecord, which reads the mask from the shared state and not
    // from the driver record.
    d.channelMask = open->ChannelMask;
    return result;
}

int DriverOpen(PVD vd, PVDOPEN open, PUSHORT size)
{
    if (vd == nullptr || open == nullptr) return -1;
    CDriverState& d = Driver();
    // An existing log stream is kept, so opening again without a close does not configure logging
    // twice.
    if (d.logStream.IsEmpty()) Logging::ConfigureLogging(d.logStream, d.statistics.on);
    ORV_VCLOG(kLogInformation, kFile, "DriverOpen ", static_cast<const void*>(vd), ",", static_cast<const void*>(open));
    // Streams come before channels: OpenChannels skips empty slots and would otherwise open
    // nothing.
    if (!SelectClientStreams(d.streams, d.module)) return -1;
    if (const int rc = OpenChannels(vd, open, size); rc != 0) return rc;
    ORV_VCLOG(kLogInformation, kFile, "Virtual channel successfully initialized");
    return 0;
}

int VdClose(PVD vd, void* close, PUSHORT size) { return DriverClose(vd, close, size); }

// Returns 0 in any case, since Cleanup only logs its errors. The log stream goes too, so the next
// DriverOpen sets up logging afresh.
int DriverClose(PVD, void*, PUSHORT)
{
    ORV_VCLOG(kLogInformation, kFile, "DriverClose");
    Cleanup();
    return 0;
}

int VdInfo(PVD vd, DLLINFO* info, PUSHORT size) { return DriverInfo(vd, info, size); }

int DriverInfo(PVD vd, DLLINFO* info, PUSHORT size)
{
    ORV_VCLOG(kLogInformation, kFile, "DriverInfo ", static_cast<const void*>(vd), ",", static_cast<const void*>(info));
    if (vd == nullptr || info == nullptr) return -1;
    if (size != nullptr) *size = static_cast<USHORT>(sizeof(DLLINFO));
    // The given size is saved because ByteCount is overwritten with the required one before the
    // test. A caller can thus pass 0, get CLIENT_ERROR_BUFFER_TOO_SMALL together with the size,
    // and ask again with a large enough buffer.
    const USHORT given = info->ByteCount;
    info->ByteCount = kVdCapabilityRecordSize;
    if (given < kVdCapabilityRecordSize) return CLIENT_ERROR_BUFFER_TOO_SMALL;
    if (info->pBuffer == nullptr) return -1;
    WriteCapabilityRecord(info->pBuffer);
    return 0;
}

int VdPoll(PVD vd, void* poll, PUSHORT size) { return DriverPoll(vd, poll, size); }

// Only VdLastError gets an answer: the code from the driver record with an empty message. Any
// other class, or a null query, is logged and reported as success with the query left as it was.
int VdQueryInformation(PVD vd, VDQUERYINFORMATION* query, PUSHORT size)
{
    if (query != nullptr && query->VdInformationClass == VdLastError) {
        if (query->VdInformationLength < kLastErrorSize) return CLIENT_ERROR_BUFFER_TOO_SMALL;
        ORV_VCLOG(kLogInformation, kFile, "DriverGetLastError ", static_cast<const void*>(vd), ",",
                  static_cast<const void*>(query->pVdInformation));
        if (vd == nullptr || query->pVdInformation == nullptr) return -1;
        auto* const error = static_cast<VDLASTERROR*>(query->pVdInformation);
        error->Error = vd->LastError;
        error->Message[0] = 0;
        query->VdReturnLength = kLastErrorSize;
        return 0;
    }
    ORV_VCLOG(kLogInformation, kFile, "DriverQueryInformation ", static_cast<const void*>(vd), ",",
              static_cast<const void*>(query));
    if (query != nullptr) {
        ORV_VCLOG(kLogInformation, kFile, "pVdQueryInformation->VdInformationClass = ", query->VdInformationClass);
    }
    if (size != nullptr) *size = static_cast<USHORT>(sizeof(VDQUERYINFORMATION));
    return 0;
}

// Accepts every request with 0 and changes no state; the call only leaves a trace in the log.
int VdSetInformation(PVD vd, VDSETINFORMATION* set, PUSHORT)
{
    ORV_VCLOG(kLogInformation, kFile, "DriverSetInformation ", static_cast<const void*>(vd), ",",
              static_cast<const void*>(set));
    if (set != nullptr) {
        ORV_VCLOG(kLogInformation, kFile, "pVdQueryInformation->VdInformationClass = ", set->VdInformationClass);
    }
    return 0;
}

// The host calls this with its own channel number. The bytes are copied before they are
// interpreted, so the streams work on the driver's buffer and not on the host's.
void ICADataArrival(void* vd, USHORT channel, LPBYTE data, USHORT length)
{
    ORV_VCLOG(kLogInformation, kFile, "ICADataArrival ", static_cast<const void*>(vd), ",", channel, ",",
              static_cast<const void*>(data), ",", length);
    if (data == nullptr || length == 0) return;
    CDriverState& d = Driver();
    // Slots without a stream must be skipped: their channel number starts as 0 and would wrongly
    // match an arrival on channel 0.
    int index = -1;
    for (int i = 0; i < kChannelCount && index < 0; ++i) {
        if (!d.streams[i].IsEmpty() && d.channels[i] == channel) index = i;
    }
    if (index < 0) return;
    // InterpretReceivedData takes the buffer's size as the length of the arrival, so the request
    // is for exactly this length and not merely for enough room.
    if (!d.inbound[index].Allocate(length)) {
        ORV_VCLOG(kLogError, kFile, "Allocation of ", length, " bytes failed");
        return;
    }
    std::memcpy(d.inbound[index].GetData(), data, length);
    InterpretReceivedData(index);
}

// Index 1 passes the whole arrival to its stream, while index 0 reads the first byte as a command.
// Errors end in the log, as there is no return value to carry them to the host.
void InterpretReceivedData(int index)
{
    ORV_VCLOG(kLogInformation, kFile, "InterpretReceivedData");
    CDriverState& d = Driver();
    if (index < 0 || index >= kChannelCount || d.streams[index].IsEmpty()) return;
    System::Types::CByteBuffer& arrival = d.inbound[index];
    const DWORD length = arrival.GetSize();
    if (length == 0 || arrival.GetData() == nullptr) return;
    CClientStream& stream = *d.streams[index];
    if (index == 1) {
        // This channel has no open command, so the first arrival opens the connection and later
        // ones reuse it until Cleanup. After a failed open the handle is 0 again: this arrival is
        // lost, but the next one tries anew.
        if (d.handles[1] == 0) {
            if (const DWORD rc = stream.Open(&d.handles[1]); rc != 0) {
                d.handles[1] = 0;
                ORV_VCLOG(kLogError, kFile, "CClientStream::Open failed with", rc);
                return;
            }
        }
        if (const DWORD rc = stream.Write(d.handles[1], arrival.GetData(), length, 0); rc != 0) {
            ORV_VCLOG(kLogError, kFile, "CClientStream::Write failed with", rc);
        }
        return;
    }
    CJobStatistics& s = d.statistics;
    // Reading the first byte is allowed because empty arrivals have already returned above.
    const BYTE command = arrival.GetData()[0];
    switch (command) {
    case COMM_OPEN:
        if (s.on) {
            // The totals start at 0 for each job. The job watch runs from here to COMM_CLOSE,
            // while the client watch is restarted around each group of stream calls and added up
            // in clientTime.
            s.jobDuration = s.clientTime = s.channelTime = 0;
            s.job.Restart();
            s.client.Restart();
        }
        // A connection left open by the server would stay half-open in the print client.
        if (d.handles[0] != 0) {
            ORV_VCLOG(kLogInformation, kFile, "Closing the earlier client connection before the new one");
            stream.Close(d.handles[0]);
            d.handles[0] = 0;
        }
        // Answers of the earlier connection that never went out belong to no one now.
        if (d.pending[0] != 0) {
            ORV_VCLOG(kLogInformation, kFile, "Dropping ", d.pending[0], " bytes of the earlier connection");
            d.pending[0] = 0;
        }
        // A failed open leaves the handle at 0, which makes the COMM_DATA case refuse the data
        // that follows.
        if (stream.Open(&d.handles[0]) != 0) {
            d.handles[0] = 0;
        } else {
            ORV_VCLOG(kLogInformation, kFile, "Client connection opened");
        }
        if (s.on) s.clientTime += s.client.Elapsed();
        break;
    case COMM_CLOSE:
        if (s.on) s.client.Restart();
        // No connection is no handle to hand a library.
        if (d.handles[0] != 0) stream.Close(d.handles[0]);
        d.handles[0] = 0;
        ORV_VCLOG(kLogInformation, kFile, "Client connection closed");
        if (s.on) {
            s.clientTime += s.client.Elapsed();
            // Both totals must be complete before the report below is written.
            s.jobDuration += s.job.Elapsed();
            ReportJobStatistics(s.jobDuration, s.clientTime, s.channelTime);
        }
        break;
    case COMM_DATA:
        if (d.handles[0] == 0) {
            ORV_VCLOG(kLogError, kFile, "Data without an open client connection refused: ", length - 1, " bytes");
            break;
        }
        if (s.on) s.client.Restart();
        // The command byte is not part of the data: an arrival of 101 bytes writes 100, starting
        // at the second byte.
        if (stream.Write(d.handles[0], arrival.GetData() + 1, length - 1, 0) == 0) {
            ORV_VCLOG(kLogInformation, kFile, "Sent ", length - 1, " bytes to client");
        }
        if (s.on) s.clientTime += s.client.Elapsed();
        break;
    default:
        ORV_VCLOG(kLogError, kFile, "Unknown communication byte: ", static_cast<unsigned int>(command));
        break;
    }
}

void Cleanup()
{
    ORV_VCLOG(kLogInformation, kFile, "Cleanup");
    CDriverState& d = Driver();
    // The streams go first, because CleanupIndex still logs their errors; the logger must outlast
    // them.
    for (int i = 0; i < kChannelCount; ++i) CleanupIndex(d, i);
    // Only the logger the driver made is its to remove; a second Cleanup finds none.
    if (!d.logStream.IsEmpty()) Logging::ShutDownLogging(d.logStream);
}

BOOL DllMain(HMODULE module, DWORD reason, void*)
{
    if (reason == DLL_PROCESS_ATTACH) {
        SetDllDirectoryW(u"");
        // DriverOpen later passes this handle to SelectClientStreams.
        Driver().module = module;
        // Turns off the notifications for starting and ending threads, which this function does
        // not handle anyway.
        DisableThreadLibraryCalls(module);
    } else if (reason == DLL_PROCESS_DETACH) {
        // Covers a host that unloads the library without VdClose; after a VdClose the slots are
        // already empty.
        Cleanup();
    }
    return TRUE;
}

}  // namespace Orvalis::VirtualChannel
