// The Application event log. Events go to syslog, under the event source's name as the identity; tests
// record them instead.
#pragma once

#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/WinTypes.h"

constexpr WORD EVENTLOG_SUCCESS = 0x0000;
constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;
constexpr WORD EVENTLOG_AUDIT_SUCCESS = 0x0008;
constexpr WORD EVENTLOG_AUDIT_FAILURE = 0x0010;

using PSID = void*;

// Only the local computer's log: a server name other than null or empty gives ERROR_NOT_SUPPORTED.
HANDLE RegisterEventSourceW(LPCWSTR serverName, LPCWSTR sourceName);
// No message files are registered, so an event is shown as its insertion strings joined by blanks;
// control characters in them become blanks, so that one event stays one log line. Raw data is kept only
// by the recording sink.
BOOL ReportEventW(HANDLE eventLog, WORD type, WORD category, DWORD eventId, PSID userSid, WORD numStrings,
                  DWORD dataSize, LPCWSTR* strings, LPVOID rawData);
BOOL DeregisterEventSource(HANDLE eventLog);

namespace platform::eventlog {

struct RecordedEvent {
    std::u16string source;
    WORD type;
    WORD category;
    DWORD eventId;
    std::vector<std::u16string> strings;
    std::vector<BYTE> data;
};

// Test hooks, within this process. While recording, events are kept in memory and syslog is not
// written; StartRecording drops what was recorded before.
void StartRecording();
void StopRecording();
std::vector<RecordedEvent> Recorded();
// While set, RegisterEventSourceW fails with `error`; ERROR_SUCCESS clears it.
void FailRegistration(DWORD error);

}  // namespace platform::eventlog
