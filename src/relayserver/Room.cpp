/*
 * Passes a host's audio to the listeners of one room and tells both sides who comes, who goes and
 * when the room ends. The public methods move their work onto strand_, and the methods ending in
 * Locked expect to run there already, so the room's state needs no mutex. An owned room holds the
 * host's link, the resume tokens and the time limits; a mirror plays frames from the cluster and
 * reports its listeners to the owner, and takeOver and handOver switch between the two. The timer
 * begins with start or startAsMirror, and once ended_ is set it stays set.
 */
#include "relayserver/Room.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>

#include "platform/clock/MonotonicClock.hpp"
#include "relay/AudioFrame.hpp"
#include "relay/IncomingEnvelope.hpp"
#include "relayserver/ClientRequest.hpp"
#include "relayserver/RelayLog.hpp"
#include "relayserver/RelaySecrets.hpp"
#include "relayserver/RoomDirectory.hpp"

namespace velmora {
namespace {

namespace asio = boost::asio;

// WebSocket close codes.
constexpr std::uint16_t normalClosure = 1000;
// Sent to a host link that is no longer the room's: a newer link replaced it, or another relay
// took the room over. The room itself goes on.
constexpr std::uint16_t goingAway = 1001;
// For a full room, where a later try may succeed; a room that is gone closes with 1000 instead.
constexpr std::uint16_t tryAgainLater = 1013;

const std::string hostRole = "host";
const std::string listenerRole = "listener";
const std::string connected = "connected";
const std::string disconnected = "disconnected";

/// A listener dropped for staying behind has at least this long to take its close frame.
constexpr double minimumStalledCloseGraceMs = 2000.0;

/// A mirror with no listener left stays this long for the next one, then unsubscribes.
constexpr double mirrorLingerMs = 5000.0;
/// Another relay's listeners count until it has not reported them for this long (it reports
/// every few seconds; one that died says nothing).
constexpr double remoteListenersExpireMs = 15000.0;
/// Relays whose listeners an owner keeps count of: more than a cluster has, fewer than a
/// relay with a bug (or a stranger on the bus) inventing node names could make it hold.
constexpr std::size_t maxReportingNodes = 256;

}  // namespace

// The share vectors have one entry more than there are fan-out loops: share 0 is written on the
// strand itself, and share n on fanOutLoops_[n - 1]. With 3 loops there are shares 0 to 3. The
// initialisers read the members strand_ and fanOutLoops_, not the parameters, which have been
// moved from by then, so those two members must be initialised before the ones built from them.
Room::Room(asio::any_io_executor strand, RoomSettings settings, std::string id, std::string code,
           RoomDirectory& directory, RelayCounters& counters, const RelayClock& clock,
           RoomCluster* cluster, std::vector<asio::any_io_executor> fanOutLoops)
    : strand_(std::move(strand)),
      settings_(settings),
      id_(std::move(id)),
      code_(std::move(code)),
      directory_(directory),
      counters_(counters),
      clock_(clock),
      cluster_(cluster),
      tick_(strand_),
      fanOutLoops_(std::move(fanOutLoops)),
      shareSizes_(fanOutLoops_.size() + 1, 0),
      shareMembers_(fanOutLoops_.size() + 1),
      shareChanged_(fanOutLoops_.size() + 1, false) {}

// Also called from the fan-out loops, through countFramesOut, so it must not touch state that
// belongs to the strand.
double Room::nowMs() const { return clock_.nowMs(); }

// Starts a room owned by this relay. The first tick is scheduled after createdAtMs_ and
// lastActivityMs_ are set, since tickLocked measures the lifetime and the idle time from them.
void Room::start() {
    asio::dispatch(strand_, [self = shared_from_this()] {
        self->createdAtMs_ = self->nowMs();
        self->lastActivityMs_ = self->createdAtMs_;
        // The credit starts full, so a host may send a whole burst straight away.
        self->audioCreditMs_ = self->settings_.audioBurstMs;
        self->audioCreditAtMs_ = self->createdAtMs_;
        self->scheduleTickLocked();
    });
}

// Starts a room whose host is connected to another relay. It gets no tokens and no audio credit,
// as resumes and the host's frames are handled by the owner.
void Room::startAsMirror(std::string hostParticipantId, bool hostConnected) {
    asio::dispatch(strand_, [self = shared_from_this(),
                             hostParticipantId = std::move(hostParticipantId), hostConnected] {
        self->owned_ = false;
        self->hostParticipantId_ = hostParticipantId;
        self->remoteHostConnected_ = hostConnected;
        self->createdAtMs_ = self->nowMs();
        self->lastActivityMs_ = self->createdAtMs_;
        self->scheduleTickLocked();
    });
}

void Room::scheduleTickLocked() {
    // Often enough that short test limits are kept to within a quarter, at most once a second.
    const double shortest =
        std::min({settings_.roomIdleMs, settings_.roomMaxLifetimeMs, settings_.reconnectGraceMs});
    // The shortest limit decides: 200 ms gives a tick every 50 ms, 45000 ms would give 11250 and
    // is cut to 1000, and a limit of 40 ms is raised from 10 to 20 so that the timer does not
    // spin.
    const double periodMs = std::clamp(shortest / 4.0, 20.0, 1000.0);
    tick_.expires_after(std::chrono::microseconds(static_cast<std::int64_t>(periodMs * 1000.0)));
    // The pending wait holds a reference to the room, so a ticking room stays alive by itself. It
    // lets go when a tick is not followed by another, or when cancel makes the wait finish with an
    // error. The handler runs on the strand because tick_ was built with it.
    tick_.async_wait([self = shared_from_this()](boost::system::error_code error) {
        if (!error) self->tickLocked();
    });
}

// Checks the room's time limits and schedules the next tick unless the room has ended.
void Room::tickLocked() {
    // A wait that had already expired when cancel was called still arrives without an error, so
    // the flag has to be checked too.
    if (ended_) return;
    const double now = nowMs();
    if (!owned_) {
        // The owner keeps the room's clocks; a mirror only waits for listeners.
        if (!listeners_.empty()) {
            // Moving the time along while there are listeners makes the linger count from the last
            // tick that saw one, or from the moment the last one was removed.
            lastActivityMs_ = now;
        } else if (now - lastActivityMs_ >= mirrorLingerMs && directory_.retireMirror(*this)) {
            // No endLocked here: the mirror has no listener and no host to tell, and the room goes
            // on at its owner. When retireMirror returns false the mirror stays and asks again at
            // the next tick.
            ended_ = true;
            return;
        }
        scheduleTickLocked();
        return;
    }
    // Done before the activity check, so that the listeners of a relay that fell silent do not
    // keep the room from becoming idle.
    forgetSilentNodesLocked(now);
    if (!listeners_.empty() || remoteListenerCountLocked() > 0) lastActivityMs_ = now;
    // When several limits have passed at the same tick the first match gives the reason: lifetime,
    // then lost host, then idle. The lifetime holds even while host and listeners are connected.
    if (now - createdAtMs_ >= settings_.roomMaxLifetimeMs) {
        endLocked(RoomEndReason::maxLifetime);
    } else if (hostLostAtMs_ && now - *hostLostAtMs_ >= settings_.reconnectGraceMs) {
        // hostLostAtMs_ is set only while the room waits for its host; completeResumeLocked clears
        // it and so stops this clock.
        endLocked(RoomEndReason::hostLost);
    } else if (now - lastActivityMs_ >= settings_.roomIdleMs) {
        endLocked(RoomEndReason::idle);
    } else {
        scheduleTickLocked();
    }
}

// Lists the host first, present or not, then the listeners here, then those other relays reported.
// Only an owner takes such reports, so a mirror's list names the host and its own listeners.
std::vector<ParticipantState> Room::participantsLocked() const {
    std::vector<ParticipantState> participants;
    const bool hostConnected = owned_ ? host_ != nullptr : remoteHostConnected_;
    participants.push_back(
        {hostParticipantId_, hostRole, hostConnected ? connected : disconnected});
    for (const auto& [peer, listener] : listeners_) {
        participants.push_back({listener.participantId, listenerRole, connected});
    }
    for (const auto& [node, remote] : remoteListeners_) {
        for (const auto& participantId : remote.participantIds) {
            participants.push_back({participantId, listenerRole, connected});
        }
    }
    return participants;
}

std::vector<std::string> Room::localListenerIdsLocked() const {
    std::vector<std::string> ids;
    ids.reserve(listeners_.size());
    for (const auto& [peer, listener] : listeners_) ids.push_back(listener.participantId);
    return ids;
}

// Adds up the sets of all reporting relays. The sets are separate, so an id that two relays report
// counts twice.
std::size_t Room::remoteListenerCountLocked() const {
    std::size_t count = 0;
    for (const auto& [node, remote] : remoteListeners_) count += remote.participantIds.size();
    return count;
}

void Room::hostPresenceToListenersLocked(bool isConnected, double now) {
    const auto text = participantUpdateMessage(
        id_, {hostParticipantId_, hostRole, isConnected ? connected : disconnected}, std::nullopt,
        now);
    // A host that comes and goes faster than a listener reads leaves it one message.
    for (const auto& [peer, listener] : listeners_) {
        listener.peer->sendPresence(hostParticipantId_, isConnected, text);
    }
}

// Gives a new room its first host. The link counts in counters_.hosts from here until hostLeft,
// peerGone, handOver, endLocked or shutDown takes it off, exactly once for each time host_ is
// emptied.
void Room::openWithHost(std::shared_ptr<Peer> host, std::string participantId,
                        std::shared_ptr<void> charge) {
    asio::dispatch(
        strand_, [self = shared_from_this(), host = std::move(host),
                  participantId = std::move(participantId), charge = std::move(charge)]() mutable {
            // The room can end between the call and its turn on the strand. The charge is then
            // released together with this handler, as the room never took it.
            if (self->ended_) {
                host->sendText(roomNotFoundMessage(self->nowMs()));
                host->closeAfterSending(normalClosure);
                return;
            }
            // Held until endLocked or shutDown resets it, not until the host's link drops: a room
            // waiting for its host still carries its charge.
            self->charge_ = std::move(charge);
            self->host_ = host;
            self->hostParticipantId_ = std::move(participantId);
            self->resumeToken_ = makeResumeToken();
            self->counters_.hosts.fetch_add(1);
            relayLog(LogLevel::info, "room opened",
                     {{"room", self->id_}, {"address", self->host_->address()}});
            if (!self->cluster_) {
                self->sendRoomStateToHostLocked(self->nowMs());
                return;
            }
            // The host learns its token once the cluster holds its digest (a cluster that cannot
            // be reached now gets it with the room's next refresh).
            self->cluster_->storeResumeToken(
                *self, self->hostParticipantId_, self->resumeToken_,
                [self, host, token = self->resumeToken_](bool) {
                    // The answer goes back to the strand, since the callback may run elsewhere. By
                    // then the host may have left or resumed with another token, so all three are
                    // compared again; otherwise a stale token could reach the host.
                    asio::post(self->strand_, [self, host, token] {
                        if (self->ended_ || self->host_ != host || self->resumeToken_ != token)
                            return;
                        self->sendRoomStateToHostLocked(self->nowMs());
                    });
                });
        });
}

// Needs host_ to be set. This is the one message with the resume token in it; the state a listener
// gets in addListener leaves that field alone.
void Room::sendRoomStateToHostLocked(double now) {
    RoomStateContent state;
    state.roomId = id_;
    state.roomCode = code_;
    state.participantId = hostParticipantId_;
    state.resumeToken = resumeToken_;
    state.reconnectGraceMs = settings_.reconnectGraceMs;
    state.participants = participantsLocked();
    host_->sendText(roomStateMessage(state, now));
}

// Lets a returning host back in with its token. Each accepted resume makes a new token; in a
// cluster the host is switched over only after the cluster has stored it, so that the host is not
// given one the cluster does not know.
void Room::resumeHost(std::shared_ptr<Peer> host, std::string resumeToken) {
    asio::dispatch(strand_, [self = shared_from_this(), host = std::move(host),
                             resumeToken = std::move(resumeToken)]() mutable {
        const double now = self->nowMs();
        // A wrong token reads exactly like a room that is gone, so guessing learns nothing.
        // Both comparisons always run, so the time taken tells nothing of which one matched.
        const bool newest =
            !self->resumeToken_.empty() && constantTimeEquals(resumeToken, self->resumeToken_);
        // The empty check matters: a cleared token must not match an empty one from the client.
        const bool previous = !self->previousResumeToken_.empty() &&
                              constantTimeEquals(resumeToken, self->previousResumeToken_);
        if (self->ended_ || !self->owned_ || !(newest || previous)) {
            self->counters_.refusedResume.fetch_add(1, std::memory_order_relaxed);
            host->sendText(roomNotFoundMessage(now));
            host->closeAfterSending(normalClosure);
            return;
        }
        std::string nextToken = makeResumeToken();
        if (!self->cluster_) {
            self->completeResumeLocked(std::move(host), std::move(resumeToken),
                                       std::move(nextToken));
            return;
        }
        // Marks the latest attempt. A second resume overwrites it and peerGone clears it, so the
        // callback of an overtaken or lost link finds another value and gives up. The present
        // host_ keeps working while the answer is awaited.
        self->resumingHost_ = host;
        self->cluster_->storeResumeToken(
            *self, self->hostParticipantId_, nextToken,
            [self, host, nextToken, resumeToken](bool stored) {
                asio::post(self->strand_, [self, host, nextToken, resumeToken, stored] {
                    const bool current = self->resumingHost_ == host;
                    if (current) self->resumingHost_.reset();
                    // Another relay took the room over meanwhile (the host belongs there), a
                    // newer resume came, or the room ended.
                    if (!current || !stored || self->ended_ || !self->owned_) {
                        // Only the new link is turned away; host_, if there is one, and the
                        // current tokens stay as they were.
                        host->sendText(roomNotFoundMessage(self->nowMs()));
                        host->closeAfterSending(normalClosure);
                        return;
                    }
                    self->completeResumeLocked(host, resumeToken, nextToken);
                });
            });
    });
}

// Makes the given link the room's host, closing the earlier one if it is still there, and moves
// the tokens on by one step.
void Room::completeResumeLocked(std::shared_ptr<Peer> host, std::string usedToken,
                                std::string nextToken) {
    const double now = nowMs();
    if (host_ && host_ != host) {
        // The host's previous link, which the host has given up on.
        host_->closeAfterSending(goingAway);
    }
    // A replaced link hands its place in the count to the new one, so the count rises only if the
    // room had no host.
    if (!host_) counters_.hosts.fetch_add(1);
    relayLog(LogLevel::info, "host resumed",
             {{"room", id_}, {"address", host->address()}, {"replaced", host_ ? "link" : "none"}});
    // From here the old link is a stranger: its frames fail the sender check in forwardFrame, and
    // its peerGone no longer matches host_, so it does not start the grace period.
    host_ = std::move(host);
    hostLostAtMs_.reset();
    // The host holds the token it just used until this link's ROOM_STATE reaches it; if the
    // link drops before, that token must still resume the room.
    previousResumeToken_ = std::move(usedToken);
    // Traced: a host holding A resumes, so A becomes the previous token and B the newest. If the
    // link drops before B arrives, A is still accepted, and then A stays the previous one and C
    // becomes the newest. Once audio or a clock report comes over the new link, A is cleared.
    resumeToken_ = std::move(nextToken);
    if (cluster_) cluster_->publishHostPresence(*this, true);
    sendRoomStateToHostLocked(now);
    hostPresenceToListenersLocked(true, now);
}

// Admits a listener, or tells it why not and closes it. The limit is checked and the listener
// added in one turn on the strand, so two arrivals here cannot both take the last place.
void Room::addListener(std::shared_ptr<Peer> listener, std::string participantId,
                       bool acceptsOpus) {
    asio::dispatch(strand_, [self = shared_from_this(), listener = std::move(listener),
                             participantId = std::move(participantId), acceptsOpus] {
        // Comes before the checks below, so the directory hears of the arrival also when the
        // listener is then refused.
        self->directory_.listenerArrived(*self);
        const double now = self->nowMs();
        if (self->ended_) {
            listener->sendText(roomNotFoundMessage(now));
            listener->closeAfterSending(normalClosure);
            return;
        }
        // An owner counts its own listeners and the reported ones. A mirror relies on the count
        // the owner last published, which may lag behind, so its own number serves as the lower
        // bound: with 10 published and 12 here, 12 counts.
        const std::size_t present =
            self->owned_ ? self->listeners_.size() + self->remoteListenerCountLocked()
                         : std::max(self->clusterListenerCount_, self->listeners_.size());
        if (present >= self->settings_.maxListeners) {
            self->counters_.refusedRoomFull.fetch_add(1, std::memory_order_relaxed);
            listener->sendText(errorMessage(RelayErrorCode::roomFull,
                                            "The room has all the listeners it can take.", now));
            listener->closeAfterSending(tryAgainLater);
            return;
        }
        // A bitrate of 0 turns Opus off for the room, and the listener is told "pcm" below.
        const bool opus = acceptsOpus && self->settings_.opusBitrate > 0;
        // listenerAt_ maps a peer to its index in listeners_, which is the present size for an
        // entry about to be appended. The two must change together, or removal would hit the wrong
        // listener.
        if (self->listenerAt_.emplace(listener.get(), self->listeners_.size()).second) {
            // Chosen before the listener is appended, so pickShareLocked sees the room without it.
            const std::size_t share = self->pickShareLocked();
            self->listeners_.emplace_back(listener.get(),
                                          Listener{listener, participantId, opus, share});
            ++self->shareSizes_[share];
            // Marks the share's cached member list as out of date; without this a listener on
            // another loop would get no audio until something else changed that share.
            self->shareChanged_[share] = true;
        }
        if (opus) ++self->opusListeners_;
        self->counters_.listeners.fetch_add(1);
        self->lastActivityMs_ = now;
        RoomStateContent state;
        state.roomId = self->id_;
        state.roomCode = self->code_;
        state.participantId = participantId;
        state.participants = self->participantsLocked();
        state.audioCodec = opus ? "opus" : "pcm";
        state.opusBitrate = self->settings_.opusBitrate;
        // Handed to the peer before this turn on the strand ends, so no fan-out can include the
        // listener before its ROOM_STATE. The list in it already names the listener itself.
        listener->sendText(roomStateMessage(state, now));
        if (!self->owned_) {
            if (self->cluster_) {
                // A mirror has no host link to tell. The report lets the owner add the listener,
                // tell the host and publish the new count.
                self->cluster_->reportListeners(
                    *self, {ListenerReport::Kind::joined, {}, {participantId}});
            }
        } else {
            if (self->host_) {
                self->host_->sendPresence(
                    participantId, true,
                    participantUpdateMessage(self->id_, {participantId, listenerRole, connected},
                                             std::nullopt, now));
            }
            self->listenerCountChangedLocked();
        }
    });
}

// Tells the mirrors how many listeners the whole room has, which they need for the limit in
// addListener. It may be called after anything that could change the number: an unchanged count is
// not published again.
void Room::listenerCountChangedLocked() {
    if (!owned_ || !cluster_) return;
    const std::size_t count = listeners_.size() + remoteListenerCountLocked();
    if (count == clusterListenerCount_) return;
    clusterListenerCount_ = count;
    cluster_->publishListenerCount(*this, count);
}

// Takes a frame from the host's link. The sender is compared with host_ on the strand, so frames
// still on their way from a replaced link are dropped.
void Room::forwardFrame(std::shared_ptr<Peer> from, SharedFrame frame) {
    asio::dispatch(strand_,
                   [self = shared_from_this(), from = std::move(from), frame = std::move(frame)] {
                       if (self->ended_ || from != self->host_) return;
                       self->hostHeardNewestTokenLocked();
                       const double now = self->nowMs();
                       // A refused frame goes no further: it is not counted as received, does not
                       // keep the room from idling and is not published, so mirrors get only what
                       // the owner let through.
                       if (!self->audioFitsLocked(frame, now)) return;
                       self->lastActivityMs_ = now;
                       self->fanOutLocked(frame, now);
                       if (self->cluster_) self->cluster_->publishFrame(*self, frame);
                   });
}

// Meters the host's audio with a credit counted in milliseconds of sound. Time refills it at
// audioRate, each accepted frame spends its own duration, and a rate of 0 or less turns the
// metering off.
bool Room::audioFitsLocked(const SharedFrame& frame, double now) {
    if (settings_.audioRate <= 0.0) return true;
    const auto header = readAudioFrameHeader(*frame);
    if (!header || header->sampleRate == 0 || header->channels == 0) return true;
    // A sample takes 2 bytes per channel: 3840 bytes of stereo are 960 sample frames, which at
    // 48000 Hz last 20 ms.
    const double frames = static_cast<double>(header->pcmBytes / (header->channels * 2u));
    // Each frame costs at least 5 ms: a flood of tiny frames costs the fan-out per frame.
    const double durationMs = std::max(frames * 1000.0 / header->sampleRate, 5.0);
    // At a rate of 1.1, 20 ms of real time add 22 ms of credit. The cap keeps a long silence from
    // saving up more than one burst.
    audioCreditMs_ = std::min(settings_.audioBurstMs,
                              audioCreditMs_ + (now - audioCreditAtMs_) * settings_.audioRate);
    // Moved on for refused frames too, as their waiting time has just been credited; otherwise it
    // would be credited twice.
    audioCreditAtMs_ = now;
    if (durationMs <= audioCreditMs_) {
        // A frame passes whole or not at all, and a refused one costs no credit, so the next one
        // has a better chance.
        audioCreditMs_ -= durationMs;
        return true;
    }
    counters_.refusedAudioFrames.fetch_add(1, std::memory_order_relaxed);
    // At most one notice a second, or a flood of audio would cause a flood of error messages back
    // to the host.
    if (!audioRefusedNoticeAtMs_ || now - *audioRefusedNoticeAtMs_ >= 1000.0) {
        audioRefusedNoticeAtMs_ = now;
        host_->sendText(errorMessage(RelayErrorCode::rateLimited,
                                     "Audio is arriving faster than real time; the excess is "
                                     "dropped.",
                                     now));
    }
    return false;
}

// Encodes the frame for the room's Opus listeners. The encoder is made at the first frame that
// needs it and dropped when the last such listener goes, so a room with PCM listeners only has
// none.
RoomOpusEncoder::Outcome Room::opusFrameLocked(const SharedFrame& frame) {
    if (opusListeners_ == 0) return {};
    if (!opusEncoder_) {
        opusEncoder_ = std::make_unique<RoomOpusEncoder>(settings_.opusBitrate);
        counters_.opusEncoders.fetch_add(1, std::memory_order_relaxed);
    }
    const auto started = std::chrono::steady_clock::now();
    auto encoded = opusEncoder_->encode(frame);
    const auto took = std::chrono::steady_clock::now() - started;
    // Without a frame the outcome still matters to the caller: with repeat set, Opus listeners are
    // skipped; otherwise they get PCM. Neither case enters the encoding counters.
    if (!encoded.frame) return encoded;
    counters_.opusFramesEncoded.fetch_add(1, std::memory_order_relaxed);
    counters_.opusEncodeMicros.fetch_add(
        static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(took).count()),
        std::memory_order_relaxed);
    return encoded;
}

