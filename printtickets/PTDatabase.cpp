/*
 * Keeps a text database of printer definitions, picks the block of one printer driver from it, and
 * uses that block to turn general print-schema names into the driver's own. The driver name comes
 * from the spooler. LoadDB fills the text and SelectPrinterDef parses the matching block into
 * m_printerDef, from which the mapper, option and namespace methods work.
 * GetHeaderWithAdjustedNamespaces may rename prefixes inside m_printerDef, so mappers, options and
 * namespace declarations meant to go with its header must be fetched after it. Without a selected
 * block, mappers and option values come back unchanged.
 */
#include "printtickets/PTDatabase.h"

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "classlib/File.h"
#include "foundation/log/DebugLog.h"
#include "foundation/common/WinHandle.h"
#include "platform/Spooler.h"
#include "platform/Text.h"
#include "printtickets/PTStorage.h"

namespace {

// The templates name every element a replacer can address as "<psf:Element name="psk:Keyword"", the
// text the replacement looks for. A text starting with T is a placeholder; attrname="name" takes the
// matched element's name attribute instead of its text.
constexpr const char16_t* kCapabilitiesMapper =
    u"<?xmlCapabilities version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    u"<psf:PrintCapabilities>\r\n"
    u"  <psf:Feature name=\"psk:JobNUpAllDocumentsContiguously\">\r\n"
    u"    <psf:Option>\r\n"
    u"      <psf:ScoredProperty name=\"psk:PagesPerSheet\">\r\n"
    u"        <psf:Value>TNUpPossibilities</psf:Value>\r\n"
    u"      </psf:ScoredProperty>\r\n"
    u"    </psf:Option>\r\n"
    u"    <psf:Feature name=\"psk:PresentationDirection\">\r\n"
    u"      <psf:Option attrname=\"name\">TNUpDirection</psf:Option>\r\n"
    u"      <!-- read value from attribut of a tag -->\r\n"
    u"    </psf:Feature>\r\n"
    u"  </psf:Feature>\r\n"
    u"  <psf:Feature name=\"psk:JobBindAllDocuments\">\r\n"
    u"    <psf:Option attrname=\"name\">TBindCapabilities</psf:Option>\r\n"
    u"  </psf:Feature>\r\n"
    u"  <psf:ParameterDef name=\"psk:JobBindAllDocumentsGutter\">\r\n"
    u"    <psf:Property name=\"psf:MinValue\">\r\n"
    u"      <psf:Value>TBindMinGutter</psf:Value>\r\n"
    u"    </psf:Property>\r\n"
    u"    <psf:Property name=\"psf:MaxValue\">\r\n"
    u"      <psf:Value>TBindMaxGutter</psf:Value>\r\n"
    u"    </psf:Property>\r\n"
    u"    <psf:Property name=\"psf:DefaultValue\">\r\n"
    u"      <psf:Value>TBindGutter</psf:Value>\r\n"
    u"    </psf:Property>\r\n"
    u"  </psf:ParameterDef>\r\n"
    u"  <psf:Feature name=\"psk:JobStapleAllDocuments\">\r\n"
    u"    <psf:Option attrname=\"name\">TStapleCapabilities<psf:ScoredProperty name=\"psk:SheetCapacity\">\r\n"
    u"        <psf:Value>TStapleSheetCapacity</psf:Value>\r\n"
    u"      </psf:ScoredProperty>\r\n"
    u"    </psf:Option>\r\n"
    u"  </psf:Feature>\r\n"
    u"  <psf:Feature name=\"psk:JobHolePunch\">\r\n"
    u"    <psf:Option attrname=\"name\">TPunchCapabilities</psf:Option>\r\n"
    u"  </psf:Feature>\r\n"
    u"  <psf:ParameterDef name=\"ns0000:JobSimpleSecurePrint\">TSecurePrint</psf:ParameterDef>\r\n"
    u"  <psf:ParameterDef name=\"psk:JobQVSecurePrint\">TSecurePrint</psf:ParameterDef>\r\n"
    u"</psf:PrintCapabilities>\r\n";

// The same features as in the capabilities, but with default values, and with parameters under
// ParameterInit where the capabilities have ParameterDef. That difference is why
// AdjustMapperRecursively searches for a second pattern.
constexpr const char16_t* kTicketMapper =
    u"<?xmlCapabilities version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    u"<psf:PrintTicket>\r\n"
    u"  <psf:Feature name=\"psk:JobNUpAllDocumentsContiguously\">\r\n"
    u"    <psf:Option>\r\n"
    u"      <psf:ScoredProperty name=\"psk:PagesPerSheet\">\r\n"
    u"        <psf:Value>TNUpDefault</psf:Value>\r\n"
    u"      </psf:ScoredProperty>\r\n"
    u"    </psf:Option>\r\n"
    u"    <psf:Feature name=\"psk:PresentationDirection\">\r\n"
    u"      <psf:Option attrname=\"name\">TNUpDirDefault</psf:Option>\r\n"
    u"    </psf:Feature>\r\n"
    u"  </psf:Feature>\r\n"
    u"  <psf:Feature name=\"psk:JobBindAllDocuments\">\r\n"
    u"    <psf:Option attrname=\"name\">TBindDefault<psf:ScoredProperty name=\"psk:BindingGutter\">\r\n"
    u"        <psf:Value>TBindGutter</psf:Value>\r\n"
    u"      </psf:ScoredProperty>\r\n"
    u"    </psf:Option>\r\n"
    u"  </psf:Feature>\r\n"
    u"  <psf:ParameterInit name=\"psk:JobBindAllDocumentsGutter\">\r\n"
    u"    <psf:Value>TBindGutter</psf:Value>\r\n"
    u"  </psf:ParameterInit>\r\n"
    u"  <psf:Feature name=\"psk:JobStapleAllDocuments\">\r\n"
    u"    <psf:Option attrname=\"name\">TStapleDefault<psf:ScoredProperty name=\"psk:SheetCapacity\">\r\n"
    u"        <psf:Value>TStapleSheets</psf:Value>\r\n"
    u"      </psf:ScoredProperty>\r\n"
    u"    </psf:Option>\r\n"
    u"  </psf:Feature>\r\n"
    u"  <psf:Feature name=\"psk:JobHolePunch\">\r\n"
    u"    <psf:Option attrname=\"name\">TPunchDefault</psf:Option>\r\n"
    u"  </psf:Feature>\r\n"
    u"  <psf:ParameterInit name=\"ns0000:JobSimpleSecurePrint\">\r\n"
    u"    <psf:Value xsi:type=\"xsd:string\">TSecurePrint</psf:Value>\r\n"
    u"  </psf:ParameterInit>\r\n"
    u"  <psf:ParameterInit name=\"psk:JobQVSecurePrint\">\r\n"
    u"    <psf:Value xsi:type=\"xsd:string\">TSecurePrint</psf:Value>\r\n"
    u"  </psf:ParameterInit>\r\n"
    u"</psf:PrintTicket>\r\n";

// Written in lower case because SelectPrinterDef looks for it in the lowered database text.
constexpr const char16_t* kPrinterDefEnd = u"</qv:printerdef>";

// SelectPrinterDef finds positions in the lowered text and uses them on the original, so lowering
// must keep the length of the text.
CString Lower(const CString& text) { return CString(platform::ToLower(text.Str())); }

// The tag is left open after the name attribute, so a replacement leaves further attributes, the
// content and the closing tag of the element as they are.
CString StartTag(const CString& element, const CString& name)
{
    return CString(u"<psf:") + element + u" name=\"" + name + u"\"";
}

}  // namespace

