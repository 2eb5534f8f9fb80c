// The mapping database of the print ticket translation and its two mapper templates. The database text
// is the custom mapper file, the side file beside the resource library and the library's own database,
// in that order, joined without a separator; only the one printerdef selected for the printer's driver
// is ever parsed. Its replacers rename the public keywords of the templates into the driver's own names.
#pragma once

#include "classlib/String.h"
#include "foundation/xml/XNode.h"
#include "platform/WinTypes.h"

// What identifies a printer's driver in the database.
class CSearchData {
public:
    CSearchData() = default;
    virtual ~CSearchData() = default;

    // The driver name of the printer (DRIVER_INFO_6); FALSE when the printer or its driver cannot be read.
    BOOL GetSearchDataFromPrinter(LPCWSTR printerName);
    void Reset();

    CString m_strDriverName;
    bool m_bFlag = false;
};

class CPTDatabase {
public:
    CPTDatabase();
    CPTDatabase(const CPTDatabase&) = delete;
    CPTDatabase& operator=(const CPTDatabase&) = delete;
    virtual ~CPTDatabase() = default;

    // The resource library's database, with its side file ("<library>.XML") in front. Always TRUE.
    BOOL LoadDB();
    // One file's text before (prepend) or after the database text. An empty name adds nothing (TRUE).
    BOOL AddCustomDB(CString fileName, BOOL prepend);
    BOOL LoadXMLStringFromFile(const CString& fileName, CString& text);
    // TRUE when a printerdef was selected or there was nothing to select.
    BOOL SelectPrinterDef(const CSearchData* searchData);
    void ResetPrinterDef();

    CString GetCapabilitiesMapper() const;
    CString GetTicketMapper() const;
    // Any text (a mapper, a delta ticket) with the selected printerdef's replacers applied.
    CString AdjustMapper(const CString& text) const { return GetAdjustedMapper(text); }
    void AdjustMapperRecursively(const XNode& node, CString& mapper) const;
    // An option value renamed through the printerdef's enumeration replacers of the placeholder's
    // feature: read (TRUE) from the driver's own name to the public keyword, write (FALSE) back. A
    // value without a replacer, or without a printerdef, is returned as it is.
    CString AdjustOption(const CString& placeholder, const CString& value, BOOL read) const;
    static CString AdjustOptionFromEnum(const XNode& cap, LPCWSTR optionGroup, const CString& value, BOOL read);
    // Replaces every occurrence of the pattern, found without regard to case, and goes on behind the
    // inserted text; the number of replacements (0 for an empty pattern).
    static int ReplaceNoCase(CString& text, const CString& pattern, const CString& replacement);

    const CString& GetDatabaseText() const { return m_strDB; }
    const XNode& GetPrinterDef() const { return m_printerDef; }

    // A custom or side file larger than this is not read.
    static constexpr DWORD kMaxFileBytes = 256u << 20;

private:
    CString GetAdjustedMapper(const CString& mapperTemplate) const;

    CString m_strDB;
    XNode m_printerDef;
    CString m_strCapabilitiesMapper;
    CString m_strTicketMapper;
};
