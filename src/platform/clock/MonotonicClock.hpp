#pragma once

#include <time.h>

namespace velmora {

/// The machine's monotonic uptime in milliseconds. Callable from any thread, including
/// real-time ones (no locks, no allocation). No wall clock is used anywhere.
inline double monotonicUptimeMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1.0e6;
}

/// Monotonic host time in nanoseconds (timebase 1/1).
inline unsigned long long monotonicHostTimeNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<unsigned long long>(now.tv_sec) * 1000000000ULL +
           static_cast<unsigned long long>(now.tv_nsec);
}

}  // namespace velmora
