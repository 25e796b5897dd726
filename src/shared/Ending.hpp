#pragma once

#include <optional>
#include <string>

namespace velmora {

/// Why the host asked the worker to stop.
enum class StopCause { user, sleep, quit };

/// How a sharing run ended. `message` is carried only by `relayRefused` and `captureFailed`.
struct Ending {
    enum class Kind {
        relayRefused,
        captureFailed,
        stopped,
        sleep,
        roomIdle,
        roomMaxLifetime,
        roomLost,
        relayUnreachable,
        outputChanged,
        unexpected,
        crashed,
    };

    Kind kind = Kind::stopped;
    std::string message;

    static Ending relayRefused(std::string message) {
        return {Kind::relayRefused, std::move(message)};
    }
    static Ending captureFailed(std::string message) {
        return {Kind::captureFailed, std::move(message)};
    }
    static Ending of(Kind kind) { return {kind, {}}; }

    friend bool operator==(const Ending&, const Ending&) = default;
};

/// What the host knows when a worker run is over.
struct WorkerRunOutcome {
    int status = 0;
    bool crashed = false;
    std::optional<StopCause> stopCause;
    std::optional<std::string> remoteEndReason;
    std::optional<std::string> failureKind;
    std::optional<std::string> failureMessage;
};

/// The ending of a run and whether it passes without a sharing-stopped notification.
struct EndingDecision {
    Ending ending;
    bool quiet = false;

    friend bool operator==(const EndingDecision&, const EndingDecision&) = default;
};

/// Turns a worker's exit, the stop cause and the last failure and session-ended lines into
/// an `Ending`.
EndingDecision endingForExit(const WorkerRunOutcome& outcome);

}  // namespace velmora
