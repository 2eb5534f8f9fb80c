/*
 * Binds the bridge's four session tests and forwards calls to them, answering FALSE where a needed
 * entry is unbound. Binding fills the function pointers that the tests check before calling, and
 * resetting them to null brings the FALSE answers back.
 */
#include "vcclient/VdpApiDll.h"

#include "vcclient/Logger.h"

namespace Orvalis::Glydex {
namespace {

constexpr const char16_t* kFile = u"VdpApiDll";

}  // namespace

bool CVdpApiDll::LoadFunctionAddresses()
{
    // The chain stops at the first entry that fails to bind, leaving the later pointers as they
    // were.
    return ORV_BIND_ENTRY(VDP_IsViewSession, true) && ORV_BIND_ENTRY(VDP_IsPCoIPSession, true) &&
           ORV_BIND_ENTRY(VDP_IsBlastSession, true) && ORV_BIND_ENTRY(VDP_IsNestedClient, true);
}

void CVdpApiDll::ResetFunctionAddresses()
{
    m_VDP_IsViewSession = nullptr;
    m_VDP_IsPCoIPSession = nullptr;
    m_VDP_IsBlastSession = nullptr;
    m_VDP_IsNestedClient = nullptr;
}

BOOL CVdpApiDll::IsPCoIPSession(DWORD sessionId)
{
    return m_VDP_IsPCoIPSession != nullptr ? m_VDP_IsPCoIPSession(sessionId) : FALSE;
}

BOOL CVdpApiDll::IsBlastSession(DWORD sessionId)
{
    return m_VDP_IsBlastSession != nullptr ? m_VDP_IsBlastSession(sessionId) : FALSE;
}

BOOL CVdpApiDll::IsViewSession(DWORD sessionId)
{
    return m_VDP_IsViewSession != nullptr ? m_VDP_IsViewSession(sessionId) : FALSE;
}

BOOL CVdpApiDll::IsNestedClient(DWORD sessionId)
{
    if (m_VDP_IsNestedClient == nullptr) return FALSE;
    // Preset so that a failed call which writes nothing gives FALSE; the call's own result only
    // decides whether to log.
    BOOL nested = FALSE;
    if (!m_VDP_IsNestedClient(sessionId, &nested)) {
        ORV_VCLOG(Logging::kLogError, kFile, "Native call to VDP_IsNestedClient failed! result is anyway: ", nested);
    }
    return nested;
}

BOOL CVdpApiDll::IsVdpSession(DWORD sessionId)
{
    // View alone is not enough: with PCoIP or Blast unbound the answer is FALSE even if View is
    // bound.
    if (m_VDP_IsPCoIPSession == nullptr || m_VDP_IsBlastSession == nullptr) return FALSE;
    if (const BOOL pcoip = m_VDP_IsPCoIPSession(sessionId)) return pcoip;
    // With PCoIP answering 0 and Blast 1, the result is 1 and View is not asked.
    if (const BOOL blast = m_VDP_IsBlastSession(sessionId)) return blast;
    return m_VDP_IsViewSession != nullptr ? m_VDP_IsViewSession(sessionId) : FALSE;
}

}  // namespace Orvalis::Glydex
