// The service program's trace log: level-tagged, printf-formatted lines appended to one UTF-16LE file
// that the administrator names in HKLM "SOFTWARE\Orvalis\Client" ("DebugLevel" REG_DWORD mask,
// "DebugFile" REG_SZ path). Every process of the program writes to the same file, one whole line at a
// time under the named mutex "DIDEVEZEZ". The file may be removed or renamed at any time: it is held
// open between lines, but once the path no longer names it the next line goes to a new file there.
// A few errors also go to the event log (LogEvent).
//
// Call sites write through the macros below, which test the level first, so the arguments of a line
// that is off are never evaluated, and which build the location text from the source file and line:
//
//     QV_TRACE(4, "CQvRegKey::Open", "RegOpenKeyEx/RegCreateKeyEx %s failed with error %d.", path, err);
//     QV_TRACE_HEX(8, "CProto::OnReceive", length, bytes);
//
// The where-text is a string literal naming the class and method (or the free function); the line then
// carries "<file>:<line> [<where>] " before the message. Formats are narrow printf texts; "%s" and "%S"
// take narrow or wide text alike (platform/Format.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

#include "classlib/Sync.h"
#include "foundation/common/Buffer.h"
#include "platform/Error.h"
#include "platform/Format.h"
#include "platform/WinTypes.h"

// Level bits of the mask.
constexpr DWORD QV_TRACE_ERROR = 1;
constexpr DWORD QV_TRACE_WARNING = 2;
constexpr DWORD QV_TRACE_INFO = 4;
constexpr DWORD QV_TRACE_DETAIL = 8;

#define QV_TRACE_STRINGIFY_(x) #x
#define QV_TRACE_STRINGIFY(x) QV_TRACE_STRINGIFY_(x)
// "..\<file>:<line> [<where>] " as a constant wide text; the writer drops the leading "..\".
#define QV_TRACE_LOCATION(where) u"..\\" __FILE_NAME__ ":" QV_TRACE_STRINGIFY(__LINE__) " [" where "] "

#define QV_TRACE(level, where, ...)                                                   \
    do {                                                                              \
        if (CDebugLog::IsLevelEnabled(level)) {                                       \
            CDebugLog::Trace((level), QV_TRACE_LOCATION(where), __VA_ARGS__);         \
        }                                                                             \
    } while (0)

#define QV_TRACE_HEX(level, where, length, data)                                      \
    do {                                                                              \
        if (CDebugLog::IsLevelEnabled(level)) {                                       \
            CDebugLog::TraceHexDump((level), QV_TRACE_LOCATION(where), (length), (data)); \
        }                                                                             \
    } while (0)

class CDebugLog {
public:
    // The process-wide instance. It is created on first use, whoever comes first (also a static
    // object's constructor), and never destroyed, so static objects may trace until the process ends.
    static CDebugLog& Instance();

    CDebugLog(const CDebugLog&) = delete;
    CDebugLog& operator=(const CDebugLog&) = delete;

    static bool IsLevelEnabled(DWORD level)
    {
        return (level & Instance().m_mask.load(std::memory_order_relaxed)) != 0;
    }

    // Formats and writes one line. TRUE when the level is off or the line went to the writer (also
    // when the file could not be opened); FALSE when the message buffer could not be grown. The
    // caller's last error is left as it was.
    template <typename... Args>
    static BOOL Trace(DWORD level, const char16_t* location, std::string_view format, const Args&... args)
    {
        if (!IsLevelEnabled(level)) return TRUE;
        const DWORD savedError = GetLastError();
        return Instance().WriteMessage(level, location, platform::Sprintf(format, args...), savedError);
    }
    // The file that trace lines go to, empty when tracing is off; and the level mask.
    static std::u16string TraceFile();
    static DWORD Level() { return Instance().m_mask.load(std::memory_order_relaxed); }

    // There is nothing to format without a format.
    static BOOL Trace(DWORD level, const char16_t* location, std::nullptr_t) { return FALSE; }

    // Writes `length` bytes as a hexadecimal dump (16 bytes a line, with their printable characters).
    static void TraceHexDump(DWORD level, const char16_t* location, int length, const BYTE* data);

    // Reports one message to the Application event log under the source named by string 42, whatever
    // the mask. A message too long for 51200 bytes is cut and ends in " ...".
    template <typename... Args>
    static void LogEvent(WORD type, std::string_view format, const Args&... args)
    {
        ReportEventText(type, platform::Sprintf(format, args...));
    }
    static void LogEvent(WORD type, std::nullptr_t) {}

    // Reads the configuration again from the registry of the current state directory, as a new start
    // of the process would. For tests only: the program reads it once.
    static void ReloadForTest();
    // The message buffer's size in bytes, for tests of its growth.
    static DWORD MessageBufferSizeForTest();

private:
    CDebugLog();
    ~CDebugLog();

    void Configure();
    void Unconfigure();
    BOOL WriteMessage(DWORD level, const char16_t* location, const std::string& message, DWORD savedError);
    bool OpenFile();
    void WriteLine(const char16_t* location, DWORD level, std::size_t messageLength);
    void CloseFile();
    void ReleaseFile();
    static void ReportEventText(WORD type, const std::string& message);

    std::atomic<DWORD> m_mask{0};
    Orvalis::System::Types::CBuffer<BYTE> m_path;
    Orvalis::System::Types::CBuffer<BYTE> m_message;
    // The trace file, held open from the first line on; it is checked to be the file at the path
    // before each line.
    HANDLE m_file = INVALID_HANDLE_VALUE;
    std::string m_line;  // one line's bytes
    HANDLE m_mutex = nullptr;
    CCriticalSection m_lock;
};
