// The driver feature database as the resource library "QVPrintTicket.dll" carries it: found with the
// module finder, its data version checked, its database resource deciphered and uncompressed into
// wide XML text. The tools that write such a database (CreateDBFile) and read one back into XML
// (CreateXMLFile) use the same format; tools/ptdb runs them.
//
// Resources of type "XML":
//   "XML_VERSION"  4 bytes: the data version (u32 LE); read only when its high 16 bits are 0 or 1.
//   "XML_DATA"     u32 LE flags, then the payload. Flag 1: compressed (u32 LE uncompressed length,
//                  then a zlib stream, perhaps followed by zero padding); flag 2 or 4: enciphered in
//                  8-byte XTEA blocks as a whole before decompression (4 picks the word-wise routine,
//                  which gives the same result here). The result is UTF-8, or UTF-16LE behind a
//                  byte-order mark; zero bytes at its end are not part of it.
//   "XML_SUMMARY"  a text for people; never read.
//
// Every failure inside is raised and caught by the public operation that met it, so callers see only
// false or an empty text.
#pragma once

#include <memory>
#include <vector>

#include "classlib/String.h"
#include "platform/WinTypes.h"

constexpr DWORD PTDB_COMPRESSED = 0x1;
constexpr DWORD PTDB_ENCRYPTED = 0x2;
constexpr DWORD PTDB_ENCRYPTED_WORDWISE = 0x4;

class CPTStorage {
public:
    // The library's name, as the module finder looks for it.
    static constexpr const char16_t* kLibraryName = u"QVPrintTicket.dll";

    CPTStorage() = default;
    CPTStorage(const CPTStorage&) = delete;
    CPTStorage& operator=(const CPTStorage&) = delete;
    ~CPTStorage();

    bool FindAndLoadDLL();
    // `version` is 0xFFFFFFFF unless it was read.
    bool GetDLLVersion(DWORD& version);
    // The database text; empty on any failure.
    void GetXMLFromDLL(CString& xml);
    bool GetDLLFileVersion(DWORD& mostSignificant, DWORD& leastSignificant);

    // Deciphers and uncompresses as the flags say. On success `outData` holds the converted bytes
    // (`outSize` of them, zero bytes at the end left out), or is null when nothing was converted: the
    // caller then uses its input, of which `outSize` counts the bytes before the trailing zeros.
    bool ConvertDataToXML(DWORD flags, DWORD size, const BYTE* data, std::unique_ptr<BYTE[]>& outData, DWORD& outSize);
    // `size` must be a multiple of 8. `wordwise` picks the routine that reads native 32-bit words.
    bool Decrypt(DWORD size, const BYTE* source, BYTE* destination, bool wordwise);
    bool Encrypt(DWORD size, const BYTE* source, BYTE* destination, bool wordwise);

    // The database tools: an XML file into a database file in the XML_DATA layout, and back.
    bool CreateDBFile(const CString& xmlPath, const CString& dbPath, DWORD flags);
    bool CreateXMLFile(const CString& dbPath, const CString& xmlPath);

    // Full path of the loaded library; empty until loaded or when it could not be read.
    CString m_strDLLPath;

private:
    void LoadOrThrow();
    void ReadVersionOrThrow(DWORD& version);
    void ConvertOrThrow(DWORD flags, DWORD size, const BYTE* data, std::unique_ptr<BYTE[]>& outData, DWORD& outSize);
    static std::vector<BYTE> ReadDataFromFile(const CString& path);
    static std::vector<BYTE> CompressData(const std::vector<BYTE>& data);
    std::vector<BYTE> EncryptData(const std::vector<BYTE>& data, DWORD flags);
    static void WriteDataToFile(const CString& path, DWORD flags, const std::vector<BYTE>& data);

    HMODULE m_hModule = nullptr;
};

// Bytes of a document into wide text: UTF-16LE behind FF FE (big-endian behind FE FF), else UTF-8; the
// text ends at its first NUL. False for null bytes, for a text behind a byte-order mark, or when the
// UTF-8 does not convert.
bool ConvertDataToCString(const BYTE* bytes, DWORD count, CString& text);
