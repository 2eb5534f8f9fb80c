/*
 * Decides by which route the driver reaches the print client and fills the caller's stream slots.
 * The registry says whether session-in-session is wanted, and three session libraries are asked
 * whether the process runs in a remote session; when both hold, slots 0 and 1 get the pair of
 * session streams. Otherwise the in-process library is tried, then the TCP route, and only slot 0
 * is filled. The streams come from a shared table of makers, and a filled slot 0 ends any later
 * selection at once.
 */
#include "vcclient/ClientStreamSelect.h"

#include <cstdint>
#include <memory>
#include <new>

#include "platform/Error.h"
#include "platform/Session.h"
#include "platform/System.h"
#include "vcclient/Buffer.h"
#include "vcclient/ClientStreamDll.h"
#include "vcclient/ClientStreamExe.h"
#include "vcclient/ClientStreamVc.h"
#include "vcclient/ClientStreamVd.h"
#include "vcclient/Logger.h"
#include "vcclient/ModuleFinder.h"
#include "vcclient/RegKey.h"
#include "vcclient/RegValue.h"
#include "vcclient/VdpApiDll.h"
#include "vcclient/WfApiDll.h"
#include "vcclient/WtsApi32Dll.h"

namespace Orvalis::VirtualChannel {

namespace {

constexpr const char16_t* kFile = u"OrvClntVD";
constexpr const char16_t* kDriverKey = u"Software\\Orvalis\\QVClnICA";
constexpr DWORD kCurrentSession = 0xFFFFFFFF;
constexpr DWORD kWfConnectState = 8;
constexpr DWORD kWfStateActive = 1;
constexpr DWORD kWtsClientName = 10;

using Logging::kLogError;
using Logging::kLogInformation;
using System::Types::CWideBuffer;

CWideBuffer ResolveModule(const char16_t* name, HMODULE driverModule)
{
    CWideBuffer path;
    Glydex::CModuleFinder finder(name);
    // The finder's result is not looked at: the path goes to a library wrapper as it is, and that
    // wrapper's Load decides whether it was usable.
    finder.FindModule(path, driverModule, false);
    return path;
}

// The Horizon bridge's verdict; false also when it is not there.
bool IsHorizonSession(Glydex::CVdpApiDll& bridge)
{
    // A bridge that does not load is an ordinary "no" and not an error, so the ICA and RDP checks
    // still get their turn.
    if (!bridge.Load()) return false;
    if (!bridge.IsNestedClient(kCurrentSession)) {
        ORV_VCLOG(kLogInformation, kFile, "No nested client session detected.. Skipping PCoIP- and BLAST-detection...");
        return false;
    }
    ORV_VCLOG(kLogInformation, kFile, "Nested client session detected.. keep on checking for pcoip and blast...");
    if (bridge.IsPCoIPSession(kCurrentSession)) {
        ORV_VCLOG(kLogInformation, kFile, "Running in PCoIP session");
        return true;
    }
    if (bridge.IsBlastSession(kCurrentSession)) {
        ORV_VCLOG(kLogInformation, kFile, "Running in BLAST session");
        return true;
    }
    return false;
}

bool IsIcaSession(Glydex::CWfApiDll& wfapi)
{
    if (!wfapi.Load()) return false;
    LPWSTR buffer = nullptr;
    DWORD bytes = 0;
    bool connected = false;
    if (!wfapi.QuerySessionInformation(nullptr, kCurrentSession, kWfConnectState, &buffer, &bytes)) {
        ORV_VCLOG(kLogError, kFile, "WfQuerySessionInformation failed with error ", GetLastError());
    } else if (buffer == nullptr || bytes == 0) {
        ORV_VCLOG(kLogInformation, kFile, "WfQuerySessionInformation returned ", static_cast<const void*>(buffer),
                  " and ", bytes);
    } else if (bytes < sizeof(WORD)) {
        // Fewer bytes than a state holds are no state; nothing past them is read.
        ORV_VCLOG(kLogInformation, kFile, "WfQuerySessionInformation returned ", static_cast<const void*>(buffer),
                  " and ", bytes);
    } else {
        // The state is put together from two bytes, low byte first, so 01 00 gives 1. Bytes after
        // these do not count, and the buffer needs no particular alignment.
        const auto* raw = reinterpret_cast<const unsigned char*>(buffer);
        const DWORD state = static_cast<DWORD>(raw[0]) | (static_cast<DWORD>(raw[1]) << 8);
        if (state == kWfStateActive) {
            ORV_VCLOG(kLogInformation, kFile, "Running in connected ICA session");
            connected = true;
        } else {
            ORV_VCLOG(kLogInformation, kFile, "Running not in a connected ICA session. state: ", state);
        }
    }
    // Runs after every outcome, even a failed query that left a pointer behind. The memory goes
    // back through the library that handed it out.
    if (buffer != nullptr) wfapi.FreeMemory(buffer);
    return connected;
}

bool IsRdpSession(Glydex::CWtsApi32Dll& wtsapi)
{
    if (!wtsapi.Load()) return false;
    LPWSTR buffer = nullptr;
    // Starting from null and 0 lets the tests below judge defined values even when the query
    // writes nothing.
    DWORD bytes = 0;
    bool remote = false;
    if (!wtsapi.QuerySessionInformation(nullptr, kCurrentSession, kWtsClientName, &buffer, &bytes)) {
        ORV_VCLOG(kLogError, kFile, "WTSQuerySessionInformation failed with error ", GetLastError());
    } else if (buffer != nullptr && bytes != 0) {
        ORV_VCLOG(kLogInformation, kFile, "Running in RDP session");
        remote = true;
    } else {
        ORV_VCLOG(kLogInformation, kFile, "WTSQuerySessionInformation returned ", static_cast<const void*>(buffer),
                  " and ", bytes);
    }
    if (buffer != nullptr) wtsapi.FreeMemory(buffer);
    return remote;
}

}  // namespace

// The table is built on the first call and handed out by reference, so a maker replaced by a
// caller stays replaced for later selections. An empty maker marks its route as not available. A
// maker returns null when memory runs out, which SelectClientStreams finds with IsEmpty.
CClientStreamMakers& ClientStreamMakers()
{
    static CClientStreamMakers makers{
        [](HMODULE module) -> CClientStream* { return new (std::nothrow) CClientStreamVc(module); },
        [](HMODULE module) -> CClientStream* { return new (std::nothrow) CClientStreamVd(module); },
        []() -> CClientStream* { return new (std::nothrow) CClientStreamDll(); },
        []() -> CClientStream* { return new (std::nothrow) CClientStreamExe(); }};
    return makers;
}

// The result tells whether the key holds a decision, and `enabled` tells which one. SISActive = 0
// therefore returns true with `enabled` false and ends the caller's search, while a missing key or
// value returns false and lets the next key be asked.
bool ReadSISActive(HKEY root, const char16_t* path, bool& enabled)
{
    enabled = false;
    if (path == nullptr) return false;
    CWideBuffer name;
    // This name serves only the log lines; the key itself is opened from `root` and `path`.
    if (root == HKEY_CURRENT_USER) {
        name.Format("HKEY_CURRENT_USER\\%s", path);
    } else if (root == HKEY_LOCAL_MACHINE) {
        name.Format("HKEY_LOCAL_MACHINE\\%s", path);
    } else {
        name.Format("0x%x\\%s", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(root)), path);
    }
    System::CQvRegKey key(root, path);
    if (!key.Open(false, KEY_READ)) {
        ORV_VCLOG(kLogError, kFile, "Could not open ", name);
        return false;
    }
    const System::CQvRegValue value(key, u"SISActive");
    DWORD active = 0;
    if (!value.GetDWORD(active)) return false;
    if (active != 0) {
        ORV_VCLOG(kLogInformation, kFile, "Session-In-Session enabled via ", name);
        enabled = true;
    } else {
        ORV_VCLOG(kLogInformation, kFile, "Session-In-Session disabled via ", name);
    }
    return true;
}

