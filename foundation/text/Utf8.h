// Text and byte conversions at the network edge: Base64 (the standard alphabet with "=" padding, no
// line breaks) and UTF-8 for the wide strings used inside the program.
#pragma once

#include <string>
#include <vector>

#include "platform/WinTypes.h"

// The Base64 text of `length` bytes, padded with "=" to a multiple of 4 characters.
std::string Base64Encode(const BYTE* data, DWORD length);

// Decodes from the start of the text and stops quietly at the first "=" or at the first character
// outside the alphabet (whitespace and line breaks included), keeping what was decoded before it. An
// unfinished group of 2 or 3 characters still gives its 1 or 2 bytes. Never fails.
std::vector<BYTE> Base64Decode(const std::string& text);

// Throws std::range_error on bytes that are not UTF-8 (a lead byte without its continuation, an
// overlong form, an encoded surrogate, a code point above U+10FFFF).
std::u16string Utf8ToWide(const std::string& text);

// A surrogate pair becomes one 4-byte sequence; a lone surrogate becomes U+FFFD, so the result is
// always valid UTF-8. Does not fail.
std::string WideToUtf8(const std::u16string& text);
