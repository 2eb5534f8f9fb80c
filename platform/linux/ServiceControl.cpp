/*
 * Answers the service manager's calls from two sources: a small database of service states inside
 * the process, and systemd unit files, whose state comes from systemd when it manages them.
 * Handles are numbers that lead to a record with the kind, the name and the access asked for; a
 * call looks up the record and checks it before it acts. A state change in the database goes
 * through SetStateLocked, which matches it with waiting notification requests and queues a call to
 * the thread that made each request. One lock guards the database, and it is released before
 * systemctl is run. Closing a handle also cancels the notifications asked for through it.
 */
#include "platform/ServiceControl.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Apc.h"
#include "platform/Module.h"
#include "platform/Text.h"
#include "platform/linux/BuiltInModules.h"
#include "platform/linux/ServiceUnits.h"

namespace {

// The one service the database starts with; Reset enters it as running.
constexpr const char16_t* kSpooler = u"Spooler";

// A request for one notification: it leaves the list when it is delivered, and the caller has to
// ask again for the next.
struct Pending {
    // The number of the handle used for the request, not the service; SetStateLocked finds the
    // service through it.
    std::uintptr_t service = 0;
    DWORD mask = 0;
    // The caller's memory, written when the notification runs. It must stay valid until then or
    // until the handle is closed.
    PSERVICE_NOTIFYW record = nullptr;
    std::shared_ptr<platform::apc::ThreadQueue> queue;
    // Cleared when the service handle closes, so a queued call no longer touches the record.
    std::shared_ptr<std::atomic<bool>> alive;
};

// What an open handle stands for. Copies share the alive flag, so closing the handle is seen
// through them too.
struct OpenHandle {
    bool manager = false;
    std::u16string service;  // the key of a service handle
    bool unit = false;       // a systemd unit rather than a service of the process's database
    std::u16string name;     // a unit's service name as opened
    // Stored as asked for at opening; later calls compare their needs with it.
    DWORD access = 0;
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
};

// Never destroyed: handles may be closed while static objects go away.
struct Database {
    std::mutex lock;
    // Also holds the state of units while systemd does not manage them; a unit without an entry
    // counts as stopped.
    std::map<std::u16string, DWORD> states;  // by upper-case name
    std::map<std::uintptr_t, OpenHandle> handles;
    std::vector<Pending> pending;
    // Only counts up and is not reset, so a closed handle is not taken for a newer one.
    std::uintptr_t nextHandle = 0x5C000000;
    // Anything but NO_ERROR makes OpenSCManagerW fail with it.
    DWORD managerError = NO_ERROR;
    // How many of the next notifications carry failureStatus instead of NO_ERROR.
    unsigned failures = 0;
    DWORD failureStatus = NO_ERROR;
};

// Restores the starting states and clears the simulated errors. Open handles and waiting requests
// stay.
void Reset(Database& db)
{
    db.states.clear();
    db.states[platform::ToUpper(kSpooler)] = SERVICE_RUNNING;
    db.managerError = NO_ERROR;
    db.failures = 0;
    db.failureStatus = NO_ERROR;
}

Database& Db()
{
    // The database is filled before the reference is set, so no thread sees it without its first
    // entry.
    static Database& db = *[] {
        auto* d = new Database;
        Reset(*d);
        return d;
    }();
    return db;
}

// Turns a state into its notification bit, the bit numbered state minus one: SERVICE_RUNNING is 4,
// so 1 << 3 gives 8. A value outside the valid range gives 0, which matches no request.
DWORD MaskOf(DWORD state) { return state >= SERVICE_STOPPED && state <= SERVICE_PAUSED ? 1u << (state - 1) : 0; }

// The handle only carries the number; there is no object behind it to dereference.
SC_HANDLE ToHandle(std::uintptr_t id) { return reinterpret_cast<SC_HANDLE>(id); }
std::uintptr_t FromHandle(SC_HANDLE handle) { return reinterpret_cast<std::uintptr_t>(handle); }

// Under the database lock.
SC_HANDLE AddHandle(Database& db, OpenHandle handle)
{
    const std::uintptr_t id = db.nextHandle++;
    db.handles.emplace(id, std::move(handle));
    return ToHandle(id);
}

// Builds a full status from the state alone. Only a running service accepts controls, and exit
// codes, checkpoint and process id stay 0; CurrentStatus fills in the process id.
SERVICE_STATUS_PROCESS StatusOf(DWORD state)
{
    SERVICE_STATUS_PROCESS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    if (state == SERVICE_RUNNING) status.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE;
    return status;
}

// Queues the notification for the thread that asked for it. Under the database lock.
void Deliver(Database& db, const Pending& pending, DWORD state)
{
    DWORD notificationStatus = NO_ERROR;
    // Each delivery uses up one simulated failure: with a count of 2 the next two notifications
    // fail and the third is normal.
    if (db.failures > 0) {
        --db.failures;
        notificationStatus = db.failureStatus;
    }
    // Fixed now and copied into the call, so the record shows the state that triggered it even if
    // the service changes again before the thread runs the call.
    const SERVICE_STATUS_PROCESS status = StatusOf(state);
    const DWORD triggered = MaskOf(state);
    platform::apc::Queue(pending.queue, [record = pending.record, alive = pending.alive, status, triggered,
                                         notificationStatus] {
        // After the handle is closed the caller may have freed the record, so it must not be
        // touched.
        if (!alive->load()) return;
        record->dwNotificationStatus = notificationStatus;
        record->ServiceStatus = status;
        record->dwNotificationTriggered = triggered;
        if (record->pfnNotifyCallback != nullptr) record->pfnNotifyCallback(record);
    });
}

// Declared here because ControlService uses it before its definition.
void SetStateLocked(Database& db, const std::u16string& key, DWORD state);

namespace units = platform::service::units;

// Whether the handle is an open manager handle with all of `access`; else the error is set. Under the
// database lock.
bool IsManager(Database& db, SC_HANDLE manager, DWORD access)
{
    auto it = db.handles.find(FromHandle(manager));
    if (it == db.handles.end() || !it->second.manager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    // All the requested bits must be present: asking for 3 with a handle that has 1 is refused. An
    // access of 0 tests only the kind of handle.
    if ((it->second.access & access) != access) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    return true;
}

// A copy of the open service handle, when it is one with all of `access`; else the error is set.
bool FindService(Database& db, SC_HANDLE service, DWORD access, OpenHandle& out)
{
    std::lock_guard<std::mutex> lock(db.lock);
    auto it = db.handles.find(FromHandle(service));
    if (it == db.handles.end() || it->second.manager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if ((it->second.access & access) != access) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    // The copy stays usable after the lock is released, even if another thread closes the handle
    // meanwhile.
    out = it->second;
    return true;
}

// Not under the database lock: a unit's state may come from systemctl.
bool CurrentStatus(Database& db, const OpenHandle& handle, SERVICE_STATUS_PROCESS& status)
{
    // Stopped with process id 0 is the answer for a unit that has no entry in the database.
    DWORD state = SERVICE_STOPPED;
    DWORD pid = 0;
    if (handle.unit) {
        // The handle can outlive the unit file; the service then counts as deleted.
        if (!units::UnitExists(handle.name)) {
            SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
            return false;
        }
        if (units::SystemdManages()) {
            if (!units::SystemdState(handle.name, state, pid)) {
                SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
                return false;
            }
        } else {
            std::lock_guard<std::mutex> lock(db.lock);
            auto it = db.states.find(handle.service);
            if (it != db.states.end()) state = it->second;
        }
    } else {
        std::lock_guard<std::mutex> lock(db.lock);
        auto it = db.states.find(handle.service);
        // A service of the process's own database exists only through its entry, so a missing one
        // means it was removed.
        if (it == db.states.end()) {
            SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
            return false;
        }
        state = it->second;
    }
    status = StatusOf(state);
    status.dwProcessId = pid;
    return true;
}

// After a unit changed: systemd reloads it and (dis)enables it by its start type.
void TellSystemd(std::u16string_view name, DWORD startType)
{
    if (!units::SystemdManages()) {
        units::SayFilesAlone();
        return;
    }
    // The reload comes first so that systemd knows the changed file before it is enabled or
    // disabled.
    units::Systemctl({"daemon-reload"});
    const std::string unit = units::UnitPath(name);
    // systemctl gets the file name alone, the part after the last slash: "/a/b" gives "b".
    const std::string file = unit.substr(unit.rfind('/') + 1);
    // Only automatic start enables the unit; demand start and disabled both lead to "disable".
    units::Systemctl({startType == SERVICE_AUTO_START ? "enable" : "disable", "--quiet", file});
}

// Sets the error and returns false, so a function returning BOOL can fail in one statement.
bool Fail(DWORD error)
{
    SetLastError(error);
    return false;
}

}  // namespace

SC_HANDLE OpenSCManagerW(LPCWSTR machineName, LPCWSTR databaseName, DWORD desiredAccess)
{
    Database& db = Db();
    std::lock_guard<std::mutex> lock(db.lock);
    // Tested before the arguments, so a simulated outage hides other errors.
    if (db.managerError != NO_ERROR) {
        SetLastError(db.managerError);
        return nullptr;
    }
    // Only the local machine is served, given as null or an empty name.
    if (machineName != nullptr && *machineName != 0) {
        SetLastError(RPC_S_SERVER_UNAVAILABLE);
        return nullptr;
    }
    if (databaseName != nullptr && platform::CompareNoCase(databaseName, SERVICES_ACTIVE_DATABASEW) != 0) {
        SetLastError(ERROR_DATABASE_DOES_NOT_EXIST);
        return nullptr;
    }
    OpenHandle handle;
    handle.manager = true;
    // Taken as asked for, without a check of the user's rights.
    handle.access = desiredAccess;
    return AddHandle(db, std::move(handle));
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD desiredAccess)
{
    Database& db = Db();
    std::lock_guard<std::mutex> lock(db.lock);
    // Any open manager handle will do, whatever access it has.
    if (!IsManager(db, manager, 0)) return nullptr;
    if (serviceName == nullptr || *serviceName == 0) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    const std::u16string key = platform::ToUpper(serviceName);
    // When a unit and a database entry share the name, the handle is a unit's.
    const bool unit = platform::service::units::UnitExists(serviceName);
    if (!unit && db.states.count(key) == 0) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    OpenHandle handle;
    handle.service = key;
    handle.access = desiredAccess;
    handle.unit = unit;
    handle.name = serviceName;
    return AddHandle(db, std::move(handle));
}

// Closes manager and service handles alike. A request still waiting is removed from the list, and
// one already queued is stopped by the alive flag.
BOOL CloseServiceHandle(SC_HANDLE handle)
{
    Database& db = Db();
    std::lock_guard<std::mutex> lock(db.lock);
    auto it = db.handles.find(FromHandle(handle));
    if (it == db.handles.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    it->second.alive->store(false);
    const std::uintptr_t id = it->first;
    std::erase_if(db.pending, [id](const Pending& p) { return p.service == id; });
    db.handles.erase(it);
    return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status)
{
    Database& db = Db();
    std::unique_lock<std::mutex> lock(db.lock);
    auto it = db.handles.find(FromHandle(service));
    if (it == db.handles.end() || it->second.manager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if ((it->second.access & SERVICE_QUERY_STATUS) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (status == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Copied because CurrentStatus takes the lock itself; calling it with the lock held would
    // deadlock.
    const OpenHandle handle = it->second;
    lock.unlock();
    SERVICE_STATUS_PROCESS full{};
    if (!CurrentStatus(db, handle, full)) return FALSE;
    *status = SERVICE_STATUS{full.dwServiceType, full.dwCurrentState, full.dwControlsAccepted, full.dwWin32ExitCode,
                             full.dwServiceSpecificExitCode, full.dwCheckPoint, full.dwWaitHint};
    return TRUE;
}

// Writes a unit file, tells systemd about it and returns an open handle. It starts nothing and
// adds no database entry.
SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR serviceName, LPCWSTR displayName, DWORD desiredAccess,
                         DWORD serviceType, DWORD startType, DWORD errorControl, LPCWSTR binaryPathName,
                         LPCWSTR loadOrderGroup, LPDWORD tagId, LPCWSTR dependencies, LPCWSTR serviceStartName,
                         LPCWSTR password)
{
    // The password proves nothing to a unit and is never written anywhere.
    static_cast<void>(password);
    // Accepted without effect; QueryServiceConfigW reports SERVICE_ERROR_NORMAL whatever was
    // given.
    static_cast<void>(errorControl);
    Database& db = Db();
    {
        std::lock_guard<std::mutex> lock(db.lock);
        if (!IsManager(db, manager, SC_MANAGER_CREATE_SERVICE)) return nullptr;
    }
    // An empty path means that the name cannot be used for a unit.
    if (serviceName == nullptr || units::UnitPath(serviceName).empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    const bool startTypeKnown =
        startType == SERVICE_AUTO_START || startType == SERVICE_DEMAND_START || startType == SERVICE_DISABLED;
    // Refuses what is not carried over into the unit: other service types, tags, load order groups
    // and dependencies. Empty strings count as not given.
    if (binaryPathName == nullptr || serviceType != SERVICE_WIN32_OWN_PROCESS || !startTypeKnown || tagId != nullptr ||
        (loadOrderGroup != nullptr && *loadOrderGroup != 0) || (dependencies != nullptr && *dependencies != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::u16string key = platform::ToUpper(serviceName);
    {
        std::lock_guard<std::mutex> lock(db.lock);
        // Refuses a name held only by the process's own database. If a unit has the name too, the
        // outcome is left to WriteUnit.
        if (db.states.count(key) != 0 && !units::UnitExists(serviceName)) {
            SetLastError(ERROR_SERVICE_EXISTS);
            return nullptr;
        }
    }
    units::Unit unit;
    // Without a display name the service name is shown; a null account is stored as an empty text.
    unit.displayName = displayName != nullptr ? displayName : serviceName;
    unit.commandLine = binaryPathName;
    unit.account = serviceStartName != nullptr ? serviceStartName : u"";
    unit.startType = startType;
    if (const DWORD error = units::WriteUnit(serviceName, unit, true); error != NO_ERROR) {
        SetLastError(error);
        return nullptr;
    }
    TellSystemd(serviceName, startType);
    std::lock_guard<std::mutex> lock(db.lock);
    OpenHandle handle;
    handle.service = key;
    handle.access = desiredAccess;
    handle.unit = true;
    handle.name = serviceName;
    return AddHandle(db, std::move(handle));
}

// Reads the unit, replaces the values that were given and writes it back. SERVICE_NO_CHANGE and
// null pointers leave the stored value as it is, while an empty string replaces it.
BOOL ChangeServiceConfigW(SC_HANDLE service, DWORD serviceType, DWORD startType, DWORD errorControl,
                          LPCWSTR binaryPathName, LPCWSTR loadOrderGroup, LPDWORD tagId, LPCWSTR dependencies,
                          LPCWSTR serviceStartName, LPCWSTR password, LPCWSTR displayName)
{
    static_cast<void>(password);
    static_cast<void>(errorControl);
    OpenHandle handle;
    if (!FindService(Db(), service, SERVICE_CHANGE_CONFIG, handle)) return FALSE;
    // A service of the process's own database has no file that could be changed.
    if (!handle.unit) return Fail(ERROR_NOT_SUPPORTED);
    if ((serviceType != SERVICE_NO_CHANGE && serviceType != SERVICE_WIN32_OWN_PROCESS) || tagId != nullptr ||
        (loadOrderGroup != nullptr && *loadOrderGroup != 0) || (dependencies != nullptr && *dependencies != 0) ||
        (startType != SERVICE_NO_CHANGE && startType != SERVICE_AUTO_START && startType != SERVICE_DEMAND_START &&
         startType != SERVICE_DISABLED)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    units::Unit unit;
    // The service existed when the handle was opened, so a missing unit is reported as deleted
    // rather than as unknown.
    if (const DWORD error = units::ReadUnit(handle.name, unit); error != NO_ERROR)
        return Fail(error == ERROR_SERVICE_DOES_NOT_EXIST ? ERROR_SERVICE_MARKED_FOR_DELETE : error);
    if (startType != SERVICE_NO_CHANGE) unit.startType = startType;
    if (binaryPathName != nullptr) unit.commandLine = binaryPathName;
    if (serviceStartName != nullptr) unit.account = serviceStartName;
    if (displayName != nullptr) unit.displayName = displayName;
    if (const DWORD error = units::WriteUnit(handle.name, unit, false); error != NO_ERROR) return Fail(error);
    // Passes the unit's start type, not the argument: SERVICE_NO_CHANGE is not automatic start and
    // would disable an enabled unit.
    TellSystemd(handle.name, unit.startType);
    return TRUE;
}

// Changes the description and no other level of information, by the same read, replace and write
// as ChangeServiceConfigW.
BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD infoLevel, LPVOID info)
{
    OpenHandle handle;
    if (!FindService(Db(), service, SERVICE_CHANGE_CONFIG, handle)) return FALSE;
    if (infoLevel != SERVICE_CONFIG_DESCRIPTION || info == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (!handle.unit) return Fail(ERROR_NOT_SUPPORTED);
    const auto* description = static_cast<const SERVICE_DESCRIPTIONW*>(info);
    // A null text means no change, so the file is not rewritten. An empty one goes on and replaces
    // the description.
    if (description->lpDescription == nullptr) return TRUE;
    units::Unit unit;
    if (const DWORD error = units::ReadUnit(handle.name, unit); error != NO_ERROR)
        return Fail(error == ERROR_SERVICE_DOES_NOT_EXIST ? ERROR_SERVICE_MARKED_FOR_DELETE : error);
    unit.description = description->lpDescription;
    if (const DWORD error = units::WriteUnit(handle.name, unit, false); error != NO_ERROR) return Fail(error);
    TellSystemd(handle.name, unit.startType);
    return TRUE;
}

// Meant to be called twice: the first call with too small a buffer fails but gives the size, the
// second fills the record and the texts behind it.
BOOL QueryServiceConfigW(SC_HANDLE service, LPQUERY_SERVICE_CONFIGW config, DWORD bufferSize, LPDWORD bytesNeeded)
{
    OpenHandle handle;
    if (!FindService(Db(), service, SERVICE_QUERY_CONFIG, handle)) return FALSE;
    if (bytesNeeded == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    units::Unit unit;
    if (handle.unit) {
        if (const DWORD error = units::ReadUnit(handle.name, unit); error != NO_ERROR)
            return Fail(error == ERROR_SERVICE_DOES_NOT_EXIST ? ERROR_SERVICE_MARKED_FOR_DELETE : error);
    } else {
        // A service of the process's own database: what the service manager would say of a system service.
        unit.displayName = handle.name;
        unit.account = u"LocalSystem";
        unit.startType = SERVICE_AUTO_START;
    }
    // The record, then its texts: path, group, dependencies (with their closing empty string), account, name.
    const std::u16string texts[] = {unit.commandLine, u"", u"", unit.account, unit.displayName};
    // Each text counts with its closing zero. With the path "/a", no account and the name "b" that
    // is 3 + 1 + 1 + 1 + 2 = 8 characters or 16 bytes, and the extra zero below makes 18 bytes
    // after the record.
    std::size_t size = sizeof(QUERY_SERVICE_CONFIGW);
    for (const auto& text : texts) size += (text.size() + 1) * sizeof(char16_t);
    size += sizeof(char16_t);
    *bytesNeeded = static_cast<DWORD>(size);
    // The size was stored before this test, so the caller can read it after the failure.
    if (config == nullptr || bufferSize < size) return Fail(ERROR_INSUFFICIENT_BUFFER);
    // The record's pointers lead into this same buffer, so they are valid only as long as the
    // buffer is.
    auto* next = reinterpret_cast<char16_t*>(reinterpret_cast<BYTE*>(config) + sizeof(QUERY_SERVICE_CONFIGW));
    LPWSTR placed[5] = {};
    for (int i = 0; i < 5; ++i) {
        placed[i] = next;
        // copy writes no closing zero, so it is added by hand after each text.
        texts[i].copy(next, texts[i].size());
        next += texts[i].size();
        *next++ = 0;
        // The dependencies are a list of strings that ends with an empty one, hence a second zero.
        if (i == 2) *next++ = 0;
    }
    config->dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    config->dwStartType = unit.startType;
    config->dwErrorControl = SERVICE_ERROR_NORMAL;
    config->lpBinaryPathName = placed[0];
    config->lpLoadOrderGroup = placed[1];
    config->dwTagId = 0;
    config->lpDependencies = placed[2];
    config->lpServiceStartName = placed[3];
    config->lpDisplayName = placed[4];
    return TRUE;
}

BOOL QueryServiceStatusEx(SC_HANDLE service, DWORD infoLevel, LPBYTE buffer, DWORD bufferSize, LPDWORD bytesNeeded)
{
    OpenHandle handle;
    if (!FindService(Db(), service, SERVICE_QUERY_STATUS, handle)) return FALSE;
    if (infoLevel != SC_STATUS_PROCESS_INFO || bytesNeeded == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    *bytesNeeded = sizeof(SERVICE_STATUS_PROCESS);
    if (buffer == nullptr || bufferSize < sizeof(SERVICE_STATUS_PROCESS)) return Fail(ERROR_INSUFFICIENT_BUFFER);
    SERVICE_STATUS_PROCESS status{};
    if (!CurrentStatus(Db(), handle, status)) return FALSE;
    // The caller passes plain bytes, which need not be aligned for the structure.
    std::memcpy(buffer, &status, sizeof status);
    return TRUE;
}

// Supports stop and interrogate. Either fails with ERROR_SERVICE_NOT_ACTIVE when the service is
// already stopped; otherwise the status returned is the one after the control.
BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status)
{
    Database& db = Db();
    OpenHandle handle;
    // Chosen before the control is checked, so an unsupported control on a handle without query
    // access reports the missing access first.
    const DWORD access = control == SERVICE_CONTROL_STOP ? SERVICE_STOP : SERVICE_QUERY_STATUS;
    if (!FindService(db, service, access, handle)) return FALSE;
    if (status == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (control != SERVICE_CONTROL_STOP && control != SERVICE_CONTROL_INTERROGATE)
        return Fail(ERROR_INVALID_SERVICE_CONTROL);
    SERVICE_STATUS_PROCESS now{};
    if (!CurrentStatus(db, handle, now)) return FALSE;
    if (now.dwCurrentState == SERVICE_STOPPED) return Fail(ERROR_SERVICE_NOT_ACTIVE);
    if (control == SERVICE_CONTROL_STOP) {
        if (handle.unit && units::SystemdManages()) {
            const std::string unit = units::UnitPath(handle.name);
            // With --no-block systemctl returns once the stop is queued, so the state read next
            // may not be stopped yet.
            if (units::Systemctl({"stop", "--no-block", unit.substr(unit.rfind('/') + 1)}) != 0)
                return Fail(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
            if (!CurrentStatus(db, handle, now)) return FALSE;
        } else {
            // Without a service manager that runs it, the service stops when told to.
            std::lock_guard<std::mutex> lock(db.lock);
            // Going through SetStateLocked also serves the requests that wait for the stop.
            SetStateLocked(db, handle.service, SERVICE_STOPPED);
            now = StatusOf(SERVICE_STOPPED);
        }
    }
    *status = SERVICE_STATUS{now.dwServiceType, now.dwCurrentState, now.dwControlsAccepted, now.dwWin32ExitCode,
                             now.dwServiceSpecificExitCode, now.dwCheckPoint, now.dwWaitHint};
    return TRUE;
}

// Removes the unit file, if there is one, and the database entry. Open handles stay open, but
// their status can no longer be read. The service is not stopped here.
BOOL DeleteService(SC_HANDLE service)
{
    Database& db = Db();
    OpenHandle handle;
    if (!FindService(db, service, SERVICE_DELETE_ACCESS, handle)) return FALSE;
    if (handle.unit) {
        // Asked once, so that the steps before and after the removal follow the same branch.
        const bool systemd = units::SystemdManages();
        const std::string unit = units::UnitPath(handle.name);
        // Disabled while the file still exists, since systemctl reads it to find the links to
        // remove; the reload follows the removal.
        if (systemd) units::Systemctl({"disable", "--quiet", unit.substr(unit.rfind('/') + 1)});
        if (const DWORD error = units::RemoveUnit(handle.name); error != NO_ERROR)
            return Fail(error == ERROR_SERVICE_DOES_NOT_EXIST ? ERROR_SERVICE_MARKED_FOR_DELETE : error);
        if (systemd) {
            units::Systemctl({"daemon-reload"});
        } else {
            units::SayFilesAlone();
        }
    }
    std::lock_guard<std::mutex> lock(db.lock);
    // Another handle may have deleted the entry first. A unit needs no entry, so this is not an
    // error for it.
    if (!handle.unit && db.states.count(handle.service) == 0) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    db.states.erase(handle.service);
    return TRUE;
}

// Asks for one notification when the service enters a state in the mask. Errors are the return
// value here, not the last error.
DWORD NotifyServiceStatusChangeW(SC_HANDLE service, DWORD notifyMask, PSERVICE_NOTIFYW notifyBuffer)
{
    Database& db = Db();
    std::lock_guard<std::mutex> lock(db.lock);
    auto it = db.handles.find(FromHandle(service));
    if (it == db.handles.end() || it->second.manager) return ERROR_INVALID_HANDLE;
    if ((it->second.access & SERVICE_QUERY_STATUS) == 0) return ERROR_ACCESS_DENIED;
    if (notifyBuffer == nullptr || notifyBuffer->dwVersion != SERVICE_NOTIFY_STATUS_CHANGE || notifyMask == 0) {
        return ERROR_INVALID_PARAMETER;
    }
    auto state = db.states.find(it->second.service);
    if (state == db.states.end() && !it->second.unit) return ERROR_SERVICE_MARKED_FOR_DELETE;
    const DWORD current = state == db.states.end() ? SERVICE_STOPPED : state->second;
    // A record serves one request at a time; asking again with the same record replaces the
    // earlier request.
    std::erase_if(db.pending, [notifyBuffer](const Pending& p) { return p.record == notifyBuffer; });
    // Takes the calling thread's queue, so the callback is queued for the thread that asked.
    Pending pending{it->first, notifyMask, notifyBuffer, platform::apc::CurrentThreadQueue(), it->second.alive};
    // A state that already matches is reported at once: with mask 8 and a running service the
    // request does not enter the list.
    if ((MaskOf(current) & notifyMask) != 0) {
        Deliver(db, pending, current);
    } else {
        db.pending.push_back(std::move(pending));
    }
    return ERROR_SUCCESS;
}

namespace platform::service {

// Adds the service when the name is new; requests waiting for the state are served even if it was
// already set.
void SetServiceState(const std::u16string& name, DWORD state)
{
    Database& db = Db();
    std::lock_guard<std::mutex> lock(db.lock);
    SetStateLocked(db, ToUpper(name), state);
}

}  // namespace platform::service

namespace {

// Stores the state and divides the waiting requests: those for this service whose mask has the
// state's bit are delivered, the others are kept in their order. The caller holds the lock.
void SetStateLocked(Database& db, const std::u16string& key, DWORD state)
{
    db.states[key] = state;
    std::vector<Pending> kept;
    for (Pending& p : db.pending) {
        auto handle = db.handles.find(p.service);
        const bool forThis = handle != db.handles.end() && handle->second.service == key;
        // For example, a request with mask 1 waits for the stop and is kept when the state becomes
        // running, whose bit is 8.
        if (forThis && (p.mask & MaskOf(state)) != 0) {
            Deliver(db, p, state);
        } else {
            kept.push_back(std::move(p));
        }
    }
    db.pending = std::move(kept);
}

}  // namespace

namespace platform::service {

// An unknown name gives the same answer as a stopped service.
DWORD GetServiceState(const std::u16string& name)
{
    Database& db = Db();
    std::lock_guard<std::mutex> lock(db.lock);
    auto it = db.states.find(ToUpper(name));
    return it == db.states.end() ? SERVICE_STOPPED : it->second;
}

// Drops only the entry. Handles to such a service stay open, and their next status query fails
// with ERROR_SERVICE_MARKED_FOR_DELETE.
void RemoveService(const std::u16string& name)
{
    Database& db = Db();
    std::lock_guard<std::mutex> lock(db.lock);
    db.states.erase(ToUpper(name));
}

// Affects later calls of OpenSCManagerW; handles already open keep working. NO_ERROR ends the
// outage.
void SetManagerUnavailable(DWORD error)
{
    Database& db = Db();
    std::lock_guard<std::mutex> lock(db.lock);
    db.managerError = error;
}

// Replaces what is left of an earlier count instead of adding to it.
void FailNextNotifications(unsigned count, DWORD status)
{
    Database& db = Db();
    std::lock_guard<std::mutex> lock(db.lock);
    db.failures = count;
    db.failureStatus = status;
}

std::string UnitDirectory()
{
    // Read at each call, so a change takes effect at once; an empty value counts as unset.
    const char* env = std::getenv("ORV_UNIT_DIR");
    return env != nullptr && *env != 0 ? std::string(env) : std::string("/etc/systemd/system");
}

void ResetServiceDatabase()
{
    Database& db = Db();
    std::lock_guard<std::mutex> lock(db.lock);
    Reset(db);
}

}  // namespace platform::service

namespace platform::modules::builtin {

// Both names lead to the wide-character function, so a lookup with or without the W gets the same
// one.
SymbolTable AdvApi32()
{
    return {{"NotifyServiceStatusChange", Proc(&NotifyServiceStatusChangeW)},
            {"NotifyServiceStatusChangeW", Proc(&NotifyServiceStatusChangeW)}};
}

}  // namespace platform::modules::builtin
