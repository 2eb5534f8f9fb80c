/*
 * Converts text between UTF-8, UTF-16 and numbered code pages, and builds the Windows-style
 * conversion calls on top of that. UTF-8 and UTF-16 are coded by hand, one code point at a time,
 * while other code pages go through iconv under a name derived from their number. Malformed UTF-8
 * or UTF-16 becomes U+FFFD except in the strict decoder, which fails instead. The local code page
 * is the one piece of shared state; it is read whenever CP_ACP or CP_OEMCP is converted, so a
 * change affects later conversions. Case folding covers ASCII and Latin-1 letters alone.
 */
#include "platform/Text.h"

#include <iconv.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/Error.h"

namespace platform {
namespace {

// Atomic because a thread may set it while others convert; each conversion loads it once, so one
// call never mixes two code pages.
std::atomic<UINT> g_localCodePage{1252};

constexpr char32_t kReplacement = 0xFFFD;

// Writes one to four bytes by the size of cp, six payload bits in each continuation byte. U+00E9
// gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9. Surrogates are not checked here; callers replace
// them first.
void AppendUtf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

void AppendUtf16(std::u16string& out, char32_t cp)
{
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        // Above the basic plane the value is split into two ten-bit halves. U+1F600 leaves 0xF600,
        // so the pair is 0xD800 + 0x3D and 0xDC00 + 0x200, that is D83D DE00.
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

// Decodes one UTF-8 sequence at text[i]; returns false for a malformed one (i then skips one byte).
bool DecodeUtf8(std::string_view text, std::size_t& i, char32_t& cp)
{
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
        cp = b0;
        ++i;
        return true;
    }
    int extra = 0;
    // Smallest code point that needs this sequence length. It exposes overlong forms: C0 80
    // decodes to 0, which is below 0x80, and is rejected.
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        extra = 1;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        extra = 2;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        extra = 3;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        ++i;
        return false;
    }
    // The whole sequence must lie inside the text before its continuation bytes are read. A
    // cut-off sequence gives up just its lead byte, so decoding resumes at the very next byte.
    if (i + extra >= text.size()) {
        ++i;
        return false;
    }
    for (int k = 1; k <= extra; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return false;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return false;
    }
    i += extra + 1;
    return true;
}

std::string IconvName(UINT codePage)
{
    // Both aliases resolve to the same local code page, and this has to come first so that a local
    // setting of CP_UTF8 still reaches the test below.
    if (codePage == CP_ACP || codePage == CP_OEMCP) codePage = g_localCodePage.load();
    if (codePage == CP_UTF8) return "UTF-8";
    if (codePage == 20127) return "ASCII";
    if (codePage == 28591) return "ISO-8859-1";
    // The Windows number minus 28590 is the ISO part: 28592 gives ISO-8859-2 and 28599 gives
    // ISO-8859-9.
    if (codePage >= 28592 && codePage <= 28599) return "ISO-8859-" + std::to_string(codePage - 28590);
    if (codePage == 932) return "CP932";
    if (codePage == 936) return "CP936";
    if (codePage == 949) return "CP949";
    if (codePage == 950) return "CP950";
    return "CP" + std::to_string(codePage);
}

// Runs iconv over the whole input; an unconvertible or invalid input unit is replaced by `replacement`
// (in the output encoding) and skipped by `skip` bytes.
bool RunIconv(const std::string& from, const std::string& to, const char* in, std::size_t inLen,
              std::string& out, const std::string& replacement, std::size_t skip)
{
    iconv_t cd = iconv_open(to.c_str(), from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    out.clear();
    char buffer[4096];
    char* src = const_cast<char*>(in);
    std::size_t left = inLen;
    while (left > 0) {
        char* dst = buffer;
        std::size_t room = sizeof(buffer);
        const std::size_t rc = iconv(cd, &src, &left, &dst, &room);
        out.append(buffer, static_cast<std::size_t>(dst - buffer));
        if (rc == static_cast<std::size_t>(-1)) {
            // A full buffer is no error: iconv has already advanced src and left, and the bytes
            // produced were appended above, so the loop goes on with an empty buffer.
            if (errno == E2BIG) continue;
            // EILSEQ or EINVAL (truncated input): replace one unit and go on.
            out += replacement;
            // Clamped so that a skip longer than the remaining input cannot wrap left around;
            // progress is guaranteed because skip is at least 1 in both uses.
            const std::size_t n = left < skip ? left : skip;
            src += n;
            left -= n;
        }
    }
    iconv_close(cd);
    return true;
}

}  // namespace

std::string Utf16ToUtf8(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
                ++i;
            } else {
                c = kReplacement;
            }
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            c = kReplacement;
        }
        AppendUtf8(out, c);
    }
    return out;
}

std::u16string Utf8ToUtf16(std::string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp = 0;
        if (!DecodeUtf8(text, i, cp)) cp = kReplacement;
        AppendUtf16(out, cp);
    }
    return out;
}

// Decodes into a local string and moves it out at the end, so out keeps its old content when a
// malformed sequence makes the call fail.
bool Utf8ToUtf16Strict(std::string_view text, std::u16string& out)
{
    std::u16string result;
    result.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp = 0;
        if (!DecodeUtf8(text, i, cp)) return false;
        AppendUtf16(result, cp);
    }
    out = std::move(result);
    return true;
}

UINT GetLocalCodePage() { return g_localCodePage.load(); }

void SetLocalCodePage(UINT codePage) { g_localCodePage.store(codePage); }

