/*
 * Compares two connection records, mode first, stopping at the first difference.
 */
#include "foundation/QVConnInfo.h"

BOOL CQVConnInfo::IsDifferent(const CQVConnInfo& a, const CQVConnInfo& b)
{
    if (a.m_nConnMode != b.m_nConnMode) return TRUE;
    // Both modes are 0 here, so records whose server fields differ still count as equal.
    if (a.m_nConnMode == 0) return FALSE;
    if (a.m_Info.m_strConnServer.CompareNoCase(b.m_Info.m_strConnServer) != 0) return TRUE;
    if (a.m_Info.m_nConnUID != b.m_Info.m_nConnUID) return TRUE;
    if (a.m_Info.m_nConnPort != b.m_Info.m_nConnPort) return TRUE;
    if (a.m_Info.m_nConnAuthKey != b.m_Info.m_nConnAuthKey) return TRUE;
    return FALSE;
}
