#include "foundation/log/DebugLog.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "foundation/common/WinHandle.h"
#include "foundation/registry/QvRegKey.h"
#include "platform/EventLog.h"
#include "platform/File.h"
#include "platform/Registry.h"
#include "platform/Resources.h"
#include "platform/Sync.h"
#include "platform/System.h"
#include "platform/Text.h"

namespace {

constexpr DWORD kBufferStep = 1024;
constexpr DWORD kBufferLimit = 51200;  // bytes: 25600 UTF-16 code units
constexpr UINT kEventSourceString = 42;
constexpr char16_t kEventSourceDefault[] = u"Orvalis Client Windows";

const char* TagOf(DWORD level)
{
    switch (level) {
    case 1: return "_ERR_";
    case 2: return "_WRN_";
    case 4: return "_INF_";
    case 8: return "_TRC_";
    default: return "_N/A_";
    }
}

// Call sites pass "..\<file>:<line> [...] "; a location from elsewhere is shown from its last
// directory on.
const char16_t* ShortLocation(const char16_t* location)
{
    if (location[0] == u'.' && location[1] == u'.' && location[2] == u'\\') return location + 3;
    const char16_t* rest = location;
    for (const char16_t* p = location; *p != 0; ++p) {
        if (*p == u'\\') rest = p + 1;
    }
    return rest;
}

// At most `room` code units of `text`, one fewer when the last one would be the first half of a pair.
std::size_t CutLength(const std::u16string& text, std::size_t room)
{
    if (text.size() <= room) return text.size();
    std::size_t n = room;
    if (n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
    return n;
}

// The smallest size in bytes, from `size` upwards in 1024-byte steps up to the limit, whose room in
// code units less `reserve` holds `length` code units and a terminator; the limit when none does.
DWORD SizeFor(DWORD size, std::size_t length, DWORD reserve)
{
    while ((length + 1 + reserve) * 2 > size && size + kBufferStep <= kBufferLimit) size += kBufferStep;
    return size;
}

// The file is UTF-16LE whatever the host's byte order.
void AppendUnits(std::string& bytes, const char16_t* text, std::size_t count)
{
    const std::size_t at = bytes.size();
    bytes.resize(at + count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[at + 2 * i] = static_cast<char>(text[i] & 0xFF);
        bytes[at + 2 * i + 1] = static_cast<char>(text[i] >> 8);
    }
}

void AppendAscii(std::string& bytes, const char* text)
{
    for (; *text != 0; ++text) {
        bytes.push_back(*text);
        bytes.push_back('\0');
    }
}

// `value` in decimal with at least `width` digits, zeros in front (printf's "%0<width>u"), then `after`.
void AppendDecimal(std::string& bytes, unsigned long value, int width, const char* after)
{
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (int i = count; i < width; ++i) AppendAscii(bytes, "0");
    while (count > 0) {
        const char digit[2] = {digits[--count], 0};
        AppendAscii(bytes, digit);
    }
    AppendAscii(bytes, after);
}

void WriteBytes(HANDLE file, const std::string& bytes)
{
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);  // errors ignored
}

}  // namespace

CDebugLog& CDebugLog::Instance()
{
    // Built in static storage on first use and never destroyed: the trace log outlives every static
    // object that might trace from its destructor.
    alignas(CDebugLog) static unsigned char storage[sizeof(CDebugLog)];
    static CDebugLog* const instance = new (storage) CDebugLog();
    return *instance;
}

CDebugLog::CDebugLog() { Configure(); }

CDebugLog::~CDebugLog() { Unconfigure(); }

void CDebugLog::Configure()
{
    m_mask.store(0);
    HKEY opened = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Orvalis\\Client", 0, KEY_READ, &opened) != ERROR_SUCCESS) return;
    const CWinHandle<HKEY, CloseRegKey> key(opened);
    DWORD mask = 0;
    DWORD type = REG_NONE;
    DWORD size = sizeof mask;
    if (RegQueryValueExW(key, u"DebugLevel", nullptr, &type, reinterpret_cast<BYTE*>(&mask), &size) != ERROR_SUCCESS ||
        type != REG_DWORD) {
        return;
    }
    size = 0;
    LSTATUS rc = RegQueryValueExW(key, u"DebugFile", nullptr, &type, nullptr, &size);
    if ((rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA) || type != REG_SZ || size == 0) return;
    // Room for the value, rounded up to whole code units, and a zero code unit after it, so that a
    // path stored without its terminator, or with an odd byte count, still ends inside the buffer.
    const DWORD valueSize = size;
    if (!m_path.Allocate((valueSize + 1) / 2 * 2 + 2)) return;
    rc = RegQueryValueExW(key, u"DebugFile", nullptr, &type, m_path.GetData(), &size);
    if (rc != ERROR_SUCCESS || type != REG_SZ) {
        m_path.Free();
        return;
    }
    m_mutex = CreateMutexW(nullptr, FALSE, u"DIDEVEZEZ");
    if (m_mutex == nullptr) return;
    if (!m_message.Allocate(kBufferStep)) return;
    m_mask.store(mask);
}