// Sends one frame to all listeners connected here. Other loops get their shares posted first, then
// share 0 is written in this call, so the strand is busy for one share's writes at most.
void Room::fanOutLocked(const SharedFrame& frame, double now) {
    counters_.framesIn.fetch_add(1, std::memory_order_relaxed);
    counters_.bytesIn.fetch_add(frame->size(), std::memory_order_relaxed);
    // Once for the room: every Opus listener queues the same immutable message, as every PCM
    // listener queues the host's. Audio Opus cannot carry goes to them as PCM.
    const auto opus = opusFrameLocked(frame);
    // Framed once for every listener of the room that takes it: a server's frames are the
    // same bytes for everyone.
    FramesOut out;
    out.opusRepeat = opus.repeat;
    // True exactly when some listener is in a share other than 0.
    const bool sharesWait = listeners_.size() > shareSizes_[0];
    if (sharesWait) {
        // The other loops start on their shares while this one writes its own.
        out.pcm = std::make_shared<const OutgoingFrame>(*frame);
        // Both forms must be ready before the first post, as each post copies out and no loop may
        // fill it in later. Without other shares they are made on demand further down, so a room
        // of Opus listeners frames no PCM it does not need.
        if (opus.frame) out.opus = std::make_shared<const OutgoingFrame>(*opus.frame);
        for (std::size_t share = 1; share < shareSizes_.size(); ++share) {
            if (shareSizes_[share] == 0) continue;
            // The post carries the room, a fixed member list and the framed messages, so
            // writeShare needs nothing that the strand may change meanwhile.
            asio::post(fanOutLoops_[share - 1],
                       [self = shared_from_this(), members = shareMembersLocked(share), out, now] {
                           self->writeShare(*members, out, now);
                       });
        }
    }
    std::vector<const Peer*> stalled;
    std::uint64_t sentNow = 0;
    std::uint64_t bytesSentNow = 0;
    for (const auto& [peer, listener] : listeners_) {
        if (listener.share != 0 || (listener.opus && opus.repeat)) continue;
        const bool takesOpus = listener.opus && opus.frame;
        // A reference to the slot in out, not a copy: the first listener that needs a form fills
        // it, and the following ones reuse it.
        SharedOutgoingFrame& mine = takesOpus ? out.opus : out.pcm;
        if (!mine) mine = std::make_shared<const OutgoingFrame>(takesOpus ? *opus.frame : *frame);
        const auto offer = listener.peer->offerFrame(mine, now);
        if (offer.sent) {
            ++sentNow;
            bytesSentNow += mine->payload().size();
        } else if (offer.behindMs > settings_.listenerStallMs) {
            // Only noted here. Dropping a listener moves the last entry of listeners_ into its
            // place, which would upset the loop over that vector.
            stalled.push_back(peer);
        }
    }
    countFramesOut(sentNow, bytesSentNow, now);
    for (const Peer* peer : stalled) dropStalledLocked(peer);
}

