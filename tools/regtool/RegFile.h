// The registry editor's text form (".reg" files) and the key names the registry tool takes: reading
// a whole file into entries before anything is applied, and writing keys and values back in the same
// form. Nothing here touches the registry (RegTransfer.h does).
//
// Read: the header "Windows Registry Editor Version 5.00" or "REGEDIT4"; UTF-8 with or without a
// byte-order mark, or UTF-16 with one. "[KEY]" opens a key (creating it), "[-KEY]" deletes its tree;
// below a key, "name"=... or @=... (the default value) with the data "string" (\\ and \" escaped),
// dword:1f, hex:.. (REG_BINARY), hex(N):.. (type N, hexadecimal), or - to delete the value. Hex data
// may continue on the next line after a trailing backslash. Lines starting with ';' are comments. In a
// REGEDIT4 file the text types given as hex (1, 2, 7) hold narrow text in the local code page.
// Written: UTF-16LE with a byte-order mark and CR LF; a well-formed REG_SZ as a string, a 4-byte
// REG_DWORD as dword:, everything else as hex(N): wrapped below 80 columns.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/Registry.h"

namespace regtool {

struct KeyName {
    HKEY root = nullptr;
    std::u16string rootName;  // the long form: HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, ...
    std::u16string path;      // below the root, empty for the root itself
    std::u16string Full() const { return path.empty() ? rootName : rootName + u"\\" + path; }
};

// "HKLM\SOFTWARE\X" or "HKEY_LOCAL_MACHINE\SOFTWARE\X" (also HKCU, HKU, HKCR and their long forms,
// any case). False for an unknown root or a path with empty components or a leading backslash.
bool ParseKeyName(std::u16string_view text, KeyName& key);

struct RegEntry {
    enum class Kind { CreateKey, DeleteKey, SetValue, DeleteValue };
    Kind kind = Kind::CreateKey;
    KeyName key;
    std::u16string name;  // of a value; empty for the default value
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
    int line = 0;  // where it stands in the file
};

struct RegFileError {
    int line = 0;
    std::string what;
};

// Reads the whole file; on the first malformed line false, with its number and what is wrong.
bool ParseRegFile(std::string_view bytes, std::vector<RegEntry>& entries, RegFileError& error);

class RegFileWriter {
public:
    RegFileWriter();
    // False when the name holds a line break, which the form cannot carry.
    bool Key(const std::u16string& fullName);
    bool Value(const std::u16string& name, DWORD type, const std::vector<BYTE>& data);
    // Ends the current key's section.
    void EndKey();
    // The file's bytes: UTF-16LE with its byte-order mark.
    std::string Bytes() const;

private:
    void Line(const std::u16string& text);
    std::u16string m_text;
};

}  // namespace regtool
