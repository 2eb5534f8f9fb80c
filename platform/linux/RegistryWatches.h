// Armed change notifications. A watch is one-shot: the first change it matches signals its event and
// removes it. Changes made in this process are matched as they commit; changes of other processes come
// from the store's change log, which the registry's watcher thread reads while watches are armed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/linux/RegistryStore.h"

namespace platform::registry {

struct Watch {
    std::uintptr_t owner = 0;  // the HKEY that armed it
    std::u16string path;       // folded full path of the watched key
    bool subtree = false;
    DWORD filter = 0;
    HANDLE event = nullptr;
    std::int64_t since = 0;  // the last logged change before it was armed, or already looked at
};

// Sub-key and value changes match by the filter at the key (or below it with a subtree watch); the
// deletion of the key or of any key above it matches whatever the filter.
bool Matches(const Watch& watch, const Change& change);

class WatchList {
public:
    void Add(Watch watch) { m_watches.push_back(std::move(watch)); }
    void DropOwner(std::uintptr_t owner);
    void Clear() { m_watches.clear(); }
    bool Empty() const { return m_watches.empty(); }

    // Changes this process just committed: every armed watch predates them.
    void Dispatch(const std::vector<Change>& changes);
    // Changes read from the log, other processes' only. With `gap` some changes were trimmed from the
    // log before they were read: every watch is signalled, as one of them may have matched.
    void DispatchLogged(const std::vector<LoggedChange>& changes, bool gap, DWORD ownPid);
    // The oldest point any watch still needs the log from.
    std::int64_t OldestSince() const;

private:
    std::vector<Watch> m_watches;
};

}  // namespace platform::registry
