// COM result codes (HRESULT) and the COM support library's exception object `_com_error`. A system
// error number becomes a failure code of the Win32 facility: 0x8007xxxx with the number's low 16 bits.
#pragma once

#include <exception>
#include <string>

#include "platform/Error.h"
#include "platform/Format.h"
#include "platform/Text.h"
#include "platform/WinTypes.h"

using SCODE = LONG;

constexpr HRESULT MakeHresult(DWORD value) { return static_cast<HRESULT>(value); }

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = MakeHresult(0x80004001);
constexpr HRESULT E_NOINTERFACE = MakeHresult(0x80004002);
constexpr HRESULT E_POINTER = MakeHresult(0x80004003);
constexpr HRESULT E_FAIL = MakeHresult(0x80004005);
constexpr HRESULT E_UNEXPECTED = MakeHresult(0x8000FFFF);
constexpr HRESULT E_ACCESSDENIED = MakeHresult(0x80070005);
constexpr HRESULT E_OUTOFMEMORY = MakeHresult(0x8007000E);
constexpr HRESULT E_INVALIDARG = MakeHresult(0x80070057);
constexpr HRESULT DISP_E_TYPEMISMATCH = MakeHresult(0x80020005);
constexpr HRESULT DISP_E_BADVARTYPE = MakeHresult(0x80020008);
constexpr HRESULT DISP_E_OVERFLOW = MakeHresult(0x8002000A);
constexpr HRESULT DISP_E_BADINDEX = MakeHresult(0x8002000B);
constexpr HRESULT DISP_E_ARRAYISLOCKED = MakeHresult(0x8002000D);

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

constexpr DWORD FACILITY_WIN32 = 7;
// 0 and values that already carry the failure bit stay as they are.
constexpr HRESULT HRESULT_FROM_WIN32(DWORD error)
{
    return static_cast<HRESULT>(error) <= 0 ? static_cast<HRESULT>(error)
                                            : MakeHresult((error & 0x0000FFFF) | (FACILITY_WIN32 << 16) | 0x80000000);
}
constexpr DWORD HRESULT_FACILITY(HRESULT hr) { return (static_cast<DWORD>(hr) >> 16) & 0x1FFF; }
constexpr DWORD HRESULT_CODE(HRESULT hr) { return static_cast<DWORD>(hr) & 0xFFFF; }

// Thrown by value and caught by reference, as the COM support library does. `what()` is the error's
// text: the system's text of a Win32 failure, else "Unknown error 0x%08X".
class _com_error : public std::exception {
public:
    explicit _com_error(HRESULT hr) noexcept : m_hr(hr) {}
    HRESULT Error() const noexcept { return m_hr; }
    // The system error number inside a Win32 failure code, 0 for any other code.
    DWORD WCode() const noexcept
    {
        return HRESULT_FACILITY(m_hr) == FACILITY_WIN32 && FAILED(m_hr) ? HRESULT_CODE(m_hr) : 0;
    }
    std::u16string ErrorMessage() const
    {
        if (WCode() != 0) {
            char16_t text[512];
            const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                                WCode(), 0, text, 512, nullptr);
            if (length > 0) {
                std::u16string message(text, length);
                while (!message.empty() && (message.back() == u'\n' || message.back() == u'\r')) message.pop_back();
                return message;
            }
        }
        return platform::W(platform::Sprintf("Unknown error 0x%08X", static_cast<DWORD>(m_hr)));
    }
    const char* what() const noexcept override
    {
        try {
            if (m_text.empty()) m_text = platform::N(ErrorMessage());
            return m_text.c_str();
        } catch (...) {
            return "COM error";
        }
    }

private:
    HRESULT m_hr;
    mutable std::string m_text;
};

[[noreturn]] inline void _com_issue_error(HRESULT hr) { throw _com_error(hr); }
