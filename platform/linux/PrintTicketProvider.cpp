// The print ticket provider of "prntvpt.dll", answered from the printers' driver profiles.
#include "platform/PrintTicketApi.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Text.h"
#include "platform/linux/BuiltInModules.h"
#include "platform/linux/DriverProfile.h"
#include "platform/linux/PrinterHandle.h"
#include "platform/linux/SpoolerFaultPoints.h"

using namespace platform::spooler;
using namespace platform::spooler::detail;
namespace faults = platform::spooler::faults;

namespace {

// Stops right behind the root's start tag. PTConvertDevModeToPrintTicket appends the settings and
// then the end tag.
constexpr char kTicketHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<psf:PrintTicket xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\" "
    "xmlns:psk=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
    "version=\"1\">\r\n";
// Given out when a profile has no capabilities text, so the caller still receives a well-formed
// document.
constexpr char kCapabilitiesEmpty[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<psf:PrintCapabilities xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\" "
    "xmlns:psk=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords\" version=\"1\">\r\n"
    "</psf:PrintCapabilities>\r\n";

// A ticket or capabilities document is read whole; none of the driver's documents comes near this.
constexpr ULONG kMaxDocumentBytes = 16u << 20;

// The record in the open map owns the printer handle, and PTCloseProvider closes it. Copies made
// by FindProvider merely borrow it.
struct Provider {
    HANDLE printer = nullptr;
};

// The lock covers the map and the counter. Provider handles are keys into this map and are never
// dereferenced, so an unknown value is simply not found.
struct Providers {
    std::mutex lock;
    std::map<std::uintptr_t, Provider> open;
    std::uintptr_t next = 0x50000000;
};

// The object is never destroyed, so calls made while the process exits still find it.
Providers& State()
{
    static Providers& state = *new Providers;
    return state;
}

HRESULT InvalidHandle() { return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE); }

// Copies the record out, so callers go on to streams and driver calls without holding the lock.
bool FindProvider(HPTPROVIDER provider, Provider& out)
{
    Providers& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.open.find(reinterpret_cast<std::uintptr_t>(provider));
    if (it == s.open.end()) return false;
    out = it->second;
    return true;
}

// Passing null text clears the caller's pointer. The entry points do that first, so an early
// return does not leave a stale message behind. A message that is set belongs to the caller.
void SetError(BSTR* errorMessage, const char16_t* text)
{
    if (errorMessage != nullptr) *errorMessage = text == nullptr ? nullptr : SysAllocString(text);
}

HRESULT WriteAll(IStream* stream, std::string_view bytes)
{
    ULONG written = 0;
    const HRESULT hr = stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
    if (FAILED(hr)) return hr;
    // A stream may report success after taking only part of the bytes. That is turned into an
    // error, so a cut-off document does not pass as complete.
    return written == bytes.size() ? S_OK : STG_E_MEDIUMFULL;
}

// The rest of the stream from its position, at most kMaxDocumentBytes.
HRESULT ReadAll(IStream* stream, std::string& out)
{
    out.clear();
    char chunk[4096];
    for (;;) {
        ULONG got = 0;
        const HRESULT hr = stream->Read(chunk, sizeof chunk, &got);
        if (FAILED(hr)) return hr;
        // Only a read of zero bytes ends the loop, so a stream that delivers short pieces is still
        // read to its end.
        if (got == 0) return S_OK;
        // Checked before appending, so the text never grows past the limit. A document of exactly
        // 16 MiB is accepted.
        if (out.size() + got > kMaxDocumentBytes) return E_PRINTTICKET_FORMAT;
        out.append(chunk, got);
    }
}

// The option keyword ("psk:<word>") of the feature's first option, empty when the ticket does not
// set the feature.
std::string OptionOf(const std::string& ticket, std::string_view feature)
{
    // The closing quote is part of the search, so a feature whose name merely starts with this one
    // does not match.
    const std::string key = "name=\"psk:" + std::string(feature) + "\"";
    const std::size_t at = ticket.find(key);
    if (at == std::string::npos) return {};
    const std::size_t option = ticket.find("<psf:Option", at);
    const std::size_t close = ticket.find("</psf:Feature>", at);
    // An option that starts behind the feature's end tag belongs to a later feature, so this one
    // counts as having none.
    if (option == std::string::npos || (close != std::string::npos && close < option)) return {};
    const std::size_t name = ticket.find("name=\"", option);
    if (name == std::string::npos) return {};
    const std::size_t end = ticket.find('"', name + 6);
    if (end == std::string::npos) return {};
    // The 6 skips name=" itself, so an option named "psk:Landscape" comes back as psk:Landscape,
    // prefix included.
    return ticket.substr(name + 6, end - name - 6);
}

// The integer value of a parameter, or -1.
long ParameterOf(const std::string& ticket, std::string_view parameter)
{
    const std::string key = "name=\"psk:" + std::string(parameter) + "\"";
    const std::size_t at = ticket.find(key);
    if (at == std::string::npos) return -1;
    const std::size_t value = ticket.find("<psf:Value", at);
    if (value == std::string::npos) return -1;
    // Searching for the tag's end steps over attributes such as xsi:type, so the digits start
    // right behind it.
    std::size_t digit = ticket.find('>', value);
    if (digit == std::string::npos) return -1;
    long number = 0;
    bool any = false;
    // The bound is tested before each digit, which prevents overflow: 1234567 stops at 123456.
    // That is still far above the largest copy count the caller accepts, so the cut does not turn
    // a bad number into a good one.
    for (++digit; digit < ticket.size() && ticket[digit] >= '0' && ticket[digit] <= '9' && number < 100000; ++digit) {
        number = number * 10 + (ticket[digit] - '0');
        any = true;
    }
    // Text that does not begin with a digit, such as -5 or an empty value, gives -1, while 12abc
    // gives 12.
    return any ? number : -1;
}

// A ticket's settings: the root's child elements, each keyed by its tag and name attribute.
struct TicketElement {
    std::string key;
    std::size_t begin = 0;
    std::size_t end = 0;  // behind the element
};
// The offsets refer to the exact text that was split. Once that text changes length, those behind
// the change no longer fit.
struct TicketParts {
    std::size_t contentBegin = 0;  // behind the root's start tag
    std::size_t contentEnd = 0;    // at the root's end tag
    // Kept in document order and without overlap, which ResolveParameters relies on when it walks
    // them backwards.
    std::vector<TicketElement> elements;
};

// The tag at `at` ('<' there): its end behind '>', and its kind. False for a tag not closed.
enum class Tag { Open, Close, Empty, Other };
bool ReadTag(const std::string& text, std::size_t at, std::size_t& end, Tag& kind)
{
    // Comments are recognised first because they may contain '>' and whole tags, which must not
    // count towards the nesting.
    if (text.compare(at, 4, "<!--") == 0) {
        const std::size_t close = text.find("-->", at + 4);
        if (close == std::string::npos) return false;
        end = close + 3;
        kind = Tag::Other;
        return true;
    }
    const std::size_t close = text.find('>', at);
    if (close == std::string::npos) return false;
    end = close + 1;
    // The character behind '<' is tested before the slash at the end. An XML declaration is Other,
    // </psf:Feature> is Close, and <psf:Option name="psk:Portrait"/> is Empty.
    kind = text[at + 1] == '?' || text[at + 1] == '!' ? Tag::Other
           : text[at + 1] == '/'                       ? Tag::Close
           : text[close - 1] == '/'                    ? Tag::Empty
                                                       : Tag::Open;
    return true;
}

// A start tag <psf:Feature name="psk:PageOrientation"> gives "psf:Feature psk:PageOrientation",
// and a tag without a name gives just its element name. The merge compares these keys, and
// ResolveParameters reads the parameter's name back out of them.
std::string KeyOf(const std::string& text, std::size_t begin, std::size_t tagEnd)
{
    const std::string tag = text.substr(begin, tagEnd - begin);
    // The tag text includes its '>', so this search always finds an end for the element name.
    const std::size_t nameEnd = tag.find_first_of(" \t\r\n/>", 1);
    std::string key = tag.substr(1, nameEnd - 1);
    const std::size_t name = tag.find(" name=\"");
    if (name != std::string::npos) {
        const std::size_t quote = tag.find('"', name + 7);
        if (quote != std::string::npos) key += " " + tag.substr(name + 7, quote - name - 7);
    }
    return key;
}

// False when the text is no well-nested PrintTicket document.
bool SplitTicket(const std::string& text, TicketParts& parts)
{
    // Whatever comes before the root, such as the XML declaration, is skipped. The parts must
    // arrive empty, since elements are appended to them.
    const std::size_t root = text.find("<psf:PrintTicket");
    if (root == std::string::npos) return false;
    std::size_t at = 0;
    Tag kind{};
    // A self-closed root is refused too, as it has no content range to merge into.
    if (!ReadTag(text, root, at, kind) || kind != Tag::Open) return false;
    parts.contentBegin = at;
    // Counts the elements open below the root. At 0 the scan stands directly inside the root,
    // where a new tag starts a setting.
    int depth = 0;
    std::size_t elementBegin = 0;
    std::string key;
    for (;;) {
        const std::size_t open = text.find('<', at);
        if (open == std::string::npos) return false;
        std::size_t end = 0;
        if (!ReadTag(text, open, end, kind)) return false;
        if (kind == Tag::Close) {
            // With nothing open below the root, an end tag has to be the root's own. The 18 is the
            // length of that end tag.
            if (depth == 0) {
                parts.contentEnd = open;
                return text.compare(open, 18, "</psf:PrintTicket>") == 0;
            }
            // The setting is complete only when its outermost element closes, so its range takes
            // in the nested options and values.
            if (--depth == 0) parts.elements.push_back({key, elementBegin, end});
        } else if (kind == Tag::Open || kind == Tag::Empty) {
            // The start and key are taken at the top level alone. Nested elements must not
            // overwrite them, because they are needed again when the setting closes.
            if (depth == 0) {
                elementBegin = open;
                key = KeyOf(text, open, end);
            }
            if (kind == Tag::Open) {
                ++depth;
            } else if (depth == 0) {
                // A self-closed child of the root has no end tag to wait for, so it is recorded at
                // once.
                parts.elements.push_back({key, open, end});
            }
        }
        at = end;
    }
}

// Both words are inserted without XML escaping, so they must be plain keywords like the fixed ones
// passed below.
std::string Feature(std::string_view feature, std::string_view option)
{
    return "<psf:Feature name=\"psk:" + std::string(feature) + "\"><psf:Option name=\"psk:" + std::string(option) +
           "\"/></psf:Feature>\r\n";
}

// The text inside the first <psf:Value> of the part, or nothing.
std::optional<std::string> ValueIn(const std::string& part)
{
    // Nothing is returned when the element is missing or never closed, whereas a self-closed one
    // counts as an empty value. The text comes back as written, with entities left undecoded.
    const std::size_t value = part.find("<psf:Value");
    if (value == std::string::npos) return std::nullopt;
    const std::size_t begin = part.find('>', value);
    if (begin == std::string::npos || part[begin - 1] == '/') return std::string();
    const std::size_t end = part.find("</psf:Value>", begin);
    if (end == std::string::npos) return std::nullopt;
    return part.substr(begin + 1, end - begin - 1);
}

// The text of a printer's ParameterDef, or empty when its capabilities do not define the parameter.
std::string ParameterDefOf(const std::string& capabilities, const std::string& name)
{
    // The name carries its prefix, as in psk:JobCopiesAllDocuments, because it is cut from an
    // element's key.
    const std::size_t at = capabilities.find("<psf:ParameterDef name=\"" + name + "\"");
    if (at == std::string::npos) return {};
    const std::size_t end = capabilities.find("</psf:ParameterDef>", at);
    return end == std::string::npos ? std::string() : capabilities.substr(at, end - at);
}

// A text parameter longer than its definition's psf:MaxLength is reset to the definition's
// psf:DefaultValue, as a driver's validation resolves the conflict; true when one was reset.
bool ResolveParameters(std::string& ticket, TicketParts& parts, const std::string& capabilities)
{
    bool resolved = false;
    // Walking from the last element to the first keeps the remaining offsets valid, since a
    // replacement of another length shifts only the text behind it.
    for (auto it = parts.elements.rbegin(); it != parts.elements.rend(); ++it) {
        // The 18 characters are the tag name and the space behind it. What follows them in the key
        // is the parameter's name.
        if (it->key.rfind("psf:ParameterInit ", 0) != 0) continue;
        const std::string def = ParameterDefOf(capabilities, it->key.substr(18));
        const std::size_t maxAt = def.find("name=\"psf:MaxLength\"");
        if (maxAt == std::string::npos) continue;
        const auto max = ValueIn(def.substr(maxAt));
        std::string element = ticket.substr(it->begin, it->end - it->begin);
        const auto value = ValueIn(element);
        // With a limit of 5, a value of length 5 stays and one of 6 is reset. Passing this test
        // also proves the value is not empty, so the element has the start and end tags that the
        // replacement below depends on.
        if (!max || !value || value->size() <= std::strtoul(max->c_str(), nullptr, 10)) continue;
        const std::size_t defaultAt = def.find("name=\"psf:DefaultValue\"");
        // A definition without a default empties the value.
        const std::string fallback = defaultAt == std::string::npos ? std::string() : ValueIn(def.substr(defaultAt)).value_or("");
        // Only the text between the value's tags is replaced, so its type attribute and the
        // surrounding element stay as they were.
        const std::size_t begin = element.find('>', element.find("<psf:Value")) + 1;
        element.replace(begin, value->size(), fallback);
        ticket.replace(it->begin, it->end - it->begin, element);
        resolved = true;
    }
    return resolved;
}

}  // namespace

