/*
 * Decides whether a change of connection settings calls for new out-connections, and carries those
 * settings and the external module records through an archive. Fields are read back in the order
 * they were written; a settings record too old to hold the keep-alive value borrows it from the
 * configuration lent by the archive.
 */
#include "foundation/config/QVConnInfo.h"

#include "classlib/Archive.h"
#include "foundation/services/AppServices.h"
#include "foundation/config/Config.h"

BOOL CQVConnInfo::IsDifferent(const CQVConnInfo& a, const CQVConnInfo& b)
{
    if (a.m_nConnMode != b.m_nConnMode) return TRUE;
    // The modes are equal here, so testing one side covers both.
    if (a.m_nConnMode == 0) return FALSE;
    if (a.m_Info.m_strConnServer.CompareNoCase(b.m_Info.m_strConnServer) != 0) return TRUE;
    if (a.m_Info.m_nConnUID != b.m_Info.m_nConnUID) return TRUE;
    if (a.m_Info.m_nConnPort != b.m_Info.m_nConnPort) return TRUE;
    if (a.m_Info.m_nConnAuthKey != b.m_Info.m_nConnAuthKey) return TRUE;
    return FALSE;
}

IMPLEMENT_SERIAL(CQVConnInfo, CObject, VERSIONABLE_SCHEMA | 8)
IMPLEMENT_SERIAL(CExternModul, CObject, VERSIONABLE_SCHEMA | 1)

void CQVConnInfo::Serialize(CArchive& ar)
{
    // ConnAuthKey travels because the configuration client edits it; it is never traced here.
    if (ar.IsStoring()) {
        ar << m_nConnMode << m_Info.m_strConnServer << m_Info.m_nConnPort << m_Info.m_nConnAuthKey
           << m_Info.m_nConnUID << m_Info.m_nConnWait << m_Info.m_nConnKeepAlive;
        return;
    }
    const UINT schema = ar.GetObjectSchema();
    ar >> m_nConnMode >> m_Info.m_strConnServer >> m_Info.m_nConnPort >> m_Info.m_nConnAuthKey >> m_Info.m_nConnUID
        >> m_Info.m_nConnWait;
    // An older record ends after ConnWait; reading on would consume data that belongs to whatever
    // follows it.
    if (schema >= 3) {
        ar >> m_Info.m_nConnKeepAlive;
    } else if (const CConfiguration* running = CConfiguration::LentBy(ar)) {
        m_Info.m_nConnKeepAlive = running->m_ConnInfo.m_Info.m_nConnKeepAlive;
    }
}

void CExternModul::Serialize(CArchive& ar)
{
    if (ar.IsStoring()) {
        ar << m_strSecond << m_strFirst;
    } else {
        ar >> m_strSecond >> m_strFirst;
    }
}
