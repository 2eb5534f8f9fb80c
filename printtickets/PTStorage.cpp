/*
 * Reads the print ticket database out of a resource library, and converts between XML files and
 * database files. A stored database is a little-endian flags word followed by the payload, and the
 * flags say whether that payload is encrypted, compressed or both. Loading goes from finding the
 * module, through the version check, to decryption, decompression and the conversion to a string;
 * building a file runs the same steps the other way round. The module handle and its path are the
 * shared state, filled by the first successful load and reused afterwards. Inner steps report
 * failure by throwing, and the outer methods turn that into a trace and a false or empty result.
 */
#include "printtickets/PTStorage.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "classlib/Exceptions.h"
#include "classlib/File.h"
#include "foundation/log/DebugLog.h"
#include "foundation/system/ModuleFinder.h"
#include "foundation/common/LittleEndian.h"
#include "platform/Module.h"
#include "platform/Resources.h"
#include "platform/Text.h"

using Orvalis::System::Types::LoadLe32;
using Orvalis::System::Types::StoreLe32;

namespace {

// A failure inside the storage, carrying the text the operation fails with; always caught inside.
struct StorageFailure {
    // Not owned. The calls to Fail pass string literals, which outlive the throw.
    const char* text;
};

// Writes no trace itself. Either the caller traces the details first, or the catching method
// traces the text; a new call needs one of the two, because some handlers for StorageFailure are
// empty.
[[noreturn]] void Fail(const char* text) { throw StorageFailure{text}; }

// The version reported while none has been read. Its high word, 0xFFFF, would also fail the
// version check in GetXMLFromDLL.
constexpr DWORD kNoVersion = 0xFFFFFFFF;
constexpr DWORD kPathChars = 260;
constexpr DWORD kXteaDelta = 0x9E3779B9;
// Both ciphers must run the same number of cycles, as DecipherBlock computes its starting sum from
// this count.
constexpr int kXteaCycles = 32;
// zlib cannot expand data by more than about 1032 to 1, so a database that claims more than that of its
// compressed bytes is corrupt; and none is allowed to take more than this in memory.
constexpr DWORD kMaxExpansion = 1032;
// 256 MiB. It is checked before the buffer is allocated, so a corrupt length word cannot cause a
// huge allocation.
constexpr DWORD kMaxUncompressedBytes = 256u << 20;
// How much of a text that does not convert goes into the trace.
constexpr DWORD kTracedInputBytes = 256;

// The database key. It is made when needed rather than stored as one constant, so the four words do not
// stand together in the program's data.
void BuildKey(DWORD key[4])
{
    // The seed and the steps below are fixed, so encryption and decryption get the same four words
    // on each call. Changing any of these constants makes databases that are already encrypted
    // unreadable.
    DWORD seed = 0x6F72766C;
    for (int i = 0; i < 4; ++i) {
        seed = seed * 1103515245u + 12345u;
        key[i] = seed ^ 0xA5C3E1F7u;
    }
}

// Undoes EncipherBlock step by step in reverse: v1 before v0, and the sum counting down. Unsigned
// arithmetic wraps modulo 2^32, which makes each subtraction the exact inverse of the matching
// addition.
void DecipherBlock(DWORD& v0, DWORD& v1, const DWORD key[4])
{
    // The value the sum has after the last enciphering cycle: 0x9E3779B9 * 32 wraps to 0xC6EF3720.
    DWORD sum = kXteaDelta * kXteaCycles;
    for (int i = 0; i < kXteaCycles; ++i) {
        v1 -= (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + key[(sum >> 11) & 3]);
        sum -= kXteaDelta;
        v0 -= (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + key[sum & 3]);
    }
}

// XTEA on one 64-bit block, changed in place. Within a cycle the sum is raised between the two
// halves, so v0 and v1 are mixed with different sums and usually different key words;
// DecipherBlock depends on exactly this order.
void EncipherBlock(DWORD& v0, DWORD& v1, const DWORD key[4])
{
    DWORD sum = 0;
    for (int i = 0; i < kXteaCycles; ++i) {
        v0 += (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + key[sum & 3]);
        sum += kXteaDelta;
        v1 += (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + key[(sum >> 11) & 3]);
    }
}

// Runs `block` over every 8-byte block: word-wise (two native words) or byte-wise (two little-endian
// halves). Source and destination may be the same.
template <typename Block>
void ForEachBlock(DWORD size, const BYTE* source, BYTE* destination, bool wordwise, Block block)
{
    // The key is built once per call and lives on the stack just for the duration of the loop.
    DWORD key[4];
    BuildKey(key);
    // The size must be a multiple of 8, which Encrypt and Decrypt check first; otherwise the last
    // block would reach past the end of both buffers.
    for (DWORD at = 0; at < size; at += 8) {
        // The block is worked on in a local copy, which is why source and destination may be the
        // same buffer, as they are in EncryptData.
        DWORD v[2];
        if (wordwise) {
            // Copied rather than read through a DWORD pointer, since the source need not be
            // aligned. On a little-endian machine this gives the same two words as the byte-wise
            // way.
            std::memcpy(v, source + at, sizeof v);
        } else {
            v[0] = LoadLe32(source + at);
            v[1] = LoadLe32(source + at + 4);
        }
        block(v[0], v[1], key);
        if (wordwise) {
            std::memcpy(destination + at, v, sizeof v);
        } else {
            StoreLe32(destination + at, v[0]);
            StoreLe32(destination + at + 4, v[1]);
        }
    }
}

// Returns null when memory runs out instead of throwing, so callers can trace their own message. A
// size of 0 still allocates one byte, so that null means failure and nothing else.
std::unique_ptr<BYTE[]> ZeroFilled(std::size_t size)
{
    std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[size == 0 ? 1 : size]);
    if (buffer) std::memset(buffer.get(), 0, size == 0 ? 1 : size);
    return buffer;
}

