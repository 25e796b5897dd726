#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "relay/OutgoingEnvelope.hpp"
#include "relayserver/OpusEncoding.hpp"
#include "relayserver/Peer.hpp"
#include "relayserver/RelayClock.hpp"
#include "relayserver/RelayCounters.hpp"
#include "relayserver/RelayReplies.hpp"

/// One room: its host, its listeners, its audio fan-out and its clocks. All state belongs to
/// the room's strand; every public operation may be called from any thread and posts onto it.
/// The strand runs on the event loop of the host link that opened the room, so an operation
/// called there while the strand is idle (the host's frames, above all) runs at once, on the
/// caller's thread. A room with more listeners than one loop writes to hands each frame to
/// other loops as well, for their shares of the listeners; what they run touches none of the
/// strand's state, only what the post carries, the fixed settings and the relay's counters.
namespace velmora {

class Room;
class RoomDirectory;

/// Listeners of a room on another relay, as that relay reports them to the room's owner.
struct ListenerReport {
    enum class Kind { joined, left, present };
    Kind kind = Kind::present;
    std::string node;
    /// joined/left: the one listener; present: every listener the node has in the room.
    std::vector<std::string> participantIds;
};

/// What a room shares with the other relays of its cluster; none on a relay of its own. Called
/// on the room's strand.
class RoomCluster {
public:
    virtual ~RoomCluster() = default;
    /// The host is on this relay: one frame for the listeners on the others.
    virtual void publishFrame(const Room& room, const SharedFrame& frame) = 0;
    /// The host's link dropped or came back, for the listeners on the others.
    virtual void publishHostPresence(const Room& room, bool connected) = 0;
    /// The room ended here, where its host is; it ends everywhere.
    virtual void publishEnded(const Room& room, std::string_view reason) = 0;
    /// How many listeners the room has on every relay, so that each refuses joins when full.
    virtual void publishListenerCount(const Room& room, std::size_t count) = 0;
    /// The host is elsewhere: listeners here joined, left, or are all still here.
    virtual void reportListeners(const Room& room, ListenerReport report) = 0;
    /// Keeps the digest of the host's newest resume token in the cluster before the host
    /// learns the token, so that the host can resume on any relay. Never waits on the bus:
    /// `done` gets the outcome later, on any thread (false when the room is no longer this
    /// relay's: another took it over).
    virtual void storeResumeToken(const Room& room, std::string_view hostParticipantId,
                                  std::string_view token, std::function<void(bool)> done) = 0;
};

struct RoomSettings {
    double reconnectGraceMs = 45000.0;
    double roomIdleMs = 600000.0;
    double roomMaxLifetimeMs = 43200000.0;
    std::size_t maxListeners = 1000;
    double listenerStallMs = 3000.0;
    /// Audio the host may send per ms of real time (1.1: 10 % ahead, which a sound card's
    /// clock drift never reaches), and how far ahead it may get in a burst; 0: no check.
    double audioRate = 0.0;
    double audioBurstMs = 2000.0;
    /// The bitrate of the room's Opus stream for listeners that take it (bit/s).
    std::uint32_t opusBitrate = defaultOpusBitrate;
    /// The most listeners the room's own loop writes a frame to. Past that, listeners join
    /// shares written by other loops (one post per loop per frame), so a large room's last
    /// listener does not wait for a thousand sends on one thread. Each listener keeps its share
    /// for as long as it stays, so its frames always leave in order from one thread.
    std::size_t listenersPerFanOutLoop = 512;
};

/// The reasons a room ends, as hosts and listeners read them in SESSION_ENDED.
namespace RoomEndReason {
inline constexpr std::string_view idle = "room-idle";
inline constexpr std::string_view maxLifetime = "room-max-lifetime";
/// The host said LEAVE (listeners only: the host asked for it).
inline constexpr std::string_view hostEnded = "host-ended";
/// The host dropped and did not come back within the grace (listeners only).
inline constexpr std::string_view hostLost = "host-lost";
}  // namespace RoomEndReason

/// The relay's own WebSocket close codes (4000–4999 are the application's).
namespace RelayCloseCode {
/// A listener that kept losing frames for the stall time: it is dropped, with these words.
inline constexpr std::uint16_t tooSlow = 4013;
inline constexpr std::string_view tooSlowReason = "Your connection is too slow for this room.";
}  // namespace RelayCloseCode

class Room : public std::enable_shared_from_this<Room> {
public:
    Room(boost::asio::any_io_executor strand, RoomSettings settings, std::string id,
         std::string code, RoomDirectory& directory, RelayCounters& counters,
         const RelayClock& clock, RoomCluster* cluster = nullptr,
         std::vector<boost::asio::any_io_executor> fanOutLoops = {});

    /// Fixed at creation; any thread.
    const std::string& id() const { return id_; }
    const std::string& code() const { return code_; }

