// The hidden window through which another process tells this one that the configuration changed: a
// top-level window of the notifier class on the desktop, which other processes find by its class and
// post WM_CONFIG_CHANGED to after they saved the printer list (ConfigChangedMessage.h).
#pragma once

#include "platform/Window.h"
#include "platform/WinTypes.h"

// What a notifier tells when its window receives WM_CONFIG_CHANGED (the printer list implements it).
class CConfigChangesSink {
public:
    virtual void OnConfigChanged() = 0;

protected:
    ~CConfigChangesSink() = default;
};

// Owns the window. It is made and destroyed on the thread that runs the message loop its messages
// arrive on; the class is registered once per process, so a second notifier of the process has none.
class CConfigChangeNotifier {
public:
    explicit CConfigChangeNotifier(CConfigChangesSink* sink);
    CConfigChangeNotifier(const CConfigChangeNotifier&) = delete;
    CConfigChangeNotifier& operator=(const CConfigChangeNotifier&) = delete;
    virtual ~CConfigChangeNotifier();

    // Null when no window could be made.
    HWND GetWindow() const { return m_hWnd; }

    static LRESULT WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

private:
    HWND m_hWnd = nullptr;
    CConfigChangesSink* m_pSink;
};
