/*
 * Gathers a message's bytes in one bounded buffer and converts them to UTF-16 once complete. Start
 * comes first, then Take for each received piece until it returns TRUE, then TakeText, which gives
 * up the buffer. The announced length is not kept here, so the caller passes the same one each
 * time.
 */
#include "printjobs/protocol/MessagePhase.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "foundation/log/DebugLog.h"
#include "platform/Text.h"
#include "printjobs/protocol/ProtoWire.h"

BOOL CMessagePhase::Start(DWORD length, DWORD kind)
{
    m_nCount = 0;
    m_nKind = kind;
    m_pText.reset();
    if (length > QV_MAX_MESSAGE_LENGTH) return FALSE;
    // A length of 0 still gets one byte, so a null pointer can only mean a failed allocation.
    m_pText.reset(new (std::nothrow) char[std::max<DWORD>(length, 1)]);
    return m_pText != nullptr ? TRUE : FALSE;
}

BOOL CMessagePhase::Take(const BYTE* data, std::size_t size, DWORD length)
{
    // With a length of 10 and 8 bytes held, a piece of 5 gives up 2.
    const std::size_t take = std::min<std::size_t>(size, length - m_nCount);
    if (take > 0 && m_pText != nullptr) std::memcpy(m_pText.get() + m_nCount, data, take);
    m_nCount += static_cast<DWORD>(take);
    return m_nCount == length ? TRUE : FALSE;
}

std::u16string CMessagePhase::TakeText(DWORD length, DWORD number)
{
    // Always terminated.
    std::u16string text(static_cast<std::size_t>(length) + 1, u'\0');
    if (length > 0 && m_pText != nullptr) {
        const int converted = MultiByteToWideChar(CP_ACP, 0, m_pText.get(), static_cast<int>(length), text.data(),
                                                  static_cast<int>(length));
        if (converted == 0) {
            QV_TRACE(1, "CProto::CMD_SendMessage",
                     "Error converting from m_Message.pszMessage (Error: %d, converted characters: %d) (Proto 0x%x)",
                     GetLastError(), converted, number);
        }
    }
    // Multibyte characters can make fewer units than `length`; cutting at the first zero drops the
    // unused tail.
    text.resize(platform::WideLength(text.c_str()));
    m_pText.reset();
    return text;
}
