// A stopwatch on the performance counter, in milliseconds. Without a working counter every elapsed
// time is 0, so statistics show zeros rather than garbage.
#pragma once

#include "platform/File.h"
#include "platform/PerformanceCounter.h"

namespace Orvalis::VirtualChannel {

class CStopwatch {
public:
    CStopwatch()
    {
        LARGE_INTEGER value{};
        m_frequency = QueryPerformanceFrequency(&value) ? value.QuadPart : 0;
        Restart();
    }

    void Restart()
    {
        LARGE_INTEGER value{};
        m_start = QueryPerformanceCounter(&value) ? value.QuadPart : 0;
    }

    double Elapsed() const
    {
        LARGE_INTEGER now{};
        if (m_frequency == 0 || m_start == 0 || !QueryPerformanceCounter(&now)) return 0.0;
        return static_cast<double>(now.QuadPart - m_start) / static_cast<double>(m_frequency) * 1000.0;
    }

private:
    long long m_frequency = 0;
    long long m_start = 0;
};

}  // namespace Orvalis::VirtualChannel
