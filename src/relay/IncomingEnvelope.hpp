#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// Control messages from the relay: strict decoding into `IncomingEnvelope`, the loose reads
/// of PONG and SESSION_ENDED, and the defaults of ERROR. Pure and callable from any thread;
/// the streamer decodes on its connecting and receiving tasks. Nothing here throws on bad
/// input: an unreadable message is a value.
namespace velmora {

/// The error code of a room the relay no longer knows (also used when there is nothing to
/// resume with).
inline constexpr std::string_view roomNotFoundErrorCode = "ROOM_NOT_FOUND";
/// The error code of a relay that cannot look the room up just now (its cluster's bus is
/// away): nothing is known about the room, and a later attempt may find it.
inline constexpr std::string_view roomUnavailableErrorCode = "ROOM_UNAVAILABLE";

/// One participant of a room as the relay describes it.
struct ParticipantSummary {
    std::string id;
    std::optional<std::string> role;
    std::optional<std::string> connectionStatus;

    /// True unless the role is exactly "host" or the status is exactly "disconnected"
    /// (case-sensitive; a missing role or status does not exclude).
    bool isConnectedListener() const;

    friend bool operator==(const ParticipantSummary&, const ParticipantSummary&) = default;
};

/// A strictly decoded control message: its type and the payload fields the worker reads.
struct IncomingEnvelope {
    /// Every field is optional: a key that is absent or null leaves it empty.
    struct Payload {
        /// The room a ROOM_STATE describes.
        struct Room {
            std::string id;
            std::string code;

            friend bool operator==(const Room&, const Room&) = default;
        };

        std::optional<std::string> participantId;
        std::optional<std::int64_t> protocolVersion;
        std::optional<Room> room;
        std::optional<std::string> code;
        std::optional<std::string> message;
        std::optional<std::string> resumeToken;
        std::optional<double> reconnectGraceMs;
        std::optional<std::vector<ParticipantSummary>> participants;
        std::optional<ParticipantSummary> participant;
        std::optional<std::string> reason;

        friend bool operator==(const Payload&, const Payload&) = default;
    };

    std::string type;
    Payload payload;

    friend bool operator==(const IncomingEnvelope&, const IncomingEnvelope&) = default;
};

/// The outcome of strict decoding: the envelope, or why the message is undecodable.
struct DecodedEnvelope {
    std::optional<IncomingEnvelope> envelope;
    /// A description of the first rule the message broke; empty when decoded.
    std::string failure;
};

/// Decodes UTF-8 JSON bytes strictly: one object with a string `type` and an object
/// `payload`; every named field of the right JSON type or null; any other value anywhere,
/// one bad participant included, makes the whole message undecodable. Unknown keys are
/// ignored at every level.
DecodedEnvelope decodeIncomingEnvelope(std::string_view bytes);
/// The same rules applied to a message already parsed as generic JSON (a `LooseMessage`).
DecodedEnvelope decodeParsedEnvelope(const nlohmann::json& message);

/// What an ERROR means to the worker: its code and message with their defaults.
struct RelayRefusal {
    std::string code;
    std::string message;

    friend bool operator==(const RelayRefusal&, const RelayRefusal&) = default;
};

/// `code` or "ERROR"; `message` or "The relay refused the request.".
RelayRefusal relayRefusal(const IncomingEnvelope::Payload& payload);

/// A control message read loosely: any JSON object whose "type" is a string.
struct LooseMessage {
    std::string type;
    nlohmann::json object;
};

/// Parses the bytes as generic JSON; none unless they are an object with a string "type".
std::optional<LooseMessage> readLooseMessage(std::string_view bytes);

/// The three times of a PONG, in ms: `t1` on the local clock, `t2` and `t3` on the relay's.
struct PongTimes {
    double t1 = 0.0;
    double t2 = 0.0;
    double t3 = 0.0;

    friend bool operator==(const PongTimes&, const PongTimes&) = default;
};

/// `payload.t1`, `t2`, `t3` of a PONG as floating-point values; none when the payload or any
/// of the three is missing or not a number.
std::optional<PongTimes> readPongTimes(const nlohmann::json& message);

/// `payload.reason` of a SESSION_ENDED when it is a string, otherwise "unknown".
std::string readSessionEndedReason(const nlohmann::json& message);

}  // namespace velmora
