// The remote-desktop client's interface for virtual drivers: the records a host and a virtual driver
// library exchange. A host loads the driver, calls its exported `Load` with a link record, and from
// then on calls the procedures of the table that `Load` filled. The driver reaches the host's
// winstation driver through that driver's own link record (procedure 6 queries, 7 sets information)
// and gets back, with its write hook, the output procedures that send to the server.
//
// These are this project's shapes of the records, in the host's order of fields; sizes passed to the
// host are the sizes of these records.
#pragma once

#include <cstdint>

#include "platform/WinTypes.h"

using USHORT = std::uint16_t;
using PUSHORT = USHORT*;

// Every procedure of a table is called as (first record, parameter record, size in or out).
using PDLLPROCEDURE = int (*)(void* first, void* parameter, PUSHORT size);

struct DLLLINK {
    USHORT ProcCount;
    PDLLPROCEDURE* pProcedures;
    void* pData;
    // The library manager's table of entries; entry 2 hands out host library tables by name.
    void** pLibMgrCallTable;
};
using PDLLLINK = DLLLINK*;

// Entry 2 of the library manager's table: (library name, reserved 0, out table).
using PLIBMGRLOADPROC = int (*)(const char* libraryName, void* reserved, void** table);

struct VD {
    ULONG ChannelMask;
    PDLLLINK pWdLink;
    int LastError;
    void* pPrivate;
};
using PVD = VD*;

struct VDOPEN {
    PDLLLINK pVdLink;
    PDLLLINK pWdLink;
    ULONG ChannelMask;
    void* pfnWFEngPoll;
    void* pfnStatusMsgProc;
    void* hICAEng;
};
using PVDOPEN = VDOPEN*;

constexpr int WdVirtualWriteHook = 10;
constexpr int WdOpenVirtualChannel = 33;
constexpr int VdLastError = 0;

struct OPENVIRTUALCHANNEL {
    const char* pVCName;
    USHORT Channel;
};

struct WDQUERYINFORMATION {
    int WdInformationClass;
    void* pWdInformation;
    USHORT WdInformationLength;
    USHORT WdReturnLength;
};

struct WDSETINFORMATION {
    int WdInformationClass;
    void* pWdInformation;
    USHORT WdInformationLength;
};

// The host calls it for every arrival on a channel the hook was registered for.
using PVDWRITEPROCEDURE = void (*)(void* pVd, USHORT channel, LPBYTE data, USHORT length);
using POUTBUFRESERVEPROC = int (*)(void* pWd, USHORT byteCount);
using POUTBUFAPPENDPROC = int (*)(void* pWd, LPBYTE data, USHORT byteCount);
using POUTBUFWRITEPROC = int (*)(void* pWd);
using PAPPENDVDHEADERPROC = int (*)(void* pWd, USHORT channel, USHORT byteCount);

struct VDWRITEHOOK {
    USHORT Type;  // the channel number
    void* pVdData;
    PVDWRITEPROCEDURE pProc;
    // Filled by the host:
    void* pWdData;
    POUTBUFRESERVEPROC pOutBufReserveProc;
    POUTBUFAPPENDPROC pOutBufAppendProc;
    POUTBUFWRITEPROC pOutBufWriteProc;
    PAPPENDVDHEADERPROC pAppendVdHeaderProc;
    USHORT MaximumWriteSize;
};

struct DLLINFO {
    LPBYTE pBuffer;
    USHORT ByteCount;
};

struct VDQUERYINFORMATION {
    int VdInformationClass;
    void* pVdInformation;
    int VdInformationLength;
    int VdReturnLength;
};

struct VDSETINFORMATION {
    int VdInformationClass;
    void* pVdInformation;
    int VdInformationLength;
};

struct VDLASTERROR {
    int Error;
    char Message[256];
};

// The byte count of the capability record a driver reports from its info procedure.
constexpr USHORT kVdCapabilityRecordSize = 50;

// Results the host knows.
constexpr int CLIENT_STATUS_SUCCESS = 0;
constexpr int CLIENT_STATUS_NO_DATA = 21;
constexpr int CLIENT_ERROR_NO_OUTBUF = 30;
constexpr int CLIENT_ERROR_NO_MEMORY = 1001;
constexpr int CLIENT_ERROR_BUFFER_TOO_SMALL = 1004;
