// printf-style formatting on libfmt. Formats are the system's own narrow printf texts; wide arguments
// (std::u16string, std::u16string_view, const char16_t*) print as UTF-8, so "%s" and "%S" take either
// kind of text. A format that does not match its arguments never throws: the text then says so.
#pragma once

#include <fmt/printf.h>

#include <string>
#include <string_view>
#include <type_traits>

#include "platform/Text.h"

namespace platform {
namespace detail {

// Rewrites the Windows-only parts of a printf format that libfmt does not know: %S (the other
// character width) and the I64/I32 length prefixes.
std::string NormalizePrintfFormat(std::string_view format);

inline std::string FormatArg(const std::u16string& v) { return Utf16ToUtf8(v); }
inline std::string FormatArg(std::u16string_view v) { return Utf16ToUtf8(v); }
inline std::string FormatArg(const char16_t* v) { return v == nullptr ? std::string("(null)") : Utf16ToUtf8(v); }
inline std::string FormatArg(char16_t* v) { return FormatArg(static_cast<const char16_t*>(v)); }
inline const char* FormatArg(const char* v) { return v == nullptr ? "(null)" : v; }
inline const char* FormatArg(char* v) { return FormatArg(static_cast<const char*>(v)); }
inline unsigned FormatArg(char16_t v) { return v; }
template <typename T>
inline const T& FormatArg(const T& v)
{
    return v;
}

std::string FormatFailed(std::string_view format, const char* why);

}  // namespace detail

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args)
{
    // Unqualified, so that a higher layer's text type can offer its own FormatArg found by ADL.
    using detail::FormatArg;
    try {
        return fmt::sprintf(detail::NormalizePrintfFormat(format), FormatArg(args)...);
    } catch (const std::exception& e) {
        return detail::FormatFailed(format, e.what());
    }
}

template <typename... Args>
std::u16string WSprintf(std::string_view format, const Args&... args)
{
    return Utf8ToUtf16(Sprintf(format, args...));
}

}  // namespace platform