std::string CauseOf(const CException& e) { return e.what(); }

}  // namespace

CPTStorage::~CPTStorage()
{
    if (m_hModule != nullptr && !FreeLibrary(m_hModule)) {
        QV_TRACE(1, "CPTStorage::~CPTStorage", "Could not free DLL '%s'. Error: %d", kLibraryName, GetLastError());
    }
}

// Fills m_hModule and m_strDLLPath, or throws when the library cannot be loaded. The module finder
// receives both by reference, and the path it delivers is not used; the path is asked from the
// loaded module below.
void CPTStorage::LoadOrThrow()
{
    CString path;
    CModuleFinder(kLibraryName).FindModule(m_hModule, path, GetModuleHandleW(nullptr));
    if (m_hModule == nullptr) {
        QV_TRACE(1, "CPTStorage::FindAndLoadDLL", "could not load '%s'. Error %d", kLibraryName, GetLastError());
        Fail("Could not load DLL");
    }
    char16_t buffer[kPathChars] = {};
    const DWORD length = GetModuleFileNameW(m_hModule, buffer, kPathChars);
    // GetModuleFileNameW returns the buffer size when the path was cut off, so a length of 260 is
    // a failure too; the longest path accepted has 259 characters.
    if (length == 0 || length >= kPathChars) {
        QV_TRACE(1, "CPTStorage::FindAndLoadDLL", "could not get path of '%s'. Error %d", kLibraryName, GetLastError());
        m_strDLLPath.Empty();
        // Not a failure of the load: the resources are read through the handle, and the path is
        // needed for GetDLLFileVersion.
        return;
    }
    m_strDLLPath = CString(buffer, static_cast<int>(length));
}

