// The live link: its three loops and the relay's control messages.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/clock/MonotonicClock.hpp"
#include "relay/AudioChunkStreamer.hpp"
#include "relay/OutgoingEnvelope.hpp"
#include "shared/StatusLine.hpp"

namespace velmora {

namespace asio = boost::asio;

namespace {

constexpr double firstPingIntervalMs = 200.0;
constexpr double steadyPingIntervalMs = 2000.0;
constexpr std::int64_t firstPingCount = 16;
constexpr double silenceLimitMs = 8000.0;
constexpr double reportIntervalMs = 2000.0;

asio::awaitable<bool> taskCancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

asio::awaitable<void> AudioChunkStreamer::runLinkLoops() {
    Connection connection = socket;
    if (!connection) co_return;
    // The first loop to end ends the link; the group cancels the other two and waits for them.
    co_await asio::experimental::make_parallel_group(
        asio::co_spawn(queue, runReceiveLoop(connection), asio::deferred),
        asio::co_spawn(queue, runPingLoop(connection), asio::deferred),
        asio::co_spawn(queue, runReportLoop(connection), asio::deferred))
        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (!stopping) connection->cancel(WebSocketCloseCode::goingAway);
}

asio::awaitable<void> AudioChunkStreamer::runReceiveLoop(Connection connection) {
    co_await asio::this_coro::throw_if_cancelled(false);
    for (;;) {
        if (co_await taskCancelled()) co_return;
        auto [error, message] =
            co_await connection->asyncReceive(asio::as_tuple(asio::use_awaitable));
        if (error) {
            // A receive cancelled here (the silence check or another loop ended the link, a
            // newer link replaced it) is how this side lets a link go, not a failure of it.
            if (stopping || error == asio::error::operation_aborted) co_return;
            lastError = error.message();
            co_return;
        }
        lastInboundAtMs = monotonicUptimeMs();
        handleIncomingControlMessage(message);
    }
}

asio::awaitable<void> AudioChunkStreamer::sendPing(Connection connection,
                                                   std::int64_t sequenceNumber) {
    if (stopping) co_return;
    auto ping = makePing(sequenceNumber, monotonicUptimeMs());
    if (!ping) co_return;
    // The loop does not wait for the write: on a congested or black-holed link it stalls
    // behind audio frames for as long as the network stays dead, and the silence check that
    // follows the ping is what notices that. A failed ping ends nothing by itself.
    connection->asyncSend(WebSocketMessage::text(std::move(*ping)),
                          [](boost::system::error_code) {});
}

asio::awaitable<void> AudioChunkStreamer::runPingLoop(Connection connection) {
    co_await asio::this_coro::throw_if_cancelled(false);
    for (std::int64_t pingSequence = 0;; ++pingSequence) {
        if (co_await taskCancelled()) co_return;
        co_await sendPing(connection, pingSequence);
        if (monotonicUptimeMs() - lastInboundAtMs > silenceLimitMs) {
            connection->cancel(WebSocketCloseCode::goingAway);
            co_return;
        }
        co_await sleepMs(pingSequence < firstPingCount ? firstPingIntervalMs
                                                       : steadyPingIntervalMs);
    }
}

asio::awaitable<void> AudioChunkStreamer::runReportLoop(Connection connection) {
    co_await asio::this_coro::throw_if_cancelled(false);
    for (;;) {
        co_await sleepMs(reportIntervalMs);
        if (co_await taskCancelled()) co_return;
        if (stopping) continue;
        auto estimate = clockSync.currentEstimate();
        try {
            co_await send(connection, MessageType::clockSyncReport,
                          nlohmann::ordered_json(ClockSyncReportPayload::fromEstimate(
                              estimate.minRttMs, estimate.locked)));
        } catch (const std::exception&) {
            // A report that cannot go out is simply skipped.
        }
    }
}

void AudioChunkStreamer::handleIncomingControlMessage(const WebSocketMessage& message) {
    auto loose = readLooseMessage(message.data);
    if (!loose) return;
    if (loose->type == MessageType::pong) {
        auto times = readPongTimes(loose->object);
        if (!times) return;
        clockSync.addSample(times->t1, times->t2, times->t3, monotonicUptimeMs());
    } else if (loose->type == MessageType::sessionEnded) {
        endRemotely(readSessionEndedReason(loose->object));
    } else if (loose->type == MessageType::roomState) {
        auto decoded = decodeIncomingEnvelope(message.data);
        if (!decoded.envelope) return;
        // A live ROOM_STATE only refreshes who is listening.
        if (decoded.envelope->payload.participants) {
            rebuildListenersLocked(*decoded.envelope->payload.participants);
        }
    } else if (loose->type == MessageType::participantUpdate) {
        auto decoded = decodeIncomingEnvelope(message.data);
        if (!decoded.envelope || !decoded.envelope->payload.participant) return;
        const auto& participant = *decoded.envelope->payload.participant;
        if (participant.id == participantID) return;
        if (decoded.envelope->payload.reason == "left") {
            listeners.erase(participant.id);
        } else {
            listeners[participant.id] = participant.isConnectedListener();
        }
        publishListenerCountLocked();
    }
}

void AudioChunkStreamer::applyRoomStateLocked(const IncomingEnvelope::Payload& payload) {
    if (payload.participantId) participantID = payload.participantId;
    if (payload.resumeToken) resumeToken = payload.resumeToken;
    if (payload.reconnectGraceMs && std::isfinite(*payload.reconnectGraceMs) &&
        *payload.reconnectGraceMs > 0) {
        recoveryWindowMs = *payload.reconnectGraceMs;
    }
    if (payload.participants) rebuildListenersLocked(*payload.participants);
    linkReady = true;
    lastInboundAtMs = monotonicUptimeMs();
}

void AudioChunkStreamer::rebuildListenersLocked(
    const std::vector<ParticipantSummary>& participants) {
    std::map<std::string, bool> rebuilt;
    for (const auto& participant : participants) {
        rebuilt[participant.id] = participant.isConnectedListener();
    }
    if (participantID) rebuilt.erase(*participantID);
    listeners = std::move(rebuilt);
    publishListenerCountLocked();
}

void AudioChunkStreamer::publishListenerCountLocked() {
    std::int64_t count = 0;
    for (const auto& [id, connected] : listeners) count += connected ? 1 : 0;
    if (reportedListenerCount == count) return;
    reportedListenerCount = count;
    writeStatus(StatusLine::listeners(count));
}

void AudioChunkStreamer::endRemotely(const std::string& reason) {
    // The first reason wins, and a shutdown already under way is not turned into an ending.
    if (stopping || terminationReason) return;
    terminationReason = reason;
    writeStatus(StatusLine::sessionEnded(reason));
    environment.raiseInterrupt();
}

}  // namespace velmora
