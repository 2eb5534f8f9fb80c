// The text of a server message (command 3) as it arrives: bounded before anything is allocated for
// it, collected up to its announced length, then converted from the local code page. What becomes of
// the text (the box and its answer) stays with the protocol object (ProtoMessage.cpp).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/WinTypes.h"

class CMessagePhase {
public:
    // A new text of `length` bytes and its kind; FALSE when the length is beyond the bound or no
    // buffer can be had for it.
    BOOL Start(DWORD length, DWORD kind);
    // Takes what belongs to the text of `length` bytes out of the received bytes; TRUE once it is
    // whole.
    BOOL Take(const BYTE* data, std::size_t size, DWORD length);
    // The text, at most `length` characters, and the buffer goes. A failed conversion is traced
    // with the protocol object's `number`.
    std::u16string TakeText(DWORD length, DWORD number);
    DWORD Kind() const { return m_nKind; }

private:
    DWORD m_nCount = 0;
    DWORD m_nKind = 0;
    std::unique_ptr<char[]> m_pText;
};
