// Recording listeners for the printer change observation's tests: each report is kept in arrival
// order with its thread, and a test waits until the reports it expects have come (with a patience
// that only a report that never comes runs into).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/System.h"
#include "platform/Text.h"
#include "printers/PrinterInfo.h"
#include "printers/observation/ObserverListeners.h"
#include "printers/observation/PrinterObserverWorker.h"
#include "tests/platform/SpoolerFixture.h"

namespace observertest {

constexpr auto kPatience = std::chrono::seconds(30);

// One report, as the listener saw it.
struct Report {
    enum Kind { Changed, Added, Removed, Failed, ListAdded, ListDeleted, ListBoth } kind;
    DWORD id = 0;
    std::u16string name;
    std::optional<std::u16string> newName;  // nullopt: a null new name
    DWORD rootCause = 0;
    std::vector<std::u16string> added;
    std::vector<std::u16string> deleted;  // "id:name:driver"
    CPrinterObserverWorker* worker = nullptr;
};

inline Report Simple(Report::Kind kind)
{
    Report r{kind, 0, {}, std::nullopt, 0, {}, {}, nullptr};
    return r;
}

inline Report Changed(DWORD id, std::u16string name, std::optional<std::u16string> newName = std::nullopt,
                      DWORD rootCause = QV_ROOT_CAUSE_NONE)
{
    return Report{Report::Changed, id, std::move(name), std::move(newName), rootCause, {}, {}, nullptr};
}

inline bool operator==(const Report& a, const Report& b)
{
    return a.kind == b.kind && a.id == b.id && a.name == b.name && a.newName == b.newName &&
           a.rootCause == b.rootCause && a.added == b.added && a.deleted == b.deleted &&
           (a.kind != Report::Failed || a.worker == b.worker);
}

inline std::ostream& operator<<(std::ostream& os, const Report& r)
{
    static const char* const kinds[] = {"Changed", "Added", "Removed", "Failed", "ListAdded", "ListDeleted", "ListBoth"};
    os << kinds[r.kind] << "(" << r.id << ", '" << platform::Utf16ToUtf8(r.name) << "', "
       << (r.newName ? "'" + platform::Utf16ToUtf8(*r.newName) + "'" : std::string("null")) << ", " << r.rootCause;
    for (auto& a : r.added) os << " +" << platform::Utf16ToUtf8(a);
    for (auto& d : r.deleted) os << " -" << platform::Utf16ToUtf8(d);
    return os << ")";
}

class Recorder {
public:
    void Record(Report report)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_reports.push_back(std::move(report));
        m_changed.notify_all();
    }

    // Waits until at least `count` reports are in; the reports so far.
    std::vector<Report> WaitFor(std::size_t count)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        m_changed.wait_for(guard, kPatience, [&] { return m_reports.size() >= count; });
        return m_reports;
    }

    std::vector<Report> Reports()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_reports;
    }

    void Clear()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_reports.clear();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Report> m_reports;
};

// Stands where the controller stands for a worker, or where the observer stands for the controller.
// While not ready (IsReady false), the controller keeps its reports.
class FakeAllListener : public CPrinterAllListener, public CObserverWorkerFailureListener, public Recorder {
public:
    void PrinterChanged(DWORD id, LPCWSTR name, LPCWSTR newName, DWORD rootCause) override
    {
        if (m_throwOnChange) throw std::runtime_error("listener broke");
        if (m_onChange) m_onChange();
        Record(Report{Report::Changed, id, name != nullptr ? name : u"(null)",
                      newName != nullptr ? std::optional<std::u16string>(newName) : std::nullopt, rootCause, {}, {}, nullptr});
    }
    void PrinterAdded() override { Record(Simple(Report::Added)); }
    void PrinterRemoved() override { Record(Simple(Report::Removed)); }
    void ObserverFailed(CPrinterObserverWorker* worker) override
    {
        Report r = Simple(Report::Failed);
        r.worker = worker;
        Record(std::move(r));
    }
    BOOL IsReady() override
    {
        std::lock_guard<std::mutex> guard(m_readyLock);
        ++m_readyAsked;
        m_readyChanged.notify_all();
        return m_ready ? TRUE : FALSE;
    }

