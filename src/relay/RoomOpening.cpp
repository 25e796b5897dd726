// Room opening and the link handshake.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>

#include <cmath>
#include <stdexcept>

#include "platform/clock/MonotonicClock.hpp"
#include "relay/AudioChunkStreamer.hpp"
#include "relay/OutgoingEnvelope.hpp"
#include "relay/RelayLinkError.hpp"
#include "shared/StatusLine.hpp"
#include "worker/ProbeError.hpp"

namespace velmora {

namespace asio = boost::asio;

// Wraps the payload with whatever participant and room ids are known at this moment. Encoding
// trouble is thrown as a `ProbeError`, transport trouble as a `RelayLinkError`; `openLink` relies
// on that split to recognise its own timeout.
asio::awaitable<void> AudioChunkStreamer::send(Connection connection, std::string_view type,
                                               nlohmann::ordered_json payload) {
    auto envelope =
        makeEnvelope(type, std::move(payload), participantID, roomID, monotonicUptimeMs());
    auto encoded = encodeEnvelope(envelope);
    if (!encoded.text) throw ProbeError::relay(encoded.failure);
    auto [error] = co_await connection->asyncSend(WebSocketMessage::text(std::move(*encoded.text)),
                                                  asio::as_tuple(asio::use_awaitable));
    if (error) throw RelayLinkError(error);
}

// Reads until the expected type arrives and drops other messages on the way. An ERROR is the
// exception: it ends the wait as a refusal, whatever was expected.
asio::awaitable<IncomingEnvelope> AudioChunkStreamer::receive(Connection connection,
                                                              std::string_view expectedType) {
    for (;;) {
        auto [error, message] =
            co_await connection->asyncReceive(asio::as_tuple(asio::use_awaitable));
        if (error) throw RelayLinkError(error);
        auto decoded = decodeIncomingEnvelope(message.data);
        if (!decoded.envelope) throw RelayLinkError(decoded.failure);
        if (decoded.envelope->type == MessageType::error) {
            auto refusal = relayRefusal(decoded.envelope->payload);
            throw ProbeError::relayRefused(refusal.code, refusal.message);
        }
        if (decoded.envelope->type == expectedType) co_return std::move(*decoded.envelope);
    }
}

// Runs one handshake on a new connection: HELLO, WELCOME, then CREATE_ROOM or RESUME_SESSION, then
// ROOM_STATE. The room state is returned unapplied, since the opening and the supervisor apply it
// while the leave-only path has no use for it.
asio::awaitable<IncomingEnvelope> AudioChunkStreamer::openLink(bool resuming, bool forLeave,
                                                               double timeoutSeconds) {
    // An ordinary resume is pointless once a stop has begun; a leave-only one runs precisely
    // during the stop, so it is let through.
    if (resuming && !forLeave && stopping) throw ProbeError::cancelled();

    auto connection = WebSocketConnection::create(pool, url, environment.webSocketOptions);
    if (socket) socket->cancel(WebSocketCloseCode::goingAway);
    // The new connection becomes `socket` before the handshake starts, so `abortConnecting` and
    // `finishLocked` can cancel it while it is still pending.
    socket = connection;
    discardLinkTrafficLocked();

    connection->start();

    // One time limit covers the whole handshake: when it fires, the cancelled connection
    // fails whichever send or receive is pending.
    auto timeLimit = std::make_shared<asio::steady_timer>(queue);
    // Converted to whole microseconds so that fractions of a second survive: 0.3 becomes 300000.
    timeLimit->expires_after(
        std::chrono::microseconds(static_cast<std::int64_t>(timeoutSeconds * 1e6)));
    // Shared with the handler, which may still run after this coroutine's frame is gone.
    auto timedOut = std::make_shared<bool>(false);
    timeLimit->async_wait([connection, timedOut](boost::system::error_code error) {
        // Cancelling the timer also calls this handler, with an error set; the connection must
        // then be left alone.
        if (error) return;
        *timedOut = true;
        connection->cancel(WebSocketCloseCode::goingAway);
    });

    try {
        co_await send(connection, MessageType::hello,
                      nlohmann::ordered_json(HelloPayload::current()));
        auto welcome = co_await receive(connection, MessageType::welcome);
        if (welcome.payload.protocolVersion != 1 || !welcome.payload.participantId) {
            throw ProbeError::relay("WELCOME did not contain a compatible participant identity");
        }
        if (!resuming) {
            // Identity and token are taken only when creating a room; a resume goes on with those
            // of the original opening.
            participantID = welcome.payload.participantId;
            resumeToken = welcome.payload.resumeToken;
            // Payload records are built in statements of their own: g++ 12 frees an
            // aggregate temporary inside a co_await expression twice.
            nlohmann::ordered_json createRoom = CreateRoomPayload{};
            co_await send(connection, MessageType::createRoom, std::move(createRoom));
        } else {
            if (!resumeToken || !roomCode) {
                // Thrown as a room-not-found refusal, so the supervisor ends with
                // "recovery-expired" instead of retrying something that cannot succeed.
                throw ProbeError::relayRefused(std::string(roomNotFoundErrorCode),
                                               "There is no room to resume.");
            }
            // Checked again because the stop may have begun while HELLO and WELCOME were awaited.
            if (!forLeave && stopping) throw ProbeError::cancelled();
            nlohmann::ordered_json resume = ResumePayload{*resumeToken, *roomCode};
            co_await send(connection, MessageType::resumeSession, std::move(resume));
        }
        auto roomState = co_await receive(connection, MessageType::roomState);
        timeLimit->cancel();
        co_return roomState;
    } catch (const RelayLinkError&) {
        timeLimit->cancel();
        // The cancelled operation's own text ("Operation canceled") would hide the cause.
        if (*timedOut) {
            char text[96];
            // `%g` drops trailing zeros, so the limits read as "10" and "0.3".
            std::snprintf(text, sizeof text, "The relay did not answer within %g seconds.",
                          timeoutSeconds);
            throw RelayLinkError(std::string(text));
        }
        throw;
    } catch (...) {
        // Refusals and other errors pass through unchanged, but the timer must still be stopped or
        // it would cancel the connection later.
        timeLimit->cancel();
        throw;
    }
}

// Repeats whole handshakes until one yields a room. A refusal or cancellation ends it at once; any
// other failure is remembered as text and retried after a backoff.
asio::awaitable<OpenedRoom> AudioChunkStreamer::connectAndCreateRoomLocked(
    std::function<bool()> shouldAbort) {
    co_await asio::this_coro::throw_if_cancelled(false);
    const double start = monotonicUptimeMs();
    if (shouldAbort() || stopping) throw ProbeError::cancelled();
    int attempt = 1;
    std::string lastFailure;
    for (;;) {
        try {
            auto envelope = co_await openLink(false, false, 10.0);
            if (!envelope.payload.room) {
                // Caught below like any other failed attempt, so it leads to a retry.
                throw ProbeError::relay("ROOM_STATE did not contain a room");
            }
            roomID = envelope.payload.room->id;
            roomCode = envelope.payload.room->code;
            applyRoomStateLocked(envelope.payload);
            // Started only now, because the supervisor resumes an existing room and needs its code
            // and token.
            startSupervisorLocked();
            co_return OpenedRoom{*roomCode, *roomID};
        } catch (const ProbeError& error) {
            if (error.is<ProbeError::RelayRefused>() || error.is<ProbeError::Cancelled>()) throw;
            lastFailure = error.errorDescription();
        } catch (const std::exception& error) {
            lastFailure = error.what();
        }

        // `abortConnecting` makes the handshake fail like a lost link, so the abort is tested here
        // to report a cancellation rather than a connection failure.
        if (shouldAbort() || stopping) throw ProbeError::cancelled();
        // The 20 seconds are checked only between attempts. One that starts at 19 seconds may
        // still use its full 10, and its failure then ends the opening at about 29.
        if (monotonicUptimeMs() - start > 20000.0) throw ProbeError::relayUnreachable(lastFailure);

        const double backoff = backoffMs(attempt);
        const double waitStart = monotonicUptimeMs();
        while (!shouldAbort() && !stopping) {
            const double remaining = backoff - (monotonicUptimeMs() - waitStart);
            auto state = co_await asio::this_coro::cancellation_state;
            if (remaining <= 0 || state.cancelled() != asio::cancellation_type::none) break;
            // Short slices keep `shouldAbort` and `stopping` polled during a long backoff.
            co_await sleepMs(std::min(std::ceil(remaining), 50.0));
        }
        if (shouldAbort() || stopping) throw ProbeError::cancelled();

        ++attempt;
        // Shows the number of the try about to start, so the first retry appears as 2.
        writeStatus(StatusLine::relayConnecting(attempt));
    }
}

void AudioChunkStreamer::abortConnecting() {
    // Posted so that the room id and socket are read on the queue; the captured pointer keeps the
    // streamer alive until then. Once a room id is set the call does nothing, so a late abort
    // cannot cut an opened room.
    asio::post(queue, [self = shared_from_this()] {
        if (!self->roomID && self->socket) self->socket->cancel(WebSocketCloseCode::goingAway);
    });
}

}  // namespace velmora