std::u16string CDebugLog::TraceFile()
{
    CDebugLog& log = Instance();
    CSingleLock guard(&log.m_lock, TRUE);
    if (log.m_mask.load() == 0 || log.m_path.GetData() == nullptr) return {};
    return std::u16string(reinterpret_cast<const char16_t*>(log.m_path.GetData()));
}

void CDebugLog::Unconfigure()
{
    m_mask.store(0);
    ReleaseFile();
    if (m_mutex != nullptr) CloseHandle(m_mutex);
    m_mutex = nullptr;
    m_path.Free();
    m_message.Free();
}

void CDebugLog::ReloadForTest()
{
    CDebugLog& log = Instance();
    CSingleLock guard(&log.m_lock, TRUE);
    log.Unconfigure();
    log.Configure();
}

DWORD CDebugLog::MessageBufferSizeForTest()
{
    CDebugLog& log = Instance();
    CSingleLock guard(&log.m_lock, TRUE);
    return log.m_message.GetSize();
}

BOOL CDebugLog::WriteMessage(DWORD level, const char16_t* location, const std::string& message, DWORD savedError)
{
    const std::u16string text = platform::Utf8ToUtf16(message);
    CSingleLock guard(&m_lock, TRUE);
    if (m_mask.load() == 0) return TRUE;  // switched off meanwhile (only a test reloads)
    // The buffer only grows, in 1024-byte steps, so steady tracing reuses it. Allocate also zeroes it
    // when the size stays. After a failed growth it starts again from 1024 bytes.
    const DWORD size = SizeFor(std::max(m_message.GetSize(), kBufferStep), text.size(), 0);
    if (!m_message.Allocate(size)) {
        SetLastError(savedError);
        return FALSE;
    }
    // A text that does not fit even the largest buffer is cut, keeping room for the terminator.
    const std::size_t length = CutLength(text, m_message.GetSize() / 2 - 1);
    std::memcpy(m_message.GetData(), text.data(), length * sizeof(char16_t));
    WriteLine(location, level, length);
    SetLastError(savedError);
    return TRUE;
}

bool CDebugLog::OpenFile()
{
    // An abandoned mutex is ours like any other: its holder died between two whole lines.
    const DWORD wait = WaitForSingleObject(m_mutex, INFINITE);
    if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED_0) return false;
    const auto* path = reinterpret_cast<const char16_t*>(m_path.GetData());
    // The file stays open from line to line; a file deleted or renamed since the last line is let go,
    // and the line goes to a new file at the path, as if it were opened for every line. The same look
    // at the path gives the size, which tells whether the file needs its byte order mark.
    ULONGLONG size = 0;
    if (m_file != INVALID_HANDLE_VALUE && !platform::IsFileAtPath(m_file, path, &size)) {
        CloseHandle(m_file);
        m_file = INVALID_HANDLE_VALUE;
    }
    if (m_file == INVALID_HANDLE_VALUE) {
        // Deleting or renaming stays possible while it is held, as it is between lines. Other
        // processes append too: every write goes to the end as it is then, so no line overwrites
        // another (the mutex keeps them whole).
        m_file = CreateFileW(path, GENERIC_READ | FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        LARGE_INTEGER opened{};
        if (m_file != INVALID_HANDLE_VALUE && GetFileSizeEx(m_file, &opened)) {
            size = static_cast<ULONGLONG>(opened.QuadPart);
        }
    }
    if (m_file == INVALID_HANDLE_VALUE) {
        ReleaseMutex(m_mutex);
        return false;
    }
    if (size == 0) {
        const char16_t bom = 0xFEFF;
        m_line.clear();
        AppendUnits(m_line, &bom, 1);
        WriteBytes(m_file, m_line);
    }
    return true;
}

