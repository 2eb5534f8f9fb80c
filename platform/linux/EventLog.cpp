/*
 * Sends events reported through the Windows event-log calls to syslog, or keeps them in memory
 * while recording is on. RegisterEventSourceW wraps the source name in a kernel object and returns
 * its handle, ReportEventW finds the name again through that handle, and DeregisterEventSource
 * closes it. The recording switch, the recorded events and the forced registration error are
 * shared by the whole process under one lock.
 */
#include "platform/EventLog.h"

#include <syslog.h>

#include <memory>
#include <mutex>

#include "platform/Sync.h"
#include "platform/Text.h"
#include "platform/linux/KernelObject.h"

namespace platform::eventlog {
namespace {

// A kernel object only so that the handle table can hold it. It is never signalled, so a wait
// cannot acquire it. The name does not change after construction and is read without a lock.
class EventSourceObject final : public KernelObject {
public:
    explicit EventSourceObject(std::u16string name) : m_name(std::move(name)) {}
    bool TryAcquire(bool& abandoned) override
    {
        abandoned = false;
        return false;
    }
    const std::u16string& Name() const { return m_name; }

private:
    std::u16string m_name;
};

// Never destroyed, so that an event reported from a static object's destructor still has it.
struct EventLogState {
    std::mutex lock;  // also serialises openlog/syslog/closelog, which keep the identity process-wide
    bool recording = false;
    std::vector<RecordedEvent> recorded;
    DWORD registrationError = ERROR_SUCCESS;
};
// The state is created on the first call, which the language makes thread-safe.
EventLogState& State()
{
    static EventLogState& state = *new EventLogState;
    return state;
}

int PriorityOf(WORD type)
{
    switch (type) {
    case EVENTLOG_ERROR_TYPE: return LOG_ERR;
    case EVENTLOG_WARNING_TYPE:
    case EVENTLOG_AUDIT_FAILURE: return LOG_WARNING;
    default: return LOG_INFO;
    }
}

// Joins the strings with spaces and blanks control characters, so one event stays one line: "a\nb"
// and "c" give "a b c". The cast matters where char is signed: UTF-8 bytes from 0x80 up would
// otherwise count as below 0x20 and be blanked.
std::string OneLine(const std::vector<std::u16string>& strings)
{
    std::string line;
    for (const auto& s : strings) {
        if (!line.empty()) line.push_back(' ');
        for (char c : Utf16ToUtf8(s)) line.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? ' ' : c);
    }
    return line;
}

}  // namespace

void StartRecording()
{
    std::lock_guard<std::mutex> guard(State().lock);
    State().recording = true;
    State().recorded.clear();
}

// The events stay readable through Recorded until the next StartRecording clears them.
void StopRecording()
{
    std::lock_guard<std::mutex> guard(State().lock);
    State().recording = false;
}

std::vector<RecordedEvent> Recorded()
{
    std::lock_guard<std::mutex> guard(State().lock);
    return State().recorded;
}

// The error applies to every later registration until this is called with ERROR_SUCCESS. Handles
// already given out keep working.
void FailRegistration(DWORD error)
{
    std::lock_guard<std::mutex> guard(State().lock);
    State().registrationError = error;
}

}  // namespace platform::eventlog

using namespace platform;
using namespace platform::eventlog;

// A null or empty server name means this machine; naming any other server is refused.
HANDLE RegisterEventSourceW(LPCWSTR serverName, LPCWSTR sourceName)
{
    if (serverName != nullptr && *serverName != 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    if (sourceName == nullptr || *sourceName == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> guard(State().lock);
        if (State().registrationError != ERROR_SUCCESS) {
            SetLastError(State().registrationError);
            return nullptr;
        }
    }
    return InsertObject(std::make_shared<EventSourceObject>(sourceName));
}

BOOL ReportEventW(HANDLE eventLog, WORD type, WORD category, DWORD eventId, PSID, WORD numStrings, DWORD dataSize,
                  LPCWSTR* strings, LPVOID rawData)
{
    auto source = LookupObjectAs<EventSourceObject>(eventLog);
    if (!source) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if ((numStrings > 0 && strings == nullptr) || (dataSize > 0 && rawData == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    RecordedEvent event{source->Name(), type, category, eventId, {}, {}};
    // A null entry becomes an empty string, so later strings keep their positions.
    for (WORD i = 0; i < numStrings; ++i) event.strings.emplace_back(strings[i] != nullptr ? strings[i] : u"");
    if (dataSize > 0) {
        const BYTE* bytes = static_cast<const BYTE*>(rawData);
        event.data.assign(bytes, bytes + dataSize);
    }
    // The event is fully copied from the caller's buffers before the lock is taken.
    std::lock_guard<std::mutex> guard(State().lock);
    if (State().recording) {
        State().recorded.push_back(std::move(event));
        return TRUE;
    }
    // openlog keeps the pointer rather than a copy, so ident must live until closelog.
    const std::string ident = Utf16ToUtf8(event.source);
    ::openlog(ident.c_str(), LOG_PID, LOG_USER);
    ::syslog(PriorityOf(type), "%s", OneLine(event.strings).c_str());
    ::closelog();
    return TRUE;
}

BOOL DeregisterEventSource(HANDLE eventLog)
{
    // The type check keeps a handle of another kind from being closed here.
    if (!LookupObjectAs<EventSourceObject>(eventLog)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return CloseHandle(eventLog);
}
