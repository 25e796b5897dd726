#pragma once

#include <optional>
#include <string>

#include "platform/process/ProcessLauncher.hpp"

namespace velmora {

/// The real launcher: posix_spawn, one pipe for standard output and standard error, a reader
/// thread for the pipe and a waiter thread for the exit (both detached; they end with the
/// child's output and life).
class PosixProcessLauncher final : public ProcessLauncher {
public:
    LaunchOutcome launch(LaunchRequest request) override;
};

/// The path of the running executable, or none when it cannot be determined.
std::optional<std::string> ownExecutablePath();

}  // namespace velmora
