// The mapping database of the print ticket translation and its two mapper templates. The database text
// is the custom mapper file, the side file beside the resource library and the library's own database,
// in that order, joined without a separator; only the one printerdef selected for the printer's driver
// is ever parsed. Its replacers rename the public keywords of the templates into the driver's own names.
#pragma once

#include <vector>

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

    // ---- The delta ticket's header. The selected printerdef declares the namespaces its replacers
    // use (xmlns: attributes of its element).

    // The printerdef's own declarations as attribute text, ` xmlns:p="uri"` each; those of the prefixes
    // in `skipPrefixes` (the caller declares them itself) are left out.
    CString GetNamespaceDeclarations(const std::vector<CString>& skipPrefixes = {}) const;
    // The start tag of the user ticket's root, left open (ending in ">"), with the namespaces of the
    // printerdef and the well-known ones of `wellKnownHeader` (a self-closing psf:PrintTicket element)
    // merged in. A printerdef namespace the ticket lacks takes the ticket's declaration of the same
    // namespace, else its first other one that no printerdef namespace took yet (the driver's own
    // namespace under the driver's own prefix or version): the printerdef's texts are renamed to it.
    // With none left it is added, under a prefix of its own when the ticket uses its prefix otherwise.
    // Empty when the ticket has no psf:PrintTicket root, or binds a well-known prefix to a namespace
    // other than the well-known one (the delta's keywords would mean something else): nothing is
    // changed then.
    CString GetHeaderWithAdjustedNamespaces(const CString& userTicket, const CString& wellKnownHeader);
    // Renames the prefix where a qualified name starts with it ("old:" not behind another name
    // character) in every attribute value and text of the node and its subtree; the count.
    static int ReplaceInNodeRecursively(XNode& node, const CString& oldPrefix, const CString& newPrefix);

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
