#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>

namespace velmora {

/// Estimates how far the relay's clock is ahead of the local uptime clock from PING/PONG
/// round trips: a sliding window of the 32 most recent accepted samples, of which the best
/// quarter (lowest round trips) gives the offset.
///
/// Thread-safe: every operation takes `lock`, a leaf lock held only for the append, a sort of
/// at most 32 entries and the arithmetic. `addSample` runs on the link's receiving task,
/// `reset` on the link supervisor's, `currentEstimate` on the streamer's queue, the report
/// task and the statistics caller. No clock is read inside: callers pass their readings.
class ClockSyncClient {
public:
    /// The current estimate, copied out under the lock.
    struct Estimate {
        /// Relay clock minus local clock, in ms.
        double offsetMs = 0.0;
        /// Smallest round trip in the window; +∞ until the first sample after creation or reset.
        double minRttMs = std::numeric_limits<double>::infinity();
        /// Samples in the window (0 to 32), not the number used for the offset.
        std::int64_t sampleCount = 0;
        /// True from the 6th sample in the window on.
        bool locked = false;

        friend bool operator==(const Estimate&, const Estimate&) = default;
    };

    static constexpr std::size_t windowCapacity = 32;

    /// Adds one PONG: `t1` is the PING's local send time, `t2`/`t3` the relay's receive and
    /// send times, `receivedAtMs` the local uptime read right after the PONG was parsed. A
    /// sample whose round trip is negative, 500 ms or more, or not a number is ignored, and so
    /// is one whose offset is not finite.
    void addSample(double t1, double t2, double t3, double receivedAtMs);

    /// Empties the window and returns the estimate to its initial values.
    void reset();

    /// A copy of `estimate`, taken under the lock.
    Estimate currentEstimate() const;

private:
    struct Sample {
        double offset = 0.0;
        double rtt = 0.0;
    };

    /// Rebuilds `estimate` from `samples`; the caller holds `lock`.
    void recomputeLocked();

    mutable std::mutex lock;
    /// The window, oldest first; only the first `sampleTotal` entries are in use.
    std::array<Sample, windowCapacity> samples{};
    std::size_t sampleTotal = 0;
    Estimate estimate;
};

}  // namespace velmora