// Runs on the strand and on the fan-out loops, so it keeps to the shared counters. The latency
// runs from the time the room took up the frame to the end of this share's loop and is recorded
// once with the number sent; a share that sent nothing records none.
void Room::countFramesOut(std::uint64_t sent, std::uint64_t bytes, double now) {
    if (sent == 0) return;
    // Counted once per loop; each of them went out by the end of its loop.
    counters_.framesOut.fetch_add(sent, std::memory_order_relaxed);
    counters_.bytesOut.fetch_add(bytes, std::memory_order_relaxed);
    counters_.recordFanOutLatency(nowMs() - now, sent);
}

// Returns the share for the next listener. Share 0 fills first, and also gets the next arrival
// after one of its listeners has left; nobody is moved between shares later.
std::size_t Room::pickShareLocked() const {
    const std::size_t perLoop = std::max<std::size_t>(1, settings_.listenersPerFanOutLoop);
    // A full share 0 means at least perLoop listeners, so the division below gives 1 or more and
    // share 1 is in range.
    if (fanOutLoops_.empty() || shareSizes_[0] < perLoop) return 0;
    // One more loop for every `perLoop` listeners, as far as there are loops.
    const std::size_t shares = std::min(shareSizes_.size(), listeners_.size() / perLoop + 1);
    // With 512 per loop and 3 loops, listener 513 finds 512 / 512 + 1 = 2 shares and goes to share
    // 1. At 1024 listeners there are 3 shares and the empty share 2 wins. Once all loops are in
    // use the smallest share goes on growing past 512.
    std::size_t least = 1;
    for (std::size_t share = 2; share < shares; ++share) {
        if (shareSizes_[share] < shareSizes_[least]) least = share;
    }
    return least;
}

