// The in-process print client library "DuDiza.dll". Its single-session form has one connection at a
// time; the multi-session form adds the four Ex entry points, which work on a handle per connection.
#pragma once

#include "platform/WinTypes.h"
#include "vcclient/Lib.h"

namespace Orvalis::Glydex {

class CPrintClientDll : public System::CLib {
public:
    using InitializeDLLProc = DWORD(DWORD mode);
    using OpenDLLProc = DWORD();
    using SendDLLProc = DWORD(DWORD length, const void* data);
    using ReceiveDLLProc = DWORD(void* buffer, DWORD size, DWORD* received);
    using CloseDLLProc = DWORD();
    using FinalizeDLLProc = DWORD();
    using OpenDLLExProc = BOOL(HANDLE* connection);
    using SendDLLExProc = BOOL(HANDLE connection, const void* data, DWORD length);
    using ReceiveDLLExProc = BOOL(HANDLE connection, void* buffer, DWORD size, DWORD* received);
    using CloseDLLExProc = BOOL(HANDLE connection);

    explicit CPrintClientDll(const char16_t* path) : CLib(path, true) {}
    ~CPrintClientDll() override = default;

    bool LoadFunctionAddresses() override;
    void ResetFunctionAddresses() override;

    // Each passes its arguments on unchanged; unbound: 0 for InitializeDLL and FinalizeDLL, -1 for
    // the other single-session ones, 0 (FALSE) for the Ex ones.
    DWORD InitializeDLL(DWORD mode);
    DWORD OpenDLL();
    DWORD SendDLL(DWORD length, const void* data);
    DWORD ReceiveDLL(void* buffer, DWORD size, DWORD* received);
    DWORD CloseDLL();
    DWORD FinalizeDLL();
    BOOL OpenDLLEx(HANDLE* connection);
    BOOL SendDLLEx(HANDLE connection, const void* data, DWORD length);
    BOOL ReceiveDLLEx(HANDLE connection, void* buffer, DWORD size, DWORD* received);
    BOOL CloseDLLEx(HANDLE connection);

    // All four Ex entry points are bound.
    bool IsMultiSessionCapable() const;

private:
    InitializeDLLProc* m_InitializeDLL = nullptr;
    OpenDLLProc* m_OpenDLL = nullptr;
    SendDLLProc* m_SendDLL = nullptr;
    ReceiveDLLProc* m_ReceiveDLL = nullptr;
    CloseDLLProc* m_CloseDLL = nullptr;
    FinalizeDLLProc* m_FinalizeDLL = nullptr;
    OpenDLLExProc* m_OpenDLLEx = nullptr;
    SendDLLExProc* m_SendDLLEx = nullptr;
    ReceiveDLLExProc* m_ReceiveDLLEx = nullptr;
    CloseDLLExProc* m_CloseDLLEx = nullptr;
};

}  // namespace Orvalis::Glydex
