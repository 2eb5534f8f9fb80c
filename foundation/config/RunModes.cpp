/*
 * Both accessors hold one mutex, so the target is never copied while being replaced.
 */
#include "foundation/config/RunModes.h"

CString CRunModes::GetGUITarget() const
{
    std::lock_guard<std::mutex> hold(m_targetLock);
    return m_strGUITarget;
}

void CRunModes::SetGUITarget(const CString& target)
{
    std::lock_guard<std::mutex> hold(m_targetLock);
    m_strGUITarget = target;
}