// ---- CSearchData

void CSearchData::Reset()
{
    m_strDriverName.Empty();
    m_bFlag = false;
}

// Asks the spooler for the name of the printer's driver, the key SelectPrinterDef searches by. On
// FALSE the object stays as Reset left it, so a name from an earlier printer cannot select the
// wrong block.
BOOL CSearchData::GetSearchDataFromPrinter(LPCWSTR printerName)
{
    Reset();
    if (printerName == nullptr) return FALSE;
    // OpenPrinterW takes a pointer to writable text, hence the copy.
    std::u16string name(printerName);
    HANDLE opened = nullptr;
    if (!OpenPrinterW(name.data(), &opened, nullptr)) return FALSE;
    // Closes the printer on each way out from here on.
    const CWinHandle<HANDLE, ClosePrinter> printer(opened);
    BOOL found = FALSE;
    DWORD needed = 0;
    // The first call passes no buffer and is expected to fail; what counts is the size it leaves
    // in needed.
    const BOOL sized = GetPrinterDriverW(printer, nullptr, 6, nullptr, 0, &needed);
    if (sized || needed != 0) {
        // At least one byte is allocated, so that null can mean nothing but a lack of memory.
        std::unique_ptr<BYTE[]> block(new (std::nothrow) BYTE[needed == 0 ? 1 : needed]());
        if (!block) {
            QV_TRACE(1, "CSearchData::GetSearchDataFromPrinter", "Out of memory in CSearchData::GetSearchDataFromPrinter");
        } else if (needed >= sizeof(DRIVER_INFO_6W) &&
                   GetPrinterDriverW(printer, nullptr, 6, block.get(), needed, &needed)) {
            // The structure's strings lie in the same block, so the name has to be taken before
            // the block is freed at the end of this scope.
            const auto* info = reinterpret_cast<const DRIVER_INFO_6W*>(block.get());
            m_strDriverName = CString(info->pName);
            found = TRUE;
        }
    }
    return found;
}

