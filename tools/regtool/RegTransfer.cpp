/*
 * Applies parsed entries to the registry and writes a key's tree out as registry text. Import
 * queues the entries in file order into one batch and applies it once. Export walks down from the
 * root one component at a time, collecting the stored spelling of each name, then recurses through
 * the tree, writing a key's values before its sub-keys. Failures come back as registry status
 * codes, with a text or an entry index that says where they happened.
 */
#include "tools/regtool/RegTransfer.h"

#include "platform/RegistryBatch.h"
#include "platform/Text.h"

namespace regtool {
namespace {

LSTATUS OpenForReading(HKEY parent, const std::u16string& path, OpenedKey& key)
{
    return RegOpenKeyExW(parent, path.c_str(), 0, KEY_READ, key.Out());
}

// Collects all names before any child is opened, so the enumeration by index is not interleaved
// with the slow walk through the children. The buffer holds a name of 255 characters and its
// terminator.
LSTATUS SubKeyNames(HKEY key, std::vector<std::u16string>& names)
{
    names.clear();
    for (DWORD i = 0;; ++i) {
        char16_t name[256];
        // Reset on each pass, because the call replaces the buffer's capacity with the length of
        // the name.
        DWORD chars = 256;
        const LSTATUS rc = RegEnumKeyExW(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
        if (rc != ERROR_SUCCESS) return rc;
        names.emplace_back(name, chars);
    }
}

LSTATUS ExportTree(HKEY key, const std::u16string& full, RegFileWriter& out, std::string& what)
{
    if (!out.Key(full)) {
        what = "the key name \"" + platform::N(full) + "\" holds a line break";
        return ERROR_INVALID_DATA;
    }
    // Room for the longest value name, 16383 characters, and its terminator, so that only the data
    // buffer ever has to grow.
    std::u16string name(16384, u'\0');
    std::vector<BYTE> data(256);
    // The index is advanced at the end of the body, so that a value whose data did not fit is read
    // again after the buffer has grown.
    for (DWORD i = 0;;) {
        DWORD chars = static_cast<DWORD>(name.size());
        DWORD type = REG_NONE;
        DWORD size = static_cast<DWORD>(data.size());
        const LSTATUS rc = RegEnumValueW(key, i, name.data(), &chars, nullptr, &type, data.data(), &size);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        // Retries only if a larger size was really asked for; otherwise the same call would repeat
        // forever. The buffer keeps its size for later values.
        if (rc == ERROR_MORE_DATA && size > data.size()) {
            data.resize(size);
            continue;
        }
        if (rc != ERROR_SUCCESS) {
            what = "reading the values of " + platform::N(full);
            return rc;
        }
        const std::u16string valueName(name.data(), chars);
        if (!out.Value(valueName, type, std::vector<BYTE>(data.begin(), data.begin() + size))) {
            what = "the value name \"" + platform::N(valueName) + "\" in " + platform::N(full) + " holds a line break";
            return ERROR_INVALID_DATA;
        }
        ++i;
    }
    // Ends this section before the children write theirs, so each key's values stay under its own
    // header.
    out.EndKey();
    std::vector<std::u16string> children;
    if (const LSTATUS rc = SubKeyNames(key, children); rc != ERROR_SUCCESS) {
        what = "reading the sub-keys of " + platform::N(full);
        return rc;
    }
    for (const std::u16string& child : children) {
        OpenedKey sub;
        LSTATUS rc = OpenForReading(key, child, sub);
        if (rc == ERROR_FILE_NOT_FOUND) continue;  // deleted meanwhile
        if (rc == ERROR_SUCCESS) rc = ExportTree(sub, full + u"\\" + child, out, what);
        if (rc != ERROR_SUCCESS) {
            // A failure inside the recursive call has already filled in the text, so an empty one
            // means that the child could not be opened.
            if (what.empty()) what = "opening " + platform::N(full + u"\\" + child);
            return rc;
        }
    }
    return ERROR_SUCCESS;
}

}  // namespace

LSTATUS Import(const std::vector<RegEntry>& entries, std::size_t& failed)
{
    platform::registry::Batch batch;
    for (const RegEntry& e : entries) {
        switch (e.kind) {
        case RegEntry::Kind::CreateKey: batch.CreateKey(e.key.root, e.key.path); break;
        case RegEntry::Kind::DeleteKey: batch.DeleteTree(e.key.root, e.key.path); break;
        case RegEntry::Kind::SetValue: batch.SetValue(e.key.root, e.key.path, e.name, e.type, e.data); break;
        case RegEntry::Kind::DeleteValue: batch.DeleteValue(e.key.root, e.key.path, e.name); break;
        }
    }
    // Preset to one past the last entry, so a failure not tied to a single entry is told apart
    // from a refused one. Each entry queues exactly one operation, which keeps batch and entry
    // positions the same.
    failed = entries.size();
    return batch.Apply(&failed);
}

LSTATUS Export(const KeyName& key, RegFileWriter& out, std::string& what)
{
    what.clear();
    // The name as stored: each component's case comes from its parent's enumeration.
    std::u16string full = key.rootName;
    OpenedKey current;
    // The empty path opens the root itself, so the loop can start from an OpenedKey like any other
    // level.
    if (const LSTATUS rc = OpenForReading(key.root, u"", current); rc != ERROR_SUCCESS) {
        what = "opening " + platform::N(full);
        return rc;
    }
    std::size_t start = 0;
    while (start < key.path.size()) {
        std::size_t end = key.path.find(u'\\', start);
        if (end == std::u16string::npos) end = key.path.size();
        std::u16string component = key.path.substr(start, end - start);
        std::vector<std::u16string> names;
        // If the names cannot be listed, the spelling given by the caller is kept, and the open
        // below decides whether the key is reachable. For hklm\software the result is
        // HKEY_LOCAL_MACHINE\SOFTWARE if that is how it is stored.
        if (SubKeyNames(current, names) == ERROR_SUCCESS) {
            for (const std::u16string& n : names) {
                if (platform::CompareNoCase(n, component) == 0) component = n;
            }
        }
        OpenedKey next;
        if (const LSTATUS rc = OpenForReading(current, component, next); rc != ERROR_SUCCESS) {
            what = "opening " + platform::N(key.Full());
            return rc;
        }
        full += u"\\" + component;
        // Closes the parent only now, after the child has been opened through it, and empties
        // `next` so that the handle is not closed twice.
        current.Take(next);
        start = end + 1;
    }
    return ExportTree(current, full, out, what);
}

// The number is always given, and a text follows for the listed codes: 5 becomes "error 5 (access
// denied)".
std::string ErrorText(LSTATUS error)
{
    const char* text = nullptr;
    switch (static_cast<DWORD>(error)) {
    case ERROR_FILE_NOT_FOUND: text = "not found"; break;
    case ERROR_ACCESS_DENIED: text = "access denied"; break;
    case ERROR_INVALID_HANDLE: text = "invalid handle"; break;
    case ERROR_NOT_ENOUGH_MEMORY: text = "not enough memory"; break;
    case ERROR_INVALID_DATA: text = "invalid data"; break;
    case ERROR_INVALID_PARAMETER: text = "invalid parameter"; break;
    case ERROR_BAD_PATHNAME: text = "bad key path"; break;
    case ERROR_BADDB: text = "the registry database is damaged or of a newer version"; break;
    case ERROR_CANTOPEN: text = "the registry database cannot be opened"; break;
    case ERROR_CANTREAD: text = "the registry database cannot be read"; break;
    case ERROR_CANTWRITE: text = "the registry database cannot be written"; break;
    case ERROR_KEY_DELETED: text = "the key was deleted"; break;
    default: break;
    }
    std::string out = "error " + std::to_string(error);
    if (text != nullptr) out += std::string(" (") + text + ")";
    return out;
}

}  // namespace regtool
