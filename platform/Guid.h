// New GUIDs and their registry text form, as "ole32.dll" offers them.
#pragma once

#include "platform/Ole.h"
#include "platform/WinTypes.h"

// A random (version 4) GUID from the system's random source; E_FAIL when none can be had.
HRESULT CoCreateGuid(GUID* guid);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" with its NUL: 39 characters, or 0 when `size` is smaller.
int StringFromGUID2(const GUID& guid, LPWSTR text, int size);
