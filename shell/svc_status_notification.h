// The service status notification unit: the service publishes its state in a named shared section
// once a second and carries out the commands it finds there; a program of the logged-on user reads
// the state once a second and shows it in the notification-area icon of a hidden proxy window, from
// whose menu the user sends commands back. Nothing in the program starts either side yet.
//
// The record in the section is written by one process and read by others, so each side copies it out
// of the section under the semaphore and checks every field it uses before it believes it: the size
// of the view, the status text's terminator within its field, and the command against the commands
// this unit knows. Window messages of the proxy carry no pointers: any process of the user can post
// to the window, so what a message stands for is read from this process's own state.
//
// The service side is svc_status_provider.h and the user side svc_status_notifier.h; this header
// includes both and holds what they share: the names, the record and the stop.
#pragma once

#include <string>

#include "platform/WinTypes.h"
#include "shell/svc_status_notifier.h"
#include "shell/svc_status_provider.h"

namespace cln_svc_ipc {

inline constexpr const char16_t* kMutexName = u"Global\\orv32svc-E5399FB4-1124-44B9-B174-75B2F79FDDDB-mut";
inline constexpr const char16_t* kSemaphoreName = u"Global\\orv32svc-E5399FB4-1124-44B9-B174-75B2F79FDDDB-sem";
inline constexpr const char16_t* kSectionName = u"Global\\orv32svc-E5399FB4-1124-44B9-B174-75B2F79FDDDB";

// The status record, little-endian, at the start of the section.
constexpr SIZE_T kRecordSize = 4384;
constexpr SIZE_T kTimeStampOffset = 8;
constexpr SIZE_T kStatusOffset = 16;
constexpr SIZE_T kVersionOffset = 18;
constexpr SIZE_T kVersionChars = 20;
constexpr SIZE_T kTextOffset = 58;
constexpr SIZE_T kTextChars = 2048;
constexpr SIZE_T kCommandOffset = 4154;

// Commands the user side posts. 1: the user's cloud login changed (logged in or out).
constexpr BYTE kCommandLoginChanged = 1;

struct ServiceStatus {
    ULONGLONG timeStamp = 0;  // microseconds since 1601 of the last write; 0: never written
    WORD status = 0;
    std::u16string text;
    BYTE command = 0;
};

// FALSE for a record that is too short or whose status text has no terminator in its field.
BOOL ReadStatusRecord(const BYTE* data, SIZE_T size, ServiceStatus& status);
// The whole record; a text longer than its field is cut so that its terminator fits. FALSE when the
// buffer is smaller than a record.
BOOL WriteStatusRecord(BYTE* data, SIZE_T size, const ServiceStatus& status);

// Any process: hands a command to the service side (only the commands this unit knows).
void PostServiceControlCommand(BYTE command);

// Stops whichever side runs in this process and waits for its thread.
void StopServiceStatusProviderOrNotifier();

}  // namespace cln_svc_ipc
