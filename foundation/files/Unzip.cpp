#include "foundation/files/Unzip.h"

#include <unzip.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <system_error>

#include "foundation/common/LittleEndian.h"

namespace {

constexpr std::size_t kNameBuffer = 256;
constexpr unsigned kCopyBuffer = 8192;

struct ArchiveCloser {
    void operator()(void* archive) const { unzClose(archive); }
};
using Archive = std::unique_ptr<void, ArchiveCloser>;

// The archive library cannot open an archive whose end record stands at its very start, which is
// what an archive without entries is: the record (22 bytes, signature PK 05 06) with a count of 0 and
// its comment, nothing else.
bool IsEmptyArchive(const char* archivePath)
{
    constexpr std::size_t kEndRecord = 22;
    std::error_code error;
    const auto size = std::filesystem::file_size(archivePath, error);
    if (error || size < kEndRecord || size > kEndRecord + 0xFFFF) return false;
    std::ifstream in(archivePath, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() != size) return false;
    auto u16 = [&](std::size_t at) {
        return unsigned{Orvalis::System::Types::LoadLe16(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at)};
    };
    const bool signature = bytes.compare(0, 4, "PK\x05\x06") == 0;
    const bool noEntries = u16(8) == 0 && u16(10) == 0;
    return signature && noEntries && kEndRecord + u16(20) == size;
}

// Creates the directories above the output file, one level after the other.
void CreateOutputDirectories(const std::string& outputPath)
{
    const std::size_t last = outputPath.find_last_of('/');
    if (last == std::string::npos || last == 0) return;
    std::size_t at = 0;
    while (true) {
        at = outputPath.find('/', at + 1);
        if (at == std::string::npos || at > last) break;
        std::error_code ignored;
        std::filesystem::create_directory(outputPath.substr(0, at), ignored);
    }
}

// Copies the current entry to the output; the archive's error code (UNZ_OK when all went well).
int ExtractCurrentEntry(unzFile archive, const char* outputPath, unsigned long long& budget)
{
    unz_file_info64 info{};
    char name[kNameBuffer] = {};
    // One byte is kept back: the library does not terminate a name that fills the buffer.
    int result = unzGetCurrentFileInfo64(archive, &info, name, kNameBuffer - 1, nullptr, 0, nullptr, 0);
    if (result != UNZ_OK) return result;

    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kCopyBuffer]);
    if (!buffer) return UNZ_INTERNALERROR;

    const char* separator = std::strrchr(name, '/');
    const char* backslash = std::strrchr(name, '\\');
    if (backslash != nullptr && (separator == nullptr || backslash > separator)) separator = backslash;
    const char* fileNamePart = separator != nullptr ? separator + 1 : name;
    // A directory entry: there is nothing to write.
    if (*fileNamePart == 0) return UNZ_OK;

    result = unzOpenCurrentFile(archive);
    if (result != UNZ_OK) return result;

    std::FILE* out = std::fopen(outputPath, "wb");
    if (out == nullptr && separator != nullptr) {
        CreateOutputDirectories(outputPath);
        out = std::fopen(outputPath, "wb");
    }
    if (out == nullptr) {
        // Nothing can be written: that is a failure, not an empty success.
        result = UNZ_ERRNO;
    } else {
        unsigned long long total = 0;
        while (true) {
            const int read = unzReadCurrentFile(archive, buffer.get(), kCopyBuffer);
            if (read < 0) {
                result = read;
                break;
            }
            if (read == 0) break;
            if (static_cast<unsigned long long>(read) > budget) {
                // More than the caller lets an archive unpack to.
                result = UNZ_BADZIPFILE;
                break;
            }
            budget -= static_cast<unsigned long long>(read);
            total += static_cast<unsigned long long>(read);
            if (std::fwrite(buffer.get(), 1, static_cast<std::size_t>(read), out) != static_cast<std::size_t>(read)) {
                result = UNZ_ERRNO;
                break;
            }
        }
        // A damaged entry may inflate to fewer bytes than it declares, and the library checks its
        // checksum only when all of them came: an entry that ends early is damaged, not complete.
        if (result == UNZ_OK && total != info.uncompressed_size) result = UNZ_BADZIPFILE;
        // Buffered bytes that cannot be written at the close are lost bytes as well.
        if (std::fclose(out) != 0 && result == UNZ_OK) result = UNZ_ERRNO;
    }
    // Reports a checksum mismatch of a fully read entry; an earlier error stays the result.
    const int closed = unzCloseCurrentFile(archive);
    if (result == UNZ_OK) result = closed;
    return result;
}

}  // namespace

int ExtractZipToFile(const char* outputPath, const char* archivePath, unsigned long long maxOutputBytes)
{
    if (outputPath == nullptr || archivePath == nullptr) return 0;
    Archive archive(unzOpen64(archivePath));
    if (!archive) return IsEmptyArchive(archivePath) ? 1 : 0;
    unz_global_info64 global{};
    if (unzGetGlobalInfo64(archive.get(), &global) != UNZ_OK) return 0;
    for (ZPOS64_T entry = 0; entry < global.number_entry; ++entry) {
        if (ExtractCurrentEntry(archive.get(), outputPath, maxOutputBytes) != UNZ_OK) return 0;
        if (entry + 1 < global.number_entry && unzGoToNextFile(archive.get()) != UNZ_OK) return 0;
    }
    return 1;
}
