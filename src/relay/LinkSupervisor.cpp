// The link supervisor: keeps the room's link up and resumes it after a loss.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>

#include "platform/clock/MonotonicClock.hpp"
#include "relay/AudioChunkStreamer.hpp"
#include "shared/StatusLine.hpp"
#include "worker/ProbeError.hpp"

namespace velmora {

namespace asio = boost::asio;

namespace {

// A link that lasted at least this long wipes the attempt count carried over from earlier outages.
constexpr double stableLinkMs = 30000.0;
constexpr int attemptLimit = 60;
// The backoff is slept in slices this long, so a stop or cancellation is noticed within about one
// slice and not after the whole delay.
constexpr double backoffSliceMs = 50.0;
constexpr double resumeTimeLimitSeconds = 10.0;

asio::awaitable<bool> taskCancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

// Called by `connectAndCreateRoomLocked` once the room exists. The signal is kept in a member
// because `finishLocked` later emits through it to end the coroutine.
void AudioChunkStreamer::startSupervisorLocked() {
    supervisorTask = std::make_unique<asio::cancellation_signal>();
    std::weak_ptr<AudioChunkStreamer> weak = weak_from_this();
    // The supervisor holds the streamer weakly between its steps; a streamer released
    // without `finish` simply lets it end.
    asio::co_spawn(
        queue,
        [weak]() -> asio::awaitable<void> {
            // Cancellation is read as a state through `taskCancelled`, not thrown out of the next
            // `co_await`, so `superviseLink` can leave at points of its choosing.
            co_await asio::this_coro::throw_if_cancelled(false);
            if (auto self = weak.lock()) co_await self->superviseLink();
        },
        asio::bind_cancellation_slot(supervisorTask->slot(), asio::detached));
}

// Each pass of the outer loop serves one link until it drops; the inner loop then makes resume
// attempts until one succeeds or the room is given up.
asio::awaitable<void> AudioChunkStreamer::superviseLink() {
    struct FinishGuard {
        AudioChunkStreamer& streamer;
        // Runs on every way out, exceptions included. `finishLocked` polls this flag before it
        // tries a leave-only connection.
        ~FinishGuard() { streamer.supervisorFinished = true; }
    } finishGuard{*this};

    if (co_await taskCancelled()) co_return;
    int carriedAttempts = 0;
    double outageStart = 0.0;
    bool firstOutage = true;
    double linkStart = monotonicUptimeMs();

    for (;;) {
        co_await runLinkLoops();
        if (co_await taskCancelled() || stopping) co_return;

        const double dropTime = monotonicUptimeMs();
        discardLinkTrafficLocked();
        if (socket) socket->cancel(WebSocketCloseCode::goingAway);
        // The next link must lock again before audio goes out.
        clockSync.reset();
        writeStatus(StatusLine::relayInterrupted());
        if (co_await taskCancelled()) co_return;

        // With a link start of 100000, a drop at 130000 counts as long-lived and restarts at
        // attempt 0, while one at 129999 keeps the carried count.
        const bool longLived = dropTime - linkStart >= stableLinkMs;
        int attempt = longLived ? 0 : carriedAttempts;
        // `attempt` starts no higher than `limit` and grows by one, so the equality test below
        // cannot be stepped over.
        const int limit = std::max(attempt, attemptLimit);
        // A short link after an earlier outage keeps the old start, so a link that keeps flapping
        // uses up one recovery window instead of opening a new one each time.
        if (longLived || firstOutage) outageStart = dropTime;

        for (;;) {
            if (stopping) co_return;
            if (recoveryWindowMs < monotonicUptimeMs() - outageStart) {
                endRemotely("reconnect-timeout");
                co_return;
            }
            if (attempt == limit) {
                endRemotely("reconnect-limit");
                co_return;
            }

            // `attempt` counts finished tries from 0, while `backoffMs` and the status line take
            // the number of the coming try, from 1.
            const double delay = backoffMs(attempt + 1);
            const double waitStart = monotonicUptimeMs();
            while (!stopping) {
                const double remaining = delay - (monotonicUptimeMs() - waitStart);
                if (remaining <= 0 || co_await taskCancelled()) break;
                // A delay of 120 ms is slept as about 50, 50 and 20; the remainder is measured
                // again each time, so late wake-ups do not add up.
                co_await sleepMs(std::ceil(std::min(remaining, backoffSliceMs)));
            }
            if (co_await taskCancelled() || stopping) co_return;

            writeStatus(StatusLine::relayReconnecting(attempt + 1));
            try {
                auto envelope = co_await openLink(true, false, resumeTimeLimitSeconds);
                applyRoomStateLocked(envelope.payload);
                if (stopping) {
                    // The stop began while this resume was under way: say goodbye on it.
                    if (socket) co_await sendLeave(socket);
                    co_return;
                }
                writeStatus(StatusLine::relayRestored());
                if (co_await taskCancelled()) co_return;
                // A resume on the third try leaves `attempt` at 2 and carries 3; if that link
                // drops early, the next outage goes on with try 4.
                carriedAttempts = attempt + 1;
                firstOutage = false;
                linkStart = monotonicUptimeMs();
                break;
            } catch (const ProbeError& error) {
                // A refusal ends the room for good, except for the room-unavailable code, which
                // falls through and is retried like a transport failure.
                if (const auto* refused = std::get_if<ProbeError::RelayRefused>(&error.errorCase());
                    refused && refused->code != roomUnavailableErrorCode) {
                    endRemotely(refused->code == roomNotFoundErrorCode ? "recovery-expired"
                                                                       : "relay-refused");
                    co_return;
                }
                if (error.is<ProbeError::Cancelled>()) co_return;
            } catch (const std::exception&) {
            }
            if (co_await taskCancelled()) co_return;
            ++attempt;
        }
    }
}

}  // namespace velmora
