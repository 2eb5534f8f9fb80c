/*
 * Plays the host's side for a virtual driver in one process: it calls the driver's numbered
 * procedures and answers the calls that come back. Opening gives the driver two links, one for its
 * own procedure table and one for the host's, through which it looks up channel numbers and
 * registers write hooks. The output callbacks gather one pending record, which a successful
 * reserve clears and a successful write stores in the public list. Arriving bytes travel the other
 * way, through the procedure kept in the channel's hook.
 */
#include "tools/vchost/VcHost.h"

#include <new>

#include "platform/Module.h"

namespace vchost {

namespace {

// The library manager answers for one host at a time, as a host process has one.
CVcHost* g_current = nullptr;

CVcHost* HostOf(void* wd) { return static_cast<CVcHost*>(wd); }

}  // namespace

CVcHost::CVcHost(LoadProc load) : m_load(load)
{
    // The handlers are reached by index, so the count must stay at 8 for index 7 to be within the
    // table; slots 0 to 5 stay null.
    m_wdProcedures[6] = WdQuery;
    m_wdProcedures[7] = WdSet;
    m_wdLink.ProcCount = 8;
    m_wdLink.pProcedures = m_wdProcedures;
    // HostOf casts this pointer back to the host, so it must be the CVcHost itself.
    m_wdLink.pData = this;
    m_libraryManager[2] = reinterpret_cast<void*>(&CVcHost::LibraryLoad);
}

CVcHost::~CVcHost()
{
    // Close runs driver code, so it has to come before FreeLibrary.
    if (m_open) Close();
    if (g_current == this) g_current = nullptr;
    if (m_library != nullptr) FreeLibrary(m_library);
}

CVcHost* CVcHost::FromLibrary(const std::u16string& path)
{
    HMODULE const library = LoadLibraryW(path.c_str());
    if (library == nullptr) return nullptr;
    const auto load = reinterpret_cast<LoadProc>(GetProcAddress(library, "Load"));
    if (load == nullptr) {
        FreeLibrary(library);
        return nullptr;
    }
    CVcHost* const host = new (std::nothrow) CVcHost(load);
    if (host == nullptr) {
        FreeLibrary(library);
        return nullptr;
    }
    // Ownership of the library passes to the host only here, which is why the failures above free
    // it themselves. The caller owns the returned host.
    host->m_library = library;
    return host;
}

int CVcHost::Open()
{
    link.pLibMgrCallTable = withLibraryManager ? m_libraryManager : nullptr;
    // Set before the load call, so that library requests made during it are already recorded.
    g_current = this;
    // A failed load returns with m_open still false, so the destructor will not call the close
    // procedure.
    if (const int rc = m_load(&link); rc != 0) return rc;
    open.pVdLink = &link;
    open.pWdLink = &m_wdLink;
    USHORT size = 0;
    const int rc = Procedure(2, &open, &size);
    m_open = true;
    return rc;
}

// Gives -1 when the driver has filled in no table, as before Open, or when the index lies past its
// count. The index must not be negative.
int CVcHost::Procedure(int index, void* parameter, PUSHORT size)
{
    if (link.pProcedures == nullptr || index >= link.ProcCount) return -1;
    return link.pProcedures[index](&vd, parameter, size);
}

int CVcHost::Info(std::vector<unsigned char>& record, USHORT byteCount)
{
    // The 0xEE fill shows which bytes the driver left untouched. The record is then cut to the
    // ByteCount it reports but not grown: of 64 bytes offered, a reported 40 leaves 40 and a
    // reported 200 leaves 64.
    record.assign(byteCount, 0xEE);
    DLLINFO info{record.data(), byteCount};
    USHORT size = 0;
    const int rc = Procedure(4, &info, &size);
    record.resize(info.ByteCount <= byteCount ? info.ByteCount : byteCount);
    return rc;
}

int CVcHost::Poll()
{
    unsigned char poll[16] = {};
    USHORT size = 0;
    return Procedure(5, poll, &size);
}

int CVcHost::Close()
{
    // Cleared first, so the destructor does not close a second time.
    m_open = false;
    unsigned char close[16] = {};
    USHORT size = 0;
    return Procedure(3, close, &size);
}

int CVcHost::Unload()
{
    USHORT size = 0;
    return Procedure(1, &link, &size);
}

// Goes from name to number to hook, so the driver must have registered a hook for the channel
// first. It gets a writable copy that lives only for the call, and the length is passed as a
// USHORT, so one arrival must stay within 65535 bytes.
bool CVcHost::Arrive(const std::string& channel, const std::string& bytes)
{
    const auto number = channelNumbers.find(channel);
    if (number == channelNumbers.end()) return false;
    const auto hook = hooks.find(number->second);
    if (hook == hooks.end() || hook->second.pProc == nullptr) return false;
    std::string copy = bytes;
    hook->second.pProc(hook->second.pVdData, number->second, reinterpret_cast<LPBYTE>(copy.data()),
                       static_cast<USHORT>(copy.size()));
    return true;
}

int CVcHost::WdQuery(void* wd, void* parameter, PUSHORT)
{
    auto* const query = static_cast<WDQUERYINFORMATION*>(parameter);
    if (query == nullptr || query->WdInformationClass != WdOpenVirtualChannel) return -1;
    auto* const channel = static_cast<OPENVIRTUALCHANNEL*>(query->pWdInformation);
    const auto number = HostOf(wd)->channelNumbers.find(channel->pVCName != nullptr ? channel->pVCName : "");
    if (number == HostOf(wd)->channelNumbers.end()) return 1;  // no such channel in this host
    channel->Channel = number->second;
    query->WdReturnLength = static_cast<USHORT>(sizeof(OPENVIRTUALCHANNEL));
    return 0;
}

int CVcHost::WdSet(void* wd, void* parameter, PUSHORT)
{
    auto* const set = static_cast<WDSETINFORMATION*>(parameter);
    if (set == nullptr || set->WdInformationClass != WdVirtualWriteHook) return -1;
    auto* const hook = static_cast<VDWRITEHOOK*>(set->pWdInformation);
    CVcHost* const host = HostOf(wd);
    hook->pWdData = host;
    hook->pOutBufReserveProc = OutBufReserve;
    hook->pOutBufAppendProc = OutBufAppend;
    hook->pOutBufWriteProc = OutBufWrite;
    hook->pAppendVdHeaderProc = AppendVdHeader;
    hook->MaximumWriteSize = host->maximumWriteSize;
    // Stored after the host's fields are filled in, and keyed by channel number: a second hook for
    // the same channel replaces the first.
    host->hooks[hook->Type] = *hook;
    return 0;
}

int CVcHost::OutBufReserve(void* wd, USHORT count)
{
    CVcHost* const host = HostOf(wd);
    host->reserved.push_back(count);
    int result = host->reserveResult;
    // With refuseRoom at 2, calls 0 and 1 are refused, call 2 gets room, calls 3 and 4 are
    // refused, and so on. The counter moves only while reserveResult is 0.
    if (result == 0 && host->refuseRoom > 0 &&
        host->m_reserveCalls++ % static_cast<unsigned>(host->refuseRoom + 1) < static_cast<unsigned>(host->refuseRoom)) {
        result = CLIENT_ERROR_NO_OUTBUF;
    }
    if (result == 0) host->m_pending = Write{};
    return result;
}

int CVcHost::AppendVdHeader(void* wd, USHORT channel, USHORT)
{
    CVcHost* const host = HostOf(wd);
    host->m_pending.channel = channel;
    return host->headerResult;
}

int CVcHost::OutBufAppend(void* wd, LPBYTE data, USHORT count)
{
    CVcHost* const host = HostOf(wd);
    if (host->appendResult == 0) host->m_pending.bytes.append(reinterpret_cast<const char*>(data), count);
    return host->appendResult;
}

int CVcHost::OutBufWrite(void* wd)
{
    CVcHost* const host = HostOf(wd);
    if (host->writeResult == 0) host->writes.push_back(host->m_pending);
    // Dropped after a failed write too, so its bytes cannot leak into the next record.
    host->m_pending = Write{};
    return host->writeResult;
}

// Receives no host argument, hence the use of g_current. The request is noted and answered with a
// null table and result 0.
int CVcHost::LibraryLoad(const char* name, void*, void** table)
{
    if (g_current != nullptr) g_current->libraryRequests.emplace_back(name != nullptr ? name : "");
    if (table != nullptr) *table = nullptr;
    return 0;
}

}  // namespace vchost
