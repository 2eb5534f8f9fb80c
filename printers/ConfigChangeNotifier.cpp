/*
 * Turns a configuration-changed window message into a call on a sink. The constructor registers a
 * window class and creates a hidden window, passing itself along; WindowProc stores that pointer
 * in the window at WM_CREATE and reads it back when the message comes. The thread that creates the
 * object must therefore run a message loop and also destroy it, as a window belongs to its thread.
 */
#include "printers/ConfigChangeNotifier.h"

#include "foundation/log/DebugLog.h"
#include "platform/Error.h"
#include "platform/Resources.h"
#include "printers/ConfigChangedMessage.h"

CConfigChangeNotifier::CConfigChangeNotifier(CConfigChangesSink* sink) : m_pSink(sink)
{
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = &CConfigChangeNotifier::WindowProc;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = QV_CONFIG_NOTIFIER_CLASS;
    if (RegisterClassW(&windowClass) == 0) {
        QV_TRACE(1, "CConfigChangeNotifier::CConfigChangeNotifier", "Notifier: RegisterClass '%s' failed with error %u.",
                 QV_CONFIG_NOTIFIER_CLASS, GetLastError());
        // On failure the object still exists but has no window, so it never notifies.
        return;
    }
    m_hWnd = CreateWindowExW(0, QV_CONFIG_NOTIFIER_CLASS, u"", 0, 0, 0, 1, 1, GetDesktopWindow(), nullptr, instance,
                             this);
    if (m_hWnd == nullptr) {
        QV_TRACE(1, "CConfigChangeNotifier::CConfigChangeNotifier", "Notifier: CreateWindow failed with error %u.",
                 GetLastError());
        UnregisterClassW(QV_CONFIG_NOTIFIER_CLASS, instance);
        return;
    }
    UpdateWindow(m_hWnd);
    ShowWindow(m_hWnd, SW_HIDE);
    QV_TRACE(4, "CConfigChangeNotifier::CConfigChangeNotifier", "Configuration changes notifier initialized.");
}

CConfigChangeNotifier::~CConfigChangeNotifier()
{
    if (m_hWnd == nullptr) return;
    // The window goes first, because a class cannot be unregistered while windows of it exist.
    DestroyWindow(m_hWnd);
    m_hWnd = nullptr;
    if (!UnregisterClassW(QV_CONFIG_NOTIFIER_CLASS, GetModuleHandleW(nullptr)) &&
        GetLastError() != ERROR_CLASS_HAS_WINDOWS) {
        QV_TRACE(1, "CConfigChangeNotifier::~CConfigChangeNotifier", "Notifier: UnregisterClass failed with error %u.",
                 GetLastError());
    }
}

LRESULT CConfigChangeNotifier::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_CREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        // Returning -1 from WM_CREATE makes CreateWindowExW fail and return null.
        if (create == nullptr) return -1;
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    } else if (message == WM_CONFIG_CHANGED && wParam == QV_CONFIG_CHANGED_WPARAM) {
        auto* notifier = reinterpret_cast<CConfigChangeNotifier*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (notifier == nullptr) {
            QV_TRACE(1, "CConfigChangeNotifier::WindowProc", "Notifier: Invalid sink/window assignment.");
            return -1;
        }
        // m_hWnd is assigned after CreateWindowExW returns, so a message handled during creation
        // does not reach the sink. The sink must outlive the window.
        if (notifier->m_hWnd == window && notifier->m_pSink != nullptr) notifier->m_pSink->OnConfigChanged();
    }
    return DefWindowProcW(window, message, wParam, lParam);
}
