// The high-resolution performance counter, for measuring durations (a monotonic clock).
#pragma once

#include "platform/File.h"
#include "platform/WinTypes.h"

// Counts per second; never 0 here.
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);
// The counter now. FALSE with ERROR_INVALID_PARAMETER for a null argument.
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
