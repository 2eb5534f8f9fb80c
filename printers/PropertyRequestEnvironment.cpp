/*
 * Answers property requests from the configuration and preview loader it was handed, taking the
 * matching lock before it reads either and giving an empty text or false where a pointer is null.
 */
#include "printers/PropertyRequestEnvironment.h"

#include <mutex>

#include "foundation/config/Config.h"
#include "foundation/services/PreviewLoader.h"

namespace {

// The preview component's base module, whose extended interface the print servers are told about.
constexpr const char16_t* kPreviewModule = u"vuvove.dll";

}  // namespace

CString CServicePropertyEnvironment::CopyCustomMapperFile()
{
    if (m_pConfigLock == nullptr || m_pConfig == nullptr) return CString();
    CSingleLock hold(m_pConfigLock, TRUE);
    // The return value is built before the guard is destroyed, so the lock still covers it.
    return m_pConfig->m_strCustomMapperFile;
}

bool CServicePropertyEnvironment::PreviewOffersExtendedInterface()
{
    if (m_pPreview == nullptr) return false;
    std::lock_guard<std::mutex> hold(PreviewLoadLock());
    if (m_pPreview->GetModule() == nullptr) m_pPreview->Load(kPreviewModule);
    return m_pPreview->GetModule() != nullptr && m_pPreview->IsExtendedInterface() != FALSE;
}
