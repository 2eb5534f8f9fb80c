// The printer driver's device calls behind the guard that PDocumentProperties gives DocumentPropertiesW:
// a driver that crashes inside the call does not take the service down. The crash is traced and
// reported to the event log as an error, and the call answers as a failing driver does.
#pragma once

#include "platform/Gdi.h"
#include "platform/Spooler.h"

// DeviceCapabilitiesW with exactly these arguments; -1 after a crash.
int PDeviceCapabilities(LPCWSTR device, LPCWSTR port, WORD capability, LPWSTR output, const DEVMODEW* devMode);
// CreateDCW with exactly these arguments; no device context after a crash.
HDC PCreateDC(LPCWSTR driver, LPCWSTR device, LPCWSTR port, const DEVMODEW* devMode);
