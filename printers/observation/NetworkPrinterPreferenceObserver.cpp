#include "printers/observation/NetworkPrinterPreferenceObserver.h"

#include <vector>

#include "foundation/log/DebugLog.h"
#include "printers/observation/RegistryNames.h"

namespace {

// Calls `visit` with each connection's sub-key name and its "DevMode" value, or null when the value
// cannot be loaded. A connection removed while the sub-keys are walked has no value.
template <typename Visit>
void ForEachConnectionDevMode(HKEY connections, Visit visit)
{
    std::vector<CString> names;
    printerwatch::EnumSubKeyNames(connections, names);
    for (const CString& name : names) {
        CQvRegKey connection(connections, name);
        const bool opened = connection.Open(FALSE, KEY_QUERY_VALUE) != FALSE;
        CQvRegValue devMode(connection, u"DevMode");
        if (!visit(name, opened && devMode.Load() ? &devMode : nullptr)) return;
    }
}

}  // namespace

// The thread runs this class's handler, so it ends before this part of the object goes.
CNetworkPrinterPreferenceObserver::~CNetworkPrinterPreferenceObserver() { StopObserve(); }

LPCWSTR CNetworkPrinterPreferenceObserver::GetKeyPath() const { return u"Printers\\Connections"; }
HKEY CNetworkPrinterPreferenceObserver::GetRootKey() const { return HKEY_CURRENT_USER; }
DWORD CNetworkPrinterPreferenceObserver::GetNotifyFilter() const { return REG_NOTIFY_CHANGE_LAST_SET; }

BOOL CNetworkPrinterPreferenceObserver::CreateInitialSnapshot()
{
    QV_TRACE(4, "CNetworkPrinterPreferenceObserver::CreateInitialSnapshot",
             "Creating initial network printer devmode snapshot...");
    ForEachConnectionDevMode(m_key, [&](const CString& subKey, const CQvRegValue* devMode) {
        if (devMode == nullptr) {
            QV_TRACE(2, "CNetworkPrinterPreferenceObserver::CreateInitialSnapshot",
                     "Could not load devmode for connected printer '%s'", subKey);
        } else {
            // One connection's empty DEVMODE must not keep every other connection unobserved: it is
            // left out (AddEntryToList says so), and a DEVMODE written for it later is reported.
            AddEntryToList(printerwatch::ConnectionToPrinterName(subKey), devMode->GetData(), devMode->GetSize());
        }
        return true;
    });
    return TRUE;
}

bool CNetworkPrinterPreferenceObserver::OnEvent(DWORD, HANDLE)
{
    std::vector<CString> changed;
    CSingleLock lock(&m_lock, TRUE);
    if (IsStopping()) return true;
    // Armed again before the connections are read, so a change made while they are read is not lost.
    const bool armed = Arm();
    ForEachConnectionDevMode(m_key, [&](const CString& subKey, const CQvRegValue* devMode) {
        const CString name = printerwatch::ConnectionToPrinterName(subKey);
        if (devMode == nullptr) {
            QV_TRACE(1, "CNetworkPrinterPreferenceObserver::OnEvent", "Could not load devmode for connected printer '%s'", name);
        } else if (CheckForChangedDevmode(name, *devMode)) {
            changed.push_back(name);
        }
        return true;
    });
    const bool goOn = armed && !IsStopping();
    lock.Unlock();
    Report(changed);
    return goOn;
}