bool CPTStorage::FindAndLoadDLL()
{
    // A loaded library is kept, so repeated calls cost nothing. As long as the handle is null, the
    // next call searches again.
    if (m_hModule != nullptr) return true;
    try {
        LoadOrThrow();
        return true;
    } catch (const StorageFailure&) {
    } catch (const CFileException& e) {
        QV_TRACE(1, "CPTStorage::FindAndLoadDLL", "file exception: %s", CauseOf(e));
    } catch (const CException& e) {
        QV_TRACE(1, "CPTStorage::FindAndLoadDLL", "exception: %s", CauseOf(e));
    }
    return false;
}

// Reads the database's own version from the resource XML_VERSION. The output is written in the
// last step, so a failure leaves the caller's value alone.
void CPTStorage::ReadVersionOrThrow(DWORD& version)
{
    HRSRC found = FindResourceW(m_hModule, u"XML_VERSION", u"XML");
    if (found == nullptr) {
        QV_TRACE(1, "CPTStorage::GetDLLVersion", "Could not find version resource for DB. Error: %d", GetLastError());
        Fail("Could not find version resource for DB.");
    }
    HGLOBAL loaded = LoadResource(m_hModule, found);
    if (loaded == nullptr) {
        QV_TRACE(1, "CPTStorage::GetDLLVersion", "Could not load version resource for DB. Error: %d", GetLastError());
        Fail("Could not load version resource for DB.");
    }
    const auto* bytes = static_cast<const BYTE*>(LockResource(loaded));
    if (bytes == nullptr) {
        QV_TRACE(1, "CPTStorage::GetDLLVersion", "Could not lock version resource for DB. Error: %d", GetLastError());
        Fail("Could not lock version resource for DB.");
    }
    // SizeofResource returns 0 on failure, which the check for exactly four bytes rejects as well.
    const DWORD size = SizeofResource(m_hModule, found);
    if (size != 4) {
        QV_TRACE(1, "CPTStorage::GetDLLVersion", "version resource has wrong size: %d", size);
        Fail("version resource has wrong size.");
    }
    version = LoadLe32(bytes);
}

bool CPTStorage::GetDLLVersion(DWORD& version)
{
    // Set before anything can fail, so the caller finds kNoVersion whenever the result is false.
    version = kNoVersion;
    if (m_hModule == nullptr && !FindAndLoadDLL()) return false;
    try {
        ReadVersionOrThrow(version);
        return true;
    } catch (const StorageFailure&) {
    } catch (const CMemoryException& e) {
        QV_TRACE(1, "CPTStorage::GetDLLVersion", "memory exception: %s", CauseOf(e));
    } catch (const CFileException& e) {
        QV_TRACE(1, "CPTStorage::GetDLLVersion", "file exception: %s", CauseOf(e));
    } catch (const CException& e) {
        QV_TRACE(1, "CPTStorage::GetDLLVersion", "exception: %s", CauseOf(e));
    }
    return false;
}

