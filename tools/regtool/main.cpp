// regtool: the registry from the shell. Exit status 0 on success, 1 when the registry or a file
// refused, 2 for a bad command line.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Registry.h"
#include "platform/System.h"
#include "platform/Text.h"
#include "tools/regtool/RegFile.h"
#include "tools/regtool/RegTransfer.h"

using namespace regtool;

namespace {

constexpr int kOk = 0;
constexpr int kFailed = 1;
// Also covers a bad key name, an unknown type, unfit data and invalid UTF-8; these are found
// before the registry is changed.
constexpr int kUsage = 2;

const char kUsageText[] =
    "usage:\n"
    "  regtool query KEY [VALUE]          show a key's values and sub-keys, or one value\n"
    "  regtool set KEY                    create the key\n"
    "  regtool set KEY NAME TYPE DATA     write a value (NAME \"\" is the default value)\n"
    "  regtool delete KEY [VALUE]         delete the key and everything below it, or one value\n"
    "  regtool import FILE.reg            apply a .reg file, all of it or nothing\n"
    "  regtool export KEY FILE.reg        write the key and everything below it as a .reg file\n"
    "  regtool where                      show the state directory that holds the registry\n"
    "KEY is ROOT\\path with ROOT one of HKLM, HKCU, HKU, HKCR or HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER,\n"
    "HKEY_USERS, HKEY_CLASSES_ROOT.\n"
    "TYPE and DATA: REG_SZ and REG_EXPAND_SZ text; REG_MULTI_SZ texts separated by \\0 (backslash zero);\n"
    "REG_DWORD and REG_QWORD a decimal or 0x-prefixed hexadecimal number; REG_BINARY and REG_NONE hex\n"
    "bytes, optionally separated by commas or blanks.\n";

// Prints to the error stream and returns the exit status, so a command can end with a single
// return.
int Usage(const std::string& problem)
{
    std::cerr << "regtool: " << problem << "\n" << kUsageText;
    return kUsage;
}

// For registry errors only; file errors print their own message, as they have no registry status
// to show.
int Failed(const std::string& what, LSTATUS error)
{
    std::cerr << "regtool: " << what << ": " << ErrorText(error) << "\n";
    return kFailed;
}

// The strict conversion refuses malformed UTF-8, so a mistyped name is reported instead of being
// stored in an altered form.
bool Wide(const char* arg, std::u16string& out) { return platform::Utf8ToUtf16Strict(arg, out); }

struct TypeName {
    const char* name;
    DWORD type;
};

// Serves both directions: TypeText looks up any row to show a type, while CmdSet accepts only the
// types that ParseData can build from an argument.
const TypeName kTypes[] = {
    {"REG_NONE", REG_NONE},
    {"REG_SZ", REG_SZ},
    {"REG_EXPAND_SZ", REG_EXPAND_SZ},
    {"REG_BINARY", REG_BINARY},
    {"REG_DWORD", REG_DWORD},
    {"REG_DWORD_BIG_ENDIAN", REG_DWORD_BIG_ENDIAN},
    {"REG_LINK", REG_LINK},
    {"REG_MULTI_SZ", REG_MULTI_SZ},
    {"REG_RESOURCE_LIST", 8},
    {"REG_FULL_RESOURCE_DESCRIPTOR", 9},
    {"REG_RESOURCE_REQUIREMENTS_LIST", 10},
    {"REG_QWORD", REG_QWORD},
};

// A type without a name is shown as its number in hexadecimal, so 4660 prints as 0x1234.
std::string TypeText(DWORD type)
{
    for (const TypeName& t : kTypes) {
        if (t.type == type) return t.name;
    }
    std::ostringstream out;
    out << "0x" << std::hex << type;
    return out.str();
}

// Reads low byte first. An odd last byte is left out, since it makes no whole character.
std::u16string Units(const std::vector<BYTE>& data)
{
    std::u16string text;
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    return text;
}

// For display only: stored data need not match its type, so the text forms tolerate missing
// terminators, and a number of the wrong size is shown as raw bytes.
std::string DataText(DWORD type, const std::vector<BYTE>& data)
{
    std::ostringstream out;
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
        const std::u16string text = Units(data);
        // Going through c_str() cuts the text at its first NUL, which drops the terminator and
        // anything stored after it.
        return platform::N(std::u16string_view(text.c_str()));
    }
    if (type == REG_MULTI_SZ) {
        std::u16string text = Units(data);
        while (!text.empty() && text.back() == u'\0') text.pop_back();
        // The trailing NULs are gone by now, so the remaining ones separate texts. Each is shown
        // as a backslash and a zero, the form that ParseData takes back: the texts a and b print
        // as a\0b.
        std::string joined;
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = text.find(u'\0', start);
            joined += platform::N(std::u16string_view(text).substr(start, end == std::u16string::npos ? end : end - start));
            if (end == std::u16string::npos) break;
            joined += "\\0";
            start = end + 1;
        }
        return joined;
    }
    if ((type == REG_DWORD && data.size() == 4) || (type == REG_QWORD && data.size() == 8)) {
        unsigned long long value = 0;
        // Goes from the last byte to the first because the lowest byte is stored first: 1F 00 00
        // 00 prints as 0x1f.
        for (std::size_t i = data.size(); i > 0; --i) value = (value << 8) | data[i - 1];
        out << "0x" << std::hex << value;
        return out.str();
    }
    static const char* digits = "0123456789ABCDEF";
    std::string hex;
    for (BYTE b : data) {
        hex.push_back(digits[b >> 4]);
        hex.push_back(digits[b & 15]);
    }
    return hex;
}

