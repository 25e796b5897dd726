// Ending the stream: last chunk, drain, LEAVE, the leave-only reconnection, close.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "platform/clock/MonotonicClock.hpp"
#include "relay/AudioChunkStreamer.hpp"
#include "relay/OutgoingEnvelope.hpp"
#include "shared/StatusLine.hpp"
#include "worker/ProbeError.hpp"

namespace velmora {

namespace asio = boost::asio;

namespace {

constexpr int drainPolls = 100;
constexpr double drainPollMs = 20.0;
constexpr double leaveWatchdogSeconds = 2.0;
constexpr double supervisorWaitMs = 2500.0;
constexpr double supervisorPollMs = 25.0;
constexpr double leaveOnlyBudgetMs = 2500.0;
constexpr double leaveOnlyMinimumSeconds = 0.3;
constexpr double leaveOnlyPauseMs = 250.0;

}  // namespace

asio::awaitable<void> AudioChunkStreamer::finishLocked() {
    // Finishing is bounded by its own limits and is not cut short from outside: its polls
    // must keep sleeping so that the supervisor gets the queue to stand down.
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    co_await asio::this_coro::throw_if_cancelled(false);
    // What was captured before the stop is still cut and sent; anything later is dropped.
    takeCaptureLocked();
    stopping = true;
    captureClosed.store(true, std::memory_order_relaxed);
    captureCollectionTimer.cancel();
    const std::size_t frameBytes = static_cast<std::size_t>(channels_) * 2;
    if (pcmBuffer.size() >= frameBytes) {
        const std::size_t frames = pcmBuffer.size() / frameBytes;
        const double capturedAtMs = pcmBufferTimeMsLocked(frames * frameBytes);
        std::vector<std::uint8_t> last(
            pcmBuffer.begin(),
            pcmBuffer.begin() + static_cast<std::ptrdiff_t>(frames * frameBytes));
        pcmBuffer.clear();
        enqueueChunkLocked(frames, std::move(last), capturedAtMs);
        pumpLocked();
    }
    captureBacklog.discard();
    Connection live = socket;
    const bool wasReady = linkReady;

    if (wasReady && live) {
        for (int poll = 0; poll < drainPolls; ++poll) {
            if (outbound.empty() && !sending) break;
            co_await sleepMs(drainPollMs);
        }
        co_await sendLeave(live);
    }

    if (!leaveSent && supervisorTask) {
        const double waitStart = monotonicUptimeMs();
        while (!supervisorFinished && monotonicUptimeMs() < waitStart + supervisorWaitMs) {
            co_await sleepMs(supervisorPollMs);
        }
        // A resume attempt still running is cut short.
        if (!supervisorFinished && socket) socket->cancel(WebSocketCloseCode::goingAway);
        if (!leaveSent && !terminationReason && roomCode && resumeToken) co_await resumeToLeave();
    }

    if (supervisorTask) supervisorTask->emit(asio::cancellation_type::terminal);

    if (Connection last = socket) {
        last->cancel(WebSocketCloseCode::normalClosure);
        // Give the close frame its short grace before the worker exits.
        co_await last->asyncWaitClosed(asio::use_awaitable);
    }
}

asio::awaitable<void> AudioChunkStreamer::sendLeave(Connection connection) {
    asio::steady_timer watchdog(queue);
    watchdog.expires_after(
        std::chrono::milliseconds(static_cast<int>(leaveWatchdogSeconds * 1000)));
    watchdog.async_wait([connection](boost::system::error_code error) {
        if (!error) connection->cancel(WebSocketCloseCode::goingAway);
    });
    try {
        // Built in its own statement: g++ 12 frees an aggregate temporary inside a co_await
        // expression twice.
        nlohmann::ordered_json leave = LeavePayload{};
        co_await send(connection, MessageType::leave, std::move(leave));
        leaveSent = true;
    } catch (const std::exception&) {
        // Failing to say goodbye is not an error; the relay times the host out.
    }
    watchdog.cancel();
    connection->cancel(WebSocketCloseCode::normalClosure);
}

asio::awaitable<void> AudioChunkStreamer::resumeToLeave() {
    const double start = monotonicUptimeMs();
    while (monotonicUptimeMs() < start + leaveOnlyBudgetMs) {
        const double timeout = std::max((start + leaveOnlyBudgetMs - monotonicUptimeMs()) / 1000.0,
                                        leaveOnlyMinimumSeconds);
        try {
            co_await openLink(true, true, timeout);
            if (Connection connection = socket) co_await sendLeave(connection);
            if (leaveSent) writeStatus(StatusLine::leftAfterReconnect());
            co_return;
        } catch (const ProbeError& error) {
            if (error.is<ProbeError::RelayRefused>()) co_return;
        } catch (const std::exception&) {
        }
        co_await sleepMs(leaveOnlyPauseMs);
    }
}

}  // namespace velmora
