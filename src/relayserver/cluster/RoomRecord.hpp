#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "relayserver/Room.hpp"

/// What relays of one cluster tell each other about a room: the record kept under its code in
/// the key-value bucket, and the messages on its subjects. Pure; every reader treats its input
/// as untrusted (another relay's bug must not crash this one).
namespace velmora {

struct RoomRecord {
    std::string roomId;
    std::string ownerNode;
    std::string hostParticipantId;
    /// SHA-256 of the host's newest resume token; empty until the host has one.
    std::string tokenDigest;
    /// When the room was opened, in Unix milliseconds (relays share wall time, not uptime).
    std::int64_t createdAtUnixMs = 0;
    /// Whether the host's link is up (a listener joining elsewhere learns it with the room).
    bool hostConnected = true;
    /// Which run of the owner wrote it: a relay restarted under the same node name tells the
    /// rooms its previous run left from its own. Empty in records of relays that predate it.
    std::string ownerStart;
};

/// Bounds on what another relay may tell this one.
inline constexpr std::size_t maxReportedListeners = 4096;
inline constexpr std::size_t maxClusterListenerCount = 1000000;
/// Creation times from 1970 to 2200: anything else is a broken record, and age arithmetic on
/// it could overflow.
inline constexpr std::int64_t maxRecordUnixMs = 7258118400000;

std::string encodeRoomRecord(const RoomRecord& record);
std::optional<RoomRecord> decodeRoomRecord(std::string_view text);

/// Owner → mirrors, on the room's events subject.
struct RoomEvent {
    enum class Kind { hostPresence, ended, owner, listenerCount };
    Kind kind = Kind::hostPresence;
    bool hostConnected = false;
    /// ended: the reason listeners read; owner: the new owner's node name.
    std::string text;
    /// listenerCount: listeners in the room on every relay.
    std::size_t count = 0;
};

std::string encodeRoomEvent(const RoomEvent& event);
std::optional<RoomEvent> decodeRoomEvent(std::string_view text);

/// Mirror → owner, on the room's listeners subject.
std::string encodeListenerReport(const ListenerReport& report);
std::optional<ListenerReport> decodeListenerReport(std::string_view text);

/// Whether `name` may name a relay in subjects: 1–64 letters, digits, '-' or '_'.
bool isNodeName(std::string_view name);

/// The frame with its play-at time moved by `deltaMs`; none when it is not a frame a host
/// could have sent (the relay's checks of hosts' frames) or the moved time is not finite.
std::optional<std::vector<std::uint8_t>> withPlayAtMoved(std::span<const std::uint8_t> frame,
                                                         double deltaMs);

/// Subjects.
std::string roomAudioSubject(std::string_view roomId);
std::string roomEventsSubject(std::string_view roomId);
std::string roomListenersSubject(std::string_view roomId);
std::string nodeClockSubject(std::string_view node);

}  // namespace velmora
