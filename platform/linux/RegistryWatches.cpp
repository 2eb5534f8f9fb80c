/*
 * Decides which watches a batch of changes wakes. A watch fires once: its event is set and it
 * leaves the list. Dispatch takes changes directly, while DispatchLogged takes change log entries
 * and uses each watch's `since` to pass over older ones.
 */
#include "platform/linux/RegistryWatches.h"

#include <algorithm>

#include "platform/Sync.h"
#include "platform/linux/RegistryPath.h"

namespace platform::registry {

bool Matches(const Watch& watch, const Change& change)
{
    // The filter and subtree flag don't count here, and the test runs the other way: deleting a
    // key fires watches on it and on keys below it.
    if (change.kind == ChangeKind::Deleted) return IsAtOrBelow(watch.path, change.path);
    if ((watch.filter & static_cast<DWORD>(change.kind)) == 0) return false;
    return watch.subtree ? IsAtOrBelow(change.path, watch.path) : change.path == watch.path;
}

void WatchList::DropOwner(std::uintptr_t owner)
{
    m_watches.erase(std::remove_if(m_watches.begin(), m_watches.end(),
                                   [owner](const Watch& w) { return w.owner == owner; }),
                    m_watches.end());
}

void WatchList::Dispatch(const std::vector<Change>& changes)
{
    auto fired = [&](const Watch& w) {
        for (const Change& change : changes) {
            if (Matches(w, change)) {
                SetEvent(w.event);  // an event closed meanwhile is no error of the writer's
                return true;
            }
        }
        return false;
    };
    m_watches.erase(std::remove_if(m_watches.begin(), m_watches.end(), fired), m_watches.end());
}

void WatchList::DispatchLogged(const std::vector<LoggedChange>& changes, bool gap, DWORD ownPid)
{
    std::int64_t last = 0;
    for (const LoggedChange& c : changes) last = std::max(last, c.seq);
    std::vector<Watch> kept;
    for (Watch& w : m_watches) {
        // After a gap the trimmed entries can't be checked, so every watch fires.
        bool match = gap;
        for (std::size_t i = 0; i < changes.size() && !match; ++i) {
            const LoggedChange& c = changes[i];
            match = c.seq > w.since && c.pid != ownPid && Matches(w, c.change);
        }
        if (match) {
            SetEvent(w.event);
        } else {
            // With `since` 5 and unmatched entries 6 to 9 it becomes 9; an empty batch leaves
            // `last` 0 and `since` unchanged.
            w.since = std::max(w.since, last);
            kept.push_back(std::move(w));
        }
    }
    m_watches = std::move(kept);
}

std::int64_t WatchList::OldestSince() const
{
    // Stays 0 when there are no watches.
    std::int64_t oldest = 0;
    bool first = true;
    for (const Watch& w : m_watches) {
        if (first || w.since < oldest) oldest = w.since;
        first = false;
    }
    return oldest;
}

}  // namespace platform::registry