// Gives the member list of a share, rebuilt only after someone joined or left it, so that a steady
// room does not walk its listeners again for each frame. The result refers to the cache; a caller
// that keeps it must copy the shared_ptr.
const std::shared_ptr<const Room::FanOutShare>& Room::shareMembersLocked(std::size_t share) {
    if (shareChanged_[share] || !shareMembers_[share]) {
        auto members = std::make_shared<FanOutShare>();
        members->reserve(shareSizes_[share]);
        for (const auto& [peer, listener] : listeners_) {
            if (listener.share == share) members->push_back({listener.peer, listener.opus});
        }
        // A post under way keeps the members it was given.
        shareMembers_[share] = std::move(members);
        shareChanged_[share] = false;
    }
    return shareMembers_[share];
}

// Runs on a fan-out loop, not on the strand, so it must not read listeners_ or other state that
// changes there. A listener removed after the post may still be offered this frame.
void Room::writeShare(const FanOutShare& members, const FramesOut& out, double now) {
    // Shared pointers, not raw ones: they keep the peer alive until the strand has looked it up,
    // so its address cannot meanwhile belong to a new listener.
    std::vector<std::shared_ptr<Peer>> stalled;
    std::uint64_t sent = 0;
    std::uint64_t bytes = 0;
    for (const auto& member : members) {
        if (member.opus && out.opusRepeat) continue;
        // out.pcm is set whenever a share is posted, so an Opus listener has it to fall back on
        // when the frame has no Opus form.
        const auto& mine = member.opus && out.opus ? out.opus : out.pcm;
        const auto offer = member.peer->offerFrame(mine, now);
        if (offer.sent) {
            ++sent;
            bytes += mine->payload().size();
        } else if (offer.behindMs > settings_.listenerStallMs) {
            stalled.push_back(member.peer);
        }
    }
    countFramesOut(sent, bytes, now);
    if (stalled.empty()) return;
    // Removing a listener changes the room's maps and counters, which is work for the strand.
    asio::post(strand_, [self = shared_from_this(), stalled = std::move(stalled)] {
        for (const auto& peer : stalled) self->dropStalledLocked(peer.get());
    });
}

