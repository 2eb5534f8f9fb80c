// Printer change notifications. One watcher thread per process arms a registry notification on the
// local printers' keys (so changes by other processes count too), reads the printers' values after
// every change and compares them with each change handle's snapshot; a handle with changes it asked
// for becomes signalled. The thread runs while change handles exist.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/Spooler.h"
#include "platform/Sync.h"
#include "platform/System.h"
#include "platform/Text.h"
#include "platform/linux/KernelObject.h"
#include "platform/linux/PrinterHandle.h"
#include "platform/linux/RegistryState.h"
#include "platform/linux/SharedRead.h"
#include "platform/linux/CupsQueues.h"
#include "platform/linux/SpoolerFaultPoints.h"
#include "platform/linux/SpoolerStore.h"

using namespace platform::spooler::detail;
namespace faults = platform::spooler::faults;

namespace {

constexpr DWORD kPrintSystemPollMs = 1000;

struct PrinterState {
    std::u16string name;
    std::map<std::u16string, std::pair<DWORD, std::vector<BYTE>>> values;  // by upper-case value name

    const std::vector<BYTE>* Value(const std::u16string& upperName) const
    {
        auto it = values.find(upperName);
        return it == values.end() ? nullptr : &it->second.second;
    }
};
// The printers by identity (the object id, else the upper-case name); of two with one identity the
// first in name order. One read is shared by every change handle, which only looks things up in it.
using MachineState = std::map<std::u16string, PrinterState>;
using Snapshot = std::shared_ptr<const MachineState>;

// A REG_SZ (or REG_EXPAND_SZ) value's text up to its first NUL; empty for any other value.
std::u16string TextOf(const std::pair<DWORD, std::vector<BYTE>>& value)
{
    if (value.first != REG_SZ && value.first != REG_EXPAND_SZ) return {};
    std::u16string text;
    for (std::size_t i = 0; i + 1 < value.second.size(); i += 2) {
        const auto unit = static_cast<char16_t>(value.second[i] | (value.second[i + 1] << 8));
        if (unit == 0) break;
        text.push_back(unit);
    }
    return text;
}

std::pair<DWORD, std::vector<BYTE>> TextValue(const std::u16string& text)
{
    std::vector<BYTE> bytes(reinterpret_cast<const BYTE*>(text.data()),
                            reinterpret_cast<const BYTE*>(text.data() + text.size()));
    return {REG_SZ, std::move(bytes)};
}

// The print system's queues that no registry printer shadows, with the values a change shows in.
void AddPrintSystemQueues(MachineState& state)
{
    std::set<std::u16string> registered;
    for (const auto& [identity, p] : state) registered.insert(platform::ToUpper(p.name));
    for (PrinterRecord& queue : CupsPrinters()) {
        if (registered.count(platform::ToUpper(queue.name)) != 0) continue;
        PrinterState p;
        p.name = queue.name;
        p.values[u"STATUS"] = {REG_DWORD, std::vector<BYTE>(reinterpret_cast<const BYTE*>(&queue.status),
                                                             reinterpret_cast<const BYTE*>(&queue.status + 1))};
        p.values[u"DESCRIPTION"] = TextValue(queue.comment);
        p.values[u"LOCATION"] = TextValue(queue.location);
        p.values[u"PRINTER DRIVER"] = TextValue(queue.driverName);
        state.emplace(queue.objectId, std::move(p));
    }
}

// Every printer with all its values, in one read of the registry.
MachineState ReadMachineState()
{
    MachineState state;
    RegKey printers;
    std::vector<platform::registry::StoredKey> keys;
    if (printers.Open(HKEY_LOCAL_MACHINE, kPrintersPath) != ERROR_SUCCESS ||
        platform::registry::ReadSubKeys(printers.Get(), keys) != ERROR_SUCCESS) {
        return state;
    }
    for (auto& key : keys) {
        PrinterState p;
        p.name = std::move(key.name);
        for (auto& v : key.values) p.values[platform::ToUpper(v.name)] = {v.type, std::move(v.data)};
        auto id = p.values.find(u"OBJECT ID");
        std::u16string identity = id == p.values.end() ? std::u16string() : TextOf(id->second);
        if (identity.empty()) identity = platform::ToUpper(p.name);
        state.emplace(std::move(identity), std::move(p));
    }
    AddPrintSystemQueues(state);
    return state;
}

// The printers are read key by key, so a write landing in the middle would give a picture of no
// moment (a printer the listing skipped would look deleted, and added again at the next read). The
// read is taken again until no change was committed while it ran; a registry that never rests for
// long enough gets the last read. `seq` is the change number the read saw, 0 when unknown.
Snapshot ReadSteadyMachineState(std::int64_t& seq)
{
    constexpr int kAttempts = 10;
    MachineState state;
    seq = 0;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        std::int64_t before = 0, after = 0;
        const bool counted = platform::registry::LastChange(before) == ERROR_SUCCESS;
        state = ReadMachineState();
        if (!counted || platform::registry::LastChange(after) != ERROR_SUCCESS) break;
        if (before == after) {
            seq = after;
            break;
        }
    }
    return std::make_shared<const MachineState>(std::move(state));
}