// The value's data as the command line gives it; false with the reason when it does not fit the type.
bool ParseData(DWORD type, const std::string& text, std::vector<BYTE>& data, std::string& why)
{
    data.clear();
    // Adds a terminator after each text, so a multi-string needs only one more NUL at its very
    // end.
    auto appendText = [&](std::u16string_view units) {
        for (char16_t c : units) {
            data.push_back(static_cast<BYTE>(c & 0xFF));
            data.push_back(static_cast<BYTE>(c >> 8));
        }
        data.push_back(0);
        data.push_back(0);
    };
    std::u16string wide;
    switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
        // Leaving the switch leads to the shared UTF-8 message at the end of the function; the
        // other failures set their own reason and return.
        if (!platform::Utf8ToUtf16Strict(text, wide)) break;
        appendText(wide);
        return true;
    case REG_MULTI_SZ: {
        if (!platform::Utf8ToUtf16Strict(text, wide)) break;
        std::size_t start = 0;
        // An empty argument adds no text, so the data is just the closing NUL. For a\0b the loop
        // adds a and b, each with its terminator, and the closing NUL follows.
        while (!wide.empty()) {
            // Looks for two typed characters, a backslash and a zero, because a command line
            // argument cannot contain a real NUL. That is why the next start is two further on.
            const std::size_t end = wide.find(u"\\0", start);
            appendText(std::u16string_view(wide).substr(start, end == std::u16string::npos ? end : end - start));
            if (end == std::u16string::npos) break;
            start = end + 2;
        }
        data.push_back(0);
        data.push_back(0);
        return true;
    }
    case REG_DWORD:
    case REG_QWORD: {
        // At least one digit must follow the prefix. A bare "0x" is therefore read as decimal and
        // refused at the x.
        const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
        const std::string digits = hex ? text.substr(2) : text;
        unsigned long long value = 0;
        const unsigned long long limit = type == REG_DWORD ? 0xFFFFFFFFull : ~0ull;
        bool ok = !digits.empty();
        for (char c : digits) {
            int d = -1;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
            const unsigned base = hex ? 16 : 10;
            // Tests before multiplying, so value never passes the limit or wraps. For a REG_DWORD,
            // with 429496729 read so far, a next digit 5 passes since (4294967295 - 5) / 10 is
            // 429496729, while 6 gives 429496728 and is refused. A character that is no digit,
            // such as a minus sign, is caught first by d < 0.
            if (d < 0 || value > (limit - static_cast<unsigned>(d)) / base) {
                ok = false;
                break;
            }
            value = value * base + static_cast<unsigned>(d);
        }
        if (!ok) {
            why = "a number that fits the type, decimal or 0x-prefixed hexadecimal";
            return false;
        }
        // Stores the low byte first, in 4 or 8 bytes according to the type, whatever the number of
        // digits typed.
        for (std::size_t i = 0; i < (type == REG_DWORD ? 4u : 8u); ++i) data.push_back(static_cast<BYTE>(value >> (8 * i)));
        return true;
    }
    // Reached for REG_BINARY and REG_NONE, the remaining types that CmdSet lets through. An empty
    // argument is valid and gives empty data.
    default: {
        std::string digits;
        for (char c : text) {
            // Separators are dropped wherever they stand, so 01,02 and 0102 mean the same two
            // bytes.
            if (c == ',' || c == ' ' || c == '\t') continue;
            if (!std::isxdigit(static_cast<unsigned char>(c))) {
                why = "hexadecimal bytes";
                return false;
            }
            digits.push_back(c);
        }
        if (digits.size() % 2 != 0) {
            why = "whole bytes (an even number of hexadecimal digits)";
            return false;
        }
        for (std::size_t i = 0; i < digits.size(); i += 2) {
            // Cannot throw: each pair was checked above to be two hexadecimal digits, which give
            // at most 255.
            data.push_back(static_cast<BYTE>(std::stoi(digits.substr(i, 2), nullptr, 16)));
        }
        return true;
    }
    }
    why = "valid UTF-8 text";
    return false;
}

