/*
 * Collects log text in memory or appends it to a file shared between processes. A file write runs
 * between BeginWrite, which takes the mutex and then opens the file, and EndWrite, which closes
 * the file and then releases the mutex. With m_keepOpen set, Open makes an extra BeginWrite whose
 * ownership lasts until the destructor, and the writes in between reuse the open file.
 */
#include "vcclient/LogStream.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "platform/Error.h"
#include "platform/File.h"

namespace Orvalis::Logging {
namespace {

constexpr const char16_t* kDefaultMutexName = u"LogFileSync";

}  // namespace

bool CLogStreamMem::Write(const char16_t* text, DWORD count)
{
    if (text == nullptr || count == 0) return false;
    const DWORD length = m_buffer.GetLength();
    // Summed in 64 bits: 0xFFFFFFF0 + 0x20 + 1 would wrap to 0x11 in a DWORD and pass for a small
    // request.
    if (static_cast<std::uint64_t>(length) + count + 1 > std::numeric_limits<DWORD>::max()) return false;
    const DWORD needed = length + count + 1;
    if (needed > m_buffer.GetSize() && !m_buffer.Resize(needed, true)) return false;
    std::copy(text, text + count, m_buffer.GetData() + length);
    return true;
}

void CLogStreamMem::Clear() { m_buffer.Resize(0, true); }

CLogStreamFile::~CLogStreamFile() { EndWrite(); }

bool CLogStreamFile::Open(const char16_t* path, const char16_t* mutexName, bool keepOpen)
{
    if (path == nullptr || path[0] == 0) return false;
    if (!m_path.Assign(path)) return false;
    m_keepOpen = false;
    m_file.Reset();
    HANDLE const mutex = CreateMutexW(nullptr, FALSE, mutexName != nullptr ? mutexName : kDefaultMutexName);
    m_mutex.Reset(mutex);
    if (!m_mutex.IsValid()) return false;
    if (!keepOpen) return true;
    m_keepOpen = true;
    if (BeginWrite()) return true;
    m_keepOpen = false;
    m_path.Free();
    m_mutex.Reset();
    return false;
}

bool CLogStreamFile::BeginWrite()
{
    if (!m_mutex.IsValid()) return false;
    const DWORD waited = WaitForSingleObject(m_mutex.Get(), INFINITE);
    // An abandoned mutex still passes to this thread: its last owner ended without releasing it,
    // and the log must go on.
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) return false;
    if (m_keepOpen && m_file.IsValid()) return true;
    HANDLE const file =
        CreateFileW(m_path.GetString(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE || file == nullptr) {
        // Without this release, the other writers would wait for as long as this thread lives.
        ReleaseMutex(m_mutex.Get());
        return false;
    }
    m_file.Reset(file);
    LARGE_INTEGER end{};
    LARGE_INTEGER zero{};
    // Moving to the end makes the write an append, and the position found there tells a new file:
    // only at 0 is the byte-order mark written.
    if (SetFilePointerEx(m_file.Get(), zero, &end, FILE_END) && end.QuadPart == 0) {
        static const BYTE kByteOrderMark[2] = {0xFF, 0xFE};
        DWORD written = 0;
        WriteFile(m_file.Get(), kByteOrderMark, sizeof(kByteOrderMark), &written, nullptr);
    }
    return true;
}

void CLogStreamFile::EndWrite()
{
    if (!m_mutex.IsValid()) return;
    // The file closes before the mutex is released, because its share mode refuses a second writer
    // and the next owner opens it at once.
    if (!m_keepOpen) m_file.Reset();
    ReleaseMutex(m_mutex.Get());
}

bool CLogStreamFile::Write(const char16_t* text, DWORD count)
{
    if (text == nullptr || count == 0) return false;
    // Two bytes per element must fit a DWORD, so 0x7FFFFFFF elements is the most accepted.
    if (static_cast<std::uint64_t>(count) * 2 > std::numeric_limits<DWORD>::max()) return false;
    if (!BeginWrite()) return false;
    // UTF-16LE byte by byte, whatever the machine's own order.
    std::vector<BYTE> bytes;
    bytes.reserve(static_cast<std::size_t>(count) * 2);
    for (DWORD i = 0; i < count; ++i) {
        // Low byte first: 0x20AC becomes 0xAC, 0x20.
        bytes.push_back(static_cast<BYTE>(text[i] & 0xFF));
        bytes.push_back(static_cast<BYTE>(text[i] >> 8));
    }
    DWORD written = 0;
    const BOOL ok = WriteFile(m_file.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    EndWrite();
    return ok != FALSE && written == bytes.size();
}

}  // namespace Orvalis::Logging