    /// Starts the room's clocks (idle, lifetime). Called once by the directory.
    void start();
    /// Starts a mirror instead: the room's host is on another relay of the cluster, which
    /// sends its frames and its news here. The mirror lives while it has listeners.
    void startAsMirror(std::string hostParticipantId, bool hostConnected);

    /// The host that created the room (after CREATE_ROOM): it gets ROOM_STATE with a fresh
    /// resume token. `charge` is held until the room ends (the count of rooms its host's
    /// address has open).
    void openWithHost(std::shared_ptr<Peer> host, std::string participantId,
                      std::shared_ptr<void> charge = nullptr);
    /// A host resuming (RESUME_SESSION): with the room's current token it becomes the host
    /// and gets ROOM_STATE with a new token, and listeners learn it is back; otherwise it
    /// gets ERROR ROOM_NOT_FOUND and is closed.
    void resumeHost(std::shared_ptr<Peer> host, std::string resumeToken);
    /// A listener joining (JOIN_ROOM): ROOM_STATE to it, PARTICIPANT_UPDATE to the host; ERROR
    /// ROOM_FULL and a close when the room has its most listeners. `acceptsOpus`: it gets the
    /// room's Opus stream wherever Opus can carry the room's audio, PCM elsewhere.
    void addListener(std::shared_ptr<Peer> listener, std::string participantId,
                     bool acceptsOpus = false);
    /// One checked audio frame from `from`; forwarded to every listener when `from` is the
    /// current host. Called from the host's link, on the room's loop unless the host resumed
    /// on a connection of another loop.
    void forwardFrame(std::shared_ptr<Peer> from, SharedFrame frame);
    /// The host's latest CLOCK_SYNC_REPORT.
    void reportClock(std::shared_ptr<Peer> from, ClockSyncReportPayload report);
    /// The host said LEAVE: the room ends for the listeners with "host-ended".
    void hostLeft(std::shared_ptr<Peer> host);
    /// A connection of this room ended (or a listener said LEAVE).
    void peerGone(std::shared_ptr<Peer> peer);
    /// The relay stops: the clocks stop; connections are closed by the relay itself.
    void shutDown();

    // The cluster's side (any thread, posted to the strand).
    /// Mirror: one frame from the owner, its play-at already on this relay's clock.
    void acceptClusterFrame(SharedFrame frame);
    /// Mirror: the host's link dropped or came back at the owner.
    void acceptHostPresence(bool connected);
    /// Mirror: the room ended at its owner, or is gone from the cluster.
    void endFromCluster(std::string reason);
    /// Mirror: the room's listeners on every relay, as its owner counts them.
    void acceptListenerCount(std::size_t count);
    /// Owner: listeners on another relay.
    void acceptListenerReport(ListenerReport report);
    /// Mirror → owner: the host resumes here. `resumeToken` is the one the cluster holds (the
    /// host's link checks it next); the room keeps its age.
    void takeOver(std::string resumeToken, double ageMs);
    /// Owner → mirror: another relay took the room over; the host's link here is closed and
    /// the new owner learns who listens here.
    void handOver();
    /// Mirror: tells the owner again which listeners are here.
    void reportPresence();

private:
    struct Listener {
        std::shared_ptr<Peer> peer;
        std::string participantId;
        bool opus = false;
        /// Which loop writes its frames: 0 the room's own, k the k-th of `fanOutLoops_`.
        std::size_t share = 0;
    };
    /// A listener as another loop sees it when it writes a share of the room's frames.
    struct ShareMember {
        std::shared_ptr<Peer> peer;
        bool opus = false;
    };
    using FanOutShare = std::vector<ShareMember>;
    /// One frame as every listener of the room takes it, ready for the wire.
    struct FramesOut {
        SharedOutgoingFrame pcm;
        /// None when no Opus listener takes this frame as Opus.
        SharedOutgoingFrame opus;
        /// The encoder swallowed the frame: Opus listeners get nothing for it.
        bool opusRepeat = false;
    };