// Reports failure through the text alone: it is emptied first and filled in the last step, so a
// caller has to test for an empty string.
void CPTStorage::GetXMLFromDLL(CString& xml)
{
    xml.Empty();
    if (!FindAndLoadDLL()) return;
    try {
        DWORD version = kNoVersion;
        if (!GetDLLVersion(version)) {
            QV_TRACE(1, "CPTStorage::GetXMLFromDLL", "Could not read version of DLL.");
            Fail("Could not read version of DLL.");
        }
        // Compares the high word alone, so changes in the low word stay compatible. 0x0001FFFF is
        // masked to 0x00010000 and accepted, while 0x00020000 is refused.
        if ((version & 0xFFFF0000) > 0x10000) {
            QV_TRACE(1, "CPTStorage::GetXMLFromDLL", "Version of DLL is higher than expected. DLL not used.");
            Fail("Version of DLL is higher than expected. DLL not used.");
        }
        HRSRC found = FindResourceW(m_hModule, u"XML_DATA", u"XML");
        if (found == nullptr) {
            QV_TRACE(1, "CPTStorage::GetXMLFromDLL", "Could not find resource for DB. Error: %d", GetLastError());
            Fail("Could not find resource for DB.");
        }
        HGLOBAL loaded = LoadResource(m_hModule, found);
        if (loaded == nullptr) {
            QV_TRACE(1, "CPTStorage::GetXMLFromDLL", "Could not load resource for DB. Error: %d", GetLastError());
            Fail("Could not load resource for DB.");
        }
        // Resource memory belongs to the module and stays valid while it is loaded, so nothing is
        // released here and the bytes can be used without a copy.
        const auto* bytes = static_cast<const BYTE*>(LockResource(loaded));
        if (bytes == nullptr) {
            QV_TRACE(1, "CPTStorage::GetXMLFromDLL", "Could not lock resource for DB. Error: %d", GetLastError());
            Fail("Could not lock resource for DB.");
        }
        const DWORD size = SizeofResource(m_hModule, found);
        // The flags word must be there before it is read.
        if (size < 4) {
            QV_TRACE(1, "CPTStorage::GetXMLFromDLL", "Resource for DB is too small: %d bytes", size);
            Fail("Resource for DB is too small.");
        }
        std::unique_ptr<BYTE[]> converted;
        DWORD convertedSize = 0;
        // The first four bytes are the flags and the payload starts behind them. ConvertDataToXML
        // has already traced the reason when it fails, so the text is simply left empty.
        if (!ConvertDataToXML(LoadLe32(bytes), size - 4, bytes + 4, converted, convertedSize)) return;
        // Null means that neither decryption nor decompression was asked for, and the resource
        // bytes are the text themselves.
        if (converted) {
            ConvertDataToCString(converted.get(), convertedSize, xml);
        } else {
            ConvertDataToCString(bytes + 4, size - 4, xml);
        }
        QV_TRACE(4, "CPTStorage::GetXMLFromDLL", "Print ticket XML loaded from DLL.");
    } catch (const StorageFailure&) {
        xml.Empty();
    } catch (const CMemoryException& e) {
        QV_TRACE(1, "CPTStorage::GetXMLFromDLL",
                 "Out of memory when trying to load PrintTicket.DLL. Error cause: <%s>", CauseOf(e));
    } catch (const std::bad_alloc& e) {
        QV_TRACE(1, "CPTStorage::GetXMLFromDLL",
                 "Out of memory when trying to load PrintTicket.DLL. Error cause: <%s>", e.what());
    } catch (const CFileException& e) {
        QV_TRACE(1, "CPTStorage::GetXMLFromDLL", "file exception: %s", CauseOf(e));
    } catch (const CException& e) {
        QV_TRACE(1, "CPTStorage::GetXMLFromDLL", "exception: %s", CauseOf(e));
    }
}

