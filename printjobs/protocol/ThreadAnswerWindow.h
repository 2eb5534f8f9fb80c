// A message-only window of the calling thread, made on first use and destroyed when the thread ends:
// where workers post their answers so that a connection's objects are touched only on its own
// thread. One window class per use, registered once per process.
#pragma once

#include <mutex>

#include "platform/Window.h"

class CThreadAnswerWindow {
public:
    CThreadAnswerWindow(LPCWSTR windowClass, WNDPROC proc, std::once_flag& registered)
        : m_class(windowClass), m_proc(proc), m_registered(registered)
    {
    }
    CThreadAnswerWindow(const CThreadAnswerWindow&) = delete;
    CThreadAnswerWindow& operator=(const CThreadAnswerWindow&) = delete;
    ~CThreadAnswerWindow()
    {
        if (m_window != nullptr) DestroyWindow(m_window);
    }

    HWND Get()
    {
        if (m_window != nullptr) return m_window;
        std::call_once(m_registered, [this] {
            WNDCLASSW windowClass{};
            windowClass.lpfnWndProc = m_proc;
            windowClass.lpszClassName = m_class;
            RegisterClassW(&windowClass);
        });
        m_window = CreateWindowExW(0, m_class, u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
        return m_window;
    }

private:
    LPCWSTR m_class;
    WNDPROC m_proc;
    std::once_flag& m_registered;
    HWND m_window = nullptr;
};
