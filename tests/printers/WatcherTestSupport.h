// What the registry watchers' tests share: registry writes in the current user's hive, made as one
// transaction each so that a watcher sees them in one pass, and a log of the reports a listener got,
// which a test waits on.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "classlib/String.h"
#include "platform/Registry.h"
#include "platform/RegistryBatch.h"

namespace watchertest {

// Generous bound for anything a test waits for; reaching it means the behaviour is missing.
constexpr auto kPatience = std::chrono::seconds(20);

inline constexpr const char16_t* kConnections = u"Printers\\Connections";
inline constexpr const char16_t* kDevModePerUser = u"Printers\\DevModePerUser";
inline constexpr const char16_t* kWindows = u"Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows";

inline std::u16string Under(const char16_t* path, const std::u16string& name) { return std::u16string(path) + u"\\" + name; }

inline std::vector<BYTE> Bytes(std::initializer_list<int> values)
{
    std::vector<BYTE> bytes;
    for (int v : values) bytes.push_back(static_cast<BYTE>(v));
    return bytes;
}

// REG_SZ bytes with the terminator, as the registry keeps them (the host is little-endian).
inline std::vector<BYTE> Sz(const std::u16string& text)
{
    const BYTE* const bytes = reinterpret_cast<const BYTE*>(text.c_str());
    return std::vector<BYTE>(bytes, bytes + (text.size() + 1) * sizeof(char16_t));
}

// Writes in HKEY_CURRENT_USER, committed together by Commit().
class Changes {
public:
    Changes& CreateKey(const std::u16string& path)
    {
        m_batch.CreateKey(HKEY_CURRENT_USER, path);
        return *this;
    }
    Changes& DeleteKey(const std::u16string& path)
    {
        m_batch.DeleteTree(HKEY_CURRENT_USER, path);
        return *this;
    }
    Changes& SetBinary(const std::u16string& path, const std::u16string& name, std::vector<BYTE> bytes)
    {
        m_batch.SetValue(HKEY_CURRENT_USER, path, name, REG_BINARY, std::move(bytes));
        return *this;
    }
    Changes& SetString(const std::u16string& path, const std::u16string& name, const std::u16string& text)
    {
        m_batch.SetValue(HKEY_CURRENT_USER, path, name, REG_SZ, Sz(text));
        return *this;
    }
    Changes& DeleteValue(const std::u16string& path, const std::u16string& name)
    {
        m_batch.DeleteValue(HKEY_CURRENT_USER, path, name);
        return *this;
    }
    void Commit()
    {
        ASSERT_EQ(m_batch.Apply(), ERROR_SUCCESS);
        m_batch = platform::registry::Batch();
    }

private:
    platform::registry::Batch m_batch;
};

// The reports a listener got, in order, as short texts. A hook may run inside a report, on the
// reporting thread, before the report is logged.
class ReportLog {
public:
    void Add(std::string report)
    {
        std::function<void(const std::string&)> hook;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            hook = m_hook;
        }
        if (hook) hook(report);
        std::lock_guard<std::mutex> lock(m_lock);
        m_reports.push_back(std::move(report));
        m_changed.notify_all();
    }
    void SetHook(std::function<void(const std::string&)> hook)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_hook = std::move(hook);
    }
    // Waits until `count` reports are logged; the reports logged by then.
    std::vector<std::string> Await(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait_for(lock, kPatience, [&] { return m_reports.size() >= count; });
        return m_reports;
    }
    // Waits for the report `last` and returns everything logged up to it.
    std::vector<std::string> AwaitReport(const std::string& last)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait_for(lock, kPatience, [&] {
            for (const std::string& r : m_reports) {
                if (r == last) return true;
            }
            return false;
        });
        return m_reports;
    }
    std::vector<std::string> Reports()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_reports;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_reports;
    std::function<void(const std::string&)> m_hook;
};

inline std::string Narrow(const CString& text) { return text.Utf8(); }

}  // namespace watchertest
