// Unpacking a received zip archive into one file. The names of the entries are never used as paths:
// every file entry is written to the given output path, so an archive with several files leaves the
// last one's bytes there, and no entry can reach another place on disk.
#pragma once

// 1 when every entry was extracted, 0 otherwise (not an archive, a damaged entry, an output that
// cannot be opened or written). An archive without entries gives 1 and leaves the output untouched.
// The archive is closed on every path.
// At most `maxOutputBytes` are written in all: an archive that unpacks to more gives 0 once the
// bound is reached (what was written stays, for the caller to delete).
int ExtractZipToFile(const char* outputPath, const char* archivePath,
                     unsigned long long maxOutputBytes = ~0ULL);