// Undoes the storage steps in the reverse order of CreateDBFile: decryption first, then
// decompression. `current` points to the data valid at that moment, either the caller's input or
// the buffer in `owned`. The input is not modified.
void CPTStorage::ConvertOrThrow(DWORD flags, DWORD size, const BYTE* data, std::unique_ptr<BYTE[]>& outData,
                                DWORD& outSize)
{
    outData.reset();
    outSize = size;
    const BYTE* current = data;
    DWORD currentSize = size;
    std::unique_ptr<BYTE[]> owned;

    // Either encryption flag starts decryption, and the word-wise flag alone selects the way. With
    // both set, the word-wise way is taken.
    if ((flags & (PTDB_ENCRYPTED | PTDB_ENCRYPTED_WORDWISE)) != 0) {
        auto buffer = ZeroFilled(size);
        if (!buffer) {
            QV_TRACE(1, "CPTStorage::ConvertDataToXML", "Out of memory when trying to decrypt PrintTicket.DLL");
            Fail("Out of memory for decryption of print ticket dll");
        }
        if (!Decrypt(size, current, buffer.get(), (flags & PTDB_ENCRYPTED_WORDWISE) != 0)) Fail("Decryption failed");
        owned = std::move(buffer);
        current = owned.get();
    }

    if ((flags & PTDB_COMPRESSED) != 0 && current != nullptr) {
        // The length word must be there before it is read.
        if (currentSize < 4) Fail("Input data error in uncompress");
        const DWORD expected = LoadLe32(current);
        // The most the compressed bytes could expand to, plus 64 bytes of slack for tiny inputs.
        // For 96 compressed bytes that is 96 * 1032 + 64 = 99136. The 64-bit type keeps the
        // product from overflowing.
        const unsigned long long possible = static_cast<unsigned long long>(currentSize - 4) * kMaxExpansion + 64;
        std::unique_ptr<BYTE[]> buffer;
        // When the claimed size is refused the buffer stays null, so it ends in the same failure
        // as a lack of memory.
        if (expected <= kMaxUncompressedBytes && expected <= possible) buffer = ZeroFilled(expected);
        if (!buffer) {
            QV_TRACE(1, "CPTStorage::ConvertDataToXML",
                     "Could not allocate memory for decompression of XML (%i bytes requested)", expected);
            Fail("Could not allocate memory to uncompress print ticket DLL");
        }
        // Holds the buffer's capacity going in and the number of bytes written coming out; the
        // latter becomes the current size.
        uLongf length = expected;
        const int rc = uncompress(buffer.get(), &length, current + 4, currentSize - 4);
        // The failing cases need no break, because Fail does not return.
        switch (rc) {
        case Z_OK: break;
        case Z_MEM_ERROR: Fail("Memory error in uncompress");
        case Z_BUF_ERROR: Fail("Buffer error in uncompress");
        case Z_DATA_ERROR: Fail("Input data error in uncompress");
        default: Fail("unexpected result code after uncompression");
        }
        QV_TRACE(4, "CPTStorage::ConvertDataToXML", "XML successfuly uncompressed");
        // Must follow the decompression: the assignment frees the decrypted buffer from which
        // uncompress was reading.
        owned = std::move(buffer);
        current = owned.get();
        currentSize = static_cast<DWORD>(length);
    }

    while (currentSize > 0 && current[currentSize - 1] == 0) --currentSize;
    outSize = currentSize;
    outData = std::move(owned);  // null when the input is still the data
}

// Lets no exception out; the last handler also catches std::bad_alloc. On success a null outData
// means that the caller's own data holds the result, outSize bytes long. On failure outSize has no
// meaning.
bool CPTStorage::ConvertDataToXML(DWORD flags, DWORD size, const BYTE* data, std::unique_ptr<BYTE[]>& outData,
                                  DWORD& outSize)
{
    try {
        ConvertOrThrow(flags, size, data, outData, outSize);
        return true;
    } catch (const StorageFailure& failure) {
        QV_TRACE(1, "CPTStorage::ConvertDataToXML", "%s", failure.text);
    } catch (const CMemoryException& e) {
        QV_TRACE(1, "CPTStorage::ConvertDataToXML",
                 "Out of memory when trying to convert data from PrintTicket.DLL. Error cause: <%s>", CauseOf(e));
    } catch (const CFileException& e) {
        QV_TRACE(1, "CPTStorage::ConvertDataToXML", "file exception: %s", CauseOf(e));
    } catch (const CException& e) {
        QV_TRACE(1, "CPTStorage::ConvertDataToXML", "exception: %s", CauseOf(e));
    } catch (...) {
        QV_TRACE(1, "CPTStorage::ConvertDataToXML",
                 "unknown exception occured (probably when uncompressing print ticket dll");
    }
    outData.reset();
    return false;
}

