#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace velmora {

/// The run's counters and the final clock-sync state, as the capture session reports them.
struct StreamStats {
    std::int64_t sentChunks = 0;
    std::int64_t droppedChunks = 0;
    std::int64_t droppedCaptureBuffers = 0;
    std::optional<std::string> lastError;
    std::optional<std::string> terminationReason;
    bool clockLocked = false;
    double clockOffsetMs = 0.0;
    double clockMinRttMs = std::numeric_limits<double>::infinity();
    std::int64_t clockSampleCount = 0;

    friend bool operator==(const StreamStats&, const StreamStats&) = default;
};

}  // namespace velmora
