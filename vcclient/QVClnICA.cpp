// The exports of the QVClnICA library: the entry point a remote-desktop client calls by name, and the
// library's attach and detach, with C linkage so that the host finds them under these names.
#include "vcclient/OrvClntVD.h"

extern "C" int Load(PDLLLINK link)
{
    return Orvalis::VirtualChannel::Load(link);
}

extern "C" BOOL DllMain(HMODULE module, DWORD reason, void* reserved)
{
    return Orvalis::VirtualChannel::DllMain(module, reason, reserved);
}
