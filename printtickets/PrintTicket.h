// Print ticket translation: a printer's print capabilities and current print ticket, read through the
// Windows print ticket API and mapped onto the advanced finishing capabilities the print servers know.
// The print ticket API is not part of the platform yet, so every printer reads as one without it: no
// capabilities found.
#pragma once

#include "classlib/String.h"
#include "printers/PrintTicketServices.h"
#include "printers/params/ParamSet.h"

class CPrintTicket {
public:
    // Keeps nothing of the printer; one object serves one request on the caller's thread.
    explicit CPrintTicket(LPCWSTR printerName);
    CPrintTicket(const CPrintTicket&) = delete;
    CPrintTicket& operator=(const CPrintTicket&) = delete;
    ~CPrintTicket();

    // Sets AvailableCapabilities to 0 first. FALSE only without a printer name; every other failure
    // (the print ticket API missing among them) is traced, keeps what was found and gives TRUE.
    BOOL GetAdvancedCaps(LPCWSTR printerName, Orvalis::QVPairline::Protocol::CParamSet* caps,
                         CString customMapperFile);

private:
    CString m_strPIN;
    CString m_strSecurePrint;
};

// The printer layer's way in: one CPrintTicket per call. The application registers it with
// SetPrintTicketServices for as long as it runs.
class CPrintTicketTranslation : public CPrintTicketServices {
public:
    BOOL GetAdvancedCaps(LPCWSTR printerName, Orvalis::QVPairline::Protocol::CParamSet* caps,
                         CString customMapperFile) override;
};
