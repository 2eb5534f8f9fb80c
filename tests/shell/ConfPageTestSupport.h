// A configuration program's run-time core with its main window's message box, for the configuration
// pages' tests: every box is recorded and answered from a queue (IDOK, or the box's default, when empty),
// and scripted dialogs run their steps one message after the other, so that what a step posts (a
// person's input) has run before the next step.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "foundation/config/Config.h"
#include "platform/MessageBox.h"
#include "platform/Security.h"
#include "platform/Window.h"
#include "printjobs/core/OrvclntAppImp.h"
#include "shell/OrviWnd.h"
#include "shell/OrvclntStrings.h"
#include "tests/support/TestStateDir.h"

namespace conftest {

inline constexpr UINT kStep = WM_APP + 21;
// Not root and in no group of administrators.
inline constexpr DWORD kOrdinaryUser = 65534;

struct Box {
    std::u16string text;
    UINT type;
};

class ConfPageTest : public testsupport::StateDirTest {
protected:
    void SetUp() override
    {
        RegisterProgramStrings();
        m_core.m_bConfigMode = 1;
        m_config = m_core.CreateConfiguration();
        ASSERT_NE(m_config, nullptr);
        platform::ui::SetMessageBoxAnswerer([this](std::u16string_view text, std::u16string_view, UINT type) {
            m_boxes.push_back({std::u16string(text), type});
            if (m_answers.empty()) return IDOK;
            const int answer = m_answers.front();
            m_answers.pop_front();
            return answer;
        });
    }
    void TearDown() override
    {
        if (m_window.m_hWnd != nullptr) m_window.DestroyWindow();
        Pump();
        platform::ui::SetMessageBoxAnswerer(nullptr);
        platform::security::ResetProcessToken();
    }
    // The printer list and the main window, once the test has set the configuration up.
    void Start()
    {
        ASSERT_TRUE(m_core.CreatePrinterList());
        ASSERT_TRUE(m_window.Create());
        m_core.m_hMainWnd = m_window.GetSafeHwnd();
    }
    // Runs what was posted to this thread (a person's input, the sheet's report to the main window).
    static void Pump()
    {
        MSG message{};
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (message.message != WM_QUIT) DispatchMessageW(&message);
        }
    }
    std::vector<std::u16string> BoxTexts() const
    {
        std::vector<std::u16string> texts;
        for (const Box& box : m_boxes) texts.push_back(box.text);
        return texts;
    }

    COrvclntAppImp m_core;
    COrviWnd m_window;  // the message boxes go through it
    CFullConfiguration* m_config = nullptr;
    std::vector<Box> m_boxes;
    std::deque<int> m_answers;
};

inline std::u16string TextOf(HWND window)
{
    char16_t text[512] = {};
    ::GetWindowTextW(window, text, 512);
    return text;
}

// Runs `steps` (each given the dialog) once the dialog is up, one message after the other; at the end
// of the script a dialog still open is cancelled.
template <typename Base>
class Scripted : public Base {
public:
    using Base::Base;
    using Step = std::function<void(Scripted&)>;
    std::vector<Step> steps;

    void Press(int id) { ::PostMessageW(this->GetDlgItem(id), BM_CLICK, 0, 0); }

protected:
    BOOL OnInitDialog() override
    {
        const BOOL result = Base::OnInitDialog();
        this->PostMessage(kStep);
        return result;
    }
    BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override
    {
        if (message != kStep) return Base::OnWndMsg(message, wParam, lParam, result);
        if (m_next < steps.size()) {
            steps[m_next++](*this);
            this->PostMessage(kStep);
        } else {
            Press(IDCANCEL);
        }
        return TRUE;
    }

private:
    std::size_t m_next = 0;
};

}  // namespace conftest