    void tickLocked();
    void scheduleTickLocked();
    /// ROOM_STATE to the host, with its current token and who is here.
    void sendRoomStateToHostLocked(double now);
    /// A resume whose token was right (and, in a cluster, stored): `host` becomes the host.
    void completeResumeLocked(std::shared_ptr<Peer> host, std::string usedToken,
                              std::string nextToken);
    void endLocked(std::string_view reason);
    /// Whether the host's next frame fits in real time; false: refused (and the host told).
    bool audioFitsLocked(const SharedFrame& frame, double now);
    void removeListenerLocked(const Peer* peer);
    /// The host's view of the room (host, then listeners).
    std::vector<ParticipantState> participantsLocked() const;
    /// Tells every listener here that the host is connected or not.
    void hostPresenceToListenersLocked(bool isConnected, double now);
    /// The host has shown on its current link that it read the newest resume token.
    void hostHeardNewestTokenLocked();
    /// Queues `frame` for every listener here (its Opus packet for those that take Opus);
    /// drops those that stay behind. Listeners of other loops' shares get it from a post to
    /// their loop.
    void fanOutLocked(const SharedFrame& frame, double now);
    /// The share a joining listener is written by: the room's own loop while it has room,
    /// then the least filled of the others, as many as the room's size calls for.
    std::size_t pickShareLocked() const;
    /// The listeners of share `share` (1 on), as its loop will walk them, taken anew after
    /// they changed.
    const std::shared_ptr<const FanOutShare>& shareMembersLocked(std::size_t share);
    /// Offers one frame to `members` and counts those that took it at once; those behind for
    /// longer than the stall time go to the room's strand, which drops them. Runs on the loop
    /// that writes the share and touches no state of the room's.
    void writeShare(const FanOutShare& members, const FramesOut& out, double now);
    /// Counts `sent` frames of `bytes` in all that one loop wrote of a frame received at `now`.
    /// Any loop: the counters are atomic.
    void countFramesOut(std::uint64_t sent, std::uint64_t bytes, double now);
    /// A listener a share's loop found behind for longer than the stall time.
    void dropStalledLocked(const Peer* peer);
    /// `frame` encoded once for every Opus listener here; a null frame when there is none or
    /// Opus cannot carry it.
    RoomOpusEncoder::Outcome opusFrameLocked(const SharedFrame& frame);
    /// One Opus listener fewer; the encoder goes with the last one.
    void opusListenerGoneLocked();
    /// No Opus listener is left (the last went, or the room ended): no encoder either.
    void noOpusListenersLocked();
    std::vector<std::string> localListenerIdsLocked() const;
    std::size_t remoteListenerCountLocked() const;
    void forgetSilentNodesLocked(double now);
    /// Owner: tells the other relays the room's listener count when it changed.
    void listenerCountChangedLocked();
    double nowMs() const;

    boost::asio::any_io_executor strand_;
    const RoomSettings settings_;
    const std::string id_;
    const std::string code_;
    RoomDirectory& directory_;
    RelayCounters& counters_;
    const RelayClock& clock_;
    RoomCluster* const cluster_;

    boost::asio::steady_timer tick_;
    double createdAtMs_ = 0.0;
    bool ended_ = false;

    std::shared_ptr<Peer> host_;
    /// A host whose resume waits for the cluster to store its next token; a newer resume
    /// replaces it.
    std::shared_ptr<Peer> resumingHost_;
    std::string hostParticipantId_;
    std::string resumeToken_;
    /// The token the current host link resumed with, good until the host shows it has the
    /// newest one (it resumes with it, or sends audio or a clock report on this link): a link
    /// lost before its ROOM_STATE arrived leaves the host with this one. Empty when none.
    std::string previousResumeToken_;
    /// When the host's connection ended without LEAVE; none while it is connected.
    std::optional<double> hostLostAtMs_;
    /// Side by side, as the fan-out walks all of them for every frame; `listenerAt_` finds one
    /// by its peer.
    std::vector<std::pair<const Peer*, Listener>> listeners_;
    std::unordered_map<const Peer*, std::size_t> listenerAt_;
    /// The other loops that may write shares of this room's frames; empty: the room's own
    /// loop writes to every listener.
    const std::vector<boost::asio::any_io_executor> fanOutLoops_;
    /// Listeners per share, the room's own first (index 0), then one per `fanOutLoops_`.
    std::vector<std::size_t> shareSizes_;
    /// The members of each other loop's share as its posts carry them (index 0 unused), and
    /// whether they changed since: a listener that comes or goes costs one copy of its share,
    /// a frame none.
    std::vector<std::shared_ptr<const FanOutShare>> shareMembers_;
    std::vector<bool> shareChanged_;
    /// How many of `listeners_` take Opus; the encoder lives only while there is one, so a
    /// room without them costs no encoding.
    std::size_t opusListeners_ = 0;
    std::unique_ptr<RoomOpusEncoder> opusEncoder_;
    /// Last audio from the host or last moment a listener was present.
    double lastActivityMs_ = 0.0;
    std::optional<ClockSyncReportPayload> lastClockReport_;
    /// What the room's opener's address is charged for it; let go when the room ends.
    std::shared_ptr<void> charge_;
    /// Audio (ms) the host may still send ahead of real time, as of `audioCreditAtMs_`.
    double audioCreditMs_ = 0.0;
    double audioCreditAtMs_ = 0.0;
    /// When the host was last told its audio is too fast; told at most once a second.
    std::optional<double> audioRefusedNoticeAtMs_;

    /// False while the host is on another relay (this room is a mirror of that one).
    bool owned_ = true;
    /// Mirror: whether the owner last said the host is connected.
    bool remoteHostConnected_ = false;
    /// Owner: listeners on other relays, by relay, with when each relay last reported.
    struct RemoteListeners {
        std::set<std::string> participantIds;
        double reportedAtMs = 0.0;
    };
    std::map<std::string, RemoteListeners> remoteListeners_;
    /// Owner: the count last told to the other relays. Mirror: the count the owner last told.
    std::size_t clusterListenerCount_ = 0;
};

}  // namespace velmora
