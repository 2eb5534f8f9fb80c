/*
 * Keeps one list of faults that tests add and that the spooler and driver calls consult at their
 * fault points. The public functions build a fault and append it; the functions in detail search
 * the list by kind, call, printer and paper, and at most one fault fires per search. One lock
 * guards the list, which is emptied when the state generation changes. Gates have a lock of their
 * own and are opened after the list's lock is dropped, so a driver held at a gate goes on when its
 * fault is removed.
 */
#include "platform/SpoolerFaults.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/System.h"
#include "platform/Text.h"
#include "platform/linux/SpoolerFaultPoints.h"

namespace platform::spooler::faults {

// A gate opens once: released is never set back, and entered counts arrivals, not the threads
// still waiting.
struct DriverGate::State {
    std::mutex lock;
    std::condition_variable changed;
    bool released = false;
    unsigned entered = 0;
};

DriverGate::DriverGate() : m_state(std::make_shared<State>()) {}

void DriverGate::Release()
{
    {
        std::lock_guard<std::mutex> guard(m_state->lock);
        // Set under the lock, so a thread between testing the flag and going to sleep cannot miss
        // the change.
        m_state->released = true;
    }
    m_state->changed.notify_all();
}

// Returns false only when the time runs out before enough threads have arrived.
bool DriverGate::WaitUntilEntered(unsigned count, DWORD milliseconds)
{
    std::unique_lock<std::mutex> guard(m_state->lock);
    auto reached = [&] { return m_state->entered >= count; };
    // INFINITE needs its own branch: taken as a number of milliseconds it would be a timeout of
    // about 49.7 days.
    if (milliseconds == INFINITE) {
        m_state->changed.wait(guard, reached);
        return true;
    }
    return m_state->changed.wait_for(guard, std::chrono::milliseconds(milliseconds), reached);
}

unsigned DriverGate::Entered() const
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->entered;
}

void DriverGate::Enter()
{
    std::unique_lock<std::mutex> guard(m_state->lock);
    ++m_state->entered;
    // The one condition variable serves both sides, so this wakes the threads in WaitUntilEntered;
    // those waiting for release test their flag and sleep on. A thread that arrives after the
    // release does not block.
    m_state->changed.notify_all();
    m_state->changed.wait(guard, [&] { return m_state->released; });
}

namespace {

enum class Kind { Fail, Grow, Crash, Hang, Capability, DeviceCaps };

struct Fault {
    Kind kind = Kind::Fail;
    Call call = Call::OpenPrinter;
    Scope scope;
    DWORD value = 0;  // error, growth or exception code
    int result = 0;   // capability or device-caps answer
    int index = 0;    // capability or device-caps index
    bool sizeQueryOnly = false;
    std::shared_ptr<DriverGate> gate;
    // Counts the matching calls, skipped ones included, while fired counts those the fault acted
    // on.
    unsigned seen = 0;
    unsigned fired = 0;
};

struct State {
    std::mutex lock;
    unsigned generation = 0;
    std::vector<Fault> faults;
};

State& Faults()
{
    static State state;
    return state;
}

// Faults belong to one state directory: a test's faults end with its directory. Caller holds the lock.
void ForgetStale(State& s, std::vector<std::shared_ptr<DriverGate>>& gates)
{
    // Hands the gates back instead of opening them, since the caller still holds the list's lock.
    // The copied pointers keep the gates alive after the faults are cleared.
    unsigned generation = StateGeneration();
    if (s.generation == generation) return;
    s.generation = generation;
    for (auto& f : s.faults) {
        if (f.gate) gates.push_back(f.gate);
    }
    s.faults.clear();
}

void ReleaseAll(const std::vector<std::shared_ptr<DriverGate>>& gates)
{
    for (auto& g : gates) g->Release();
}

void Add(Fault fault)
{
    State& s = Faults();
    std::vector<std::shared_ptr<DriverGate>> stale;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        // Has to come before the push: otherwise the next lookup would see an old generation and
        // drop the new fault with the stale ones.
        ForgetStale(s, stale);
        s.faults.push_back(std::move(fault));
    }
    ReleaseAll(stale);
}

Fault MakeFault(Kind kind, Call call, const Scope& scope, DWORD value = 0)
{
    Fault f;
    f.kind = kind;
    f.call = call;
    f.scope = scope;
    f.value = value;
    return f;
}

// An empty printer or paper 0 in the scope matches anything. A call that passes an empty printer
// name, as EnumPrinters does, is met only by faults without a printer.
bool InScope(const Fault& f, Call call, std::u16string_view printer, WORD paper)
{
    if (f.call != call) return false;
    if (!f.scope.printer.empty() && CompareNoCase(f.scope.printer, printer) != 0) return false;
    return f.scope.paper == 0 || f.scope.paper == paper;
}

// Counts the call against the fault's skip and times; true when the fault fires.
bool Fires(Fault& f)
{
    // With skip 1 and times 2, the first matching call passes, the second and third fire, and
    // later ones pass again. Times 0 sets no limit.
    ++f.seen;
    if (f.seen <= f.scope.skip) return false;
    if (f.scope.times != 0 && f.fired >= f.scope.times) return false;
    ++f.fired;
    return true;
}

