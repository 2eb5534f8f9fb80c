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
#include "printers/PrinterCapabilities.h"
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

    // The advanced-options record as its fields; offsets in the write direction's comment in
    // PrintTicket.cpp.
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
    // Applies the finishing options of the job's DEVMODE (the record, when it carries one) to the
    // printer's DEVMODE: a delta ticket of them is merged into the printer's ticket by the print ticket
    // API, the merged ticket becomes a DEVMODE, and its private part replaces the printer DEVMODE's.
    // The merged ticket is read back (GetMergedCaps); a secure-print PIN that does not come back exactly
    // as written fails the merge and leaves the printer's DEVMODE as it was. TRUE when there was nothing
    // to apply; FALSE when the options were not applied, or a part of them was not understood (the
    // rest is applied then). The sizes are those of the callers' blocks; a DEVMODE claiming more is
    // not read.
    BOOL HandleAdvancedCapabilities(LPCWSTR printerName, const DEVMODEW* jobDevMode, DWORD jobDevModeSize,
                                    const CString& customMapperFile, DEVMODEW* printerDevMode,
                                    DWORD printerDevModeSize);
    // The delta ticket into the stream (rewound after writing), with the header taken from the user
    // ticket's stream (read from its start, left at its end); FALSE when a part was not understood.
    // A stream that takes fewer bytes raises CStdException ("Stream error").
    BOOL BuildDeltaTicketStream(LPCWSTR printerName, const AdvancedOptions& options, const CString& customMapperFile,
                                IStream* delta, IStream* user);
    // The delta ticket of the record's options as UTF-8 text; FALSE when a part was not understood
    // (that part is left out). The header's namespaces follow the user ticket's when one is given.
    BOOL BuildDeltaTicketText(LPCWSTR printerName, const AdvancedOptions& options, const CString& customMapperFile,
                              std::string& ticket, const CString& userTicket = CString());
    BOOL BuildDeltaTicketHeader(std::string& ticket, const CString& userTicket = CString());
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

    // ---- The virtual driver's side: a printer's advanced capabilities as the defaults of its DEVMODE's
    // record and as its printer data.

    // Writes the set's defaults into the record of the given DEVMODE (of `devModeSize` bytes), or of
    // the printer's current one, which then becomes the printer's default for every user; then the
    // printer data. FALSE (traced) when the printer does not open with all access, has no DEVMODE
    // with the record, or a write fails.
    BOOL InitQVPMFromCaps(LPCWSTR printerName, const CPrinterCapabilities& caps, DEVMODEW* devMode = nullptr,
                          DWORD devModeSize = 0);
    // The defaults into the record, each with its flag set when the set has it and cleared when not;
    // the secure-print flag is cleared and the PIN field emptied. FALSE when the DEVMODE carries no
    // record.
    static BOOL CopyCapsToDevmode(const CPrinterCapabilities& caps, DEVMODEW* devMode, DWORD devModeSize);
    static BOOL CopyCapsToDevmode(const Orvalis::QVPairline::Protocol::CParamSet& caps, DEVMODEW* devMode,
                                  DWORD devModeSize);
    // OptionsExCapabilities, and each other value set from its record or deleted when the set lacks
    // it; FALSE when a write failed (each is traced).
    static BOOL SetAdvCapsToPrinterData(HANDLE printer, const Orvalis::QVPairline::Protocol::CParamSet& caps);
    // SetPrinter level 8; FALSE (traced) on failure.
    static BOOL SetPrinterDefaultDevMode(LPCWSTR printerName, HANDLE printer, DEVMODEW* devMode);

    // What the last HandleAdvancedCapabilities read back from the merged ticket.
    const Orvalis::QVPairline::Protocol::CParamSet& GetMergedCaps() const { return *m_mergedCaps; }
    // The result of the last PIN check: 1 unless a PIN did not come back.
    int GetFlag() const { return m_nFlag; }
    const CString& GetPinText() const { return m_strPIN; }
    const CString& GetSecurePrintText() const { return m_strSecurePrint; }
    const CPTDatabase& GetDatabase() const { return m_database; }

    // A document of the print ticket API larger than this is not read.
    static constexpr ULONGLONG kMaxDocumentBytes = 64u << 20;

private:
    int m_nFlag = 1;
    CPTDatabase m_database;
    CString m_strPIN;
    CString m_strSecurePrint;
    std::unique_ptr<Orvalis::QVPairline::Protocol::CParamSet> m_mergedCaps =
        std::make_unique<Orvalis::QVPairline::Protocol::CParamSet>();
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