// The keys are asked from the most specific to the most general, and the first one with a readable
// value decides. In session 2, a 0 under "Volatile Environment\2" wins over a 1 in the machine's
// driver key. Changing the order changes which setting prevails.
bool IsSessionInSessionEnabled()
{
    bool enabled = false;
    DWORD session = 0;
    if (ProcessIdToSessionId(GetCurrentProcessId(), &session)) {
        CWideBuffer path;
        path.Format("Volatile Environment\\%d", session);
        if (ReadSISActive(HKEY_CURRENT_USER, path.GetString(), enabled)) return enabled;
    } else {
        // Without a session ID only the key of this session is skipped; the three general ones are
        // still asked.
        ORV_VCLOG(kLogError, kFile, "Could not determine current session ID to read from volatile environment",
                  GetLastError());
    }
    if (ReadSISActive(HKEY_CURRENT_USER, u"Volatile Environment", enabled)) return enabled;
    if (ReadSISActive(HKEY_CURRENT_USER, kDriverKey, enabled)) return enabled;
    if (ReadSISActive(HKEY_LOCAL_MACHINE, kDriverKey, enabled)) return enabled;
    ORV_VCLOG(kLogInformation, kFile, "Session-In-Session disabled per default");
    return false;
}

bool IsRemoteSession(HMODULE driverModule)
{
    const CWideBuffer bridgePath = ResolveModule(u"vdp_rdpvcbridge.dll", driverModule);
    const CWideBuffer wfapiPath = ResolveModule(u"WFAPI64.dll", driverModule);
    const CWideBuffer wtsapiPath = ResolveModule(u"WTSAPI32.dll", driverModule);
    // Every return destroys the wrappers, which unloads what they loaded.
    std::unique_ptr<Glydex::CVdpApiDll> bridge(new (std::nothrow) Glydex::CVdpApiDll(bridgePath.GetString()));
    std::unique_ptr<Glydex::CWfApiDll> wfapi(new (std::nothrow) Glydex::CWfApiDll(wfapiPath.GetString()));
    std::unique_ptr<Glydex::CWtsApi32Dll> wtsapi(new (std::nothrow) Glydex::CWtsApi32Dll(wtsapiPath.GetString()));
    // A missing wrapper counts as "not remote", so the selection goes on with the local routes
    // instead of failing.
    if (!bridge || !wfapi || !wtsapi) {
        ORV_VCLOG(kLogError, kFile, "Allocation of Dll wrapper failed with error ", GetLastError());
        return false;
    }
    // Each check loads its library itself, so a "yes" here spares loading the ones after it.
    if (IsHorizonSession(*bridge)) return true;
    if (IsIcaSession(*wfapi)) return true;
    if (IsRdpSession(*wtsapi)) return true;
    ORV_VCLOG(kLogInformation, kFile, "Running in local console");
    return false;
}

