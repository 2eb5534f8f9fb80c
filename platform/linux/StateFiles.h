// The state directory holds the registry, whose values include the cloud tokens, client secrets and
// the remote configuration's key, so it and the registry's database belong to the account that runs
// the program alone. Modes are set explicitly after creation, so no umask (neither a permissive one
// nor one that takes the owner's own bits away) decides them; existing files only ever lose bits.
#pragma once

#include <string>

namespace platform::statefiles {

// Creates `dir` when it is missing (parents as the umask says), the directory itself as 0700. An
// existing directory is left as it is: it may be one the administrator shares on purpose. FALSE when
// it is not there afterwards.
bool MakePrivateDirectory(const std::string& dir);

// Before the database `file` is opened: a missing file is created empty with mode 0600; an existing
// one, and its side files (-wal, -shm, -journal) when there, that group or others may read or write
// lose those bits, each with a notice (TakeStateNotices). The database engine gives side files it
// creates the mode of the database, so they follow.
void MakePrivateDatabase(const std::string& file);

// Remembers a notice for the program to report (thread-safe).
void AddNotice(std::string line);

}  // namespace platform::statefiles