// ---- CPTDatabase

CPTDatabase::CPTDatabase() : m_strCapabilitiesMapper(kCapabilitiesMapper), m_strTicketMapper(kTicketMapper)
{
    ResetPrinterDef();
}

// GetAdjustedMapper and AdjustOption take a printerdef without children as "no driver selected"
// and hand back what they were given.
void CPTDatabase::ResetPrinterDef()
{
    XParseInfo pi;
    m_printerDef.Load(std::u16string_view(), &pi);
}

// Joins the database of the library with an optional XML file beside it that has the same base
// name. The result is TRUE even when that file is missing or unreadable, as it is only an
// addition. SelectPrinterDef has to be called afterwards, because the selected block is reset
// here.
BOOL CPTDatabase::LoadDB()
{
    ResetPrinterDef();
    CString path;
    {
        CPTStorage storage;
        storage.GetXMLFromDLL(m_strDB);
        path = storage.m_strDLLPath;
        // The storage frees the library here; only its path is needed further.
    }
    // More than four characters means there is a name before the extension.
    if (path.GetLength() > 4) {
        if (path.Right(4).CompareNoCase(u".DLL") == 0) {
            // Cutting three characters keeps the dot: "C:\pt\Tickets.DLL" gives
            // "C:\pt\Tickets.XML". The text goes in front because SelectPrinterDef takes the first
            // match, so a custom entry wins over the library's entry for the same driver.
            AddCustomDB(path.Left(path.GetLength() - 3) + u"XML", TRUE);
        } else {
            QV_TRACE(1, "CPTDatabase::LoadDB", "Unexpected file name of the XML DB: '%s'", path);
        }
    }
    return TRUE;
}

// An empty name counts as success with nothing to add. On FALSE the database text is unchanged. A
// block selected earlier stays selected, so new text has no effect until SelectPrinterDef runs
// again.
BOOL CPTDatabase::AddCustomDB(CString fileName, BOOL prepend)
{
    if (fileName.IsEmpty()) {
        QV_TRACE(4, "CPTDatabase::AddCustomDB", "No file name given to load custom DB from.");
        return TRUE;
    }
    CString text;
    if (!LoadXMLStringFromFile(fileName, text)) return FALSE;
    m_strDB = prepend ? text + m_strDB : m_strDB + text;
    return TRUE;
}

// Reads the whole file or fails; text is written only once all bytes are there, so a caller keeps
// its old value on FALSE.
BOOL CPTDatabase::LoadXMLStringFromFile(const CString& fileName, CString& text)
{
    CFile file;
    // Others may read the file meanwhile but not write to it, so the length taken next still holds
    // when the bytes are read.
    if (!file.Open(fileName, CFile::modeRead | CFile::shareDenyWrite)) {
        QV_TRACE(4, "CPTDatabase::LoadXMLStringFromFile", "could not open '%s'!", fileName);
        return FALSE;
    }
    const ULONGLONG length = file.GetLength();
    QV_TRACE(4, "CPTDatabase::LoadXMLStringFromFile", "successfully opened '%s' (size = %d bytes)", fileName,
             static_cast<DWORD>(length));
    // Room for the bytes and a wide NUL; a file larger than any database is not read at all.
    std::unique_ptr<BYTE[]> bytes;
    // The limit is tested on the 64-bit length, before the casts narrow it. A file over the limit
    // and a failed allocation both leave bytes null and end in the branch below.
    if (length <= kMaxFileBytes) bytes.reset(new (std::nothrow) BYTE[static_cast<std::size_t>(length) + 2]());
    if (!bytes) {
        QV_TRACE(1, "CPTDatabase::LoadXMLStringFromFile", "could not allocate %d bytes to read '%s'.",
                 static_cast<DWORD>(length + 2), fileName);
        return FALSE;
    }
    UINT read = 0;
    try {
        read = file.Read(bytes.get(), static_cast<UINT>(length));
    } catch (const CFileException&) {
        // A failed read is turned into zero bytes, so the length check below reports it like a
        // short read.
        read = 0;
    }
    // An empty file passes, as 0 equals 0.
    if (read != length) {
        QV_TRACE(1, "CPTDatabase::LoadXMLStringFromFile", "did not read the whole '%s': bytes read: %d; size of file: %d",
                 fileName, read, static_cast<DWORD>(length));
        return FALSE;
    }
    ConvertDataToCString(bytes.get(), static_cast<DWORD>(length), text);
    return TRUE;
}