const PrinterState* Find(const MachineState& state, const std::u16string& identity)
{
    auto it = state.find(identity);
    return it == state.end() ? nullptr : &it->second;
}

bool Differs(const PrinterState& a, const PrinterState& b) { return a.name != b.name || a.values != b.values; }

bool DevModeDiffers(const PrinterState& a, const PrinterState& b)
{
    static const std::u16string kDevMode = u"DEFAULT DEVMODE";
    const auto *x = a.Value(kDevMode), *y = b.Value(kDevMode);
    return (x == nullptr) != (y == nullptr) || (x != nullptr && *x != *y);
}

class ChangeObject final : public platform::KernelObject {
public:
    ChangeObject(bool server, std::u16string identity, DWORD filter, bool wantInfo, bool wantDevMode, Snapshot state)
        : m_server(server), m_identity(std::move(identity)), m_filter(filter), m_wantInfo(wantInfo),
          m_wantDevMode(wantDevMode), m_state(std::move(state))
    {
    }

    // Runs under the wait lock; the handle stays signalled until the changes are taken.
    bool TryAcquire(bool& abandoned) override
    {
        abandoned = false;
        return m_pending != 0;
    }

    // On the watcher's thread: compares the new state with the last one seen.
    void Update(const Snapshot& state)
    {
        DWORD bits = 0;
        bool devMode = false;
        std::vector<BYTE> storedDevMode;
        {
            std::lock_guard<std::mutex> guard(m_stateLock);
            if (state == m_state) return;
            if (m_server) {
                for (auto& [identity, p] : *state) {
                    const PrinterState* before = Find(*m_state, identity);
                    if (before == nullptr) {
                        bits |= PRINTER_CHANGE_ADD_PRINTER;
                    } else if (Differs(*before, p)) {
                        bits |= PRINTER_CHANGE_SET_PRINTER;
                    }
                }
                for (auto& [identity, p] : *m_state) {
                    if (Find(*state, identity) == nullptr) bits |= PRINTER_CHANGE_DELETE_PRINTER;
                }
            } else if (const PrinterState* before = Find(*m_state, m_identity)) {
                const PrinterState* after = Find(*state, m_identity);
                if (after == nullptr) {
                    bits |= PRINTER_CHANGE_DELETE_PRINTER;
                } else if (Differs(*before, *after)) {
                    bits |= PRINTER_CHANGE_SET_PRINTER;
                    if (m_wantDevMode && DevModeDiffers(*before, *after)) {
                        devMode = true;
                        if (auto* v = after->Value(u"DEFAULT DEVMODE")) storedDevMode = *v;
                    }
                }
            }
            m_state = state;
        }
        bits &= m_filter;
        if (bits == 0) return;
        platform::ChangeAndSignal(*this, [&] {
            m_pending |= bits;
            if (devMode) {
                m_devModeChanged = true;
                m_devMode = std::move(storedDevMode);
            }
        });
    }

    // Takes the changes; under the wait lock so that a waiter sees the handle signalled or not.
    DWORD Take(bool& devModeChanged, std::vector<BYTE>& devMode)
    {
        platform::LockWaitState();
        DWORD bits = m_pending;
        m_pending = 0;
        devModeChanged = m_devModeChanged;
        m_devModeChanged = false;
        devMode = std::move(m_devMode);
        m_devMode.clear();
        platform::UnlockWaitState();
        return bits;
    }

    bool WantsInfo() const { return m_wantInfo; }

private:
    const bool m_server;
    const std::u16string m_identity;
    const DWORD m_filter;
    const bool m_wantInfo;
    const bool m_wantDevMode;
    std::mutex m_stateLock;
    Snapshot m_state;
    // Guarded by the wait lock.
    DWORD m_pending = 0;
    bool m_devModeChanged = false;
    std::vector<BYTE> m_devMode;
};

class Watcher {
public:
    // The printers as they are now: the last read while no change below the printers' key came
    // since, else a new read. Handles made one after another share one read, and so do handles
    // made at the same time by many threads.
    Snapshot Current()
    {
        return m_shared.Get([this] { return CurrentOwn(); });
    }