HRESULT PTOpenProvider(LPCWSTR printerName, DWORD version, HPTPROVIDER* provider)
{
    if (provider == nullptr) return E_POINTER;
    *provider = nullptr;
    // Version 1 is the only interface version accepted.
    if (printerName == nullptr || version != 1) return E_INVALIDARG;
    // OpenPrinterW takes a pointer to writable text, so it gets a copy of the caller's constant
    // name.
    std::u16string name(printerName);
    HANDLE printer = nullptr;
    if (!OpenPrinterW(name.data(), &printer, nullptr)) return HRESULT_FROM_WIN32(GetLastError());
    Providers& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    // Values rise by 4, from 0x50000000 to 0x50000004 and so on, and closing a provider does not
    // give its value back.
    const std::uintptr_t id = s.next;
    s.next += 4;
    s.open[id] = Provider{printer};
    *provider = reinterpret_cast<HPTPROVIDER>(id);
    return S_OK;
}

HRESULT PTCloseProvider(HPTPROVIDER provider)
{
    HANDLE printer = nullptr;
    {
        Providers& s = State();
        std::lock_guard<std::mutex> guard(s.lock);
        auto it = s.open.find(reinterpret_cast<std::uintptr_t>(provider));
        if (it == s.open.end()) return InvalidHandle();
        printer = it->second.printer;
        // Removing the record under the lock lets just one of two competing closes reach
        // ClosePrinter. The other finds no record and gets the invalid handle error.
        s.open.erase(it);
    }
    ClosePrinter(printer);
    return S_OK;
}

