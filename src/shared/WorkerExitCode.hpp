#pragma once

#include <optional>

namespace velmora {

/// The worker's process exit statuses. Raw 2 is never produced and has no case.
enum class WorkerExitCode : int {
    clean = 0,
    unexpectedError = 1,
    sessionEnded = 3,
    outputFormatChanged = 4,
    relayError = 5,
    captureError = 6,
};

/// The case for a raw exit status; none for 2 and for anything outside 0 to 6.
constexpr std::optional<WorkerExitCode> workerExitCode(int status) {
    switch (status) {
        case 0: return WorkerExitCode::clean;
        case 1: return WorkerExitCode::unexpectedError;
        case 3: return WorkerExitCode::sessionEnded;
        case 4: return WorkerExitCode::outputFormatChanged;
        case 5: return WorkerExitCode::relayError;
        case 6: return WorkerExitCode::captureError;
        default: return std::nullopt;
    }
}

}  // namespace velmora
