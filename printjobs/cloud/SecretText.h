// How secrets (tokens, the client's identifier and secret) may appear in log lines: never whole. Only
// the last five characters are shown, and of a text shorter than 16 characters nothing, since five
// characters would be too large a part of it.
#pragma once

#include <string>

// The characters that may be shown ("" for a short text).
std::u16string SecretTail(const std::u16string& secret);
// "..." followed by the tail.
std::u16string ShortenedSecret(const std::u16string& secret);
