// What the Winsock calls keep about a socket beyond what the system keeps: the outcome of a connect that
// was decided at once, the directions shut down, the address-reuse option as the program set it, and
// the socket's WSAAsyncSelect. Keyed by descriptor; an entry goes with closesocket.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/Winsock.h"

namespace platform::winsock {

class Selection;
class EventSelection;

struct SocketEntry {
    bool connectPending = false;
    bool outcomeKnown = false;
    int outcome = 0;  // Winsock number, 0 when the connect succeeded
    bool sendShutdown = false;
    bool receiveShutdown = false;
    bool reuseAddress = false;
    std::shared_ptr<Selection> selection;
    // Selections ended since the socket was made; one ended on another thread than its owner's may
    // still hold the descriptor in its owner's loop.
    std::vector<std::shared_ptr<Selection>> ending;
    std::shared_ptr<EventSelection> eventSelection;
};

inline int Descriptor(SOCKET s) { return static_cast<int>(static_cast<UINT_PTR>(s)); }

// Runs `use` on the socket's entry (made if needed) under the table's lock.
template <typename F>
auto WithEntry(int fd, F&& use);

std::mutex& TableLock();
SocketEntry& EntryLocked(int fd);
void EraseEntry(int fd);

template <typename F>
auto WithEntry(int fd, F&& use)
{
    std::lock_guard<std::mutex> guard(TableLock());
    return use(EntryLocked(fd));
}

// The outcome of a connect that has finished (the socket shows it), taken once; 0 after that, or the
// socket's pending error when no connect was pending. A Winsock number.
int TakeConnectOutcome(int fd);

// AsyncSelect.cpp: the socket started listening or connecting.
void SelectionChanged(int fd);
// AsyncSelect.cpp: recv, accept, recv with MSG_OOB, or a send that would block, re-enables its event.
void Reenable(int fd, long event);
// AsyncSelect.cpp: an accepted socket takes over the listening socket's selection.
void InheritSelection(int listening, int accepted);
// AsyncSelect.cpp: ends the socket's selection (before it is closed, or for another one).
void EndSelection(int fd);
// AsyncSelect.cpp: the socket is being closed after EndSelection; its entry goes. True when a selection
// still holds the descriptor in its owner's loop and closes it once it lets go; the caller closes it
// otherwise.
bool CloseWithSelections(int fd);
// AsyncSelect.cpp: whether a selection is active on the socket.
bool HasSelection(int fd);

// EventSelect.cpp: the WSAEventSelect side of Reenable and EndSelection, and whether one is active.
void ReenableEventSelection(int fd, long event);
void EndEventSelection(int fd);
bool HasEventSelection(int fd);

}  // namespace platform::winsock
