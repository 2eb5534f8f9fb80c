// The memory file that carries printer property blobs, with a deep-copy assignment.
#pragma once

#include "classlib/MemFile.h"

class CAdvMemFile : public CMemFile {
public:
    explicit CAdvMemFile(UINT growBytes = 1024) : CMemFile(growBytes) {}
    CAdvMemFile(const CAdvMemFile&) = delete;

    // Makes this file an independent copy of the source's bytes, positioned at the start and owning
    // its buffer; the growth step becomes 0, as after a close. An empty source leaves this file empty.
    // Throws CMemoryException when the copy cannot be allocated, leaving this file empty.
    CAdvMemFile& operator=(const CMemFile& source);
    CAdvMemFile& operator=(const CAdvMemFile& source) { return *this = static_cast<const CMemFile&>(source); }
};
