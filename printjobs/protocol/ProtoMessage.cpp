// Server messages (command 3): the text is collected, shown by a thread of its own, and acknowledged
// once the user has answered. The box may stay open for as long as the user likes, so it cannot run
// on the connection's thread; and the protocol object belongs to that thread, so the box's thread
// never touches it. It posts the answer to a message-only window of the connection's thread, whose
// procedure finds the object by its number, if it still exists, and acknowledges there.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "foundation/services/AppServices.h"
#include "foundation/log/DebugLog.h"
#include "platform/MessageBox.h"
#include "platform/Text.h"
#include "platform/Window.h"
#include "printjobs/protocol/Proto.h"
#include "printjobs/protocol/ThreadAnswerWindow.h"

namespace {

constexpr UINT WM_QV_MESSAGE_ANSWERED = WM_APP + 0x0103;
constexpr const char16_t* kAnswerWindowClass = u"OrvProtoMessageAnswer";

// Protocol objects whose message box is open, by number. Objects of every connection thread are
// entered here, so the map has a lock; an object is only ever used by its own thread, which is also
// the thread that takes it out again (when the answer arrives or when it is destroyed).
std::mutex g_waitingLock;
std::map<DWORD, CProto*> g_waiting;

void EnterWaiting(CProto* proto)
{
    std::lock_guard<std::mutex> hold(g_waitingLock);
    g_waiting[proto->GetNumber()] = proto;
}

void RemoveWaiting(DWORD number)
{
    std::lock_guard<std::mutex> hold(g_waitingLock);
    g_waiting.erase(number);
}

CProto* FindWaiting(DWORD number)
{
    std::lock_guard<std::mutex> hold(g_waitingLock);
    auto it = g_waiting.find(number);
    return it == g_waiting.end() ? nullptr : it->second;
}

LRESULT AnswerWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message != WM_QV_MESSAGE_ANSWERED) return DefWindowProcW(window, message, wParam, lParam);
    if (CProto* proto = FindWaiting(static_cast<DWORD>(wParam))) proto->OnMessageBoxDone(static_cast<int>(lParam));
    return 0;
}

// The message-only window of the calling thread that receives the answers; made on first use and
// destroyed when the thread ends.
std::once_flag g_answerClass;
thread_local CThreadAnswerWindow t_answerWindow(kAnswerWindowClass, AnswerWindowProc, g_answerClass);

UINT BoxType(DWORD kind)
{
    const UINT icon = kind == 0 ? MB_ICONWARNING : kind == 1 ? MB_ICONERROR : MB_ICONINFORMATION;
    return MB_TOPMOST | icon;
}

// The thread of one message box; it holds copies of everything it needs.
void MessageBoxThread(std::u16string text, DWORD kind, DWORD number, HWND answerWindow)
{
    const int result = QVMessageBox(text.c_str(), nullptr, BoxType(kind), IDOK, TRUE);
    PostMessageW(answerWindow, WM_QV_MESSAGE_ANSWERED, number, result);
}

}  // namespace

BOOL CProto::StartMessage(DWORD length, DWORD kind)
{
    return m_Message.Start(length, kind);
}

std::size_t CProto::CMD_SendMessage(const BYTE* data, std::size_t length)
{
    if (m_Message.Take(data, length, m_Hdr.Length)) ShowMessage();
    // Bytes after the text have no step left to go to: the message was the connection's command.
    return length;
}

void CProto::ShowMessage()
{
    std::u16string text = m_Message.TakeText(m_Hdr.Length, m_nNumber);

    m_bWaitForUser = TRUE;
    m_nState = GOTDATA;
    const HWND answerWindow = t_answerWindow.Get();
    bool started = false;
    if (answerWindow != nullptr) {
        EnterWaiting(this);
        try {
            std::thread(MessageBoxThread, std::move(text), m_Message.Kind(), m_nNumber, answerWindow).detach();
            started = true;
        } catch (const std::system_error& error) {
            QV_TRACE(1, "CProto::CMD_SendMessage", "Could not start the message thread: %s (Proto 0x%x)", error.what(),
                     m_nNumber);
        }
    }
    if (!started) {
        // Nobody would ever answer: the message fails now instead of holding the connection forever.
        ForgetMessageBox();
        m_bWaitForUser = FALSE;
        QV_SEND_ACK(this, QV_ACK_ERROR);
        m_nState = CMDERR;
    }
}

void CProto::OnMessageBoxDone(int result)
{
    ForgetMessageBox();
    if (result == IDOK) QV_SEND_ACK(this, QV_ACK_OK);
    m_bWaitForUser = FALSE;
    m_bFinished = TRUE;
}

void CProto::ForgetMessageBox()
{
    RemoveWaiting(m_nNumber);
}
