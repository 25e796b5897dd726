#include "relayserver/ClientLink.hpp"

#include "relay/IncomingEnvelope.hpp"
#include "relayserver/RelayReplies.hpp"
#include "relayserver/RelaySecrets.hpp"
#include "relayserver/RoomDirectory.hpp"

namespace velmora {
namespace {

constexpr std::uint16_t normalClosure = 1000;
constexpr std::uint16_t policyViolation = 1008;
constexpr std::uint16_t tryAgainLater = 1013;

void countRefusal(RelayCounters& counters, std::string_view code) {
    auto* counter = code == RelayErrorCode::badMessage    ? &counters.refusedBadMessage
                    : code == RelayErrorCode::unknownType ? &counters.refusedUnknownType
                    : code == RelayErrorCode::outOfOrder  ? &counters.refusedOutOfOrder
                    : code == RelayErrorCode::badFrame    ? &counters.refusedBadFrame
                                                          : nullptr;
    if (counter) counter->fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

ClientLink::ClientLink(Peer& peer, Side side, RoomDirectory& directory,
                       std::function<void()> established)
    : peer_(peer), side_(side), directory_(directory), established_(std::move(established)) {}

double ClientLink::nowMs() const { return directory_.clock().nowMs(); }

void ClientLink::refuse(std::string_view code, std::string_view message, bool close) {
    countRefusal(peer_.counters(), code);
    peer_.sendText(errorMessage(code, message, nowMs()));
    if (close || ++violations_ > violationLimit) {
        peer_.closeAfterSending(policyViolation);
        stage_ = Stage::ended;
    }
}

void ClientLink::endWith(std::string error, std::uint16_t closeCode) {
    peer_.sendText(std::move(error));
    peer_.closeAfterSending(closeCode);
    stage_ = Stage::ended;
}

void ClientLink::enterRoom(std::shared_ptr<Room> room) {
    room_ = std::move(room);
    stage_ = Stage::inRoom;
    if (established_) std::exchange(established_, nullptr)();
}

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
            participantId_ = makeRandomID("host-");
            stage_ = Stage::greeted;
            // This token stands for nothing yet: a room's own comes with its ROOM_STATE.
            peer_.sendText(welcomeMessage(participantId_, makeResumeToken(), nowMs()));
            return;
        case Stage::greeted:
            if (request.kind == Kind::createRoom) {
                auto room = directory_.createRoom();
                if (!room) {
                    peer_.counters().refusedRoomLimit.fetch_add(1, std::memory_order_relaxed);
                    endWith(errorMessage(RelayErrorCode::roomLimit,
                                         directory_.opensRooms()
                                             ? "The relay has all the rooms it can hold."
                                             : "The relay cannot open rooms right now; try again "
                                               "shortly.",
                                         nowMs()),
                            tryAgainLater);
                    return;
                }
                room->openWithHost(peer_.shared_from_this(), participantId_);
                enterRoom(std::move(room));
            } else if (request.kind == Kind::resumeSession) {
                auto room = directory_.findRoomForHost(request.roomCode, request.resumeToken);
                if (!room) {
                    peer_.counters().refusedResume.fetch_add(1, std::memory_order_relaxed);
                    endWith(roomNotFoundMessage(nowMs()), normalClosure);
                    return;
                }
                // The room checks the token and refuses (and closes) when it is wrong; frames
                // that arrive meanwhile are ignored there unless this link became the host.
                room->resumeHost(peer_.shared_from_this(), request.resumeToken);
                enterRoom(std::move(room));
            } else {
                refuse(RelayErrorCode::outOfOrder, "Send CREATE_ROOM or RESUME_SESSION.", true);
            }
            return;
        case Stage::inRoom:
            if (request.kind == Kind::clockSyncReport) {
                room_->reportClock(peer_.shared_from_this(), request.report);
            } else if (request.kind == Kind::leave) {
                room_->hostLeft(peer_.shared_from_this());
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
        auto room = directory_.findRoom(request.roomCode);
        if (!room) {
            peer_.counters().refusedJoinNotFound.fetch_add(1, std::memory_order_relaxed);
            endWith(roomNotFoundMessage(nowMs()), normalClosure);
            return;
        }
        participantId_ = makeRandomID("listener-");
        room->addListener(peer_.shared_from_this(), participantId_);
        enterRoom(std::move(room));
        return;
    }
    if (request.kind == Kind::leave) {
        room_->peerGone(peer_.shared_from_this());
        room_.reset();
        peer_.closeAfterSending(normalClosure);
        stage_ = Stage::ended;
    } else if (request.kind != Kind::clockSyncReport) {
        // A listener's clock report is welcome and kept nowhere yet.
        refuse(RelayErrorCode::outOfOrder, "This link already has its room.", false);
    }
}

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
    room_->forwardFrame(peer_.shared_from_this(), std::make_shared<const std::vector<std::uint8_t>>(
                                                      bytes.begin(), bytes.end()));
}

void ClientLink::onClosed() {
    if (room_) room_->peerGone(peer_.shared_from_this());
    room_.reset();
    stage_ = Stage::ended;
}

}  // namespace velmora