// TRUE with an empty printerdef means there was nothing to search for: no search data or no driver
// name. FALSE means that a driver was named but no block matched or the block could not be parsed.
BOOL CPTDatabase::SelectPrinterDef(const CSearchData* searchData)
{
    ResetPrinterDef();
    if (searchData == nullptr) {
        QV_TRACE(4, "CPTDatabase::SelectPrinterDef", "Warning, No printerdef selected because searchdata is empty");
        return TRUE;
    }
    if (searchData->m_strDriverName.IsEmpty()) return TRUE;

    // The quotes belong to the key, so the whole name has to match: "Laser 1" does not find the
    // entry of "Laser 10".
    const CString key = CString(u"DriverName=\"") + searchData->m_strDriverName + u"\"";
    const CString lowerDB = Lower(m_strDB);
    const int at = lowerDB.Find(Lower(key));
    if (at < 0) {
        QV_TRACE(4, "CPTDatabase::SelectPrinterDef", "no printerdef matched");
        return FALSE;
    }
    // The match lies inside the start tag, so walking back to the nearest opening bracket finds
    // where the block begins. The walk ends at index 0 at the latest, and the test after it tells
    // a real bracket from the beginning of the text.
    int start = at;
    while (start > 0 && m_strDB[start] != u'<') --start;
    if (m_strDB[start] != u'<') {
        QV_TRACE(1, "CPTDatabase::SelectPrinterDef", "Error in XML, did not find start of printerdef-tag");
        return FALSE;
    }
    // Searching from the match onwards skips the closing tags of earlier blocks.
    const int end = lowerDB.Find(kPrinterDefEnd, at);
    if (end < 0) {
        QV_TRACE(1, "CPTDatabase::SelectPrinterDef", "Error in XML, did not find closing tag of printerdef-tag");
        return FALSE;
    }
    // The closing tag is part of the block, since the parser needs a complete element.
    const int stop = end + static_cast<int>(std::char_traits<char16_t>::length(kPrinterDefEnd));
    const std::u16string_view block(m_strDB.GetString() + start, static_cast<std::size_t>(stop - start));
    XParseInfo pi;
    // Both tests are needed: the parser can report an error through the parse info as well as
    // through a null result.
    if (m_printerDef.Load(block, &pi) == nullptr || pi.error_occur) {
        QV_TRACE(1, "CPTDatabase::SelectPrinterDef", "XML parsing error for printerdef XML. error text: \"%s\"",
                 pi.error_string);
        QV_TRACE(4, "CPTDatabase::SelectPrinterDef", "no printerdef matched");
        return FALSE;
    }
    return TRUE;
}

CString CPTDatabase::GetCapabilitiesMapper() const { return GetAdjustedMapper(m_strCapabilitiesMapper); }

CString CPTDatabase::GetTicketMapper() const { return GetAdjustedMapper(m_strTicketMapper); }

// Works on a copy, so the template keeps its psk names and each call starts from them with the
// printerdef as it is at that moment, including prefixes renamed since the last call.
CString CPTDatabase::GetAdjustedMapper(const CString& mapperTemplate) const
{
    CString mapper = mapperTemplate;
    if (m_printerDef.GetChildCount() > 0) AdjustMapperRecursively(m_printerDef, mapper);
    return mapper;
}

// Descends through the qv:cap groups and applies each qv:replacer to the mapper text. The
// replacer's name is element and keyword joined by a colon, its value the driver's full name. With
// the name "Feature:JobHolePunch" and the value "ns1:Punch", the feature psk:JobHolePunch becomes
// ns1:Punch. Replacers run in document order, each on the text the earlier ones left.
void CPTDatabase::AdjustMapperRecursively(const XNode& node, CString& mapper) const
{
    for (const XNode* child : node.GetChildren()) {
        if (child->name.CompareNoCase(u"qv:cap") == 0) {
            AdjustMapperRecursively(*child, mapper);
            continue;
        }
        if (child->name.CompareNoCase(u"qv:replacer") != 0) continue;
        const CString name(child->GetAttrValue(u"name"));
        const int colon = name.Find(u':');
        // Zero is refused too, as it would mean an empty element name.
        if (colon <= 0) {
            QV_TRACE(1, "CPTDatabase::AdjustMapperRecursively", "syntax error in MapperDB, could not find ':' in replacer: %s",
                     name);
            continue;
        }
        const CString element = name.Left(colon);
        const CString keyword = name.Mid(colon + 1);
        const CString pattern = StartTag(element, CString(u"psk:") + keyword);
        const CString replacement = StartTag(element, child->value);
        QV_TRACE(4, "CPTDatabase::AdjustMapperRecursively", "replacing in mapper: %s -> %s", pattern, replacement);
        int count = ReplaceNoCase(mapper, pattern, replacement);
        // A parameter the capabilities define is initialised under the same name in the ticket.
        if (element.CompareNoCase(u"ParameterDef") == 0) {
            const CString initPattern = StartTag(u"ParameterInit", CString(u"psk:") + keyword);
            const CString initReplacement = StartTag(u"ParameterInit", child->value);
            QV_TRACE(4, "CPTDatabase::AdjustMapperRecursively", "replacing in mapper: %s -> %s", initPattern,
                     initReplacement);
            // The capabilities template holds the ParameterDef form and the ticket template the
            // ParameterInit form, so usually one of the two searches finds nothing. The larger
            // count makes the warning below appear only when both failed.
            count = std::max(count, ReplaceNoCase(mapper, initPattern, initReplacement));
        }
        if (count < 1) {
            QV_TRACE(4, "CPTDatabase::AdjustMapperRecursively",
                     "Warning! Replacement from MapperDB not found in original mapper: %s", pattern);
        }
    }
}

