#include "printtickets/PTDatabase.h"

#include <memory>
#include <new>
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

constexpr const char16_t* kPrinterDefEnd = u"</qv:printerdef>";

CString Lower(const CString& text) { return CString(platform::ToLower(text.Str())); }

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

BOOL CSearchData::GetSearchDataFromPrinter(LPCWSTR printerName)
{
    Reset();
    if (printerName == nullptr) return FALSE;
    std::u16string name(printerName);
    HANDLE opened = nullptr;
    if (!OpenPrinterW(name.data(), &opened, nullptr)) return FALSE;
    const CWinHandle<HANDLE, ClosePrinter> printer(opened);
    BOOL found = FALSE;
    DWORD needed = 0;
    const BOOL sized = GetPrinterDriverW(printer, nullptr, 6, nullptr, 0, &needed);
    if (sized || needed != 0) {
        std::unique_ptr<BYTE[]> block(new (std::nothrow) BYTE[needed == 0 ? 1 : needed]());
        if (!block) {
            QV_TRACE(1, "CSearchData::GetSearchDataFromPrinter", "Out of memory in CSearchData::GetSearchDataFromPrinter");
        } else if (needed >= sizeof(DRIVER_INFO_6W) &&
                   GetPrinterDriverW(printer, nullptr, 6, block.get(), needed, &needed)) {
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

void CPTDatabase::ResetPrinterDef()
{
    XParseInfo pi;
    m_printerDef.Load(std::u16string_view(), &pi);
}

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
    if (path.GetLength() > 4) {
        if (path.Right(4).CompareNoCase(u".DLL") == 0) {
            AddCustomDB(path.Left(path.GetLength() - 3) + u"XML", TRUE);
        } else {
            QV_TRACE(1, "CPTDatabase::LoadDB", "Unexpected file name of the XML DB: '%s'", path);
        }
    }
    return TRUE;
}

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

BOOL CPTDatabase::LoadXMLStringFromFile(const CString& fileName, CString& text)
{
    CFile file;
    if (!file.Open(fileName, CFile::modeRead | CFile::shareDenyWrite)) {
        QV_TRACE(4, "CPTDatabase::LoadXMLStringFromFile", "could not open '%s'!", fileName);
        return FALSE;
    }
    const ULONGLONG length = file.GetLength();
    QV_TRACE(4, "CPTDatabase::LoadXMLStringFromFile", "successfully opened '%s' (size = %d bytes)", fileName,
             static_cast<DWORD>(length));
    // Room for the bytes and a wide NUL; a file larger than any database is not read at all.
    std::unique_ptr<BYTE[]> bytes;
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
        read = 0;
    }
    if (read != length) {
        QV_TRACE(1, "CPTDatabase::LoadXMLStringFromFile", "did not read the whole '%s': bytes read: %d; size of file: %d",
                 fileName, read, static_cast<DWORD>(length));
        return FALSE;
    }
    ConvertDataToCString(bytes.get(), static_cast<DWORD>(length), text);
    return TRUE;
}

BOOL CPTDatabase::SelectPrinterDef(const CSearchData* searchData)
{
    ResetPrinterDef();
    if (searchData == nullptr) {
        QV_TRACE(4, "CPTDatabase::SelectPrinterDef", "Warning, No printerdef selected because searchdata is empty");
        return TRUE;
    }
    if (searchData->m_strDriverName.IsEmpty()) return TRUE;

    const CString key = CString(u"DriverName=\"") + searchData->m_strDriverName + u"\"";
    const CString lowerDB = Lower(m_strDB);
    const int at = lowerDB.Find(Lower(key));
    if (at < 0) {
        QV_TRACE(4, "CPTDatabase::SelectPrinterDef", "no printerdef matched");
        return FALSE;
    }
    int start = at;
    while (start > 0 && m_strDB[start] != u'<') --start;
    if (m_strDB[start] != u'<') {
        QV_TRACE(1, "CPTDatabase::SelectPrinterDef", "Error in XML, did not find start of printerdef-tag");
        return FALSE;
    }
    const int end = lowerDB.Find(kPrinterDefEnd, at);
    if (end < 0) {
        QV_TRACE(1, "CPTDatabase::SelectPrinterDef", "Error in XML, did not find closing tag of printerdef-tag");
        return FALSE;
    }
    const int stop = end + static_cast<int>(std::char_traits<char16_t>::length(kPrinterDefEnd));
    const std::u16string_view block(m_strDB.GetString() + start, static_cast<std::size_t>(stop - start));
    XParseInfo pi;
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

CString CPTDatabase::GetAdjustedMapper(const CString& mapperTemplate) const
{
    CString mapper = mapperTemplate;
    if (m_printerDef.GetChildCount() > 0) AdjustMapperRecursively(m_printerDef, mapper);
    return mapper;
}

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
            count = std::max(count, ReplaceNoCase(mapper, initPattern, initReplacement));
        }
        if (count < 1) {
            QV_TRACE(4, "CPTDatabase::AdjustMapperRecursively",
                     "Warning! Replacement from MapperDB not found in original mapper: %s", pattern);
        }
    }
}

CString CPTDatabase::AdjustOption(const CString& placeholder, const CString& value, BOOL read) const
{
    if (m_printerDef.GetChildCount() == 0) return value;
    const auto is = [&placeholder](const char16_t* name) { return placeholder.CompareNoCase(name) == 0; };
    for (const XNode* cap : m_printerDef.GetChildren()) {
        if (cap->name != u"qv:cap") continue;
        const CString name(cap->GetAttrValue(u"name"));
        if (name.CompareNoCase(u"NUp") == 0) {
            if (is(u"TNUpDirection") || is(u"TNUpDirDefault")) {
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

int CPTDatabase::ReplaceNoCase(CString& text, const CString& pattern, const CString& replacement)
{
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
        from = at + replacement.GetLength();
        ++count;
    }
    text = CString(std::move(out));
    return count;
}
