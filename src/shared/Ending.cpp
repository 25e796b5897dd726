/*
 * Maps what the host knows about a finished worker run to an Ending and a quiet flag. The tests
 * run in a fixed order: a crash first, then a stop the host asked for, and only then the exit
 * code.
 */
#include "shared/Ending.hpp"

#include "shared/StatusLine.hpp"
#include "shared/WorkerExitCode.hpp"

namespace velmora {

EndingDecision endingForExit(const WorkerRunOutcome& outcome) {
    using Kind = Ending::Kind;
    if (outcome.crashed) {
        // Only quitting hides a crash; one during a user or sleep stop is still reported.
        if (outcome.stopCause == StopCause::quit) return {Ending::of(Kind::stopped), true};
        return {Ending::of(Kind::crashed), false};
    }
    if (outcome.stopCause) {
        // The host asked for this stop, so how the worker exited does not matter.
        if (*outcome.stopCause == StopCause::sleep) return {Ending::of(Kind::sleep), true};
        return {Ending::of(Kind::stopped), true};
    }
    auto code = workerExitCode(outcome.status);
    // The status matches no known exit code.
    if (!code) return {Ending::of(Kind::unexpected), false};
    switch (*code) {
        case WorkerExitCode::clean: return {Ending::of(Kind::stopped), true};
        case WorkerExitCode::sessionEnded:
            if (outcome.remoteEndReason == "room-idle") return {Ending::of(Kind::roomIdle), false};
            if (outcome.remoteEndReason == "room-max-lifetime") {
                return {Ending::of(Kind::roomMaxLifetime), false};
            }
            // Also reached when no reason was given, as an empty optional equals neither string.
            return {Ending::of(Kind::roomLost), false};
        case WorkerExitCode::outputFormatChanged: return {Ending::of(Kind::outputChanged), false};
        case WorkerExitCode::relayError:
            // Without both the kind and a message, the run counts as relayUnreachable.
            if (outcome.failureKind == FailureKind::relayRefused && outcome.failureMessage) {
                return {Ending::relayRefused(*outcome.failureMessage), false};
            }
            return {Ending::of(Kind::relayUnreachable), false};
        case WorkerExitCode::captureError:
            return {Ending::captureFailed(outcome.failureMessage.value_or("")), false};
        case WorkerExitCode::unexpectedError: return {Ending::of(Kind::unexpected), false};
    }
    return {Ending::of(Kind::unexpected), false};
}

}  // namespace velmora
