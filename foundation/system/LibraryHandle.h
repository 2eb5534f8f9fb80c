// A library loaded at run time together with one of its entry points, held by whoever needs the entry
// point for longer than one call (the configuration pages hold the DNS name check this way). The
// library is freed by Free or when the holder goes.
#pragma once

#include <string>

#include "platform/Module.h"
#include "platform/WinTypes.h"

class CLibraryHandle {
public:
    CLibraryHandle() = default;
    CLibraryHandle(const CLibraryHandle&) = delete;
    CLibraryHandle& operator=(const CLibraryHandle&) = delete;
    ~CLibraryHandle() { Free(); }

    // Loads the library and binds the entry point unless they are held already; a library that did
    // not load, or an entry point it lacks, is tried again on the next call. The entry point, or null.
    FARPROC Bind(LPCWSTR library, LPCSTR entryPoint);
    // Null while nothing is held.
    HMODULE GetModule() const { return m_hModule; }
    FARPROC GetEntryPoint() const { return m_pfnEntry; }
    // Frees the library when one is held; the entry point goes with it.
    void Free();

private:
    HMODULE m_hModule = nullptr;
    FARPROC m_pfnEntry = nullptr;
    // The entry point's name, so that a second Bind for another one is refused rather than answered
    // with the first.
    std::string m_strEntryName;
};