// Translates one option value between the driver's names and the general ones. The placeholder
// from the mapper decides which capability group is asked; read TRUE goes from the driver's name
// to the general one, FALSE the other way. A value without a translation comes back as it was.
CString CPTDatabase::AdjustOption(const CString& placeholder, const CString& value, BOOL read) const
{
    if (m_printerDef.GetChildCount() == 0) return value;
    const auto is = [&placeholder](const char16_t* name) { return placeholder.CompareNoCase(name) == 0; };
    for (const XNode* cap : m_printerDef.GetChildren()) {
        if (cap->name != u"qv:cap") continue;
        const CString name(cap->GetAttrValue(u"name"));
        if (name.CompareNoCase(u"NUp") == 0) {
            if (is(u"TNUpDirection") || is(u"TNUpDirDefault")) {
                // Returns even if the group holds no fitting entry, so a second group of the same
                // name is not consulted.
                return AdjustOptionFromEnum(*cap, u"Options:PresentationDirection", value, read);
            }
        } else if (name.CompareNoCase(u"Staple") == 0) {
            if (is(u"TStapleCapabilities") || is(u"TStapleDefault")) {
                return AdjustOptionFromEnum(*cap, u"Options:JobStapleAllDocuments", value, read);
            }
        } else if (name.CompareNoCase(u"Bind") == 0) {
            if (is(u"TBindCapabilities") || is(u"TBindDefault")) {
                return AdjustOptionFromEnum(*cap, u"Options:JobBindAllDocuments", value, read);
            }
        } else if (name.CompareNoCase(u"Punch") == 0) {
            if (is(u"TPunchCapabilities") || is(u"TPunchDefault")) {
                return AdjustOptionFromEnum(*cap, u"Options:JobHolePunch", value, read);
            }
        } else if (name.CompareNoCase(u"Security") != 0) {
            QV_TRACE(1, "CPTDatabase::AdjustOption", "unexpected capability name in <qv:printerdef> of DB: %s", name);
        }
    }
    return value;
}

// Each qv:enumvalue pairs a general name (its name attribute) with the driver's name (its text).
// For the pair "StapleTopLeft" and "ns1:TL", reading turns "ns1:TL" into "StapleTopLeft" and
// writing does the reverse. With duplicate entries the first one wins.
CString CPTDatabase::AdjustOptionFromEnum(const XNode& cap, LPCWSTR optionGroup, const CString& value, BOOL read)
{
    for (const XNode* replacer : cap.GetChildren()) {
        if (replacer->name != u"qv:enumreplacer") continue;
        const CString name(replacer->GetAttrValue(u"name"));
        if (name.CompareNoCase(optionGroup) != 0) {
            QV_TRACE(4, "CPTDatabase::AdjustOptionFromEnum",
                     "Warning. We found a <qv:enumreplacer name='%s'> that does not match the desired '%s'", name,
                     optionGroup);
            continue;
        }
        for (const XNode* entry : replacer->GetChildren()) {
            if (entry->name != u"qv:enumvalue") continue;
            const CString keyword(entry->GetAttrValue(u"name"));
            const CString& compared = read ? entry->value : keyword;
            if (value.CompareNoCase(compared) != 0) continue;
            const CString result = read ? keyword : entry->value;
            QV_TRACE(4, "CPTDatabase::AdjustOptionFromEnum", "Got option-replacement: %s -> %s", value, result);
            return result;
        }
    }
    return value;
}

