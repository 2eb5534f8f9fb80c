// A preview component for tests: a built-in module under the component's name whose entry points
// record their calls; which entry points it offers and the version it reports are the test's choice.
#pragma once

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
};

inline FakeVuVoveCalls& VuVoveCalls()
{
    static FakeVuVoveCalls calls;
    return calls;
}

namespace fakevuvove {

inline HANDLE OpenJob(int, QVEMFJOBINFO*)
{
    ++VuVoveCalls().openJobs;
    return reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(0x1000 + VuVoveCalls().openJobs));
}
inline BOOL WriteData(HANDLE, const BYTE*, DWORD) { return TRUE; }
inline BOOL WriteDataAsync(HANDLE, const BYTE*, DWORD) { return TRUE; }
inline void CloseJob(HANDLE job) { VuVoveCalls().closedJobs.push_back(job); }
inline void CloseView(HANDLE job) { VuVoveCalls().closedViews.push_back(job); }
inline int GetLastErrorCode() { return -2; }
inline int JobGetLastError(HANDLE) { return 0; }
inline BOOL IsJobActive(HANDLE) { return TRUE; }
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
