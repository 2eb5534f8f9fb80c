#include "printers/observation/NetworkPrinterObserver.h"

#include <vector>

#include "foundation/log/DebugLog.h"
#include "printers/observation/RegistryNames.h"

namespace {

constexpr const char16_t* kConnectionsPath = u"Printers\\Connections";
constexpr DWORD kConnectionsFilter = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET;

}  // namespace

CNetworkPrinterObserver::CNetworkPrinterObserver(CPrinterAddRemoveListener* listener)
    : m_key(HKEY_CURRENT_USER, kConnectionsPath), m_pDefaultListener(listener)
{
}

CNetworkPrinterObserver::~CNetworkPrinterObserver()
{
    StopObserve();
    // The handler uses this object's members, so the thread ends before they go.
    StopThread();
}

BOOL CNetworkPrinterObserver::Arm()
{
    m_bArmed = m_key.NotifyChanges(TRUE, kConnectionsFilter, GetEvent(0)) != FALSE;
    return m_bArmed ? TRUE : FALSE;
}

BOOL CNetworkPrinterObserver::StartObserve(CPrinterAddRemoveListener* listener)
{
    if (listener == nullptr) return FALSE;
    StopObserve();
    if (!IsRunning()) {
        // A thread that ended because arming failed is collected before a new one is made.
        StopThread();
        if (!CreateEvents(1)) return FALSE;
        if (!m_key.Open(TRUE, KEY_READ, HKEY_CURRENT_USER, kConnectionsPath)) {
            QV_TRACE(1, "CNetworkPrinterObserver::StartObserve",
                     "Cannot start NetworkPrinterObserver because we cannot open registry key <HKCU\\Printers\\Connections>");
            return FALSE;
        }
        m_bArmed = false;
    }
    CSingleLock lock(&m_lock, TRUE);
    // Armed before the names are read: a connection made while they are read signals a pass that sees it.
    if (!m_bArmed && !Arm()) return FALSE;
    std::vector<CString> names;
    printerwatch::EnumSubKeyNames(m_key, names);
    for (const CString& name : names) m_names.SetAt(name, nullptr);
    m_pListener = listener;
    m_bStarted = IsRunning() ? true : StartThread() != FALSE;
    return m_bStarted ? TRUE : FALSE;
}

void CNetworkPrinterObserver::StopObserve()
{
    CSingleLock lock(&m_lock, TRUE);
    m_names.RemoveAll();
    m_bStarted = false;
}

bool CNetworkPrinterObserver::OnEvent(DWORD, HANDLE)
{
    CSingleLock lock(&m_lock, TRUE);
    if (!m_bStarted) {
        m_bArmed = false;
        return true;
    }
    // Armed again before the key is read, so a change made while it is read is not lost.
    const bool armed = Arm() != FALSE;
    bool added = false;
    bool removed = false;
    std::vector<CString> names;
    // A failed read tells nothing about the connections; the known ones stay as they are.
    if (printerwatch::EnumSubKeyNames(m_key, names)) {
        CMap<CString, const CString&, void*, void*> current{10};
        for (const CString& name : names) {
            current.SetAt(name, nullptr);
            void* unused = nullptr;
            if (!m_names.Lookup(name, unused)) {
                m_names.SetAt(name, nullptr);
                added = true;
            }
        }
        std::vector<CString> gone;
        POSITION pos = m_names.GetStartPosition();
        while (pos != nullptr) {
            CString name;
            void* unused = nullptr;
            m_names.GetNextAssoc(pos, name, unused);
            if (!current.Lookup(name, unused)) gone.push_back(name);
        }
        for (const CString& name : gone) m_names.RemoveKey(name);
        removed = !gone.empty();
    }
    CPrinterAddRemoveListener* const listener = m_pListener;
    // The listener's passes reach the printer list, which may restart this watcher: no lock is held.
    lock.Unlock();
    if (listener != nullptr) {
        if (added) listener->PrinterAdded();
        if (removed) listener->PrinterRemoved();
    }
    return armed;
}