// Searches a lowered copy but edits the original, so the letter case of the untouched text
// survives. Both strings get the same edit at the same place; this works as long as lowering does
// not change the length of a text. Returns the number of replacements.
int CPTDatabase::ReplaceNoCase(CString& text, const CString& pattern, const CString& replacement)
{
    // An empty pattern would match at every position and the loop would not end.
    if (pattern.IsEmpty()) return 0;
    std::u16string out = text.Str();
    std::u16string lower = platform::ToLower(out);
    const std::u16string lowerPattern = platform::ToLower(pattern.Str());
    const std::u16string lowerReplacement = platform::ToLower(replacement.Str());
    int count = 0;
    std::size_t from = 0;
    for (std::size_t at; (at = lower.find(lowerPattern, from)) != std::u16string::npos;) {
        out.replace(at, lowerPattern.size(), replacement.Str());
        lower.replace(at, lowerPattern.size(), lowerReplacement);
        // Continuing behind the inserted text keeps a replacement that contains the pattern from
        // being matched again. "AbAb" with "ab" to "abc" gives "abcAb", goes on at 3, and ends as
        // "abcabc" with a count of 2.
        from = at + replacement.GetLength();
        ++count;
    }
    text = CString(std::move(out));
    return count;
}

// ---- The delta ticket's header.

namespace {

// Six characters long, which the 6 in DeclarationsOf relies on. With the colon included, a default
// namespace declaration, which has no prefix, is not collected.
constexpr const char16_t* kXmlns = u"xmlns:";

// One namespace declaration. The used mark matters for the ticket's declarations: one that is
// marked already belongs to a printerdef namespace and cannot be given to another.
struct Declaration {
    CString prefix;
    CString uri;
    bool used = false;
};

// Collects the declarations on the node itself, not those of its descendants, in attribute order.
// They are copies, so later changes to the node do not reach the list.
std::vector<Declaration> DeclarationsOf(const XNode& node)
{
    std::vector<Declaration> out;
    for (int i = 0; i < node.GetAttrCount(); ++i) {
        const XAttr* attr = node.GetAttrAt(i);
        if (attr->name.Left(6) == CString(kXmlns)) out.push_back({attr->name.Mid(6), attr->value});
    }
    return out;
}

// The pointer leads into the vector and is invalid once the vector grows.
const Declaration* FindPrefix(const std::vector<Declaration>& declarations, const CString& prefix)
{
    for (const Declaration& d : declarations) {
        if (d.prefix == prefix) return &d;
    }
    return nullptr;
}

bool IsPrefixOf(const std::vector<Declaration>& declarations, const CString& prefix)
{
    return FindPrefix(declarations, prefix) != nullptr;
}

// Attribute text: the value in double quotes with its markup written as references.
CString Quoted(const CString& value)
{
    std::u16string out = u"\"";
    // One pass over the source characters, so the ampersand of a reference just written is not
    // escaped again.
    for (char16_t c : value.Str()) {
        switch (c) {
        case u'&': out += u"&amp;"; break;
        case u'<': out += u"&lt;"; break;
        case u'>': out += u"&gt;"; break;
        case u'"': out += u"&quot;"; break;
        default: out.push_back(c);
        }
    }
    return CString(out + u"\"");
}

// Tells ReplacePrefix whether a match continues a longer name. Characters above 0x7F are counted
// as name characters without a closer look.
bool IsNameChar(char16_t c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' ||
           c == u'-' || c == u'.' || c == u':' || c > 0x7F;
}

// Replaces a prefix, given with its colon, where a name begins. For "ns1:" to "ns2:", the text
// "ns1:A xns1:B" becomes "ns2:A xns1:B" with a count of 1: the second match follows an x and is
// skipped. The search goes on behind the inserted text, so a new prefix ending in the old one is
// not replaced again.
int ReplacePrefix(CString& text, const std::u16string& from, const std::u16string& to)
{
    std::u16string s = text.Str();
    int count = 0;
    for (std::size_t at = s.find(from); at != std::u16string::npos; at = s.find(from, at)) {
        if (at > 0 && IsNameChar(s[at - 1])) {
            at += from.size();
            continue;
        }
        s.replace(at, from.size(), to);
        at += to.size();
        ++count;
    }
    if (count > 0) text = CString(std::move(s));
    return count;
}

// Changes the declaration in place, so its position among the attributes stays. A prefix the node
// does not declare leaves it unchanged.
void SetDeclaration(XNode& node, const CString& oldPrefix, const CString& prefix, const CString& uri)
{
    for (int i = 0; i < node.GetAttrCount(); ++i) {
        XAttr* attr = node.GetAttrAt(i);
        if (attr->name == CString(kXmlns) + oldPrefix) {
            attr->name = CString(kXmlns) + prefix;
            attr->value = uri;
            return;
        }
    }
}

}  // namespace

// Each declaration starts with a space, so the result can be put straight into a start tag. The
// prefixes to skip are those the caller's tag declares already, since XML forbids the same
// attribute twice.
CString CPTDatabase::GetNamespaceDeclarations(const std::vector<CString>& skipPrefixes) const
{
    CString out;
    for (const Declaration& d : DeclarationsOf(m_printerDef)) {
        if (std::find(skipPrefixes.begin(), skipPrefixes.end(), d.prefix) != skipPrefixes.end()) continue;
        out += CString(u" ") + kXmlns + d.prefix + u"=" + Quoted(d.uri);
    }
    return out;
}