bool SelectClientStreams(ClientStreamSlots& streams, HMODULE driverModule)
{
    // Slot 0 is written only once a route is accepted. After a failed selection it is still empty,
    // and a later call starts again from the beginning.
    if (!streams[0].IsEmpty()) return true;
    CClientStreamMakers& makers = ClientStreamMakers();
    // The registry is asked first, so no session library is loaded while the feature is switched
    // off.
    if (IsSessionInSessionEnabled() && IsRemoteSession(driverModule)) {
        if (makers.sessionChannel && makers.sessionRequests) {
            System::Types::CClassPtr<CClientStream> channel(makers.sessionChannel(driverModule));
            System::Types::CClassPtr<CClientStream> requests(makers.sessionRequests(driverModule));
            // Both streams must exist before either slot is written, so the pair is never half
            // there. Running out of memory here ends the selection; it does not fall back to the
            // local routes.
            if (channel.IsEmpty() || requests.IsEmpty()) {
                ORV_VCLOG(kLogError, kFile, "Allocation of Session-In-Session stream failed");
                return false;
            }
            // The session makers get the driver module at construction and no Init is called here,
            // whereas the two routes below count only once their Init has returned 0.
            ORV_VCLOG(kLogInformation, kFile, "Session-In-Session stream initialized");
            streams[0] = channel;
            streams[1] = requests;
            return true;
        }
        ORV_VCLOG(kLogError, kFile, "Session-In-Session stream not available");
    }
    if (makers.library) {
        System::Types::CClassPtr<CClientStream> library(makers.library());
        if (library.IsEmpty()) {
            ORV_VCLOG(kLogError, kFile, "Allocation of dll client stream failed");
            return false;
        }
        // A library that cannot be loaded or initialised is no failure of the selection: the TCP
        // route follows. Only a failed allocation above stops it.
        if (library->Init(driverModule) == 0) {
            ORV_VCLOG(kLogInformation, kFile, "Default Orvalis Client stream initialized");
            streams[0] = library;
            return true;
        }
    }
    // An empty maker yields a null stream, so a missing route and a failed allocation end the same
    // way.
    System::Types::CClassPtr<CClientStream> loopback(makers.loopback ? makers.loopback() : nullptr);
    if (loopback.IsEmpty()) {
        ORV_VCLOG(kLogError, kFile, "Allocation of exe client stream failed");
        return false;
    }
    // This is the last route, so its failure is the result of the whole selection. Its Init makes
    // a trial connection and may start the print client, which can keep the caller waiting for
    // minutes.
    if (loopback->Init(driverModule) != 0) return false;
    ORV_VCLOG(kLogInformation, kFile, "Orvalis TCP Client stream initialized");
    streams[0] = loopback;
    return true;
}

}  // namespace Orvalis::VirtualChannel
