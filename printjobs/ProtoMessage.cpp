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

#include "foundation/AppServices.h"
#include "foundation/DebugLog.h"
#include "platform/MessageBox.h"
#include "platform/Text.h"
#include "platform/Window.h"
#include "printjobs/Proto.h"
#include "printjobs/ThreadAnswerWindow.h"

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
    m_nMessageCount = 0;
    m_nMessageKind = kind;
    m_pMessage.reset();
    // The text is bounded before anything is allocated for it.
    if (length > QV_MAX_MESSAGE_LENGTH) return FALSE;
    m_pMessage.reset(new (std::nothrow) char[std::max<DWORD>(length, 1)]);
    return m_pMessage != nullptr ? TRUE : FALSE;
}

std::size_t CProto::CMD_SendMessage(const BYTE* data, std::size_t length)
{
    const std::size_t take = std::min<std::size_t>(length, m_Hdr.Length - m_nMessageCount);
    if (take > 0 && m_pMessage != nullptr) std::memcpy(m_pMessage.get() + m_nMessageCount, data, take);
    m_nMessageCount += static_cast<DWORD>(take);
    if (m_nMessageCount == m_Hdr.Length) ShowMessage();
    // Bytes after the text have no step left to go to: the message was the connection's command.
    return length;
}

void CProto::ShowMessage()
{
    // At most Length characters, always terminated.
    std::u16string text(static_cast<std::size_t>(m_Hdr.Length) + 1, u'\0');
    if (m_Hdr.Length > 0 && m_pMessage != nullptr) {
        const int converted = MultiByteToWideChar(CP_ACP, 0, m_pMessage.get(), static_cast<int>(m_Hdr.Length), text.data(),
                                                  static_cast<int>(m_Hdr.Length));
        if (converted == 0) {
            QV_TRACE(1, "CProto::CMD_SendMessage",
                     "Error converting from m_Message.pszMessage (Error: %d, converted characters: %d) (Proto 0x%x)",
                     GetLastError(), converted, m_nNumber);
        }
    }
    text.resize(platform::WideLength(text.c_str()));
    m_pMessage.reset();

    m_bWaitForUser = TRUE;
    m_nState = GOTDATA;
    const HWND answerWindow = t_answerWindow.Get();
    bool started = false;
    if (answerWindow != nullptr) {
        EnterWaiting(this);
        try {
            std::thread(MessageBoxThread, std::move(text), m_nMessageKind, m_nNumber, answerWindow).detach();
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