bool CodePageToUtf16(UINT codePage, std::string_view bytes, std::u16string& out)
{
    const std::string name = IconvName(codePage);
    if (name == "UTF-8") {
        out = Utf8ToUtf16(bytes);
        return true;
    }
    std::string raw;
    // The length is given explicitly because RunIconv appends these as raw output bytes, low byte
    // first like the rest of raw.
    const std::string replacement("\xFD\xFF", 2);  // U+FFFD in UTF-16LE
    if (!RunIconv(name, "UTF-16LE", bytes.data(), bytes.size(), raw, replacement, 1)) return false;
    out.resize(raw.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<char16_t>(static_cast<unsigned char>(raw[2 * i]) |
                                       (static_cast<unsigned char>(raw[2 * i + 1]) << 8));
    }
    return true;
}

bool Utf16ToCodePage(UINT codePage, std::u16string_view text, std::string& out)
{
    const std::string name = IconvName(codePage);
    if (name == "UTF-8") {
        out = Utf16ToUtf8(text);
        return true;
    }
    // Convert pair by pair from UTF-8 so that an unmappable character costs one '?'.
    const std::string utf8 = Utf16ToUtf8(text);
    // Opening the converter once up front rejects an unknown code page even for empty text, where
    // the loop below would never try it, and before out is cleared.
    iconv_t probe = iconv_open(name.c_str(), "UTF-8");
    if (probe == reinterpret_cast<iconv_t>(-1)) return false;
    iconv_close(probe);
    out.clear();
    std::size_t i = 0;
    while (i < utf8.size()) {
        const std::size_t start = i;
        char32_t cp = 0;
        DecodeUtf8(utf8, i, cp);
        std::string piece;
        // The skip equals the length of the piece, so a three-byte character that cannot be mapped
        // yields one '?' and not three.
        if (!RunIconv("UTF-8", name, utf8.data() + start, i - start, piece, "?", i - start)) return false;
        out += piece;
    }
    return true;
}

std::u16string AnsiToUtf16(std::string_view bytes)
{
    std::u16string out;
    // Falls back to UTF-8 when iconv does not know the local code page, so the caller gets text in
    // any case.
    if (!CodePageToUtf16(CP_ACP, bytes, out)) out = Utf8ToUtf16(bytes);
    return out;
}

std::string Utf16ToAnsi(std::u16string_view text)
{
    std::string out;
    if (!Utf16ToCodePage(CP_ACP, text, out)) out = Utf16ToUtf8(text);
    return out;
}

std::size_t WideLength(const char16_t* text)
{
    if (text == nullptr) return 0;
    std::size_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

namespace {
char16_t FoldUpper(char16_t c)
{
    if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 32);
    // Latin-1 letters lie 32 apart like ASCII ones. 0xF7 is the division sign, and 0xFF is left
    // out because its capital is outside Latin-1.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 32);
    return c;
}
char16_t FoldLower(char16_t c)
{
    if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c + 32);
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<char16_t>(c + 32);
    return c;
}
}  // namespace

// Orders by folded UTF-16 units, not by locale. With an equal common prefix the shorter text sorts
// first: "ab" against "ABC" gives -1.
int CompareNoCase(std::u16string_view a, std::u16string_view b)
{
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char16_t x = FoldUpper(a[i]);
        const char16_t y = FoldUpper(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

std::u16string ToUpper(std::u16string_view text)
{
    std::u16string out(text);
    for (auto& c : out) c = FoldUpper(c);
    return out;
}

std::u16string ToLower(std::u16string_view text)
{
    std::u16string out(text);
    for (auto& c : out) c = FoldLower(c);
    return out;
}

}  // namespace platform

namespace {
// The Windows converters' shared tail: count-only when dstLen is 0, ERROR_INSUFFICIENT_BUFFER when
// the room is too small.
template <typename Out, typename Str>
int CopyOut(const Str& converted, Out* dst, int dstLen)
{
    // Counted in elements of Out, not bytes, which is why the copy below multiplies by the element
    // size.
    const int needed = static_cast<int>(converted.size());
    if (dstLen == 0) return needed;
    if (dst == nullptr || dstLen < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(dst, converted.data(), converted.size() * sizeof(Out));
    return needed;
}
}  // namespace

int MultiByteToWideChar(UINT codePage, DWORD flags, const char* src, int srcLen, char16_t* dst, int dstLen)
{
    if (src == nullptr || dstLen < 0 || srcLen < -1 || srcLen == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // With -1 the terminator is part of the input, so it is converted and counted too: "abc" gives
    // 4. An explicit length adds no terminator to the output.
    const std::size_t len = srcLen == -1 ? std::strlen(src) + 1 : static_cast<std::size_t>(srcLen);
    std::u16string out;
    const std::string_view input(src, len);
    if (codePage == CP_UTF8 && (flags & MB_ERR_INVALID_CHARS)) {
        if (!platform::Utf8ToUtf16Strict(input, out)) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return 0;
        }
    } else if (!platform::CodePageToUtf16(codePage, input, out)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return CopyOut(out, dst, dstLen);
}

int WideCharToMultiByte(UINT codePage, DWORD flags, const char16_t* src, int srcLen, char* dst, int dstLen,
                        const char* defaultChar, BOOL* usedDefault)
{
    if (src == nullptr || dstLen < 0 || srcLen < -1 || srcLen == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::size_t len = srcLen == -1 ? platform::WideLength(src) + 1 : static_cast<std::size_t>(srcLen);
    std::string out;
    if (!platform::Utf16ToCodePage(codePage, std::u16string_view(src, len), out)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (usedDefault != nullptr) *usedDefault = FALSE;
    return CopyOut(out, dst, dstLen);
}

UINT GetACP() { return platform::GetLocalCodePage(); }
