/*
 * Turns a line-based text description of a dialog into a DialogTemplate and keeps templates in one
 * process-wide table, keyed by module and id. ParseDialogTemplate splits each line into words and
 * expects one dialog line before the control lines; both kinds share the same reader for place and
 * styles. The first bad line ends the parse with a message that carries its line number.
 * Registration from text turns that message into an exception, so a description that fails to
 * parse stores nothing. Registering and finding both take the table's lock, and finding hands back
 * a copy, so no caller holds a reference into the table.
 */
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "platform/CommonControls.h"
#include "platform/Dialog.h"
#include "platform/Format.h"
#include "platform/Resources.h"
#include "platform/Text.h"

namespace platform::dialogs {
namespace {

// The keys are views of string literals, which live as long as the program, so no key can dangle.
// Names such as SS_LEFT, ES_LEFT and BS_PUSHBUTTON stand for zero: they are accepted but add no
// bit.
const std::map<std::string_view, DWORD>& StyleNames()
{
    static const std::map<std::string_view, DWORD> names = {
        {"WS_POPUP", WS_POPUP},         {"WS_CHILD", WS_CHILD},
        {"WS_VISIBLE", WS_VISIBLE},     {"WS_DISABLED", WS_DISABLED},
        {"WS_CAPTION", WS_CAPTION},     {"WS_SYSMENU", WS_SYSMENU},
        {"WS_GROUP", WS_GROUP},         {"WS_TABSTOP", WS_TABSTOP},
        {"WS_BORDER", WS_BORDER},       {"DS_MODALFRAME", DS_MODALFRAME},
        {"DS_CENTER", DS_CENTER},       {"SS_LEFT", SS_LEFT},
        {"SS_CENTER", SS_CENTER},       {"SS_RIGHT", SS_RIGHT},
        {"SS_ICON", SS_ICON},           {"SS_NOTIFY", SS_NOTIFY},
        {"SS_CENTERIMAGE", SS_CENTERIMAGE}, {"BS_PUSHBUTTON", BS_PUSHBUTTON},
        {"BS_DEFPUSHBUTTON", BS_DEFPUSHBUTTON}, {"BS_CHECKBOX", BS_CHECKBOX},
        {"BS_AUTOCHECKBOX", BS_AUTOCHECKBOX}, {"BS_RADIOBUTTON", BS_RADIOBUTTON},
        {"BS_AUTORADIOBUTTON", BS_AUTORADIOBUTTON}, {"BS_GROUPBOX", BS_GROUPBOX},
        {"ES_LEFT", ES_LEFT},           {"ES_PASSWORD", ES_PASSWORD},
        {"ES_AUTOHSCROLL", ES_AUTOHSCROLL}, {"ES_READONLY", ES_READONLY},
        {"ES_NUMBER", ES_NUMBER},       {"CBS_DROPDOWN", CBS_DROPDOWN},
        {"CBS_DROPDOWNLIST", CBS_DROPDOWNLIST}, {"CBS_AUTOHSCROLL", 0x0040},
        {"WS_VSCROLL", WS_VSCROLL},     {"WS_HSCROLL", WS_HSCROLL},
        {"LVS_REPORT", LVS_REPORT},     {"LVS_SINGLESEL", LVS_SINGLESEL},
        {"LVS_SHOWSELALWAYS", LVS_SHOWSELALWAYS}, {"LVS_NOSORTHEADER", LVS_NOSORTHEADER},
    };
    return names;
}

// Splits a line into words; a quoted text is one word, kept with a leading '"' so that an empty text
// stays distinguishable from a missing one.
bool Words(std::string_view line, std::vector<std::string>& words, std::string& error)
{
    // Carriage returns count as blanks, so text with CR LF line ends parses the same. Words are
    // appended, so the caller passes an empty vector.
    std::size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
            ++i;
            continue;
        }
        std::string word;
        if (line[i] == '"') {
            word.push_back('"');
            ++i;
            bool closed = false;
            while (i < line.size()) {
                const char c = line[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                if (c == '\\' && i < line.size()) {
                    word.push_back(line[i++]);
                    continue;
                }
                word.push_back(c);
            }
            if (!closed) {
                error = "a text has no closing quote";
                return false;
            }
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') word.push_back(line[i++]);
        }
        words.push_back(std::move(word));
    }
    return true;
}

// The whole word must be a decimal number that fits a short; on failure the value is left as it
// was.
bool Number(const std::string& word, short& value)
{
    if (word.empty() || word[0] == '"') return false;
    char* end = nullptr;
    const long parsed = std::strtol(word.c_str(), &end, 10);
    // A nonzero *end means something follows the digits, as in 12a, or that there were none. A
    // number too large for long comes back as the largest long and fails the range test.
    if (*end != 0 || parsed < -32768 || parsed > 32767) return false;
    value = static_cast<short>(parsed);
    return true;
}

// Only a word with the leading quote mark counts as text. An empty text arrives as that mark alone
// and gives an empty string, not a failure.
bool Text(const std::string& word, std::u16string& text)
{
    if (word.empty() || word[0] != '"') return false;
    return platform::Utf8ToUtf16Strict(std::string_view(word).substr(1), text);
}

// ORs the named bits into what the style already holds, so HIDDEN is the one item that takes a bit
// away. The items are joined by bars without blanks, because a blank would end the word.
bool Styles(const std::string& word, DWORD& style, std::string& error)
{
    bool hidden = false;
    std::size_t start = 0;
    // The <= lets the empty piece after a trailing bar be seen: for "WS_CHILD|" start becomes 9,
    // the size of the word, and the empty name is refused as unknown.
    while (start <= word.size()) {
        const std::size_t bar = word.find('|', start);
        const std::string name = word.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        if (name == "HIDDEN") {
            style &= ~WS_VISIBLE;
            hidden = true;
        } else if (name.rfind("0x", 0) == 0 && name.size() > 2) {
            char* end = nullptr;
            const unsigned long value = std::strtoul(name.c_str() + 2, &end, 16);
            if (*end != 0 || value > 0xFFFFFFFFul) {
                error = "bad style number " + name;
                return false;
            }
            style |= static_cast<DWORD>(value);
        } else {
            const auto found = StyleNames().find(name);
            if (found == StyleNames().end()) {
                error = "unknown style " + name;
                return false;
            }
            style |= found->second;
        }
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    // Cleared once more at the end, since a name or number after HIDDEN may have set WS_VISIBLE
    // again. HIDDEN thus wins wherever it stands.
    if (hidden) style &= ~WS_VISIBLE;
    return true;
}

// Words from `first` on: x y cx cy [styles].
bool Place(const std::vector<std::string>& words, std::size_t first, short& x, short& y, short& cx, short& cy,
           DWORD& style, std::string& error)
{
    // With first = 2, the dialog line must have 6 or 7 words; with first = 4, a control line must
    // have 8 or 9. Numbers before a bad one have already been stored, which does no harm because
    // the parser drops the whole template on failure.
    if (words.size() < first + 4 || words.size() > first + 5 || !Number(words[first], x) ||
        !Number(words[first + 1], y) || !Number(words[first + 2], cx) || !Number(words[first + 3], cy)) {
        error = "place and size must be four numbers, then the styles";
        return false;
    }
    return words.size() == first + 4 || Styles(words[first + 4], style, error);
}

struct Key {
    HINSTANCE module;
    WORD id;
    bool operator<(const Key& other) const
    {
        return module != other.module ? module < other.module : id < other.id;
    }
};

struct Templates {
    std::mutex lock;
    std::map<Key, DialogTemplate> byKey;
};

Templates& TheTemplates()
{
    static Templates* const templates = new Templates;  // looked up until the process ends
    return *templates;
}

// Null means the executable. Registering and finding both go through here, so a template stored
// under null is also found under the executable's instance.
HINSTANCE Module(HINSTANCE module) { return module != nullptr ? module : platform::resources::ExecutableInstance(); }

}  // namespace

std::optional<DialogTemplate> ParseDialogTemplate(std::string_view text, std::string& error)
{
    DialogTemplate parsed;
    bool haveDialog = false;
    int lineNumber = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        // For a last line without a newline this gives size + 1, which ends the loop.
        start = end + 1;
        ++lineNumber;
        std::vector<std::string> words;
        std::string why;
        const auto fail = [&](const std::string& reason) {
            error = platform::Sprintf("line %d: %s", lineNumber, reason.c_str());
            return std::nullopt;
        };
        if (!Words(line, words, why)) return fail(why);
        // Blank and comment lines are skipped after lineNumber has been raised, so messages match
        // the lines of the text. A # starts a comment only at the beginning of a line's first
        // word.
        if (words.empty() || words[0].rfind("#", 0) == 0) continue;
        if (words[0] == "dialog") {
            if (haveDialog) return fail("a second dialog line");
            if (words.size() < 2 || !Text(words[1], parsed.caption)) return fail("the dialog needs a caption in quotes");
            if (!Place(words, 2, parsed.x, parsed.y, parsed.cx, parsed.cy, parsed.style, why)) return fail(why);
            haveDialog = true;
        } else if (words[0] == "control") {
            if (!haveDialog) return fail("a control before the dialog line");
            DialogControlTemplate control;
            char* idEnd = nullptr;
            const long id = words.size() > 1 ? std::strtol(words[1].c_str(), &idEnd, 10) : -1;
            // The word count is tested first because the later tests index words up to 3. An idEnd
            // still at the start of the word means no digits were read, which also refuses a
            // quoted id.
            if (words.size() < 4 || idEnd == words[1].c_str() || *idEnd != 0 || id < 0 || id > 0xFFFF || words[2].empty() || words[2][0] == '"' ||
                !Text(words[3], control.text)) {
                return fail("a control needs an id, a class and a text in quotes");
            }
            control.id = static_cast<WORD>(id);
            control.className = platform::Utf8ToUtf16(words[2]);
            if (!Place(words, 4, control.x, control.y, control.cx, control.cy, control.style, why)) return fail(why);
            parsed.controls.push_back(std::move(control));
        } else {
            return fail("unknown item " + words[0]);
        }
    }
    if (!haveDialog) {
        error = "no dialog line";
        return std::nullopt;
    }
    return parsed;
}

void RegisterDialogTemplate(HINSTANCE module, WORD id, DialogTemplate dialogTemplate)
{
    Templates& templates = TheTemplates();
    std::lock_guard<std::mutex> guard(templates.lock);
    // A second template under the same module and id replaces the first.
    templates.byKey[Key{Module(module), id}] = std::move(dialogTemplate);
}

void RegisterDialogTemplateText(HINSTANCE module, WORD id, std::string_view text)
{
    std::string error;
    auto parsed = ParseDialogTemplate(text, error);
    if (!parsed) throw std::invalid_argument(platform::Sprintf("dialog template %u: %s", id, error.c_str()));
    RegisterDialogTemplate(module, id, std::move(*parsed));
}

std::optional<DialogTemplate> FindDialogTemplate(HINSTANCE module, WORD id)
{
    Templates& templates = TheTemplates();
    std::lock_guard<std::mutex> guard(templates.lock);
    const auto found = templates.byKey.find(Key{Module(module), id});
    if (found == templates.byKey.end()) return std::nullopt;
    // The copy is made while the lock is still held, so a registration on another thread cannot
    // change the template halfway through.
    return found->second;
}

}  // namespace platform::dialogs
