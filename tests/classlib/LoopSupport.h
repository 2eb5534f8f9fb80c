// Helpers for tests that run a message loop: pumping the calling thread's queue until something has
// happened, and a thread with a loop of its own.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "platform/System.h"
#include "platform/Window.h"

namespace looptest {

// A bound that only keeps a broken test from hanging; nothing is measured against it.
constexpr UINT kGiveUpMs = 30000;

// Dispatches the calling thread's messages until `done` holds; false when the loop ended (WM_QUIT) or
// the bound ran out first.
inline bool PumpUntil(const std::function<bool()>& done, UINT giveUpMs = kGiveUpMs)
{
    const ULONGLONG start = GetTickCount64();
    // A thread timer wakes the loop now and then, so the bound is seen even when nothing happens.
    const UINT_PTR watchdog = SetTimer(nullptr, 0, 100, nullptr);
    bool reached = false;
    while (!(reached = done())) {
        if (GetTickCount64() - start > giveUpMs) break;
        MSG message{};
        if (GetMessageW(&message, nullptr, 0, 0) <= 0) break;
        if (message.hwnd == nullptr && message.message == WM_TIMER && message.wParam == watchdog) continue;
        DispatchMessageW(&message);
    }
    KillTimer(nullptr, watchdog);
    return reached;
}

// Dispatches what is queued now (and what that brings) without waiting.
inline void PumpPending()
{
    MSG message{};
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT) {
            PostQuitMessage(static_cast<int>(message.wParam));
            return;
        }
        DispatchMessageW(&message);
    }
}

// Hands out whatever an earlier test left in the calling thread's queue (a quit is dropped), so each
// test starts with an empty queue.
inline void ClearQueue()
{
    MSG message{};
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message != WM_QUIT) DispatchMessageW(&message);
    }
}

// A window procedure that hands every message to a function of the test.
class Window {
public:
    using Handler = std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)>;

    explicit Window(Handler handler, HWND parent = nullptr) : m_handler(std::move(handler))
    {
        static const ATOM atom = [] {
            WNDCLASSW windowClass{};
            windowClass.lpfnWndProc = &Window::Proc;
            windowClass.lpszClassName = u"LoopTestWindow";
            return RegisterClassW(&windowClass);
        }();
        m_hwnd = CreateWindowExW(0, MAKEINTATOM(atom), u"", 0, 0, 0, 0, 0, parent, nullptr, nullptr, this);
    }
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;
    ~Window()
    {
        if (IsWindow(m_hwnd)) DestroyWindow(m_hwnd);
    }
    HWND Get() const { return m_hwnd; }

private:
    static LRESULT Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
    {
        if (message == WM_NCCREATE) {
            auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* self = reinterpret_cast<Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (self != nullptr && self->m_handler) {
            const LRESULT result = self->m_handler(hwnd, message, wParam, lParam);
            if (result != kDefault) return result;
        }
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }

public:
    // A handler's answer for "let the default procedure answer".
    static constexpr LRESULT kDefault = static_cast<LRESULT>(0x7DEFA017);

private:
    Handler m_handler;
    HWND m_hwnd = nullptr;
};

}  // namespace looptest