// The size must be a multiple of the 8-byte block; a size of 0 succeeds without touching either
// buffer. The destination must hold at least `size` bytes.
bool CPTStorage::Decrypt(DWORD size, const BYTE* source, BYTE* destination, bool wordwise)
{
    if (size % 8 != 0) {
        QV_TRACE(1, "CPTStorage::Decrypt", "data block to be decrypted needs to be aligned to 8 byte blocks!");
        return false;
    }
    if (size == 0) return true;
    ForEachBlock(size, source, destination, wordwise, DecipherBlock);
    return true;
}

// The counterpart of Decrypt, with the same rules for sizes and buffers. It does not pad;
// EncryptData does that beforehand.
bool CPTStorage::Encrypt(DWORD size, const BYTE* source, BYTE* destination, bool wordwise)
{
    if (size % 8 != 0) {
        QV_TRACE(1, "CPTStorage::Encrypt", "data block to be encrypted needs to be aligned to 8 byte blocks!");
        return false;
    }
    if (size == 0) return true;
    ForEachBlock(size, source, destination, wordwise, EncipherBlock);
    return true;
}

// The version from the library's file version information, which is separate from the XML_VERSION
// resource that decides whether the database is used. Both outputs stay untouched on failure.
bool CPTStorage::GetDLLFileVersion(DWORD& mostSignificant, DWORD& leastSignificant)
{
    if (!FindAndLoadDLL()) return false;
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(m_strDLLPath, &handle);
    if (size == 0) return false;
    auto block = ZeroFilled(size);
    if (!block) {
        QV_TRACE(1, "CPTStorage::GetDLLFileVersion", "Could not create versionInfo");
        return false;
    }
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    if (!GetFileVersionInfoW(m_strDLLPath, handle, size, block.get()) ||
        !VerQueryValueW(block.get(), u"\\", reinterpret_cast<LPVOID*>(&info), &length) || info == nullptr ||
        length < sizeof(VS_FIXEDFILEINFO)) {
        return false;
    }
    // `info` points into `block`, so the numbers are copied out before the block is released on
    // return.
    mostSignificant = info->dwFileVersionMS;
    leastSignificant = info->dwFileVersionLS;
    return true;
}

// ---- The database tools.

std::vector<BYTE> CPTStorage::ReadDataFromFile(const CString& path)
{
    CFile file(path, CFile::modeRead | CFile::shareDenyWrite);
    const ULONGLONG length = file.GetLength();
    // Keeps the length within the 32-bit count that Read takes below.
    if (length > 0xFFFFFFFE) Fail("input file too large");
    std::vector<BYTE> data;
    try {
        data.assign(static_cast<std::size_t>(length), 0);
    } catch (const std::bad_alloc&) {
        Fail("Out of memory in ReadDataFromFile");
    }
    if (file.Read(data.data(), static_cast<UINT>(length)) != length) Fail("not all data was read");
    return data;
}

// Produces the length word that ConvertOrThrow expects, holding the uncompressed size, followed by
// the zlib stream.
std::vector<BYTE> CPTStorage::CompressData(const std::vector<BYTE>& data)
{
    // Room for data that does not shrink: 0.1 percent and 13 bytes for zlib, and 4 for the length
    // word. For 500 bytes this is 517.5, so 518 bytes are allocated and 514 are left for the
    // stream.
    const double room = static_cast<double>(data.size()) * 1.001 + 13 + 4;
    if (room > 0xFFFFFFFF) Fail("input file too large to compress");
    std::vector<BYTE> out;
    try {
        out.assign(static_cast<std::size_t>(room) + 1, 0);
    } catch (const std::bad_alloc&) {
        Fail("Out of memory for compression of print ticket DLL");
    }
    StoreLe32(out.data(), static_cast<DWORD>(data.size()));
    uLongf length = static_cast<uLongf>(out.size() - 4);
    switch (compress(out.data() + 4, &length, data.data(), static_cast<uLong>(data.size()))) {
    case Z_OK: break;
    case Z_BUF_ERROR: Fail("Buffer error in compress");
    case Z_MEM_ERROR: Fail("Memory error in compress");
    default: Fail("unexpected result code from compression");
    }
    QV_TRACE(4, "CPTStorage::CompressData", "XML successfuly compressed");
    // `length` now holds the real size of the stream, so the unused room is cut off.
    out.resize(static_cast<std::size_t>(length) + 4);
    return out;
}

