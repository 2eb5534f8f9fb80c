// DNS name validation, offered by the built-in module "Dnsapi.dll" as DnsValidateName_W: callers bind
// it at run time through LoadLibraryW/GetProcAddress, as on Windows.
//
// A name is labels of 1 to 63 letters, digits and hyphens, not beginning or ending with a hyphen,
// joined by dots (one final dot allowed), at most 255 characters. DnsNameValidateTld also refuses a
// last label of digits only; the label formats refuse dots; a wildcard name may begin with "*.".
#pragma once

#include "platform/WinTypes.h"

using DNS_STATUS = LONG;

enum DNS_NAME_FORMAT {
    DnsNameDomain = 0,
    DnsNameDomainLabel,
    DnsNameHostnameFull,
    DnsNameHostnameLabel,
    DnsNameWildcard,
    DnsNameSrvRecord,
    DnsNameValidateTld,
};

constexpr DNS_STATUS DNS_ERROR_INVALID_NAME_CHAR = 9560;
constexpr DNS_STATUS DNS_ERROR_NUMERIC_NAME = 9562;

// 0 for a valid name; ERROR_INVALID_NAME for an empty or too long name or a bad label;
// DNS_ERROR_INVALID_NAME_CHAR for a character outside the rules; DNS_ERROR_NUMERIC_NAME as above;
// ERROR_INVALID_PARAMETER for an unknown format.
using PFN_DnsValidateName_W = DNS_STATUS (*)(LPCWSTR name, DNS_NAME_FORMAT format);