    Snapshot CurrentOwn()
    {
        Snapshot last;
        std::int64_t seq = 0;
        unsigned generation = 0;
        {
            std::lock_guard<std::mutex> guard(m_snapshotLock);
            last = m_last;
            seq = m_lastSeq;
            generation = m_lastGeneration;
        }
        bool changed = true;
        std::int64_t now = 0;
        // The print system's queues are not in the registry's change log: with them, always a new read.
        if (last && seq != 0 && generation == platform::StateGeneration() && !CupsServerSeen() &&
            platform::registry::ChangedBelow(HKEY_LOCAL_MACHINE, kPrintersPath, seq, changed, now) == ERROR_SUCCESS &&
            !changed) {
            return last;
        }
        return Read();
    }

    // A new read, kept for Current.
    Snapshot Read()
    {
        std::int64_t seq = 0;
        const unsigned generation = platform::StateGeneration();
        Snapshot state = ReadSteadyMachineState(seq);
        std::lock_guard<std::mutex> guard(m_snapshotLock);
        m_last = state;
        m_lastSeq = seq;
        m_lastGeneration = generation;
        return state;
    }

    void Add(const std::shared_ptr<ChangeObject>& object)
    {
        std::thread stale;
        HANDLE staleStop = nullptr;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_objects.push_back(object);
            if (m_running && m_generation == platform::StateGeneration()) return;
            // A thread that watches another state directory's registry is of no use any more.
            if (m_running) TakeThread(stale, staleStop);
        }
        if (stale.joinable()) {
            stale.join();
            CloseHandle(staleStop);
        }
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_running) return;
        // A thread that ended by itself (its registry went away) has left the lock for the last time.
        if (m_thread.joinable()) m_thread.join();
        if (m_stop != nullptr) CloseHandle(m_stop);
        m_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        m_running = true;
        m_generation = platform::StateGeneration();
        unsigned run = ++m_run;
        m_thread = std::thread([this, run, stop = m_stop] { Run(run, stop); });
    }

    void Remove(const ChangeObject* object)
    {
        std::thread ending;
        HANDLE stop = nullptr;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            std::erase_if(m_objects, [&](const std::weak_ptr<ChangeObject>& w) {
                auto o = w.lock();
                return !o || o.get() == object;
            });
            if (!m_objects.empty() || !m_running) return;
            TakeThread(ending, stop);
        }
        // Joined without the lock, which the thread takes to find the handles to update.
        ending.join();
        CloseHandle(stop);
    }

private:
    // Tells the running thread to stop and hands it over for joining without the lock. Caller holds it.
    void TakeThread(std::thread& thread, HANDLE& stop)
    {
        m_running = false;
        SetEvent(m_stop);
        thread = std::move(m_thread);
        stop = m_stop;
        m_stop = nullptr;
    }

    void Run(unsigned run, HANDLE stop)
    {
        HANDLE changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        RegKey key;
        if (changed != nullptr && key.Create(HKEY_LOCAL_MACHINE, kPrintersPath, KEY_READ | KEY_NOTIFY) == ERROR_SUCCESS) {
            HANDLE waits[2] = {stop, changed};
            // The print system tells no one of its changes: its queues are looked at once a second
            // once its server has answered.
            std::string printSystem = CupsChangeStamp();
            bool armed = false;
            for (bool running = true; running;) {
                // Armed before the printers are read, so that no change falls between the two.
                if (!armed && RegNotifyChangeKeyValue(key.Get(), TRUE, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET,
                                                      changed, TRUE) != ERROR_SUCCESS) {
                    break;
                }
                armed = true;
                Refresh();
                for (;;) {
                    // A process that has never reached a print system server has nothing there to
                    // follow: it waits for the registry alone.
                    const DWORD woke =
                        WaitForMultipleObjects(2, waits, FALSE, CupsServerSeen() ? kPrintSystemPollMs : INFINITE);
                    if (woke == WAIT_OBJECT_0 + 1) {
                        armed = false;
                        break;
                    }
                    if (woke != WAIT_TIMEOUT) {
                        running = false;
                        break;
                    }
                    std::string now = CupsChangeStamp();
                    if (now != printSystem) {
                        printSystem = std::move(now);
                        break;
                    }
                }
            }
        }
        if (changed != nullptr) CloseHandle(changed);
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_run == run) m_running = false;
    }

    void Refresh()
    {
        std::vector<std::shared_ptr<ChangeObject>> objects;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            for (auto& w : m_objects) {
                if (auto o = w.lock()) objects.push_back(std::move(o));
            }
        }
        if (objects.empty()) return;
        const Snapshot state = Read();
        for (auto& o : objects) o->Update(state);
    }

    SharedRead<Snapshot> m_shared;
    std::mutex m_snapshotLock;
    Snapshot m_last;
    std::int64_t m_lastSeq = 0;
    unsigned m_lastGeneration = 0;

    std::mutex m_lock;
    std::vector<std::weak_ptr<ChangeObject>> m_objects;
    std::thread m_thread;
    HANDLE m_stop = nullptr;
    bool m_running = false;
    unsigned m_run = 0;
    unsigned m_generation = 0;
};

