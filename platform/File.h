// Files, directories and temporary files in the Windows shape. Paths are UTF-16 and are used as given:
// they are Linux paths, '/' separates, and a backslash is an ordinary character of a name.
//
// File handles live in the kernel-object table, so CloseHandle closes them. Share modes are enforced
// between the handles of this process (and against DeleteFileW/MoveFileExW of a file opened without
// FILE_SHARE_DELETE), not against other processes.
#pragma once

#include "platform/Error.h"
#include "platform/WinTypes.h"

constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;
// Without GENERIC_WRITE: every write goes to the file's end at the moment of the write, wherever other
// handles or processes have moved it meanwhile.
constexpr DWORD FILE_APPEND_DATA = 0x4;

constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD FILE_SHARE_DELETE = 0x4;

constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;

constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x2;
constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x4;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD FILE_ATTRIBUTE_TEMPORARY = 0x100;
constexpr DWORD FILE_FLAG_DELETE_ON_CLOSE = 0x04000000;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;
constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFF;
constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFF;

constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x2;
constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x8;

constexpr DWORD MAX_PATH = 260;

union LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER*;
using PLONG = LONG*;

struct OVERLAPPED;
using LPOVERLAPPED = OVERLAPPED*;

struct WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
};
using LPWIN32_FIND_DATAW = WIN32_FIND_DATAW*;

// ERROR_ALREADY_EXISTS is the last error after OPEN_ALWAYS/CREATE_ALWAYS found the file, 0 otherwise.
// A directory cannot be opened (ERROR_ACCESS_DENIED). Template files and overlapped I/O are not
// supported.
HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);
// Reads up to `toRead` bytes; at the end of the file TRUE with 0 bytes read.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped);
// Writes all bytes unless an error stops it; `written` tells how many went out.
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED overlapped);
DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD moveMethod);
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER newPosition, DWORD moveMethod);
DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh);
BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size);
BOOL FlushFileBuffers(HANDLE file);
// Cuts or extends the file at the current position.
BOOL SetEndOfFile(HANDLE file);

BOOL DeleteFileW(LPCWSTR fileName);
// Without MOVEFILE_REPLACE_EXISTING an existing target gives ERROR_ALREADY_EXISTS; the check and the
// rename are one step. MOVEFILE_COPY_ALLOWED copies across file systems.
BOOL MoveFileExW(LPCWSTR existingName, LPCWSTR newName, DWORD flags);
// With failIfExists an existing target gives ERROR_FILE_EXISTS.
BOOL CopyFileW(LPCWSTR existingName, LPCWSTR newName, BOOL failIfExists);
BOOL CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES security);
BOOL RemoveDirectoryW(LPCWSTR pathName);
// FILE_ATTRIBUTE_DIRECTORY for a directory; a file is FILE_ATTRIBUTE_NORMAL, or READONLY when its owner
// cannot write it.
DWORD GetFileAttributesW(LPCWSTR fileName);

// The process's temporary directory: "<state directory>/tmp/", private to its owner (mode 0700).
// Returns the length without the NUL, or the size needed (NUL included) when the buffer is too small.
DWORD GetTempPathW(DWORD bufferLength, LPWSTR buffer);
// "<path>/<first 3 characters of prefix><hex number>.TMP" into a buffer of MAX_PATH characters. With
// unique 0 a number is chosen and the file is created exclusively (mode 0600); otherwise the name is
// only built. Returns the number used, 0 on failure.
UINT GetTempFileNameW(LPCWSTR pathName, LPCWSTR prefixString, UINT unique, LPWSTR tempFileName);

// Wildcards ('*', '?') in the last component only, matched without regard to case; "*.*" matches every
// name. "." and ".." are listed as on Windows. The names are listed in sorted order.
HANDLE FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findData);
BOOL FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW findData);
BOOL FindClose(HANDLE find);

namespace platform {

// Whether `path` still names the file the handle has open: FALSE once the file was deleted, or
// renamed away (whatever now has its name), or the handle is none. One look at each, no opening. When
// it does, `size` (if given) receives the file's size as that look saw it.
BOOL IsFileAtPath(HANDLE file, LPCWSTR path, ULONGLONG* size = nullptr);

}  // namespace platform
