/*
 * Builds the logger described in the registry and makes it the process-wide one, or takes it down.
 * Stream and logger are first made in locals, so a set-up that fails leaves the caller's stream
 * and the current logger as they were. The logger writes through a plain pointer, so it has to go
 * before its stream does.
 */
#include "vcclient/LogConfig.h"

#include <new>

#include "platform/Registry.h"
#include "vcclient/Logger.h"
#include "vcclient/RegKey.h"
#include "vcclient/RegValue.h"

namespace Orvalis::Logging {
namespace {

constexpr const char16_t* kSettingsKey = u"Software\\Orvalis\\QVClnICA";

}  // namespace

bool ConfigureLogging(System::Types::CClassPtr<CLogStreamFile>& stream, bool& statistics)
{
    statistics = false;
    System::CQvRegKey key(HKEY_LOCAL_MACHINE, kSettingsKey);
    if (!key.Open(false, KEY_READ)) return false;
    System::Types::CWideBuffer path;
    DWORD mask = 0;
    const System::CQvRegValue file(key, u"DebugFile");
    const System::CQvRegValue level(key, u"DebugLevel");
    if (!file.GetString(path) || !level.GetDWORD(mask) || mask == 0 || path.GetLength() == 0) return false;

    System::Types::CClassPtr<CLogStreamFile> created(new (std::nothrow) CLogStreamFile());
    // Without keepOpen only the mutex is made here; the file is first opened by a record.
    if (created.IsEmpty() || !created->Open(path.GetString(), kLogMutexName, false)) return false;
    CLogger* const logger = new (std::nothrow) CDefaultLogger(created.Get(), mask, true, true);
    if (logger == nullptr) return false;
    // The old logger goes before the stream it wrote to.
    SetLogger(logger, true);
    stream = created;
    created.Reset();
    // A mask of 9 gives 9 & 8 = 8 and turns statistics on; 7 gives 0.
    statistics = (mask & kLogStatistics) != 0;
    if (statistics) ORV_VCLOG(kLogStatistics, u"OrvClntVD", "Statistics enabled");
    return true;
}

void ShutDownLogging(System::Types::CClassPtr<CLogStreamFile>& stream)
{
    SetLogger(nullptr, true);
    stream.Reset();
}

}  // namespace Orvalis::Logging
