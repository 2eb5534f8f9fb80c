// The Horizon bridge "vdp_rdpvcbridge.dll": whether this session is a nested, PCoIP or Blast one.
// Callers pass -1 (0xFFFFFFFF) as the session id, the current session.
#pragma once

#include "platform/WinTypes.h"
#include "vcclient/Lib.h"

namespace Orvalis::Glydex {

class CVdpApiDll : public System::CLib {
public:
    using SessionTestProc = BOOL(DWORD sessionId);
    using IsNestedClientProc = BOOL(DWORD sessionId, BOOL* nested);

    explicit CVdpApiDll(const char16_t* path) : CLib(path, true) {}
    ~CVdpApiDll() override = default;

    bool LoadFunctionAddresses() override;
    void ResetFunctionAddresses() override;

    // 0 while unbound.
    BOOL IsPCoIPSession(DWORD sessionId);
    BOOL IsBlastSession(DWORD sessionId);
    BOOL IsViewSession(DWORD sessionId);
    // The answer the bridge gives; a failed call is logged with the answer it left.
    BOOL IsNestedClient(DWORD sessionId);
    // The first yes of PCoIP, Blast and (when bound) View.
    BOOL IsVdpSession(DWORD sessionId);

private:
    SessionTestProc* m_VDP_IsViewSession = nullptr;
    SessionTestProc* m_VDP_IsPCoIPSession = nullptr;
    SessionTestProc* m_VDP_IsBlastSession = nullptr;
    IsNestedClientProc* m_VDP_IsNestedClient = nullptr;
};

}  // namespace Orvalis::Glydex
