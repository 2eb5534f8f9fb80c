// The virtual driver that a remote-desktop client loads: its procedure table, its channels
// 'VEVEZER' (index 0, the print connection with one command byte per arrival) and 'ZURERAV'
// (index 1, the session-in-session requests, passed through whole), and the poll that sends what the
// client streams return to the server. The driver has no threads: everything runs in the host's
// calls, on the host's thread.
#pragma once

#include "platform/VirtualDriver.h"
#include "platform/WinTypes.h"
#include "vcclient/Buffer.h"
#include "vcclient/ClientStreamSelect.h"
#include "vcclient/LogStream.h"
#include "vcclient/Stopwatch.h"
#include "vcclient/Types.h"

namespace Orvalis::VirtualChannel {

constexpr int kChannelCount = 2;
constexpr DWORD kInboundCapacity = 10000;
constexpr DWORD kPollReadTimeout = 100;

// Command bytes of 'VEVEZER'; nothing like them goes the other way.
constexpr BYTE COMM_OPEN = 1;
constexpr BYTE COMM_CLOSE = 2;
constexpr BYTE COMM_DATA = 3;

struct CHostOutput {
    void* wd = nullptr;
    POUTBUFRESERVEPROC reserve = nullptr;
    POUTBUFAPPENDPROC append = nullptr;
    POUTBUFWRITEPROC write = nullptr;
    PAPPENDVDHEADERPROC header = nullptr;
};

struct CJobStatistics {
    bool on = false;
    CStopwatch job;
    CStopwatch client;
    CStopwatch channel;
    double jobDuration = 0;
    double clientTime = 0;
    double channelTime = 0;
};

// One per process, built when the library loads.
struct CDriverState {
    const char* names[kChannelCount] = {"VEVEZER", "ZURERAV"};
    ClientStreamSlots streams;
    StreamHandle handles[kChannelCount] = {0, 0};
    USHORT channels[kChannelCount] = {0, 0};
    USHORT maxData[kChannelCount] = {0, 0};
    System::Types::CByteBuffer outbound[kChannelCount];
    // Bytes at the start of the outbound buffer that were read from the stream but that the host had
    // no room for yet; they go out before the stream is read again.
    DWORD pending[kChannelCount] = {0, 0};
    System::Types::CByteBuffer inbound[kChannelCount];
    CHostOutput output[kChannelCount];
    void** libraryManager = nullptr;
    void* hostTables[15] = {};
    void* enginePoll = nullptr;
    void* statusMessage = nullptr;
    void* engine = nullptr;
    HMODULE module = nullptr;
    ULONG channelMask = 0;  // the driver record's, for the capability record
    System::Types::CClassPtr<Logging::CLogStreamFile> logStream;
    bool firstPollDone = false;
    CJobStatistics statistics;
};

CDriverState& Driver();

// The exported entry point, and the procedures of the table it fills (in the table's order).
int Load(PDLLLINK link);
int VdUnload(PVD vd, PDLLLINK link, PUSHORT size);
int VdOpen(PVD vd, PVDOPEN open, PUSHORT size);
int VdClose(PVD vd, void* close, PUSHORT size);
int VdInfo(PVD vd, DLLINFO* info, PUSHORT size);
int VdPoll(PVD vd, void* poll, PUSHORT size);
int VdQueryInformation(PVD vd, VDQUERYINFORMATION* query, PUSHORT size);
int VdSetInformation(PVD vd, VDSETINFORMATION* set, PUSHORT size);

int DriverOpen(PVD vd, PVDOPEN open, PUSHORT size);
int DriverInfo(PVD vd, DLLINFO* info, PUSHORT size);
int DriverPoll(PVD vd, void* poll, PUSHORT size);
int DriverClose(PVD vd, void* close, PUSHORT size);
int SendToServer(int index, DWORD count);
void ICADataArrival(void* vd, USHORT channel, LPBYTE data, USHORT length);
void InterpretReceivedData(int index);
void Cleanup();
// The library's attach and detach.
BOOL DllMain(HMODULE module, DWORD reason, void* reserved);

// The statistics report of one job, at level 8.
void ReportJobStatistics(double jobDuration, double clientTime, double channelTime);

}  // namespace Orvalis::VirtualChannel
