#pragma once

#include "platform/clock/MonotonicClock.hpp"

/// The relay's clock: its monotonic uptime in milliseconds, the clock of PONG's t2/t3 and of
/// the play-at times in the frames it hands its listeners. Relays of one cluster each keep
/// their own and translate frames between them.
namespace velmora {

struct RelayClock {
    /// Added to the uptime. Zero in service; tests set it so that relays on one machine run
    /// on clocks as far apart as those of different machines.
    double offsetMs = 0.0;

    double nowMs() const { return monotonicUptimeMs() + offsetMs; }
};

}  // namespace velmora