// Disconnects a listener that fell too far behind. The grace is the larger of the stall limit and
// 2000 ms: a limit of 3000 gives 3000, one of 500 gives 2000.
void Room::dropStalledLocked(const Peer* peer) {
    const auto at = listenerAt_.find(peer);
    // Gone meanwhile (a share's loop reports it a little later), or the room ended.
    if (at == listenerAt_.end()) return;
    const auto it = listeners_.begin() + static_cast<std::ptrdiff_t>(at->second);
    // It hears why, once the write it is stuck in has gone out; a connection stuck in a
    // write that never ends is cut after a grace rather than waited for.
    it->second.peer->closeWithin(RelayCloseCode::tooSlow,
                                 std::string(RelayCloseCode::tooSlowReason),
                                 std::chrono::milliseconds(static_cast<std::int64_t>(std::max(
                                     settings_.listenerStallMs, minimumStalledCloseGraceMs))));
    counters_.listenersDropped.fetch_add(1);
    relayLog(LogLevel::info, "listener dropped",
             {{"room", id_}, {"address", it->second.peer->address()}, {"reason", "stalled"}});
    // Removed at once, without waiting for the close, so no further fan-out includes it. When its
    // connection does end, peerGone finds no entry and the counts are not lowered twice. The entry
    // must not be used after this line.
    removeListenerLocked(peer);
}

