/*
 * Clears the version details a record has gathered, so it reads as undetermined again.
 */
#include "foundation/QVModVer.h"

void CQVModVer::Reset()
{
    m_strClientVersion.Empty();
    m_strPreviewVersion.Empty();
    m_strXPSPreviewVersion.Empty();
    m_strPrintTicketVersion.Empty();
    m_nClientSpecifier = 0;
    m_bDetermined = false;
}
