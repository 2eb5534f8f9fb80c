/*
 * Holds one process-wide module handle in an atomic, null until it is set.
 */
#include "classlib/ResourceHandle.h"

#include <atomic>

namespace {

std::atomic<HINSTANCE> g_resources{nullptr};

}  // namespace

HINSTANCE AfxGetResourceHandle() { return g_resources.load(); }

void AfxSetResourceHandle(HINSTANCE module) { g_resources.store(module); }