void Room::hostHeardNewestTokenLocked() {
    // A host sends audio and reports only after it has read its ROOM_STATE, and with it the
    // newest token: the one before is spent.
    if (!previousResumeToken_.empty()) previousResumeToken_.clear();
}

// Keeps the latest clock report from the current host; one from a replaced link is ignored.
void Room::reportClock(std::shared_ptr<Peer> from, ClockSyncReportPayload report) {
    asio::dispatch(strand_,
                   [self = shared_from_this(), from = std::move(from), report = std::move(report)] {
                       if (from != self->host_) return;
                       self->hostHeardNewestTokenLocked();
                       self->lastClockReport_ = report;
                   });
}

// The host left on purpose, so the room ends at once, with no grace period.
void Room::hostLeft(std::shared_ptr<Peer> host) {
    asio::dispatch(strand_, [self = shared_from_this(), host = std::move(host)] {
        if (self->ended_ || host != self->host_) return;
        self->host_->closeAfterSending(normalClosure);
        // Emptied and uncounted before endLocked, which would otherwise send the host
        // SESSION_ENDED, close it a second time and lower the count again.
        self->host_.reset();
        self->counters_.hosts.fetch_sub(1);
        self->endLocked(RoomEndReason::hostEnded);
    });
}

// A connection ended, the host's or a listener's. Losing the host does not end the room: it sets
// hostLostAtMs_, and tickLocked ends the room if no resume comes within the grace period.
void Room::peerGone(std::shared_ptr<Peer> peer) {
    asio::dispatch(strand_, [self = shared_from_this(), peer = std::move(peer)] {
        // The storing callback then finds resumingHost_ empty, so a link that is already gone does
        // not become the host.
        if (peer == self->resumingHost_) self->resumingHost_.reset();
        if (self->ended_) return;
        if (peer == self->host_) {
            const double now = self->nowMs();
            self->host_.reset();
            self->counters_.hosts.fetch_sub(1);
            self->hostLostAtMs_ = now;
            relayLog(LogLevel::info, "host disconnected", {{"room", self->id_}});
            if (self->cluster_) self->cluster_->publishHostPresence(*self, false);
            self->hostPresenceToListenersLocked(false, now);
            return;
        }
        // A peer the room does not know, such as a replaced host link, has no entry there and
        // changes nothing.
        self->removeListenerLocked(peer.get());
    });
}

// Takes a listener out in constant time by moving the last entry into the gap. With A, B, C and A
// leaving, C moves to index 0 and B stays. A peer without an entry is ignored, so a second call
// does no harm.
void Room::removeListenerLocked(const Peer* peer) {
    const auto at = listenerAt_.find(peer);
    if (at == listenerAt_.end()) return;
    const auto it = listeners_.begin() + static_cast<std::ptrdiff_t>(at->second);
    // A copy, because the entry is overwritten or popped before the id goes into the messages
    // below.
    const std::string participantId = it->second.participantId;
    if (it->second.opus) opusListenerGoneLocked();
    --shareSizes_[it->second.share];
    shareChanged_[it->second.share] = true;
    // The last one takes its place.
    if (it + 1 != listeners_.end()) {
        *it = std::move(listeners_.back());
        // it->first is now the moved peer, whose index must follow it. Its key already exists, so
        // nothing is inserted and the iterator at stays valid.
        listenerAt_[it->first] = at->second;
    }
    listeners_.pop_back();
    listenerAt_.erase(peer);
    counters_.listeners.fetch_sub(1);
    const double now = nowMs();
    // The idle clock starts when the last listener goes.
    lastActivityMs_ = now;
    if (!owned_) {
        if (cluster_) {
            cluster_->reportListeners(*this, {ListenerReport::Kind::left, {}, {participantId}});
        }
        return;
    }
    if (host_) {
        host_->sendPresence(participantId, false,
                            participantUpdateMessage(
                                id_, {participantId, listenerRole, disconnected}, "left", now));
    }
    listenerCountChangedLocked();
}

