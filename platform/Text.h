// UTF-16 text and its conversions: UTF-8 with real surrogate pairs, and the local code page through
// iconv. The Windows-shaped MultiByteToWideChar/WideCharToMultiByte sit on the same converters.
#pragma once

#include <string>
#include <string_view>

#include "platform/WinTypes.h"

constexpr UINT CP_ACP = 0;
constexpr UINT CP_OEMCP = 1;
constexpr UINT CP_UTF8 = 65001;
constexpr DWORD MB_ERR_INVALID_CHARS = 0x08;
constexpr DWORD WC_NO_BEST_FIT_CHARS = 0x400;

namespace platform {

// UTF-8 from UTF-16: a surrogate pair becomes one 4-byte sequence, a lone surrogate U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);
// UTF-16 from UTF-8: invalid or overlong sequences become U+FFFD, supplementary characters pairs.
std::u16string Utf8ToUtf16(std::string_view text);
// Strict form: false on any malformed sequence, output untouched.
bool Utf8ToUtf16Strict(std::string_view text, std::u16string& out);

// The local code page (default 1252); a process-wide setting.
UINT GetLocalCodePage();
void SetLocalCodePage(UINT codePage);

// Bytes in a code page (CP_ACP for the local one) to UTF-16 and back. Unmappable characters become
// '?' going out and U+FFFD coming in. False when the code page is unknown.
bool CodePageToUtf16(UINT codePage, std::string_view bytes, std::u16string& out);
bool Utf16ToCodePage(UINT codePage, std::u16string_view text, std::string& out);
std::u16string AnsiToUtf16(std::string_view bytes);
std::string Utf16ToAnsi(std::u16string_view text);

// Length of a NUL-terminated UTF-16 text.
std::size_t WideLength(const char16_t* text);
// Case-insensitive comparison of UTF-16 texts (ASCII and Latin-1 letters fold; enough for names of
// keys, values and printers).
int CompareNoCase(std::u16string_view a, std::u16string_view b);
std::u16string ToUpper(std::u16string_view text);
std::u16string ToLower(std::u16string_view text);

// Shorthand for literals and test texts: ASCII/UTF-8 to UTF-16.
inline std::u16string W(std::string_view utf8) { return Utf8ToUtf16(utf8); }
inline std::string N(std::u16string_view wide) { return Utf16ToUtf8(wide); }

}  // namespace platform

int MultiByteToWideChar(UINT codePage, DWORD flags, const char* src, int srcLen, char16_t* dst, int dstLen);
int WideCharToMultiByte(UINT codePage, DWORD flags, const char16_t* src, int srcLen, char* dst, int dstLen,
                        const char* defaultChar, BOOL* usedDefault);
UINT GetACP();
