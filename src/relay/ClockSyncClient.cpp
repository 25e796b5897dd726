#include "relay/ClockSyncClient.hpp"

#include <algorithm>
#include <cmath>

namespace velmora {
namespace {

// Round trips at or above this are too slow to say anything useful about the offset.
constexpr double maximumRttMs = 500.0;
constexpr std::size_t lockingSampleCount = 6;

}  // namespace

void ClockSyncClient::addSample(double t1, double t2, double t3, double receivedAtMs) {
    const double rtt = (receivedAtMs - t1) - (t3 - t2);
    if (!(rtt >= 0.0 && rtt < maximumRttMs)) return;  // also rejects NaN
    const double offset = ((t2 - t1) + (t3 - receivedAtMs)) * 0.5;
    // A relay time near the limits of a double can overflow here even with a sane round
    // trip; an infinite offset would poison every later play-at time.
    if (!std::isfinite(offset)) return;

    std::lock_guard guard(lock);
    if (sampleTotal == windowCapacity) {
        std::move(samples.begin() + 1, samples.end(), samples.begin());
        --sampleTotal;
    }
    samples[sampleTotal++] = Sample{offset, rtt};
    recomputeLocked();
}

void ClockSyncClient::reset() {
    std::lock_guard guard(lock);
    sampleTotal = 0;
    estimate = Estimate{};
}

ClockSyncClient::Estimate ClockSyncClient::currentEstimate() const {
    std::lock_guard guard(lock);
    return estimate;
}

void ClockSyncClient::recomputeLocked() {
    const std::size_t n = sampleTotal;
    if (n == 0) return;

    // Insertion sort by rtt on a stack copy: stable (equal round trips keep arrival order)
    // and free of the allocation std::stable_sort would make.
    std::array<Sample, windowCapacity> sorted;
    for (std::size_t i = 0; i < n; ++i) {
        Sample current = samples[i];
        std::size_t j = i;
        while (j > 0 && current.rtt < sorted[j - 1].rtt) {
            sorted[j] = sorted[j - 1];
            --j;
        }
        sorted[j] = current;
    }

    // ⌈n × 0.25⌉, at least 1.
    const std::size_t chosen = std::max<std::size_t>((n + 3) / 4, 1);
    double weightedSum = 0.0;
    double weightTotal = 0.0;
    for (std::size_t i = 0; i < chosen; ++i) {
        const double weight = 1.0 / (sorted[i].rtt + 1.0);
        weightedSum += sorted[i].offset * weight;
        weightTotal += weight;
    }
    // Offsets near the limits of a double can still overflow the sum; keep the last good one.
    if (weightTotal > 0.0 && std::isfinite(weightedSum)) {
        estimate.offsetMs = weightedSum / weightTotal;
    }
    estimate.minRttMs = sorted[0].rtt;
    estimate.sampleCount = static_cast<std::int64_t>(n);
    estimate.locked = n >= lockingSampleCount;
}

}  // namespace velmora