bool KeyArg(const char* arg, KeyName& key)
{
    std::u16string text;
    return Wide(arg, text) && ParseKeyName(text, key);
}

// Asks for the size first and then reads. The value may change between the two calls, so the read
// is repeated with the newly reported size until it fits. Type and data come from the same
// successful call.
LSTATUS ReadValue(HKEY key, const char16_t* name, DWORD& type, std::vector<BYTE>& data)
{
    DWORD size = 0;
    LSTATUS rc = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
    while (rc == ERROR_SUCCESS) {
        data.resize(size);
        rc = RegQueryValueExW(key, name, nullptr, &type, data.data(), &size);
        if (rc == ERROR_SUCCESS) {
            // The value may also have shrunk, so the buffer is cut to what was really read.
            data.resize(size);
            break;
        }
        if (rc == ERROR_MORE_DATA) rc = ERROR_SUCCESS;  // it grew meanwhile
    }
    return rc;
}

// The default value has an empty name, which would be invisible in the listing, so a label stands
// in for it.
void PrintValue(const std::u16string& name, DWORD type, const std::vector<BYTE>& data)
{
    std::cout << "    " << (name.empty() ? std::string("(Default)") : platform::N(name)) << "    " << TypeText(type)
              << "    " << DataText(type, data) << "\n";
}

