#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "shared/WorkerExitCode.hpp"
#include "worker/ProbeError.hpp"
#include "worker/StopSignal.hpp"

namespace velmora {

/// How a failure ends the worker: the status line to write (none for a cancelled run) and the
/// exit status. Pure; any thread.
struct CaptureErrorExit {
    std::optional<std::string> line;
    int status = 0;

    friend bool operator==(const CaptureErrorExit&, const CaptureErrorExit&) = default;
};

CaptureErrorExit captureErrorExit(const ProbeError& error);
/// Errors that are not `ProbeError` values: kind "unexpected", status 1.
CaptureErrorExit captureErrorExit(const std::exception& error);
/// Whatever `error` holds, `ProbeError` or not.
CaptureErrorExit captureErrorExit(std::exception_ptr error);

/// The single failure exit: writes the failure line (if any) and ends the process at once
/// with the matching status, without further clean-up. Any thread.
[[noreturn]] void exitForCaptureError(const ProbeError& error);
[[noreturn]] void exitForCaptureError(const std::exception& error);
[[noreturn]] void exitForCaptureError(std::exception_ptr error);

/// Ends the worker process at once with `status`. Other threads (the main queue, the pool)
/// may still be running, so no static destructors run. Any thread.
[[noreturn]] void exitWorker(int status);
[[noreturn]] inline void exitWorker(WorkerExitCode code) { exitWorker(static_cast<int>(code)); }

/// The run phase of a capture session: returns when the stop has been requested, or after
/// `durationSeconds` when one is given (the wait then sleeps in short slices and notices a
/// stop within 100 ms). Runs on the caller's executor.
boost::asio::awaitable<void> waitForCaptureEnd(std::optional<double> durationSeconds,
                                               std::shared_ptr<StopSignal> stop);

}  // namespace velmora
