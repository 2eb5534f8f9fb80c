/*
 * Registers the build's version numbers under the path of the running executable.
 */
#include "shell/ProgramVersion.h"

#include <string>

platform::modules::FileVersion ProgramVersion()
{
    return platform::modules::FileVersion{ORV_VERSION_MAJOR, ORV_VERSION_MINOR, ORV_VERSION_BUILD,
                                          ORV_VERSION_REVISION};
}

void RegisterProgramVersion()
{
    // A returned length equal to the buffer size means the path was cut, so the buffer doubles
    // from 260 up to 33280, the last size tried.
    std::u16string path(260, u'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return;
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        if (path.size() >= 32768) return;
        path.resize(path.size() * 2);
    }
    platform::modules::RegisterFileVersion(path, ProgramVersion());
}
