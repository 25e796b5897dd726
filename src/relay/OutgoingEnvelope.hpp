#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

/// Control messages the worker sends to the relay: the envelope, its payload records, message
/// ids and the PING. Everything here is pure and callable from any thread; the streamer builds
/// messages on its connecting and link tasks.
namespace velmora {

/// The "type" texts of the relay's control messages, both directions.
namespace MessageType {
inline constexpr std::string_view hello = "HELLO";
inline constexpr std::string_view welcome = "WELCOME";
inline constexpr std::string_view createRoom = "CREATE_ROOM";
inline constexpr std::string_view resumeSession = "RESUME_SESSION";
inline constexpr std::string_view roomState = "ROOM_STATE";
inline constexpr std::string_view error = "ERROR";
inline constexpr std::string_view ping = "PING";
inline constexpr std::string_view pong = "PONG";
inline constexpr std::string_view clockSyncReport = "CLOCK_SYNC_REPORT";
inline constexpr std::string_view participantUpdate = "PARTICIPANT_UPDATE";
inline constexpr std::string_view sessionEnded = "SESSION_ENDED";
inline constexpr std::string_view leave = "LEAVE";
}  // namespace MessageType

/// The failure text of an envelope whose encoded bytes are not valid UTF-8.
inline constexpr std::string_view utf8EncodingFailure = "Could not encode a UTF-8 protocol message";

/// HELLO: who is connecting.
struct HelloPayload {
    /// "macos-host-" followed by the application's short version.
    std::string clientVersion;
    std::string platform = "unknown";
    std::string displayName = "Velmora for Mac";

    /// The payload for this build (`VelmoraHost::version()`, "dev" when there is none).
    static HelloPayload current();
    /// The payload for an explicit short version text.
    static HelloPayload forVersion(std::string_view shortVersion);

    friend bool operator==(const HelloPayload&, const HelloPayload&) = default;
};

/// The media record announced with a new room.
struct DeviceHostMedia {
    std::string kind = "device-host";
    std::string id = "mac-system-audio";
    std::string title = "Device Host";
    std::string subtitle = "Mac system audio \u00b7 synchronized source";
    bool hasVideo = false;

    friend bool operator==(const DeviceHostMedia&, const DeviceHostMedia&) = default;
};

/// CREATE_ROOM: the fixed description of a new room.
struct CreateRoomPayload {
    std::string name = "Mac Audio";
    std::string privacy = "private";
    bool collaborativeControls = false;
    DeviceHostMedia media;

    friend bool operator==(const CreateRoomPayload&, const CreateRoomPayload&) = default;
};

/// RESUME_SESSION: the token and code of the room being resumed.
struct ResumePayload {
    std::string resumeToken;
    std::string roomCode;

    friend bool operator==(const ResumePayload&, const ResumePayload&) = default;
};

/// CLOCK_SYNC_REPORT: the quality of the clock estimate.
struct ClockSyncReportPayload {
    double syncErrorMs = 9999.0;
    double roundTripTimeMs = 0.0;
    double jitterMs = 0.0;
    double bufferMs = 0.0;
    std::string outputMode = "system-audio";

    /// The report for an estimate: 9999 as the sync error until the estimate is locked with a
    /// finite best round trip; the round trip itself when finite, otherwise 0.
    static ClockSyncReportPayload fromEstimate(double minRttMs, bool locked);

    friend bool operator==(const ClockSyncReportPayload&, const ClockSyncReportPayload&) = default;
};

/// LEAVE: the host ends sharing.
struct LeavePayload {
    std::string reason = "host-ended";

    friend bool operator==(const LeavePayload&, const LeavePayload&) = default;
};

void to_json(nlohmann::ordered_json& json, const HelloPayload& payload);
void to_json(nlohmann::ordered_json& json, const DeviceHostMedia& media);
void to_json(nlohmann::ordered_json& json, const CreateRoomPayload& payload);
void to_json(nlohmann::ordered_json& json, const ResumePayload& payload);
void to_json(nlohmann::ordered_json& json, const ClockSyncReportPayload& payload);
void to_json(nlohmann::ordered_json& json, const LeavePayload& payload);

/// Every outgoing control message except PING. `from` and `room` are left out of the JSON,
/// not written as null, while they are unknown.
template <class Payload>
struct OutgoingEnvelope {
    std::int64_t v = 1;
    std::string id;
    std::string type;
    std::optional<std::string> from;
    std::optional<std::string> room;
    /// Local uptime in ms when the envelope was built.
    double sentAt = 0.0;
    Payload payload;
};

template <class Payload>
void to_json(nlohmann::ordered_json& json, const OutgoingEnvelope<Payload>& envelope) {
    json = nlohmann::ordered_json::object();
    json["v"] = envelope.v;
    json["id"] = envelope.id;
    json["type"] = envelope.type;
    if (envelope.from) json["from"] = *envelope.from;
    if (envelope.room) json["room"] = *envelope.room;
    json["sentAt"] = envelope.sentAt;
    json["payload"] = envelope.payload;
}

/// A fresh message id: "mac-" and a random version 4 UUID in lower case. Any thread.
std::string makeMessageID();

/// Version 4 UUID text (36 characters, lower case) from an OS-seeded per-thread generator.
std::string makeRandomUUID();

/// An envelope with a fresh id, stamped with `sentAtMs` (local uptime in ms).
template <class Payload>
OutgoingEnvelope<Payload> makeEnvelope(std::string_view type, Payload payload,
                                       std::optional<std::string> from,
                                       std::optional<std::string> room, double sentAtMs) {
    OutgoingEnvelope<Payload> envelope;
    envelope.id = makeMessageID();
    envelope.type = std::string(type);
    envelope.from = std::move(from);
    envelope.room = std::move(room);
    envelope.sentAt = sentAtMs;
    envelope.payload = std::move(payload);
    return envelope;
}

/// One encoded control message, or why there is none.
struct EncodedMessage {
    /// The UTF-8 JSON text; none when encoding failed.
    std::optional<std::string> text;
    /// `utf8EncodingFailure` or the JSON writer's own description; empty on success.
    std::string failure;
};

/// Writes one JSON value as text. Fails with `utf8EncodingFailure` when a string is not
/// valid UTF-8, and with the writer's description when it refuses a value (a number that is
/// NaN or infinite has no JSON form).
EncodedMessage encodeJSON(const nlohmann::ordered_json& json);

/// Encodes an envelope with its keys in wire order.
template <class Payload>
EncodedMessage encodeEnvelope(const OutgoingEnvelope<Payload>& envelope) {
    return encodeJSON(nlohmann::ordered_json(envelope));
}

/// The PING with sequence number `sequence`; `nowMs` is both `sentAt` and `t1`. None when
/// the JSON writer refuses it (the caller then sends nothing).
std::optional<std::string> makePing(std::int64_t sequence, double nowMs);

}  // namespace velmora
