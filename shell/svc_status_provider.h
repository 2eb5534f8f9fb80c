// The service side of the status unit: a thread of the service that publishes the service's state in
// the named section once a second and carries out the commands it finds there (svc_status_notification.h
// describes the section and its record).
#pragma once

#include <functional>
#include <string>

#include "platform/WinTypes.h"

namespace cln_svc_ipc {

using StatusCallback = std::function<WORD()>;
using StatusTextCallback = std::function<std::u16string()>;
using CommandCallback = std::function<void(BYTE)>;
void StartServiceStatusProvider(StatusCallback status, StatusTextCallback text, CommandCallback command);

// The provider thread's body.
void notification_provider_thread_run(StatusCallback status, StatusTextCallback text, CommandCallback command);

}  // namespace cln_svc_ipc
