// The remote configuration exchange's own state: the configuration archive of command 241 as far as
// it has arrived, bounded by QV_MAX_CONFIG_ARCHIVE. The protocol object reads the archive from its
// start each time more of it arrives and applies it once it reads whole (ProtoRemoteConf.cpp).
#pragma once

#include <cstddef>
#include <vector>

#include "platform/WinTypes.h"

class CRemoteConfPhase {
public:
    // A new archive begins.
    void Begin() { m_Archive.clear(); }
    // FALSE, with what had arrived dropped, when the bytes would take the archive beyond its bound.
    BOOL Append(const BYTE* data, std::size_t length);
    // The archive is read in place (the memory file takes a writable buffer).
    BYTE* Data() { return m_Archive.data(); }
    std::size_t Size() const { return m_Archive.size(); }
    // The archive has been read whole: its memory goes.
    void Release();

private:
    std::vector<BYTE> m_Archive;
};