std::vector<BYTE> CPTStorage::EncryptData(const std::vector<BYTE>& data, DWORD flags)
{
    // Rounds up to whole cipher blocks: 13 bytes become 16, while 16 stay 16. The added bytes are
    // zeros, and the unpadded size is not stored.
    const unsigned long long padded = (static_cast<unsigned long long>(data.size()) + 7) / 8 * 8;
    if (padded > 0xFFFFFFFF) Fail("input file too large");
    std::vector<BYTE> out;
    try {
        out.assign(static_cast<std::size_t>(padded), 0);
    } catch (const std::bad_alloc&) {
        Fail("Out of memory for encryption of print ticket DLL");
    }
    std::copy(data.begin(), data.end(), out.begin());
    // Encrypts in place, which ForEachBlock permits.
    if (!Encrypt(static_cast<DWORD>(out.size()), out.data(), out.data(), (flags & PTDB_ENCRYPTED_WORDWISE) != 0)) {
        Fail("Encryption failed");
    }
    return out;
}

// Writes the layout that GetXMLFromDLL and CreateXMLFile read back. The flags stay unencrypted in
// front, since they are needed to know how to decode the rest. An existing file is replaced.
void CPTStorage::WriteDataToFile(const CString& path, DWORD flags, const std::vector<BYTE>& data)
{
    CFile file(path, CFile::modeCreate | CFile::modeWrite);
    BYTE head[4];
    StoreLe32(head, flags);
    file.Write(head, sizeof head);
    file.Write(data.data(), static_cast<UINT>(data.size()));
    file.Close();
}

// Compression comes before encryption, because encrypted data hardly compresses and ConvertOrThrow
// undoes the steps in the opposite order. The output file is opened last, so a failure in an
// earlier step leaves an existing one as it was.
bool CPTStorage::CreateDBFile(const CString& xmlPath, const CString& dbPath, DWORD flags)
{
    try {
        std::vector<BYTE> data = ReadDataFromFile(xmlPath);
        if ((flags & PTDB_COMPRESSED) != 0) data = CompressData(data);
        if ((flags & (PTDB_ENCRYPTED | PTDB_ENCRYPTED_WORDWISE)) != 0) data = EncryptData(data, flags);
        if (data.size() > 0xFFFFFFFE) Fail("Can't write all encrypted DB data to a CFile");
        WriteDataToFile(dbPath, flags, data);
        return true;
    } catch (const StorageFailure& failure) {
        QV_TRACE(1, "CPTStorage::CreateDBFile", "%s", failure.text);
    } catch (const CMemoryException& e) {
        QV_TRACE(1, "CPTStorage::CreateDBFile", "memory exception: %s", CauseOf(e));
    } catch (const CFileException& e) {
        QV_TRACE(1, "CPTStorage::CreateDBFile", "file exception: %s", CauseOf(e));
    } catch (const CException& e) {
        QV_TRACE(1, "CPTStorage::CreateDBFile", "exception: %s", CauseOf(e));
    }
    return false;
}