// Shows one value if it is named, otherwise the key's values followed by its direct sub-keys; it
// does not descend into them.
int CmdQuery(int argc, char** argv)
{
    KeyName name;
    if (argc < 3 || argc > 4) return Usage("query takes KEY and an optional VALUE");
    if (!KeyArg(argv[2], name)) return Usage(std::string("bad key \"") + argv[2] + "\"");
    OpenedKey key;
    if (const LSTATUS rc = RegOpenKeyExW(name.root, name.path.c_str(), 0, KEY_READ, key.Out()); rc != ERROR_SUCCESS) {
        return Failed(platform::N(name.Full()), rc);
    }
    std::cout << platform::N(name.Full()) << "\n";
    if (argc == 4) {
        std::u16string valueName;
        if (!Wide(argv[3], valueName)) return Usage("the value name is not valid UTF-8");
        DWORD type = REG_NONE;
        std::vector<BYTE> data;
        if (const LSTATUS rc = ReadValue(key, valueName.c_str(), type, data); rc != ERROR_SUCCESS) {
            return Failed(platform::N(name.Full()) + " value \"" + argv[3] + "\"", rc);
        }
        PrintValue(valueName, type, data);
        return kOk;
    }
    std::u16string valueName(16384, u'\0');
    for (DWORD i = 0;; ++i) {
        DWORD chars = static_cast<DWORD>(valueName.size());
        // Asks for the name only. ReadValue then fetches type and data, as it already copes with a
        // value of any size or one that grows.
        LSTATUS rc = RegEnumValueW(key, i, valueName.data(), &chars, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        // Built from the returned length, as the shared buffer may still hold the tail of a longer
        // earlier name.
        const std::u16string current(valueName.data(), chars);
        DWORD type = REG_NONE;
        std::vector<BYTE> data;
        if (rc == ERROR_SUCCESS) rc = ReadValue(key, current.c_str(), type, data);
        if (rc == ERROR_FILE_NOT_FOUND) continue;  // deleted meanwhile
        if (rc != ERROR_SUCCESS) return Failed(platform::N(name.Full()), rc);
        PrintValue(current, type, data);
    }
    bool first = true;
    for (DWORD i = 0;; ++i) {
        char16_t sub[256];
        DWORD chars = 256;
        const LSTATUS rc = RegEnumKeyExW(key, i, sub, &chars, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc != ERROR_SUCCESS) return Failed(platform::N(name.Full()), rc);
        // The blank line between values and sub-keys appears only if there is at least one
        // sub-key.
        if (first) std::cout << "\n";
        first = false;
        std::cout << platform::N(name.Full() + u"\\" + std::u16string(sub, chars)) << "\n";
    }
    return kOk;
}

// Checks all arguments before touching the registry, so a bad type or bad data does not leave a
// newly created empty key behind.
int CmdSet(int argc, char** argv)
{
    KeyName name;
    if (argc != 3 && argc != 6) return Usage("set takes KEY, or KEY NAME TYPE DATA");
    if (!KeyArg(argv[2], name)) return Usage(std::string("bad key \"") + argv[2] + "\"");
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
    std::u16string valueName;
    if (argc == 6) {
        if (!Wide(argv[3], valueName)) return Usage("the value name is not valid UTF-8");
        bool known = false;
        for (const TypeName& t : kTypes) {
            // Type names must match exactly, including case. The comparison with REG_BINARY admits
            // REG_NONE, REG_SZ, REG_EXPAND_SZ and REG_BINARY, numbered 0 to 3; the other table
            // rows can be shown but not set.
            if (std::strcmp(t.name, argv[4]) == 0 &&
                (t.type <= REG_BINARY || t.type == REG_DWORD || t.type == REG_MULTI_SZ || t.type == REG_QWORD)) {
                type = t.type;
                known = true;
            }
        }
        if (!known) return Usage(std::string("unknown type \"") + argv[4] + "\"");
        std::string why;
        if (!ParseData(type, argv[5], data, why)) return Usage(std::string("the data for ") + argv[4] + " must be " + why);
    }
    OpenedKey key;
    // Opens the key if it already exists, so setting a value works for both new and existing keys
    // and leaves other values alone.
    if (const LSTATUS rc = RegCreateKeyExW(name.root, name.path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, key.Out(), nullptr);
        rc != ERROR_SUCCESS) {
        return Failed(platform::N(name.Full()), rc);
    }
    if (argc == 3) return kOk;
    if (const LSTATUS rc = RegSetValueExW(key, valueName.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size()));
        rc != ERROR_SUCCESS) {
        return Failed(platform::N(name.Full()) + " value \"" + argv[3] + "\"", rc);
    }
    return kOk;
}

int CmdDelete(int argc, char** argv)
{
    KeyName name;
    if (argc < 3 || argc > 4) return Usage("delete takes KEY and an optional VALUE");
    if (!KeyArg(argv[2], name)) return Usage(std::string("bad key \"") + argv[2] + "\"");
    if (argc == 3) {
        // Only refused when the whole key is to go; a single value directly under a root can still
        // be deleted.
        if (name.path.empty()) return Usage("a root key cannot be deleted");
        if (const LSTATUS rc = RegDeleteTreeW(name.root, name.path.c_str()); rc != ERROR_SUCCESS) {
            return Failed(platform::N(name.Full()), rc);
        }
        return kOk;
    }
    std::u16string valueName;
    if (!Wide(argv[3], valueName)) return Usage("the value name is not valid UTF-8");
    OpenedKey key;
    // Opens rather than creates, so a missing key is reported as an error and not brought into
    // being. The access asked for is just what deleting a value needs.
    LSTATUS rc = RegOpenKeyExW(name.root, name.path.c_str(), 0, KEY_SET_VALUE, key.Out());
    if (rc == ERROR_SUCCESS) rc = RegDeleteValueW(key, valueName.c_str());
    return rc == ERROR_SUCCESS ? kOk : Failed(platform::N(name.Full()) + " value \"" + argv[3] + "\"", rc);
}

