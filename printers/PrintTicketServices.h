// What the printer layer needs of print ticket translation, which sits above it: reading a printer's
// advanced finishing capabilities into a parameter set. Print ticket translation implements it and
// registers itself for as long as it lives; without one registered the printer layer finds no
// advanced capabilities.
#pragma once

#include "classlib/String.h"
#include "printers/params/ParamSet.h"

class CPrintTicketServices {
public:
    virtual ~CPrintTicketServices() = default;
    // Sets AvailableCapabilities of the set to 0, then fills the records found for the printer.
    // FALSE only without a printer name; a printer whose capabilities cannot be read gives TRUE with
    // nothing found.
    virtual BOOL GetAdvancedCaps(LPCWSTR printerName, Orvalis::QVPairline::Protocol::CParamSet* caps,
                                 CString customMapperFile) = 0;
};

// Null while none is registered.
CPrintTicketServices* GetPrintTicketServices();
void SetPrintTicketServices(CPrintTicketServices* services);
