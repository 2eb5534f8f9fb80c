// Shell verbs on files: the application registered for a file type opens or prints a file.
//
// Registration as on Windows, under HKEY_CLASSES_ROOT (HKLM SOFTWARE\Classes): the default value of
// ".<ext>" names a program id, and the default value of "<progid>\shell\<verb>\command" is the
// command line of the verb, for example  "/usr/bin/psprint" --printer "%2" "%1".
//
// A command line is split into arguments as a Windows command line is (blanks separate, double
// quotes group, \" is a quote), and only then are the place-holders replaced inside each argument:
// %1 and %L by the file, %2 .. %9 by the parameters (themselves split the same way), %* by all of them
// as separate arguments. So a file or printer name never becomes more than its own argument, and no
// shell ever reads the line. The program (an absolute path, or a name looked up in PATH) is started
// directly, its standard input and output on /dev/null, its error output the service's, and no other
// handle of the service open in it.
#pragma once

#include "platform/Error.h"
#include "platform/WinTypes.h"
#include "platform/Window.h"

// Results of FindExecutableW and ShellExecuteExW's hInstApp; above 32 means success.
constexpr UINT_PTR SE_ERR_FNF = 2;
constexpr UINT_PTR SE_ERR_PNF = 3;
constexpr UINT_PTR SE_ERR_ACCESSDENIED = 5;
constexpr UINT_PTR SE_ERR_NOASSOC = 31;
constexpr UINT_PTR SE_SUCCESS = 42;

// SW_HIDE and SW_SHOWNORMAL come from platform/Window.h, the show commands' one home.

constexpr ULONG SEE_MASK_NOCLOSEPROCESS = 0x00000040;
constexpr ULONG SEE_MASK_FLAG_NO_UI = 0x00000400;

struct SHELLEXECUTEINFOW {
    DWORD cbSize;
    ULONG fMask;
    HWND hwnd;
    LPCWSTR lpVerb;        // null: "open"
    LPCWSTR lpFile;
    LPCWSTR lpParameters;  // the verb's %2 .. %9
    LPCWSTR lpDirectory;   // the program's working directory; null: the service's
    int nShow;             // there is no desktop: the program is never shown
    HINSTANCE hInstApp;    // out: above 32 on success, else an SE_ERR_* value
    void* lpIDList;
    LPCWSTR lpClass;
    void* hkeyClass;
    DWORD dwHotKey;
    HANDLE hIconOrMonitor;
    HANDLE hProcess;  // out with SEE_MASK_NOCLOSEPROCESS: the started program; the caller closes it
};

// The program that opens the file: the first argument of the "open" command of its type, into
// `result` (MAX_PATH characters). The file must exist: SE_ERR_FNF; no type or no open command:
// SE_ERR_NOASSOC. A relative file name is taken relative to `directory` when one is given.
HINSTANCE FindExecutableW(LPCWSTR file, LPCWSTR directory, LPWSTR result);

// Starts the program of the verb of the file's type. FALSE with the last error (ERROR_NO_ASSOCIATION
// when the type has no such verb, ERROR_FILE_NOT_FOUND for a missing file or program) and hInstApp.
BOOL ShellExecuteExW(SHELLEXECUTEINFOW* info);

// Starting a program directly, as CreateProcessW does. The program is `applicationName` when given
// (a path used as given: no search), else the command line's first argument (looked up in PATH when
// it has no "/"). The command line is split as Windows splits one and becomes the program's
// arguments, its first included; without one the program's name is the only argument. Standard input
// and output are /dev/null, error output is the caller's, and no other descriptor of the caller is
// open in the program, whatever `inheritHandles` says. Only the default environment (null) is
// offered; CREATE_SUSPENDED is refused (ERROR_INVALID_PARAMETER); the other flags change nothing
// here (there are no consoles). The thread handle stands for the program's first thread: it is
// signalled when the program ends. Both handles are the caller's to close; closing them leaves the
// program running.
constexpr DWORD CREATE_NEW_CONSOLE = 0x00000010;
constexpr DWORD CREATE_NO_WINDOW = 0x08000000;

struct STARTUPINFOW {
    DWORD cb;
    LPWSTR lpReserved;
    LPWSTR lpDesktop;
    LPWSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
};
using LPSTARTUPINFOW = STARTUPINFOW*;

struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};
using LPPROCESS_INFORMATION = PROCESS_INFORMATION*;

// FALSE with the last error (ERROR_FILE_NOT_FOUND for a missing program, ERROR_ACCESS_DENIED for one
// that cannot be run).
BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                    LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                    LPVOID environment, LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                    LPPROCESS_INFORMATION processInformation);

// Process handles are kernel objects: a wait on one ends when the program has ended.
// Ends the program at once (it is killed; its exit code is then `exitCode`).
BOOL TerminateProcess(HANDLE process, UINT exitCode);
// STILL_ACTIVE while it runs.
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode);
