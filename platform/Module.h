// Loading libraries by name or path, their entry points, file names and file versions.
//
// Real shared libraries load with dlopen: a name with a "/" is a path, any other name is looked up
// first among the built-in modules (below), then by the system's library search. Built-in modules
// are tables of entry points that the platform itself offers under a Windows library name (such as
// "Dnsapi.dll") and that tests register to stand for a library; a built-in module may also answer to
// a file path. Names of built-in modules match without regard to case, with or without ".dll".
//
// File versions: a built-in module may carry one; a real file carries one when a text file
// "<path>.version" lies beside it, whose first line is the file version "major.minor.build.revision"
// and whose optional second line is the product version (else the same). The version block that
// GetFileVersionInfoW fills is opaque; VerQueryValueW reads its "\" root as VS_FIXEDFILEINFO.
//
// GetModuleHandleW lives in platform/Resources.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/Error.h"
#include "platform/WinTypes.h"

// A function pointer with no parameters, the one type any entry point converts to and from without a
// cast warning; callers cast it to the entry point's own type.
using FARPROC = void (*)();
using PUINT = UINT*;

constexpr DWORD DONT_RESOLVE_DLL_REFERENCES = 0x00000001;
constexpr DWORD LOAD_LIBRARY_AS_DATAFILE = 0x00000002;
constexpr DWORD LOAD_WITH_ALTERED_SEARCH_PATH = 0x00000008;
constexpr DWORD LOAD_LIBRARY_AS_IMAGE_RESOURCE = 0x00000020;
constexpr DWORD LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE = 0x00000040;

// Loads the library (or counts one more load of a library already loaded: the same handle comes
// back). A missing file or an unknown name gives ERROR_MOD_NOT_FOUND; a file that is no loadable
// library ERROR_BAD_EXE_FORMAT; a directory ERROR_ACCESS_DENIED.
HMODULE LoadLibraryW(LPCWSTR fileName);
// `file` must be null. LOAD_LIBRARY_AS_DATAFILE (and the image-resource forms) maps a real file
// without running any of its code: it has no entry points. Other flags load as LoadLibraryW.
HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE file, DWORD flags);
// Ordinals are not supported (ERROR_PROC_NOT_FOUND).
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
// Unloads when the last load is freed; the handle is invalid afterwards.
BOOL FreeLibrary(HMODULE module);
// A null module, or the executable's instance, is the executable (/proc/self/exe). A built-in module
// without a file path reports its name. Too small a buffer: the name cut to size - 1 characters and
// terminated, the result `size` and ERROR_INSUFFICIENT_BUFFER.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);

struct VS_FIXEDFILEINFO {
    DWORD dwSignature;  // 0xFEEF04BD
    DWORD dwStrucVersion;
    DWORD dwFileVersionMS;
    DWORD dwFileVersionLS;
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
};

constexpr DWORD VS_FFI_SIGNATURE = 0xFEEF04BD;
constexpr DWORD VS_FFI_STRUCVERSION = 0x00010000;
constexpr DWORD VOS_NT_WINDOWS32 = 0x00040004;
constexpr DWORD VFT_UNKNOWN = 0;
constexpr DWORD VFT_APP = 1;
constexpr DWORD VFT_DLL = 2;

// The size of the file's version block; 0 with ERROR_FILE_NOT_FOUND for a missing file and
// ERROR_RESOURCE_TYPE_NOT_FOUND for a file without a version. `handle` receives 0.
DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, LPDWORD handle);
// Too small a buffer gives ERROR_INSUFFICIENT_BUFFER.
BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD handle, DWORD length, LPVOID data);
// Only the root "\" is known: a pointer into the block at its VS_FIXEDFILEINFO.
BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, PUINT length);

// Processes as far as their modules go. Only this process can be opened: another process id gives
// ERROR_INVALID_PARAMETER. The handle is a kernel object; CloseHandle closes it.
constexpr DWORD PROCESS_VM_READ = 0x0010;
constexpr DWORD PROCESS_QUERY_INFORMATION = 0x0400;
HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId);
// The module handles of this process (GetCurrentProcess() or an OpenProcess handle): the executable
// first, then every loaded library in the order of its first load. Fills as many as `cb` bytes hold
// and sets `needed` to the bytes the whole list takes.
BOOL EnumProcessModules(HANDLE process, HMODULE* modules, DWORD cb, LPDWORD needed);

namespace platform::modules {

struct FileVersion {
    WORD major = 0;
    WORD minor = 0;
    WORD build = 0;
    WORD revision = 0;
};

using SymbolTable = std::map<std::string, FARPROC>;

template <typename F>
FARPROC Proc(F* function)
{
    return reinterpret_cast<FARPROC>(function);
}

// Offers a built-in module under `name`, replacing one of that name. With a path, loading that path
// loads this module too, and the module's file name is the path. A version becomes the file version
// (and product version) of the module's path, or of its name when it has no path. Handles of a
// module already loaded keep the table they were loaded with.
void RegisterFakeModule(const std::u16string& name, SymbolTable symbols, const std::u16string& path = {},
                        std::optional<FileVersion> version = std::nullopt);
void UnregisterFakeModule(const std::u16string& name);
// While hidden, a built-in module cannot be loaded (ERROR_MOD_NOT_FOUND); handles already loaded stay.
void SetModuleHidden(const std::u16string& name, bool hidden);

// Gives a file a version without a file beside it (and the executable one).
void RegisterFileVersion(const std::u16string& path, FileVersion fileVersion,
                         std::optional<FileVersion> productVersion = std::nullopt);

// The handle of a loaded module by name (its file name part, without regard to case) or path; null
// when it is not loaded.
HMODULE FindLoadedModule(LPCWSTR name);

}  // namespace platform::modules