// Ends the room for everyone here. Callers hold a shared_ptr to it, so it outlives its removal
// from the directory during this call.
void Room::endLocked(std::string_view reason) {
    if (ended_) return;
    // Set first: work already queued on the strand checks it and leaves the room alone, and a
    // second call returns at the top.
    ended_ = true;
    tick_.cancel();
    charge_.reset();
    relayLog(
        owned_ ? LogLevel::info : LogLevel::debug, "room ended",
        {{"room", id_},
         {"reason", std::string(reason)},
         {"listeners", std::to_string(listeners_.size())},
         {"ageS", std::to_string(static_cast<std::int64_t>((nowMs() - createdAtMs_) / 1000.0))}});
    // Only the owner announces the end. A mirror ending through endFromCluster would otherwise
    // echo the news it has just received.
    if (owned_ && cluster_) cluster_->publishEnded(*this, reason);
    directory_.removeRoom(*this);
    const auto ended = sessionEndedMessage(id_, reason, nowMs());
    if (host_) {
        host_->sendText(ended);
        host_->closeAfterSending(normalClosure);
        host_.reset();
        counters_.hosts.fetch_sub(1);
    }
    // The peers are sorted by share and held here because listeners_ is cleared before the posted
    // work runs.
    std::vector<std::vector<std::shared_ptr<Peer>>> byShare(shareSizes_.size());
    for (auto& [peer, listener] : listeners_) byShare[listener.share].push_back(listener.peer);
    // The text is captured by value, as the posted copies run after this method has returned.
    const auto endFor = [ended](const std::vector<std::shared_ptr<Peer>>& peers) {
        for (const auto& peer : peers) {
            peer->sendText(ended);
            peer->closeAfterSending(normalClosure);
        }
    };
    endFor(byShare[0]);
    for (std::size_t share = 1; share < byShare.size(); ++share) {
        // Through the loop that writes their frames, after the frames posted there: no
        // listener hears audio after SESSION_ENDED.
        if (byShare[share].empty()) continue;
        asio::post(fanOutLoops_[share - 1],
                   [endFor, peers = std::move(byShare[share])] { endFor(peers); });
    }
    counters_.listeners.fetch_sub(static_cast<std::int64_t>(listeners_.size()));
    listeners_.clear();
    listenerAt_.clear();
    std::fill(shareSizes_.begin(), shareSizes_.end(), 0);
    std::fill(shareMembers_.begin(), shareMembers_.end(), nullptr);
    noOpusListenersLocked();
}

// The last Opus listener takes the encoder with it; the next one to come starts with a new
// encoder.
void Room::opusListenerGoneLocked() {
    if (opusListeners_ > 1) {
        --opusListeners_;
    } else {
        noOpusListenersLocked();
    }
}

// Also called when there may be no encoder, so the count of live encoders is lowered only if one
// was really there.
void Room::noOpusListenersLocked() {
    opusListeners_ = 0;
    if (opusEncoder_) {
        opusEncoder_.reset();
        counters_.opusEncoders.fetch_sub(1, std::memory_order_relaxed);
    }
}

// Lets go of everything without a word: no message to peers, nothing published and no removal from
// the directory, unlike endLocked. The shared counters are put right, and cancelling the tick
// releases the reference its wait holds on the room.
void Room::shutDown() {
    asio::dispatch(strand_, [self = shared_from_this()] {
        if (self->ended_) return;
        self->ended_ = true;
        self->tick_.cancel();
        self->charge_.reset();
        if (self->host_) self->counters_.hosts.fetch_sub(1);
        self->counters_.listeners.fetch_sub(static_cast<std::int64_t>(self->listeners_.size()));
        self->host_.reset();
        self->resumingHost_.reset();
        self->listeners_.clear();
        self->listenerAt_.clear();
        self->noOpusListenersLocked();
    });
}

}  // namespace velmora

