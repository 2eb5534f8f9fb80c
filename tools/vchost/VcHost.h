// A small remote-desktop client of our own for virtual drivers: it calls a driver's entry point and
// procedures as a host does, plays the winstation driver underneath (opening channels by name,
// registering write hooks, output buffers with their headers), hands the driver arrivals and keeps
// what the driver writes to each channel. Faults of the output procedures can be injected.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/VirtualDriver.h"
#include "platform/WinTypes.h"

namespace vchost {

using LoadProc = int (*)(PDLLLINK link);

class CVcHost {
public:
    // One record the driver wrote: the channel of its header and the bytes behind it.
    struct Write {
        USHORT channel;
        std::string bytes;
    };

    explicit CVcHost(LoadProc load);
    ~CVcHost();
    CVcHost(const CVcHost&) = delete;
    CVcHost& operator=(const CVcHost&) = delete;

    // The driver library at the path, through the platform's loader; null when it or its `Load`
    // cannot be had. The host frees it when it goes.
    static CVcHost* FromLibrary(const std::u16string& path);

    // Load, then VdOpen; the result of the first that fails, else VdOpen's.
    int Open();
    int Procedure(int index, void* parameter, PUSHORT size);
    int Info(std::vector<unsigned char>& record, USHORT byteCount);
    int Poll();
    int Close();
    int Unload();
    // Hands the driver one arrival on the named channel; false when the driver hooked no such channel.
    bool Arrive(const std::string& channel, const std::string& bytes);

    // Set before Open.
    USHORT maximumWriteSize = 2048;
    std::map<std::string, USHORT> channelNumbers{{"VEVEZER", 5}, {"ZURERAV", 6}};
    bool withLibraryManager = true;
    // Codes the output procedures return (0: they work).
    int reserveResult = 0;
    int headerResult = 0;
    int appendResult = 0;
    int writeResult = 0;
    // When above 0, OutBufReserve refuses room that many times in a row before each time it gives it.
    int refuseRoom = 0;

    std::vector<Write> writes;                 // completed writes, in order
    std::vector<std::string> libraryRequests;  // names the driver asked the library manager for
    std::vector<USHORT> reserved;              // byte counts of OutBufReserve
    std::map<USHORT, VDWRITEHOOK> hooks;       // by channel number
    DLLLINK link{};
    VD vd{};
    VDOPEN open{};

private:
    static int WdQuery(void* wd, void* parameter, PUSHORT size);
    static int WdSet(void* wd, void* parameter, PUSHORT size);
    static int OutBufReserve(void* wd, USHORT count);
    static int OutBufAppend(void* wd, LPBYTE data, USHORT count);
    static int OutBufWrite(void* wd);
    static int AppendVdHeader(void* wd, USHORT channel, USHORT count);
    static int LibraryLoad(const char* name, void* reserved, void** table);

    LoadProc m_load;
    HMODULE m_library = nullptr;
    PDLLPROCEDURE m_wdProcedures[8] = {};
    DLLLINK m_wdLink{};
    void* m_libraryManager[4] = {};
    Write m_pending{};
    unsigned m_reserveCalls = 0;
    bool m_open = false;
};

}  // namespace vchost
