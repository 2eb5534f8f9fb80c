/*
 * Gathers the archive's pieces in arrival order and drops them all at the bound; release also asks
 * for the capacity back, which clearing keeps.
 */
#include "printjobs/protocol/RemoteConfPhase.h"

#include "printjobs/protocol/ProtoWire.h"

BOOL CRemoteConfPhase::Append(const BYTE* data, std::size_t length)
{
    if (m_Archive.size() + length > QV_MAX_CONFIG_ARCHIVE) {
        m_Archive.clear();
        return FALSE;
    }
    m_Archive.insert(m_Archive.end(), data, data + length);
    return TRUE;
}

void CRemoteConfPhase::Release()
{
    m_Archive.clear();
    m_Archive.shrink_to_fit();
}
