// The modes the process runs in, set from its command line before the configuration and the printer
// list exist: the configuration instance for a (remote) service, the local configuration, the quiet
// switch, and the service the configuration instance configures. The run-time core owns them and hands
// them to the running configuration and the printer list, which behave differently in the
// configuration modes.
#pragma once

#include <mutex>

#include "classlib/String.h"
#include "platform/WinTypes.h"

// The marker the configuration pages put into the GUI target while they ask the user about a change
// for the service; it makes the message box interactive inside the service process.
inline constexpr const char16_t* QV_CHANGE_FOR_SERVICE = u"ChangeForService";

class CRunModes {
public:
    CRunModes() = default;
    CRunModes(const CRunModes&) = delete;
    CRunModes& operator=(const CRunModes&) = delete;

    BOOL IsConfigurationMode() const { return (m_bGUIMode != 0 || m_bConfigMode != 0) ? TRUE : FALSE; }

    // Set from the command line before the configuration and the printer list exist, never changed.
    DWORD m_bGUIMode = 0;     // /GUI: configuration instance for a (remote) service
    DWORD m_bConfigMode = 0;  // /config: local configuration
    DWORD m_bQuiet = 0;       // /q: no message boxes
    // The service that /GUI configures, or QV_CHANGE_FOR_SERVICE while the pages ask about a change
    // for the service; empty otherwise. Other threads read it (message boxes, the printer list), so it
    // is reached through these.
    CString GetGUITarget() const;
    void SetGUITarget(const CString& target);

private:
    mutable std::mutex m_targetLock;
    CString m_strGUITarget;
};
