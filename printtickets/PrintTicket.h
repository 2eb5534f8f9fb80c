// Print ticket translation: a printer's print capabilities and current print ticket, read through the
// Windows print ticket API and mapped onto the advanced finishing capabilities the print servers know.
// The mapping is data driven: the mapping database selects the driver's printerdef, which adjusts the
// two mapper templates; the walk matches the printer's document against the adjusted template and
// each placeholder hit becomes a record of the set.
#pragma once

#include <memory>
#include <string>

#include "classlib/String.h"
#include "foundation/services/AppServices.h"
#include "foundation/xml/XNode.h"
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

    // ---- The write direction: a job's finishing options (the advanced-options record in the private
    // part of its DEVMODE) as a delta ticket.

    // The advanced-options record as its fields; offsets in the header comment of DeltaTicket.cpp.
    struct AdvancedOptions {
        DWORD version = 0;
        DWORD flags = 0;
        BYTE pin[96] = {};
        BYTE punch = 0;
        BYTE staple = 0;
        DWORD stapleSheets = 0;
        WORD stapleAngle = 0;
        BYTE bind = 0;
        DWORD bindGutter = 0;
        BYTE nupDirection = 0;
        BYTE nupPages = 0;
    };
    // TRUE when the DEVMODE (of `size` bytes in all) carries the record; `flags` gets its flags and
    // `options` (when given) the record. `sharesMask` tells whether the flags share a bit with `mask`.
    static BOOL HasAdvancedOptions(const DEVMODEW* devMode, DWORD size, DWORD mask, DWORD* flags,
                                   BOOL* sharesMask = nullptr, AdvancedOptions* options = nullptr);
    // The delta ticket of the record's options as UTF-8 text; FALSE when a part was not understood
    // (that part is left out).
    BOOL BuildDeltaTicketText(LPCWSTR printerName, const AdvancedOptions& options, const CString& customMapperFile,
                              std::string& ticket);
    BOOL BuildDeltaTicketHeader(std::string& ticket);
    BOOL BuildDeltaTicketStaple(const AdvancedOptions& options, std::string& ticket);
    BOOL BuildDeltaTicketBind(const AdvancedOptions& options, std::string& ticket);
    BOOL BuildDeltaTicketPunch(const AdvancedOptions& options, std::string& ticket);
    BOOL BuildDeltaTicketNUp(const AdvancedOptions& options, std::string& ticket);
    BOOL BuildDeltaTicketSecurePrint(const AdvancedOptions& options, std::string& ticket);
    // UTF-8 of the text; empty on failure. The text is never traced: it may hold a PIN.
    static std::string WideString2UTF8(const CString& text);
    // One 8-byte block of the enciphered PIN deciphered in place.
    static void DecipherPinBlock(DWORD block[2]);
    // The same block enciphered: how the driver side writes the PIN (tests and tools).
    static void EncipherPinBlock(DWORD block[2]);

    const CString& GetPinText() const { return m_strPIN; }
    const CString& GetSecurePrintText() const { return m_strSecurePrint; }
    const CPTDatabase& GetDatabase() const { return m_database; }

    // A document of the print ticket API larger than this is not read.
    static constexpr ULONGLONG kMaxDocumentBytes = 64u << 20;

private:
    CPTDatabase m_database;
    CString m_strPIN;
    CString m_strSecurePrint;
};

// The printer layer's way in: one CPrintTicket per call; and the common library's, for the version of
// the print ticket library: one CPTStorage per call. The application registers it with
// CPrintTicketRegistration for as long as it runs.
class CPrintTicketTranslation : public CPrintTicketServices, public CPrintTicketStorageServices {
public:
    BOOL GetAdvancedCaps(LPCWSTR printerName, Orvalis::QVPairline::Protocol::CParamSet* caps,
                         CString customMapperFile) override;
    bool GetDLLFileVersion(DWORD& mostSignificant, DWORD& leastSignificant) override;
};

// Registers the translation with the printer layer and the common library for the life of this
// object.
class CPrintTicketRegistration {
public:
    explicit CPrintTicketRegistration(CPrintTicketTranslation* translation)
    {
        SetPrintTicketServices(translation);
        SetPrintTicketStorageServices(translation);
    }
    CPrintTicketRegistration(const CPrintTicketRegistration&) = delete;
    CPrintTicketRegistration& operator=(const CPrintTicketRegistration&) = delete;
    ~CPrintTicketRegistration()
    {
        SetPrintTicketStorageServices(nullptr);
        SetPrintTicketServices(nullptr);
    }
};
