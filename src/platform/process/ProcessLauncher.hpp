#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmora {

/// What to launch and where its output and exit go.
struct LaunchRequest {
    std::string executable;
    /// The arguments after the program path.
    std::vector<std::string> arguments;
    /// "NAME=value" entries set in the child's environment over the inherited one.
    std::vector<std::string> environment;
    /// Background thread: each block of bytes read from the joined output pipe, in order;
    /// then one empty block at the end of data. Never called when the launch fails.
    std::function<void(std::string bytes)> onOutput;
    /// Background thread: once, when the process has exited. `status` is the exit status, or
    /// the signal number when an uncaught signal ended it (`crashed`). Never called when the
    /// launch fails.
    std::function<void(int status, bool crashed)> onExit;
};

/// A launched child process. The handle may be dropped at any time; the output and exit
/// callbacks still arrive. Callable from any thread.
class ChildProcess {
public:
    virtual ~ChildProcess() = default;
    /// True until the process has exited.
    virtual bool isRunning() const = 0;
    virtual int processIdentifier() const = 0;
    /// Sends a POSIX signal. False when it could not be delivered, and always once the
    /// process has been reaped (its id may belong to another process by then).
    virtual bool sendSignal(int signalNumber) = 0;
};

/// The result of a launch: a process, or the description of why there is none.
struct LaunchOutcome {
    std::unique_ptr<ChildProcess> process;
    std::string errorDescription;
};

/// Starts child processes whose standard output and standard error share one pipe, with the
/// environment (plus the request's own entries) and standard input inherited. The child starts with
/// SIGINT, SIGTERM and SIGUSR1 blocked and every signal at its default action, so that a stop or
/// mute request sent while it is still starting waits for the child's own handlers instead of
/// killing it.
class ProcessLauncher {
public:
    virtual ~ProcessLauncher() = default;
    /// Main thread (any single thread). On success the host's copy of the pipe's write end is
    /// already closed.
    virtual LaunchOutcome launch(LaunchRequest request) = 0;
};

}  // namespace velmora
