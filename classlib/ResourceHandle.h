// The module the framework loads its resources (string tables) from: the executable, unless start-up
// chose a language library instead. Set once on the main thread before other threads start; read from
// any thread.
#pragma once

#include "platform/WinTypes.h"

// A null handle stands for the executable.
HINSTANCE AfxGetResourceHandle();
void AfxSetResourceHandle(HINSTANCE module);