HRESULT PTGetPrintCapabilities(HPTPROVIDER provider, IStream* printTicket, IStream* capabilities, BSTR* errorMessage)
{
    SetError(errorMessage, nullptr);
    Provider p;
    if (!FindProvider(provider, p)) return InvalidHandle();
    if (capabilities == nullptr) return E_POINTER;
    auto handle = LookupPrinter(p.printer);
    if (!handle) return InvalidHandle();
    const std::u16string name = handle->FullName();
    // A failure set for this printer ends the call before the driver's profile is loaded, and it
    // is the one error here that comes with a message.
    if (auto error = faults::detail::FailureFor(faults::Call::PrintCapabilities, name)) {
        SetError(errorMessage, u"The printer driver could not give its print capabilities.");
        return HRESULT_FROM_WIN32(*error);
    }
    // A crashing driver throws out of here, as its structured exception would leave the call.
    faults::detail::EnterDriver(faults::Call::PrintCapabilities, name);
    // The record is fetched anew on each call, and an empty one is reported as an invalid printer
    // name.
    auto record = handle->Current();
    if (!record) return HRESULT_FROM_WIN32(ERROR_INVALID_PRINTER_NAME);
    DriverProfile profile;
    if (const DWORD rc = LoadPrinterDriver(*record, profile); rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(rc);
    (void)printTicket;  // the capabilities do not depend on the settings here
    if (profile.printCapabilities.empty()) return WriteAll(capabilities, kCapabilitiesEmpty);
    return WriteAll(capabilities, platform::Utf16ToUtf8(profile.printCapabilities));
}

HRESULT PTConvertDevModeToPrintTicket(HPTPROVIDER provider, ULONG devModeSize, PDEVMODEW devMode,
                                      EPrintTicketScope scope, IStream* printTicket)
{
    Provider p;
    if (!FindProvider(provider, p)) return InvalidHandle();
    if (devMode == nullptr || printTicket == nullptr) return E_POINTER;
    // The buffer must reach through dmFields before anything in the structure is read. The size
    // fields the next steps rely on lie in front of it.
    if (devModeSize < offsetof(DEVMODEW, dmFields) + sizeof(DWORD)) return E_INVALIDARG;
    const std::size_t extent = DevModeExtent(devMode);
    // The structure's own extent must fit the size the caller stated, or the copy could read
    // beyond the buffer.
    if (extent == 0 || extent > devModeSize) return E_INVALIDARG;
    DEVMODEW dm{};
    // Copies no more than the structure claims to hold. Fields beyond a shorter dmSize stay zero,
    // and anything beyond the known structure is dropped.
    std::memcpy(&dm, devMode, std::min<std::size_t>(sizeof dm, devMode->dmSize));
    std::string ticket = kTicketHead;
    // A setting is written only if its bit in dmFields is set, so the ticket stays silent about
    // values the caller did not mark as valid.
    if ((dm.dmFields & DM_ORIENTATION) != 0) {
        ticket += Feature("PageOrientation", dm.dmOrientation == DMORIENT_LANDSCAPE ? "Landscape" : "Portrait");
    }
    // The scopes build on each other: a page ticket carries orientation only, a document ticket
    // adds duplex and collation, and a job ticket adds copies as well.
    if (scope != kPTPageScope) {
        if ((dm.dmFields & DM_DUPLEX) != 0) {
            ticket += Feature("JobDuplexAllDocumentsContiguously", dm.dmDuplex == DMDUP_VERTICAL     ? "TwoSidedLongEdge"
                                                                   : dm.dmDuplex == DMDUP_HORIZONTAL ? "TwoSidedShortEdge"
                                                                                                     : "OneSided");
        }
        if ((dm.dmFields & DM_COLLATE) != 0) {
            ticket += Feature("DocumentCollate", dm.dmCollate == DMCOLLATE_TRUE ? "Collated" : "Uncollated");
        }
    }
    if (scope == kPTJobScope && (dm.dmFields & DM_COPIES) != 0) {
        ticket += "<psf:ParameterInit name=\"psk:JobCopiesAllDocuments\"><psf:Value xsi:type=\"xsd:integer\">" +
                  std::to_string(dm.dmCopies) + "</psf:Value></psf:ParameterInit>\r\n";
    }
    ticket += "</psf:PrintTicket>\r\n";
    return WriteAll(printTicket, ticket);
}

// The ticket is laid over the printer's current settings, and the driver then merges that into a
// second buffer, which becomes the result. The caller frees it with PTReleaseMemory.
HRESULT PTConvertPrintTicketToDevMode(HPTPROVIDER provider, IStream* printTicket, EDefaultDevmodeType baseType,
                                      EPrintTicketScope scope, ULONG* devModeSize, PDEVMODEW* devMode,
                                      BSTR* errorMessage)
{
    SetError(errorMessage, nullptr);
    Provider p;
    if (!FindProvider(provider, p)) return InvalidHandle();
    if (printTicket == nullptr || devModeSize == nullptr || devMode == nullptr) return E_POINTER;
    *devModeSize = 0;
    *devMode = nullptr;
    std::string ticket;
    if (const HRESULT hr = ReadAll(printTicket, ticket); hr != S_OK) return hr;
    if (ticket.find("<psf:PrintTicket") == std::string::npos) {
        SetError(errorMessage, u"The print ticket is not a PrintTicket document.");
        return E_PRINTTICKET_FORMAT;
    }
    (void)baseType;  // the user's settings and the printer's are one source here: the current settings
    // Called with mode 0, DocumentPropertiesW returns the number of bytes needed, including the
    // driver's private data, so sizeof(DEVMODEW) would not do here.
    const LONG size = DocumentPropertiesW(nullptr, p.printer, nullptr, nullptr, nullptr, 0);
    if (size <= 0) return HRESULT_FROM_WIN32(GetLastError());
    auto* base = static_cast<DEVMODEW*>(std::calloc(1, static_cast<std::size_t>(size)));
    auto* result = static_cast<DEVMODEW*>(std::calloc(1, static_cast<std::size_t>(size)));
    // Freeing a null pointer does nothing, so this also serves when just one of the two
    // allocations succeeded.
    auto fail = [&](HRESULT hr) {
        std::free(base);
        std::free(result);
        return hr;
    };
    if (base == nullptr || result == nullptr) return fail(E_OUTOFMEMORY);
    // Filling the base from the driver gives it valid size fields and private data before it is
    // handed back as input.
    if (DocumentPropertiesW(nullptr, p.printer, nullptr, base, nullptr, DM_OUT_BUFFER) < 0) {
        return fail(HRESULT_FROM_WIN32(GetLastError()));
    }
    // From here on a bit means that the ticket asked for the setting. Left as they were, the
    // current settings would all be presented to the driver as requests.
    base->dmFields = 0;
    const std::string orientation = OptionOf(ticket, "PageOrientation");
    if (!orientation.empty()) {
        base->dmFields |= DM_ORIENTATION;
        base->dmOrientation = orientation == "psk:Landscape" ? DMORIENT_LANDSCAPE : DMORIENT_PORTRAIT;
    }
    if (scope != kPTPageScope) {
        const std::string duplex = OptionOf(ticket, "JobDuplexAllDocumentsContiguously");
        if (!duplex.empty()) {
            base->dmFields |= DM_DUPLEX;
            base->dmDuplex = duplex == "psk:TwoSidedLongEdge"    ? DMDUP_VERTICAL
                             : duplex == "psk:TwoSidedShortEdge" ? DMDUP_HORIZONTAL
                                                                 : DMDUP_SIMPLEX;
        }
        const std::string collate = OptionOf(ticket, "DocumentCollate");
        if (!collate.empty()) {
            base->dmFields |= DM_COLLATE;
            base->dmCollate = collate == "psk:Collated" ? DMCOLLATE_TRUE : DMCOLLATE_FALSE;
        }
    }
    if (scope == kPTJobScope) {
        const long copies = ParameterOf(ticket, "JobCopiesAllDocuments");
        // The upper bound is the largest value a short holds. A missing count (-1), 0 or 40000
        // leaves DM_COPIES clear, so the driver is not asked to change the copies.
        if (copies > 0 && copies <= 0x7FFF) {
            base->dmFields |= DM_COPIES;
            base->dmCopies = static_cast<short>(copies);
        }
    }
    // The driver takes what it offers and leaves the rest as it was.
    if (DocumentPropertiesW(nullptr, p.printer, nullptr, result, base, DM_IN_BUFFER | DM_OUT_BUFFER) < 0) {
        return fail(HRESULT_FROM_WIN32(GetLastError()));
    }
    // Only the working copy is freed here, as the result now passes to the caller.
    std::free(base);
    *devModeSize = static_cast<ULONG>(size);
    *devMode = result;
    return S_OK;
}

// Splits both tickets into top-level settings, merges them by key, and checks the merged text
// against the printer's parameter definitions. The scope has no influence on the result.
HRESULT PTMergeAndValidatePrintTicket(HPTPROVIDER provider, IStream* baseTicket, IStream* deltaTicket,
                                      EPrintTicketScope, IStream* resultTicket, BSTR* errorMessage)
{
    SetError(errorMessage, nullptr);
    Provider p;
    if (!FindProvider(provider, p)) return InvalidHandle();
    if (baseTicket == nullptr || deltaTicket == nullptr || resultTicket == nullptr) return E_POINTER;
    std::string base, delta;
    if (const HRESULT hr = ReadAll(baseTicket, base); hr != S_OK) return hr;
    if (const HRESULT hr = ReadAll(deltaTicket, delta); hr != S_OK) return hr;
    TicketParts baseParts, deltaParts;
    if (!SplitTicket(base, baseParts)) {
        SetError(errorMessage, u"The base ticket is not a PrintTicket document.");
        return E_PRINTTICKET_FORMAT;
    }
    if (!SplitTicket(delta, deltaParts)) {
        SetError(errorMessage, u"The delta ticket is not a PrintTicket document.");
        return E_DELTA_PRINTTICKET_FORMAT;
    }
    // The delta's settings win over the base's of the same element and name; new ones come last.
    std::string merged = base.substr(0, baseParts.contentBegin);
    // Marks delta settings already placed, so that each is written once. If the delta repeats a
    // key, its second entry goes to the next base element with that key, or to the end.
    std::vector<bool> used(deltaParts.elements.size(), false);
    // A base with orientation and duplex, merged with a delta of orientation and copies, gives the
    // delta's orientation, the base's duplex and then the delta's copies.
    for (const auto& element : baseParts.elements) {
        std::string text = base.substr(element.begin, element.end - element.begin);
        for (std::size_t i = 0; i < deltaParts.elements.size(); ++i) {
            if (!used[i] && deltaParts.elements[i].key == element.key) {
                text = delta.substr(deltaParts.elements[i].begin, deltaParts.elements[i].end - deltaParts.elements[i].begin);
                used[i] = true;
                break;
            }
        }
        merged += text + "\r\n";
    }
    for (std::size_t i = 0; i < deltaParts.elements.size(); ++i) {
        if (!used[i]) {
            merged += delta.substr(deltaParts.elements[i].begin, deltaParts.elements[i].end - deltaParts.elements[i].begin) +
                      "\r\n";
        }
    }
    // Adds the base's end tag and whatever follows it, which closes the root opened by the copied
    // head.
    merged += base.substr(baseParts.contentEnd);
    // Validation against the printer's capabilities.
    bool resolved = false;
    // The merged text needs a split of its own, because the earlier offsets belong to the two
    // input tickets.
    TicketParts mergedParts;
    auto handle = LookupPrinter(p.printer);
    auto record = handle ? handle->Current() : std::nullopt;
    DriverProfile profile;
    // If the printer's record or driver cannot be loaded, the check is skipped without an error,
    // and the merged ticket is written as it stands.
    if (record && LoadPrinterDriver(*record, profile) == ERROR_SUCCESS && SplitTicket(merged, mergedParts)) {
        resolved = ResolveParameters(merged, mergedParts, platform::Utf16ToUtf8(profile.printCapabilities));
    }
    if (const HRESULT hr = WriteAll(resultTicket, merged); hr != S_OK) return hr;
    // Both are success codes, so callers that need to know about a reset value must compare the
    // code itself.
    return resolved ? S_PT_CONFLICT_RESOLVED : S_PT_NO_CONFLICT;
}

// Matches the calloc in PTConvertPrintTicketToDevMode, so the two must change together. A null
// buffer is accepted.
HRESULT PTReleaseMemory(LPVOID buffer)
{
    std::free(buffer);
    return S_OK;
}

namespace platform::modules::builtin {

// Maps the exported names to the functions above. An entry point added to this provider needs a
// line here to be found by name.
SymbolTable PrntVpt()
{
    return {
        {"PTOpenProvider", Proc(&PTOpenProvider)},
        {"PTCloseProvider", Proc(&PTCloseProvider)},
        {"PTGetPrintCapabilities", Proc(&PTGetPrintCapabilities)},
        {"PTConvertDevModeToPrintTicket", Proc(&PTConvertDevModeToPrintTicket)},
        {"PTConvertPrintTicketToDevMode", Proc(&PTConvertPrintTicketToDevMode)},
        {"PTMergeAndValidatePrintTicket", Proc(&PTMergeAndValidatePrintTicket)},
        {"PTReleaseMemory", Proc(&PTReleaseMemory)},
    };
}

}  // namespace platform::modules::builtin
