// The session-information libraries of the remote-desktop vendors have one shape: a query of the
// current session's information and the freeing of its answer. One wrapper serves both; the derived
// classes name the library's log and entry points.
#pragma once

#include "platform/WinTypes.h"
#include "vcclient/Lib.h"

namespace Orvalis::Glydex {

class CSessionInfoDll : public System::CLib {
public:
    using QuerySessionInformationProc = BOOL(HANDLE server, DWORD sessionId, DWORD infoClass, LPWSTR* buffer,
                                             DWORD* bytes);
    using FreeMemoryProc = void(void* memory);

    bool LoadFunctionAddresses() override;
    void ResetFunctionAddresses() override;

    // The library's query (WFQuerySessionInformationW, WTSQuerySessionInformationW); 0 while unbound.
    BOOL QuerySessionInformation(HANDLE server, DWORD sessionId, DWORD infoClass, LPWSTR* buffer, DWORD* bytes);
    // The library's freeing of an answer (WFFreeMemory, WTSFreeMemory); nothing while unbound.
    void FreeMemory(void* memory);

protected:
    CSessionInfoDll(const char16_t* path, const char16_t* logFile, const char* queryName, const char* freeName)
        : CLib(path, true), m_logFile(logFile), m_queryName(queryName), m_freeName(freeName)
    {
    }

private:
    const char16_t* m_logFile;
    const char* m_queryName;
    const char* m_freeName;
    QuerySessionInformationProc* m_query = nullptr;
    FreeMemoryProc* m_free = nullptr;
};

}  // namespace Orvalis::Glydex
