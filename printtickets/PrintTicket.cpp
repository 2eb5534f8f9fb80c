#include "printtickets/PrintTicket.h"

#include "foundation/DebugLog.h"

using Orvalis::QVPairline::Protocol::CParamSet;

namespace {
// AvailableCapabilities: the 32-bit integer of tag 2.
constexpr unsigned kAvailableCapabilitiesTag = 2;
}  // namespace

CPrintTicket::CPrintTicket(LPCWSTR printerName)
{
    (void)printerName;
}

CPrintTicket::~CPrintTicket() = default;

BOOL CPrintTicket::GetAdvancedCaps(LPCWSTR printerName, CParamSet* caps, CString customMapperFile)
{
    (void)customMapperFile;
    if (caps == nullptr) return FALSE;
    caps->SetInt32(kAvailableCapabilitiesTag, 0, 0);
    if (printerName == nullptr || printerName[0] == u'\0') return FALSE;
    // Without the print ticket API neither the capabilities nor the ticket can be read: nothing is
    // found, which is no failure of the request.
    QV_TRACE(1, "CPTWrapper::Connect", "could not load prntvpt.dll - no support for print tickets");
    return TRUE;
}

BOOL CPrintTicketTranslation::GetAdvancedCaps(LPCWSTR printerName, CParamSet* caps, CString customMapperFile)
{
    CPrintTicket ticket(printerName);
    return ticket.GetAdvancedCaps(printerName, caps, customMapperFile);
}
