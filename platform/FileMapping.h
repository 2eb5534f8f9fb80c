// Named shared memory sections in the Windows shape: CreateFileMappingW, OpenFileMappingW,
// MapViewOfFile, UnmapViewOfFile.
//
// A section backed by the paging file is a file under <state>/sections/ (directory mode 0700, file
// mode 0600), so it is shared by the processes of the user that use the same state directory; the
// security attributes are not applied beyond that. As on Windows a section lives while a handle or a
// view of it exists: every holder keeps a shared lock on its file, and a file that no one holds any
// more (its last holder closed it or died) is gone for OpenFileMappingW and starts zeroed again for
// CreateFileMappingW. Only named sections backed by the paging file (file INVALID_HANDLE_VALUE) are
// offered; others give ERROR_NOT_SUPPORTED. The handle is a kernel object; CloseHandle closes it.
#pragma once

#include "platform/WinTypes.h"

constexpr DWORD ERROR_INVALID_ADDRESS = 487;

constexpr DWORD PAGE_READONLY = 0x02;
constexpr DWORD PAGE_READWRITE = 0x04;

constexpr DWORD FILE_MAP_WRITE = 0x0002;
constexpr DWORD FILE_MAP_READ = 0x0004;
constexpr DWORD FILE_MAP_ALL_ACCESS = 0x000F001F;

// ERROR_ALREADY_EXISTS (with a handle) when the section exists; it keeps its size then.
HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, LPCWSTR name);
// ERROR_FILE_NOT_FOUND when no such section exists.
HANDLE OpenFileMappingW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name);
// A view of `bytes` bytes from the offset (0: to the end). Writing needs FILE_MAP_WRITE and a
// read/write section. The view keeps its section alive until UnmapViewOfFile.
LPVOID MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes);
BOOL UnmapViewOfFile(LPCVOID address);

namespace platform::sections {

// The size of a view made by MapViewOfFile, so a reader knows how many bytes it may touch; 0 for an
// address that is no view.
SIZE_T ViewSize(LPCVOID address);

}  // namespace platform::sections
