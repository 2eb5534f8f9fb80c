// A preview component for tests: a built-in module under the component's name whose entry points
// record their calls; which entry points it offers, the version it reports and where it fails are the
// test's choice. Its events are the test's to send (the protocol object's entry points).
#pragma once

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/Module.h"
#include "printjobs/core/VuVoveHandler.h"

namespace prototest {

struct FakeVuVoveCalls {
    UINT version = 3;
    std::vector<HANDLE> closedViews;
    std::vector<HANDLE> closedJobs;
    int openJobs = 0;

    // What the component was given: the open modes, copies of the job records' texts and DEVMODE,
    // the bytes written (each write's size, and the bytes while they stay small), the writes of no
    // bytes (the job's end), and every call for a job already closed.
    std::vector<int> openModes;
    std::vector<std::u16string> printerNames;
    std::vector<std::u16string> documentNames;
    std::vector<std::u16string> userNames;
    std::vector<HWND> notifyWindows;
    std::vector<std::vector<BYTE>> devModes;  // empty for none
    std::vector<DWORD> writeSizes;
    std::vector<BYTE> written;
    int finalWrites = 0;
    int callsAfterClose = 0;

    // The test's choices: an open that fails, the write (counted from 1) that fails, the errors
    // reported, whether the job is still active.
    bool failOpen = false;
    int failWrite = 0;
    int lastError = -2;
    int jobError = 0;
    bool jobActive = true;
};

inline FakeVuVoveCalls& VuVoveCalls()
{
    static FakeVuVoveCalls calls;
    return calls;
}

namespace fakevuvove {

inline std::u16string Text(LPCWSTR text)
{
    return text != nullptr ? std::u16string(text) : std::u16string();
}

inline bool IsClosed(HANDLE job)
{
    const auto& closed = VuVoveCalls().closedJobs;
    return std::find(closed.begin(), closed.end(), job) != closed.end();
}

inline void NoteCall(HANDLE job)
{
    if (job != nullptr && IsClosed(job)) ++VuVoveCalls().callsAfterClose;
}

inline HANDLE OpenJob(int mode, QVEMFJOBINFO* info)
{
    FakeVuVoveCalls& calls = VuVoveCalls();
    calls.openModes.push_back(mode);
    static QVEMFJOBINFO none;
    if (info == nullptr) info = &none;
    calls.printerNames.push_back(Text(info->pPrinterName));
    calls.documentNames.push_back(Text(info->pDocumentName));
    calls.userNames.push_back(Text(info->pUserName));
    calls.notifyWindows.push_back(info->hNotifyWindow);
    std::vector<BYTE> devMode;
    if (info->pDevMode != nullptr) {
        const BYTE* bytes = static_cast<const BYTE*>(info->pDevMode);
        // dmSize and dmDriverExtra tell how much of it the component reads.
        const std::size_t size = static_cast<std::size_t>(bytes[68] | (bytes[69] << 8)) + (bytes[70] | (bytes[71] << 8));
        devMode.assign(bytes, bytes + std::max<std::size_t>(size, 220));
    }
    calls.devModes.push_back(devMode);
    if (calls.failOpen) return nullptr;
    ++calls.openJobs;
    return reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(0x1000 + calls.openJobs));
}
inline BOOL Write(HANDLE job, const BYTE* data, DWORD length)
{
    FakeVuVoveCalls& calls = VuVoveCalls();
    NoteCall(job);
    if (calls.failWrite != 0 && static_cast<int>(calls.writeSizes.size()) + calls.finalWrites + 1 == calls.failWrite)
        return FALSE;
    if (length == 0) {
        ++calls.finalWrites;
        return TRUE;
    }
    calls.writeSizes.push_back(length);
    if (calls.written.size() + length <= (1u << 20)) calls.written.insert(calls.written.end(), data, data + length);
    return TRUE;
}
inline BOOL WriteData(HANDLE job, const BYTE* data, DWORD length) { return Write(job, data, length); }
inline BOOL WriteDataAsync(HANDLE job, const BYTE* data, DWORD length) { return Write(job, data, length); }
inline void CloseJob(HANDLE job)
{
    NoteCall(job);
    VuVoveCalls().closedJobs.push_back(job);
}
inline void CloseView(HANDLE job) { VuVoveCalls().closedViews.push_back(job); }
inline int GetLastErrorCode() { return VuVoveCalls().lastError; }
inline int JobGetLastError(HANDLE job)
{
    NoteCall(job);
    return VuVoveCalls().jobError;
}
inline BOOL IsJobActive(HANDLE job)
{
    NoteCall(job);
    return VuVoveCalls().jobActive ? TRUE : FALSE;
}
inline UINT GetDLLVersion() { return VuVoveCalls().version; }

}  // namespace fakevuvove

// Offers the component as "vuvove.dll" (or under the given module name) with the given version,
// without the entry points named in `missing`. Unregistered by the returned guard's destruction.
class FakeVuVoveModule {
public:
    explicit FakeVuVoveModule(UINT version, const std::set<std::string>& missing = {},
                              std::u16string moduleName = u"vuvove.dll")
        : m_moduleName(std::move(moduleName))
    {
        VuVoveCalls() = FakeVuVoveCalls{};
        VuVoveCalls().version = version;
        using platform::modules::Proc;
        platform::modules::SymbolTable table = {
            {"QVEMFOpenJob", Proc(&fakevuvove::OpenJob)},
            {"QVEMFWriteData", Proc(&fakevuvove::WriteData)},
            {"QVEMFWriteDataAsync", Proc(&fakevuvove::WriteDataAsync)},
            {"QVEMFCloseJob", Proc(&fakevuvove::CloseJob)},
            {"QVEMFCloseView", Proc(&fakevuvove::CloseView)},
            {"QVEMFGetLastError", Proc(&fakevuvove::GetLastErrorCode)},
            {"QVEMFJobGetLastError", Proc(&fakevuvove::JobGetLastError)},
            {"QVEMFIsJobActive", Proc(&fakevuvove::IsJobActive)},
            {"QVEMFGetDLLVersion", Proc(&fakevuvove::GetDLLVersion)},
        };
        for (const std::string& name : missing) table.erase(name);
        platform::modules::RegisterFakeModule(m_moduleName, table);
    }
    ~FakeVuVoveModule() { platform::modules::UnregisterFakeModule(m_moduleName); }
    FakeVuVoveModule(const FakeVuVoveModule&) = delete;
    FakeVuVoveModule& operator=(const FakeVuVoveModule&) = delete;

private:
    std::u16string m_moduleName;
};

}  // namespace prototest
