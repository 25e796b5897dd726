/*
 * Carries one client connection from its first message to its end, as a small state machine: a
 * host greets, then opens or resumes a room, while a listener joins one straight away. Text
 * messages are parsed, pings answered at once, and the rest goes to the handler for the link's
 * side, which judges it by the current stage. Requests for a room go through the directory, whose
 * answer may come during the call or later; until it is handled the link stays in its waiting
 * stage. Once in a room, frames, clock reports and departures are passed to that room. Refusals
 * are answered with an error, and a link that breaks the order too early or too often is closed.
 */
#include "relayserver/ClientLink.hpp"

#include <cmath>
#include <mutex>
#include <optional>

#include "relay/IncomingEnvelope.hpp"
#include "relayserver/AddressLimits.hpp"
#include "relayserver/RelayCounters.hpp"
#include "relayserver/RelayReplies.hpp"
#include "relayserver/RelaySecrets.hpp"
#include "relayserver/RoomDirectory.hpp"

namespace velmora {
namespace {

// WebSocket close codes. 1000 ends a link after a listener's LEAVE or a room that was not found,
// 1008 one that broke the protocol, and 1013 one that may succeed later: a limit reached or a
// directory that is unavailable.
constexpr std::uint16_t normalClosure = 1000;
constexpr std::uint16_t policyViolation = 1008;
constexpr std::uint16_t tryAgainLater = 1013;

// Counts the four protocol errors only. Other codes, such as the one for too many pings, map to no
// counter here; the ping path adds to its own counter before it refuses.
void countRefusal(RelayCounters& counters, std::string_view code) {
    auto* counter = code == RelayErrorCode::badMessage    ? &counters.refusedBadMessage
                    : code == RelayErrorCode::unknownType ? &counters.refusedUnknownType
                    : code == RelayErrorCode::outOfOrder  ? &counters.refusedOutOfOrder
                    : code == RelayErrorCode::badFrame    ? &counters.refusedBadFrame
                                                          : nullptr;
    if (counter) counter->fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// The peer, the directory and the limits are kept by reference or pointer, so they must outlive
// the link. A null `limits` switches off the ping, room and join limits alike.
ClientLink::ClientLink(Peer& peer, Side side, RoomDirectory& directory,
                       std::function<void()> established, const LinkLimits* limits,
                       std::string addressKey, boost::asio::any_io_executor loop)
    : peer_(peer),
      side_(side),
      directory_(directory),
      established_(std::move(established)),
      limits_(limits),
      addressKey_(std::move(addressKey)),
      loop_(std::move(loop)) {
    if (limits_) {
        // The allowance starts full, so a new link may send its whole burst at once.
        pingCredit_ = 2.0 * limits_->pingsPerSecond;
        pingCreditAtMs_ = nowMs();
    }
}

// A token bucket: credit grows with elapsed time up to two seconds' worth, and each answered ping
// costs 1. At 5 pings per second the burst is 10 and 200 ms earn one ping; a link that has used up
// its credit and pings again after 100 ms has 0.5 and is refused, but keeps that 0.5 towards the
// next one.
bool ClientLink::pingAllowed(double now) {
    if (!limits_) return true;
    const double burst = 2.0 * limits_->pingsPerSecond;
    pingCredit_ =
        std::min(burst, pingCredit_ + (now - pingCreditAtMs_) * limits_->pingsPerSecond / 1000.0);
    pingCreditAtMs_ = now;
    if (pingCredit_ < 1.0) return false;
    pingCredit_ -= 1.0;
    return true;
}

double ClientLink::nowMs() const { return directory_.clock().nowMs(); }

// Answers with an error and, when `close` is set or the link has used up its tolerated violations,
// ends it. The error is queued before the close so that the client can still read the reason. A
// refusal that does not close leaves the stage as it was, so the client may go on with a correct
// request.
void ClientLink::refuse(std::string_view code, std::string_view message, bool close) {
    countRefusal(peer_.counters(), code);
    peer_.sendText(errorMessage(code, message, nowMs()));
    if (close || ++violations_ > violationLimit) {
        peer_.closeAfterSending(policyViolation);
        stage_ = Stage::ended;
    }
}

// Ends the link over a limit or a room that cannot be had, without counting a violation.
void ClientLink::endWith(std::string error, std::uint16_t closeCode) {
    peer_.sendText(std::move(error));
    peer_.closeAfterSending(closeCode);
    stage_ = Stage::ended;
}

void ClientLink::enterRoom(std::shared_ptr<Room> room) {
    room_ = std::move(room);
    stage_ = Stage::inRoom;
    // The callback is emptied before it runs, so it fires at most once per link.
    if (established_) std::exchange(established_, nullptr)();
}

// Messages that arrive after the link has ended are dropped without an answer. Pings are handled
// before the stage is looked at, so they are answered while a directory request is pending too.
void ClientLink::onText(std::string_view text, double receivedAtMs) {
    if (stage_ == Stage::ended) return;
    const auto read = readClientRequest(text);
    if (!read.request) {
        // Before its room a connection has no standing: one bad message ends it.
        refuse(read.problem.code, read.problem.message, stage_ != Stage::inRoom);
        return;
    }
    const ClientRequest& request = *read.request;
    if (request.kind == ClientRequest::Kind::ping) {
        if (!pingAllowed(receivedAtMs)) {
            limits_->counters.refusedPings.fetch_add(1, std::memory_order_relaxed);
            // An excess ping also counts as a violation, so a client that keeps flooding is closed
            // in the end.
            refuse(RelayErrorCode::rateLimited, "Too many PINGs; this one is not answered.", false);
            return;
        }
        peer_.sendText(pongMessage(request.t1, request.seq, receivedAtMs, nowMs()));
        return;
    }
    if (side_ == Side::host) {
        onHostRequest(request);
    } else {
        onListenerRequest(request);
    }
}

void ClientLink::onHostRequest(const ClientRequest& request) {
    using Kind = ClientRequest::Kind;
    switch (stage_) {
        case Stage::fresh:
            if (request.kind != Kind::hello) {
                refuse(RelayErrorCode::outOfOrder, "Send HELLO first.", true);
                return;
            }
            // Kept until CREATE_ROOM is answered, when the room is opened under this id.
            participantId_ = makeRandomID("host-");
            stage_ = Stage::greeted;
            // This token stands for nothing yet: a room's own comes with its ROOM_STATE.
            peer_.sendText(welcomeMessage(participantId_, makeResumeToken(), nowMs()));
            return;
        case Stage::greeted:
            if (request.kind == Kind::createRoom) {
                if (limits_) {
                    // Charged before the directory is asked, so a room still being opened already
                    // counts against the address. The link holds the charge until the room takes
                    // it over in `roomOpened`.
                    roomCharge_ = limits_->addresses.chargeRoom(addressKey_);
                    if (!roomCharge_) {
                        limits_->counters.refusedRoomsPerAddress.fetch_add(1);
                        endWith(errorMessage(RelayErrorCode::tooManyRooms,
                                             "Your network has all the rooms it may open on this "
                                             "relay; end one first.",
                                             nowMs()),
                                tryAgainLater);
                        return;
                    }
                }
                ask([this](DirectoryCallback done) { directory_.openRoom(loop_, std::move(done)); },
                    &ClientLink::roomOpened);
            } else if (request.kind == Kind::resumeSession) {
                // Copied into the link because the request is gone by the time a later answer is
                // handled. Capturing `request` by reference below is fine only because `ask` runs
                // that lambda before it returns.
                resumeToken_ = request.resumeToken;
                ask(
                    [this, &request](DirectoryCallback done) {
                        directory_.lookUpRoomForHost(request.roomCode, request.resumeToken,
                                                     std::move(done));
                    },
                    &ClientLink::roomToResume);
            } else {
                refuse(RelayErrorCode::outOfOrder, "Send CREATE_ROOM or RESUME_SESSION.", true);
            }
            return;
        case Stage::waiting:
            refuse(RelayErrorCode::outOfOrder, "Wait for the answer to the last request.", false);
            return;
        case Stage::inRoom:
            if (request.kind == Kind::clockSyncReport) {
                room_->reportClock(peer_.shared_from_this(), request.report);
            } else if (request.kind == Kind::leave) {
                room_->hostLeft(peer_.shared_from_this());
                // Dropping the room here keeps a later `onClosed` from reporting the same host as
                // gone again.
                room_.reset();
                stage_ = Stage::ended;
            } else {
                refuse(RelayErrorCode::outOfOrder, "This link already has its room.", false);
            }
            return;
        case Stage::ended: return;
    }
}

void ClientLink::onListenerRequest(const ClientRequest& request) {
    using Kind = ClientRequest::Kind;
    if (stage_ == Stage::fresh) {
        if (request.kind != Kind::joinRoom) {
            refuse(RelayErrorCode::outOfOrder, "Send JOIN_ROOM first.", true);
            return;
        }
        onJoinRoom(request);
        return;
    }
    if (stage_ == Stage::waiting) {
        // A listener may give up before its answer comes. The stage moves to ended, and
        // `roomToJoin` sees that when the answer arrives and adds no listener. A clock report sent
        // this early is ignored without a violation.
        if (request.kind == Kind::leave) {
            peer_.closeAfterSending(normalClosure);
            stage_ = Stage::ended;
        } else if (request.kind != Kind::clockSyncReport) {
            refuse(RelayErrorCode::outOfOrder, "Wait for the answer to JOIN_ROOM.", false);
        }
        return;
    }
    if (request.kind == Kind::leave) {
        // The room is told first and then released, so `onClosed` has nothing left to report.
        room_->peerGone(peer_.shared_from_this());
        room_.reset();
        peer_.closeAfterSending(normalClosure);
        stage_ = Stage::ended;
    } else if (request.kind != Kind::clockSyncReport) {
        // A listener's clock report is welcome and kept nowhere yet.
        refuse(RelayErrorCode::outOfOrder, "This link already has its room.", false);
    }
}

void ClientLink::onJoinRoom(const ClientRequest& request) {
    if (limits_) {
        // A result of 0 starts an attempt that must be ended with `endJoin`, which `roomToJoin`
        // does. A positive wait starts none, so this path returns without ending one.
        const double waitMs = limits_->addresses.beginJoin(addressKey_, nowMs());
        if (waitMs > 0.0) {
            // Refused before the code is looked at: a held address learns nothing, right
            // code or not.
            limits_->counters.refusedJoinsHeld.fetch_add(1, std::memory_order_relaxed);
            nlohmann::ordered_json payload = {
                {"code", RelayErrorCode::tooManyAttempts},
                {"message", "Too many unknown room codes from your network; try again later."},
                {"retryAfterMs", std::ceil(waitMs)}};
            // Built by hand because it carries `retryAfterMs`. The wait is rounded up, 1499.2
            // becoming 1500, so that a client that obeys it does not come back too early.
            endWith(relayMessage("ERROR", std::move(payload), "", nowMs()), tryAgainLater);
            return;
        }
    }
    // Remembered for `roomToJoin`, which no longer has the request.
    acceptsOpus_ = request.acceptsOpus;
    ask([this, &request](
            DirectoryCallback done) { directory_.lookUpRoom(request.roomCode, std::move(done)); },
        &ClientLink::roomToJoin);
}

// Starts a directory request and passes its answer to `then` exactly once per answer, whether it
// comes during the call or afterwards, possibly from another thread. The flag under the mutex
// decides between the two: an answer that comes before the call has returned is stored and handled
// at the end of this method, a later one is posted to the peer.
void ClientLink::ask(const std::function<void(DirectoryCallback)>& call,
                     void (ClientLink::*then)(DirectoryAnswer)) {
    struct Pending {
        std::mutex mutex;
        bool callReturned = false;
        std::optional<DirectoryAnswer> early;
    };
    auto pending = std::make_shared<Pending>();
    // Set before the call, since the handlers take any other stage to mean that the link ended in
    // the meantime.
    stage_ = Stage::waiting;
    // The peer keeps the link (which lives in the connection) until the answer was handled.
    call([this, pending, then, peer = peer_.shared_from_this()](DirectoryAnswer answer) {
        {
            std::lock_guard lock(pending->mutex);
            if (!pending->callReturned) {
                pending->early = std::move(answer);
                return;
            }
        }
        // Posted rather than run here, because the answer may come on a thread that must not touch
        // the link's state.
        peer->post([this, then, peer, answer = std::move(answer)]() mutable {
            (this->*then)(std::move(answer));
        });
    });
    std::optional<DirectoryAnswer> early;
    {
        std::lock_guard lock(pending->mutex);
        pending->callReturned = true;
        // Taken out under the lock but handled after it is released, so the handler runs without
        // holding the mutex.
        early = std::move(pending->early);
    }
    // Answered before the call returned: handled now, before the link's next message.
    if (early) (this->*then)(std::move(*early));
}

// Turns a failed lookup, for a resume or a join, into the link's end. Only an unavailable
// directory invites the client to try again.
void ClientLink::refuseRoom(DirectoryAnswer::Refusal refusal) {
    if (refusal == DirectoryAnswer::Refusal::unavailable) {
        endWith(
            errorMessage(RelayErrorCode::roomUnavailable,
                         "The relay cannot reach this room right now; try again shortly.", nowMs()),
            tryAgainLater);
    } else {
        // A wrong token reads exactly like a room that is gone.
        endWith(roomNotFoundMessage(nowMs()), normalClosure);
    }
}

void ClientLink::roomOpened(DirectoryAnswer answer) {
    if (stage_ != Stage::waiting) {
        // The link ended while the room was opened: its host came and went, and the room
        // waits out the reconnect grace as for any host that dropped.
        if (answer.room) {
            // The room takes over the charge here too, so it goes on counting against the address
            // while it waits for its host.
            answer.room->openWithHost(peer_.shared_from_this(), participantId_,
                                      std::move(roomCharge_));
            answer.room->peerGone(peer_.shared_from_this());
        }
        return;
    }
    if (!answer.room) {
        // Any refusal other than unavailable is reported as the relay being full, and only that
        // case adds to the room limit counter.
        const bool unavailable = answer.refusal == DirectoryAnswer::Refusal::unavailable;
        if (!unavailable) peer_.counters().refusedRoomLimit.fetch_add(1, std::memory_order_relaxed);
        endWith(
            errorMessage(unavailable ? RelayErrorCode::roomUnavailable : RelayErrorCode::roomLimit,
                         unavailable ? "The relay cannot open rooms right now; try again "
                                       "shortly."
                                     : "The relay has all the rooms it can hold.",
                         nowMs()),
            tryAgainLater);
        return;
    }
    // Must come before `enterRoom`, which moves the room out of the answer.
    answer.room->openWithHost(peer_.shared_from_this(), participantId_, std::move(roomCharge_));
    enterRoom(std::move(answer.room));
}

void ClientLink::roomToResume(DirectoryAnswer answer) {
    // The token is taken out of the link even when the link has already ended, so it is not kept
    // longer than needed.
    const std::string token = std::exchange(resumeToken_, {});
    if (stage_ != Stage::waiting) return;
    if (!answer.room) {
        if (answer.refusal != DirectoryAnswer::Refusal::unavailable) {
            peer_.counters().refusedResume.fetch_add(1, std::memory_order_relaxed);
        }
        refuseRoom(answer.refusal);
        return;
    }
    // The room checks the token and refuses (and closes) when it is wrong; frames that arrive
    // meanwhile are ignored there unless this link became the host.
    answer.room->resumeHost(peer_.shared_from_this(), token);
    enterRoom(std::move(answer.room));
}

void ClientLink::roomToJoin(DirectoryAnswer answer) {
    if (limits_) {
        // Only a code that is no live room counts against the address: a bus that is away
        // says nothing about the code.
        const bool unknown =
            !answer.room && answer.refusal != DirectoryAnswer::Refusal::unavailable;
        // Runs before the stage check so that the attempt is ended even if the client left while
        // waiting; otherwise it would stay open for that address. A live room and an unavailable
        // directory both pass `found` as true, and only a code refused for another reason passes
        // false.
        limits_->addresses.endJoin(addressKey_, !unknown, nowMs());
        if (unknown) limits_->counters.failedJoins.fetch_add(1, std::memory_order_relaxed);
    }
    if (stage_ != Stage::waiting) {
        // The listener left before the answer came: the directory is still told of the arrival,
        // but the room gets no listener.
        if (answer.room) directory_.listenerArrived(*answer.room);
        return;
    }
    if (!answer.room) {
        if (answer.refusal != DirectoryAnswer::Refusal::unavailable) {
            peer_.counters().refusedJoinNotFound.fetch_add(1, std::memory_order_relaxed);
        }
        refuseRoom(answer.refusal);
        return;
    }
    participantId_ = makeRandomID("listener-");
    answer.room->addListener(peer_.shared_from_this(), participantId_, acceptsOpus_);
    enterRoom(std::move(answer.room));
}

// Accepts audio from a host in its room only. A listener's frame closes the link at once, as does
// a host's before HELLO; between HELLO and the room it is a violation that the link can survive.
void ClientLink::onBinary(std::span<const std::uint8_t> bytes) {
    if (stage_ == Stage::ended) return;
    if (side_ == Side::listener) {
        refuse(RelayErrorCode::badFrame, "Listeners send no audio.", true);
        return;
    }
    if (stage_ != Stage::inRoom) {
        refuse(RelayErrorCode::outOfOrder, "Audio frames follow CREATE_ROOM.",
               stage_ == Stage::fresh);
        return;
    }
    const auto checked = checkHostFrame(bytes);
    if (!checked.header) {
        refuse(checked.problem.code, checked.problem.message, false);
        return;
    }
    // The bytes are copied because the span is only a view of the caller's data; the shared,
    // constant copy can be held by several receivers without copying it again.
    room_->forwardFrame(peer_.shared_from_this(), std::make_shared<const std::vector<std::uint8_t>>(
                                                      bytes.begin(), bytes.end()));
}

// Tells the room that the peer is gone unless LEAVE has already released it. An answer still on
// its way finds the stage ended and does not enter a room.
void ClientLink::onClosed() {
    if (room_) room_->peerGone(peer_.shared_from_this());
    room_.reset();
    stage_ = Stage::ended;
}

}  // namespace velmora