// Runs `visit` on the first fault of the kind that is in scope and fires, under the lock.
template <typename Visit>
bool FirstFiring(Kind kind, Call call, std::u16string_view printer, WORD paper, Visit&& visit)
{
    State& s = Faults();
    std::vector<std::shared_ptr<DriverGate>> stale;
    bool found = false;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        ForgetStale(s, stale);
        for (auto& f : s.faults) {
            if (f.kind != kind || !InScope(f, call, printer, paper)) continue;
            // The probe asks whether the fault applies before anything is counted, so a query for
            // another capability or index does not use up its skip and times.
            if (!visit(f, true)) continue;
            // Counts the call even when the fault does not fire, then moves on to the next fault.
            // Faults behind the one that fires do not see the call: two failures with times 1 hit
            // two calls in a row, in the order they were added.
            if (!Fires(f)) continue;
            visit(f, false);
            found = true;
            break;
        }
    }
    ReleaseAll(stale);
    return found;
}

}  // namespace

void FailCall(Call call, DWORD error, const Scope& scope) { Add(MakeFault(Kind::Fail, call, scope, error)); }

void GrowBetweenCalls(Call call, DWORD growth, const Scope& scope) { Add(MakeFault(Kind::Grow, call, scope, growth)); }

void OverrideCapability(WORD capability, int result, const Scope& scope, bool sizeQueryOnly)
{
    Fault f = MakeFault(Kind::Capability, Call::DeviceCapabilities, scope);
    f.result = result;
    f.index = capability;
    f.sizeQueryOnly = sizeQueryOnly;
    Add(std::move(f));
}

void OverrideDeviceCaps(int index, int value, const Scope& scope)
{
    // Filed under CreateDC, the call that DeviceCapsValue searches for; the two must agree.
    Fault f = MakeFault(Kind::DeviceCaps, Call::CreateDC, scope);
    f.result = value;
    f.index = index;
    Add(std::move(f));
}

void CrashDriver(Call call, DWORD code, const Scope& scope) { Add(MakeFault(Kind::Crash, call, scope, code)); }

std::shared_ptr<DriverGate> HangDriver(Call call, const Scope& scope)
{
    Fault f = MakeFault(Kind::Hang, call, scope);
    f.gate = std::make_shared<DriverGate>();
    // The test and the fault share the gate, and the pointer is taken before the fault is moved
    // into the list.
    auto gate = f.gate;
    Add(std::move(f));
    return gate;
}

// Also opens the gates of hang faults, so drivers waiting there continue.
void Clear()
{
    State& s = Faults();
    std::vector<std::shared_ptr<DriverGate>> gates;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        for (auto& f : s.faults) {
            if (f.gate) gates.push_back(f.gate);
        }
        s.faults.clear();
    }
    ReleaseAll(gates);
}

namespace detail {

std::optional<DWORD> FailureFor(Call call, std::u16string_view printer, WORD paper)
{
    std::optional<DWORD> error;
    FirstFiring(Kind::Fail, call, printer, paper, [&](Fault& f, bool probe) {
        if (!probe) error = f.value;
        return true;
    });
    return error;
}

void EnterDriver(Call call, std::u16string_view printer, WORD paper)
{
    std::optional<DWORD> crash;
    FirstFiring(Kind::Crash, call, printer, paper, [&](Fault& f, bool probe) {
        if (!probe) crash = f.value;
        return true;
    });
    // Thrown after the search has returned and dropped the lock. The hang faults are not searched
    // then and do not count this call.
    if (crash) throw DriverCrash{*crash};
    std::shared_ptr<DriverGate> gate;
    FirstFiring(Kind::Hang, call, printer, paper, [&](Fault& f, bool probe) {
        if (!probe) gate = f.gate;
        return true;
    });
    // Blocks without the faults' lock, so that the test can release the gate or add faults meanwhile.
    if (gate) gate->Enter();
}

DWORD NeededSize(Call call, std::u16string_view printer, DWORD realNeeded, DWORD cbBuf, bool& fail)
{
    fail = false;
    // Only a call that would succeed meets the change; a size query reports the size as it is.
    if (cbBuf < realNeeded) return realNeeded;
    DWORD needed = realNeeded;
    FirstFiring(Kind::Grow, call, printer, 0, [&](Fault& f, bool probe) {
        if (!probe) {
            // With 100 needed and a growth of 50, a buffer of 120 now fails and 150 is reported; a
            // buffer of 200 still succeeds, also reporting 150. A query with a buffer of 0 has
            // already returned 100 without using the fault up.
            needed = realNeeded + f.value;
            fail = needed > cbBuf;
        }
        return true;
    });
    return needed;
}

std::optional<int> CapabilityResult(std::u16string_view printer, WORD capability, bool withBuffer)
{
    std::optional<int> result;
    FirstFiring(Kind::Capability, Call::DeviceCapabilities, printer, 0, [&](Fault& f, bool probe) {
        // A fault meant for size queries stands aside, uncounted, when the caller passes a buffer.
        if (probe) return f.index == capability && !(f.sizeQueryOnly && withBuffer);
        result = f.result;
        return true;
    });
    return result;
}

std::optional<int> DeviceCapsValue(std::u16string_view printer, int index)
{
    std::optional<int> value;
    FirstFiring(Kind::DeviceCaps, Call::CreateDC, printer, 0, [&](Fault& f, bool probe) {
        if (probe) return f.index == index;
        value = f.result;
        return true;
    });
    return value;
}

}  // namespace detail
}  // namespace platform::spooler::faults
