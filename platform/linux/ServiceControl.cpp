#include "platform/ServiceControl.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Apc.h"
#include "platform/Module.h"
#include "platform/Text.h"
#include "platform/linux/BuiltInModules.h"

namespace {

constexpr const char16_t* kSpooler = u"Spooler";

struct Pending {
    std::uintptr_t service = 0;
    DWORD mask = 0;
    PSERVICE_NOTIFYW record = nullptr;
    std::shared_ptr<platform::apc::ThreadQueue> queue;
    // Cleared when the service handle closes, so a queued call no longer touches the record.
    std::shared_ptr<std::atomic<bool>> alive;
};

struct OpenHandle {
    bool manager = false;
    std::u16string service;  // the key of a service handle
    DWORD access = 0;
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
};

// Never destroyed: handles may be closed while static objects go away.
struct Database {
    std::mutex lock;
    std::map<std::u16string, DWORD> states;  // by upper-case name
    std::map<std::uintptr_t, OpenHandle> handles;
    std::vector<Pending> pending;
    std::uintptr_t nextHandle = 0x5C000000;
    DWORD managerError = NO_ERROR;
    unsigned failures = 0;
    DWORD failureStatus = NO_ERROR;
};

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
    static Database& db = *[] {
        auto* d = new Database;
        Reset(*d);
        return d;
    }();
    return db;
}

DWORD MaskOf(DWORD state) { return state >= SERVICE_STOPPED && state <= SERVICE_PAUSED ? 1u << (state - 1) : 0; }

SC_HANDLE ToHandle(std::uintptr_t id) { return reinterpret_cast<SC_HANDLE>(id); }
std::uintptr_t FromHandle(SC_HANDLE handle) { return reinterpret_cast<std::uintptr_t>(handle); }

// Under the database lock.
SC_HANDLE AddHandle(Database& db, OpenHandle handle)
{
    const std::uintptr_t id = db.nextHandle++;
    db.handles.emplace(id, std::move(handle));
    return ToHandle(id);
}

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
    if (db.failures > 0) {
        --db.failures;
        notificationStatus = db.failureStatus;
    }
    const SERVICE_STATUS_PROCESS status = StatusOf(state);
    const DWORD triggered = MaskOf(state);
    platform::apc::Queue(pending.queue, [record = pending.record, alive = pending.alive, status, triggered,
                                         notificationStatus] {
        if (!alive->load()) return;
        record->dwNotificationStatus = notificationStatus;
        record->ServiceStatus = status;
        record->dwNotificationTriggered = triggered;
        if (record->pfnNotifyCallback != nullptr) record->pfnNotifyCallback(record);
    });
}

}  // namespace

SC_HANDLE OpenSCManagerW(LPCWSTR machineName, LPCWSTR databaseName, DWORD desiredAccess)
{
    Database& db = Db();
    std::lock_guard<std::mutex> lock(db.lock);
    if (db.managerError != NO_ERROR) {
        SetLastError(db.managerError);
        return nullptr;
    }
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
    handle.access = desiredAccess;
    return AddHandle(db, std::move(handle));
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD desiredAccess)
{
    Database& db = Db();
    std::lock_guard<std::mutex> lock(db.lock);
    auto it = db.handles.find(FromHandle(manager));
    if (it == db.handles.end() || !it->second.manager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (serviceName == nullptr || *serviceName == 0) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    const std::u16string key = platform::ToUpper(serviceName);
    if (db.states.count(key) == 0) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    OpenHandle handle;
    handle.service = key;
    handle.access = desiredAccess;
    return AddHandle(db, std::move(handle));
}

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
    std::lock_guard<std::mutex> lock(db.lock);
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
    auto state = db.states.find(it->second.service);
    if (state == db.states.end()) {
        SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
        return FALSE;
    }
    const SERVICE_STATUS_PROCESS full = StatusOf(state->second);
    *status = SERVICE_STATUS{full.dwServiceType, full.dwCurrentState, full.dwControlsAccepted, full.dwWin32ExitCode,
                             full.dwServiceSpecificExitCode, full.dwCheckPoint, full.dwWaitHint};
    return TRUE;
}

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
    if (state == db.states.end()) return ERROR_SERVICE_MARKED_FOR_DELETE;
    std::erase_if(db.pending, [notifyBuffer](const Pending& p) { return p.record == notifyBuffer; });
    Pending pending{it->first, notifyMask, notifyBuffer, platform::apc::CurrentThreadQueue(), it->second.alive};
    if ((MaskOf(state->second) & notifyMask) != 0) {
        Deliver(db, pending, state->second);
    } else {
        db.pending.push_back(std::move(pending));
    }
    return ERROR_SUCCESS;
}

namespace platform::service {

void SetServiceState(const std::u16string& name, DWORD state)
{
    Database& db = Db();
    std::lock_guard<std::mutex> lock(db.lock);
    const std::u16string key = ToUpper(name);
    db.states[key] = state;
    std::vector<Pending> kept;
    for (Pending& p : db.pending) {
        auto handle = db.handles.find(p.service);
        const bool forThis = handle != db.handles.end() && handle->second.service == key;
        if (forThis && (p.mask & MaskOf(state)) != 0) {
            Deliver(db, p, state);
        } else {
            kept.push_back(std::move(p));
        }
    }
    db.pending = std::move(kept);
}

DWORD GetServiceState(const std::u16string& name)
{
    Database& db = Db();
    std::lock_guard<std::mutex> lock(db.lock);
    auto it = db.states.find(ToUpper(name));
    return it == db.states.end() ? SERVICE_STOPPED : it->second;
}

void RemoveService(const std::u16string& name)
{
    Database& db = Db();
    std::lock_guard<std::mutex> lock(db.lock);
    db.states.erase(ToUpper(name));
}

void SetManagerUnavailable(DWORD error)
{
    Database& db = Db();
    std::lock_guard<std::mutex> lock(db.lock);
    db.managerError = error;
}

void FailNextNotifications(unsigned count, DWORD status)
{
    Database& db = Db();
    std::lock_guard<std::mutex> lock(db.lock);
    db.failures = count;
    db.failureStatus = status;
}

void ResetServiceDatabase()
{
    Database& db = Db();
    std::lock_guard<std::mutex> lock(db.lock);
    Reset(db);
}

}  // namespace platform::service

namespace platform::modules::builtin {

SymbolTable AdvApi32()
{
    return {{"NotifyServiceStatusChange", Proc(&NotifyServiceStatusChangeW)},
            {"NotifyServiceStatusChangeW", Proc(&NotifyServiceStatusChangeW)}};
}

}  // namespace platform::modules::builtin
