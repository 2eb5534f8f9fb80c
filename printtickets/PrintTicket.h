// Print ticket translation: a printer's print capabilities and current print ticket, read through the
// Windows print ticket API and mapped onto the advanced finishing capabilities the print servers know.
// The mapping is data driven: the mapping database selects the driver's printerdef, which adjusts the
// two mapper templates; the walk matches the printer's document against the adjusted template and
// each placeholder hit becomes a record of the set.
#pragma once

#include <memory>

#include "classlib/String.h"
#include "foundation/XNode.h"
#include "platform/Spooler.h"
#include "platform/Stream.h"
#include "printers/PrintTicketServices.h"
#include "printers/params/ParamSet.h"
#include "printtickets/PTDatabase.h"

class CPrintTicket {
public:
    // Keeps nothing of the printer; one object serves one request on the caller's thread.
    CPrintTicket();
    CPrintTicket(const CPrintTicket&) = delete;
    CPrintTicket& operator=(const CPrintTicket&) = delete;
    ~CPrintTicket();

    // Sets AvailableCapabilities to 0 first. FALSE only without a printer name; every other failure
    // (the print ticket API missing among them) is traced, keeps what was found and gives TRUE.
    BOOL GetAdvancedCaps(LPCWSTR printerName, Orvalis::QVPairline::Protocol::CParamSet* caps,
                         CString customMapperFile);

    // Fills the database for the printer's driver: custom file, side file, library database.
    void LoadPrinterDef(LPCWSTR printerName, const CString& customMapperFile);
    BOOL GetPrintCapabilities(LPCWSTR printerName, CString& capabilities);
    BOOL GetUserPrintTicket(LPCWSTR printerName, CString& ticket);
    // The current settings in a zero-filled block the caller owns, with 128 KiB to spare behind what
    // the driver asked for.
    BOOL GetCurrentlySetDevMode(LPCWSTR printerName, HANDLE printer, std::unique_ptr<BYTE[]>& devMode);
    // The whole stream as text; takes the caller's reference to the stream and releases it in every
    // case. A non-empty error text is traced when the stream cannot be read.
    BOOL GetCStringFromIStream(IStream* stream, const CString& errorText, CString& text);
    BOOL ParseAndMapXML(const CString& printerXml, const CString& mapperXml,
                        Orvalis::QVPairline::Protocol::CParamSet* caps);

    // The walk of a printer node against a mapper node; every matching mapper child is followed.
    BOOL HandleTag(const XNode& printerNode, const XNode& mapperNode, Orvalis::QVPairline::Protocol::CParamSet* caps,
                   int depth);
    // One placeholder and its value as records of the set; TRUE when the value was understood.
    BOOL MapValueToCapabilities(const CString& placeholder, const CString& value,
                                Orvalis::QVPairline::Protocol::CParamSet* caps);

    const CString& GetSecurePrintText() const { return m_strSecurePrint; }
    const CPTDatabase& GetDatabase() const { return m_database; }

    // A document of the print ticket API larger than this is not read.
    static constexpr ULONGLONG kMaxDocumentBytes = 64u << 20;

private:
    int m_nFlag = 1;
    CPTDatabase m_database;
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

// Registers the translation with the printer layer for the life of this object.
class CPrintTicketRegistration {
public:
    explicit CPrintTicketRegistration(CPrintTicketServices* services) { SetPrintTicketServices(services); }
    CPrintTicketRegistration(const CPrintTicketRegistration&) = delete;
    CPrintTicketRegistration& operator=(const CPrintTicketRegistration&) = delete;
    ~CPrintTicketRegistration() { SetPrintTicketServices(nullptr); }
};
