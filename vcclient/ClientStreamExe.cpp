/*
 * Gives every stream handle its own TCP socket connected to the print client on this computer, the
 * handle being the socket's address. Open first tries to connect and, if that fails, starts the
 * program, waits for its window and tries again until a time limit. Connected sockets go into
 * m_sockets, which m_listLock guards, and Read, Write and Close accept only handles found in that
 * list. Init has to run before Open, because it resolves the program path that a start needs.
 */
#include "vcclient/ClientStreamExe.h"

#include <climits>
#include <memory>
#include <new>

#include "platform/Error.h"
#include "platform/Registry.h"
#include "platform/Shell.h"
#include "platform/System.h"
#include "platform/Winsock.h"
#include "vcclient/ClientWindow.h"
#include "vcclient/Logger.h"
#include "vcclient/ModuleFinder.h"
#include "vcclient/Process.h"
#include "vcclient/RegKey.h"
#include "vcclient/RegValue.h"

namespace Orvalis::VirtualChannel {

namespace {

constexpr const char16_t* kFile = u"ClientStreamExe";
constexpr const char16_t* kClientKey = u"Software\\Orvalis\\Client";
constexpr const char* kLocalHost = "localhost";

using Logging::kLogError;
using Logging::kLogInformation;
using System::CQvRegKey;
using System::CQvRegValue;

bool ReadDword(const CQvRegKey& key, const char16_t* name, DWORD& value)
{
    const CQvRegValue registryValue(key, name);
    return registryValue.GetDWORD(value);
}

}  // namespace

CClientStreamExe::CClientStreamExe() : CClientStreamExe(Timing{}) {}

CClientStreamExe::CClientStreamExe(const Timing& timing) : m_timing(timing)
{
    // A stream without its start mutex is still built: Init reports the mutex's error.
    m_startMutex.Create(kStartMutexName);
}

CClientStreamExe::~CClientStreamExe()
{
    m_programPath.Free();
    // Connections that were not closed by then end here, as the list owns its sockets.
    System::Synchronization::CSingleLock lock(m_listLock);
    m_sockets.Clear();
}

// The machine's port counts unless its HKCU value is there and not 0; then, or when the machine
// has no port, the user's key is asked. With machine Port 5000, HKCU 1 and user Port 4100 the
// result is 4100; without the user's Port it is 4000.
DWORD CClientStreamExe::GetPort()
{
    CQvRegKey machine(HKEY_LOCAL_MACHINE, kClientKey);
    if (machine.Open(false, KEY_READ)) {
        DWORD perUser = 0;
        DWORD port = 0;
        if ((!ReadDword(machine, u"HKCU", perUser) || perUser == 0) && ReadDword(machine, u"Port", port)) return port;
    }
    CQvRegKey user(HKEY_CURRENT_USER, kClientKey);
    if (user.Open(false, KEY_READ)) {
        DWORD port = 0;
        if (ReadDword(user, u"Port", port)) return port;
    }
    return kDefaultPrintPort;
}

DWORD CClientStreamExe::Init(HMODULE driverModule)
{
    Glydex::CModuleFinder finder(kPrintClientProgram);
    finder.FindModule(m_programPath, driverModule, false);
    // The constructor cannot report a failed mutex, so its error surfaces here, before anything
    // could start the program.
    if (!m_startMutex.IsValid()) {
        SetError(m_startMutex.GetError());
        ORV_VCLOG(kLogError, kFile, "CreateMutex failed with error ", GetError());
        return GetError();
    }
    StreamHandle probe = 0;
    // The trial connection proves that the route works. It may start the print client, so Init can
    // take as long as a full Open.
    const DWORD opened = Open(&probe);
    if (opened != 0) return opened;
    Close(probe);
    return 0;
}

DWORD CClientStreamExe::Open(StreamHandle* handle)
{
    if (handle == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return ERROR_INVALID_PARAMETER;
    }
    // Owned here until the list takes it over, so every failure below deletes (and closes) it.
    std::unique_ptr<Network::CSocket> socket(new (std::nothrow) Network::CSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (!socket) {
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        ORV_VCLOG(kLogError, kFile, "Socket creation failed");
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // The first attempt needs no start mutex, so a client that is already listening costs no
    // waiting for other sessions. Any failure to connect, whatever its cause, leads to the start.
    if (!socket->Connect(kLocalHost, static_cast<WORD>(GetPort()), m_timing.connect)) {
        const DWORD started = StartAndConnect(*socket);
        if (started != 0) return started;
    }
    Network::CSocket* const connected = socket.release();
    {
        // The lock covers only the insertion. Connecting may take over a minute, and holding the
        // lock that long would block Read, Write and Close on the other handles.
        System::Synchronization::CSingleLock lock(m_listLock);
        m_sockets.Add(connected);
    }
    *handle = reinterpret_cast<StreamHandle>(connected);
    return 0;
}

// Works in two phases, each with its own clock: start and window wait under the mutex, then
// connecting without it. With the default timing each phase may last about a minute, and waiting
// for the mutex comes on top without a limit.
DWORD CClientStreamExe::StartAndConnect(Network::CSocket& socket)
{
    bool windowFound = false;
    {
        // Held from the start until the window wait ends; a lock that fails does not stop the start.
        const bool locked = m_startMutex.Lock(INFINITE);
        System::CProcess process;
        if (!process.Create(m_programPath.GetString(), nullptr, nullptr, false, CREATE_NEW_CONSOLE, nullptr, nullptr,
                            nullptr)) {
            if (locked) m_startMutex.Unlock();
            SetError(process.GetError());
            return GetError();
        }
        const DWORD t0 = GetTickCount();
        // The window is looked for before the clock is checked, so one that appears during the
        // last pause still counts. The unsigned difference also holds when the tick count wraps:
        // from 0xFFFFFFF0 to 0x10 gives 32 ms.
        for (;;) {
            Sleep(100);
            if (PrintClientWindowShown()) {
                ORV_VCLOG(kLogInformation, kFile, "Client successfully started");
                windowFound = true;
                break;
            }
            if (GetTickCount() - t0 > m_timing.windowWait) break;
        }
        if (locked) m_startMutex.Unlock();
    }
    if (!windowFound) {
        SetError(ERROR_TIMEOUT);
        ORV_VCLOG(kLogError, kFile, "Timeout occurred while waiting for .glydex Client");
        return ERROR_TIMEOUT;
    }
    const DWORD t1 = GetTickCount();
    for (;;) {
        if (socket.Connect(kLocalHost, static_cast<WORD>(GetPort()), m_timing.connect)) return 0;
        // Checked only after a failed attempt, so there is at least one, and an attempt begun just
        // before the limit may still use its full connect time. If attempts fail at once, the
        // defaults allow about 60 of them.
        if (GetTickCount() - t1 >= m_timing.reconnect) break;
        Sleep(m_timing.reconnectPause);
    }
    ORV_VCLOG(kLogError, kFile, "Timeout while connecting to .glydex Client");
    SetError(socket.GetError());
    // A connection that only timed out leaves no error of its own; it is still a failure.
    return GetError() != 0 ? GetError() : ERROR_TIMEOUT;
}

bool CClientStreamExe::FindSocket(StreamHandle handle)
{
    return Lookup(handle) != nullptr;
}

Network::CSocket* CClientStreamExe::Lookup(StreamHandle handle)
{
    if (handle == 0) return nullptr;
    auto* const socket = reinterpret_cast<Network::CSocket*>(handle);
    // The handle is only compared with the list's entries; it is not used as a socket before it
    // has been found there.
    System::Synchronization::CSingleLock lock(m_listLock);
    return m_sockets.Contains(socket) ? socket : nullptr;
}

DWORD CClientStreamExe::Read(StreamHandle handle, void* buffer, DWORD size, DWORD* count, DWORD milliseconds)
{
    Network::CSocket* const socket = Lookup(handle);
    if (socket == nullptr || buffer == nullptr || count == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return ERROR_INVALID_PARAMETER;
    }
    *count = 0;
    // Time-outs from 1 to 999 ms do not wait when nothing has arrived: 500 returns ERROR_NO_DATA
    // at once, while 1000 goes on to Receive with that limit. 0 waits without limit.
    if (milliseconds > 0 && milliseconds < 1000 && !socket->HasData()) {
        SetError(ERROR_NO_DATA);
        return ERROR_NO_DATA;
    }
    int received = 0;
    // Receive counts in int, so a larger size is cut to INT_MAX. That loses nothing, since a read
    // may return fewer bytes than asked for.
    const int room = size > static_cast<DWORD>(INT_MAX) ? INT_MAX : static_cast<int>(size);
    const bool ok = socket->Receive(buffer, room, &received, false, milliseconds == 0 ? WSA_INFINITE : milliseconds);
    *count = received > 0 ? static_cast<DWORD>(received) : 0;
    if (ok) return 0;
    SetError(socket->GetError());
    return GetError();
}

DWORD CClientStreamExe::Write(StreamHandle handle, const void* data, DWORD length, DWORD milliseconds)
{
    Network::CSocket* const socket = Lookup(handle);
    // A length above INT_MAX is refused and not cut as in Read, because a result of 0 promises
    // that all bytes were sent.
    if (socket == nullptr || length > static_cast<DWORD>(INT_MAX)) {
        SetError(ERROR_INVALID_PARAMETER);
        return ERROR_INVALID_PARAMETER;
    }
    if (socket->Send(data, static_cast<int>(length), milliseconds == 0 ? WSA_INFINITE : milliseconds)) return 0;
    SetError(socket->GetError());
    return GetError();
}

DWORD CClientStreamExe::Close(StreamHandle handle)
{
    auto* const socket = reinterpret_cast<Network::CSocket*>(handle);
    System::Synchronization::CSingleLock lock(m_listLock);
    // Search and removal are one step under the lock, so two threads closing the same handle
    // cannot both remove it. No delete follows, because the list took ownership in Open.
    if (handle == 0 || !m_sockets.Remove(socket)) {
        SetError(ERROR_INVALID_PARAMETER);
        return ERROR_INVALID_PARAMETER;
    }
    return 0;
}

}  // namespace Orvalis::VirtualChannel