namespace velmora {

// The mirror's counterpart of forwardFrame. The owner metered the frame before publishing it, so
// it is not metered again; an owner ignores such frames, as it has already sent them to its
// listeners.
void Room::acceptClusterFrame(SharedFrame frame) {
    asio::dispatch(strand_, [self = shared_from_this(), frame = std::move(frame)] {
        if (self->ended_ || self->owned_) return;
        self->fanOutLocked(frame, self->nowMs());
    });
}

// Passes on only real changes, so a repeated announcement does not reach the listeners twice.
void Room::acceptHostPresence(bool isConnected) {
    asio::dispatch(strand_, [self = shared_from_this(), isConnected] {
        if (self->ended_ || self->owned_ || self->remoteHostConnected_ == isConnected) return;
        self->remoteHostConnected_ = isConnected;
        self->hostPresenceToListenersLocked(isConnected, self->nowMs());
    });
}

// An owner decides its own end and ignores this. The handler owns the reason string, which
// endLocked sees only as a view.
void Room::endFromCluster(std::string reason) {
    asio::dispatch(strand_, [self = shared_from_this(), reason = std::move(reason)] {
        if (!self->owned_) self->endLocked(reason);
    });
}

// Keeps the owner's picture of the listeners on other relays. Joined and left change a relay's
// set; present replaces it, which also corrects reports that got lost. The host is told only about
// ids whose state really changed.
void Room::acceptListenerReport(ListenerReport report) {
    asio::dispatch(strand_, [self = shared_from_this(), report = std::move(report)] {
        if (self->ended_ || !self->owned_) return;
        // At the limit only new names are refused; relays already known can still report.
        if (!self->remoteListeners_.contains(report.node) &&
            self->remoteListeners_.size() >= maxReportingNodes) {
            return;
        }
        const double now = self->nowMs();
        auto& remote = self->remoteListeners_[report.node];
        // No relay holds more of a room's listeners than the room may have.
        const std::size_t most = self->settings_.maxListeners;
        // Reports of each kind renew the entry, even one that changes nothing; this is what
        // forgetSilentNodesLocked goes by.
        remote.reportedAtMs = now;
        std::vector<std::string> joined;
        std::vector<std::string> left;
        switch (report.kind) {
            case ListenerReport::Kind::joined:
                for (auto& id : report.participantIds) {
                    if (remote.participantIds.size() >= most) break;
                    // insert tells whether the id was new, so a repeated join is not announced
                    // again.
                    if (remote.participantIds.insert(id).second) joined.push_back(id);
                }
                break;
            case ListenerReport::Kind::left:
                for (auto& id : report.participantIds) {
                    if (remote.participantIds.erase(id) > 0) left.push_back(id);
                }
                break;
            case ListenerReport::Kind::present: {
                std::set<std::string> present;
                for (auto& id : report.participantIds) {
                    if (present.size() >= most) break;
                    present.insert(id);
                }
                // Both comparisons need the old set, so it is replaced after them. With a and b
                // known and b and c present, c has joined and a has left.
                for (const auto& id : present) {
                    if (!remote.participantIds.contains(id)) joined.push_back(id);
                }
                for (const auto& id : remote.participantIds) {
                    if (!present.contains(id)) left.push_back(id);
                }
                remote.participantIds = present;
                break;
            }
        }
        // When the last remote listener leaves, the idle time counts from now.
        if (!left.empty() || !joined.empty()) self->lastActivityMs_ = now;
        self->listenerCountChangedLocked();
        // The count is published even while the host is away. A host that comes back gets the full
        // list in its ROOM_STATE, so missed changes need no repeat.
        if (!self->host_) return;
        for (const auto& id : joined) {
            self->host_->sendPresence(
                id, true,
                participantUpdateMessage(self->id_, {id, listenerRole, connected}, std::nullopt,
                                         now));
        }
        for (const auto& id : left) {
            self->host_->sendPresence(
                id, false,
                participantUpdateMessage(self->id_, {id, listenerRole, disconnected}, "left", now));
        }
    });
}

// Treats the listeners of a relay as gone when its last report is 15000 ms old or more: one from
// 100000 is dropped at the first tick from 115000 on.
void Room::forgetSilentNodesLocked(double now) {
    for (auto it = remoteListeners_.begin(); it != remoteListeners_.end();) {
        if (now - it->second.reportedAtMs < remoteListenersExpireMs) {
            ++it;
            continue;
        }
        if (host_) {
            for (const auto& id : it->second.participantIds) {
                host_->sendPresence(
                    id, false,
                    participantUpdateMessage(id_, {id, listenerRole, disconnected}, "left", now));
            }
        }
        // erase returns the next entry; stepping the erased iterator forward would be invalid.
        it = remoteListeners_.erase(it);
    }
    listenerCountChangedLocked();
}

// Turns a mirror into the owner while its listeners stay connected. It does nothing in a room that
// is already owned, whose host and tokens must not be reset.
void Room::takeOver(std::string resumeToken, double ageMs) {
    asio::dispatch(strand_,
                   [self = shared_from_this(), resumeToken = std::move(resumeToken), ageMs] {
                       if (self->ended_ || self->owned_) return;
                       const double now = self->nowMs();
                       self->owned_ = true;
                       relayLog(LogLevel::info, "room taken over", {{"room", self->id_}});
                       // The token that the host's resume is checked against, so it must be in
                       // place before that resume runs on the strand.
                       self->resumeToken_ = resumeToken;
                       self->previousResumeToken_.clear();
                       // The age carries over, so moving does not extend the room's lifetime: an
                       // age of 3600000 ms puts the opening one hour before now.
                       self->createdAtMs_ = now - ageMs;
                       self->lastActivityMs_ = now;
                       // The host is on its way (its resume follows); the grace runs until it
                       // arrives.
                       self->hostLostAtMs_ = now;
                       self->remoteListeners_.clear();
                       // Counted afresh as the other relays report their listeners here.
                       self->clusterListenerCount_ = 0;
                       // Publishes the listeners connected here as the first count; with none, 0
                       // equals the stored value and nothing is sent.
                       self->listenerCountChangedLocked();
                   });
}

// Stores the owner's count for the limit in addListener. An owner ignores it, since it works the
// number out itself.
void Room::acceptListenerCount(std::size_t count) {
    asio::dispatch(strand_, [self = shared_from_this(), count] {
        if (!self->owned_) self->clusterListenerCount_ = count;
    });
}

// Turns the owner into a mirror after another relay took the room. Listeners stay and from now on
// get their audio through acceptClusterFrame.
void Room::handOver() {
    asio::dispatch(strand_, [self = shared_from_this()] {
        if (self->ended_ || !self->owned_) return;
        relayLog(LogLevel::info, "room handed over", {{"room", self->id_}});
        if (self->host_) {
            self->host_->closeAfterSending(goingAway);
            self->host_.reset();
            self->counters_.hosts.fetch_sub(1);
        }
        self->owned_ = false;
        // The host counts as connected at the new owner, so the listeners are not told of a gap,
        // and an announcement that it is there changes nothing.
        self->remoteHostConnected_ = true;
        self->hostLostAtMs_.reset();
        // With both tokens empty and owned_ false, a resume that still comes here is refused.
        self->resumeToken_.clear();
        self->previousResumeToken_.clear();
        self->remoteListeners_.clear();
        // Gives the mirror its full linger time even if no listener is connected here.
        self->lastActivityMs_ = self->nowMs();
        if (self->cluster_) {
            // The new owner starts with no remote listeners, so it gets the whole list and not
            // just later changes.
            self->cluster_->reportListeners(
                *self, {ListenerReport::Kind::present, {}, self->localListenerIdsLocked()});
        }
    });
}

// Repeats the full list of listeners here, so that the owner does not take this relay for silent.
// An empty list is sent as well, and clears ids whose leaving the owner missed.
void Room::reportPresence() {
    asio::dispatch(strand_, [self = shared_from_this()] {
        if (self->ended_ || self->owned_ || !self->cluster_) return;
        self->cluster_->reportListeners(
            *self, {ListenerReport::Kind::present, {}, self->localListenerIdsLocked()});
    });
}

}  // namespace velmora
