/*
 * Checks a DNS name against the rules of a chosen name format and offers the check in a symbol
 * table. Arguments come first, then characters, then the labels from left to right; the first
 * broken rule decides the status.
 */
#include <string_view>

#include "platform/Dns.h"
#include "platform/Error.h"
#include "platform/Text.h"
#include "platform/linux/BuiltInModules.h"

namespace {

constexpr std::size_t kMaxName = 255;
constexpr std::size_t kMaxLabel = 63;

bool IsLetterOrDigit(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9'); }

bool AllDigits(std::u16string_view label)
{
    for (char16_t c : label) {
        if (c < u'0' || c > u'9') return false;
    }
    return !label.empty();
}

DNS_STATUS ValidateName(LPCWSTR text, DNS_NAME_FORMAT format)
{
    if (format < DnsNameDomain || format > DnsNameValidateTld) return static_cast<DNS_STATUS>(ERROR_INVALID_PARAMETER);
    if (text == nullptr) return static_cast<DNS_STATUS>(ERROR_INVALID_NAME);
    std::u16string_view name(text);
    if (name.empty() || name.size() > kMaxName) return static_cast<DNS_STATUS>(ERROR_INVALID_NAME);
    // The length was tested with this dot included. Only one dot is dropped: "a.." still ends in
    // an empty label and fails below, as does a lone ".".
    if (name.back() == u'.') name.remove_suffix(1);
    if (format == DnsNameWildcard && name.substr(0, 2) == u"*.") name.remove_prefix(2);
    const bool srv = format == DnsNameSrvRecord;

    // Characters first: a stray character is reported as such even in a name that is also malformed.
    for (char16_t c : name) {
        if (!IsLetterOrDigit(c) && c != u'-' && c != u'.' && !(srv && c == u'_')) {
            return DNS_ERROR_INVALID_NAME_CHAR;
        }
    }
    // These formats allow one label, yet "host." passes, because its final dot is already gone.
    const bool singleLabel = format == DnsNameDomainLabel || format == DnsNameHostnameLabel;
    std::u16string_view last;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = name.find(u'.', start);
        const std::u16string_view label = name.substr(start, dot == std::u16string_view::npos ? std::u16string_view::npos : dot - start);
        if (label.empty() || label.size() > kMaxLabel || label.front() == u'-' || label.back() == u'-') {
            return static_cast<DNS_STATUS>(ERROR_INVALID_NAME);
        }
        last = label;
        if (dot == std::u16string_view::npos) break;
        if (singleLabel) return static_cast<DNS_STATUS>(ERROR_INVALID_NAME);
        start = dot + 1;
    }
    if (format == DnsNameValidateTld && AllDigits(last)) return DNS_ERROR_NUMERIC_NAME;
    return 0;
}

}  // namespace

namespace platform::modules::builtin {

SymbolTable DnsApi()
{
    // The typed pointer makes the compiler check ValidateName against the signature callers will
    // use.
    PFN_DnsValidateName_W validate = &ValidateName;
    return SymbolTable{{"DnsValidateName_W", Proc(validate)}};
}

}  // namespace platform::modules::builtin
