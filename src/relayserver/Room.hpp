#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "relay/OutgoingEnvelope.hpp"
#include "relayserver/Peer.hpp"
#include "relayserver/RelayCounters.hpp"
#include "relayserver/RelayReplies.hpp"

/// One room: its host, its listeners, its audio fan-out and its clocks. All state belongs to
/// the room's strand; every public operation may be called from any thread and posts onto it.
namespace velmora {

class RoomDirectory;

struct RoomSettings {
    double reconnectGraceMs = 45000.0;
    double roomIdleMs = 600000.0;
    double roomMaxLifetimeMs = 43200000.0;
    std::size_t maxListeners = 1000;
    double listenerStallMs = 3000.0;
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

class Room : public std::enable_shared_from_this<Room> {
public:
    Room(boost::asio::any_io_executor strand, RoomSettings settings, std::string id,
         std::string code, RoomDirectory& directory, RelayCounters& counters);

    /// Fixed at creation; any thread.
    const std::string& id() const { return id_; }
    const std::string& code() const { return code_; }

    /// Starts the room's clocks (idle, lifetime). Called once by the directory.
    void start();

    /// The host that created the room (after CREATE_ROOM): it gets ROOM_STATE with a fresh
    /// resume token.
    void openWithHost(std::shared_ptr<Peer> host, std::string participantId);
    /// A host resuming (RESUME_SESSION): with the room's current token it becomes the host
    /// and gets ROOM_STATE with a new token, and listeners learn it is back; otherwise it
    /// gets ERROR ROOM_NOT_FOUND and is closed.
    void resumeHost(std::shared_ptr<Peer> host, std::string resumeToken);
    /// A listener joining (JOIN_ROOM): ROOM_STATE to it, PARTICIPANT_UPDATE to the host; ERROR
    /// ROOM_FULL and a close when the room has its most listeners.
    void addListener(std::shared_ptr<Peer> listener, std::string participantId);
    /// One checked audio frame from `from`; forwarded to every listener when `from` is the
    /// current host.
    void forwardFrame(std::shared_ptr<Peer> from, SharedFrame frame);
    /// The host's latest CLOCK_SYNC_REPORT.
    void reportClock(std::shared_ptr<Peer> from, ClockSyncReportPayload report);
    /// The host said LEAVE: the room ends for the listeners with "host-ended".
    void hostLeft(std::shared_ptr<Peer> host);
    /// A connection of this room ended (or a listener said LEAVE).
    void peerGone(std::shared_ptr<Peer> peer);
    /// The relay stops: the clocks stop; connections are closed by the relay itself.
    void shutDown();

private:
    struct Listener {
        std::shared_ptr<Peer> peer;
        std::string participantId;
    };

    void tickLocked();
    void scheduleTickLocked();
    void endLocked(std::string_view reason);
    void removeListenerLocked(const Peer* peer);
    /// The host's view of the room (host, then listeners).
    std::vector<ParticipantState> participantsLocked() const;
    void sendToListenersLocked(const std::string& text);
    double nowMs() const;

    boost::asio::any_io_executor strand_;
    const RoomSettings settings_;
    const std::string id_;
    const std::string code_;
    RoomDirectory& directory_;
    RelayCounters& counters_;

    boost::asio::steady_timer tick_;
    double createdAtMs_ = 0.0;
    bool ended_ = false;

    std::shared_ptr<Peer> host_;
    std::string hostParticipantId_;
    std::string resumeToken_;
    /// When the host's connection ended without LEAVE; none while it is connected.
    std::optional<double> hostLostAtMs_;
    std::map<const Peer*, Listener> listeners_;
    /// Last audio from the host or last moment a listener was present.
    double lastActivityMs_ = 0.0;
    std::optional<ClockSyncReportPayload> lastClockReport_;
};

}  // namespace velmora