void CDebugLog::WriteLine(const char16_t* location, DWORD level, std::size_t messageLength)
{
    if (!OpenFile()) return;
    SYSTEMTIME now{};
    GetLocalTime(&now);
    // "MM/DD hh:mm:ss:mmm pid  tid  tag ", the process and thread at least four digits wide.
    m_line.clear();
    AppendDecimal(m_line, now.wMonth, 2, "/");
    AppendDecimal(m_line, now.wDay, 2, " ");
    AppendDecimal(m_line, now.wHour, 2, ":");
    AppendDecimal(m_line, now.wMinute, 2, ":");
    AppendDecimal(m_line, now.wSecond, 2, ":");
    AppendDecimal(m_line, now.wMilliseconds, 3, " ");
    AppendDecimal(m_line, GetCurrentProcessId(), 4, " ");
    AppendDecimal(m_line, GetCurrentThreadId(), 4, " ");
    AppendAscii(m_line, TagOf(level));
    AppendAscii(m_line, " ");

    // The four pieces in one write: a reader never sees half a line, and a line costs one call.
    if (location != nullptr) {
        const char16_t* shortened = ShortLocation(location);
        AppendUnits(m_line, shortened, platform::WideLength(shortened));
    }
    AppendUnits(m_line, reinterpret_cast<const char16_t*>(m_message.GetData()), messageLength);
    AppendUnits(m_line, u"\r\n", 2);
    WriteBytes(m_file, m_line);
    CloseFile();
}

void CDebugLog::CloseFile()
{
    // The file itself stays open for the next line (OpenFile checks it is still the one at the path).
    ReleaseMutex(m_mutex);
}

void CDebugLog::ReleaseFile()
{
    if (m_file != INVALID_HANDLE_VALUE) CloseHandle(m_file);
    m_file = INVALID_HANDLE_VALUE;
}

void CDebugLog::TraceHexDump(DWORD level, const char16_t* location, int length, const BYTE* data)
{
    if (!IsLevelEnabled(level)) return;
    std::string text;
    if (length <= 0 || data == nullptr) {
        text = "    no data\r\n";
    } else {
        text = platform::Sprintf("%d bytes of data:\r\n", length);
        for (int line = 0; line < length; line += 16) {
            const int count = std::min(16, length - line);
            text += "    ";
            for (int i = 0; i < count; ++i) text += platform::Sprintf("%.2x ", data[line + i]);
            text.append(static_cast<std::size_t>(16 - count) * 3, ' ');
            text += "  :   ";
            for (int i = 0; i < count; ++i) {
                const BYTE b = data[line + i];
                text.push_back(b >= 0x20 && b <= 0x7E ? static_cast<char>(b) : '.');
            }
            text += "\r\n";
        }
    }
    Trace(level, location, "%s", text);
}

void CDebugLog::ReportEventText(WORD type, const std::string& message)
{
    const std::u16string text = platform::Utf8ToUtf16(message);
    // Four code units stay free for " ..." when the text has to be cut.
    Orvalis::System::Types::CBuffer<BYTE> buffer;
    if (!buffer.Allocate(SizeFor(kBufferStep, text.size(), 4))) {
        QV_TRACE(1, "CDebugLog::LogEvent", "Out of Memory in CDebugLog::LogEvent");
        return;
    }
    char16_t* const units = reinterpret_cast<char16_t*>(buffer.GetData());
    const std::size_t room = buffer.GetSize() / 2 - 4 - 1;
    const std::size_t length = CutLength(text, room);
    std::copy_n(text.data(), length, units);
    if (length < text.size()) std::copy_n(u" ...", 4, units + length);

    char16_t source[256] = {};
    if (LoadStringW(nullptr, kEventSourceString, source, static_cast<int>(std::size(source))) == 0) {
        std::copy(std::begin(kEventSourceDefault), std::end(kEventSourceDefault), source);
    }
    HANDLE eventLog = RegisterEventSourceW(nullptr, source);
    if (eventLog == nullptr) {
        QV_TRACE(1, "CDebugLog::LogEvent", "RegisterEventSource failed for <%s>", static_cast<const char16_t*>(source));
        return;
    }
    LPCWSTR strings[] = {units};
    ReportEventW(eventLog, type, 0, 0, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(eventLog);
}
