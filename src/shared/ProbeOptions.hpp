#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora {

/// The worker's fixed options, built once by the process entry and passed by value.
struct ProbeOptions {
    std::optional<double> durationSeconds;
    std::optional<std::string> streamURL;
    bool monitorSource = false;
    double playbackLeadInMs = 350.0;
    bool isWorker = false;

    /// The values of every worker run: no duration, the production relay, monitoring on.
    static ProbeOptions forWorker();
};

/// The exact first argument that selects the capture worker.
inline constexpr std::string_view captureWorkerArgument = "--velmora-capture-worker";

enum class ProcessRole { host, worker };

/// Chooses the role from the arguments after the program path; only the first one counts.
ProcessRole processRole(std::span<const std::string_view> arguments);

}  // namespace velmora
