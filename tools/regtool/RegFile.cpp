/*
 * Converts between registry text files and typed entries. Reading decodes the bytes into UTF-16
 * lines, then one pass turns each section and value line into an entry, stopping at the first
 * malformed line with its number. That pass shares a line cursor between its steps, because hex
 * data may run over several lines. Writing appends lines to one UTF-16 buffer, which is turned
 * into bytes at the end; callers write a key, its values and then the section end, in that order.
 * Text that the quoted form cannot hold exactly is written as hex, so that reading it back gives
 * the same bytes.
 */
#include "tools/regtool/RegFile.h"

#include <cstdio>

#include "platform/Text.h"

namespace regtool {
namespace {

constexpr std::u16string_view kHeader5 = u"Windows Registry Editor Version 5.00";
constexpr std::u16string_view kHeader4 = u"REGEDIT4";
// Limit for one component between backslashes, not for the whole path.
constexpr std::size_t kMaxKeyNameChars = 255;
constexpr std::size_t kMaxValueNameChars = 16383;
constexpr std::size_t kWrapColumn = 80;

// The views point at string literals, so they stay valid for the life of the program.
struct Root {
    std::u16string_view shortName;
    std::u16string_view longName;
    HKEY key;
};

// Either spelling is accepted on input, but only the long one is stored in a KeyName, so output
// and messages always use the long form.
const Root kRoots[] = {
    {u"HKLM", u"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
    {u"HKCU", u"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
    {u"HKU", u"HKEY_USERS", HKEY_USERS},
    {u"HKCR", u"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
};

// A carriage return is deliberately not a blank here: a stray one inside a line survives trimming
// and is then caught by the Writable checks.
bool IsSpace(char16_t c) { return c == u' ' || c == u'\t'; }

// Returns a view into the caller's text, which must outlive the result.
std::u16string_view Trim(std::u16string_view text)
{
    while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
    return text;
}

int HexDigit(char16_t c)
{
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// 1 to `maxDigits` hexadecimal digits, the whole text.
bool ParseHex(std::u16string_view text, std::size_t maxDigits, unsigned long long& value)
{
    // The digit limit also rules out overflow: callers pass at most 8, and 8 hexadecimal digits
    // fit easily in 64 bits.
    if (text.empty() || text.size() > maxDigits) return false;
    value = 0;
    for (char16_t c : text) {
        const int digit = HexDigit(c);
        if (digit < 0) return false;
        value = value * 16 + static_cast<unsigned>(digit);
    }
    return true;
}

// Low byte first, so "A" becomes 41 00. No terminator is added; a caller that needs one appends it
// itself.
void AppendUtf16Le(std::vector<BYTE>& bytes, std::u16string_view text)
{
    for (char16_t c : text) {
        bytes.push_back(static_cast<BYTE>(c & 0xFF));
        bytes.push_back(static_cast<BYTE>(c >> 8));
    }
}

// The file's text as UTF-16 lines without their line ends; false (with the line) when the bytes are
// not text in a form this reader knows.
bool DecodeLines(std::string_view bytes, std::vector<std::u16string>& lines, RegFileError& error)
{
    std::u16string text;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const bool le = bytes.size() >= 2 && byte(0) == 0xFF && byte(1) == 0xFE;
    const bool be = bytes.size() >= 2 && byte(0) == 0xFE && byte(1) == 0xFF;
    // A byte-order mark is the only sign of UTF-16 that is accepted. Without one, the bytes are
    // tried as UTF-8 and then, for an old-style header, as the local code page.
    if (le || be) {
        if (bytes.size() % 2 != 0) {
            error = {1, "UTF-16 text with an odd number of bytes"};
            return false;
        }
        // Starts at 2 to step over the byte-order mark, which would otherwise become part of the
        // header line and make its comparison fail.
        for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
            text.push_back(static_cast<char16_t>(le ? byte(i) | (byte(i + 1) << 8) : (byte(i) << 8) | byte(i + 1)));
        }
    } else {
        const bool bom = bytes.size() >= 3 && byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF;
        std::string_view body = bom ? bytes.substr(3) : bytes;
        if (!platform::Utf8ToUtf16Strict(body, text)) {
            // An old-style file without a byte-order mark is in the local code page.
            const std::string_view first = body.substr(0, body.find('\n'));
            const bool old = !bom && first.substr(0, 8) == "REGEDIT4";
            if (!old || !platform::CodePageToUtf16(CP_ACP, body, text)) {
                // Decoding the whole body says only that it is bad, so the lines are decoded again
                // one at a time to find the first bad one. Splitting at the byte 0A is sound
                // because that byte never occurs inside a multi-byte UTF-8 character.
                int line = 1;
                std::size_t start = 0;
                for (;;) {
                    const std::size_t end = body.find('\n', start);
                    std::u16string ignored;
                    if (!platform::Utf8ToUtf16Strict(body.substr(start, end - start), ignored)) break;
                    if (end == std::string_view::npos) break;
                    start = end + 1;
                    ++line;
                }
                error = {line, "not valid UTF-8 text"};
                return false;
            }
        }
    }
    // Splits at line feeds and drops one carriage return before each, so both CR LF and plain LF
    // files work. Text ending in a line feed yields a last empty line, and empty input yields one
    // empty line.
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(u'\n', start);
        std::u16string line = text.substr(start, end == std::u16string::npos ? end : end - start);
        if (!line.empty() && line.back() == u'\r') line.pop_back();
        lines.push_back(std::move(line));
        if (end == std::u16string::npos) break;
        start = end + 1;
    }
    return true;
}

// A quoted text starting at text[pos] == '"': the unescaped content, pos after the closing quote.
bool ParseQuoted(std::u16string_view text, std::size_t& pos, std::u16string& out, std::string& what)
{
    out.clear();
    // The loop header steps over the opening quote first. An escape moves pos onto the escaped
    // character, which the common push_back then stores, so \" gives a quote and does not end the
    // text.
    for (++pos; pos < text.size(); ++pos) {
        const char16_t c = text[pos];
        if (c == u'"') {
            ++pos;
            return true;
        }
        if (c == u'\\') {
            if (pos + 1 >= text.size() || (text[pos + 1] != u'\\' && text[pos + 1] != u'"')) {
                what = "a backslash must be doubled or escape a quote";
                return false;
            }
            ++pos;
        }
        out.push_back(text[pos]);
    }
    what = "missing closing quote";
    return false;
}

// Comma-separated bytes; on a bad one `where` is its offset in `text`.
bool ParseHexBytes(std::u16string_view text, std::vector<BYTE>& bytes, std::string& what, std::size_t& where)
{
    bytes.clear();
    // No bytes at all is valid data: "hex:" alone sets an empty value. Once there is some text, an
    // empty item between or after commas is an error.
    if (Trim(text).empty()) return true;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(u',', start);
        const std::u16string_view raw = text.substr(start, end == std::u16string_view::npos ? end : end - start);
        const std::u16string_view token = Trim(raw);
        unsigned long long value = 0;
        if (!ParseHex(token, 2, value)) {
            where = start;
            while (where < text.size() && IsSpace(text[where])) ++where;
            what = token.empty() ? "empty byte in hex data" : "bad byte \"" + platform::N(token) + "\" in hex data";
            return false;
        }
        bytes.push_back(static_cast<BYTE>(value));
        if (end == std::u16string_view::npos) return true;
        start = end + 1;
    }
}

// Narrow text of an old-style file, as UTF-16LE the way the registry holds text.
std::vector<BYTE> WidenNarrowText(const std::vector<BYTE>& narrow)
{
    std::u16string wide;
    // The length is passed with the pointer because multi-string data holds NULs between its
    // texts, and a plain C string would end at the first one.
    platform::CodePageToUtf16(CP_ACP, std::string_view(reinterpret_cast<const char*>(narrow.data()), narrow.size()),
                              wide);
    std::vector<BYTE> bytes;
    AppendUtf16Le(bytes, wide);
    return bytes;
}

// A name or text the file form carries: one without a line break.
bool Writable(const std::u16string& name) { return name.find_first_of(u"\r\n") == std::u16string::npos; }

// Walks the lines once, appending entries as it goes. Entries found before an error stay in the
// caller's vector, and ParseRegFile clears them. The entries and error references must outlive the
// parser.
class Parser {
public:
    Parser(std::vector<std::u16string> lines, std::vector<RegEntry>& entries, RegFileError& error)
        : m_lines(std::move(lines)), m_entries(entries), m_error(error)
    {
    }

    bool Run()
    {
        const std::u16string_view header = Trim(m_lines.empty() ? std::u16string_view() : m_lines[0]);
        // The old header changes only how text types given as hex are read; the rest of the
        // grammar is the same for both headers.
        if (header == kHeader4) {
            m_old = true;
        } else if (header != kHeader5) {
            return Fail(1, "not a registry file: the first line must be \"Windows Registry Editor Version 5.00\" or "
                           "\"REGEDIT4\"");
        }
        // The cursor is a member because Data moves it over continuation lines; the loop then
        // resumes after the last line used.
        for (m_index = 1; m_index < m_lines.size(); ++m_index) {
            const std::u16string_view line = Trim(m_lines[m_index]);
            if (line.empty() || line.front() == u';') continue;
            // No name or text of the registry's calls can hold a NUL character.
            if (line.find(u'\0') != std::u16string_view::npos) return Fail("a NUL character in the line");
            const bool ok = line.front() == u'[' ? Section(line)
                            : (line.front() == u'"' || line.front() == u'@') ? ValueLine(line)
                                                                              : Fail("expected [key], a value or a comment");
            if (!ok) return false;
        }
        return true;
    }

private:
    int LineNumber() const { return static_cast<int>(m_index) + 1; }
    // Always returns false, so a caller can record the error and leave in one statement.
    bool Fail(int line, std::string what)
    {
        m_error = {line, std::move(what)};
        return false;
    }
    bool Fail(std::string what) { return Fail(LineNumber(), std::move(what)); }

    bool Section(std::u16string_view line)
    {
        // Searches from the end, so a key name may itself contain a closing bracket: in [HKCU\A]B]
        // the name is HKCU\A]B.
        const std::size_t close = line.rfind(u']');
        if (close == std::u16string_view::npos || !Trim(line.substr(close + 1)).empty()) {
            return Fail("a key line must end with ]");
        }
        std::u16string_view name = line.substr(1, close - 1);
        const bool remove = !name.empty() && name.front() == u'-';
        if (remove) name.remove_prefix(1);
        RegEntry entry;
        entry.kind = remove ? RegEntry::Kind::DeleteKey : RegEntry::Kind::CreateKey;
        entry.line = LineNumber();
        if (!ParseKeyName(name, entry.key)) return Fail("bad key name \"" + platform::N(name) + "\"");
        // The file form has no way to write a line break in a name, so none is read either.
        if (!Writable(entry.key.path)) return Fail("a line break in the key name");
        if (remove && entry.key.path.empty()) return Fail("a root key cannot be deleted");
        // Values below take their key from this copy; the entry itself is moved into the list two
        // lines later.
        m_key = entry.key;
        // A deletion opens no section, so a value line directly below it is refused rather than
        // recreating the key.
        m_inKey = !remove;
        m_entries.push_back(std::move(entry));
        return true;
    }

    bool ValueLine(std::u16string_view line)
    {
        if (!m_inKey) {
            // A section line always adds an entry before any value can, so an empty list means
            // that no section has been seen yet.
            return Fail(m_entries.empty() ? "a value before any [key]" : "a value below a deleted key");
        }
        RegEntry entry;
        entry.key = m_key;
        // Taken before the data is read, since continuation lines move the cursor and the entry
        // should point at the line where the value begins.
        entry.line = LineNumber();
        std::size_t pos = 0;
        std::string what;
        // Leaves entry.name empty, which is how the default value is represented.
        if (line.front() == u'@') {
            pos = 1;
        } else if (!ParseQuoted(line, pos, entry.name, what)) {
            return Fail(what);
        } else if (entry.name.size() > kMaxValueNameChars) {
            return Fail("value name longer than 16383 characters");
        } else if (!Writable(entry.name)) {
            return Fail("a line break in the value name");
        }
        while (pos < line.size() && IsSpace(line[pos])) ++pos;
        if (pos >= line.size() || line[pos] != u'=') return Fail("expected = after the value name");
        const std::u16string_view data = Trim(line.substr(pos + 1));
        if (!Data(data, entry)) return false;
        m_entries.push_back(std::move(entry));
        return true;
    }

    bool Data(std::u16string_view data, RegEntry& entry)
    {
        std::string what;
        // Only a bare minus deletes the value; a quoted "-" is ordinary text and is handled below.
        if (data == u"-") {
            entry.kind = RegEntry::Kind::DeleteValue;
            return true;
        }
        entry.kind = RegEntry::Kind::SetValue;
        if (!data.empty() && data.front() == u'"') {
            std::size_t pos = 0;
            std::u16string text;
            if (!ParseQuoted(data, pos, text, what)) return Fail(what);
            if (!Trim(data.substr(pos)).empty()) return Fail("text after the closing quote");
            entry.type = REG_SZ;
            AppendUtf16Le(entry.data, text);
            // The length is given explicitly: a view built from the literal alone would stop at
            // the NUL and be empty, leaving the stored string without its terminator.
            AppendUtf16Le(entry.data, std::u16string_view(u"\0", 1));
            return true;
        }
        if (data.substr(0, 6) == u"dword:") {
            unsigned long long value = 0;
            if (!ParseHex(data.substr(6), 8, value)) return Fail("dword: needs 1 to 8 hexadecimal digits");
            entry.type = REG_DWORD;
            // Low byte first, as the registry stores a REG_DWORD: dword:1f becomes 1F 00 00 00.
            for (int i = 0; i < 4; ++i) entry.data.push_back(static_cast<BYTE>(value >> (8 * i)));
            return true;
        }
        std::u16string_view rest;
        if (data.substr(0, 4) == u"hex:") {
            entry.type = REG_BINARY;
            rest = data.substr(4);
        } else if (data.substr(0, 4) == u"hex(") {
            // The type number lies between the parenthesis at index 3 and the closing one. For
            // hex(7): close is 5, so one digit is taken; hex(): leaves an empty text, which
            // ParseHex refuses.
            const std::size_t close = data.find(u"):");
            unsigned long long type = 0;
            if (close == std::u16string_view::npos || !ParseHex(data.substr(4, close - 4), 8, type)) {
                return Fail("hex(N): needs a hexadecimal type number");
            }
            entry.type = static_cast<DWORD>(type);
            rest = data.substr(close + 2);
        } else {
            return Fail("unknown value data (expected \"text\", dword:, hex:, hex(N): or -)");
        }
        // Continuation lines: a trailing backslash joins the next line. Each piece remembers its line,
        // so a bad byte is reported where it stands.
        std::u16string joined(Trim(rest));
        std::vector<std::pair<std::size_t, int>> pieces{{0, LineNumber()}};
        while (!joined.empty() && joined.back() == u'\\') {
            joined.pop_back();
            // Moves the cursor shared with Run, so continuation lines are not parsed again as
            // lines of their own. Running out of lines is reported at the line where the data
            // began.
            if (++m_index >= m_lines.size()) return Fail(pieces.front().second, "hex data continues past the end of the file");
            pieces.emplace_back(joined.size(), LineNumber());
            joined += Trim(m_lines[m_index]);
        }
        std::size_t where = 0;
        if (!ParseHexBytes(joined, entry.data, what, where)) {
            int line = pieces.front().second;
            // Offsets never decrease, so the last piece starting at or before the bad byte is the
            // one that holds it.
            for (const auto& [offset, number] : pieces) {
                if (offset <= where) line = number;
            }
            return Fail(line, what);
        }
        // Only hex data gets here. Quoted text returned earlier and is already UTF-16, so it is
        // not widened a second time.
        if (m_old && (entry.type == REG_SZ || entry.type == REG_EXPAND_SZ || entry.type == REG_MULTI_SZ)) {
            entry.data = WidenNarrowText(entry.data);
        }
        return true;
    }

    std::vector<std::u16string> m_lines;
    std::vector<RegEntry>& m_entries;
    RegFileError& m_error;
    // Zero-based position in m_lines; LineNumber adds one for messages.
    std::size_t m_index = 0;
    bool m_old = false;
    bool m_inKey = false;
    // The key that value lines belong to, meaningful only while m_inKey is true.
    KeyName m_key;
};

// The inverse of ParseQuoted: C:\a is written as C:\\a. Only backslashes and quotes need this,
// because line breaks are refused or sent to the hex form beforehand.
std::u16string Escaped(const std::u16string& text)
{
    std::u16string out;
    for (char16_t c : text) {
        if (c == u'\\' || c == u'"') out.push_back(u'\\');
        out.push_back(c);
    }
    return out;
}

// A REG_SZ that the quoted form carries exactly: whole characters, one terminating NUL and no other,
// no line break.
bool PlainString(const std::vector<BYTE>& data, std::u16string& text)
{
    // At least one whole character is needed, which also makes the back() call below valid. Empty
    // or odd-sized data goes to the hex form, which keeps it byte for byte.
    if (data.size() < 2 || data.size() % 2 != 0) return false;
    text.clear();
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    if (text.back() != u'\0') return false;
    text.pop_back();
    return text.find(u'\0') == std::u16string::npos && Writable(text);
}

// `digits` is a minimum width, not a limit: 7 with one digit gives "7", and 0x10 still gives "10".
// The buffer holds the 16 digits of the largest value and the terminator.
std::u16string Hex(unsigned long long value, int digits)
{
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "%0*llx", digits, value);
    return platform::W(buffer);
}

}  // namespace

// Checks everything before it writes to `key`, so a failure leaves the caller's value unchanged.
bool ParseKeyName(std::u16string_view text, KeyName& key)
{
    const std::size_t cut = text.find(u'\\');
    const std::u16string_view rootName = text.substr(0, cut);
    const Root* root = nullptr;
    for (const Root& r : kRoots) {
        if (platform::CompareNoCase(rootName, r.shortName) == 0 || platform::CompareNoCase(rootName, r.longName) == 0) {
            root = &r;
        }
    }
    if (root == nullptr) return false;
    std::u16string_view path = cut == std::u16string_view::npos ? std::u16string_view() : text.substr(cut + 1);
    if (cut != std::u16string_view::npos && path.empty()) return false;  // "HKLM\" names nothing below
    if (!path.empty() && path.back() == u'\\') path.remove_suffix(1);
    std::size_t start = 0;
    while (!path.empty()) {
        const std::size_t end = path.find(u'\\', start);
        const std::size_t length = (end == std::u16string_view::npos ? path.size() : end) - start;
        if (length == 0 || length > kMaxKeyNameChars) return false;
        if (end == std::u16string_view::npos) break;
        start = end + 1;
    }
    key.root = root->key;
    key.rootName = std::u16string(root->longName);
    key.path = std::u16string(path);
    return true;
}

bool ParseRegFile(std::string_view bytes, std::vector<RegEntry>& entries, RegFileError& error)
{
    entries.clear();
    std::vector<std::u16string> lines;
    if (!DecodeLines(bytes, lines, error)) return false;
    Parser parser(std::move(lines), entries, error);
    if (parser.Run()) return true;
    // Callers never see a partial list, so a malformed file cannot be half applied.
    entries.clear();
    return false;
}

RegFileWriter::RegFileWriter()
{
    Line(std::u16string(kHeader5));
    Line(u"");
}

void RegFileWriter::Line(const std::u16string& text)
{
    m_text += text;
    m_text += u"\r\n";
}

// The check comes before any output, so a refused name leaves the buffer as it was.
bool RegFileWriter::Key(const std::u16string& fullName)
{
    if (!Writable(fullName)) return false;
    Line(u"[" + fullName + u"]");
    return true;
}

void RegFileWriter::EndKey() { Line(u""); }

bool RegFileWriter::Value(const std::u16string& name, DWORD type, const std::vector<BYTE>& data)
{
    if (!Writable(name)) return false;
    std::u16string line = name.empty() ? u"@=" : u"\"" + Escaped(name) + u"\"=";
    std::u16string text;
    // Text that is unterminated, has an inner NUL or holds a line break falls through to hex(1):
    // and keeps its exact bytes.
    if (type == REG_SZ && PlainString(data, text)) {
        Line(line + u"\"" + Escaped(text) + u"\"");
        return true;
    }
    if (type == REG_DWORD && data.size() == 4) {
        // The top byte is widened before shifting: shifted as an int, a byte of 80 or more would
        // reach the sign bit and spread into the upper half of the 64-bit value.
        const unsigned long long value = data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<unsigned long long>(data[3]) << 24);
        Line(line + u"dword:" + Hex(value, 8));
        return true;
    }
    // Also takes a REG_DWORD that is not 4 bytes long, written as hex(4): so that its real size
    // survives.
    line += type == REG_BINARY ? u"hex:" : u"hex(" + Hex(type, 1) + u"):";
    for (std::size_t i = 0; i < data.size(); ++i) {
        std::u16string piece = Hex(data[i], 2);
        if (i + 1 < data.size()) piece.push_back(u',');
        // Room is kept for the continuation backslash.
        if (line.size() + piece.size() > kWrapColumn - 2) {
            Line(line + u"\\");
            // The indent is trimmed away on reading. A continuation line takes 25 bytes: 2 + 25 x
            // 3 = 77 characters, and a 26th with its comma would make 80, over the limit of 78.
            line = u"  ";
        }
        line += piece;
    }
    Line(line);
    return true;
}

std::string RegFileWriter::Bytes() const
{
    // Starts with the byte-order mark FF FE, without which DecodeLines would not read the result
    // as UTF-16.
    std::string bytes = "\xFF\xFE";
    for (char16_t c : m_text) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    return bytes;
}

}  // namespace regtool