// Unpacks a database file without needing the resource library. The converted bytes are written as
// they are, with no change of text encoding.
bool CPTStorage::CreateXMLFile(const CString& dbPath, const CString& xmlPath)
{
    try {
        // Has to live until the file is written: without encryption and compression the output
        // comes straight from this buffer.
        const std::vector<BYTE> db = ReadDataFromFile(dbPath);
        if (db.size() < 4) Fail("conversion to XML did not work");
        std::unique_ptr<BYTE[]> converted;
        DWORD size = 0;
        if (!ConvertDataToXML(LoadLe32(db.data()), static_cast<DWORD>(db.size() - 4), db.data() + 4, converted, size)) {
            Fail("conversion to XML did not work");
        }
        if (size == 0xFFFFFFFF) Fail("The converted data is too big to save it in the file");
        CFile file;
        // Opened only after the conversion succeeded, so a database that cannot be decoded does
        // not destroy an existing output file.
        if (!file.Open(xmlPath, CFile::modeCreate | CFile::modeWrite)) Fail("The output file was not opened");
        file.Write(converted ? converted.get() : db.data() + 4, size);
        file.Close();
        return true;
    } catch (const StorageFailure& failure) {
        QV_TRACE(1, "CPTStorage::CreateXMLFile", "%s", failure.text);
    } catch (const CMemoryException& e) {
        QV_TRACE(1, "CPTStorage::CreateXMLFile", "memory exception: %s", CauseOf(e));
    } catch (const CFileException& e) {
        QV_TRACE(1, "CPTStorage::CreateXMLFile", "file exception: %s", CauseOf(e));
    } catch (const CException& e) {
        QV_TRACE(1, "CPTStorage::CreateXMLFile", "exception: %s", CauseOf(e));
    }
    return false;
}

// Takes the bytes as UTF-16 when they begin with a byte order mark, in either order, and as UTF-8
// otherwise. In both cases the text ends at the first null character.
bool ConvertDataToCString(const BYTE* bytes, DWORD count, CString& text)
{
    text.Empty();
    if (bytes == nullptr) return false;
    if (count >= 2 && ((bytes[0] == 0xFF && bytes[1] == 0xFE) || (bytes[0] == 0xFE && bytes[1] == 0xFF))) {
        QV_TRACE(4, "ConvertDataToCString", "data encoded in utf-16 detected!");
        // The mark tells the byte order; a last odd byte is no character.
        const bool bigEndian = bytes[0] == 0xFE;
        std::u16string wide;
        // Starts behind the mark and needs two bytes for each character. With 5 bytes, the pair at
        // 2 is read and the single byte at 4 is left out.
        for (DWORD at = 2; at + 1 < count; at += 2) {
            const char16_t c = bigEndian ? static_cast<char16_t>(bytes[at] << 8 | bytes[at + 1])
                                         : static_cast<char16_t>(bytes[at] | bytes[at + 1] << 8);
            if (c == 0) break;
            wide.push_back(c);
        }
        text = CString(std::move(wide));
        return false;
    }
    // A copy for the failure traces, limited to 256 bytes so that a large database does not flood
    // the log.
    const std::string traced(reinterpret_cast<const char*>(bytes), std::min(count, kTracedInputBytes));
    // MultiByteToWideChar takes its length as a signed int.
    if (count > static_cast<DWORD>(INT_MAX)) return false;
    const auto* narrow = reinterpret_cast<const char*>(bytes);
    // The first call just measures, and the second one fills a string of that size. An empty input
    // yields 0 here and ends as a failure, with the text empty.
    const int needed = MultiByteToWideChar(CP_UTF8, 0, narrow, static_cast<int>(count), nullptr, 0);
    if (needed <= 0) {
        QV_TRACE(1, "ConvertDataToCString", "MultiByteToWideChar1 failed with %d. Input string: %S", GetLastError(), traced);
        return false;
    }
    std::u16string wide(static_cast<std::size_t>(needed), u'\0');
    if (MultiByteToWideChar(CP_UTF8, 0, narrow, static_cast<int>(count), wide.data(), needed) <= 0) {
        QV_TRACE(1, "ConvertDataToCString", "MultiByteToWideChar2 failed with %d. Input string: %S", GetLastError(), traced);
        return false;
    }
    // With an explicit length, null characters are converted like the others, so the text has to
    // be cut at the first one here.
    const std::size_t nul = wide.find(u'\0');
    if (nul != std::u16string::npos) wide.resize(nul);
    text = CString(std::move(wide));
    return true;
}