int CmdImport(int argc, char** argv)
{
    if (argc != 3) return Usage("import takes FILE.reg");
    const std::string file = argv[2];
    // Binary mode keeps the bytes as they are; the parser does its own decoding and line
    // splitting.
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::cerr << "regtool: " << file << ": cannot be read\n";
        return kFailed;
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        std::cerr << "regtool: " << file << ": cannot be read\n";
        return kFailed;
    }
    std::vector<RegEntry> entries;
    RegFileError error;
    // The whole file is parsed before the first registry call, so a syntax error on the last line
    // still changes nothing.
    if (!ParseRegFile(bytes, entries, error)) {
        std::cerr << file << ":" << error.line << ": " << error.what << "\n";
        return kFailed;
    }
    std::size_t failed = 0;
    if (const LSTATUS rc = Import(entries, failed); rc != ERROR_SUCCESS) {
        // An index inside the list names the refused entry and its line in the file; an index
        // equal to the size means that the import failed as a whole, and no line can be given.
        if (failed < entries.size()) {
            std::cerr << file << ":" << entries[failed].line << ": the registry refused this entry: " << ErrorText(rc)
                      << "; nothing was imported\n";
        } else {
            std::cerr << file << ": the import failed: " << ErrorText(rc) << "; nothing was imported\n";
        }
        return kFailed;
    }
    return kOk;
}

int CmdExport(int argc, char** argv)
{
    KeyName name;
    if (argc != 4) return Usage("export takes KEY and FILE.reg");
    if (!KeyArg(argv[2], name)) return Usage(std::string("bad key \"") + argv[2] + "\"");
    RegFileWriter writer;
    std::string what;
    // The whole export is built in memory before any file is opened, so a registry error leaves an
    // existing target as it was.
    if (const LSTATUS rc = Export(name, writer, what); rc != ERROR_SUCCESS) return Failed(what, rc);
    // Written beside the target and renamed over it, so a failed export leaves no half file.
    const std::string file = argv[3];
    const std::string partial = file + ".partial";
    const std::string bytes = writer.Bytes();
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Closed before the check because buffered data may reach the disk only now; a full disk
        // would otherwise go unnoticed.
        out.close();
        if (!out) {
            std::error_code ec;
            // The error_code form does not throw, so a failed clean-up cannot hide the message
            // about the write itself.
            std::filesystem::remove(partial, ec);
            std::cerr << "regtool: " << file << ": cannot be written\n";
            return kFailed;
        }
    }
    std::error_code ec;
    // The partial file lies in the same directory, so this replaces the target by a rename within
    // one file system and not by a copy.
    std::filesystem::rename(partial, file, ec);
    if (ec) {
        std::filesystem::remove(partial, ec);
        std::cerr << "regtool: " << file << ": cannot be written\n";
        return kFailed;
    }
    return kOk;
}

}  // namespace

// Passes the arguments on unshifted, so in the commands argv[2] is the first operand and an argc
// of 3 means exactly one operand.
int Run(int argc, char** argv)
{
    if (argc < 2) return Usage("no command");
    const std::string command = argv[1];
    if (command == "query") return CmdQuery(argc, argv);
    if (command == "set") return CmdSet(argc, argv);
    if (command == "delete") return CmdDelete(argc, argv);
    if (command == "import") return CmdImport(argc, argv);
    if (command == "export") return CmdExport(argc, argv);
    if (command == "where" && argc == 2) {
        // The directory the service and this tool share, by the one rule of platform::StateDirectory.
        std::cout << platform::StateDirectory() << "\n";
        return kOk;
    }
    if (command == "-h" || command == "--help" || command == "help") {
        // Help that was asked for goes to standard output with status 0, unlike the same text
        // after a mistake, which goes to the error stream with status 2.
        std::cout << kUsageText;
        return kOk;
    }
    return Usage("unknown command \"" + command + "\"");
}

int main(int argc, char** argv)
{
    // The status is kept while notices are printed: they can only be collected after the command
    // has used the registry, and they do not change the result.
    const int status = Run(argc, argv);
    // The registry file was made private when it was opened; whoever runs the tool hears of it.
    for (const std::string& notice : platform::TakeStateNotices()) std::cerr << "regtool: " << notice << "\n";
    return status;
}
