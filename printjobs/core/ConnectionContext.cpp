/*
 * Gives connections a locked copy of the configuration's settings and passes their calls on to the
 * core. Either may be absent: Settings then returns defaults, and the forwarding calls do nothing
 * or return FALSE.
 */
#include "printjobs/core/ConnectionContext.h"

#include "foundation/config/Config.h"

// Only the pointers are kept; the context never deletes what they point to.
void CConnectionContext::SetConfiguration(CCriticalSection* configLock, CFullConfiguration* config)
{
    m_pConfigLock = configLock;
    m_pConfig = config;
}

CConnectionSettings CConnectionContext::Settings()
{
    CConnectionSettings settings;
    settings.MaxPacketSize = QV_DEFAULT_MAX_PACKET_SIZE;
    CSingleLock lock(&ConfigLock(), TRUE);
    // Read after the lock is taken, so the null check and the copying below see the same
    // configuration.
    const CFullConfiguration* config = m_pConfig;
    if (config == nullptr) return settings;
    settings.PacketSize = config->m_nPacketSize;
    settings.Bandwidth = config->m_nBandwidth;
    settings.BillingID = config->m_nBillingID;
    settings.MaxPacketSize = config->m_nMaxPacketSize;
    // The list ends at its first empty entry.
    if (LPCWSTR entry = config->GetRmtConf(); entry != nullptr) {
        while (*entry != 0) {
            const std::u16string name(entry);
            settings.RmtConf.append(name);
            settings.RmtConf.push_back(0);
            // Steps over the text and its NUL: for "a", NUL, "bc", NUL, NUL the steps are 2 and 3,
            // which lands on the final NUL.
            entry += name.size() + 1;
        }
    }
    // A configuration without entries thus gives a single NUL, while no configuration gives empty
    // text.
    settings.RmtConf.push_back(0);
    return settings;
}

void CConnectionContext::CreateNewConnectionIfPossible(BOOL inUse)
{
    if (m_pCore != nullptr) m_pCore->CreateNewConnectionIfPossible(inUse);
}

void CConnectionContext::EnableTrashing(BOOL enable)
{
    if (m_pCore != nullptr) m_pCore->EnableTrashing(enable);
}

void CConnectionContext::AddToTrash(const CString& path)
{
    if (m_pCore != nullptr) m_pCore->AddToTrash(path);
}

BOOL CConnectionContext::RestartAllListeners(BOOL showErrors)
{
    // FALSE can also be the core's own answer, so it does not tell a missing core from a failed
    // restart.
    return m_pCore != nullptr ? m_pCore->RestartAllListeners(showErrors) : FALSE;
}

BOOL CConnectionContext::BuildConnections(BOOL settingsChanged)
{
    return m_pCore != nullptr ? m_pCore->BuildConnections(settingsChanged) : FALSE;
}
