// The one iterator shape over the two sources of printers the list merges: the spooler's printers
// (CPrinterIter, items are names) and the printers stored in the registry (CPrinterSettingIter, items
// are records). Initialize once, then First and Next until one answers false.
#pragma once

#include "platform/WinTypes.h"

template <typename T>
class CBaseIter {
public:
    CBaseIter() = default;
    CBaseIter(const CBaseIter&) = delete;
    CBaseIter& operator=(const CBaseIter&) = delete;
    virtual ~CBaseIter() = default;

    virtual bool Initialize() = 0;
    // Back to the first item, loaded into `item`. A null item leaves the position as it was.
    virtual bool First(T* item)
    {
        if (item == nullptr || !IsValid()) return false;
        m_nIndex = 0;
        return Load(item);
    }
    // One item on, loaded into `item`.
    virtual bool Next(T* item)
    {
        if (item == nullptr || !IsValid()) return false;
        ++m_nIndex;
        return Load(item);
    }
    virtual bool IsValid() = 0;
    // Fills the item from the current position, moving on over what does not count as an item.
    virtual bool Load(T* item) = 0;

protected:
    DWORD m_nIndex = 0;
};
