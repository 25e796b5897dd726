/*
 * Turns a failure into a status line and exit code, ends the process with them, and provides the
 * wait that forms a session's run phase. The three captureErrorExit overloads narrow an error step
 * by step, from exception pointer to std::exception to ProbeError, and only compute a value. Each
 * exitForCaptureError passes that value to report(), which writes and exits.
 */
#include "worker/WorkerExit.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <type_traits>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "shared/StatusLine.hpp"
#include "worker/StandardError.hpp"

namespace velmora {
namespace {

namespace asio = boost::asio;

// Newlines inside a description would split the status line, so "a\nb" becomes "a b".
std::string oneLine(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

CaptureErrorExit failureExit(std::string_view kind, const std::string& description, int status) {
    return {StatusLine::failure(kind, oneLine(description)), status};
}

[[noreturn]] void report(const CaptureErrorExit& exit) {
    // Written before exiting, since nothing after exitWorker() runs; a cancelled run has no line
    // and exits silently.
    if (exit.line) writeStandardError(*exit.line);
    exitWorker(exit.status);
}

}  // namespace

CaptureErrorExit captureErrorExit(const ProbeError& error) {
    const std::string& description = error.errorDescription();
    // The branch is picked at compile time for each variant case; a case not named here falls to
    // the last branch and is reported as a capture error.
    return std::visit(
        [&](const auto& errorCase) -> CaptureErrorExit {
            using Case = std::decay_t<decltype(errorCase)>;
            if constexpr (std::is_same_v<Case, ProbeError::Cancelled>) {
                return {std::nullopt, static_cast<int>(WorkerExitCode::clean)};
            } else if constexpr (std::is_same_v<Case, ProbeError::RelayRefused>) {
                return failureExit(FailureKind::relayRefused, description,
                                   static_cast<int>(WorkerExitCode::relayError));
            } else if constexpr (std::is_same_v<Case, ProbeError::Relay> ||
                                 std::is_same_v<Case, ProbeError::RelayUnreachable>) {
                return failureExit(FailureKind::relayUnreachable, description,
                                   static_cast<int>(WorkerExitCode::relayError));
            } else {
                return failureExit(FailureKind::capture, description,
                                   static_cast<int>(WorkerExitCode::captureError));
            }
        },
        error.errorCase());
}

CaptureErrorExit captureErrorExit(const std::exception& error) {
    // Looks at the dynamic type, so a ProbeError caught as std::exception keeps its own kind and
    // status.
    if (const auto* probeError = dynamic_cast<const ProbeError*>(&error)) {
        return captureErrorExit(*probeError);
    }
    return failureExit(FailureKind::unexpected, error.what(),
                       static_cast<int>(WorkerExitCode::unexpectedError));
}

CaptureErrorExit captureErrorExit(std::exception_ptr error) {
    try {
        // A null pointer skips the rethrow, and a thrown value not derived from std::exception
        // lands in the empty handler; both reach the unknown-error result below.
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& thrown) {
        return captureErrorExit(thrown);
    } catch (...) {
    }
    return failureExit(FailureKind::unexpected, "An unknown error occurred.",
                       static_cast<int>(WorkerExitCode::unexpectedError));
}

void exitForCaptureError(const ProbeError& error) { report(captureErrorExit(error)); }

void exitForCaptureError(const std::exception& error) { report(captureErrorExit(error)); }

void exitForCaptureError(std::exception_ptr error) { report(captureErrorExit(error)); }

void exitWorker(int status) { std::_Exit(status); }

asio::awaitable<void> waitForCaptureEnd(std::optional<double> durationSeconds,
                                        std::shared_ptr<StopSignal> stop) {
    if (!durationSeconds) {
        co_await stop->wait(asio::use_awaitable);
        co_return;
    }
    using Clock = std::chrono::steady_clock;
    // A negative duration is raised to 0, so the deadline is already reached and the loop ends
    // without sleeping.
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(std::max(0.0, *durationSeconds)));
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!stop->isRequested()) {
        const auto now = Clock::now();
        if (now >= deadline) break;
        // The timer knows nothing of the stop, so each slice is capped to let the loop check the
        // flag again. With 0.25 s the sleeps are about 100, 100 and 50 ms.
        timer.expires_after(
            std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(100)));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace velmora
