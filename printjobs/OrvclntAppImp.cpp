/*
 * Registers the process-wide core for as long as it lives and creates the running configuration on
 * first request, under its lock.
 */
#include "printjobs/OrvclntAppImp.h"

COrvclntAppImp::COrvclntAppImp()
{
    Register(this);
}

COrvclntAppImp::~COrvclntAppImp()
{
    Register(nullptr);
    m_pConfig.reset();
}

CFullConfiguration* COrvclntAppImp::CreateConfiguration()
{
    CSingleLock lock(&m_csConfig, TRUE);
    if (!m_pConfig) m_pConfig = std::make_unique<CFullConfiguration>(TRUE);
    return m_pConfig.get();
}
