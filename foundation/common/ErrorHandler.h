// Base of classes that keep the error code of their own last failed operation. The code belongs to
// the object; it has nothing to do with the thread's last error.
#pragma once

#include "platform/WinTypes.h"

class CErrorHandler {
public:
    CErrorHandler() = default;
    CErrorHandler(const CErrorHandler&) = default;
    CErrorHandler& operator=(const CErrorHandler&) = default;
    virtual ~CErrorHandler() = default;

    virtual DWORD GetLastError() const { return m_lastError; }
    virtual void SetLastError(DWORD error) { m_lastError = error; }

private:
    DWORD m_lastError = 0;
};