    void SetReady(bool ready)
    {
        std::lock_guard<std::mutex> guard(m_readyLock);
        m_ready = ready;
    }
    // Waits until the controller has asked IsReady at least `count` times.
    bool WaitForReadyAsked(int count)
    {
        std::unique_lock<std::mutex> guard(m_readyLock);
        return m_readyChanged.wait_for(guard, kPatience, [&] { return m_readyAsked >= count; });
    }
    void ThrowOnChange() { m_throwOnChange = true; }
    // Runs inside each change report, before it is recorded; set before the reports start.
    void OnChange(std::function<void()> action) { m_onChange = std::move(action); }

private:
    std::mutex m_readyLock;
    std::condition_variable m_readyChanged;
    bool m_ready = true;
    int m_readyAsked = 0;
    std::atomic<bool> m_throwOnChange{false};
    std::function<void()> m_onChange;
};

// Stands where the printer list stands for the observer.
class FakePrinterList : public CPrinterObserverListener, public Recorder {
public:
    void PrinterChanged(DWORD id, LPCWSTR name, LPCWSTR newName, DWORD rootCause) override
    {
        Record(Report{Report::Changed, id, name != nullptr ? name : u"(null)",
                      newName != nullptr ? std::optional<std::u16string>(newName) : std::nullopt, rootCause, {}, {}, nullptr});
    }
    void PrinterDeleted(const CDeletedPrinterList& deleted) override
    {
        Record(Report{Report::ListDeleted, 0, {}, std::nullopt, 0, {}, Deleted(deleted), nullptr});
    }
    void PrinterAdded(const CAddedPrinterList& added) override
    {
        Record(Report{Report::ListAdded, 0, {}, std::nullopt, 0, Added(added), {}, nullptr});
    }
    void PrinterAddedAndDeleted(const CAddedPrinterList& added, const CDeletedPrinterList& deleted) override
    {
        Record(Report{Report::ListBoth, 0, {}, std::nullopt, 0, Added(added), Deleted(deleted), nullptr});
    }
    BOOL IsReady() override { return m_ready.load() ? TRUE : FALSE; }
    void SetReady(bool ready) { m_ready = ready; }

private:
    static std::vector<std::u16string> Added(const CAddedPrinterList& added)
    {
        std::vector<std::u16string> out;
        POSITION pos = added.GetHeadPosition();
        while (pos != nullptr) out.push_back(added.GetNext(pos).Str());
        return out;
    }
    static std::vector<std::u16string> Deleted(const CDeletedPrinterList& deleted)
    {
        std::vector<std::u16string> out;
        POSITION pos = deleted.GetHeadPosition();
        while (pos != nullptr) {
            const _tagShortPrinterInfo& d = deleted.GetNext(pos);
            out.push_back(platform::Utf8ToUtf16(std::to_string(d.dwPrinterId)) + u":" + d.strPrinterName.Str() + u":" +
                          d.strDriverName.Str());
        }
        return out;
    }

    std::atomic<bool> m_ready{true};
};

// Printer records the test owns, handed out as the pointer list the observation takes.
class Records {
public:
    CPrinterInfo& Add(int id, const std::u16string& name, const std::u16string& driver = spoolertest::kDriver)
    {
        auto record = std::make_unique<CPrinterInfo>();
        record->m_nPrinterID = id;
        record->m_strName = name;
        record->m_strDriver = driver;
        m_records.push_back(std::move(record));
        return *m_records.back();
    }
    // A fresh list of every record, in the order added.
    std::unique_ptr<CPrinterInfoPtrList> List() const
    {
        auto list = std::make_unique<CPrinterInfoPtrList>();
        for (auto& r : m_records) list->AddTail(r.get());
        return list;
    }
    std::size_t Size() const { return m_records.size(); }

private:
    std::vector<std::unique_ptr<CPrinterInfo>> m_records;
};

using WorkerSlots = std::vector<std::vector<CPrinterObserverWorker::SlotState>>;

inline std::vector<std::size_t> SlotCounts(const WorkerSlots& workers)
{
    std::vector<std::size_t> counts;
    for (auto& worker : workers) counts.push_back(worker.size());
    return counts;
}

// Slots whose printer is open with its notification set up.
inline std::size_t ObservedCount(const WorkerSlots& workers)
{
    std::size_t observed = 0;
    for (auto& worker : workers) {
        for (auto& slot : worker) observed += slot.observed ? 1 : 0;
    }
    return observed;
}

// A machine with the printers Alpha, Beta and Gamma of the example driver.
class ThreePrinters : public spoolertest::SpoolerFixture {
protected:
    void SetUp() override
    {
        SpoolerFixture::SetUp();
        AddLocal(u"Alpha");
        AddLocal(u"Beta");
        AddLocal(u"Gamma");
    }
};

// Polls until the condition holds; false when it never did.
template <typename Condition>
bool Eventually(Condition condition)
{
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        Sleep(5);
    }
    return true;
}

}  // namespace observertest