// Never destroyed: a watcher thread may still run while the process ends.
Watcher& TheWatcher()
{
    static Watcher& watcher = *new Watcher;
    return watcher;
}

// What the options ask for: whether any, and whether the settings field of the printer is among them.
bool ReadOptions(LPVOID notifyOptions, bool& wantDevMode)
{
    wantDevMode = false;
    if (notifyOptions == nullptr) return true;
    auto* options = static_cast<const PRINTER_NOTIFY_OPTIONS*>(notifyOptions);
    if (options->Version != 2 || (options->Count != 0 && options->pTypes == nullptr)) return false;
    for (DWORD i = 0; i < options->Count; ++i) {
        const PRINTER_NOTIFY_OPTIONS_TYPE& type = options->pTypes[i];
        if (type.Count != 0 && type.pFields == nullptr) return false;
        if (type.Type != PRINTER_NOTIFY_TYPE) continue;
        for (DWORD f = 0; f < type.Count; ++f) {
            if (type.pFields[f] == PRINTER_NOTIFY_FIELD_DEVMODE) wantDevMode = true;
        }
    }
    return true;
}

}  // namespace

HANDLE FindFirstPrinterChangeNotification(HANDLE printer, DWORD filter, DWORD options, LPVOID notifyOptions)
{
    auto handle = LookupPrinter(printer);
    if (!handle) return INVALID_HANDLE_VALUE;
    bool wantDevMode = false;
    if ((filter == 0 && notifyOptions == nullptr) || !ReadOptions(notifyOptions, wantDevMode)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (auto error = faults::detail::FailureFor(faults::Call::FindFirstPrinterChangeNotification, handle->FullName())) {
        SetLastError(*error);
        return INVALID_HANDLE_VALUE;
    }
    // A field asked for by the options is watched as a change of the printer.
    if (wantDevMode) filter |= PRINTER_CHANGE_SET_PRINTER;
    std::u16string identity;
    if (!handle->IsServer()) {
        auto record = handle->Current();
        if (!record) {
            SetLastError(ERROR_INVALID_PRINTER_NAME);
            return INVALID_HANDLE_VALUE;
        }
        // A connection's printer lives on its server: nothing here changes it.
        if (!record->connection) {
            identity = record->objectId.empty() ? platform::ToUpper(record->name) : record->objectId;
        }
    }
    auto object = std::make_shared<ChangeObject>(handle->IsServer(), std::move(identity), filter,
                                                 notifyOptions != nullptr, wantDevMode, TheWatcher().Current());
    HANDLE change = platform::InsertObject(object);
    TheWatcher().Add(object);
    return change;
}

BOOL FindNextPrinterChangeNotification(HANDLE change, LPDWORD changeBits, LPVOID notifyOptions, LPVOID* notifyInfo)
{
    auto object = change == nullptr ? nullptr : platform::LookupObjectAs<ChangeObject>(change);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (notifyInfo != nullptr) *notifyInfo = nullptr;
    if (auto error = faults::detail::FailureFor(faults::Call::FindNextPrinterChangeNotification, u"")) {
        SetLastError(*error);
        return FALSE;
    }
    bool devModeChanged = false;
    std::vector<BYTE> devMode;
    DWORD bits = object->Take(devModeChanged, devMode);
    if (changeBits != nullptr) *changeBits = bits;
    if (notifyInfo == nullptr || !object->WantsInfo()) return TRUE;

    // One block that FreePrinterNotifyInfo releases: the header with its entries, then their data.
    DWORD count = devModeChanged ? 1 : 0;
    size_t header = sizeof(PRINTER_NOTIFY_INFO);
    size_t size = header + devMode.size();
    auto* info = static_cast<PRINTER_NOTIFY_INFO*>(std::calloc(1, size));
    if (info == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    info->Version = 2;
    info->Count = count;
    if (devModeChanged) {
        PRINTER_NOTIFY_INFO_DATA& data = info->aData[0];
        data.Type = PRINTER_NOTIFY_TYPE;
        data.Field = PRINTER_NOTIFY_FIELD_DEVMODE;
        data.NotifyData.Data.cbBuf = static_cast<DWORD>(devMode.size());
        if (!devMode.empty()) {
            BYTE* at = reinterpret_cast<BYTE*>(info) + header;
            std::memcpy(at, devMode.data(), devMode.size());
            data.NotifyData.Data.pBuf = at;
        }
    }
    *notifyInfo = info;
    return TRUE;
}

BOOL FreePrinterNotifyInfo(PRINTER_NOTIFY_INFO* info)
{
    std::free(info);
    return TRUE;
}

BOOL FindClosePrinterChangeNotification(HANDLE change)
{
    auto object = change == nullptr ? nullptr : platform::LookupObjectAs<ChangeObject>(change);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    TheWatcher().Remove(object.get());
    return CloseHandle(change);
}
