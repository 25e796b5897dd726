/*
 * Supplies the worker's fixed options and picks the process role: only an exact match on the first
 * argument means worker, and an empty list means host.
 */
#include "shared/ProbeOptions.hpp"

#include "shared/HostConfiguration.hpp"

namespace velmora {

ProbeOptions ProbeOptions::forWorker() {
    return ProbeOptions{
        .durationSeconds = std::nullopt,
        .streamURL = VelmoraHost::productionRelayURL(),
        .monitorSource = true,
        .playbackLeadInMs = 350.0,
        .isWorker = true,
    };
}

ProcessRole processRole(std::span<const std::string_view> arguments) {
    if (!arguments.empty() && arguments.front() == captureWorkerArgument)
        return ProcessRole::worker;
    return ProcessRole::host;
}

}  // namespace velmora
