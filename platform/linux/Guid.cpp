/*
 * Makes random version 4 GUIDs from OpenSSL's generator and prints GUIDs in the braced, upper-case
 * hexadecimal form.
 */
#include <openssl/rand.h>

#include <cstdio>

#include "platform/ComError.h"
#include "platform/Guid.h"

HRESULT CoCreateGuid(GUID* guid)
{
    if (guid == nullptr) return E_FAIL;
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return E_FAIL;
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    // The fields are put together with the first byte highest, so the result doesn't depend on the
    // machine's byte order.
    guid->Data1 = (DWORD{bytes[0]} << 24) | (DWORD{bytes[1]} << 16) | (DWORD{bytes[2]} << 8) | bytes[3];
    guid->Data2 = static_cast<WORD>((bytes[4] << 8) | bytes[5]);
    guid->Data3 = static_cast<WORD>((bytes[6] << 8) | bytes[7]);
    for (int i = 0; i < 8; ++i) guid->Data4[i] = bytes[8 + i];
    return S_OK;
}

int StringFromGUID2(const GUID& guid, LPWSTR text, int size)
{
    // Two braces, 32 hex digits, four hyphens and the terminating null. The copy loop covers all
    // 39, so the text arrives terminated.
    constexpr int kLength = 39;
    if (text == nullptr || size < kLength) return 0;
    char narrow[kLength + 1];
    std::snprintf(narrow, sizeof narrow, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
                  guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    for (int i = 0; i < kLength; ++i) text[i] = static_cast<char16_t>(narrow[i]);
    return kLength;
}
