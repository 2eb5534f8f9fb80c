/*
 * Takes and releases two kinds of lock behind one interface: a recursive in-process mutex, and a
 * Windows mutex that cannot be taken until Create succeeds.
 */
#include "vcclient/Synchronization.h"

#include "platform/Error.h"

namespace Orvalis::System::Synchronization {

bool CCriticalSection::Lock(DWORD)
{
    m_section.lock();
    return true;
}

bool CCriticalSection::TryLock() { return m_section.try_lock(); }

void CCriticalSection::Unlock() { m_section.unlock(); }

bool CMutex::Create(const char16_t* name)
{
    // The old mutex is let go first, so a failed Create leaves none.
    m_handle.Reset();
    HANDLE const handle = CreateMutexW(nullptr, FALSE, name);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        SetError(GetLastError());
        return false;
    }
    m_handle.Reset(handle);
    return true;
}

bool CMutex::Lock(DWORD milliseconds)
{
    if (!m_handle.IsValid()) return false;
    const DWORD result = WaitForSingleObject(m_handle.Get(), milliseconds);
    if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) return true;
    // A time-out is a wait result and sets no last error, so it gets its own code here.
    SetError(result == WAIT_TIMEOUT ? ERROR_TIMEOUT : GetLastError());
    return false;
}

void CMutex::Unlock()
{
    if (m_handle.IsValid()) ReleaseMutex(m_handle.Get());
}

}  // namespace Orvalis::System::Synchronization