// Renames the prefix in the text and the attribute values of the whole subtree and returns the
// number of changes. Element and attribute names stay, so the node's own declaration has to be
// changed with SetDeclaration as well.
int CPTDatabase::ReplaceInNodeRecursively(XNode& node, const CString& oldPrefix, const CString& newPrefix)
{
    // An empty prefix would leave just the colon to search for.
    if (oldPrefix.IsEmpty() || oldPrefix == newPrefix) return 0;
    const std::u16string from = oldPrefix.Str() + u":";
    const std::u16string to = newPrefix.Str() + u":";
    int count = ReplacePrefix(node.value, from, to);
    for (int i = 0; i < node.GetAttrCount(); ++i) count += ReplacePrefix(node.GetAttrAt(i)->value, from, to);
    for (XNode* child : node.GetChildren()) count += ReplaceInNodeRecursively(*child, oldPrefix, newPrefix);
    return count;
}

// Builds the start tag of a new ticket from the user's ticket: its root attributes plus the
// namespaces the printerdef and the delta need. Where the printer uses another prefix or namespace
// for the driver's names, the printerdef is changed to follow it. An empty result means the ticket
// was refused, and the printerdef is then untouched.
CString CPTDatabase::GetHeaderWithAdjustedNamespaces(const CString& userTicket, const CString& wellKnownHeader)
{
    XNode root;
    XParseInfo pi;
    if (root.Load(userTicket.View(), &pi) == nullptr || pi.error_occur || root.name != u"psf:PrintTicket") {
        // The ticket's text is not traced: a printer's ticket may carry a secure-print PIN.
        QV_TRACE(1, "CPTDatabase::GetHeaderWithAdjustedNamespaces",
                 "header of printer XML does not contain PrintTicket node. header: %s", root.name);
        return CString();
    }
    while (root.GetChildCount() > 0) root.RemoveChild(root.GetChildAt(0));
    XNode known;
    XParseInfo knownInfo;
    known.Load(wellKnownHeader.View(), &knownInfo);
    const std::vector<Declaration> wellKnown = DeclarationsOf(known);
    // A working list: declarations get marked in it and the ones added to the header are appended.
    std::vector<Declaration> ticket = DeclarationsOf(root);

    // The delta's parts use the well-known prefixes as they stand.
    for (const Declaration& k : wellKnown) {
        const Declaration* d = FindPrefix(ticket, k.prefix);
        // A missing prefix is no error, as it is added near the end. One bound to another
        // namespace would give the delta's names a different meaning, so the ticket is refused.
        if (d != nullptr && d->uri != k.uri) {
            QV_TRACE(1, "CPTDatabase::GetHeaderWithAdjustedNamespaces",
                     "printer XML binds the well known prefix %s to '%s' instead of '%s'", k.prefix, d->uri, k.uri);
            return CString();
        }
    }
    // The driver's own namespaces: neither a well-known prefix nor a well-known namespace.
    const auto unknown = [&wellKnown](const Declaration& d) {
        return std::none_of(wellKnown.begin(), wellKnown.end(),
                            [&d](const Declaration& k) { return k.prefix == d.prefix || k.uri == d.uri; });
    };
    // A copy taken before the renaming below, so the loops still see the old prefixes and
    // namespaces.
    std::vector<Declaration> mapping = DeclarationsOf(m_printerDef);
    // A namespace the ticket declares as the printerdef does is taken by that printerdef namespace.
    for (Declaration& d : ticket) {
        for (const Declaration& m : mapping) {
            if (d.prefix == m.prefix && d.uri == m.uri) d.used = true;
        }
    }
    // Which of the printer's declarations each printerdef namespace takes: the same namespace first,
    // for all of them, then the first one left.
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    // Holds indexes rather than pointers because the ticket list grows while they are in use.
    std::vector<std::size_t> chosenFor(mapping.size(), kNone);
    std::vector<bool> missing(mapping.size(), false);
    // Say the ticket declares p1 for urn:a and p2 for urn:b, and the printerdef x for urn:c and y
    // for urn:a. This pass gives p1 to y; the next gives p2 to x. In a single pass x would take p1
    // and y would lose its true match.
    for (std::size_t i = 0; i < mapping.size(); ++i) {
        const Declaration& m = mapping[i];
        if (IsPrefixOf(wellKnown, m.prefix)) continue;  // declared below, as the well-known one
        const Declaration* same = FindPrefix(ticket, m.prefix);
        // Prefix and namespace must both agree; the same prefix for another namespace counts as
        // missing.
        missing[i] = same == nullptr || same->uri != m.uri;
        for (std::size_t t = 0; missing[i] && t < ticket.size(); ++t) {
            if (!ticket[t].used && unknown(ticket[t]) && ticket[t].uri == m.uri) {
                ticket[t].used = true;
                chosenFor[i] = t;
                break;
            }
        }
    }
    for (std::size_t i = 0; i < mapping.size(); ++i) {
        // The loop ends by itself once a declaration is chosen, as chosenFor is part of its
        // condition.
        for (std::size_t t = 0; missing[i] && chosenFor[i] == kNone && t < ticket.size(); ++t) {
            if (!ticket[t].used && unknown(ticket[t])) {
                ticket[t].used = true;
                chosenFor[i] = t;
            }
        }
    }
    bool adopted = false;
    for (std::size_t i = 0; i < mapping.size(); ++i) {
        if (!missing[i]) continue;
        const Declaration& m = mapping[i];
        QV_TRACE(4, "CPTDatabase::GetHeaderWithAdjustedNamespaces", "Name space in Mapping does not exist in printer XML: %s=%s",
                 m.prefix, m.uri);
        if (chosenFor[i] != kNone) {
            const Declaration* chosen = &ticket[chosenFor[i]];
            adopted = true;
            QV_TRACE(4, "CPTDatabase::GetHeaderWithAdjustedNamespaces",
                     "Using name space '%s' from printer instead '%s' from mapping. new: %s='%s'  old: %s='%s'",
                     chosen->prefix, m.prefix, chosen->prefix, chosen->uri, m.prefix, m.uri);
            // References and declaration change together: with ns0 giving way to ns1, "ns0:Pin"
            // becomes "ns1:Pin" and the declaration names ns1 with the printer's namespace. Doing
            // one without the other would leave names whose prefix is not declared.
            ReplaceInNodeRecursively(m_printerDef, m.prefix, chosen->prefix);
            SetDeclaration(m_printerDef, m.prefix, chosen->prefix, chosen->uri);
            QV_TRACE(4, "CPTDatabase::GetHeaderWithAdjustedNamespaces", "using changed printerdef: %s",
                     m_printerDef.WriteXml(nullptr));
            continue;
        }
        // Added as it is, unless the ticket (or the well-known set) uses the prefix for another namespace.
        CString prefix = m.prefix;
        // If "ns1" is taken, "ns1_1" is tried, then "ns1_2", until a free prefix is found.
        for (int n = 1; IsPrefixOf(ticket, prefix) || IsPrefixOf(wellKnown, prefix); ++n) {
            prefix = m.prefix + CString(platform::Utf8ToUtf16("_" + std::to_string(n)));
        }
        if (prefix != m.prefix) {
            ReplaceInNodeRecursively(m_printerDef, m.prefix, prefix);
            SetDeclaration(m_printerDef, m.prefix, prefix, m.uri);
        }
        QV_TRACE(4, "CPTDatabase::GetHeaderWithAdjustedNamespaces",
                 "no user name space found in printer xml, adding name space from mapper as it is: %s=%s", prefix, m.uri);
        root.AppendAttr((CString(kXmlns) + prefix).GetString(), m.uri.GetString());
        // Listing the addition keeps a later printerdef namespace from getting the same prefix,
        // and the used mark keeps it out of the trace about ignored namespaces.
        ticket.push_back({prefix, m.uri, true});
    }
    if (adopted) {
        // This only traces; the declarations passed over remain attributes of the header.
        for (const Declaration& d : ticket) {
            if (!d.used && unknown(d)) {
                QV_TRACE(4, "CPTDatabase::GetHeaderWithAdjustedNamespaces",
                         "Multiple unknown name spaces found in printer XML! ignoring: %s=%s", d.prefix, d.uri);
            }
        }
    }
    for (const Declaration& k : wellKnown) {
        // A prefix found here is bound to the right namespace, as the check at the beginning
        // refused the other case.
        if (IsPrefixOf(ticket, k.prefix)) continue;
        QV_TRACE(4, "CPTDatabase::GetHeaderWithAdjustedNamespaces",
                 "adding to header of new print ticket well known name space: %s=%s", k.prefix, k.uri);
        root.AppendAttr((CString(kXmlns) + k.prefix).GetString(), k.uri.GetString());
    }
    // The start tag alone is returned, with the ticket's other root attributes kept; the caller
    // has to add the content and the closing tag.
    CString tag = CString(u"<") + root.name;
    for (int i = 0; i < root.GetAttrCount(); ++i) {
        const XAttr* attr = root.GetAttrAt(i);
        tag += CString(u" ") + attr->name + u"=" + Quoted(attr->value);
    }
    return tag + u">";
}
