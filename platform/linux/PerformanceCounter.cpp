/*
 * Answers the performance counter calls from the steady clock, passing its raw ticks through
 * unscaled.
 */
#include "platform/PerformanceCounter.h"

#include <chrono>

#include "platform/Error.h"

namespace {

using Clock = std::chrono::steady_clock;
// The frequency is the period's denominator alone, which equals ticks per second only when the
// numerator is 1.
static_assert(Clock::period::num == 1, "the counter counts whole fractions of a second");

}  // namespace

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency)
{
    if (frequency == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    frequency->QuadPart = static_cast<LONGLONG>(Clock::period::den);
    return TRUE;
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* count)
{
    if (count == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    count->QuadPart = static_cast<LONGLONG>(Clock::now().time_since_epoch().count());
    return TRUE;
}
