/*
 * Rewrites Windows-style printf formats with standard length modifiers, and builds the text that
 * reports a format as failed. The rewrite is one left-to-right pass that copies literal text and
 * adapts each conversion as it meets it, without checking that the conversion is valid.
 */
#include "platform/Format.h"

namespace platform::detail {

std::string NormalizePrintfFormat(std::string_view format)
{
    std::string out;
    out.reserve(format.size());
    for (std::size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        out.push_back(c);
        if (c != '%') continue;
        // Both signs are consumed together, or the second would be read as the start of a
        // conversion.
        if (i + 1 < format.size() && format[i + 1] == '%') {
            out.push_back('%');
            ++i;
            continue;
        }
        // Copy flags, width and precision; rewrite the length and the conversion.
        std::size_t j = i + 1;
        while (j < format.size() && std::string_view("-+ #0123456789.*").find(format[j]) != std::string_view::npos) {
            out.push_back(format[j++]);
        }
        // "%-8I64d" becomes "%-8lld", and "%I32u" becomes plain "%u".
        if (format.substr(j, 3) == "I64") {
            out += "ll";
            j += 3;
        } else if (format.substr(j, 3) == "I32") {
            j += 3;
        } else if (j < format.size() && (format[j] == 'w')) {
            ++j;  // %ws is a wide string
        }
        while (j < format.size() && std::string_view("hlLqjzt").find(format[j]) != std::string_view::npos) {
            out.push_back(format[j++]);
        }
        if (j < format.size()) {
            out.push_back(format[j] == 'S' ? 's' : (format[j] == 'C' ? 'c' : format[j]));
        }
        // j stands on the conversion character, already copied, and the loop's ++i steps past it.
        i = j;
    }
    return out;
}

std::string FormatFailed(std::string_view format, const char* why)
{
    std::string out("<format error: ");
    out += why;
    out += "> ";
    out += format;
    return out;
}

}  // namespace platform::detail
