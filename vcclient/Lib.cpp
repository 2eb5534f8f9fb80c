/*
 * Attaches a run-time library in two stages, module first and entry points second, and takes the
 * first back when the second fails. Load decides whether the module is borrowed from the process
 * or loaded here and records that in m_freeOnUnload, which Unload then obeys. A failed Load leaves
 * its cause in the inherited error value.
 */
#include "vcclient/Lib.h"

#include "platform/Error.h"
#include "platform/Resources.h"
#include "vcclient/Logger.h"

namespace Orvalis::System {
namespace {

using namespace Orvalis::Logging;

constexpr const char16_t* kFile = u"Lib";

}  // namespace

CLib::CLib(const char16_t* path, bool freeOnUnload) : m_freeOnUnload(freeOnUnload), m_freeOnUnloadGiven(freeOnUnload)
{
    if (path != nullptr) m_path.Assign(path);
}

// The derived part is already gone here, so the pure virtual ResetFunctionAddresses must not be
// reached; false keeps Unload from calling it.
CLib::~CLib() { CLib::Unload(false); }

bool CLib::Load()
{
    if (m_path.GetLength() == 0) {
        SetError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    Unload(true);
    // GetModuleHandleW adds no reference, so freeing this handle would take away one that belongs
    // to other code.
    if (HMODULE const present = GetModuleHandleW(m_path.GetString())) {
        m_module = present;
        m_freeOnUnload = false;
    } else {
        // A module this object loads itself is its own to free again.
        m_freeOnUnload = m_freeOnUnloadGiven;
        ORV_VCLOG(kLogInformation, kFile, "Loading library ", m_path);
        m_module = LoadLibraryW(m_path.GetString());
        if (m_module == nullptr) {
            SetError(GetLastError());
            ORV_VCLOG(kLogError, kFile, "LoadLibrary failed with error ", GetError());
            return false;
        }
    }
    if (!LoadFunctionAddresses()) {
        // Kept aside because a failing FreeLibrary inside Unload would overwrite the binding
        // error.
        const DWORD error = GetError();
        ORV_VCLOG(kLogError, kFile, "LoadFunctionAddresses failed");
        if (!Unload(true)) {
            // A module of the process is not ours to free; this object lets go of it all the same.
            ResetFunctionAddresses();
            if (!m_freeOnUnload) m_module = nullptr;
        }
        SetError(error);
        return false;
    }
    ORV_VCLOG(kLogInformation, kFile, "Library '", m_path, "' successfully loaded");
    return true;
}

bool CLib::Unload(bool clearEntryPoints)
{
    if (!m_freeOnUnload || m_module == nullptr) return false;
    // Cleared before the module goes, so no slot is left pointing into unmapped code.
    if (clearEntryPoints) ResetFunctionAddresses();
    ORV_VCLOG(kLogInformation, kFile, "Unloading library '", m_path, "' ..");
    if (FreeLibrary(m_module)) {
        m_module = nullptr;
        ORV_VCLOG(kLogInformation, kFile, "Library '", m_path, "' released");
        return true;
    }
    SetError(GetLastError());
    ORV_VCLOG(kLogError, kFile, "FreeLibrary failed with error ", GetError());
    return false;
}

bool CLib::Missing(const char* name, bool required, const char16_t* file, unsigned int line)
{
    if (required) {
        // Read before logging, whose own system calls may replace the error of GetProcAddress.
        SetError(GetLastError());
        Log(kLogError, file, line, "Function entry point '", name, "' not found");
        return false;
    }
    Log(kLogWarning, file, line, "Function entry point '", name, "' not found");
    return true;
}

}  // namespace Orvalis::System
